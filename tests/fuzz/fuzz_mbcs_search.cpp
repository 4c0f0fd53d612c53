// The multibyte searches behind the shown file name (the part after the last
// backslash) and the '#' fields of a HID path: over any bytes, in the C
// locale and in a double-byte code page, the answer is -1 or the index of
// the character at a character start, and it is the last (or first) one.
//
// Input: byte 0 picks the character searched for, bytes 1-2 the start index
// of the forward search; the rest is the text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_support.h"
#include "platform/mbcs.h"

namespace {

bool g_haveGbk = false;

constexpr char kSearched[] = {'\\', '#', '/', '.', ':'};

void CheckOne(std::string_view text, char ch, int from, fuzz::CodePage cp) {
  const int last = platform::FindLastChar(text, ch);
  FUZZ_CHECK(last >= -1 && last < static_cast<int>(text.size()));
  if (last >= 0) {
    FUZZ_CHECK(text[static_cast<std::size_t>(last)] == ch);
    FUZZ_CHECK(fuzz::RefIsBoundary(text, static_cast<std::size_t>(last), 0, cp));
  }
  FUZZ_CHECK(last == fuzz::RefFindLast(text, ch, cp));

  const int first = platform::FindCharFrom(text, ch, from);
  FUZZ_CHECK(first >= -1 && first < static_cast<int>(text.size()));
  if (first >= 0) {
    FUZZ_CHECK(first >= from);
    FUZZ_CHECK(text[static_cast<std::size_t>(first)] == ch);
    FUZZ_CHECK(
        fuzz::RefIsBoundary(text, static_cast<std::size_t>(first), static_cast<std::size_t>(from), cp));
  }
  FUZZ_CHECK(first == fuzz::RefFindFrom(text, ch, from, cp));
  // Searching from the start finds the first one, which is never after the last.
  const int head = platform::FindCharFrom(text, ch, 0);
  FUZZ_CHECK((head < 0) == (last < 0));
  FUZZ_CHECK(head <= last);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_haveGbk = fuzz::SetUpCodePages();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const char ch = kSearched[data[0] % sizeof kSearched];
  // Mostly inside the text, sometimes past it or negative.
  int from = static_cast<std::int16_t>(data[1] << 8 | data[2]);
  const std::string_view text(reinterpret_cast<const char*>(data + 3), size - 3);
  if (from > 0 && !text.empty() && (data[1] & 0x40) == 0) from %= static_cast<int>(text.size()) + 1;

  fuzz::UseCodePage(fuzz::CodePage::kC);
  CheckOne(text, ch, from, fuzz::CodePage::kC);
  if (g_haveGbk) {
    fuzz::UseCodePage(fuzz::CodePage::kGbk);
    CheckOne(text, ch, from, fuzz::CodePage::kGbk);
    fuzz::UseCodePage(fuzz::CodePage::kC);
  }
  return 0;
}
