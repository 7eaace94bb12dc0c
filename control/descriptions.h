// What every method does on the terminal and which events answer it, and what every event
// reports and what each of its parameters means, for the API reference (tools/traxdoc), the
// completions (control/completions.cpp) and the typed answers (control/answers.h).
//
// M(Name, text, answers): one entry a method, in the method table's order; answers is a
// sequence of event names, such as (AnsGetTALog1)(AnsGetTALog2), empty when no event answers
// the method: the events of the frames that the terminal sends as the command's answer, its
// refusal among them. A frame of another kind that may also retire the command (a report the
// terminal sends on its own, another command's answer of the same AnswerGroup) is not listed.
// Any command that stays unanswered ends with NodeTimeOut; that is not listed either.
// E(Name, text, params): one entry an event, in the event table's order; params is a sequence
// of (name, meaning), one for every parameter of the event, in the event table's order.
// A name that is not a method or an event does not compile, and the checks at the end of this
// file refuse a missing entry, an entry out of order and a parameter without its meaning.
#pragma once

#include <cstddef>
#include <string_view>

#include "events.h"
#include "methods.h"

// clang-format off
#define TRAX_METHOD_DOCS(M)                                                                        \
  M(GetVersion, "Returns the control's version text; sends nothing.", )                            \
  M(OpenPort,                                                                                      \
    "Opens a link in one call: PortNo not 0 opens that serial port at 19200,n,8,1 "                \
    "(OpenPortCom); PortNo 0 connects over TCP to TCPaddress, remote port TCPshocket, local "      \
    "port TCPshocketLocal (0: any) (OpenPortRem).",                                                \
    )                                                                                              \
  M(ClosePort,                                                                                     \
    "Closes the link. The model, the command queue and the receive buffers stay as they are; "     \
    "commands still queued end with NodeTimeOut.", )                                               \
  M(OpenPortCom,                                                                                   \
    "Opens serial port iPortNo (1 is the first port, see ControlOptions::serialDevices) with "     \
    "the line settings sParam (baud rate, parity letter, data bits, stop bits, as "                \
    "\"19200,n,8,1\"); an empty sParam opens at 19200,n,8,1 and receives that text back.", )       \
  M(OpenPortTCP, "Connects to the terminal over TCP, exactly as OpenPortRem.", )                   \
  M(OpenPortRem,                                                                                   \
    "Connects to the terminal (the TCP server) at sAddress (an address or a host name, without "   \
    "a port: an address with one returns 3) and iRemotePort, from iLocalPort (0: any); waits, "    \
    "running the loop, up to PAR_TCP_TOUT ticks "                                                  \
    "of 100 ms for the connection. A refused or failed connect raises TCPError before 4 is "       \
    "returned. The connection carries the keepalive probes of ControlOptions::tcpKeepAlive "       \
    "(by default after 5 s of silence, every 2 s, dead after 3): a terminal that vanishes "        \
    "then ends in TCPError.",                                                                      \
    )                                                                                              \
  M(OpenPortUDP,                                                                                   \
    "Binds a UDP socket to iLocalPort; every frame then goes to sAddress:iRemotePort, and "        \
    "frames are taken only from that address (unless ControlOptions::udpAnySender).", )           \
  M(SetConfigOCX,                                                                                  \
    "Sets a link-layer value: \"PAR_TCP_TOUT\" (TCP connect wait, ticks of 100 ms, default 40), "  \
    "\"PAR_RETRY_TOUT\" (ticks one attempt waits for its answer, default 7), \"PAR_RETRY_NUM\" "   \
    "(attempts of a command with retries, default 3). The key is compared case sensitively; "      \
    "no range test.", )                                                                            \
  M(SetUpORVANT,                                                                                   \
    "Selects Model 1 (ModelVariant unchanged), empties the command queue without events and "      \
    "sends a hot reset.",                                                                          \
    (AnsHotReset))                                                                                 \
  M(SetUpORVANT2,                                                                                  \
    "Selects Model 5 with ModelVariant = Model (0 or 1), empties the queue and sends a hot "       \
    "reset.",                                                                                      \
    (AnsHotReset))                                                                                 \
  M(SetUpDravon,                                                                                   \
    "Selects Model 7 with ModelVariant 0 (Model 0, 1 and 2 all give Model 7), empties the "        \
    "queue and sends a hot reset. Without a link it selects Model 8 instead (Model 0 to 2), "      \
    "queues the hot reset and returns 1.",                                                         \
    (AnsHotReset))                                                                                 \
  M(SetUpPELN,                                                                                     \
    "Selects Model 2 (ModelVariant unchanged), empties the queue and sends a hot reset.",          \
    (AnsHotReset))                                                                                 \
  M(SetUpPELNV2,                                                                                   \
    "Selects Model 3 (ModelVariant unchanged), empties the queue and sends a hot reset.",          \
    (AnsHotReset))                                                                                 \
  M(SetUpPELN2,                                                                                    \
    "Selects Model 6 with ModelVariant = Model (0 or 1), empties the queue and sends a hot "       \
    "reset.",                                                                                      \
    (AnsHotReset))                                                                                 \
  M(SetUpZEP232V2, "The same as SetUpLintaro.", (AnsHotReset))                                     \
  M(SetUpLintaro,                                                                                  \
    "Selects Model 4 with ModelVariant = Model (0 to 2; it sets the number of relays: 1, 4 or "    \
    "16), reopens a serial link at 9600,n,8,1 (a network link is left alone), empties the "        \
    "queue and sends a hot reset.",                                                                \
    (AnsHotReset))                                                                                 \
  M(SetUpOrvantPlus,                                                                               \
    "Model 0 selects Model 9 (ModelVariant 0), Model 100 selects Model 10 (ModelVariant 100); "    \
    "empties the queue and sends a hot reset.",                                                    \
    (AnsHotReset))                                                                                 \
  M(TestNodeLink, "Asks the terminal to answer a link test (operation code 00h).",                 \
    (AnsTestNodeLink))                                                                             \
  M(HotReset,                                                                                      \
    "Drops every queued command without an event and sends the terminal a hot reset "             \
    "(operation code 01h).",                                                                       \
    (AnsHotReset))                                                                                 \
  M(GetFirmwareVersion,                                                                            \
    "Asks for the firmware version (two bytes). An answer of another length raises "               \
    "AnsGetFirmwareVersion3 instead.",                                                             \
    (AnsGetFirmwareVersion)(AnsGetFirmwareVersion3))                                               \
  M(GetFirmwareVersion3,                                                                           \
    "Asks for the firmware version in three bytes. An answer of exactly two bytes raises "         \
    "AnsGetFirmwareVersion instead.",                                                              \
    (AnsGetFirmwareVersion3)(AnsGetFirmwareVersion))                                               \
  M(SetCFG,                                                                                        \
    "Writes the terminal's configuration block CFG: the six bytes Cfg0 to Cfg5, sent unchanged "   \
    "(their meaning is the terminal's).",                                                          \
    (AnsSetCFG))                                                                                   \
  M(GetCFG, "Reads the configuration block CFG.", (AnsGetCFG))                                     \
  M(SetCFG2, "Writes the second configuration block CFG2: six bytes, sent unchanged.",             \
    (AnsSetCFG2))                                                                                  \
  M(GetCFG2, "Reads the second configuration block CFG2.", (AnsGetCFG2))                           \
  M(FactoryCFG, "Makes the terminal restore its factory configuration blocks.", (AnsFactoryCFG))   \
  M(SetConfig, "Writes the one-byte parameter number Param with the value ValPar.",                \
    (AnsSetConfig)(FrameError))                                                                    \
  M(GetConfig, "Reads the one-byte parameter number Param.", (AnsGetConfig)(FrameError))           \
  M(SetConfigNet,                                                                                  \
    "Writes network parameter Param from the text ValPar in the parameter's form: 1 to 6 a "       \
    "dotted quad (\"192.168.1.10\"); 7 and 31 a decimal number 0 to 9999, sent two digits a "      \
    "byte; 8, 9, 14, 15, 16 a decimal number 0 to 255; 13 a text of up to 40 characters, "         \
    "padded with spaces. 10, 11, 12 can only be read.",                                            \
    (AnsSetConfigNet)(FrameError))                                                                 \
  M(GetConfigNet, "Reads network parameter Param; the value comes back as text.",                  \
    (AnsGetConfigNet)(FrameError))                                                                 \
  M(FactoryConfig,                                                                                 \
    "Makes the terminal restore the factory values of its parameters; SelCfg, sent only when "     \
    "it is not 0, selects what to restore (the terminal's matter).",                               \
    (AnsFactoryConfig)(FrameError))                                                                \
  M(ApplyConfig,                                                                                   \
    "Makes the terminal apply the parameters written. Sent once, without retries; its answer "     \
    "is AnsFactoryConfig.",                                                                        \
    (AnsFactoryConfig)(FrameError))                                                                \
  M(ActivateDigitalOutput,                                                                         \
    "Activates digital output NumOut (from 0) for TTime (units are the terminal's). An output "    \
    "state that the terminal reports on its own (OnStatusDigitalOutput) while it waits retires "   \
    "it too.",                                                                                     \
    (AnsActivateDigitalOutput))                                                                    \
  M(SwitchDigitalOutput, "Switches digital output NumOut (from 0) on (Mode true) or off.",         \
    (AnsSwitchDigitalOutput))                                                                      \
  M(CloseRelay, "The same as ActivateRelay.", (AnsActivateRelay))                                  \
  M(ActivateRelay,                                                                                 \
    "Activates relay NumRelay (from 0) for TTime (units are the terminal's). A relay state that "  \
    "the terminal reports on its own (OnStatusRelay) while it waits retires it too.",              \
    (AnsActivateRelay))                                                                            \
  M(SwitchRelay, "Switches relay NumRelay (from 0) on (Mode true) or off.", (AnsSwitchRelay))      \
  M(ClearDisplay, "Clears the terminal's display.", (AnsClearDisplay))                             \
  M(WriteDisplay,                                                                                  \
    "Writes Text on the display: 40 characters, a shorter text padded with spaces, a longer one "  \
    "cut, each character one byte of the code page.",                                              \
    (AnsWriteDisplay))                                                                             \
  M(WriteDisplay2,                                                                                 \
    "Writes Text on the display as WriteDisplay does, with the backlight time TLight and the "     \
    "beep TBeep (sent unchanged; units are the terminal's).",                                      \
    (AnsWriteDisplay2))                                                                            \
  M(ActivateBacklight, "Switches the display's backlight on for TTime (the terminal's units).",    \
    (AnsActivateBacklight))                                                                        \
  M(SwitchBacklight, "Switches the display's backlight on (Mode true) or off.",                    \
    (AnsSwitchBacklight))                                                                          \
  M(TxDigitalInput,                                                                                \
    "Asks for the state of the digital inputs. On Model 4 the terminal may refuse it with "        \
    "ErrOpCode.",                                                                                  \
    (OnDigitalInput)(ErrOpCode))                                                                   \
  M(EnableOptBar, "Switches the optic barrier on.", (AnsEnableOptBar))                             \
  M(DisableOptBar, "Switches the optic barrier off.", (AnsDisableOptBar))                          \
  M(GetStatusReader, "Asks for the state of card reader NumReader (no range test).",               \
    (AnsGetStatusReader))                                                                          \
  M(OutputFP,                                                                                      \
    "Sends the fingerprint module the instruction Ins (\"05\" to \"D0\" and \"FF\": short "        \
    "packet; \"FIM01\" to \"FIM68\" and \"FIMFF\": FIM packet; \">>\": Data sent as it is) with "  \
    "its data text Data (hex digits, upper case, as the instruction asks). The terminal's "        \
    "acknowledgement of the packet answers the call; the module's answer follows later as "        \
    "AnsInputFP, which retires no command. A FIM35 of more than 1660 data digits goes in two "     \
    "packets, the second after the module's answer to the first.",                                \
    (AnsOutputFP))                                                                                 \
  M(OutputUART,                                                                                    \
    "Sends the same packets as OutputFP to the device on the terminal's UART NumUART (sent "       \
    "unchanged, no range test). The terminal's acknowledgement answers the call; the device's "    \
    "answer follows later as AnsInputUART, which retires no command.",                             \
    (AnsOutputUART))                                                                               \
  M(LockTerminal, "Locks the terminal (Mode true, letter L) or unlocks it (letter U).",            \
    (AnsLock))                                                                                     \
  M(SetOfflineMode, "Switches the terminal's offline mode: Mode true sends F, false sends N.",     \
    (AnsOfflineMode))                                                                              \
  M(GetTALogCount, "Asks for the number of entries of the attendance log.", (AnsGetTALogCount))    \
  M(GetTALog,                                                                                      \
    "Asks for the attendance-log entry number MSByte * 256 + LSByte; the entry comes in two "      \
    "events, its head and its record.",                                                            \
    (AnsGetTALog1)(AnsGetTALog2))                                                                  \
  M(DelAllTALog, "Deletes the whole attendance log.", (AnsDelAllTALog))                            \
  M(AccessValidation,                                                                              \
    "Sends the host's verdict Validation (sent unchanged; its values are the terminal's) on an "   \
    "identification request. It has no answer of its own: the next identification, log, mode "    \
    "or optic-barrier frame retires it, whatever it reports.", )                                   \
  M(GetCrashInfo, "Asks for the terminal's crash record.", (AnsGetCrashInfo))                      \
  M(ClearCrashInfo, "Clears the terminal's crash record.", (AnsClearCrashInfo))                    \
  M(SendGCR,                                                                                       \
    "Sends operation code BDh with the bytes of the text sGCR as main arguments and those of "     \
    "sETB as the extended block (one code-page byte a character).",                                \
    (AnsSendGCR))                                                                                  \
  M(SendTrama,                                                                                     \
    "Sends a frame given by its parts: operation code OpC, NA main arguments Arg[0..NA-1], "       \
    "iNumETB extended arguments after them. Sent once, without retries; it is retired only by "    \
    "an answer that no other parser of the model takes.",                                          \
    (AnsSendTrama))                                                                                \
  M(UserNum, "Asks for the number of users enrolled in the terminal.", (AnsUserNum))               \
  M(UserGet, "Asks for one user entry; Param is sent unchanged (its meaning is the terminal's).",  \
    (AnsUserGet))                                                                                  \
  M(UserChk,                                                                                       \
    "Asks whether user sUserId is enrolled. A user id is 10 characters 0-9, A-F (upper case), "    \
    "neither FFFFFFFFFF nor 0000000000.",                                                          \
    (AnsUserChk))                                                                                  \
  M(UserAdd, "Enrols user sUserId (10 characters 0-9, A-F).", (AnsUserAdd))                        \
  M(UserDel, "Deletes user sUserId (10 characters 0-9, A-F).", (AnsUserDel))                       \
  M(UserDelAll, "Deletes every user.", (AnsUserDelAll))
