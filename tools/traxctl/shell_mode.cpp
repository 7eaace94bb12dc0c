/*
 * Turns typed lines into built-in commands or method calls and prints answers, events and frames
 * as text. HandleLine splits a line into words and either runs a command or passes the words to
 * CallMethod, which converts the arguments, makes the call and shows the result. The reader holds
 * back the next line until Done, so a handled line must lead to Done exactly once, at once or
 * later from a timer or completion, unless it ends the session. promptShown_ records that a prompt
 * is waiting, so that events can step off its line and restore it. Help and Tab completion draw on
 * the same method and event tables.
 */
#include "tools/traxctl/shell_mode.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>

#include "control/descriptions.h"
#include "control/result_codes.h"

namespace traxctl {

namespace {

// One day, 86,400,000 ms: the longest wait that Wait accepts, and the limit its error message
// names.
constexpr long long kMaxWaitMs = 24LL * 3600 * 1000;

// Changes only A to Z and so does not depend on the locale; other bytes, such as those of UTF-8
// letters, pass unchanged.
std::string Lower(std::string_view s) {
  std::string out;
  for (char c : s) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
  return out;
}

// The ending of an awaited call, as the shell shows it.
std::string CompletionText(const trax::Completion& c) {
  using Ending = trax::Completion::Ending;
  switch (c.ending) {
    case Ending::Answered: {
      // An answered call can end without any event, which needs a text of its own.
      if (c.events.empty()) return "retired without event";
      std::string out;
      for (const trax::Completion::Event& e : c.events) {
        if (!e.event) continue;
        // Two events read "event A x=1, then event B y=2". The loop below stops at the shorter of
        // parameters and values.
        out += (out.empty() ? "event " : ", then event ") + std::string(e.event->name);
        for (std::size_t i = 0; i < e.event->paramCount && i < e.args.size(); ++i)
          out += " " + std::string(e.event->params[i].name) + "=" +
                 Show(e.event->params[i].type, e.args[i]);
      }
      if (c.otherKind) out += " (a frame of another kind retired it)";
      if (c.incomplete) out += " (the rest of the answer did not come)";
      return out;
    }
    case Ending::TimedOut:
      return "timed out";
    case Ending::Dropped:
      return "dropped";
    case Ending::Refused:
      return "refused (" + std::to_string(c.result) + ")";
    case Ending::Done:
      return "done";
    case Ending::Cancelled:
      return "cancelled";
  }
  return "";
}

std::string ShowDefault(const trax::ParamInfo& p) {
  switch (p.type) {
    case trax::ParamType::Text:
    case trax::ParamType::Bytes:
      // A default text may be a null pointer, which is shown as an empty quoted text.
      return Quote(p.def.text ? p.def.text : "");
    case trax::ParamType::Boolean:
      return p.def.number ? "true" : "false";
    case trax::ParamType::ByteArray:
      return "[]";
    default:
      return std::to_string(p.def.number);
  }
}

std::string_view ResultName(trax::ResultType r) {
  switch (r) {
    case trax::ResultType::Byte:
      return "Byte";
    case trax::ResultType::Text:
      return "String";
    case trax::ResultType::None:
      return "";
  }
  return "";
}

// "OpenPortCom &iPortNo:Byte [&sParam:String = "19200,n,8,1"] -> Byte"
std::string Signature(const trax::MethodInfo& m) {
  std::string s(m.name);
  for (std::size_t i = 0; i < m.paramCount; ++i) {
    const trax::ParamInfo& p = m.params[i];
    std::string one = (trax::IsByRef(p.mode) ? "&" : "") + std::string(p.name) + ":" +
                      std::string(TypeName(p.type));
    if (trax::IsOptional(p.mode)) one = "[" + one + " = " + ShowDefault(p) + "]";
    s += " " + one;
  }
  if (m.result != trax::ResultType::None) s += " -> " + std::string(ResultName(m.result));
  return s;
}

std::string EventSignature(const trax::EventInfo& e) {
  std::string s(e.name);
  for (std::size_t i = 0; i < e.paramCount; ++i)
    s += " " + std::string(e.params[i].name) + ":" + std::string(TypeName(e.params[i].type));
  return s + "  (dispid " + std::to_string(e.dispid) + ")";
}

// Has no line end of its own, because Emit adds one after the help text that it closes.
constexpr const char* kArgumentForms =
    "Arguments: separated by blanks; numbers in decimal or 0x-hex; Boolean true/false/1/0;\n"
    "String in double quotes when it holds blanks or is empty (\"\"), with \\\" \\\\ and \\xHH\n"
    "(the character U+00HH) inside quotes; Byte() as comma-separated numbers (1,2,3).\n"
    "[...] marks an optional parameter with its default, & a by-reference parameter whose\n"
    "value is shown after the call.";

// A text broken into lines of at most kHelpWidth characters, each indented.
constexpr std::size_t kHelpWidth = 96;
// Breaks only at blanks. With indent 2 and a line of 90 characters, a word of 3 still fits (2 + 90
// + 1 + 3 = 96) and one of 4 starts a new line. A word too long for any line stands alone and
// uncut. Text that is not empty ends with a line end, so callers add none.
std::string Wrapped(std::string_view text, std::size_t indent) {
  std::string out, line;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find(' ', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view word = text.substr(pos, end - pos);
    if (!line.empty() && indent + line.size() + 1 + word.size() > kHelpWidth) {
      out += std::string(indent, ' ') + line + "\n";
      line.clear();
    }
    if (!line.empty()) line += ' ';
    line += word;
    pos = end + 1;
  }
  if (!line.empty()) out += std::string(indent, ' ') + line + "\n";
  return out;
}

// The ids serve directly as indexes, so the values of EventId must follow the order of EventTable.
std::string EventNames(const trax::EventId* ids, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i)
    out += (i ? ", " : "") + std::string(trax::EventTable()[static_cast<std::size_t>(ids[i])].name);
  return out;
}

// help METHOD: the signature, the reference's text, the answering events, the ResultCodes of
// its own, and each parameter with its type, its range and how it is passed.
void MethodHelp(std::ostream& s, const trax::MethodInfo& m) {
  // The position in the table is found by pointer difference, so m must refer to the entry in
  // MethodTable itself, never to a copy. kMethodDocs and kFurtherCodes are read at the same index
  // and must keep the table's order.
  const auto index = static_cast<std::size_t>(&m - trax::MethodTable().data());
  const trax::MethodDoc& doc = trax::kMethodDocs[index];
  s << Signature(m) << "\n" << Wrapped(doc.text, 2);
  if (doc.answerCount)
    s << Wrapped("Answered by " + EventNames(doc.answers, doc.answerCount) + ".", 2);
  if (!trax::kFurtherCodes[index].empty())
    s << Wrapped("ResultCodes: " + std::string(trax::kFurtherCodes[index]) + ".", 2);
  if (m.paramCount == 0) s << "  No parameters.\n";
  for (std::size_t i = 0; i < m.paramCount; ++i) {
    const trax::ParamInfo& p = m.params[i];
    std::string line = std::string(p.name) + ": " + trax::TypeWithRange(p.type);
    // Asked first, so that the second branch is left with by-reference parameters the method does
    // not write.
    if (trax::IsWrittenBack(p.mode))
      line += ", by reference: the method writes it back";
    else if (trax::IsByRef(p.mode))
      line += ", by reference (not written)";
    if (trax::IsOptional(p.mode)) line += "; optional, default " + ShowDefault(p);
    s << Wrapped(line, 4);
  }
}

// help EVENT: its signature, the reference's text, and what each parameter means.
void EventHelp(std::ostream& s, const trax::EventInfo& e) {
  // As in MethodHelp, e must be the table's own entry and kEventDocs must run parallel to the
  // table.
  const auto index = static_cast<std::size_t>(&e - trax::EventTable().data());
  const trax::EventDoc& doc = trax::kEventDocs[index];
  s << "event " << EventSignature(e) << "\n" << Wrapped(doc.text, 2);
  for (std::size_t i = 0; i < e.paramCount && i < doc.paramCount; ++i)
    s << Wrapped(std::string(e.params[i].name) + " (" + std::string(TypeName(e.params[i].type)) +
                     "): " + std::string(doc.params[i].text),
                 4);
}

}  // namespace

