// The ResultCodes of every method beyond those that its guard and the queue give (1, 2, 3 from
// the guard, 0 queued, 10 queue full, 255 run-time error), for the API reference. One entry a
// method; a name that is not a method does not compile.
#pragma once

#include <string_view>

#include "control/methods.h"

// Pairs method names with texts, and the list is expanded twice below: once into kFurtherCodes,
// which keeps only the texts, and once into FurtherCodesInOrder, which looks only at the names.
// Since the array holds no names, a text belongs to its method purely by position, the same
// position as in TRAX_METHOD_LIST. A new method therefore needs its row in both lists at the same
// place. An empty text means that the method adds nothing to the codes of its guard and the queue.
// Entries such as "as OpenPortRem" are stored as they stand; nothing here replaces them with the
// other method's text.
#define TRAX_FURTHER_CODES(X)                                                                      \
  X(GetVersion, "none: returns the text \"VER 3.85f\"")                                            \
  X(OpenPort,                                                                                      \
    "as OpenPortCom (PortNo not 0) or OpenPortRem (PortNo 0); 11 a network port "                  \
    "outside -32768..65535")                                                                       \
  X(ClosePort, "none: returns nothing")                                                            \
  X(OpenPortCom,                                                                                   \
    "0 opened; 1 a link is already open; 2 port number 0; 255 the port cannot "                    \
    "be opened or the settings do not parse")                                                      \
  X(OpenPortTCP, "as OpenPortRem")                                                                 \
  X(OpenPortRem,                                                                                   \
    "0 connected; 1 a link is already open; 3 empty address, or an address with a port in it "     \
    "(the port goes in iRemotePort); 4 not connected "                                             \
    "within PAR_TCP_TOUT ticks, or a socket error; 11 a port outside -32768..65535")               \
  X(OpenPortUDP,                                                                                   \
    "0 bound; 1 a link is already open; 3 empty address, or an address with a port in it (the "    \
    "port goes in iRemotePort); 11 a port outside "                                                \
    "-32768..65535; 255 the socket cannot be bound, or a host name not found in time")             \
  X(SetConfigOCX,                                                                                  \
    "0 stored; 1 the key is none of PAR_TCP_TOUT, PAR_RETRY_TOUT, "                                \
    "PAR_RETRY_NUM")                                                                               \
  X(SetUpORVANT, "")                                                                               \
  X(SetUpORVANT2, "11 Model not 0 or 1")                                                           \
  X(SetUpDravon,                                                                                   \
    "11 Model not 0 to 2; without a link 1, and with Model 0 to 2 it selects Model 8 "             \
    "(variant 0) and queues a hot reset that ends in NodeTimeOut")                                 \
  X(SetUpPELN, "")                                                                                 \
  X(SetUpPELNV2, "")                                                                               \
  X(SetUpPELN2, "11 Model not 0 or 1")                                                             \
  X(SetUpZEP232V2, "as SetUpLintaro")                                                              \
  X(SetUpLintaro, "11 Model not 0 to 2; 255 the serial port cannot be reopened at 9600")           \
  X(SetUpOrvantPlus, "11 Model not 0 or 100")                                                      \
  X(TestNodeLink, "")                                                                              \
  X(HotReset, "")                                                                                  \
  X(GetFirmwareVersion, "")                                                                        \
  X(GetFirmwareVersion3, "")                                                                       \
  X(SetCFG, "") X(GetCFG, "") X(SetCFG2, "") X(GetCFG2, "") X(FactoryCFG, "") X(SetConfig, "") X(  \
      GetConfig, "") X(SetConfigNet,                                                               \
                       "4 a Param without a writable form, a dotted quad without exactly three "   \
                       "dots; 5 a number outside its form's range, a text above 40 characters; "   \
                       "255 a part or number that does not read, a dotted-quad part outside 0 to " \
                       "255, a number beyond 16 bits, a character not in the code page")           \
      X(GetConfigNet, "") X(FactoryConfig, "") X(ApplyConfig, "") X(                               \
          ActivateDigitalOutput, "11 output number out of range")                                  \
          X(SwitchDigitalOutput, "11 output number out of range") X(                               \
              CloseRelay, "11 relay number out of range") X(ActivateRelay,                         \
                                                            "11 relay number out of range")        \
              X(SwitchRelay, "11 relay number out of range") X(ClearDisplay, "") X(                \
                  WriteDisplay, "255 a character without a one-byte code")                         \
                  X(WriteDisplay2, "255 a character without a one-byte code") X(                   \
                      ActivateBacklight, "") X(SwitchBacklight, "") X(TxDigitalInput, "")          \
                      X(EnableOptBar, "") X(DisableOptBar, "") X(GetStatusReader, "") X(           \
                          OutputFP,                                                                \
                          "20 the instruction and data do not translate into a module packet; 11 " \
                          "a "                                                                     \
                          "packet too long for the frame; 255 the two-part transfer gave up "      \
                          "waiting") X(OutputUART,                                                 \
                                       "20 the instruction and data do not translate into a "      \
                                       "module packet; 11 a "                                      \
                                       "packet too long for the frame") X(LockTerminal, "")        \
                          X(SetOfflineMode, "") X(GetTALogCount, "") X(GetTALog, "") X(            \
                              DelAllTALog, "") X(AccessValidation, "") X(GetCrashInfo,             \
                                                                         "") X(ClearCrashInfo, "") \
                              X(SendGCR,                                                           \
                                "11 more than 880 bytes in all; 255 a text not in the code page")  \
                                  X(SendTrama,                                                     \
                                    "11 a negative count, counts above 880 in all, or an array "   \
                                    "shorter than the "                                            \
                                    "counts") X(UserNum, "") X(UserGet, "")                        \
                                      X(UserChk,                                                   \
                                        "11 the user id is not 10 hex digits (checked before the " \
                                        "model)") X(UserAdd,                                       \
                                                    "11 the user id is not 10 hex digits "         \
                                                    "(checked before the model)")                  \
                                          X(UserDel,                                               \
                                            "11 the user id is not 10 hex digits (checked before " \
                                            "the model)") X(UserDelAll, "")

