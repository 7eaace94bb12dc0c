// The shell's line editor on libedit (BSD licence): emacs key bindings, a history file, Tab
// completion of the shell's words, output of other threads above the line being typed, and
// Ctrl+C that clears the line (twice on an empty line: the end of input).
#include <fcntl.h>
#include <histedit.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <iostream>
#include <mutex>
#include <system_error>

#include "tools/traxctl/line_editor.h"

namespace traxctl {

namespace {

// The character that the redraw pipe hands to libedit, bound to the redraw function: one that
// no key sends.
constexpr wchar_t kRedrawKey = 0x1E;  // ^^
// Ctrl+C: with the terminal's signal keys off while a line is edited, the key itself.
constexpr char kInterruptKey = 0x03;

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

class LibeditEditor final : public LineEditor {
 public:
  LibeditEditor(const std::string& prompt, const std::string& historyFile, Completions words)
      : prompt_(prompt), historyFile_(historyFile), words_(std::move(words)) {
    if (::pipe2(wake_, O_CLOEXEC) != 0 || ::pipe2(redraw_, O_CLOEXEC | O_NONBLOCK) != 0)
      throw std::system_error(errno, std::generic_category());
    // libedit reads multi-byte characters in the user's locale.
    std::setlocale(LC_CTYPE, "");
    history_ = history_init();
    HistEvent ev;
    history(history_, &ev, H_SETSIZE, 1000);
    history(history_, &ev, H_SETUNIQUE, 1);
    if (!historyFile_.empty()) history(history_, &ev, H_LOAD, historyFile_.c_str());
    el_ = el_init("traxctl", stdin, stdout, stderr);
    el_set(el_, EL_CLIENTDATA, this);
    el_set(el_, EL_EDITOR, "emacs");
    el_set(el_, EL_HIST, history, history_);
    el_set(el_, EL_PROMPT, &LibeditEditor::PromptOf);
    el_set(el_, EL_GETCFN, &LibeditEditor::GetChar);
    el_set(el_, EL_ADDFN, "traxctl-complete", "complete a name", &LibeditEditor::Complete);
    el_set(el_, EL_BIND, "^I", "traxctl-complete", nullptr);
    el_set(el_, EL_ADDFN, "traxctl-redraw", "show the line again", &LibeditEditor::RedrawFn);
    el_set(el_, EL_BIND, "^^", "traxctl-redraw", nullptr);
    // Ctrl+C clears the line instead of ending traxctl: the terminal hands it over as a key
    // while a line is edited (between lines, while a call runs, it interrupts as ever).
    el_set(el_, EL_SETTY, "-d", "-isig", nullptr);
    el_set(el_, EL_ADDFN, "traxctl-interrupt", "clear the line", &LibeditEditor::InterruptFn);
    el_set(el_, EL_BIND, "^C", "traxctl-interrupt", nullptr);
    el_source(el_, nullptr);  // the user's ~/.editrc, as every libedit program reads it
  }

  ~LibeditEditor() override {
    el_end(el_);
    history_end(history_);
    for (int fd : {wake_[0], wake_[1], redraw_[0], redraw_[1]}) ::close(fd);
  }

  EditedLine Read(std::size_t maxLine) override {
    maxLine_ = maxLine;
    overlong_ = false;
    interruptedEmpty_ = false;
    failed_.clear();
    {
      std::lock_guard lock(printMutex_);
      reading_ = true;
    }
    int count = 0;
    const char* got = el_gets(el_, &count);
    {
      // What came while the line was being finished goes below it.
      std::lock_guard lock(printMutex_);
      reading_ = false;
      WritePending();
    }
    if (!failed_.empty()) return {EditedLine::Kind::Failed, failed_};
    // Ctrl+D on an empty line, or woken: the end (the shell ends the prompt's line).
    if (!got || count <= 0) return {};
    if (overlong_) return {EditedLine::Kind::Overlong, {}};
    std::string line(got, static_cast<std::size_t>(count));
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    // The limit counts characters while they are typed, bytes here.
    if (line.size() > maxLine) return {EditedLine::Kind::Overlong, {}};
    if (line.find_first_not_of(" \t") != std::string::npos) {
      HistEvent ev;
      history(history_, &ev, H_ENTER, line.c_str());
      if (!historyFile_.empty()) history(history_, &ev, H_SAVE, historyFile_.c_str());
    }
    return {EditedLine::Kind::Line, std::move(line)};
  }

  void Wake() override {
    char c = 1;
    [[maybe_unused]] auto n = ::write(wake_[1], &c, 1);
  }

  void Print(const std::string& text, bool toError) override {
    std::lock_guard lock(printMutex_);
    if (!reading_) {
      Write(text, toError);
      return;
    }
    // The reader thread writes it, between two keys (GetChar), and draws the line again.
    pending_.push_back({text, toError});
    char c = 1;
    [[maybe_unused]] auto n = ::write(redraw_[1], &c, 1);
  }

