// What the library takes from the system outside its Asio platform: the code page tables of
// glibc's iconv and the names of the serial ports.
#include <iconv.h>

#include <cerrno>
#include <stdexcept>

#include "platform/code_page.h"
#include "platform/serial_settings.h"

namespace trax::platform {

namespace {

struct IconvHandle {
  iconv_t cd;
  IconvHandle(const char* to, const char* from) : cd(iconv_open(to, from)) {}
  ~IconvHandle() {
    if (cd != reinterpret_cast<iconv_t>(-1)) iconv_close(cd);
  }
  bool ok() const { return cd != reinterpret_cast<iconv_t>(-1); }
};

}  // namespace

std::array<std::optional<char32_t>, 256> SingleByteTable(const std::string& name) {
  // iconv reads an empty name as the charset of the process's locale, which is no choice of
  // the host's and differs from one machine to the next.
  if (name.empty()) throw std::invalid_argument("no code page named");
  IconvHandle h("UTF-32LE", name.c_str());
  if (!h.ok()) throw std::invalid_argument("unknown code page: " + name);
  std::array<std::optional<char32_t>, 256> table{};
  for (int b = 0; b < 256; ++b) {
    iconv(h.cd, nullptr, nullptr, nullptr, nullptr);  // reset any shift state
    char in = static_cast<char>(b);
    unsigned char out[16];
    char* inp = &in;
    char* outp = reinterpret_cast<char*>(out);
    std::size_t inLeft = 1, outLeft = sizeof out;
    std::size_t r = iconv(h.cd, &inp, &inLeft, &outp, &outLeft);
    if (r == static_cast<std::size_t>(-1) && errno == EINVAL)
      throw std::invalid_argument("not a single-byte code page: " + name);
    // A converter that composes characters (CP1258) holds a base letter back until it sees
    // the next byte; the flush hands it out.
    if (r != static_cast<std::size_t>(-1) &&
        iconv(h.cd, nullptr, nullptr, &outp, &outLeft) == static_cast<std::size_t>(-1))
      r = static_cast<std::size_t>(-1);
    std::size_t produced = sizeof out - outLeft;
    if (r == static_cast<std::size_t>(-1) || inLeft != 0 || produced != 4) continue;
    table[b] = static_cast<char32_t>(out[0] | (out[1] << 8) | (out[2] << 16) |
                                     (static_cast<unsigned>(out[3]) << 24));
  }
  return table;
}

std::string SystemCodePageName() {
  return "CP1252";
}

std::string DefaultSerialDevice(unsigned portNo) {
  return "/dev/ttyS" + std::to_string(static_cast<int>(portNo) - 1);
}

}  // namespace trax::platform
