// traxctl's shell at a terminal, as a person uses it: inside tmux, keys sent and the screen
// read back. The line editor recalls earlier lines (also of an earlier run) and completes
// names with Tab.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/tools/traxctl_harness.h"

namespace traxctl_test {
namespace {

#ifdef TRAXCTL_LINE_EDITOR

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

#endif

}  // namespace
}  // namespace traxctl_test