// interactive tells whether input is a terminal, which does not imply an editor: a terminal
// without one still gets a plain prompt.
ShellSession::ShellSession(Loop& loop, const trax::ControlOptions& options, bool interactive,
                           std::shared_ptr<LineEditor> editor, bool com)
    : Session(loop, options, std::move(editor), com), interactive_(interactive) {}

namespace {

// The shell's own commands, with their usage and what they do, for help and Tab.
struct Command {
  // In lower case, because FindCommand compares it with the lowered word.
  const char* name;
  const char* usage;
  const char* text;
};
// An entry here shows up in help, Tab completion and the suggestions for mistyped names, but
// HandleLine compares command names itself and needs a branch for a new one.
constexpr Command kCommands[] = {
    {"help", "help [NAME ...]", "this list; with names, what each method, event or command does"},
    {"wait", "wait MS", "let the control run for MS milliseconds (events show meanwhile)"},
    {"await", "await METHOD [ARGUMENT ...]",
     "call METHOD, then wait for its ending: its answer, a time-out or a drop"},
    {"quit", "quit", "close the link and leave (so do exit, Ctrl+D and the end of input)"},
    {"exit", "exit", "as quit"},
};

const Command* FindCommand(std::string_view word) {
  const std::string lower = Lower(word);
  for (const Command& c : kCommands)
    if (lower == c.name || (lower == "?" && std::string_view(c.name) == "help")) return &c;
  return nullptr;
}

// The shell's commands, which a name that is not a method may be a slip of.
const std::vector<std::string_view>& CommandNames() {
  // Built once, on first use; the views point to string literals and stay valid for the whole run.
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> n;
    for (const Command& c : kCommands) n.emplace_back(c.name);
    return n;
  }();
  return names;
}

}  // namespace