// clang-format on

// The meaning of a terminal's value that the control passes on as it came.
#define TRAX_DOC_PASSED "passed through unchanged; its meaning is the terminal's"
// Shared meaning of the ErrCod parameter in the six user events, AnsUserNum to AnsUserDelAll. The
// pieces are adjacent string literals, which the compiler joins into one, so TRAX_DOC_PASSED has
// to stay a plain literal that reads on in mid-sentence: lower case at its start and no full stop
// at its end, because a colon and more text follow it here. The commas lie inside the quotes, so
// they do not split the macro argument in which this text is passed. A change of wording shows
// under all six events and has to fit each of them.
#define TRAX_DOC_ERRCOD                                                                           \
  "the terminal's status byte for the operation (the first byte of its answer), " TRAX_DOC_PASSED \
  ": the control gives no value a meaning, so a second UserAdd of the same id reports whatever "  \
  "the terminal says of it"

// clang-format off
#define TRAX_EVENT_DOCS(E)                                                                         \
  E(TCPClose,                                                                                      \
    "The terminal closed the TCP connection. The link counts as open until the host calls "        \
    "ClosePort.", )                                                                                \
  E(TCPError,                                                                                      \
    "The socket failed: a TCP connect or host-name lookup that failed (OpenPortRem then "          \
    "returns 4), a later TCP error (a reset; a peer that the keepalive probes found dead, "        \
    "ETIMEDOUT on Linux), or a UDP receive error (reported once until a datagram arrives).",       \
    (Number,                                                                                       \
     "the system's error number (a refused connect: ECONNREFUSED, 111 on Linux, 10061 on "        \
     "Windows); for a host-name lookup that failed, on every system, 11001 no such host, "         \
     "11002 no answer from the name server in time (try again), 11003 the name server failed, "    \
     "11004 the name has no address; -1 when there is none")                                       \
    (Description, "the system's text for the error"))                                              \
  E(AnsTestNodeLink, "The answer to TestNodeLink.", )                                              \
  E(AnsHotReset, "The answer to the hot reset of HotReset or a SetUp method.", )                   \
  E(AnsGetFirmwareVersion, "An answer to a firmware-version request that carries two bytes.",      \
    (Code1, "first byte of the firmware version, " TRAX_DOC_PASSED)                                \
    (Code2, "second byte of the firmware version, " TRAX_DOC_PASSED))                              \
  E(AnsGetFirmwareVersion3,                                                                        \
    "An answer to a firmware-version request that does not carry exactly two bytes (bytes "        \
    "missing read 0).",                                                                            \
    (Code1, "first byte of the firmware version, " TRAX_DOC_PASSED)                                \
    (Code2, "second byte, " TRAX_DOC_PASSED)                                                       \
    (Code3, "third byte, " TRAX_DOC_PASSED))                                                       \
  E(AnsGetCFG, "The answer to GetCFG: the configuration block CFG.",                               \
    (Cfg0, "byte 0 of the block, " TRAX_DOC_PASSED) (Cfg1, "byte 1, " TRAX_DOC_PASSED)             \
    (Cfg2, "byte 2, " TRAX_DOC_PASSED) (Cfg3, "byte 3, " TRAX_DOC_PASSED)                          \
    (Cfg4, "byte 4, " TRAX_DOC_PASSED) (Cfg5, "byte 5, " TRAX_DOC_PASSED))                         \
  E(AnsGetCFG2, "The answer to GetCFG2: the configuration block CFG2.",                            \
    (Cfg0, "byte 0 of the block, " TRAX_DOC_PASSED) (Cfg1, "byte 1, " TRAX_DOC_PASSED)             \
    (Cfg2, "byte 2, " TRAX_DOC_PASSED) (Cfg3, "byte 3, " TRAX_DOC_PASSED)                          \
    (Cfg4, "byte 4, " TRAX_DOC_PASSED) (Cfg5, "byte 5, " TRAX_DOC_PASSED))                         \
  E(AnsSetCFG, "The answer to SetCFG: the block was written.", )                                   \
  E(AnsSetCFG2, "The answer to SetCFG2: the block was written.", )                                 \
  E(AnsFactoryCFG, "The answer to FactoryCFG.", )                                                  \
  E(AnsGetConfig, "The answer to GetConfig.",                                                      \
    (Param, "the parameter number, as the terminal repeats it")                                    \
    (ValPar, "the parameter's value, " TRAX_DOC_PASSED))                                           \
  E(AnsSetConfig, "The answer to SetConfig.",                                                      \
    (Param, "the parameter number, as the terminal repeats it"))                                   \
  E(AnsGetConfigNet,                                                                               \
    "The answer to GetConfigNet. An answer whose length does not fit the parameter's form "        \
    "raises nothing (and ends as AnsSendTrama).",                                                  \
    (Param, "the network parameter number, as the terminal repeats it")                            \
    (ValPar, "the value as text by the parameter's form: 1 to 6 a dotted quad of decimal "         \
     "numbers (192.168.1.10); 7 and 31 four hex digits, two a byte (1001); 8, 9, 14, 15, 16 a "    \
     "decimal number; 10 six bytes as two upper-case hex digits each joined by dots "              \
     "(00.0A.1B.2C.3D.4E); 11, 12 two decimal numbers joined by a dot; 13 the terminal's text, "   \
     "trailing spaces included"))                                                                  \
  E(AnsSetConfigNet, "The answer to SetConfigNet.",                                                \
    (Param, "the network parameter number, as the terminal repeats it"))                           \
  E(AnsFactoryConfig, "The answer to FactoryConfig, and also to ApplyConfig.", )                   \
  E(AnsActivateDigitalOutput,                                                                      \
    "An answer without arguments to ActivateDigitalOutput (raised also with no command "           \
    "waiting).", )                                                                                 \
  E(AnsSwitchDigitalOutput,                                                                        \
    "The answer to SwitchDigitalOutput (raised also with no command waiting).", )                  \
  E(OnStatusDigitalOutput,                                                                         \
    "The state of a digital output, reported by the terminal on its own; it also retires an "      \
    "output or backlight command that waits.",                                                     \
    (NumOut, "the output's number, from 0")                                                        \
    (status, "the output's state byte, " TRAX_DOC_PASSED))                                         \
  E(AnsActivateRelay,                                                                              \
    "An answer without arguments to ActivateRelay or CloseRelay (raised also with no command "     \
    "waiting).", )                                                                                 \
  E(AnsSwitchRelay, "The answer to SwitchRelay (only while a relay command waits).", )             \
  E(OnStatusRelay,                                                                                 \
    "The state of a relay, reported by the terminal on its own; it also retires a relay command "  \
    "that waits.",                                                                                 \
    (NumRelay, "the relay's number, from 0")                                                       \
    (status, "the relay's state byte, " TRAX_DOC_PASSED))                                          \
  E(AnsClearDisplay, "The answer to ClearDisplay.", )                                              \
  E(AnsWriteDisplay, "The answer to WriteDisplay.", )                                              \
  E(AnsWriteDisplay2, "The answer to WriteDisplay2.", )                                            \
  E(AnsActivateBacklight, "The answer to ActivateBacklight (raised also with no command "          \
    "waiting).", )                                                                                 \
  E(AnsSwitchBacklight, "The answer to SwitchBacklight (raised also with no command "              \
    "waiting).", )                                                                                 \
  E(OnDigitalInput,                                                                                \
    "The state of the digital inputs, in answer to TxDigitalInput or reported by the terminal "    \
    "on its own.",                                                                                 \
    (DigInput, "the inputs' state byte, " TRAX_DOC_PASSED))                                        \
  E(AnsGetStatusReader, "The answer to GetStatusReader.",                                          \
    (NumReader, "the reader's number, as the terminal sends it")                                   \
    (CardId, "the card read: the answer's further bytes as code-page text (\"1234\"), empty "      \
     "when there are none"))                                                                       \
  E(AnsOpticBarrier, "The optic barrier's state, reported by the terminal on its own.",            \
    (status, "0xE0 (224) when the terminal sends EDh; on Models 5 and 7, 0 when it sends 0Dh and " \
     "any other byte unchanged; on Models 2, 3, 6, 8, 9 and 10, 0 for every other byte"))          \
  E(AnsEnableOptBar, "The answer to EnableOptBar.",                                                \
    (status, "the barrier's state byte, " TRAX_DOC_PASSED))                                        \
  E(AnsDisableOptBar, "The answer to DisableOptBar.",                                              \
    (status, "the barrier's state byte, " TRAX_DOC_PASSED))                                        \
  E(AnsOutputFP,                                                                                   \
    "The terminal acknowledged a packet of OutputFP (the module's answer follows as "              \
    "AnsInputFP).", )                                                                              \
  E(AnsInputFP,                                                                                    \
    "A fingerprint module's answer packet, translated; raised also when no OutputFP waits.",       \
    (Ins, "the instruction: two hex digits (\"05\" to \"D0\", \"FF\" for a short packet of "       \
     "another command), \"FIM01\" to \"FIM68\" (\"FIMFF\" for another command), or \">>\" for a "  \
     "packet that translates as neither")                                                          \
    (Data, "the status prefix, two hex digits and \";\" (FIM: \"000000\", the error code's low "   \
     "byte, \";\"), then, when the status is 0 (for \"FF\" always), the answer's fields in hex "   \
     "digits, upper case (P1, P2 four digits each, FIM eight; payload two a byte; a time as 14 "   \
     "decimal digits DDMMYYYYhhmmss); for \">>\" the packet's bytes as they came"))               \
  E(AnsOutputUART,                                                                                 \
    "The terminal acknowledged a packet of OutputUART (the device's answer follows as "            \
    "AnsInputUART).", )                                                                            \
  E(AnsInputUART, "A UART device's answer packet, translated as AnsInputFP's.",                    \
    (NumUART, "the UART's number, as the terminal sends it")                                       \
    (Ins, "the instruction, as in AnsInputFP")                                                     \
    (Data, "the data text, as in AnsInputFP"))                                                     \
  E(AnsUserNum, "The answer to UserNum (raised whatever command waits).",                          \
    (ErrCod, TRAX_DOC_ERRCOD)                                                                      \
    (UserNum, "the number of users, as the terminal sends it; 0 when the answer carries only "     \
     "ErrCod"))                                                                                    \
  E(AnsUserGet, "The answer to UserGet (raised whatever command waits).",                          \
    (ErrCod, TRAX_DOC_ERRCOD)                                                                      \
    (UserNum, "the second byte of the answer, as the terminal sends it; 0 when the answer "        \
     "carries only ErrCod")                                                                        \
    (UserId, "the user id: the terminal's 10 bytes as code-page text, not checked; empty when "    \
     "the answer carries only ErrCod"))                                                            \
  E(AnsUserChk, "The answer to UserChk (raised whatever command waits).",                          \
    (ErrCod, TRAX_DOC_ERRCOD))                                                                     \
  E(AnsUserAdd, "The answer to UserAdd (raised whatever command waits).",                          \
    (ErrCod, TRAX_DOC_ERRCOD))                                                                     \
  E(AnsUserDel, "The answer to UserDel (raised whatever command waits).",                          \
    (ErrCod, TRAX_DOC_ERRCOD))                                                                     \
  E(AnsUserDelAll, "The answer to UserDelAll (raised whatever command waits).",                    \
    (ErrCod, TRAX_DOC_ERRCOD))                                                                     \
  E(OnKey, "A key pressed on the terminal's keypad, reported on its own.",                         \
    (Key, "the key: one character, the code-page character of the terminal's byte"))               \
  E(OnTrack, "A card track read by the terminal, reported on its own.",                            \
    (Track, "the track's bytes as code-page text; empty when the report carries none"))            \
  E(AnsAutonomousIdentify,                                                                         \
    "The outcome of an identification the terminal made on its own (short identifier).",           \
    (Result, "0: identified; 224 + the terminal's code (at most 255) when the terminal reports "   \
     "only a code")                                                                                \
    (FPID, "the identifier: 2 bytes as 4 upper-case hex digits (\"120A\"); empty with a code"))    \
  E(AnsAutonomousIdentifyV2,                                                                       \
    "The outcome of an identification the terminal made on its own (long identifier).",            \
    (Result, "0: identified; 224 + the terminal's code (at most 255) when the terminal reports "   \
     "only a code")                                                                                \
    (FunctKey, "the function key of the identification, " TRAX_DOC_PASSED "; 255 with a code")    \
    (FPID, "the identifier: 10 bytes as 20 upper-case hex digits; empty with a code"))             \
  E(AnsLock, "The answer to LockTerminal (only when the terminal reports it done).",               \
    (status, "255: locked; 0: unlocked"))                                                          \
  E(AnsOfflineMode, "The answer to SetOfflineMode (only when the terminal reports it done).",      \
    (status, "0: offline mode switched on (F); 255: switched off (N)"))                            \
  E(AnsGetTALog1,                                                                                  \
    "The head of an attendance-log entry, in answer to GetTALog; all bytes 0 when the terminal "   \
    "has no such entry or refuses.",                                                               \
    (Result, "0: done; 224 + the terminal's status (225 for 1, 226 for 2, at most 255) when it "   \
     "refuses")                                                                                    \
    (NumLog1, "the entry number's high byte, " TRAX_DOC_PASSED)                                    \
    (NumLog2, "the entry number's low byte, " TRAX_DOC_PASSED)                                     \
    (FuncKey, "the entry's function key, " TRAX_DOC_PASSED)                                        \
    (LogID1, "byte 1 of the entry's log id, " TRAX_DOC_PASSED)                                     \
    (LogID2, "byte 2 of the log id, " TRAX_DOC_PASSED)                                             \
    (LogID3, "byte 3 of the log id, " TRAX_DOC_PASSED)                                             \
    (LogID4, "byte 4 of the log id, " TRAX_DOC_PASSED))                                            \
  E(AnsGetTALog2,                                                                                  \
    "The record of an attendance-log entry (operation code 8Eh), after AnsGetTALog1.",             \
    (LogID1, "byte 1 of the entry's log id, as in AnsGetTALog1")                                   \
    (LogID2, "byte 2 of the log id") (LogID3, "byte 3 of the log id")                              \
    (LogID4, "byte 4 of the log id")                                                               \
    (LogOp, "the logged operation, " TRAX_DOC_PASSED)                                              \
    (LogOpResult1, "first result byte of the operation, " TRAX_DOC_PASSED)                         \
    (LogOpResult2, "second result byte, " TRAX_DOC_PASSED)                                         \
    (TimeInfo, "the entry's time: its 7 bytes as 14 upper-case hex digits in frame order, two a "  \
     "byte (\"0A0001FF1009B7\"); the control does not interpret them")                             \
    (FPID, "the identifier: 10 bytes as 20 upper-case hex digits"))                                \
  E(AnsGetTALogCount, "The answer to GetTALogCount.",                                              \
    (Result, "0: done; 224 + the terminal's status (225 for 1, 226 for 2, at most 255) when it "   \
     "refuses")                                                                                    \
    (MSByte, "the count's high byte (count = MSByte * 256 + LSByte); 0 when refused")              \
    (LSByte, "the count's low byte; 0 when refused"))                                              \
  E(AnsDelAllTALog, "The answer to DelAllTALog.",                                                  \
    (Result, "0: done; 224 + the terminal's status (225 for 1, 226 for 2, at most 255) when it "   \
     "refuses"))                                                                                   \
  E(IdentificationRequest,                                                                         \
    "The terminal read an identifier and asks the host (answer with AccessValidation).",           \
    (FPID, "the identifier: 2 bytes as 4 upper-case hex digits (\"120A\"); empty when the "        \
     "request carries none"))                                                                      \
  E(IdentificationRequestV2,                                                                       \
    "The terminal read an identifier and asks the host (long form).",                              \
    (FPID, "the identifier: every byte from the third on as two upper-case hex digits; empty "     \
     "when the request carries none"))                                                             \
  E(AnsGetCrashInfo, "The answer to GetCrashInfo (only while a crash command waits).",             \
    (sInfo, "the crash record: 20 bytes as 40 upper-case hex digits, empty when the terminal "     \
     "has none; the control does not interpret them"))                                             \
  E(AnsClearCrashInfo, "The answer to ClearCrashInfo (only while a crash command waits).", )       \
  E(OnCrashInfo, "Crash information the terminal reports on its own (operation code 09h).",        \
    (sInfo, "the crash record: 20 bytes as 40 upper-case hex digits, or empty"))                   \
  E(AnsSendGCR, "The answer to SendGCR (any frame with operation code BDh).",                      \
    (sGCR, "the answer's main arguments as code-page text")                                        \
    (sETB, "the answer's extended block as code-page text; empty without one"))                    \
  E(AnsSendTrama,                                                                                  \
    "Any frame that no other parser of the model's chain takes, raw: the answer to SendTrama, "    \
    "or a report the control does not know.",                                                      \
    (OP, "the frame's operation code")                                                             \
    (NA, "the number of main arguments")                                                           \
    (Arg, "830 bytes: elements 0 to NA-1 the main arguments, then iNumETB extended arguments, "    \
     "0 beyond")                                                                                   \
    (iNumETB, "the number of extended arguments, 0 without an extended block"))                    \
  E(FrameDelay, "Never raised; kept for the interface.", )                                         \
  E(FrameError,                                                                                    \
    "The terminal refused a parameter command (operation code FEh while SetConfig, GetConfig, "    \
    "SetConfigNet, GetConfigNet, FactoryConfig or ApplyConfig waits; Models 5 to 10).", )          \
  E(ErrOpCode,                                                                                     \
    "The terminal did not know an operation code (FFh; Model 4 only): its refusal of a waiting "   \
    "TxDigitalInput.", )                                                                           \
  E(NodeTimeOut,                                                                                   \
    "The oldest queued command got no answer in its attempts and was dropped; commands end in "    \
    "the order they were queued, which tells the host which one.", )
