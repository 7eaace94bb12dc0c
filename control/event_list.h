// The event table of the control: DISPID, name and parameters of every event, written once.
// E(dispid, Name, params): params is a sequence of (Type, name) pairs without separators,
// expanded with the sequence helpers of control/table_macros.h.
#pragma once

// Feeds the expansions in control/events.h: the virtual handlers, the EventId enumerators and
// kEventCount. EventId is the row's place counted from 0, not its dispid: AnsGetFirmwareVersion3
// has EventId 5 and dispid 61. Moving a row therefore renumbers EventId and reorders the virtual
// methods, while the dispid stays with its row; 1 to 63 are each used once, so a new event needs
// another number. An event without parameters keeps its trailing comma, which passes an empty
// third argument. Keep // comments out of the list: the backslashes join the lines first, so the
// comment would swallow the remaining rows.
#define TRAX_EVENT_LIST(E)                                                                     \
  E(1, TCPClose, )                                                                             \
  E(62, TCPError, (Integer, Number)(Text, Description))                                        \
  E(2, AnsTestNodeLink, )                                                                      \
  E(3, AnsHotReset, )                                                                          \
  E(4, AnsGetFirmwareVersion, (Byte, Code1)(Byte, Code2))                                      \
  E(61, AnsGetFirmwareVersion3, (Byte, Code1)(Byte, Code2)(Byte, Code3))                       \
  E(5, AnsGetCFG, (Byte, Cfg0)(Byte, Cfg1)(Byte, Cfg2)(Byte, Cfg3)(Byte, Cfg4)(Byte, Cfg5))    \
  E(6, AnsGetCFG2, (Byte, Cfg0)(Byte, Cfg1)(Byte, Cfg2)(Byte, Cfg3)(Byte, Cfg4)(Byte, Cfg5))   \
  E(7, AnsSetCFG, )                                                                            \
  E(8, AnsSetCFG2, )                                                                           \
  E(9, AnsFactoryCFG, )                                                                        \
  E(10, AnsGetConfig, (Byte, Param)(Byte, ValPar))                                             \
  E(11, AnsSetConfig, (Byte, Param))                                                           \
  E(12, AnsGetConfigNet, (Byte, Param)(Text, ValPar))                                          \
  E(13, AnsSetConfigNet, (Byte, Param))                                                        \
  E(14, AnsFactoryConfig, )                                                                    \
  E(15, AnsActivateDigitalOutput, )                                                            \
  E(16, AnsSwitchDigitalOutput, )                                                              \
  E(17, OnStatusDigitalOutput, (Byte, NumOut)(Byte, status))                                   \
  E(18, AnsActivateRelay, )                                                                    \
  E(19, AnsSwitchRelay, )                                                                      \
  E(20, OnStatusRelay, (Byte, NumRelay)(Byte, status))                                         \
  E(21, AnsClearDisplay, )                                                                     \
  E(22, AnsWriteDisplay, )                                                                     \
  E(23, AnsWriteDisplay2, )                                                                    \
  E(24, AnsActivateBacklight, )                                                                \
  E(25, AnsSwitchBacklight, )                                                                  \
  E(26, OnDigitalInput, (Byte, DigInput))                                                      \
  E(27, AnsGetStatusReader, (Byte, NumReader)(Text, CardId))                                   \
  E(28, AnsOpticBarrier, (Byte, status))                                                       \
  E(29, AnsEnableOptBar, (Byte, status))                                                       \
  E(30, AnsDisableOptBar, (Byte, status))                                                      \
  E(31, AnsOutputFP, )                                                                         \
  E(32, AnsInputFP, (Bytes, Ins)(Bytes, Data))                                                 \
  E(33, AnsOutputUART, )                                                                       \
  E(34, AnsInputUART, (Byte, NumUART)(Bytes, Ins)(Bytes, Data))                                \
  E(35, AnsUserNum, (Byte, ErrCod)(Byte, UserNum))                                             \
  E(36, AnsUserGet, (Byte, ErrCod)(Byte, UserNum)(Text, UserId))                               \
  E(37, AnsUserChk, (Byte, ErrCod))                                                            \
  E(38, AnsUserAdd, (Byte, ErrCod))                                                            \
  E(39, AnsUserDel, (Byte, ErrCod))                                                            \
  E(40, AnsUserDelAll, (Byte, ErrCod))                                                         \
  E(41, OnKey, (Text, Key))                                                                    \
  E(42, OnTrack, (Text, Track))                                                                \
  E(43, AnsAutonomousIdentify, (Byte, Result)(Text, FPID))                                     \
  E(44, AnsAutonomousIdentifyV2, (Byte, Result)(Byte, FunctKey)(Text, FPID))                   \
  E(45, AnsLock, (Byte, status))                                                               \
  E(46, AnsOfflineMode, (Byte, status))                                                        \
  E(47, AnsGetTALog1,                                                                          \
    (Byte, Result)(Byte, NumLog1)(Byte, NumLog2)(Byte, FuncKey)(Byte, LogID1)(Byte, LogID2)(   \
        Byte, LogID3)(Byte, LogID4))                                                           \
  E(48, AnsGetTALog2,                                                                          \
    (Byte, LogID1)(Byte, LogID2)(Byte, LogID3)(Byte, LogID4)(Byte, LogOp)(Byte, LogOpResult1)( \
        Byte, LogOpResult2)(Text, TimeInfo)(Text, FPID))                                       \
  E(49, AnsGetTALogCount, (Byte, Result)(Byte, MSByte)(Byte, LSByte))                          \
  E(50, AnsDelAllTALog, (Byte, Result))                                                        \
  E(51, IdentificationRequest, (Text, FPID))                                                   \
  E(52, IdentificationRequestV2, (Text, FPID))                                                 \
  E(53, AnsGetCrashInfo, (Text, sInfo))                                                        \
  E(54, AnsClearCrashInfo, )                                                                   \
  E(55, OnCrashInfo, (Text, sInfo))                                                            \
  E(63, AnsSendGCR, (Text, sGCR)(Text, sETB))                                                  \
  E(60, AnsSendTrama, (Byte, OP)(Integer, NA)(ByteArray, Arg)(Integer, iNumETB))               \
  E(56, FrameDelay, )                                                                          \
  E(57, FrameError, )                                                                          \
  E(58, ErrOpCode, )                                                                           \
  E(59, NodeTimeOut, )