Completions ShellWords() {
  Completions c;
  for (const auto& m : trax::MethodTable()) c.methods.emplace_back(m.name);
  // Copied before the built-in commands are added, so methods stays a list of methods alone. Event
  // names go only into names: help accepts them, but a line cannot begin with one.
  c.commands = c.methods;
  for (const Command& k : kCommands) c.commands.emplace_back(k.name);
  c.names = c.methods;
  for (const auto& e : trax::EventTable()) c.names.emplace_back(e.name);
  for (const Command& k : kCommands) c.names.emplace_back(k.name);
  return c;
}

void ShellSession::Started() {
  if (interactive_) {
    std::cout << "traxctl: type help for the methods and events, quit to leave\n" << std::flush;
    Prompt();
  }
}

void ShellSession::Prompt() {
  if (!interactive_) return;
  if (!editor_) std::cout << kShellPrompt << std::flush;  // the editor shows its own
  // Set with an editor too: BeforeEnd uses it to leave the prompt's line before traxctl exits.
  promptShown_ = true;
}

void ShellSession::Say(const std::string& text) {
  Emit(text);
}

// The prompt is written before the reader may go on, so it stands ahead of the next line's output.
void ShellSession::Done() {
  Prompt();
  LineDone();
}

void ShellSession::BeforeEnd() {
  // Drops the timer of a running wait, whose callback refers to this session.
  loop_.CancelAfter();
  if (promptShown_) std::cout << "\n" << std::flush;
  promptShown_ = false;
}

void ShellSession::HandleOverlong() {
  promptShown_ = false;
  Say("error: line longer than " + std::to_string(LineReader::kMaxLine) + " bytes; skipped");
  Done();
}

void ShellSession::HandleLine(const std::string& line) {
  // The line end that was typed has already left the prompt's line, so output may follow directly.
  promptShown_ = false;
  std::string why;
  auto words = SplitWords(line, why);
  if (!words) {
    Say("error: " + why);
    return Done();
  }
  // Only a first word that begins with # makes a comment; later in the line it is part of an
  // argument. Empty lines and comments still need Done, or reading would stop.
  if (words->empty() || (*words)[0].text.starts_with('#')) return Done();
  std::string name = (*words)[0].text;
  const std::string command = Lower(name);
  if (command == "quit" || command == "exit") return End();
  if (command == "help" || command == "?") {
    Help(*words);
    return Done();
  }
  // Wait calls Done itself, when its time is up or its argument is refused.
  if (command == "wait") return Wait(*words);
  // "await METHOD ARGS": the call, then its ending (the answering event, a time-out, a drop).
  const bool await = command == "await";
  if (await) {
    if (words->size() < 2) {
      Say("error: usage: await METHOD [ARGUMENT ...] (help await)");
      return Done();
    }
    // With "await" removed, the method name is word 0 in both forms, so CallMethod counts
    // arguments alike: "await OpenPortCom 1" becomes OpenPortCom and 1, one argument.
    words->erase(words->begin());
    name = (*words)[0].text;
  }
  const trax::MethodInfo* method = trax::LookupMethod(name);
  if (!method) {
    // After await only a method can follow, so the built-in commands are not offered as
    // corrections there.
    Say("error: " +
        trax::UnknownMethodText(name, await ? std::vector<std::string_view>{} : CommandNames()));
    return Done();
  }
  if (CallMethod(*method, *words, await)) return;
  Done();
}