// clang-format on

// The answers in which the terminal says that it did not do the command, for the typed results
// of control/answers.h: R(Event, how), how being Always (the frame itself is the refusal) or
// Result (a Result of 224 and above, which the control derives from the terminal's status).
#define TRAX_REFUSAL_DOCS(R)  \
  R(FrameError, Always)       \
  R(ErrOpCode, Always)        \
  R(AnsGetTALog1, Result)     \
  R(AnsGetTALogCount, Result) \
  R(AnsDelAllTALog, Result)

// The fields of a log entry read by GetTALog (trax::answers::LogEntry, control/answers.h): its
// head and its record in one, decoded. F(field, meaning).
// clang-format off
#define TRAX_LOG_ENTRY_DOCS(F)                                                                     \
  F(exists,                                                                                        \
    "true when the terminal has an entry of that number (its head came); false when it answered "  \
    "that it has none, or refused")                                                                \
  F(result,                                                                                        \
    "the head's Result: 0 done; 224 + the terminal's status (225 for 1, 226 for 2) when it "       \
    "refuses, and then the error is errc::refused_by_terminal")                                    \
  F(number, "the entry's number, NumLog1 * 256 + NumLog2")                                         \
  F(functionKey, "the entry's function key (FuncKey), " TRAX_DOC_PASSED)                           \
  F(logId,                                                                                         \
    "the entry's log id, LogID1 to LogID4 in the order the terminal sends them (the record "       \
    "carries the same four bytes), " TRAX_DOC_PASSED)                                              \
  F(operation, "the logged operation (LogOp), " TRAX_DOC_PASSED)                                   \
  F(operationResult1, "the operation's first result byte (LogOpResult1), " TRAX_DOC_PASSED)        \
  F(operationResult2, "the operation's second result byte (LogOpResult2), " TRAX_DOC_PASSED)       \
  F(timeInfo,                                                                                      \
    "the entry's time as the terminal sent it (TimeInfo): its 7 bytes as 14 upper-case hex "       \
    "digits in frame order; the bytes' meaning is the terminal's")                                 \
  F(time,                                                                                          \
    "the entry's time on the terminal's clock (a civil date-time, no time zone) when timeInfo is " \
    "a time text DDMMYYYYhhmmss, the 7 bytes being the decimal digit pairs of day, month, year "   \
    "(two bytes), hour, minute and second, that names a real date and time (\"22122026080530\" " \
    "is 22 December 2026, 08:05:30); empty otherwise, and then timeInfo is all there is")          \
  F(fingerprintId,                                                                                 \
    "the identifier (FPID): 10 bytes as 20 upper-case hex digits, the long form of "               \
    "AnsAutonomousIdentifyV2 and of a 10-byte IdentificationRequestV2, to compare as text")
