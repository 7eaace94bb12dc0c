// traxctl without --json: the shell for a person, driven through its standard input.
#include <pty.h>

#include <sstream>
#include <string>
#include <vector>

#include "control/descriptions.h"
#include "control/methods.h"
#include "control/surface.h"
#include "tests/tools/traxctl_harness.h"

namespace traxctl_test {
namespace {

// Drives the traxctl shell as a child process: text lines go in, and answers, events and error
// lines are compared as printed. Tests that need no link hand a whole script to RunScript and
// split the output with Lines. The others hold a Traxctl object and read each answer before
// sending on, since their steps depend on a socket in the test that plays the terminal. There the
// listener must exist before OpenPortTCP is sent, and the request must be read before it is
// answered. The help tests take their expectations from the library's own tables.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // A final newline adds no empty element, but an empty line in between is kept: "a\n\nb\n" gives
  // "a", "" and "b". The tests that compare line counts rely on this.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Runs the shell over the lines of a script (quit appended) and returns its output.
std::string RunScript(const std::vector<std::string>& script) {
  Traxctl t(kShellMode);
  for (const auto& line : script) t.Send(line);
  // With quit as the last line the shell ends by itself, so the exit code checked below is that of
  // a normal end, even after a script full of error lines.
  t.Send("quit");
  std::string out = t.ReadAll();
  EXPECT_EQ(t.ExitCode(), 0);
  return out;
}

TEST(TraxctlShell, HelpListsEveryMethodAndEventOfTheTable) {
  std::string out = RunScript({"help"});
  std::vector<std::string> lines = Lines(out);
  auto hasLineStarting = [&](const std::string& start) {
    for (const auto& l : lines)
      if (l.starts_with(start)) return true;
    return false;
  };
  for (const auto& m : trax::MethodTable()) {
    std::string line = "  " + std::string(m.name);
    // The blank after the name keeps a longer name from standing in for a shorter one: a line for
    // GetTALogCount does not count as the line for GetTALog.
    bool listed = hasLineStarting(line + " ");
    for (const auto& l : lines) listed = listed || l == line;  // no parameters, no result
    EXPECT_TRUE(listed) << m.name;
    for (std::size_t i = 0; i < m.paramCount; ++i)
      EXPECT_NE(out.find(std::string(m.params[i].name) + ":"), std::string::npos)
          << m.name << " " << m.params[i].name;
  }
  for (const auto& e : trax::EventTable())
    EXPECT_TRUE(hasLineStarting("  " + std::string(e.name) + " ")) << e.name;
  // The short form of what help OpenPortCom spells out: brackets for optional, & for by reference,
  // and the default after the equals sign.
  EXPECT_NE(out.find(R"([&sParam:String = "19200,n,8,1"])"), std::string::npos) << out;
  EXPECT_NE(out.find("wait MS"), std::string::npos);
}

// help NAME: the reference's text of a method, an event or a command, with each parameter's
// type and range (a method's) or meaning (an event's).
TEST(TraxctlShell, HelpOnOneNameShowsWhatTheReferenceSays) {
  // The reference's words come wrapped into lines: compared with the blanks and line ends
  // of both sides made one blank.
  auto flat = [](const std::string& text) {
    std::string out;
    for (char c : text) {
      const bool blank = c == ' ' || c == '\n';
      // A blank is dropped at the start and after another blank, so "  a\n   b\n" becomes "a b ".
      // One blank can remain at the end.
      if (blank && (out.empty() || out.back() == ' ')) continue;
      out.push_back(blank ? ' ' : c);
    }
    return out;
  };
  const std::string com = flat(RunScript({"help openportcom"}));
  // kMethodDocs runs parallel to the method table, so the distance of the found entry from the
  // table's start is also the index of its text.
  const auto method =
      static_cast<std::size_t>(trax::LookupMethod("OpenPortCom") - trax::MethodTable().data());
  EXPECT_NE(com.find(flat(std::string(trax::kMethodDocs[method].text))), std::string::npos) << com;
  EXPECT_NE(com.find("iPortNo: Byte (0..255), by reference (not written)"), std::string::npos)
      << com;
  EXPECT_NE(
      com.find(
          R"(sParam: String, by reference: the method writes it back; optional, default "19200,n,8,1")"),
      std::string::npos)
      << com;

  const std::string tcp = flat(RunScript({"help OpenPortTCP"}));
  // A port above 32767 may also be given as its negative 16-bit value: 40000 is 40000 - 65536 =
  // -25536.
  EXPECT_NE(tcp.find("iRemotePort: Port (0..65535, or -32768..-1 for 32768..65535); optional, "
                     "default 1001"),
            std::string::npos)
      << tcp;

  const std::string error = flat(RunScript({"help TCPError"}));
  // This must stay a reference: the index below is computed from the entry's address inside the
  // table, and a copy would have an address elsewhere.
  const trax::EventInfo& e = *trax::LookupEvent("TCPError");
  const trax::EventDoc& doc =
      trax::kEventDocs[static_cast<std::size_t>(&e - trax::EventTable().data())];
  EXPECT_NE(error.find(flat(std::string(doc.text))), std::string::npos) << error;
  for (std::size_t i = 0; i < e.paramCount; ++i)
    EXPECT_NE(error.find(flat(std::string(e.params[i].name) + " (" +
                              std::string(trax::ParamTypeName(e.params[i].type)) +
                              "): " + std::string(doc.params[i].text))),
              std::string::npos)
        << error;

  // Compared without flat, because here the line break and the indent of two blanks are part of
  // what is checked.
  const std::string await = RunScript({"help await"});
  EXPECT_TRUE(await.starts_with("await METHOD [ARGUMENT ...]\n  call METHOD")) << await;
  EXPECT_TRUE(RunScript({"help gettalgo"})
                  .starts_with("error: no method, event or command named gettalgo; did you mean "
                               "GetTALog?"));
}

// All cases run in one shell, one after another, so GetVersion at the end also shows that the
// shell still answers after the error lines before it.
TEST(TraxctlShell, CallLinesAndTheirAnswers) {
  struct Case {
    const char* line;
    // Null means that the line must print nothing at all, as for a comment or an empty line.
    const char* answer;  // the whole line, or "error: " for any error line
  };
  const Case cases[] = {
      {"GetVersion", R"(GetVersion -> "VER 3.85f")"},
      {"OpenPortCom 0", R"(OpenPortCom -> 2 (port number 0)  iPortNo=0 sParam="19200,n,8,1")"},
      {R"(OpenPortCom 0 "")",
       R"(OpenPortCom -> 2 (port number 0)  iPortNo=0 sParam="19200,n,8,1")"},
      {R"(  OpenPortTCP   ""  )", "OpenPortTCP -> 3 (empty address)"},
      {R"(openporttcp "")", "OpenPortTCP -> 3 (empty address)"},
      {R"(SetConfigOCX "PAR TCP" 0x10)",
       R"(SetConfigOCX -> 1 (unknown key "PAR TCP" (PAR_TCP_TOUT, PAR_RETRY_TOUT or PAR_RETRY_NUM))  sParam="PAR TCP" iValue=16)"},
      {R"(SetConfigOCX "a \"b\" \\c" -1)",
       R"(SetConfigOCX -> 1 (unknown key "a "b" \c" (PAR_TCP_TOUT, PAR_RETRY_TOUT or PAR_RETRY_NUM))  sParam="a \"b\" \\c" iValue=-1)"},
      {"SetConfigOCX PAR_TCP_TOUT 40",
       "SetConfigOCX -> 0 (accepted)  sParam=\"PAR_TCP_TOUT\" iValue=40"},
      {"ClosePort", "ClosePort -> done"},
      {"# a comment", nullptr},
      {"", nullptr},
      {"OpenPortCom 300", "error: "},
      {"OpenPortCom x", "error: "},
      {"OpenPortTCP", "error: "},
      {"GetVersion 1", "error: "},
      {"NoSuchMethod", "error: "},
      {R"(SetConfigOCX "open 1)", "error: "},
      {"wait", "error: "},
      {"GetVersion", R"(GetVersion -> "VER 3.85f")"},
  };
  std::vector<std::string> script;
  std::vector<const char*> expected;
  for (const Case& c : cases) {
    script.push_back(c.line);
    // Silent lines add nothing here, so the count below catches any output from them: 19 cases,
    // two of them silent, leave 17 lines.
    if (c.answer) expected.push_back(c.answer);
  }
  std::string out = RunScript(script);
  std::vector<std::string> lines = Lines(out);
  // This has to stop the test on a mismatch, since the loop indexes expected by the number of
  // lines printed.
  ASSERT_EQ(lines.size(), expected.size()) << out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string want = expected[i];
    if (want == "error: ")
      EXPECT_TRUE(lines[i].starts_with(want)) << lines[i];
    else
      EXPECT_EQ(lines[i], want);
    EXPECT_EQ(lines[i].find("traxctl> "), std::string::npos) << "a prompt without a terminal";
  }
}

