// Opening and closing the link, the link-layer settings, the socket notifications and the
// transmission of built frames.
#include <limits>
#include <stdexcept>

#include "control/core.h"
#include "link/frame.h"

namespace trax {

namespace {

// Both ports of a network open method, or false for one outside -32768..65535.
bool NetworkPorts(Long remote, Long local, std::uint16_t& r, std::uint16_t& l) {
  return PortNumber(remote, r) && PortNumber(local, l);
}

// Where an address carries a port ("127.0.0.1:52340", "host:1001", "[::1]:1001"), the place of
// the colon before it; npos for none. A host name holds no colon, and an IPv6 address
// without brackets holds more than one.
std::size_t PortInAddress(std::string_view address) {
  if (address.starts_with('[')) {
    const std::size_t close = address.find(']');
    if (close != std::string_view::npos && close + 1 < address.size() && address[close + 1] == ':')
      return close + 1;
    return std::string_view::npos;
  }
  const std::size_t colon = address.find(':');
  if (colon == std::string_view::npos || address.find(':', colon + 1) != std::string_view::npos)
    return std::string_view::npos;
  return colon;
}

}  // namespace

std::string Core::SerialDevice(Byte portNo) const {
  auto it = options_.serialDevices.find(portNo);
  if (it != options_.serialDevices.end()) return it->second;
  return platform::DefaultSerialDevice(portNo);
}

Byte Core::OpenPort(Byte portNo, const String& address, Long remotePort, Long localPort) {
  if (portNo != 0) {
    String settings = kDefaultSerialSettings;
    return OpenPortCom(portNo, settings);
  }
  // A port number outside the range is an argument out of range, whatever the address.
  if (Byte r = CheckPorts(remotePort, localPort)) return r;
  return OpenPortRem(address, remotePort, localPort);
}

Byte Core::CheckPorts(Long remotePort, Long localPort) {
  std::uint16_t port = 0;
  for (auto [name, value] : {std::pair{"remote", remotePort}, std::pair{"local", localPort}})
    if (!PortNumber(value, port))
      return Refuse(rc::kOutOfRange, std::string("the ") + name + " port " + std::to_string(value) +
                                         " is outside 0..65535");
  return rc::kAccepted;
}

Byte Core::NetworkOpenChecks(const String& address, Long remotePort, Long localPort,
                             std::uint16_t& remote, std::uint16_t& local) {
  if (PortType != 0 || connecting_) return AlreadyOpen();
  if (address.empty()) return Refuse(rc::kNotServed, "empty address");
  if (const std::size_t colon = PortInAddress(address); colon != std::string_view::npos) {
    // The port goes in a parameter of its own: such an address would go to a host-name lookup
    // and fail there as a host not found.
    std::string_view host = std::string_view(address).substr(0, colon);
    if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    return Refuse(rc::kNotServed, "the address \"" + address +
                                      "\" has a port in it: give the address alone (\"" +
                                      std::string(host) + "\") and the port on its own (" +
                                      std::string(std::string_view(address).substr(colon + 1)) +
                                      " as iRemotePort)");
  }
  if (Byte r = CheckPorts(remotePort, localPort)) return r;
  NetworkPorts(remotePort, localPort, remote, local);
  return rc::kAccepted;
}

Byte Core::AlreadyOpen() {
  static constexpr const char* kKinds[] = {"", "a serial port", "a TCP connection", "a UDP socket"};
  if (connecting_) return Refuse(rc::kNoLink, "a connect wait is running");
  return Refuse(rc::kNoLink, std::string(kKinds[PortType < 4 ? PortType : 0]) + " is already open");
}

Byte Core::OpenPortCom(Byte portNo, String& settings) {
  if (settings.empty()) settings = kDefaultSerialSettings;
  if (PortType != 0 || connecting_) return AlreadyOpen();
  if (portNo == 0) return Refuse(rc::kNoModel, "port number 0");
  auto parsed = platform::ParseSerialSettings(settings);
  if (!parsed)  // the serial port rejects the settings
    return Refuse(rc::kRunTimeError,
                  "the settings \"" + settings + "\" are not baud,parity,data bits,stop bits");
  const std::string device = SerialDevice(portNo);
  try {
    platform_->Serial().Open(device, *parsed);
  } catch (const std::exception& e) {
    return Refuse(rc::kRunTimeError,
                  "serial port " + std::to_string(portNo) + " (" + device + "): " + e.what());
  }
  PortType = 1;
  SerialPortNo = portNo;
  return rc::kAccepted;
}

Byte Core::OpenPortRem(const String& address, Long remotePort, Long localPort) {
  std::uint16_t remote = 0, local = 0;
  if (Byte r = NetworkOpenChecks(address, remotePort, localPort, remote, local)) return r;
  SocketError = false;
  SocketConnected = false;
  platform::Socket& sock = platform_->Sock();
  sock.Close();
  sock.Connect(address, remote, local, options_.tcpKeepAlive);
  if (OpenWithoutWait()) {
    // The connect goes on; the call's completion says how it ended.
    BeginOpen(false, address + ":" + std::to_string(remote));
    return rc::kAccepted;
  }

  if (WaitForSocket()) {
    PortType = 2;
    return rc::kAccepted;
  }
  // A failed wait closes the socket, so that a late connection cannot deliver data.
  PortType = 0;
  sock.Close();
  return Refuse(rc::kNotConnected, WaitFailure(address + ":" + std::to_string(remote)));
}

std::string Core::WaitFailure(const std::string& what) const {
  if (SocketError) return what + ": " + socketErrorText_;
  if (connectAborted_) return what + ": ClosePort ended the wait";
  return what + ": no answer within " + std::to_string(TcpTimeout > 0 ? TcpTimeout : 0) +
         " ticks (PAR_TCP_TOUT)";
}

bool Core::WaitForSocket() {
  // The connect wait: every turn blocks until the loop has run at least one handler (a tick
  // every 100 ms counts ConnectWaitTicks down). A time-out of 0 or below does not wait.
  ConnectWaitTicks = TcpTimeout > 0 ? TcpTimeout : 0;
  Raised waiting(connecting_);
  WantTicks();
  connectAborted_ = false;
  while (!SocketConnected && !SocketError && !connectAborted_ && ConnectWaitTicks > 0) {
    TakeInput();
    if (connectAborted_) break;
    if (!platform_->Pump().WaitOne()) break;  // the loop can run nothing more
  }
  ConnectWaitTicks = 0;
  return SocketConnected && !SocketError && !connectAborted_;
}

Byte Core::OpenPortUDP(const String& address, Long remotePort, Long localPort) {
  std::uint16_t remote = 0, local = 0;
  if (Byte r = NetworkOpenChecks(address, remotePort, localPort, remote, local)) return r;
  platform::Socket& sock = platform_->Sock();
  sock.Close();
  SocketError = false;
  SocketConnected = false;
  bool bound;
  try {
    bound = sock.Bind(address, remote, local, options_.udpAnySender);
  } catch (const std::exception& e) {
    return Refuse(rc::kRunTimeError, "UDP to " + address + ":" + std::to_string(remote) +
                                         " from local port " + std::to_string(local) + ": " +
                                         e.what());
  }
  if (!bound) {
    // A host name: looked up without blocking the loop, within the connect time-out; a name
    // that is not found fails the open as a bad address does.
    if (OpenWithoutWait()) {
      BeginOpen(true, "looking up " + address);
      return rc::kAccepted;
    }
    Raised lookup(udpLookup_);
    if (!WaitForSocket()) {
      sock.Close();
      return Refuse(rc::kRunTimeError, WaitFailure("looking up " + address));
    }
  }
  PortType = 3;
  return rc::kAccepted;
}

void Core::ClosePort() {
  try {
    if (PortType == 1) {
      if (platform_->Serial().IsOpen()) platform_->Serial().Close();
    } else if (PortType == 2 || PortType == 3 || connecting_) {
      if (connecting_) connectAborted_ = true;
      platform_->Sock().Close();
      CheckOpen();  // an open that waits without a nested wait ends as dropped
      platform_->Pump().RunOnce();
    }
  } catch (...) {
  }
  SerialPortNo = 0;
  PortType = 0;
}

Byte Core::SetConfigOCX(const String& key, Integer value) {
  if (key == "PAR_TCP_TOUT") {
    TcpTimeout = value;
  } else if (key == "PAR_RETRY_TOUT") {
    RetryTimeout = value;
  } else if (key == "PAR_RETRY_NUM") {
    RetryNum = value;
  } else {
    return Refuse(rc::kNoLink,
                  "unknown key \"" + key + "\" (PAR_TCP_TOUT, PAR_RETRY_TOUT or PAR_RETRY_NUM)");
  }
  return rc::kAccepted;
}

void Core::TransmitFrame(const std::string& frame, int attempt) {
  if (frame.empty()) return;
  // Traced before it goes: a serial write or the loop turn after a send may bring the answer.
  switch (PortType) {
    case 1:
      if (tracer) TraceSent(frame, false, attempt);
      platform_->Serial().Write(frame);
      break;
    case 2:
      if (tracer) TraceSent(frame, false, attempt);
      platform_->Sock().Send(frame);
      TurnAfterSend();
      break;
    case 3:
      // Sent before the loop runs, so that a send from inside it may use the buffer again.
      link::FrameToDatagramInto(datagram_, frame);
      if (tracer) TraceSent(datagram_, true, attempt);
      platform_->Sock().Send(datagram_);
      TurnAfterSend();
      break;
    default:
      break;
  }
}

void Core::TurnAfterSend() {
  // Sent by an answer's parser: the turn waits until the answer's events have been raised.
  if (turnAfterDispatch_ && dispatch_)
    dispatch_->turnAfter = true;
  else
    platform_->Pump().RunOnce();
}

void Core::OnSocketConnect() {
  SocketConnected = true;
  if (!open_.active) return;
  Pin pin(*this);
  try {
    CheckOpen();
  } catch (...) {
  }
}

void Core::OnSocketClose() {
  Pin pin(*this);
  try {
    events.Raise(&TRAXIUMctlEvents::TCPClose);
  } catch (...) {
  }
}

void Core::OnSocketError(int number, const std::string& description) {
  Pin pin(*this);
  SocketError = true;
  socketErrorText_ = description;
  try {
    // The UDP open reports it as its result.
    if (!udpLookup_)
      events.Raise(&TRAXIUMctlEvents::TCPError, static_cast<Integer>(number), description);
    CheckOpen();
  } catch (...) {
  }
}

// ---- the methods of the component surface ----

Byte TRAXIUMctl::OpenPort(Byte PortNo, const String& TCPaddress, Long TCPshocket,
                          Long TCPshocketLocal) {
  Core& c = *core_;
  return c.Run([&] { return c.OpenPort(PortNo, TCPaddress, TCPshocket, TCPshocketLocal); });
}

void TRAXIUMctl::ClosePort() {
  Core& c = *core_;
  Core::Pin pin(c);
  c.ClosePort();
}

Byte TRAXIUMctl::OpenPortCom(Byte iPortNo) {
  String settings = kDefaultSerialSettings;
  return OpenPortCom(iPortNo, settings);
}

Byte TRAXIUMctl::OpenPortCom(Byte iPortNo, String& sParam) {
  Core& c = *core_;
  return c.Run([&] { return c.OpenPortCom(iPortNo, sParam); });
}

Byte TRAXIUMctl::OpenPortTCP(const String& sAddress, Long iRemotePort, Long iLocalPort) {
  return OpenPortRem(sAddress, iRemotePort, iLocalPort);
}

Byte TRAXIUMctl::OpenPortRem(const String& sAddress, Long iRemotePort, Long iLocalPort) {
  Core& c = *core_;
  return c.Run([&] { return c.OpenPortRem(sAddress, iRemotePort, iLocalPort); });
}

Byte TRAXIUMctl::OpenPortUDP(const String& sAddress, Long iRemotePort, Long iLocalPort) {
  Core& c = *core_;
  return c.Run([&] { return c.OpenPortUDP(sAddress, iRemotePort, iLocalPort); });
}

Byte TRAXIUMctl::SetConfigOCX(const String& sParam, Integer iValue) {
  Core& c = *core_;
  return c.Run([&] { return c.SetConfigOCX(sParam, iValue); });
}

}  // namespace trax
