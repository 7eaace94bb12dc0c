// TRAXIUMctl: one control object drives one terminal over one link (serial port, TCP or UDP).
//
// Threading: the control starts no threads and takes no locks. Create it, call its methods
// and run its loop (the io_context it was given; on Windows the thread's message loop, see
// platform/win32_platform.h) on one and the same thread; every event is raised on that
// thread. Many controls may share one io_context. Some methods run the loop while they
// wait (the TCP connect wait, the send after a socket write), so events and timer ticks can
// run inside a method call: the io_context must keep Asio's default concurrency hint (with
// hint 1, work posted inside a handler never reaches the nested run).
//
// Destruction is safe at any moment on that thread, also from an event handler or from a
// handler that runs inside one of the control's loop turns: the link is closed at once, no
// event follows, and the instance is deleted once the control's code on the stack has returned.
//
// Every method returns at once with a ResultCode that says whether the command was queued;
// the terminal's answer arrives later as an event of the sink (TRAXIUMctlEvents).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "../platform/code_page.h"
#include "../platform/tcp_keepalive.h"
#include "defaults.h"
#include "events.h"
#include "trace.h"
#include "types.h"

namespace asio {
class io_context;
}

namespace trax {

namespace platform {
class Platform;
}

class Core;

// A short text for every ResultCode ("the command queue is full").
std::string_view ResultText(Byte code);

struct ControlOptions {
  // The single-byte code page of the terminal's texts: on Windows the system's ANSI code page
  // unless the host names another, on Linux CP1252 (an iconv name).
  std::string codePage = platform::SystemCodePageName();
  // Serial port number -> device path. A number without an entry N is /dev/ttyS(N-1) on
  // Linux, \\.\COMN on Windows.
  std::map<int, std::string> serialDevices;
  // UDP: frames are taken only from the address the link was opened to (from any port of
  // it); true takes them from any sender, for a terminal behind address translation.
  bool udpAnySender = false;
  // TCP (OpenPortTCP, OpenPortRem, OpenPort on a network address): the keepalive probes of
  // the connection, by default after 5 s of silence, then every 2 s, dead after 3 unanswered
  // (11 s, which also bounds data the terminal does not acknowledge). A dead connection ends
  // in TCPError, as a reset does. enabled = false leaves the system's behaviour.
  platform::TcpKeepAlive tcpKeepAlive{};
};

using TcpKeepAlive = platform::TcpKeepAlive;

class TRAXIUMctl {
 public:
  // Throws std::invalid_argument when the code page is unknown or not single-byte, or the
  // keepalive settings are out of range (enabled with a time or count below 1, or above 32767
  // seconds or 127 probes).
  // On the host's Asio io_context (Linux; defined with the Asio platform).
  explicit TRAXIUMctl(asio::io_context& io, ControlOptions options = {});
  // With a platform of the caller's own (tests, simulations).
  explicit TRAXIUMctl(std::unique_ptr<platform::Platform> platform, ControlOptions options = {});
  ~TRAXIUMctl();
  TRAXIUMctl(const TRAXIUMctl&) = delete;
  TRAXIUMctl& operator=(const TRAXIUMctl&) = delete;

  // The sink receives every event; nullptr drops them. The sink is not owned.
  void SetEventSink(TRAXIUMctlEvents* sink);

  // The frame trace (see control/trace.h): the observer sees every frame sent (each attempt),
  // every frame received and every drop of the receiver, as bytes and decoded, before the
  // frame's events. An empty function turns the trace off; without one it costs nothing.
  void SetFrameObserver(std::function<void(const FrameTrace&)> observer);

  // Why the last call that did not return 0 returned what it did: which check failed ("no link
  // is open", "the character U+03A9 at position 1 is not in CP1252", "NumRelay 9 is out of
  // range 0..7", the system's error for an open that failed). The ResultCode itself says the
  // same as ever; empty before any call failed.
  const String& LastResultDetail() const;

  // Methods of the component surface (see control/method_list.h for the table).
  String GetVersion();
  Byte OpenPort(Byte PortNo, const String& TCPaddress, Long TCPshocket, Long TCPshocketLocal = 0);
  void ClosePort();
  // Opens at "19200,n,8,1"; the second form writes the settings it used back into sParam
  // (the default, when sParam was empty).
  Byte OpenPortCom(Byte iPortNo);
  Byte OpenPortCom(Byte iPortNo, String& sParam);
  // Ports 0 to 65535; -32768 to -1 stand for 32768 to 65535 (as an Integer carries them).
  // Another value returns 11.
  Byte OpenPortTCP(const String& sAddress, Long iRemotePort = kDefaultTcpRemotePort,
                   Long iLocalPort = 0);
  Byte OpenPortRem(const String& sAddress, Long iRemotePort = kDefaultTcpRemotePort,
                   Long iLocalPort = 0);
  Byte OpenPortUDP(const String& sAddress, Long iRemotePort = kDefaultUdpRemotePort,
                   Long iLocalPort = kDefaultUdpLocalPort);
  Byte SetConfigOCX(const String& sParam, Integer iValue);