TEST(TraxctlShell, EventsShowAsTheyComeAndLongArraysAreCut) {
  std::uint16_t port = 0;
  // The port number is filled in by this call, so it has to come before the command line that is
  // built from it.
  Fd listener = Listen(port);
  ASSERT_TRUE(listener);
  Traxctl t(kShellMode);
  t.Send("OpenPortTCP 127.0.0.1 " + std::to_string(port));
  EXPECT_EQ(t.ReadLine(), "OpenPortTCP -> 0 (accepted)");
  Fd peer = Accept(listener.get());
  ASSERT_TRUE(peer);

  t.Send("SetUpORVANT");
  EXPECT_EQ(t.ReadLine(), "SetUpORVANT -> 0 (accepted)");
  std::string reset = ReadUntil(peer.get(), kETX);
  // The answer to a hot reset has the same bytes as the request, so sending the frame back is
  // enough to raise the event.
  WriteAll(peer.get(), reset);
  EXPECT_EQ(t.ReadLine(), "event AnsHotReset");

  t.Send("SendTrama 0x61 1 2");
  // The first value is the operation code (0x61 is 97), the second NA, the third the only element
  // of Arg. iNumETB was not given and shows as 0.
  EXPECT_EQ(t.ReadLine(), "SendTrama -> 0 (accepted)  OpC=97 NA=1 Arg=[2] iNumETB=0");
  ReadUntil(peer.get(), kETX);
  std::vector<std::uint8_t> bytes;
  // Twenty values are more than the 16 the shell prints, so the array in the event has to be cut
  // after 15.
  for (int i = 0; i < 20; ++i) bytes.push_back(static_cast<std::uint8_t>(i));
  WriteAll(peer.get(), TextFrame(0x62, bytes));
  auto line = t.ReadLine();
  ASSERT_TRUE(line);
  // The element count that follows the parenthesis is left open: only the text before and after it
  // is checked.
  const std::string head =
      "event AnsSendTrama OP=98 NA=20 Arg=[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,... (";
  EXPECT_TRUE(line->starts_with(head)) << *line;
  EXPECT_TRUE(line->ends_with(" elements)] iNumETB=0")) << *line;

  // Closing the peer's end must raise the event without any command from the shell, and ClosePort
  // must still answer normally afterwards.
  peer.Reset();
  EXPECT_EQ(t.ReadLine(), "event TCPClose");
  t.Send("ClosePort");
  EXPECT_EQ(t.ReadLine(), "ClosePort -> done");
}

