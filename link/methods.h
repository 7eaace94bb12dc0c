// Method table rows of the link layer: ports and raw frames (see control/method_list.h).
#pragma once

// Lists methods as rows for a macro M that the user of the list supplies, so one list can serve
// several expansions. A row holds the name, the result kind, the guard and the parameters, each in
// its own parentheses with no comma between them; without parameters, the last argument stays
// empty but its comma remains. Optional parameters end with their default. Each line but the last
// of a list needs its backslash, and a // comment inside would swallow the rows after it.
#define TRAX_PORT_METHODS(M)                                                                       \
  M(GetVersion, Text, ::trax::Guard::NoGuard(), )                                                  \
  M(OpenPort, Byte, ::trax::Guard::NoGuard(),                                                      \
    (In, Byte, PortNo)(In, Text, TCPaddress)(In, Long, TCPshocket)(Opt, Long, TCPshocketLocal, 0)) \
  M(ClosePort, None, ::trax::Guard::NoGuard(), )                                                   \
  M(OpenPortCom, Byte, ::trax::Guard::NoGuard(),                                                   \
    (Read, Byte, iPortNo)(RefOpt, Text, sParam, ::trax::kDefaultSerialSettings))                   \
  M(OpenPortTCP, Byte, ::trax::Guard::NoGuard(),                                                   \
    (In, Text, sAddress)(Opt, Port, iRemotePort, ::trax::kDefaultTcpRemotePort)(Opt, Port,         \
                                                                                iLocalPort, 0))    \
  M(OpenPortRem, Byte, ::trax::Guard::NoGuard(),                                                   \
    (In, Text, sAddress)(Opt, Port, iRemotePort, ::trax::kDefaultTcpRemotePort)(Opt, Port,         \
                                                                                iLocalPort, 0))    \
  M(OpenPortUDP, Byte, ::trax::Guard::NoGuard(),                                                   \
    (In, Text, sAddress)(Opt, Port, iRemotePort, ::trax::kDefaultUdpRemotePort)(                   \
        Opt, Port, iLocalPort, ::trax::kDefaultUdpLocalPort))                                      \
  M(SetConfigOCX, Byte, ::trax::Guard::NoGuard(), (Read, Text, sParam)(Read, Integer, iValue))

// These rows carry model guards, where the port rows use NoGuard. The comma in Range(5, 10) is
// harmless because it sits inside parentheses. The iNumETB default of 0 is the count for which
// BuildFrameInto writes no extended block.
#define TRAX_RAW_METHODS(M)                                              \
  M(SendGCR, Byte, (::trax::Guard::For(::trax::ModelSet::Range(5, 10))), \
    (Read, Text, sGCR)(ReadOpt, Text, sETB, ""))                         \
  M(SendTrama, Byte, ::trax::Guard::AnyModel(),                          \
    (Read, Byte, OpC)(Read, Integer, NA)(Read, ByteArray, Arg)(ReadOpt, Integer, iNumETB, 0))
