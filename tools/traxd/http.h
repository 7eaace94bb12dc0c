// traxd's HTTP API, on threads of its own (cpp-httplib's pool): every request that needs a
// terminal posts into the loop and waits for its answer there, so no request can stall the
// loop. Bodies are capped at 64 KiB; JSON is read with traxctl's nesting limit. Bound to any
// other address than 127.0.0.1 it needs a token, and every request then carries it as
// "Authorization: Bearer TOKEN".
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace httplib {
class Server;
}

namespace traxd {

class Service;

class HttpServer {
 public:
  // token: empty for 127.0.0.1 only.
  HttpServer(Service& service, std::string token);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds (port 0: a free one) and starts serving; the port, or nullopt with the reason.
  std::optional<int> Start(const std::string& host, int port, std::string& why);
  // Stops accepting and ends every request; call from any thread but the pool's, while the
  // loop still runs (the requests in flight wait for it).
  void Stop();

 private:
  void Routes();

  Service& svc_;
  std::string token_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
};

// Compares two texts in a time that does not depend on where they differ.
bool SameSecret(const std::string& a, const std::string& b);

}  // namespace traxd