// What the shell says to a line it cannot run as typed, and to names in another letter case.
TEST(TraxctlShell, SlipsAreNamedAndNamesAreCaseInsensitive) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"TestNodeLnk", "error: unknown method: TestNodeLnk; did you mean TestNodeLink?"},
      {"getversoin", "error: unknown method: getversoin; did you mean GetVersion?"},
      {"qiut", "error: unknown method: qiut; did you mean quit?"},
      {"Xyzzy", "error: unknown method: Xyzzy"},
      {"await", "error: usage: await METHOD [ARGUMENT ...] (help await)"},
      {"await qiut", "error: unknown method: qiut"},
      {"testnodelink", "TestNodeLink -> 1 (TestNodeLink: no link is open)"},
      {"WriteDisplay \"a\\tb\"",
       "error: unknown escape \\t inside quotes (known: \\\" \\\\ \\xHH with two hex digits)"},
      {"WriteDisplay \"\\x4\"",
       "error: unknown escape \\x4\" inside quotes (known: \\\" \\\\ \\xHH with two hex "
       "digits)"},
      // The known escapes still work: the text reaches the method, which hands it back.
      {"OpenPortCom 0 \"\\x41\\\"\\\\\"",
       "OpenPortCom -> 2 (port number 0)  iPortNo=0 sParam=\"A\\\"\\\\\""},
  };
  std::vector<std::string> script;
  for (const auto& c : cases) script.push_back(c.first);
  const std::vector<std::string> out = Lines(RunScript(script));
  ASSERT_EQ(out.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(out[i], cases[i].second) << cases[i].first;
  EXPECT_NE(RunScript({"help"}).find("Names of methods, events and commands are case-insensitive"),
            std::string::npos);
}

