// Method table rows of the link layer: ports and raw frames (see control/method_list.h).
#pragma once

#define TRAX_PORT_METHODS(M)                                                                       \
  M(GetVersion, Text, ::trax::Guard::NoGuard(), )                                                  \
  M(OpenPort, Byte, ::trax::Guard::NoGuard(),                                                      \
    (In, Byte, PortNo)(In, Text, TCPaddress)(In, Long, TCPshocket)(Opt, Long, TCPshocketLocal, 0)) \
  M(ClosePort, None, ::trax::Guard::NoGuard(), )                                                   \
  M(OpenPortCom, Byte, ::trax::Guard::NoGuard(),                                                   \
    (Ref, Byte, iPortNo)(RefOpt, Text, sParam, ::trax::kDefaultSerialSettings))                    \
  M(OpenPortTCP, Byte, ::trax::Guard::NoGuard(),                                                   \
    (In, Text, sAddress)(Opt, Integer, iRemotePort, ::trax::kDefaultTcpRemotePort)(Opt, Integer,   \
                                                                                   iLocalPort, 0)) \
  M(OpenPortRem, Byte, ::trax::Guard::NoGuard(),                                                   \
    (In, Text, sAddress)(Opt, Integer, iRemotePort, ::trax::kDefaultTcpRemotePort)(Opt, Integer,   \
                                                                                   iLocalPort, 0)) \
  M(OpenPortUDP, Byte, ::trax::Guard::NoGuard(),                                                   \
    (In, Text, sAddress)(Opt, Integer, iRemotePort, ::trax::kDefaultUdpRemotePort)(                \
        Opt, Integer, iLocalPort, ::trax::kDefaultUdpLocalPort))                                   \
  M(SetConfigOCX, Byte, ::trax::Guard::NoGuard(), (Ref, Text, sParam)(Ref, Integer, iValue))

#define TRAX_RAW_METHODS(M)                                              \
  M(SendGCR, Byte, (::trax::Guard::For(::trax::ModelSet::Range(5, 10))), \
    (Ref, Text, sGCR)(RefOpt, Text, sETB, ""))                           \
  M(SendTrama, Byte, ::trax::Guard::AnyModel(),                          \
    (Ref, Byte, OpC)(Ref, Integer, NA)(Ref, ByteArray, Arg)(RefOpt, Integer, iNumETB, 0))
