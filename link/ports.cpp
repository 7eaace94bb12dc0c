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

}  // namespace

std::string Core::SerialDevice(Byte portNo) const {
  auto it = options_.serialDevices.find(portNo);
  if (it != options_.serialDevices.end()) return it->second;
  return "/dev/ttyS" + std::to_string(int{portNo} - 1);
}

Byte Core::OpenPort(Byte portNo, const String& address, Long remotePort, Long localPort) {
  if (portNo != 0) {
    String settings = kDefaultSerialSettings;
    return Trap([&] { return OpenPortCom(portNo, settings); });
  }
  // A port number outside the range is an argument out of range, whatever the address.
  std::uint16_t remote = 0, local = 0;
  if (!NetworkPorts(remotePort, localPort, remote, local)) return rc::kOutOfRange;
  return Trap([&] { return OpenPortRem(address, remotePort, localPort); });
}

Byte Core::OpenPortCom(Byte portNo, String& settings) {
  if (settings.empty()) settings = kDefaultSerialSettings;
  if (PortType != 0 || connecting_) return rc::kNoLink;
  if (portNo == 0) return rc::kNoModel;
  auto parsed = platform::ParseSerialSettings(settings);
  if (!parsed) return rc::kRunTimeError;  // the serial port rejects the settings
  platform_->Serial().Open(SerialDevice(portNo), *parsed);
  PortType = 1;
  SerialPortNo = portNo;
  return rc::kAccepted;
}

Byte Core::OpenPortRem(const String& address, Long remotePort, Long localPort) {
  if (PortType != 0 || connecting_) return rc::kNoLink;
  if (address.empty()) return rc::kNotServed;
  std::uint16_t remote = 0, local = 0;
  if (!NetworkPorts(remotePort, localPort, remote, local)) return rc::kOutOfRange;
  SocketError = false;
  SocketConnected = false;
  platform::Socket& sock = platform_->Sock();
  sock.Close();
  sock.Connect(address, remote, local);

  if (WaitForSocket()) {
    PortType = 2;
    return rc::kAccepted;
  }
  // A failed wait closes the socket, so that a late connection cannot deliver data.
  PortType = 0;
  sock.Close();
  return rc::kNotConnected;
}

bool Core::WaitForSocket() {
  // The connect wait: every turn blocks until the loop has run at least one handler (a tick
  // every 100 ms counts ConnectWaitTicks down). A time-out of 0 or below does not wait.
  ConnectWaitTicks = TcpTimeout > 0 ? TcpTimeout : 0;
  connecting_ = true;
  WantTicks();
  connectAborted_ = false;
  struct Leave {
    bool& flag;
    ~Leave() { flag = false; }
  } leave{connecting_};
  while (!SocketConnected && !SocketError && !connectAborted_ && ConnectWaitTicks > 0) {
    TakeInput();
    if (connectAborted_) break;
    if (!platform_->Pump().WaitOne()) break;  // the loop can run nothing more
  }
  ConnectWaitTicks = 0;
  return SocketConnected && !SocketError && !connectAborted_;
}

Byte Core::OpenPortUDP(const String& address, Long remotePort, Long localPort) {
  if (PortType != 0 || connecting_) return rc::kNoLink;
  if (address.empty()) return rc::kNotServed;
  std::uint16_t remote = 0, local = 0;
  if (!NetworkPorts(remotePort, localPort, remote, local)) return rc::kOutOfRange;
  platform::Socket& sock = platform_->Sock();
  sock.Close();
  SocketError = false;
  SocketConnected = false;
  if (!sock.Bind(address, remote, local, options_.udpAnySender)) {
    // A host name: looked up without blocking the loop, within the connect time-out; a name
    // that is not found fails the open as a bad address does.
    udpLookup_ = true;
    struct Leave {
      bool& flag;
      ~Leave() { flag = false; }
    } leave{udpLookup_};
    if (!WaitForSocket()) {
      sock.Close();
      return rc::kRunTimeError;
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
    return rc::kNoLink;
  }
  return rc::kAccepted;
}

void Core::TransmitFrame(const std::string& frame) {
  if (frame.empty()) return;
  switch (PortType) {
    case 1:
      platform_->Serial().Write(frame);
      break;
    case 2:
      platform_->Sock().Send(frame);
      platform_->Pump().RunOnce();
      break;
    case 3:
      // Sent before the loop runs, so that a send from inside it may use the buffer again.
      link::FrameToDatagramInto(datagram_, frame);
      platform_->Sock().Send(datagram_);
      platform_->Pump().RunOnce();
      break;
    default:
      break;
  }
}

void Core::OnSocketConnect() {
  SocketConnected = true;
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
  if (udpLookup_) return;  // the UDP open reports it as its result
  try {
    events.Raise(&TRAXIUMctlEvents::TCPError, static_cast<Integer>(number), description);
  } catch (...) {
  }
}

// ---- the methods of the component surface ----

Byte TRAXIUMctl::OpenPort(Byte PortNo, const String& TCPaddress, Long TCPshocket,
                          Long TCPshocketLocal) {
  Core& c = *core_;
  Core::Pin pin(c);
  return c.OpenPort(PortNo, TCPaddress, TCPshocket, TCPshocketLocal);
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
