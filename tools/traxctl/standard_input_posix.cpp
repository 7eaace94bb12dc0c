// Standard input on Linux: a read that a pipe of its own can wake.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include "tools/traxctl/line_reader.h"

namespace traxctl {

// The pipe exists only to end a waiting poll. O_CLOEXEC keeps its ends out of programs this
// process may start.
StandardInput::StandardInput() {
  if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category());
}

StandardInput::~StandardInput() {
  ::close(wake_[0]);
  ::close(wake_[1]);
}

long StandardInput::Read(char* buf, std::size_t size, std::string& why) {
  while (true) {
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      why = std::strerror(errno);
      return kFailed;
    }
    // The wake pipe is looked at first, so a wake wins over waiting input. Its byte is not read
    // out here, so the pipe stays readable and later calls return kWoken too.
    if (fds[1].revents != 0) return kWoken;
    if (fds[0].revents == 0) continue;
    if (fds[0].revents & POLLNVAL) {
      why = "it is not open";
      return kFailed;
    }
    // A hang-up without POLLIN also comes here, and read then tells the end or the error.
    ssize_t n = ::read(STDIN_FILENO, buf, size);
    if (n >= 0) return static_cast<long>(n);  // 0: the end of input
    if (errno == EINTR || errno == EAGAIN) continue;
    why = std::strerror(errno);
    return kFailed;
  }
}

void StandardInput::Wake() {
  char c = 1;
  [[maybe_unused]] auto n = ::write(wake_[1], &c, 1);
}

bool StandardInput::Wakes() const {
  return true;
}

}  // namespace traxctl
