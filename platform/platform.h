// The small interfaces through which the control reaches its platform: a serial port, a
// socket (TCP or UDP), a 100 ms timer and the host's message loop. platform/asio_platform.h
// implements them with Asio on the host's io_context; the tests use an in-memory fake.
//
// Every notification is delivered on the thread that runs the loop, one at a time. A
// notification may arrive while the control is inside RunOnce or WaitOne (re-entry).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "serial_settings.h"
#include "tcp_keepalive.h"

namespace trax::platform {

// The error numbers of a host-name lookup that failed, as OnSocketError (and so TCPError)
// carries them on every system: Winsock's, which the Windows resolver gives itself. A system
// error number would say nothing here, and the resolver's own numbers elsewhere (1 to 4)
// read like ones.
inline constexpr int kLookupHostNotFound = 11001;  // no such host is known
inline constexpr int kLookupTryAgain = 11002;      // no answer from the name server in time
inline constexpr int kLookupFailed = 11003;        // the name server failed, not to be retried
inline constexpr int kLookupNoAddress = 11004;     // the name is known but has no address

// What the platform tells the control. Implemented by the control.
class Listener {
 public:
  virtual ~Listener() = default;
  // Serial receive notification: reason 2 with the characters received, or a reason above
  // 10 for a line error (then bytes is empty).
  virtual void OnSerial(int reason, std::string_view bytes) = 0;
  virtual void OnSocketConnect() = 0;
  virtual void OnSocketClose() = 0;  // the peer closed the TCP connection
  virtual void OnSocketError(int number, const std::string& description) = 0;
  // TCP: the bytes received so far; UDP: one whole datagram.
  virtual void OnSocketData(std::string_view bytes) = 0;
  virtual void OnTick() = 0;  // every 100 ms
  // UDP: a datagram that the sender filter dropped (it came from another address than the
  // terminal's), with its sender as "address:port". Only the frame trace listens; a platform
  // that does not report it loses nothing else.
  virtual void OnDatagramDropped(std::string_view bytes, const std::string& from) {
    (void)bytes;
    (void)from;
  }
};

inline constexpr int kSerialReasonReceive = 2;
inline constexpr int kSerialReasonLineError = 1009;

class SerialPort {
 public:
  virtual ~SerialPort() = default;
  // Opens the device with the line settings, raw, DTR and RTS off, no handshaking.
  // Throws on any failure; the port is then closed.
  virtual void Open(const std::string& device, const SerialSettings& settings) = 0;
  virtual bool IsOpen() const = 0;
  virtual void Close() = 0;                        // closing a closed port does nothing
  virtual void Write(std::string_view bytes) = 0;  // throws on failure
};

class Socket {
 public:
  virtual ~Socket() = default;
  // Ends any connection or binding; closing a closed socket does nothing. No notification
  // of the old socket arrives after Close.
  virtual void Close() = 0;
  // Starts a TCP connection and returns at once; the outcome arrives as OnSocketConnect or
  // OnSocketError. A host name is looked up first, without blocking the loop. Throws when the
  // connection cannot even be started (bad address or port). The keepalive settings are set
  // on the socket once it is connected (a system that refuses them leaves the link working
  // without them).
  virtual void Connect(const std::string& host, std::uint16_t remotePort, std::uint16_t localPort,
                       const TcpKeepAlive& keepAlive) = 0;
  // Binds a UDP socket to the local port; datagrams then go to host:remotePort. Datagrams are
  // taken only from the host's address (from any of its ports), or from anyone with
  // anySender. True when the socket is bound at once (an address literal; throws on failure);
  // false when a host name is looked up first, without blocking the loop: the outcome then
  // arrives as OnSocketConnect (bound) or OnSocketError. A receive error is reported once,
  // not again until a datagram has come.
  virtual bool Bind(const std::string& host, std::uint16_t remotePort, std::uint16_t localPort,
                    bool anySender) = 0;
  // TCP: the bytes go out in order; UDP: one datagram. Throws on failure.
  virtual void Send(std::string_view bytes) = 0;
};

class Timer {
 public:
  virtual ~Timer() = default;
  virtual void Start() = 0;  // OnTick every 100 ms from now on
  virtual void Stop() = 0;
  virtual bool Enabled() const = 0;
};

class MessagePump {
 public:
  virtual ~MessagePump() = default;
  // Runs every handler that is ready now, without blocking.
  virtual void RunOnce() = 0;
  // Blocks until at least one handler has run and returns true; false when the loop can
  // run nothing any more (stopped, or out of work), so that a wait never spins.
  virtual bool WaitOne() = 0;
  // Runs f later, on the loop's thread, as a handler of the loop of its own (never inside
  // this call). f runs also when the platform is gone by then; it runs once, or is destroyed
  // unrun only when the loop itself goes away first.
  virtual void Post(std::function<void()> f) = 0;
};

// One control's platform. The control sets the listener before it starts the timer.
class Platform {
 public:
  virtual ~Platform() = default;
  virtual void SetListener(Listener* listener) = 0;
  virtual SerialPort& Serial() = 0;
  virtual Socket& Sock() = 0;
  virtual Timer& Tmr() = 0;
  virtual MessagePump& Pump() = 0;
};

}  // namespace trax::platform