namespace trax {

// The further ResultCodes of a method, by its place in the method table.
inline constexpr std::string_view kFurtherCodes[] = {
#define TRAX_X(Name, codes) codes,
    TRAX_FURTHER_CODES(TRAX_X)
#undef TRAX_X
};

namespace detail {
// Every entry names a method, in the table's order, and every method has its entry.
constexpr bool FurtherCodesInOrder() {
  // The place the next entry must have. It starts at 0 because the MethodId enumerators carry no
  // values of their own and so count up from 0 in the order of the method table. After the last
  // entry it equals the number of entries.
  int i = 0;
// Becomes one if statement per entry. i++ compares the old value and then steps on, so both lists
// are walked together. With the lists in step, GetVersion is checked against 0, OpenPort against 1
// and ClosePort against 2. If the OpenPort entry were dropped, ClosePort would meet 1 while its
// MethodId is 2, and the function would return false; a second GetVersion entry would meet 1 with
// MethodId 0 and fail as well. The codes argument is not used, so a text placed beside the wrong
// name goes unnoticed.
#define TRAX_X(Name, codes) \
  if (static_cast<int>(MethodId::Name) != i++) return false;
  // The entries carry no separators because each one expands to a complete statement here and to a
  // string with its own comma in kFurtherCodes. These statements cannot notice entries missing at
  // the end, as there is nothing left to compare: without UserDelAll all the tests would pass and
  // i would stop one short of kMethodCount. The comparison in the return catches that case.
  // kMethodCount is a std::size_t, so it is cast to match the int counter.
  TRAX_FURTHER_CODES(TRAX_X)
#undef TRAX_X
  return i == static_cast<int>(kMethodCount);
}
}  // namespace detail
// This is what makes it valid to index kFurtherCodes with a MethodId. Without it, one missing or
// swapped row would still compile, and the methods after a missing row would be given their
// neighbour's text, with the last index running past the end of the array. It is evaluated by the
// compiler wherever the header is included and costs nothing at run time. When it fails after a
// change to a family's method rows, look for the first place where the two lists differ; the
// message itself does not name the entry.
static_assert(detail::FurtherCodesInOrder(), "one entry per method, in the method table's order");

}  // namespace trax