 private:
  static LibeditEditor& Of(EditLine* el) {
    void* self = nullptr;
    el_get(el, EL_CLIENTDATA, &self);
    return *static_cast<LibeditEditor*>(self);
  }

  static char* PromptOf(EditLine* el) { return Of(el).prompt_.data(); }

  // One character of standard input; a redraw request reads as kRedrawKey; 0 at the end of
  // input, -1 once woken or when the terminal cannot be read (failed_ then says why). Once the
  // line holds maxLine_ characters, the characters up to the line end are dropped and the line
  // end alone is handed on, the line marked overlong.
  static int GetChar(EditLine* el, wchar_t* out) {
    LibeditEditor& self = Of(el);
    std::mbstate_t state{};
    while (true) {
      if (self.inPos_ < self.inLen_) {
        if (const int r = self.Take(el, self.inBuf_[self.inPos_++], out, state); r != 0) return r;
        continue;
      }
      pollfd fds[3] = {
          {STDIN_FILENO, POLLIN, 0}, {self.wake_[0], POLLIN, 0}, {self.redraw_[0], POLLIN, 0}};
      if (::poll(fds, 3, -1) < 0) {
        if (errno == EINTR) continue;
        return self.Failed("poll");
      }
      if (fds[1].revents != 0) return -1;
      if (fds[2].revents != 0) {
        char drain[64];
        while (::read(self.redraw_[0], drain, sizeof drain) > 0) {
        }
        if (self.PrintAbove(el) && !self.overlong_) {
          *out = kRedrawKey;
          return 1;
        }
      }
      if (fds[0].revents == 0) continue;
      ssize_t n = ::read(STDIN_FILENO, self.inBuf_, sizeof self.inBuf_);
      if (n == 0) return 0;
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return self.Failed("");
      }
      self.inPos_ = 0;
      self.inLen_ = static_cast<std::size_t>(n);
    }
  }

  // One byte of input: 1 with a character in out, 0 while more bytes are needed (of a
  // character, or up to the line end of an overlong line).
  int Take(EditLine* el, char c, wchar_t* out, std::mbstate_t& state) {
    const bool lineEnd = c == '\n' || c == '\r';
    if (c != kInterruptKey) interruptedEmpty_ = false;
    if (overlong_ || (!lineEnd && Full(el))) {
      overlong_ = true;
      if (!lineEnd) return 0;
      *out = L'\n';
      return 1;
    }
    const std::size_t r = std::mbrtowc(out, &c, 1, &state);
    if (r == static_cast<std::size_t>(-2)) return 0;  // more bytes of the character follow
    if (r == static_cast<std::size_t>(-1)) {
      *out = static_cast<unsigned char>(c);
      state = {};
    }
    return 1;
  }

  // Whether the line being edited holds maxLine_ characters already.
  bool Full(EditLine* el) const {
    const LineInfoW* li = el_wline(el);
    return static_cast<std::size_t>(li->lastchar - li->buffer) >= maxLine_;
  }

  // what: the call that failed, or none for the read itself.
  int Failed(const char* what) {
    failed_ = (*what ? std::string(what) + ": " : std::string()) + std::strerror(errno);
    return -1;
  }

  static unsigned char RedrawFn(EditLine*, int) { return CC_REDISPLAY; }

  // Under printMutex_: writes one text where the cursor is.
  static void Write(const std::string& text, bool toError) {
    FILE* f = toError ? stderr : stdout;
    std::fflush(toError ? stdout : stderr);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fflush(f);
  }

  // Under printMutex_: the texts that came while no line was edited.
  void WritePending() {
    for (const Pending& p : pending_) Write(p.text, p.toError);
    pending_.clear();
  }

  // The row of the cursor as libedit has drawn it, counted from the prompt's row.
  std::size_t CursorRow(EditLine* el) const {
    const LineInfoW* li = el_wline(el);
    int columns = 0;
    if (el_get(el, EL_GETTC, "co", &columns) != 0 || columns <= 0) columns = 80;
    return (prompt_.size() + static_cast<std::size_t>(li->cursor - li->buffer)) /
           static_cast<std::size_t>(columns);
  }

  // Before libedit draws the prompt and the line again (CC_REDISPLAY), from the row where the
  // cursor now is: libedit first goes up as many rows as its cursor was below the prompt, so
  // as many empty rows go before them.
  static std::string RowsForRedisplay(std::size_t cursorRow) {
    return std::string(cursorRow, '\n');
  }

  // Reader thread, between two keys: the texts that came meanwhile, above the prompt and the
  // line, which are cleared first (from the row of the prompt down) and then drawn again by
  // libedit. False when there was none.
  bool PrintAbove(EditLine* el) {
    std::lock_guard lock(printMutex_);
    if (pending_.empty()) return false;
    const std::size_t rows = CursorRow(el);
    std::string clear = "\r";
    if (rows > 0) clear += "\x1b[" + std::to_string(rows) + "A";
    clear += "\x1b[J";
    Write(clear, false);
    WritePending();
    Write(RowsForRedisplay(rows), false);
    return true;
  }

