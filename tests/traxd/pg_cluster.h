// A PostgreSQL server of the test's own: a cluster made by initdb in a temporary folder, run by
// an unprivileged user (the test's own, or "nobody" when the test runs as root, which initdb
// and postgres refuse), listening on a free port of 127.0.0.1 only and on a socket in that
// folder, with a password of its own. Stopped (and the folder removed) at its end, and by the
// system when the test process dies (the server's parent-death signal).
#pragma once

#include <fcntl.h>
#include <glob.h>
#include <grp.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace traxd_test {

// A TCP port of 127.0.0.1 where nothing listens (free when asked).
inline int FreeTcpPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

class PgCluster {
 public:
  // settings: more "-c NAME=VALUE" for the server (fsync is off: a test's data need not
  // outlive the machine).
  explicit PgCluster(std::vector<std::string> settings = {"fsync=off", "full_page_writes=off"})
      : settings_(std::move(settings)) {
    glob_t g{};
    if (::glob("/usr/lib/postgresql/*/bin/postgres", 0, nullptr, &g) == 0 && g.gl_pathc > 0) {
      bin_ = g.gl_pathv[g.gl_pathc - 1];
      bin_.resize(bin_.size() - std::string("postgres").size());
    }
    ::globfree(&g);
    if (bin_.empty()) {
      error_ = "no /usr/lib/postgresql/*/bin/postgres (scripts/setup.sh installs postgresql)";
      return;
    }
    char name[] = "/tmp/traxd_pg_XXXXXX";
    if (!::mkdtemp(name)) {
      error_ = "mkdtemp failed";
      return;
    }
    dir_ = name;
    if (::geteuid() == 0) {
      const passwd* pw = ::getpwnam("nobody");
      if (!pw) {
        error_ = "running as root, and there is no user \"nobody\" to run the server";
        return;
      }
      uid_ = pw->pw_uid;
      gid_ = pw->pw_gid;
      if (::chown(dir_.c_str(), uid_, gid_) != 0) {
        error_ = "cannot give " + dir_ + " to nobody";
        return;
      }
    }
    std::random_device rd;
    const char* hex = "0123456789abcdef";
    for (int i = 0; i < 24; ++i) password_ += hex[rd() % 16];
    const std::string pwfile = dir_ + "/pw";
    std::ofstream(pwfile) << password_ << "\n";
    if (uid_ >= 0 && ::chown(pwfile.c_str(), uid_, gid_) != 0) {
      error_ = "cannot give the password file to nobody";
      return;
    }
    const int status =
        Run({bin_ + "initdb", "-D", dir_ + "/data", "-U", "postgres", "-A", "scram-sha-256",
             "--pwfile=" + pwfile, "--no-sync", "-E", "UTF8", "--locale=C"},
            dir_ + "/initdb.log", true);
    ::unlink(pwfile.c_str());
    if (status != 0) {
      error_ = "initdb failed: " + Slurp(dir_ + "/initdb.log");
      return;
    }
    port_ = FreeTcpPort();
    Start();
  }
  ~PgCluster() {
    Stop();
    if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  PgCluster(const PgCluster&) = delete;
  PgCluster& operator=(const PgCluster&) = delete;

  // Starts the server (again, on the same port) and waits until it takes connections.
  bool Start() {
    if (pid_ > 0) return true;
    std::vector<std::string> args{bin_ + "postgres",
                                  "-D",
                                  dir_ + "/data",
                                  "-p",
                                  std::to_string(port_),
                                  "-c",
                                  "listen_addresses=127.0.0.1",
                                  "-c",
                                  "unix_socket_directories=" + dir_,
                                  "-c",
                                  "max_connections=40",
                                  "-c",
                                  "shared_buffers=16MB"};
    for (const std::string& s : settings_) {
      args.push_back("-c");
      args.push_back(s);
    }
    pid_ = Spawn(args, dir_ + "/postgres.log", true);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    const std::string uri = Uri();
    while (std::chrono::steady_clock::now() < deadline) {
      if (PQping(uri.c_str()) == PQPING_OK) return true;
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        error_ = "postgres ended: " + Slurp(dir_ + "/postgres.log");
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    error_ = "postgres did not take connections within 30 s: " + Slurp(dir_ + "/postgres.log");
    return false;
  }
  // Stops it (a fast shutdown: the clients' connections are ended).
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGINT);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGQUIT);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
  }

  bool up() const { return pid_ > 0; }
  const std::string& error() const { return error_; }
  const std::string& password() const { return password_; }
  int port() const { return port_; }
  std::string Uri(const std::string& db = "postgres") const {
    return "postgresql://postgres:" + password_ + "@127.0.0.1:" + std::to_string(port_) + "/" + db;
  }
  // A new, empty database; its connection string (empty on failure).
  std::string NewDatabase() {
    const std::string name = "t" + std::to_string(++databases_);
    PGconn* c = PQconnectdb(Uri().c_str());
    bool ok = PQstatus(c) == CONNECTION_OK;
    if (ok) {
      PGresult* r = PQexec(c, ("CREATE DATABASE " + name).c_str());
      ok = PQresultStatus(r) == PGRES_COMMAND_OK;
      if (!ok) error_ = PQresultErrorMessage(r);
      PQclear(r);
    } else {
      error_ = PQerrorMessage(c);
    }
    PQfinish(c);
    return ok ? Uri(name) : std::string();
  }
  // Runs one SQL statement on a database; its first value (empty when none or on failure).
  std::string Query(const std::string& uri, const std::string& sql) {
    PGconn* c = PQconnectdb(uri.c_str());
    std::string out;
    if (PQstatus(c) == CONNECTION_OK) {
      PGresult* r = PQexec(c, sql.c_str());
      if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0) out = PQgetvalue(r, 0, 0);
      PQclear(r);
    }
    PQfinish(c);
    return out;
  }

 private:
  static std::string Slurp(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Starts args[0] as the server's user, its output into the log; its pid.
  pid_t Spawn(const std::vector<std::string>& args, const std::string& log, bool dieWithUs) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const uid_t uid = static_cast<uid_t>(uid_);
    const gid_t gid = static_cast<gid_t>(gid_);
    const bool asOther = uid_ >= 0;
    const pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid != 0) return pid;
    // The child: only calls that are safe after a fork, until the exec.
    if (asOther && (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0))
      ::_exit(126);
    // Set after the change of user, which clears it.
    if (dieWithUs) {
      ::prctl(PR_SET_PDEATHSIG, SIGQUIT);
      if (::getppid() != parent) ::_exit(1);
    }
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int Run(const std::vector<std::string>& args, const std::string& log, bool dieWithUs) {
    pid_t pid = Spawn(args, log, dieWithUs);
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::vector<std::string> settings_;
  std::string bin_, dir_, password_, error_;
  int uid_ = -1, gid_ = -1;
  int port_ = 0;
  pid_t pid_ = -1;
  int databases_ = 0;
};

}  // namespace traxd_test
