// The method table of the control, in the order of the dispatch interface, written once.
//
// M(Name, Result, Guard, params): Result is Byte, Text or None; Guard is a trax::Guard
// expression (in parentheses when it holds commas). params is a sequence of tuples:
//   (In, Type, name)              by value
//   (Ref, Type, name)             by reference: the method may write it, the caller sees it
//   (Opt, Type, name, default)    by value, optional
//   (RefOpt, Type, name, default) by reference, optional
// The typed API of TRAXIUMctl declares each method by hand; the component surface checks at
// compile time that every declaration has exactly the signature of its row.
#pragma once

#include "control/defaults.h"
#include "control/guard.h"

#define TRAX_ALL_MODELS (::trax::Guard::For(::trax::ModelSet::Range(1, 10)))

#define TRAX_METHOD_LIST(M)                                                                \
  M(GetVersion, Text, ::trax::Guard::NoGuard(), )                                          \
  M(OpenPort, Byte, ::trax::Guard::NoGuard(),                                              \
    (In, Byte, PortNo)(In, Text, TCPaddress)(In, Long, TCPshocket)                         \
        (Opt, Long, TCPshocketLocal, 0))                                                   \
  M(ClosePort, None, ::trax::Guard::NoGuard(), )                                           \
  M(OpenPortCom, Byte, ::trax::Guard::NoGuard(),                                           \
    (Ref, Byte, iPortNo)(RefOpt, Text, sParam, ::trax::kDefaultSerialSettings))            \
  M(OpenPortTCP, Byte, ::trax::Guard::NoGuard(),                                           \
    (In, Text, sAddress)(Opt, Integer, iRemotePort, ::trax::kDefaultTcpRemotePort)         \
        (Opt, Integer, iLocalPort, 0))                                                     \
  M(OpenPortRem, Byte, ::trax::Guard::NoGuard(),                                           \
    (In, Text, sAddress)(Opt, Integer, iRemotePort, ::trax::kDefaultTcpRemotePort)         \
        (Opt, Integer, iLocalPort, 0))                                                     \
  M(OpenPortUDP, Byte, ::trax::Guard::NoGuard(),                                           \
    (In, Text, sAddress)(Opt, Integer, iRemotePort, ::trax::kDefaultUdpRemotePort)         \
        (Opt, Integer, iLocalPort, ::trax::kDefaultUdpLocalPort))                          \
  M(SetConfigOCX, Byte, ::trax::Guard::NoGuard(), (Ref, Text, sParam)(Ref, Integer, iValue)) \
  M(SetUpORVANT, Byte, ::trax::Guard::Port(), )                                            \
  M(SetUpORVANT2, Byte, ::trax::Guard::Port(), (Opt, Byte, Model, 0))                      \
  M(SetUpDravon, Byte, ::trax::Guard::Port(), (Opt, Byte, Model, 0))                       \
  M(SetUpPELN, Byte, ::trax::Guard::Port(), )                                              \
  M(SetUpPELNV2, Byte, ::trax::Guard::Port(), )                                            \
  M(SetUpPELN2, Byte, ::trax::Guard::Port(), (Opt, Byte, Model, 0))                        \
  M(SetUpZEP232V2, Byte, ::trax::Guard::Port(), (In, Byte, Model))                         \
  M(SetUpLintaro, Byte, ::trax::Guard::Port(), (In, Byte, Model))                          \
  M(SetUpOrvantPlus, Byte, ::trax::Guard::Port(), (Opt, Byte, Model, 0))                   \
  M(TestNodeLink, Byte, TRAX_ALL_MODELS, )                                                 \
  M(HotReset, Byte, TRAX_ALL_MODELS, )                                                     \
  M(GetFirmwareVersion, Byte, TRAX_ALL_MODELS, )                                           \
  M(GetFirmwareVersion3, Byte, TRAX_ALL_MODELS, )                                          \
  M(SendGCR, Byte, (::trax::Guard::For(::trax::ModelSet::Range(5, 10))),                   \
    (Ref, Text, sGCR)(RefOpt, Text, sETB, ""))                                             \
  M(SendTrama, Byte, ::trax::Guard::AnyModel(),                                            \
    (Ref, Byte, OpC)(Ref, Integer, NA)(Ref, ByteArray, Arg)(RefOpt, Integer, iNumETB, 0))