  // Ctrl+C: the line is left as it was shown, with ^C after it, and a new empty line begins;
  // on an empty line a second Ctrl+C in a row ends the input.
  static unsigned char InterruptFn(EditLine* el, int) {
    LibeditEditor& self = Of(el);
    const LineInfo* li = el_line(el);
    const bool empty = li->lastchar == li->buffer;
    if (empty && self.interruptedEmpty_) return CC_EOF;
    // The rest of the line after the cursor again, so that ^C comes after all of it.
    std::string shown(li->cursor, static_cast<std::size_t>(li->lastchar - li->cursor));
    shown += empty ? "^C  (Ctrl+C again or Ctrl+D to leave)\n" : "^C\n";
    shown += RowsForRedisplay(self.CursorRow(el));
    {
      std::lock_guard lock(self.printMutex_);
      Write(shown, false);
    }
    const LineInfoW* wide = el_wline(el);
    el_cursor(el, static_cast<int>(wide->lastchar - wide->cursor));
    el_deletestr(el, static_cast<int>(wide->lastchar - wide->buffer));
    self.interruptedEmpty_ = empty;
    return CC_REDISPLAY;
  }

  // Tab: the word before the cursor completed from the shell's words, in any letter case;
  // as far as every candidate agrees, and the candidates listed when that adds nothing.
  static unsigned char Complete(EditLine* el, int) {
    LibeditEditor& self = Of(el);
    const LineInfo* li = el_line(el);
    std::string before(li->buffer, static_cast<std::size_t>(li->cursor - li->buffer));
    const std::size_t start =
        before.find_last_of(" \t") == std::string::npos ? 0 : before.find_last_of(" \t") + 1;
    const std::string word = before.substr(start);
    const std::string head = before.substr(0, start);
    const std::vector<std::string>* pool = nullptr;
    const std::size_t firstWord = head.find_first_not_of(" \t");
    if (firstWord == std::string::npos) {
      pool = &self.words_.commands;
    } else {
      std::string first = head.substr(firstWord);
      first = Lower(first.substr(0, first.find_first_of(" \t")));
      // Whether the word is the second of the line.
      const bool second =
          head.find_first_not_of(" \t", head.find_first_of(" \t", firstWord)) == std::string::npos;
      if (first == "help" || first == "?")
        pool = &self.words_.names;  // help takes several names
      else if (first == "await" && second)
        pool = &self.words_.methods;
    }
    if (!pool) return CC_ERROR;
    const std::string lowered = Lower(word);
    std::vector<std::string> matches;
    for (const std::string& w : *pool)
      if (Lower(w).starts_with(lowered)) matches.push_back(w);
    if (matches.empty()) return CC_ERROR;
    // The longest beginning that every match shares, in the letter case of the first.
    std::string common = matches[0];
    for (const std::string& m : matches) {
      std::size_t k = 0;
      while (k < common.size() && k < m.size() &&
             Lower(common.substr(k, 1)) == Lower(m.substr(k, 1)))
        ++k;
      common.resize(k);
    }
    if (matches.size() == 1) common += ' ';
    if (common.size() > word.size() || (matches.size() == 1 && common != word)) {
      el_deletestr(el, static_cast<int>(word.size()));
      el_insertstr(el, common.c_str());
      return CC_REFRESH;
    }
    // Nothing to add: the candidates, then the line again.
    std::string list = "\n";
    for (const std::string& m : matches) list += m + "  ";
    list += "\n";
    std::fputs(list.c_str(), stdout);
    return CC_REDISPLAY;
  }

  std::string prompt_;
  std::string historyFile_;
  Completions words_;
  History* history_ = nullptr;
  EditLine* el_ = nullptr;
  int wake_[2] = {-1, -1};
  int redraw_[2] = {-1, -1};
  // Bytes read from the terminal and not yet handed to libedit (a paste comes in one read).
  char inBuf_[4096];
  std::size_t inPos_ = 0;
  std::size_t inLen_ = 0;
  // Of the Read in progress.
  std::size_t maxLine_ = 0;
  bool overlong_ = false;
  bool interruptedEmpty_ = false;  // the last key was Ctrl+C on an empty line
  std::string failed_;
  // Texts of Print waiting for the reader thread, and whether a Read edits a line.
  struct Pending {
    std::string text;
    bool toError;
  };
  std::mutex printMutex_;
  std::vector<Pending> pending_;
  bool reading_ = false;
};

}  // namespace

std::unique_ptr<LineEditor> MakeLineEditor(const std::string& prompt,
                                           const std::string& historyFile,
                                           Completions completions) {
  return std::make_unique<LibeditEditor>(prompt, historyFile, std::move(completions));
}

bool LineEditorWanted() {
  return ::isatty(STDIN_FILENO) == 1 && ::isatty(STDOUT_FILENO) == 1;
}

std::string DefaultHistoryFile() {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return {};
  return std::string(home) + "/.traxctl_history";
}

}  // namespace traxctl
