// Opening and closing the link, the link-layer settings, the socket notifications and the
// transmission of built frames.
#include <limits>
#include <stdexcept>

#include "control/core.h"
#include "link/frame.h"

namespace trax {

namespace {

std::uint16_t NetworkPort(Integer port) {
  if (port < 0) throw std::invalid_argument("negative port number");
  return static_cast<std::uint16_t>(port);
}

bool FitsInteger(Long v) {
  return v >= std::numeric_limits<Integer>::min() && v <= std::numeric_limits<Integer>::max();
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
    return Trap([&] { return OpenPortCom(portNo, settings); });
  }
  // A port number that a 16-bit Integer cannot hold is an argument out of range.
  if (!FitsInteger(localPort) || !FitsInteger(remotePort)) return rc::kOutOfRange;
  return Trap([&] {
    return OpenPortRem(address, static_cast<Integer>(remotePort), static_cast<Integer>(localPort));
  });
}

Byte Core::OpenPortCom(Byte& portNo, String& settings) {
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

Byte Core::OpenPortRem(const String& address, Integer remotePort, Integer localPort) {
  if (PortType != 0 || connecting_) return rc::kNoLink;
  if (address.empty()) return rc::kNotServed;
  SocketError = false;
  SocketConnected = false;
  platform::Socket& sock = platform_->Sock();
  sock.Close();
  sock.Connect(address, NetworkPort(remotePort), NetworkPort(localPort));

  // The connect wait: every turn blocks until the loop has run at least one handler (a tick
  // every 100 ms counts ConnectWaitTicks down). A time-out of 0 or below does not wait.
  ConnectWaitTicks = TcpTimeout > 0 ? TcpTimeout : 0;
  connecting_ = true;
  connectAborted_ = false;
  struct Leave {
    bool& flag;
    ~Leave() { flag = false; }
  } leave{connecting_};
  while (!SocketConnected && !SocketError && !connectAborted_ && ConnectWaitTicks > 0) {
    if (!platform_->Pump().WaitOne()) break;  // the loop can run nothing more
  }
  ConnectWaitTicks = 0;
  if (SocketConnected && !SocketError && !connectAborted_) {
    PortType = 2;
    return rc::kAccepted;
  }
  // A failed wait closes the socket, so that a late connection cannot deliver data.
  PortType = 0;
  sock.Close();
  return rc::kNotConnected;
}

Byte Core::OpenPortUDP(const String& address, Integer remotePort, Integer localPort) {
  if (PortType != 0 || connecting_) return rc::kNoLink;
  if (address.empty()) return rc::kNotServed;
  platform::Socket& sock = platform_->Sock();
  sock.Close();
  sock.Bind(address, NetworkPort(remotePort), NetworkPort(localPort));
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
  try {
    events.Raise(&TRAXIUMctlEvents::TCPClose);
  } catch (...) {
  }
}

void Core::OnSocketError(int number, const std::string& description) {
  SocketError = true;
  try {
    events.Raise(&TRAXIUMctlEvents::TCPError, static_cast<Integer>(number), description);
  } catch (...) {
  }
}

// ---- the methods of the component surface ----

Byte TRAXIUMctl::OpenPort(Byte PortNo, const String& TCPaddress, Long TCPshocket,
                          Long TCPshocketLocal) {
  return core_->OpenPort(PortNo, TCPaddress, TCPshocket, TCPshocketLocal);
}

void TRAXIUMctl::ClosePort() {
  core_->ClosePort();
}

Byte TRAXIUMctl::OpenPortCom(Byte& iPortNo) {
  String settings = kDefaultSerialSettings;
  return OpenPortCom(iPortNo, settings);
}

Byte TRAXIUMctl::OpenPortCom(Byte& iPortNo, String& sParam) {
  return Core::Trap([&] { return core_->OpenPortCom(iPortNo, sParam); });
}

Byte TRAXIUMctl::OpenPortTCP(const String& sAddress, Integer iRemotePort, Integer iLocalPort) {
  return OpenPortRem(sAddress, iRemotePort, iLocalPort);
}

Byte TRAXIUMctl::OpenPortRem(const String& sAddress, Integer iRemotePort, Integer iLocalPort) {
  return Core::Trap([&] { return core_->OpenPortRem(sAddress, iRemotePort, iLocalPort); });
}

Byte TRAXIUMctl::OpenPortUDP(const String& sAddress, Integer iRemotePort, Integer iLocalPort) {
  return Core::Trap([&] { return core_->OpenPortUDP(sAddress, iRemotePort, iLocalPort); });
}

Byte TRAXIUMctl::SetConfigOCX(String& sParam, Integer& iValue) {
  return Core::Trap([&] { return core_->SetConfigOCX(sParam, iValue); });
}

}  // namespace trax