// A word far longer than any name is no slip of one: it is refused at once, without the
// measure of its distance to every name (the control's loop waits meanwhile).
TEST(TraxctlShell, AHugeUnknownWordIsRefusedAtOnce) {
  Traxctl t(kShellMode);
  t.Send("GetVersion");
  ASSERT_EQ(t.ReadLine(10s), R"(GetVersion -> "VER 3.85f")");  // started
  const std::string word(1000000, 'x');
  // Both measures begin after the first answer, so the time the process takes to start does not
  // count against the limits below.
  const long long cpu = t.CpuTicks();
  const auto start = Clock::now();
  t.Send(word);
  t.Send("TestNodeLinkk");  // a slip is still named
  const auto refused = t.ReadLine(5s);
  // The message of the next check shows only the first 40 and the last 80 characters. Its max
  // keeps the start of the tail from going below zero: a size of 30 gives 80 - 80 = 0.
  ASSERT_TRUE(refused);
  // Compared whole, but not shown whole when it differs.
  EXPECT_TRUE(*refused == "error: unknown method: " + word)
      << refused->substr(0, 40) << "..."
      << refused->substr(std::max<std::size_t>(refused->size(), 80) - 80);
  EXPECT_EQ(t.ReadLine(), "error: unknown method: TestNodeLinkk; did you mean TestNodeLink?");
  EXPECT_LT(MsSince(start), 2000);
  EXPECT_LT(t.CpuTicks() - cpu, 100);
}

// --trace: a line a frame on standard error; standard output is what it is without it.
TEST(TraxctlShell, TraceShowsTheFramesOnStandardError) {
  if (TraxctlOverCom()) GTEST_SKIP() << "the component has no frames to show";
  std::uint16_t port = 0;
  Fd listener = Listen(port);
  ASSERT_TRUE(listener);
  Traxctl t({"--trace"});
  t.Send("OpenPortTCP 127.0.0.1 " + std::to_string(port));
  EXPECT_EQ(t.ReadLine(), "OpenPortTCP -> 0 (accepted)");
  Fd peer = Accept(listener.get());
  ASSERT_TRUE(peer);
  t.Send("SetUpORVANT");
  EXPECT_EQ(t.ReadLine(), "SetUpORVANT -> 0 (accepted)");
  std::string reset = ReadUntil(peer.get(), kETX);
  // Noise, a spoilt copy of the answer, then the answer.
  std::string spoilt = reset;
  // The byte before the final ETX is the last checksum digit. Swapping it for another valid digit,
  // here '1' for '0', leaves a well-formed frame that fails on its checksum alone.
  spoilt[spoilt.size() - 2] = spoilt[spoilt.size() - 2] == '0' ? '1' : '0';
  WriteAll(peer.get(), "zz" + spoilt + reset);
  EXPECT_EQ(t.ReadLine(), "event AnsHotReset");
  t.Send("quit");
  // Nothing may be left on standard output: neither the noise nor the spoilt frame raised an
  // event, and no trace line went there.
  EXPECT_EQ(t.ReadAll(), "");
  EXPECT_EQ(t.ExitCode(), 0);
  const std::vector<std::string> err = Lines(t.Stderr());
  // One line for the request sent, then one each for the noise, the spoilt frame and the good
  // answer, in the order they arrived.
  ASSERT_EQ(err.size(), 4u) << t.Stderr();
  // Between 02 and 03 stand characters, not raw values: 30 31 is "01" for OpC, four times 30 is
  // "0000" for NA, and 32 31 is the checksum "21".
  const std::string hotReset = "02 30 31 30 30 30 30 32 31 03";  // OpC 01, NA 0
  EXPECT_TRUE(err[0].starts_with("-> " + hotReset + "  OpC 01 NA 0  t ")) << err[0];
  EXPECT_TRUE(err[1].starts_with("-- 7A 7A  dropped: noise  t ")) << err[1];
  EXPECT_TRUE(err[2].starts_with("-- 02 30 31 30 30 30 30 32 30 03  dropped: bad checksum  t "))
      << err[2];
  EXPECT_TRUE(err[3].starts_with("<- " + hotReset + "  OpC 01 NA 0  t ")) << err[3];
}

