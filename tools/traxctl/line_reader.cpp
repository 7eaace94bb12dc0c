#include "tools/traxctl/line_reader.h"

#include <condition_variable>
#include <mutex>
#include <vector>

namespace traxctl {

struct LineReader::State {
  Loop* loop;
  LineHandler onLine;
  EndHandler onOverlong;
  EndHandler onEnd;
  FailHandler onFailed;
  std::mutex mutex;
  std::condition_variable cv;
  bool done = true;
  bool stopped = false;
  StandardInput input;
  std::shared_ptr<LineEditor> editor;

  // Hands a line to the loop thread and waits until it is done; false once stopped. Nothing
  // is posted after Stop, so a reader left behind never reaches the loop.
  bool Deliver(std::string line) {
    return Post([this, line = std::move(line)]() mutable { onLine(std::move(line)); });
  }
  bool DeliverOverlong() {
    return Post([this] { onOverlong(); });
  }
  // The end of input, or its failure, in place of it: the last post, and the reader ends.
  void Finish(std::function<void()> handler) {
    std::lock_guard lock(mutex);
    if (!stopped) loop->Post(std::move(handler));
  }
  void End() {
    Finish([this] { onEnd(); });
  }
  void Fail(std::string why) {
    Finish([this, why = std::move(why)]() mutable { onFailed(std::move(why)); });
  }
  bool Post(std::function<void()> handler) {
    std::unique_lock lock(mutex);
    if (stopped) return false;
    done = false;
    loop->Post(std::move(handler));
    cv.wait(lock, [this] { return done || stopped; });
    return !stopped;
  }
};

LineReader::LineReader(Loop& loop, LineHandler onLine, EndHandler onOverlong, EndHandler onEnd,
                       FailHandler onFailed, std::shared_ptr<LineEditor> editor)
    : state_(std::make_shared<State>()) {
  state_->editor = std::move(editor);
  state_->loop = &loop;
  state_->onLine = std::move(onLine);
  state_->onOverlong = std::move(onOverlong);
  state_->onEnd = std::move(onEnd);
  state_->onFailed = std::move(onFailed);
}

LineReader::~LineReader() {
  Stop();
  if (!thread_.joinable()) return;
  if (state_->editor || state_->input.Wakes())
    thread_.join();
  else
    thread_.detach();
}

void LineReader::Start() {
  thread_ = std::thread([state = state_] { Run(state); });
}

void LineReader::Next() {
  {
    std::lock_guard lock(state_->mutex);
    state_->done = true;
  }
  state_->cv.notify_all();
}

void LineReader::Stop() {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopped) return;
    state_->stopped = true;
  }
  state_->cv.notify_all();
  state_->input.Wake();
  if (state_->editor) state_->editor->Wake();
}

void LineReader::Run(const std::shared_ptr<State>& state) {
  State& s = *state;
  if (s.editor) {
    // A person at a terminal: the editor holds a line up to kMaxLine.
    while (true) {
      EditedLine line = s.editor->Read(kMaxLine);
      switch (line.kind) {
        case EditedLine::Kind::Line:
          if (!s.Deliver(std::move(line.text))) return;
          break;
        case EditedLine::Kind::Overlong:
          if (!s.DeliverOverlong()) return;
          break;
        case EditedLine::Kind::End:
          return s.End();
        case EditedLine::Kind::Failed:
          return s.Fail(std::move(line.text));
      }
    }
  }
  // pending holds the bytes of the lines not yet delivered; scanned, how far it has been
  // searched for a line end, so that every byte is looked at once. A line that grows beyond
  // kMaxLine is dropped (skipping) up to its line end.
  std::string pending;
  std::size_t scanned = 0;
  bool skipping = false;
  std::vector<char> chunk(65536);
  bool end = false;
  while (true) {
    std::size_t start = 0;
    while (true) {
      const std::size_t nl = pending.find('\n', scanned);
      if (nl == std::string::npos) break;
      const std::size_t length = nl - start;
      bool ok = true;
      if (skipping) {
        skipping = false;
      } else if (length > kMaxLine) {
        ok = s.DeliverOverlong();
      } else {
        std::string line = pending.substr(start, length);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        ok = s.Deliver(std::move(line));
      }
      if (!ok) return;
      start = scanned = nl + 1;
    }
    pending.erase(0, start);
    scanned = pending.size();
    if (!skipping && pending.size() > kMaxLine) {
      if (!s.DeliverOverlong()) return;
      skipping = true;
    }
    if (skipping) {
      pending.clear();
      scanned = 0;
    }
    if (end) {
      if (!pending.empty() && !s.Deliver(std::move(pending))) return;
      return s.End();
    }
    std::string why;
    long n = s.input.Read(chunk.data(), chunk.size(), why);
    if (n == StandardInput::kWoken) return;  // stopped
    // A failed read is no end of input: the lines before it are done, the rest is lost.
    if (n == StandardInput::kFailed) return s.Fail(why);
    if (n == 0)
      end = true;
    else
      pending.append(chunk.data(), static_cast<std::size_t>(n));
  }
}

}  // namespace traxctl
