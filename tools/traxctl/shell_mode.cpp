#include "tools/traxctl/shell_mode.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>

namespace traxctl {

namespace {

constexpr long long kMaxWaitMs = 24LL * 3600 * 1000;

std::string Lower(std::string_view s) {
  std::string out;
  for (char c : s) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
  return out;
}

bool SameLoose(std::string_view a, std::string_view b) {
  return a.size() == b.size() && Lower(a) == Lower(b);
}

// A method by its name, exact or, for a person's convenience, in any letter case.
const trax::MethodInfo* FindMethodLoose(std::string_view name) {
  if (const trax::MethodInfo* m = trax::FindMethod(name)) return m;
  for (const auto& m : trax::MethodTable())
    if (SameLoose(m.name, name)) return &m;
  return nullptr;
}

const trax::EventInfo* FindEventLoose(std::string_view name) {
  if (const trax::EventInfo* e = trax::FindEvent(name)) return e;
  for (const auto& e : trax::EventTable())
    if (SameLoose(e.name, name)) return &e;
  return nullptr;
}

// The ending of an awaited call, as the shell shows it.
std::string CompletionText(const trax::Completion& c) {
  using Ending = trax::Completion::Ending;
  switch (c.ending) {
    case Ending::Answered: {
      if (c.events.empty()) return "retired without event";
      std::string out;
      for (const trax::Completion::Event& e : c.events) {
        if (!e.event) continue;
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

constexpr const char* kArgumentForms =
    "Arguments: separated by blanks; numbers in decimal or 0x-hex; Boolean true/false/1/0;\n"
    "String in double quotes when it holds blanks or is empty (\"\"), with \\\" \\\\ and \\xHH\n"
    "(the character U+00HH) inside quotes; Byte() as comma-separated numbers (1,2,3).\n"
    "[...] marks an optional parameter with its default, & a by-reference parameter whose\n"
    "value is shown after the call.";

}  // namespace

ShellSession::ShellSession(Loop& loop, const trax::ControlOptions& options, bool interactive,
                           std::shared_ptr<LineEditor> editor, bool com)
    : Session(loop, options, std::move(editor), com), interactive_(interactive) {}

namespace {

constexpr const char* kCommands[] = {"help", "wait", "await", "quit", "exit"};

// Edits from a to b: a character left out, added, changed, or two neighbours swapped.
std::size_t Distance(std::string_view a, std::string_view b) {
  const std::size_t w = b.size() + 1;
  std::vector<std::size_t> d((a.size() + 1) * w);
  auto at = [&](std::size_t i, std::size_t j) -> std::size_t& { return d[i * w + j]; };
  for (std::size_t i = 0; i <= a.size(); ++i) at(i, 0) = i;
  for (std::size_t j = 0; j <= b.size(); ++j) at(0, j) = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      at(i, j) = std::min(
          {at(i - 1, j) + 1, at(i, j - 1) + 1, at(i - 1, j - 1) + (a[i - 1] == b[j - 1] ? 0 : 1)});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        at(i, j) = std::min(at(i, j), at(i - 2, j - 2) + 1);
    }
  }
  return at(a.size(), b.size());
}

std::vector<std::string> MethodAndCommandNames() {
  std::vector<std::string> names;
  for (const auto& m : trax::MethodTable()) names.emplace_back(m.name);
  for (const char* c : kCommands) names.emplace_back(c);
  return names;
}

}  // namespace

Completions ShellWords() {
  Completions c;
  c.commands = MethodAndCommandNames();
  for (const auto& m : trax::MethodTable()) c.names.emplace_back(m.name);
  for (const auto& e : trax::EventTable()) c.names.emplace_back(e.name);
  return c;
}

std::string NearestName(std::string_view word, const std::vector<std::string>& names) {
  // A slip of a key or two: at most 2 edits, and fewer than a third of the word. An edit
  // changes the length by one at most, so only names within that many characters of the
  // word's length are measured: the cost stays that of a short word, however long this one.
  const std::size_t allowed = std::min<std::size_t>(2, word.size() / 3);
  std::string best;
  std::size_t bestDistance = allowed + 1;
  std::string lowered;
  for (const std::string& n : names) {
    const std::size_t gap =
        n.size() > word.size() ? n.size() - word.size() : word.size() - n.size();
    if (gap > allowed) continue;
    if (lowered.empty()) lowered = Lower(word);
    const std::size_t d = Distance(lowered, Lower(n));
    if (d < bestDistance) {
      bestDistance = d;
      best = n;
    }
  }
  return best;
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
  promptShown_ = true;
}

void ShellSession::Say(const std::string& text) {
  Emit(text);
}

void ShellSession::Done() {
  Prompt();
  LineDone();
}

void ShellSession::BeforeEnd() {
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
  promptShown_ = false;
  std::string why;
  auto words = SplitWords(line, why);
  if (!words) {
    Say("error: " + why);
    return Done();
  }
  if (words->empty() || (*words)[0].text.starts_with('#')) return Done();
  std::string name = (*words)[0].text;
  const std::string command = Lower(name);
  if (command == "quit" || command == "exit") return End();
  if (command == "help" || command == "?") {
    Help(*words);
    return Done();
  }
  if (command == "wait") return Wait(*words);
  // "await METHOD ARGS": the call, then its ending (the answering event, a time-out, a drop).
  const bool await = command == "await" && words->size() > 1;
  if (await) {
    words->erase(words->begin());
    name = (*words)[0].text;
  }
  const trax::MethodInfo* method = FindMethodLoose(name);
  if (!method) {
    static const std::vector<std::string> names = MethodAndCommandNames();
    const std::string near = NearestName(name, names);
    Say("error: unknown method " + name + (near.empty() ? "" : "; did you mean " + near + "?") +
        " (help lists the methods)");
    return Done();
  }
  if (CallMethod(*method, *words, await)) return;
  Done();
}

bool ShellSession::CallMethod(const trax::MethodInfo& method, const std::vector<Word>& words,
                              bool await) {
  const std::string name(method.name);
  const std::size_t given = words.size() - 1;
  if (given > method.paramCount) {
    Say("error: " + name + " takes at most " + std::to_string(method.paramCount) +
        (method.paramCount == 1 ? " argument" : " arguments") + "; usage: " + Signature(method));
    return false;
  }
  std::vector<trax::Value> args;
  for (std::size_t i = 0; i < given; ++i) {
    const trax::ParamInfo& p = method.params[i];
    std::string why;
    auto v = FromWord(p.type, words[i + 1], why);
    if (!v) {
      Say("error: " + name + " " + std::string(p.name) + ": " + why);
      return false;
    }
    args.push_back(std::move(*v));
  }
  for (std::size_t i = given; i < method.paramCount; ++i) {
    if (!trax::IsOptional(method.params[i].mode)) {
      Say("error: " + name + ": missing " + std::string(method.params[i].name) +
          "; usage: " + Signature(method));
      return false;
    }
  }

  struct Waiting {
    std::optional<std::string> ending;
    bool answered = false;
  };
  auto waiting = std::make_shared<Waiting>();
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
    Say(std::string("error: ") + e.what());
    return false;
  }

  std::string out = name;
  switch (method.result) {
    case trax::ResultType::Byte: {
      auto code = std::get<trax::Byte>(result);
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
  // An event that arrives while the prompt waits for input goes on a line of its own, and
  // the prompt follows it again.
  const bool reprompt = Before();
  Say(out);
  After(reprompt);
}

bool ShellSession::Before() {
  const bool reprompt = promptShown_;
  // The editor's prompt line is cleared and drawn again after the output; a plain prompt
  // gets a line end.
  if (reprompt) std::cout << (editor_ ? "\r\x1b[K" : "\n") << std::flush;
  promptShown_ = false;
  return reprompt;
}

void ShellSession::After(bool reprompt) {
  if (!reprompt) return;
  if (editor_) {
    promptShown_ = true;
    editor_->Redraw();
  } else {
    Prompt();
  }
}

void ShellSession::HandleTrace(const trax::FrameTrace& frame) {
  // On standard error, beside the answers and events; the prompt follows it again as after
  // an event.
  const bool reprompt = Before();
  std::cerr << TraceLine(frame, Millis(frame.time)) << "\n" << std::flush;
  After(reprompt);
}

void ShellSession::Help(const std::vector<Word>& words) {
  std::ostringstream s;
  if (words.size() >= 2) {
    for (std::size_t w = 1; w < words.size(); ++w) {
      const std::string& name = words[w].text;
      if (const trax::MethodInfo* m = FindMethodLoose(name)) {
        s << Signature(*m) << "\n";
        for (std::size_t i = 0; i < m->paramCount; ++i) {
          const trax::ParamInfo& p = m->params[i];
          s << "  " << p.name << "  " << TypeName(p.type);
          if (trax::IsByRef(p.mode)) s << ", by reference";
          if (trax::IsOptional(p.mode)) s << ", optional (default " << ShowDefault(p) << ")";
          s << "\n";
        }
        if (m->paramCount == 0) s << "  no parameters\n";
      } else if (const trax::EventInfo* e = FindEventLoose(name)) {
        s << "event " << EventSignature(*e) << "\n";
      } else {
        s << "error: no method or event named " << name << "\n";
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
  s << "Commands:\n"
       "  help [NAME]  this list, or one method or event\n"
       "  wait MS      let the control run for MS milliseconds (events show meanwhile)\n"
       "  await NAME ...  call NAME, then wait for its ending: the answering event, a time-out\n"
       "               or a drop\n"
       "  quit, exit   close the link and leave (so does the end of input)\n"
       "  # ...        a comment\n"
       "Names of methods, events and commands are case-insensitive (testnodelink calls\n"
       "TestNodeLink).";
  if (editor_) s << " Tab completes a name; the arrows recall earlier lines, kept across runs.";
  s << "\n";
  s << kArgumentForms;
  Say(s.str());
}

void ShellSession::Wait(const std::vector<Word>& words) {
  std::optional<long long> ms;
  if (words.size() == 2) ms = ParseNumber(words[1].text);
  if (!ms || *ms < 0 || *ms > kMaxWaitMs) {
    Say("error: usage: wait MS (0 to " + std::to_string(kMaxWaitMs) + ")");
    return Done();
  }
  loop_.After(std::chrono::milliseconds(*ms), [this] {
    if (!ending_) Done();
  });
}

}  // namespace traxctl
