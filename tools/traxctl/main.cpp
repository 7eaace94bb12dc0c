// traxctl: drives one terminal through one control from a terminal window or a script.
#include <CLI/CLI.hpp>
#include <iostream>
#include <memory>
#include <stdexcept>

#include "tools/traxctl/json_mode.h"
#include "tools/traxctl/loop.h"
#include "tools/traxctl/shell_mode.h"
#include "tools/traxctl/values.h"

namespace {

// The raw literal reaches the user as typed, backslashes and quotes included. Only a closing
// parenthesis followed by a quote ends it, so that pair must not appear in the text.
constexpr const char* kFooter = R"(Modes:
  Without --json, traxctl is a shell for a person. Each line is a method name and its
  arguments separated by blanks; texts with blanks go in double quotes (\" and \\ inside),
  byte arrays as comma-separated numbers, Booleans as true/false/1/0, numbers in decimal
  or 0x-hex. Answers and events are printed as they come. Built-in commands: help,
  help METHOD, wait MS, await METHOD ..., quit. Names are case-insensitive. A prompt is
  shown when input is a terminal; at a terminal the line can be edited, Tab completes names,
  and the arrows recall earlier lines (kept in ~/.traxctl_history, or --history FILE).

  With --json, traxctl is driven by a program: every input line is one JSON object
  {"call": NAME, "args": [...], "id": ANY} or {"quit": true}, and every output line is one
  JSON object: {"id", "call", "result", "args"} answers a call (args as the method left
  them), {"event", "dispid", "args", "t"} is an event (t: milliseconds since start), and
  {"error", "id"} rejects a line. Calls run one at a time in input order; events flow
  while traxctl waits for input. With "await": true the answer waits for the call's
  ending and carries it as "completion": {"event", "dispid", "args", "events"} ("events":
  every frame that answered it, the first included), {"timeout": true, "call"},
  {"dropped": true}, {"refused": CODE} or {"done": true}.

  Either mode closes the link and exits at the end of input, with exit code 0; when standard
  input cannot be read or standard output cannot be written, it says why on standard error
  and exits 1.

  --trace shows every frame sent, received or dropped: in the shell a line on standard
  error ("-> 02 30 30 ...  OpC 00 NA 0", "<- ...", "-- ...  dropped: bad checksum"), with
  --json a line {"frame": "out"|"in"|"dropped", "t", "tick", "bytes", ...} on standard
  output, before the answer or event it belongs to.

Examples:
  traxctl --serial-device 1=/dev/ttyUSB0
    traxctl> OpenPortCom 1 "19200,n,8,1"
    OpenPortCom -> 0 (accepted)  iPortNo=1 sParam="19200,n,8,1"
    traxctl> wait 1000

  echo '{"call": "OpenPortTCP", "args": ["192.168.1.50", 1001], "id": 1}' | traxctl --json
    {"id":1,"call":"OpenPortTCP","result":0,"args":["192.168.1.50",1001,0]}
)";

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "traxctl: drives a time-and-attendance or access-control terminal through one control "
      "object, over a serial port, TCP or UDP."};
  app.name("traxctl");
  app.footer(kFooter);

  // CLI11 keeps references to these variables and writes to them in parse; an option that is not
  // given leaves the value set here as its default.
  bool json = false;
  bool com = false;
  std::vector<std::string> devices;
  // The system's ANSI code page on Windows, CP1252 elsewhere.
  std::string codePage = trax::ControlOptions{}.codePage;
  app.add_flag("--json", json, "machine mode: JSON lines on standard input and output");
  app.add_flag("--com", com,
               "drive the COM component PrTRAXIUMctl.TRAXIUMctl (registered with regsvr32) "
               "through IDispatch instead of the library itself; Windows only, and without "
               "--serial-device, --codepage and --udp-any-sender (the component uses its own "
               "defaults)");
  // allow_extra_args(false) makes each --serial-device take one value; a vector option would
  // otherwise also swallow the words after it.
  app.add_option("--serial-device", devices,
                 "use device PATH for serial port number N (repeatable; a number without "
                 "one is /dev/ttyS<N-1>, on Windows \\\\.\\COM<N>)")
      ->type_name("N=PATH")
      ->allow_extra_args(false);
  app.add_option("--codepage", codePage, "single-byte code page of the terminal's texts")
      ->type_name("NAME")
      ->capture_default_str();
  bool trace = false;
  app.add_flag("--trace", trace,
               "show every frame sent, received or dropped: in the shell a line on standard "
               "error, with --json a {\"frame\": ...} line on standard output");
  std::string historyFile;
  app.add_option("--history", historyFile,
                 "the shell's history file at a terminal (default ~/.traxctl_history)")
      ->type_name("FILE");
  bool anySender = false;
  app.add_flag("--udp-any-sender", anySender,
               "UDP: take frames from any sender, not only from the terminal's address (a "
               "terminal behind address translation)");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // A request for --help arrives here as an exception too: exit prints the help and returns 0.
    // For a real error it prints the message and returns a code of CLI11's own, which becomes 2,
    // the code main uses for wrong usage.
    int code = app.exit(e);
    return code == 0 ? 0 : 2;
  }

  trax::ControlOptions options;
  options.codePage = codePage;
  options.udpAnySender = anySender;
  for (const std::string& d : devices) {
    // The first '=' splits the text, so a path may hold more of them. "1=/dev/ttyUSB0" gives eq 1,
    // number 1 and the path from index 2.
    auto eq = d.find('=');
    auto number = eq == std::string::npos ? std::nullopt
                                          : traxctl::ParseNumber(std::string_view(d).substr(0, eq));
    // Without '=' the number is empty and the test stops there, before eq + 1 could wrap to 0.
    // "1=" fails on the last condition, since eq + 1 is 2 and so is the size.
    if (!number || *number < 1 || *number > 255 || eq + 1 >= d.size()) {
      std::cerr << "traxctl: --serial-device wants N=PATH with N from 1 to 255, got \"" << d
                << "\"\n";
      return 2;
    }
    // A number given twice keeps its last path.
    options.serialDevices[static_cast<int>(*number)] = d.substr(eq + 1);
  }

  if (com) {
    // The component has no options of its own: only what it does by default may be asked.
    bool own = codePage == trax::ControlOptions{}.codePage && !anySender;
    // MakeTarget passes no options to the component, so a device is let through only if it names
    // the default port: 3=\\.\COM3 passes, 3=\\.\COM4 does not.
    for (const auto& [number, path] : options.serialDevices)
      own = own && path == "\\\\.\\COM" + std::to_string(number);
    if (!own) {
      std::cerr << "traxctl: with --com the component uses the system's code page, COMn for "
                   "serial port n and UDP frames from the terminal only; --codepage, "
                   "--serial-device and --udp-any-sender cannot change them\n";
      return 2;
    }
  }

  traxctl::PrepareStandardStreams();
  // The session keeps a reference to the loop, so the loop is declared first; the early returns
  // below then destroy the session before it.
  std::unique_ptr<traxctl::Loop> loop = traxctl::MakeLoop();
  std::unique_ptr<traxctl::Session> session;
  // invalid_argument derives from std::exception and must be caught first: options the control
  // rejects exit with 2 like other wrong usage, other failures with 1.
  try {
    if (json)
      session = std::make_unique<traxctl::JsonSession>(*loop, options, nullptr, com);
    else {
      // A person at a terminal gets the line editor; piped input reads plain lines.
      std::shared_ptr<traxctl::LineEditor> editor;
      // Without an editor the pointer stays null, which tells the shell to write its prompt
      // itself.
      if (traxctl::LineEditorWanted())
        editor = traxctl::MakeLineEditor(
            traxctl::kShellPrompt,
            historyFile.empty() ? traxctl::DefaultHistoryFile() : historyFile,
            traxctl::ShellWords());
      session = std::make_unique<traxctl::ShellSession>(
          *loop, options, traxctl::StandardInputIsTerminal(), std::move(editor), com);
    }
  } catch (const std::invalid_argument& e) {
    std::cerr << "traxctl: " << e.what() << "\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "traxctl: " << e.what() << "\n";
    return 1;
  }
  // Asked before Start, so that the frames of the first call are seen already.
  if (trace && !session->TraceFrames()) {
    std::cerr << "traxctl: --trace shows the control's frames; the component (--com) has none "
                 "to show\n";
    return 2;
  }
  // Start only sets input going; lines and events are handled inside Run, which returns after
  // Session::End has stopped the loop.
  session->Start();
  loop->Run();
  // Read before the session that holds it is destroyed. The session then goes before the loop,
  // which its reader and control were built on.
  const int code = session->ExitCode();
  session.reset();
  loop.reset();
  traxctl::EndProcess(code);
}
