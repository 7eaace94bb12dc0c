// Reads standard input line by line on a thread of its own and hands every line to the
// io_context's thread, one at a time: the next line is read only after the loop thread has
// said (Next) that the last one is done. Meanwhile the loop thread runs the control's loop, so
// events keep coming while traxctl waits for input. Works alike for pipes, files and
// terminals.
#pragma once

// A standard header before Asio's: Asio picks its allocation functions from the standard
// library's configuration macros, and every translation unit must pick the same ones.
#include <cstddef>

#include <asio/io_context.hpp>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace traxctl {

class LineReader {
 public:
  using LineHandler = std::function<void(std::string line)>;
  using EndHandler = std::function<void()>;
  // Lines longer than this (without their line end) are not delivered.
  static constexpr std::size_t kMaxLine = 1 << 20;

  // onLine runs on the loop thread for every line (without its line end); onOverlong, in its
  // place, for a line longer than kMaxLine, whose bytes are skipped up to its line end; onEnd
  // runs there once at the end of input, after the last line is done. Reading is linear in
  // the input, and holds at most kMaxLine bytes of a line.
  LineReader(asio::io_context& io, LineHandler onLine, EndHandler onOverlong, EndHandler onEnd);
  ~LineReader();  // stops and joins the thread
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  void Start();
  // Loop thread: the current line is done; read the next one.
  void Next();
  // Any thread: read no more; a reader that is waiting for input wakes up and ends.
  void Stop();

 private:
  void Run();
  bool Deliver(std::string line);  // false once stopped
  bool DeliverOverlong();          // false once stopped
  bool Post(std::function<void()> handler);

  asio::io_context& io_;
  LineHandler onLine_;
  EndHandler onOverlong_;
  EndHandler onEnd_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = true;
  bool stopped_ = false;
  int wake_[2] = {-1, -1};  // a pipe that wakes the reader from its wait for input
};

}  // namespace traxctl
