// traxd: keeps a fleet of terminals online, collects their attendance logs exactly once into a
// database, answers their identification requests and serves all of it over HTTP.
//
//   traxd --config FILE [--db FILE|postgresql://...] [--listen HOST:PORT]
//
// The first line on standard output is "listening on HOST:PORT" (with --listen HOST:0 the port
// chosen). SIGHUP reads the configuration file again; SIGINT and SIGTERM stop the service.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <csignal>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "tools/traxd/config.h"
#include "tools/traxd/http.h"
#include "tools/traxd/pg_storage.h"
#include "tools/traxd/service.h"
#include "tools/traxd/sqlite_storage.h"

namespace {

std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::optional<traxd::Config> Load(const std::string& path, std::string& why) {
  auto text = ReadFile(path);
  if (!text) {
    why = "cannot read " + path;
    return std::nullopt;
  }
  return traxd::ReadConfig(*text, why);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "traxd: keeps a fleet of terminals online, collects their logs and serves them "
      "over HTTP."};
  app.name("traxd");
  std::string configPath, database, listen;
  app.add_option("--config", configPath, "the JSON configuration file")->required();
  app.add_option("--db,--database", database,
                 "the SQLite database file, or postgresql://USER:PASSWORD@HOST:PORT/DB for one "
                 "that several instances share (instead of the file's)");
  app.add_option("--listen", listen, "HOST:PORT to serve HTTP on (instead of the file's)");
  CLI11_PARSE(app, argc, argv);
  // A password in --db would be shown to every user of the machine in the process list: its
  // characters are overwritten in the arguments, as the system shows them, once read.
  if (traxd::IsPostgresUri(database)) {
    const std::string masked = traxd::MaskedConnection(database);
    for (int i = 1; i < argc; ++i) {
      std::string arg = argv[i];
      const auto at = arg.find(database);
      if (masked == database || at == std::string::npos) continue;
      // The same length, the password's characters as '*'.
      std::string same = database;
      for (std::size_t k = 0, m = 0; k < same.size() && m < masked.size(); ++k, ++m) {
        if (masked.compare(m, 3, "***") == 0 && masked.compare(0, m, same, 0, m) == 0) {
          const std::size_t tail = masked.size() - m - 3;
          for (std::size_t j = k; j < same.size() - tail; ++j) same[j] = '*';
          break;
        }
      }
      std::copy(same.begin(), same.end(), argv[i] + at);
    }
  }

  std::string why;
  auto config = Load(configPath, why);
  if (!config) {
    std::cerr << "traxd: " << why << "\n";
    return 2;
  }
  if (!database.empty()) config->database = database;
  if (!listen.empty()) config->listen = listen;
  auto colon = config->listen.rfind(':');
  if (colon == std::string::npos) {
    std::cerr << "traxd: --listen wants HOST:PORT\n";
    return 2;
  }
  const std::string host = config->listen.substr(0, colon);
  int port = -1;
  try {
    port = std::stoi(config->listen.substr(colon + 1));
  } catch (...) {
  }
  if (port < 0 || port > 65535) {
    std::cerr << "traxd: the port of " << config->listen << " is not 0 to 65535\n";
    return 2;
  }
  // Any other address than the loopback one serves the network: only with a token. A token
  // file named for the loopback address is taken too (every request then needs it as well).
  std::string token;
  if (host != "127.0.0.1" || !config->tokenFile.empty()) {
    if (config->tokenFile.empty()) {
      std::cerr << "traxd: listening on " << host
                << " needs a token file (\"tokenFile\" in the configuration)\n";
      return 2;
    }
    auto t = ReadFile(config->tokenFile);
    if (t) {
      while (!t->empty() && (t->back() == '\n' || t->back() == '\r' || t->back() == ' '))
        t->pop_back();
      token = *t;
    }
    if (token.size() < 16) {
      std::cerr << "traxd: the token file " << config->tokenFile
                << " cannot be read or holds fewer than 16 characters\n";
      return 2;
    }
  }

  std::unique_ptr<traxd::Storage> storage;
  try {
    if (traxd::IsPostgresUri(config->database))
      storage = std::make_unique<traxd::PgStorage>(config->database);
    else
      storage = std::make_unique<traxd::SqliteStorage>(config->database);
  } catch (const std::exception& e) {
    std::cerr << "traxd: " << e.what() << "\n";
    return 2;
  }

  asio::io_context io;
  traxd::Service service(io, *config, std::move(storage));
  traxd::HttpServer http(service, token);
  auto bound = http.Start(host, port, why);
  if (!bound) {
    std::cerr << "traxd: " << why << "\n";
    return 2;
  }
  service.SetAddress(config->advertise.empty() ? host + ":" + std::to_string(*bound)
                                               : config->advertise);
  std::cout << "listening on " << host << ":" << *bound << std::endl;

  asio::signal_set stop(io, SIGINT, SIGTERM);
  asio::signal_set hup(io, SIGHUP);
  std::thread stopper;
  stop.async_wait([&](const std::error_code& ec, int) {
    if (ec) return;
    hup.cancel();
    // The HTTP threads end while the loop still runs (a request in flight waits for it); then
    // the terminals stop and the loop runs out.
    stopper = std::thread([&] {
      http.Stop();
      asio::post(io, [&] { service.Stop(); });
    });
  });
  std::function<void()> waitHup = [&] {
    hup.async_wait([&](const std::error_code& ec, int) {
      if (ec) return;
      std::string reloadWhy;
      auto fresh = Load(configPath, reloadWhy);
      if (fresh)
        service.Reload(*fresh);
      else
        std::cerr << "traxd: the configuration was not reloaded: " << reloadWhy << "\n";
      waitHup();
    });
  };
  waitHup();
  service.Start();
  io.run();
  if (stopper.joinable()) stopper.join();
  return 0;
}