// Returns true when it has taken over the call to Done, now or at the completion; false leaves it
// to HandleLine. A failed call returns false even with await.
bool ShellSession::CallMethod(const trax::MethodInfo& method, const std::vector<Word>& words,
                              bool await) {
  const std::string name(method.name);
  const std::size_t given = words.size() - 1;
  std::vector<trax::Value> args;
  // Converts no more words than there are parameters. With 2 parameters and 4 arguments, args gets
  // 2 values and the resize below makes it 4, so that PrepareArguments sees the true count.
  for (std::size_t i = 0; i < given && i < method.paramCount; ++i) {
    std::string why;
    auto v = FromWord(method, i, words[i + 1], why);
    if (!v) {
      Say("error: " + why);
      return false;
    }
    args.push_back(std::move(*v));
  }
  // The count of arguments as trax::Invoke checks it, with the usage beside the error.
  if (given > method.paramCount) args.resize(given);
  try {
    trax::PrepareArguments(method, args);
  } catch (const trax::SurfaceError& e) {
    Say(std::string("error: ") + e.what() + "; usage: " + Signature(method));
    return false;
  }

  // The ending can arrive while CallAndComplete still runs or long after it. These two fields let
  // the answer line always come first.
  struct Waiting {
    std::optional<std::string> ending;
    bool answered = false;
  };
  // Shared, because the completion may run after this method has returned.
  auto waiting = std::make_shared<Waiting>();
  // Runs after the completion and again after the answer line, and acts only when both are there.
  // If the ending comes first, answered is still false and the second run prints it; otherwise the
  // completion's run does. Clearing answered then keeps Done from running twice.
  auto finish = [this, waiting, name] {
    if (!waiting->ending || !waiting->answered) return;
    Say("await " + name + ": " + *waiting->ending);
    waiting->answered = false;
    Done();
  };
  trax::Value result;
  try {
    if (await)
      result = CallAndComplete(name, args, [waiting, finish](trax::Completion&& c) {
        waiting->ending = CompletionText(c);
        finish();
      });
    else
      result = Call(name, args);
  } catch (const std::exception& e) {
    // answered stays false here, so a completion that still arrives prints nothing and does not
    // call Done a second time.
    Say(std::string("error: ") + e.what());
    return false;
  }

  std::string out = name;
  switch (method.result) {
    case trax::ResultType::Byte: {
      auto code = std::get<trax::Byte>(result);
      // LastDetail speaks of the last call, so it is asked before another one can be made.
      out += " -> " + std::to_string(code) + " (" +
             (code == trax::rc::kAccepted ? std::string("accepted") : LastDetail()) + ")";
      break;
    }
    case trax::ResultType::Text:
      out += " -> " + Show(trax::ParamType::Text, result);
      break;
    case trax::ResultType::None:
      out += " -> done";
      break;
  }
  std::string refs;
  for (std::size_t i = 0; i < method.paramCount && i < args.size(); ++i) {
    const trax::ParamInfo& p = method.params[i];
    if (trax::IsByRef(p.mode)) refs += " " + std::string(p.name) + "=" + Show(p.type, args[i]);
  }
  // refs already begins with a blank, so two separate it from the result, as in "-> 0 (accepted)
  // iPortNo=1".
  if (!refs.empty()) out += " " + refs;
  Say(out);
  if (!await) return false;
  waiting->answered = true;
  finish();
  return true;
}