  // Terminal models (terminal/node.cpp). A SetUp method needs an open link, except
  // SetUpDravon, which without a link selects Model 8 and returns 1.
  Byte SetUpORVANT();
  Byte SetUpORVANT2(Byte Model = 0);
  Byte SetUpDravon(Byte Model = 0);
  Byte SetUpPELN();
  Byte SetUpPELNV2();
  Byte SetUpPELN2(Byte Model = 0);
  Byte SetUpZEP232V2(Byte Model);
  Byte SetUpLintaro(Byte Model);
  Byte SetUpOrvantPlus(Byte Model = 0);
  // Node commands (terminal/node.cpp).
  Byte TestNodeLink();
  Byte HotReset();
  Byte GetFirmwareVersion();
  Byte GetFirmwareVersion3();

  // Configuration blocks, parameters and network settings, outputs, inputs (terminal/).
  // Configuration blocks (terminal/cfg.cpp): six bytes each, passed through unchanged.
  Byte SetCFG(Byte Cfg0, Byte Cfg1, Byte Cfg2, Byte Cfg3, Byte Cfg4, Byte Cfg5);
  Byte GetCFG();
  Byte SetCFG2(Byte Cfg0, Byte Cfg1, Byte Cfg2, Byte Cfg3, Byte Cfg4, Byte Cfg5);
  Byte GetCFG2();
  Byte FactoryCFG();
  // Parameters and network settings (terminal/config.cpp).
  Byte SetConfig(Byte Param, Byte ValPar);
  Byte GetConfig(Byte Param);
  // 4: Param has no writable form, or a dotted quad without three dots; 5: a number out of its
  // range or a text over 40 characters; 255: a text that is no number or does not convert.
  Byte SetConfigNet(Byte Param, const String& ValPar);
  Byte GetConfigNet(Byte Param);
  Byte FactoryConfig(Byte SelCfg = 0);
  Byte ApplyConfig();
  // Outputs (terminal/outputs.cpp). Relay and output numbers count from 0; 11 when the number
  // is not below the model's limit. The display text is cut or padded to 40 characters.
  Byte ActivateDigitalOutput(Byte NumOut, Byte TTime);
  Byte SwitchDigitalOutput(Byte NumOut, Boolean Mode);
  Byte CloseRelay(Byte NumRelay, Byte TTime);
  Byte ActivateRelay(Byte NumRelay, Byte TTime);
  Byte SwitchRelay(Byte NumRelay, Boolean Mode);
  Byte ClearDisplay();
  Byte WriteDisplay(const String& Text);
  Byte WriteDisplay2(const String& Text, Byte TLight, Byte TBeep);
  Byte ActivateBacklight(Byte TTime);
  Byte SwitchBacklight(Boolean Mode);
  // Inputs (terminal/inputs.cpp).
  Byte TxDigitalInput();
  Byte EnableOptBar();
  Byte DisableOptBar();
  Byte GetStatusReader(Byte NumReader);

  // The fingerprint module and the devices on the terminal's UARTs (fingerprint/).
  // A module instruction and its data text, translated into a module packet and queued
  // (fingerprint/commands.cpp). Ins and Data are byte strings. A FIM35 transfer of more than
  // 1660 data digits goes in two parts and waits (running the loop) for the module's answer to
  // the first part before it queues the second.
  Byte OutputFP(const String& Ins, const String& Data);
  // The same packets for the device on UART NumUART of the terminal.
  Byte OutputUART(Byte NumUART, const String& Ins, const String& Data);

  // Terminal modes, identification, attendance log, crash information, users (records/).
  // Lock and offline mode (letter commands, records/modes.cpp).
  Byte LockTerminal(Boolean Mode);
  Byte SetOfflineMode(Boolean Mode);
  // Attendance log (letter commands, records/talog.cpp). MSByte and LSByte are left unchanged.
  Byte GetTALogCount();
  Byte GetTALog(Byte MSByte, Byte LSByte);
  Byte DelAllTALog();
  // The host's verdict on an identification request (records/modes.cpp).
  Byte AccessValidation(Byte Validation);
  // Crash record (records/crash.cpp).
  Byte GetCrashInfo();
  Byte ClearCrashInfo();
  // User list (records/users.cpp). A user id is 10 characters "0"-"9", "A"-"F".
  Byte UserNum();
  Byte UserGet(Byte Param);
  Byte UserChk(const String& sUserId);
  Byte UserAdd(const String& sUserId);
  Byte UserDel(const String& sUserId);
  Byte UserDelAll();

  // Raw frames (link/raw_frames.cpp). Arg element 0 is index 1.
  Byte SendGCR(const String& sGCR, const String& sETB = {});
  Byte SendTrama(Byte OpC, Integer NA, const ByteArray& Arg, Integer iNumETB = 0);

  // The instance state, for tests and tools.
  Core& core() { return *core_; }

 private:
  std::unique_ptr<Core> core_;
};

}  // namespace trax