// clang-format on

namespace trax {

// One parameter of an event with its meaning. TRAX_DOC_PAR_I builds it by position as {name,
// text}, so the order of the two fields matters: both have the same type and a swap would still
// compile here. SameParams would then compare the meaning with the table's parameter name, and the
// assert on the events would fail. A value-initialised ParamDoc, with both views empty, is the
// placeholder at the front of every kParams array.
struct ParamDoc {
  // The parameter's identifier turned into text by the # operator, for example "Number" for the
  // first parameter of TCPError. It is spelled exactly as in the entry, upper and lower case
  // included, since SameParams compares it character by character with the name in the event
  // table. Being a string_view, it is compared by content and not by address. It refers to a
  // string literal, which lives as long as the program, so nobody owns or frees it.
  std::string_view name;
  // The meaning, joined at compile time from the literals of the entry, TRAX_DOC_PASSED among them
  // where it is used. It may not be empty for a real parameter: an entry written as (Number, )
  // still expands to a valid initialiser, and SameParams is what turns it down. An entry with no
  // comma at all, (Number), fails earlier, because TRAX_DOC_PAR_I needs two arguments.
  std::string_view text;
};

// One row of kMethodDocs. The row does not hold the answers itself but points into the method's
// own kAnswers array, so rows have one fixed size however many events answer a method. The rows
// are filled by position as {text, pointer, count}, so a field that is added or moved has to be
// matched in the TRAX_X that fills kMethodDocs.
struct MethodDoc {
  // What the method does, as one literal joined from the pieces of its entry. MethodDocsInOrder
  // refuses an empty one, so a reader of kMethodDocs can rely on finding text here. The quotes
  // around names inside it, such as \"19200,n,8,1\", are escaped in the source and are plain
  // quotes in the value.
  std::string_view text;
  // Points at the first real answer, one element past the placeholder of the kAnswers array. For a
  // method without answers, such as ClosePort, that array has one element and this is its
  // past-the-end address: not null, but not to be dereferenced. Test answerCount, never this
  // pointer, to learn whether there are answers. The array is an inline constexpr object at
  // namespace scope, so the pointer stays valid for the whole run.
  const EventId* answers;
  // Number of events from answers on, the placeholder not counted: 2 for GetTALog, whose array has
  // three elements, 1 for HotReset, 0 for ClosePort. Zero means that the entry lists no answer,
  // which covers calls that send nothing as well as AccessValidation, whose command is retired by
  // frames of other kinds.
  std::size_t answerCount;
};

// One row of kEventDocs, built on the same pattern as MethodDoc: a text, and a pointer with a
// count into an array of its own, here kParams with the name and meaning of each parameter. The
// parameters stand in the order of the event table, which the assert at the end proves, so index k
// here is the event's parameter k, counted from 0.
struct EventDoc {
  // What the event reports and when it is raised, joined from the literals of its entry. It is
  // kept apart from the meanings of the parameters, which have their own texts behind params.
  // EventDocsInOrder refuses an empty one, also for an event that is never raised, such as
  // FrameDelay, so each event of the interface has a description to show.
  std::string_view text;
  // Points at the first real parameter, one element past the empty ParamDoc that starts the
  // kParams array. For TCPError, params[0] is Number and params[1] is Description. For an event
  // without parameters, such as TCPClose, it is the past-the-end address of a one-element array,
  // so a loop has to be bounded by paramCount and may not look for an empty name as an end mark.
  const ParamDoc* params;
  // Number of parameters from params on, without the placeholder: 2 for TCPError, 0 for TCPClose.
  // Since SameParams has compared the array sizes, it equals the number of parameters that the
  // event table gives for the event, so the two descriptions can be walked side by side with one
  // index.
  std::size_t paramCount;
};

namespace doc_detail {

// (Event) sequences of the method entries.
#define TRAX_DOC_ANS_I(n) , ::trax::EventId::n
// Takes one parenthesised item off the front of a sequence, emits it through TRAX_DOC_ANS_I and
// leaves the name TRAX_DOC_ANS_B behind, which then meets the next item's parentheses and goes on.
// With empty parentheses __VA_OPT__ drops everything, the name of the next macro too, and the
// chain stops. So (AnsGetTALog1)(AnsGetTALog2)() becomes two enumerators, each with a comma before
// it, and nothing after them.
#define TRAX_DOC_ANS_A(...) __VA_OPT__(TRAX_DOC_ANS_I(__VA_ARGS__) TRAX_DOC_ANS_B)
// The same body as TRAX_DOC_ANS_A, except that it hands over to A. Two macros are needed because
// the preprocessor does not expand a macro's name again where it turns up inside that macro's own
// expansion: an A that named itself would stop after the first item. By taking turns, A for items
// 1, 3, 5 and B for items 2, 4, 6, they walk a sequence of any length. A change to one has to be
// made in the other as well.
#define TRAX_DOC_ANS_B(...) __VA_OPT__(TRAX_DOC_ANS_I(__VA_ARGS__) TRAX_DOC_ANS_A)
// Starts the chain and closes it with the empty pair of parentheses after seq. Without that pair
// the last step would leave the bare name TRAX_DOC_ANS_A or TRAX_DOC_ANS_B in the initialiser,
// which does not compile. An empty seq needs no case of its own: A meets the closing pair at once
// and yields nothing. The commas come first so that the result can follow the placeholder
// directly, with or without items.
#define TRAX_DOC_ANSWERS(seq) TRAX_DOC_ANS_A seq()  // each item with a leading comma

// (name, meaning) sequences of the event entries.
#define TRAX_DOC_PAR_I(n, text) \
  , ::trax::ParamDoc {          \
#n, text                    \
  }
// Works as TRAX_DOC_ANS_A does, for items of two parts. __VA_ARGS__ carries the name and the
// meaning together, and TRAX_DOC_PAR_I takes them apart at the comma between them, so a meaning
// may hold commas only inside its quotes. The item has been macro-expanded on its way here, which
// turns TRAX_DOC_PASSED into its literal; for the same reason a parameter name that is also a
// defined macro would be replaced before the # operator sees it.
#define TRAX_DOC_PAR_A(...) __VA_OPT__(TRAX_DOC_PAR_I(__VA_ARGS__) TRAX_DOC_PAR_B)
// The other half of the pair for parameters, needed for the same reason as TRAX_DOC_ANS_B. For
// TCPError the steps are: A takes (Number, ...), B takes (Description, ...), and A meets the
// closing () and ends. White space or a line break between two items does no harm, since a macro
// name finds its parentheses across it, so entries may be laid out freely.
#define TRAX_DOC_PAR_B(...) __VA_OPT__(TRAX_DOC_PAR_I(__VA_ARGS__) TRAX_DOC_PAR_A)
// Turns the params column of an event entry into initialisers, each with its comma in front, and
// supplies the closing (). An event without parameters leaves the column empty, as in E(TCPClose,
// "...", ), and this then yields nothing. The comma before the closing parenthesis of such an
// entry has to stay: it gives TRAX_X its third argument, an empty one.
#define TRAX_DOC_PARAMS(seq) TRAX_DOC_PAR_A seq()  // each item with a leading comma

// Defines one array per method, kAnswers followed by the method's name, so that a row of
// kMethodDocs can find it by pasting the same name. EventId{} stands at index 0 because a method
// without answers would otherwise need an array of no elements, which C++ does not allow.
// EventId{} has the value 0, which is also the number of the first event, TCPClose, so the element
// can't be told from a real answer by its value: readers have to skip it by position.
#define TRAX_X(Name, text, answers) \
  inline constexpr EventId kAnswers##Name[] = {EventId{} TRAX_DOC_ANSWERS(answers)};
// Expands the whole method list with TRAX_X in the place of M. For GetTALog the result is
// kAnswersGetTALog[] = {EventId{}, AnsGetTALog1, AnsGetTALog2}. The list has no separators between
// its entries, so each TRAX_X has to bring its own, here the semicolon. A misspelt event name in
// an answers column fails to compile at this point, as there is no such enumerator. TRAX_X is
// undefined afterwards because the name is used again with other bodies.
TRAX_METHOD_DOCS(TRAX_X)
#undef TRAX_X

#define TRAX_X(Name, text, params) \
  inline constexpr ParamDoc kParams##Name[] = {ParamDoc{} TRAX_DOC_PARAMS(params)};
TRAX_EVENT_DOCS(TRAX_X)
#undef TRAX_X

// The parameters of every event as the event table gives them.
#define TRAX_E(dispid, Name, params) \
  inline constexpr EventParamInfo kTable##Name[] = {{"", ParamType::Byte} TRAX_EV_INFOS(params)};
TRAX_EVENT_LIST(TRAX_E)
#undef TRAX_E

template <std::size_t N, std::size_t K>
constexpr bool SameParams(const EventParamInfo (&table)[N], const ParamDoc (&doc)[K]) {
  // Both sizes include the placeholder at index 0, so they can be compared as they are: an event
  // with three parameters, such as AnsGetTALogCount, gives 4 and 4, and leaving out one meaning
  // gives 4 and 3. The test has to come before the loop, which is bounded by N alone. With a
  // shorter doc the loop would read past its end, and with a longer one the surplus entries would
  // go unnoticed.
  if (N != K) return false;
  // Starts at 1 because element 0 of each array is the placeholder: its text in doc is empty, so a
  // loop from 0 would refuse every event. Comparing index by index checks the order as well as the
  // names. With MSByte and LSByte of AnsGetTALogCount exchanged in the descriptions, the names at
  // index 2 differ and the result is false. For an event without parameters N is 1 and the body
  // does not run.
  for (std::size_t i = 1; i < N; ++i)
    if (table[i].name != doc[i].name || doc[i].text.empty()) return false;
  // Reached when the counts agree and each parameter has its own name and a meaning, and also for
  // an event that has no parameters. The ParamType in the table is not looked at, so a parameter
  // whose type changes passes here with its old meaning: a text that speaks of a byte or of text
  // then has to be corrected by hand.
  return true;
}

}  // namespace doc_detail

// By the place of the method and of the event in their tables.
inline constexpr MethodDoc kMethodDocs[] = {
#define TRAX_X(Name, text, answers) \
  {text, doc_detail::kAnswers##Name + 1, std::size(doc_detail::kAnswers##Name) - 1},
    TRAX_METHOD_DOCS(TRAX_X)
#undef TRAX_X
};

// The number of elements comes from the list and is not written down; EventDocsInOrder ties it to
// kEventCount and the order to EventId, so static_cast<int>(id) is the index of an event's row.
// For TCPError the array kParamsTCPError has 3 elements, and the row holds the address of its
// second element and the count 3 - 1 = 2. For TCPClose the count is 1 - 1 = 0. The comma after
// each row comes from TRAX_X, and the last one is allowed in an initialiser.
inline constexpr EventDoc kEventDocs[] = {
#define TRAX_X(Name, text, params) \
  {text, doc_detail::kParams##Name + 1, std::size(doc_detail::kParams##Name) - 1},
    TRAX_EVENT_DOCS(TRAX_X)
#undef TRAX_X
};

namespace doc_detail {

// Every method has its entry, in the table's order, with a text.
constexpr bool MethodDocsInOrder() {
  // The number that the next entry's MethodId must have, and at the end the number of entries
  // seen. It starts at 0, so the check also needs the enumerators of MethodId to run from 0
  // upwards without gaps, as the use of an id as an index into kMethodDocs does.
  int i = 0;
// Makes one if statement out of each entry. The postfix i++ compares with the old value and moves
// on for the next entry, and as the left side of || it is evaluated each time. Suppose OpenPort,
// number 1, were left out: ClosePort, number 2, would then be compared with 1 and refused. A
// repeated or exchanged entry fails in the same way. The text is wrapped in a string_view because
// a literal has no empty() of its own.
#define TRAX_X(Name, text, answers) \
  if (static_cast<int>(MethodId::Name) != i++ || std::string_view(text).empty()) return false;
  // Becomes a run of if statements, one per method, each of which can leave the function with
  // false; a constexpr function may hold them since the whole is evaluated by the compiler. An
  // entry missing at the very end of the list breaks no comparison, as nothing follows it that
  // would be out of step. That case is caught by the return below, where i falls short of
  // kMethodCount.
  TRAX_METHOD_DOCS(TRAX_X)
#undef TRAX_X
  return i == static_cast<int>(kMethodCount);
}

// Every event has its entry, in the table's order, with a text, and every parameter of the
// event its meaning, under the parameter's name and in the parameter's place.
constexpr bool EventDocsInOrder() {
  // Counts the entries as in MethodDocsInOrder: the first one, TCPClose, has to be event 0,
  // TCPError event 1, AnsTestNodeLink event 2. Passing this check is also what makes it certain
  // that EventId{}, the placeholder in the kAnswers arrays, has the same value as a real event.
  int i = 0;
// Adds to the number and the text a comparison of two arrays found by pasting the event's name:
// kTable, built from the event table, and kParams, built from the descriptions. Both have a
// placeholder in front, so their indexes line up. The || runs from left to right, so the
// parameters are compared only for an entry that stands in its right place. A description of an
// event that the table does not have fails to compile, as neither its EventId nor its kTable array
// exists.
#define TRAX_X(Name, text, params)                                                \
  if (static_cast<int>(EventId::Name) != i++ || std::string_view(text).empty() || \
      !SameParams(kTable##Name, kParams##Name))                                   \
    return false;
  // Runs the check over each event entry in the order written; the first one that does not fit
  // ends the function with false. The arrays used here are constexpr and defined further up, which
  // a compile-time evaluation needs, so this function has to stay below them. As with the methods,
  // an event missing from the end of the list shows up only in the comparison with kEventCount
  // that follows.
  TRAX_EVENT_DOCS(TRAX_X)
#undef TRAX_X
  return i == static_cast<int>(kEventCount);
}

}  // namespace doc_detail

// Evaluated by the compiler wherever the header is included, at no cost when the program runs. To
// add a method, put its M entry at the same place as in the method table, or the build stops here.
// The message does not name the entry: look for the first one whose place differs from the table.
// The answers column is not covered, beyond its names having to be events, so whether the list is
// complete depends on whoever edits it.
static_assert(doc_detail::MethodDocsInOrder(),
              "one description per method, in the method table's order");
// The counterpart for the events, which also fails when a parameter is added, renamed or moved in
// the event table and its description is not changed with it. One message serves every cause, so
// compare the numbers of entries and their order first, then the parameters of the event last
// touched. The lists TRAX_REFUSAL_DOCS and TRAX_LOG_ENTRY_DOCS take no part in either assert;
// changing an event or field named there means going through them as well.
static_assert(doc_detail::EventDocsInOrder(),
              "one description per event, in the event table's order, and one meaning per "
              "event parameter, in the event's order");

}  // namespace trax