TEST(TraxctlShell, WaitLetsTheLoopRunBeforeTheNextLine) {
  std::uint16_t port = 0;
  // The socket is bound but never listens, so a connect is refused, and holding it keeps other
  // programs from taking the port meanwhile.
  Fd bound = BindLoopback(SOCK_STREAM, port);  // refuses connections
  Traxctl t(kShellMode);
  // Taken before the wait is sent, so the time measured cannot come out shorter than the wait
  // itself.
  auto start = Clock::now();
  t.Send("wait 300");
  t.Send("OpenPortTCP 127.0.0.1 " + std::to_string(port));
  // The event is raised during the call, so its line comes before the line with the call's own
  // result.
  auto event = t.ReadLine();
  EXPECT_GE(MsSince(start), 300);
  ASSERT_TRUE(event);
  EXPECT_TRUE(event->starts_with(
      "event TCPError Number=" + std::to_string(ConnectionRefusedNumber()) + " Description=\""))
      << *event;
  // The detail: the address and the system's text of the error.
  auto answer = t.ReadLine();
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->starts_with("OpenPortTCP -> 4 (127.0.0.1:" + std::to_string(port) + ": "))
      << *answer;
}

TEST(TraxctlShell, PromptOnlyWhenInputIsATerminal) {
  // Under Wine a pseudo-terminal as standard input becomes Wine's own console, which edits
  // the lines itself and hands a typed line on only at further input.
  if (TraxctlOnWindows()) GTEST_SKIP() << "standard input is Wine's console there";
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  // These owners close both ends however the test leaves. The close-on-exec flags set next keep
  // the two descriptors themselves from passing into the child program.
  Fd m(master), s(slave);
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  ::fcntl(slave, F_SETFD, FD_CLOEXEC);
  Traxctl t(kShellMode, slave);
  s.Reset();

  // Reads raw pieces, because a prompt ends without a newline and would never complete a line. At
  // the deadline it returns what it has, so a missing prompt fails the comparison instead of
  // hanging the test.
  auto readUntil = [&](const std::string& what) {
    std::string got;
    auto deadline = Clock::now() + 3s;
    while (got.find(what) == std::string::npos && Clock::now() < deadline)
      got += t.ReadRaw(std::chrono::milliseconds(RemainingMs(deadline)));
    return got;
  };
  EXPECT_TRUE(readUntil("traxctl> ").ends_with("traxctl> "));
  WriteAll(master, "GetVersion\n");
  // The typed line is missing from the expected text because the terminal echoes it to the master
  // side, not to the shell's standard output.
  EXPECT_EQ(readUntil("traxctl> "), "GetVersion -> \"VER 3.85f\"\ntraxctl> ");
  WriteAll(master, "quit\n");
  EXPECT_EQ(t.ExitCode(), 0);
}

}  // namespace
}  // namespace traxctl_test