void ShellSession::HandleEvent(const trax::EventInfo& event, std::vector<trax::Value>& params) {
  std::string out = "event " + std::string(event.name);
  for (std::size_t i = 0; i < event.paramCount && i < params.size(); ++i)
    out += " " + std::string(event.params[i].name) + "=" + Show(event.params[i].type, params[i]);
  Output(out, false);
}

void ShellSession::Output(const std::string& text, bool toError) {
  // At a terminal the editor writes it above the line being typed, which it draws again.
  if (editor_) {
    editor_->Print(text + "\n", toError);
    return;
  }
  // A plain prompt gets a line end first, and follows the text again.
  const bool reprompt = promptShown_;
  if (reprompt) std::cout << "\n" << std::flush;
  promptShown_ = false;
  if (toError)
    std::cerr << text << "\n" << std::flush;
  else
    Say(text);
  if (reprompt) Prompt();
}

void ShellSession::HandleTrace(const trax::FrameTrace& frame) {
  // On standard error, beside the answers and events.
  Output(TraceLine(frame, Millis(frame.time)), true);
}

void ShellSession::Help(const std::vector<Word>& words) {
  std::ostringstream s;
  if (words.size() >= 2) {
    for (std::size_t w = 1; w < words.size(); ++w) {
      if (w > 1) s << "\n";
      const std::string& name = words[w].text;
      // A name is looked up as a method, then as an event, then as a command; the first match
      // wins.
      if (const trax::MethodInfo* m = trax::LookupMethod(name)) {
        MethodHelp(s, *m);
      } else if (const trax::EventInfo* e = trax::LookupEvent(name)) {
        EventHelp(s, *e);
      } else if (const Command* c = FindCommand(name)) {
        s << c->usage << "\n" << Wrapped(c->text, 2);
      } else {
        // A copy, since the shared list of commands must not grow with the names added here.
        std::vector<std::string_view> names = CommandNames();
        for (const auto& m : trax::MethodTable()) names.push_back(m.name);
        for (const auto& e : trax::EventTable()) names.push_back(e.name);
        const std::vector<std::string_view> near = trax::NearestNames(name, names);
        s << "error: no method, event or command named " << name;
        // Three names read "; did you mean A, B or C". The first position is tested before the
        // last, so a single name gets no "or".
        for (std::size_t i = 0; i < near.size(); ++i)
          s << (i == 0 ? "; did you mean " : i + 1 == near.size() ? " or " : ", ") << near[i];
        s << (near.empty() ? "\n" : "?\n");
      }
    }
    s << kArgumentForms;
    Say(s.str());
    return;
  }
  s << "Methods (call as: NAME ARGUMENT ...):\n";
  for (const auto& m : trax::MethodTable()) s << "  " << Signature(m) << "\n";
  s << "Events:\n";
  for (const auto& e : trax::EventTable()) s << "  " << EventSignature(e) << "\n";
  s << "Commands:\n";
  for (const Command& c : kCommands) {
    std::string usage = c.usage;
    // Pads short usages to one column; without the test, resize would cut a longer one.
    if (usage.size() < 28) usage.resize(28, ' ');
    s << "  " << usage << " " << c.text << "\n";
  }
  s << "  # ...                        a comment\n"
       "help NAME shows what a method, event or command does and what its parameters mean.\n"
       "Names of methods, events and commands are case-insensitive (testnodelink calls\n"
       "TestNodeLink).";
  if (editor_)
    s << " Tab completes a name; the arrows recall earlier lines, kept across runs; Ctrl+C\n"
         "clears the line, and twice on an empty line leaves.";
  s << "\n";
  s << kArgumentForms;
  Say(s.str());
}

void ShellSession::Wait(const std::vector<Word>& words) {
  std::optional<long long> ms;
  // A missing or extra argument leaves ms empty and ends in the usage error, as does a text that
  // is no number.
  if (words.size() == 2) ms = ParseNumber(words[1].text);
  if (!ms || *ms < 0 || *ms > kMaxWaitMs) {
    Say("error: usage: wait MS (0 to " + std::to_string(kMaxWaitMs) + ")");
    return Done();
  }
  // The loop keeps running meanwhile, so events are still shown, while the next input line waits
  // for the Done in the callback. Even "wait 0" goes through the timer.
  loop_.After(std::chrono::milliseconds(*ms), [this] {
    if (!ending_) Done();
  });
}

}  // namespace traxctl
