// Standard input on Windows: blocking reads of the standard input handle (pipe, file or
// console). A read cannot be woken; the reader thread is left to end with the process.
#include <windows.h>

#include <string>

#include "tools/traxctl/line_reader.h"

namespace traxctl {

namespace {

// The system's text of an error number, without its line end.
std::string ErrorText(DWORD number) {
  char* text = nullptr;
  DWORD n = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, number, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string out = n > 0 && text ? std::string(text, n) : std::string();
  if (text) LocalFree(text);
  while (!out.empty() &&
         (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.'))
    out.pop_back();
  return (out.empty() ? "error" : out) + " (" + std::to_string(number) + ")";
}

}  // namespace

StandardInput::StandardInput() = default;
StandardInput::~StandardInput() = default;

long StandardInput::Read(char* buf, std::size_t size, std::string& why) {
  HANDLE h = GetStdHandle(STD_INPUT_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) {
    why = "there is none";
    return kFailed;
  }
  DWORD mode = 0;
  const bool console = GetConsoleMode(h, &mode) != 0;
  while (true) {
    DWORD n = 0;
    SetLastError(ERROR_SUCCESS);
    if (ReadFile(h, buf, static_cast<DWORD>(size), &n, nullptr)) {
      if (n > 0) return static_cast<long>(n);
      // Ctrl+C ends a console read with nothing read; the console's control handler hands it
      // on as an interrupt, and the input goes on. Ctrl+Z at the start of a console line, a
      // file's end, a pipe whose writer closed it (as Wine tells it) and the null device read
      // nothing: the end of input.
      if (console && GetLastError() == ERROR_OPERATION_ABORTED) continue;
      return 0;
    }
    const DWORD e = GetLastError();
    // A pipe whose writer closed it, as Windows tells it.
    if (e == ERROR_BROKEN_PIPE || e == ERROR_HANDLE_EOF) return 0;
    if (e == ERROR_OPERATION_ABORTED && console) continue;
    why = ErrorText(e);
    return kFailed;
  }
}

void StandardInput::Wake() {}

bool StandardInput::Wakes() const {
  return false;
}

}  // namespace traxctl
