// Standard input on Windows: blocking reads of the standard input handle (pipe, file or
// console). A read cannot be woken; the reader thread is left to end with the process.
#include <windows.h>

#include "tools/traxctl/line_reader.h"

namespace traxctl {

StandardInput::StandardInput() = default;
StandardInput::~StandardInput() = default;

long StandardInput::Read(char* buf, std::size_t size) {
  HANDLE h = GetStdHandle(STD_INPUT_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return 0;
  DWORD n = 0;
  // A broken pipe is the end of input, as is any other failure.
  if (!ReadFile(h, buf, static_cast<DWORD>(size), &n, nullptr)) return 0;
  return static_cast<long>(n);
}

void StandardInput::Wake() {}

bool StandardInput::Wakes() const {
  return false;
}

}  // namespace traxctl
