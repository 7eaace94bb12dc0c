// traxctl's shell at a terminal, as a person uses it: inside tmux, keys sent and the screen
// read back. The line editor recalls earlier lines (also of an earlier run) and completes
// names with Tab.
#include <pty.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "control/descriptions.h"
#include "control/surface.h"
#include "tests/tools/traxctl_harness.h"

namespace traxctl_test {
namespace {

#ifdef TRAXCTL_LINE_EDITOR

// Waits until done() holds (or 5 s).
template <class F>
bool WaitUntil(F done) {
  const auto deadline = Clock::now() + 5s;
  while (Clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(30ms);
  }
  return done();
}

// A tmux server of the test's own (its socket in a fresh folder, which is also the HOME of
// traxctl, so that no file of the user is read or written).
class Screen {
 public:
  Screen() {
    char folder[] = "/tmp/traxctl-editor-XXXXXX";
    if (::mkdtemp(folder)) dir_ = folder;
    socket_ = dir_ + "/tmux";
  }
  ~Screen() {
    Tmux("kill-server 2>/dev/null");
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  const std::string& dir() const { return dir_; }

  // Starts traxctl's shell in a new session of 100 by 30 characters.
  bool Start() {
    const std::string command = "env HOME='" + dir_ + "' TERM=xterm '" + TraxctlPath() + "'";
    return Tmux("new-session -d -s shell -x 100 -y 30 \"" + command + "\"") == 0;
  }
  // tmux send-keys: words are keys (Enter, Up, Tab) or text (-l for literal text).
  void Keys(const std::string& keys) { Tmux("send-keys -t shell " + keys); }
  void Type(const std::string& text) { Tmux("send-keys -t shell -l '" + text + "'"); }

  std::string Pane() {
    std::string out;
    if (FILE* p = ::popen(
            ("tmux -S '" + socket_ + "' capture-pane -p -t shell 2>/dev/null").c_str(), "r")) {
      char chunk[4096];
      while (std::size_t n = std::fread(chunk, 1, sizeof chunk, p)) out.append(chunk, n);
      ::pclose(p);
    }
    return out;
  }
  // The last line of the screen that is not blank.
  std::string LastLine() {
    std::istringstream in(Pane());
    std::string line, last;
    while (std::getline(in, line))
      if (line.find_first_not_of(' ') != std::string::npos) last = line;
    return last.substr(0, last.find_last_not_of(' ') + 1);
  }
  // Waits until the screen's last line reads so (or the time-out).
  bool LastLineIs(const std::string& want) {
    return WaitFor([&] { return LastLine() == want; });
  }
  // Waits until the screen shows the text n times.
  bool Shows(const std::string& text, int n = 1) {
    return WaitFor([&] {
      std::string pane = Pane();
      int seen = 0;
      for (auto at = pane.find(text); at != std::string::npos; at = pane.find(text, at + 1)) ++seen;
      return seen >= n;
    });
  }
  bool Ended() {
    return WaitFor([&] { return Tmux("has-session -t shell 2>/dev/null") != 0; });
  }

 private:
  int Tmux(const std::string& args) {
    return std::system(("tmux -S '" + socket_ + "' " + args).c_str());
  }
  template <class F>
  bool WaitFor(F done) {
    auto deadline = Clock::now() + 5s;
    while (Clock::now() < deadline) {
      if (done()) return true;
      std::this_thread::sleep_for(30ms);
    }
    return done();
  }

  std::string dir_, socket_;
};

TEST(TraxctlEditor, RecallsCompletesAndKeepsHistoryAcrossRuns) {
  // traxctl.exe has no line editor (and under Wine a terminal is Wine's own console).
  if (TraxctlOnWindows()) GTEST_SKIP() << "the line editor is the Linux shell's";
  if (std::system("command -v tmux >/dev/null") != 0)
    GTEST_SKIP() << "tmux is missing (scripts/setup.sh installs it)";
  Screen screen;
  ASSERT_FALSE(screen.dir().empty());
  const std::string version = "GetVersion -> \"VER 3.85f\"";

  // The first run: a line, recalled with the up arrow and run again; a name completed.
  ASSERT_TRUE(screen.Start());
  ASSERT_TRUE(screen.LastLineIs("traxctl>")) << screen.Pane();
  screen.Type("GetVersion");
  screen.Keys("Enter");
  ASSERT_TRUE(screen.Shows(version)) << screen.Pane();
  screen.Keys("Up");
  EXPECT_TRUE(screen.LastLineIs("traxctl> GetVersion")) << screen.Pane();
  screen.Keys("Enter");
  EXPECT_TRUE(screen.Shows(version, 2)) << screen.Pane();
  // Tab completes as far as the names agree (GetTALog, GetTALogCount), in their letter case.
  screen.Type("gettal");
  screen.Keys("Tab");
  EXPECT_TRUE(screen.LastLineIs("traxctl> GetTALog")) << screen.Pane();
  screen.Type("C");
  screen.Keys("Tab");
  EXPECT_TRUE(screen.LastLineIs("traxctl> GetTALogCount")) << screen.Pane();
  screen.Keys("Enter");
  EXPECT_TRUE(screen.Shows("GetTALogCount -> 1 (GetTALogCount: no link is open)")) << screen.Pane();
  screen.Type("quit");
  screen.Keys("Enter");
  ASSERT_TRUE(screen.Ended());

  std::ifstream file(screen.dir() + "/.traxctl_history");
  std::string history((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_NE(history.find("GetTALogCount"), std::string::npos) << history;

  // The second run recalls the lines of the first.
  ASSERT_TRUE(screen.Start());
  ASSERT_TRUE(screen.LastLineIs("traxctl>")) << screen.Pane();
  screen.Keys("Up");
  EXPECT_TRUE(screen.LastLineIs("traxctl> quit")) << screen.Pane();
  screen.Keys("Up");
  EXPECT_TRUE(screen.LastLineIs("traxctl> GetTALogCount")) << screen.Pane();
  screen.Keys("Up");
  EXPECT_TRUE(screen.LastLineIs("traxctl> GetVersion")) << screen.Pane();
  screen.Keys("Enter");
  EXPECT_TRUE(screen.Shows(version)) << screen.Pane();
  screen.Keys("C-d");  // the end of input ends the shell as quit does
  EXPECT_TRUE(screen.Ended());
}

// What a person sees while typing: an event that comes meanwhile goes above the line, which is
// drawn again as it was (a line longer than the screen's width too, the cursor where it was);
// Ctrl+C clears the line and, twice on an empty line, ends the shell; help NAME shows the
// reference's text; Tab completes a method after await.
TEST(TraxctlEditor, EventsGoAboveTheLineCtrlCClearsItAndHelpShowsTheReference) {
  if (TraxctlOnWindows()) GTEST_SKIP() << "the line editor is the Linux shell's";
  if (std::system("command -v tmux >/dev/null") != 0)
    GTEST_SKIP() << "tmux is missing (scripts/setup.sh installs it)";
  std::uint16_t port = 0;
  Fd listener = Listen(port);
  ASSERT_TRUE(listener);
  Screen screen;
  ASSERT_FALSE(screen.dir().empty());
  ASSERT_TRUE(screen.Start());
  ASSERT_TRUE(screen.LastLineIs("traxctl>")) << screen.Pane();

  // A terminal of Model 10 that reports keys.
  screen.Type("OpenPortTCP 127.0.0.1 " + std::to_string(port));
  screen.Keys("Enter");
  Fd peer = Accept(listener.get(), 5s);
  ASSERT_TRUE(peer);
  FrameReader frames;
  frames.Attach(peer.get());
  ASSERT_TRUE(screen.Shows("OpenPortTCP -> 0 (accepted)")) << screen.Pane();
  screen.Type("SetUpOrvantPlus 100");
  screen.Keys("Enter");
  const std::string reset = frames.Next();
  ASSERT_FALSE(reset.empty());
  WriteAll(peer.get(), reset);
  ASSERT_TRUE(screen.Shows("event AnsHotReset")) << screen.Pane();
  ASSERT_TRUE(screen.LastLineIs("traxctl>")) << screen.Pane();

  // A key while a line is typed, the cursor two characters from its end.
  screen.Type("GetVersion");
  screen.Keys("Left Left");
  ASSERT_TRUE(screen.LastLineIs("traxctl> GetVersion")) << screen.Pane();
  WriteAll(peer.get(), TextFrame(0x80, {0x35}));
  ASSERT_TRUE(screen.Shows("event OnKey Key=\"5\"")) << screen.Pane();
  EXPECT_TRUE(screen.LastLineIs("traxctl> GetVersion")) << screen.Pane();
  {
    // The event's line stands on its own, right above the prompt.
    const std::string pane = screen.Pane();
    EXPECT_NE(pane.find("event OnKey Key=\"5\"\ntraxctl> GetVersion"), std::string::npos) << pane;
  }
  screen.Type("X");  // where the cursor was
  EXPECT_TRUE(screen.LastLineIs("traxctl> GetVersiXon")) << screen.Pane();

  // Ctrl+C: the line stays as it was shown, with ^C, and a new empty one begins.
  screen.Keys("C-c");
  EXPECT_TRUE(screen.Shows("traxctl> GetVersiXon^C")) << screen.Pane();
  EXPECT_TRUE(screen.LastLineIs("traxctl>")) << screen.Pane();

  // A line longer than the screen is wide: drawn again whole below the event.
  const std::string longLine = "WriteDisplay 1 1 \"" + std::string(110, 'w') + "\"";
  screen.Type(longLine);
  WriteAll(peer.get(), TextFrame(0x80, {0x36}));
  ASSERT_TRUE(screen.Shows("event OnKey Key=\"6\"")) << screen.Pane();
  {
    std::string pane;
    const std::string drawn = "traxctl> " + longLine;
    const std::string joined = drawn.substr(0, 100) + "\n" + drawn.substr(100);
    EXPECT_TRUE(WaitUntil([&] {
      pane = screen.Pane();
      return pane.find("event OnKey Key=\"6\"\n" + joined) != std::string::npos;
    })) << pane;
  }
  screen.Keys("C-c");
  EXPECT_TRUE(screen.LastLineIs("traxctl>")) << screen.Pane();

  // help NAME: the reference's text of an event and what its parameters mean.
  screen.Type("help OnKey");
  screen.Keys("Enter");
  EXPECT_TRUE(screen.Shows("event OnKey Key:String  (dispid ")) << screen.Pane();
  const trax::EventInfo& onKey = *trax::LookupEvent("OnKey");
  const trax::EventDoc& doc =
      trax::kEventDocs[static_cast<std::size_t>(&onKey - trax::EventTable().data())];
  const std::string text(doc.text);
  EXPECT_TRUE(screen.Shows("  " + text.substr(0, std::min<std::size_t>(text.size(), 60))))
      << screen.Pane();
  const std::string meaning(doc.params[0].text);
  EXPECT_TRUE(screen.Shows("    Key (String): " +
                           meaning.substr(0, std::min<std::size_t>(meaning.size(), 40))))
      << screen.Pane();

  // Tab after await: the methods.
  screen.Type("await gettalogc");
  screen.Keys("Tab");
  EXPECT_TRUE(screen.LastLineIs("traxctl> await GetTALogCount")) << screen.Pane();
  screen.Keys("C-c");
  EXPECT_TRUE(screen.LastLineIs("traxctl>")) << screen.Pane();

  // Twice on an empty line: the first says how to leave, the second leaves.
  screen.Keys("C-c");
  EXPECT_TRUE(screen.Shows("traxctl> ^C  (Ctrl+C again or Ctrl+D to leave)")) << screen.Pane();
  EXPECT_TRUE(screen.LastLineIs("traxctl>")) << screen.Pane();
  screen.Keys("C-c");
  EXPECT_TRUE(screen.Ended()) << screen.Pane();
  EXPECT_TRUE(SeesEnd(peer.get())) << "the link was closed";
}

// traxctl's shell on a pseudo-terminal of the test's own (standard input, output and error),
// for what tmux would make slow: a line of a megabyte, typed or pasted.
class PtyShell {
 public:
  PtyShell() {
    char folder[] = "/tmp/traxctl-pty-XXXXXX";
    if (::mkdtemp(folder)) dir_ = folder;
    int master = -1, slave = -1;
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return;
    master_.Reset(master);
    Fd s(slave);
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(master, F_SETFL, O_NONBLOCK);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    for (int fd = 0; fd <= 2; ++fd) posix_spawn_file_actions_adddup2(&fa, slave, fd);
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    std::string home = "HOME=" + dir_, term = "TERM=xterm", path = TraxctlPath();
    // Under LeakSanitizer: libedit keeps the wide copies (wcsdup) of the names that
    // el_set(EL_ADDFN) makes until the process ends; they are the library's, not traxctl's,
    // which calls no wcsdup of its own.
    const std::string suppressions = dir_ + "/lsan.supp";
    std::ofstream(suppressions) << "leak:wcsdup\n";
    std::string lsan = "LSAN_OPTIONS=suppressions=" + suppressions;
    char* argv[] = {path.data(), nullptr};
    char* env[] = {home.data(), term.data(), lsan.data(), nullptr};
    if (::posix_spawn(&pid_, path.c_str(), &fa, nullptr, argv, env) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~PtyShell() {
    if (pid_ > 0 && !ExitCode(100ms)) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  PtyShell(const PtyShell&) = delete;
  PtyShell& operator=(const PtyShell&) = delete;

  bool started() const { return pid_ > 0; }
  const std::string& dir() const { return dir_; }

  // Types the bytes while reading the screen, until all are typed and the screen has shown
  // the text since (or the time-out).
  bool Type(std::string_view keys, const std::string& shown, Clock::duration limit = 10s) {
    const auto deadline = Clock::now() + limit;
    const std::size_t from = screen_.size();
    while (Clock::now() < deadline) {
      if (keys.empty() && screen_.find(shown, from) != std::string::npos) return true;
      pollfd p{master_.get(), static_cast<short>(POLLIN | (keys.empty() ? 0 : POLLOUT)), 0};
      if (::poll(&p, 1, RemainingMs(deadline)) <= 0) continue;
      if (p.revents & POLLIN) {
        char chunk[65536];
        ssize_t n = ::read(master_.get(), chunk, sizeof chunk);
        if (n > 0) screen_.append(chunk, static_cast<std::size_t>(n));
        if (n <= 0 && errno != EAGAIN && errno != EINTR) return false;  // the shell has gone
      }
      if ((p.revents & POLLOUT) && !keys.empty()) {
        ssize_t n = ::write(master_.get(), keys.data(), std::min<std::size_t>(keys.size(), 4096));
        if (n > 0) keys.remove_prefix(static_cast<std::size_t>(n));
      }
    }
    return false;
  }
  // The screen's bytes since the start.
  const std::string& screen() const { return screen_; }
  std::size_t ScreenBytes() const { return screen_.size(); }

  std::optional<int> ExitCode(Clock::duration limit) {
    const auto deadline = Clock::now() + limit;
    while (true) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (Clock::now() >= deadline) return std::nullopt;
      // Whatever the shell still writes is read, so that it never waits for the screen.
      pollfd p{master_.get(), POLLIN, 0};
      if (::poll(&p, 1, 10) > 0) {
        char chunk[4096];
        if (::read(master_.get(), chunk, sizeof chunk) <= 0) std::this_thread::sleep_for(5ms);
      }
    }
  }

 private:
  std::string dir_;
  Fd master_;
  pid_t pid_ = -1;
  std::string screen_;
};

// A line longer than the limit of JSON lines is refused as they are: the editor takes no more
// of it, the shell says so, the line is not kept in the history, and the next line is read.
TEST(TraxctlEditor, AnOverlongLineIsRefusedAndTheShellGoesOn) {
  if (TraxctlOnWindows()) GTEST_SKIP() << "the line editor is the Linux shell's";
#if defined(__SANITIZE_ADDRESS__)
  // A megabyte through libedit, one character and one redraw at a time, takes longer than any
  // fair bound under the sanitizers on a loaded machine; the plain build runs it.
  GTEST_SKIP() << "too slow to time under the sanitizers";
#endif
  PtyShell shell;
  ASSERT_TRUE(shell.started());
  const std::string version = "GetVersion -> \"VER 3.85f\"";
  ASSERT_TRUE(shell.Type("GetVersion\r", version)) << shell.screen().substr(0, 2000);
  const std::size_t limit = 1 << 20;
  const std::string refused =
      "error: line longer than " + std::to_string(limit) + " bytes; skipped";
  const std::size_t before = shell.ScreenBytes();
  ASSERT_TRUE(shell.Type(std::string(limit + 4096, 'x') + "\r", refused, 30s))
      << shell.screen().substr(shell.screen().size() -
                               std::min<std::size_t>(2000, shell.screen().size()));
  // What the editor showed of the line: at most the limit (and the escapes of its redraws).
  EXPECT_LT(shell.ScreenBytes() - before, 2 * limit);
  ASSERT_TRUE(shell.Type("GetVersion\r", version));
  ASSERT_TRUE(shell.Type("\x04", ""));  // Ctrl+D: the end of input
  EXPECT_EQ(shell.ExitCode(30s), 0)     // slow under the sanitizers on a loaded machine
      << shell.screen().substr(shell.screen().size() -
                               std::min<std::size_t>(2000, shell.screen().size()));
  std::ifstream file(shell.dir() + "/.traxctl_history");
  std::string history((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_LT(history.size(), 100u) << "the overlong line joined the history";
  EXPECT_NE(history.find("GetVersion"), std::string::npos);
}

#endif

}  // namespace
}  // namespace traxctl_test
