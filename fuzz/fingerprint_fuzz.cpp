// Instructions and data texts through the command translation, and packets through both
// answer translations.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "fingerprint/fp.h"

namespace fp = trax::fingerprint;

namespace {
// Aborting makes the fuzzer stop and keep the input that broke the invariant.
[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}
// The do/while makes the macro a single statement, so it can stand after an unbraced if, as the
// checks below use it.
#define CHECK(cond)           \
  do {                        \
    if (!(cond)) Fail(#cond); \
  } while (0)

const char* const kInstructions[] = {
    "00",    "01",      "02",    "03",      "04",    "05",    "08",    "10",    "16",    "22",
    "23",    "24",      "25",    "40",      "41",    "42",    "44",    "45",    "55",    "70",
    "71",    "72",      "73",    "74",      "75",    "76",    "77",    "80",    "81",    "82",
    ">>",    "D0",      "FF",    "FIM",     "FIM01", "FIM02", "FIM04", "FIM11", "FIM12", "FIM13",
    "FIM15", "FIM15HD", "FIM16", "FIM16HD", "FIM22", "FIM23", "FIM24", "FIM26", "FIM27", "FIM2E",
    "FIM2F", "FIM30",   "FIM31", "FIM33",   "FIM35", "FIM40", "FIM41", "FIM42", "FIM43", "FIM44",
    "FIM45", "FIM4A",   "FIM4B", "FIM65",   "FIM66", "FIM68", "FIMFF"};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  std::string ins;
  // Half the choices take a table entry, because random text would seldom spell one. The range
  // includes both ends, hence the - 1: 67 entries give indexes 0 to 66.
  if (in.ConsumeBool())
    ins = kInstructions[in.ConsumeIntegralInRange<std::size_t>(
        0, sizeof kInstructions / sizeof kInstructions[0] - 1)];
  else
    ins = in.ConsumeRandomLengthString(8);
  // Used twice: as the data text of the command and, further down, as a received packet.
  std::string body = in.ConsumeRandomLengthString(4000);

  // Filled beforehand so that a refused translation must clear the packet, not merely leave it
  // alone.
  std::string packet = "stale";
  bool ok = fp::TranslateFpCommand(ins, body, packet);
  if (!ok) CHECK(packet.empty());
  // The instruction ">>" passes the data through unchanged.
  if (ok && ins == ">>") CHECK(packet == body);

  // The same bytes as an answer packet.
  std::string name = "x", text = "x";
  // Both outputs start as "x", so a refusal that leaves either one untouched is caught.
  if (!fp::TranslateShortAnswer(body, name, text)) CHECK(name.empty() && text.empty());
  name = "x", text = "x";
  if (!fp::TranslateFimAnswer(body, name, text)) CHECK(name.empty() && text.empty());
  // Emptied first, so the name checked next can only come from TranslateAnswer, which must give
  // one for any bytes, even none.
  name.clear(), text.clear();
  fp::TranslateAnswer(body, name, text);
  CHECK(!name.empty());
  // The packets that the translator builds read back as answers without harm.
  if (ok) {
    fp::TranslateAnswer(packet, name, text);
    CHECK(!name.empty());
  }
  (void)fp::BlockToDateTime(body);
  (void)fp::DateTimeToBlock(body);
  return 0;
}
