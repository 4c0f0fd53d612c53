// The device-parameters key path derived from any HID interface path, in the
// C locale and in a double-byte code page: it always has the HID branch in
// front and "\Device Parameters" at the end, its two segments are pieces of
// the path, and they are the second and third '#' fields as the rule counts
// them (first search from index 1, whole characters only).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "device/registry_op.h"
#include "fuzz_support.h"

namespace {

bool g_haveGbk = false;

constexpr std::string_view kPrefix = "System\\CurrentControlSet\\Enum\\HID\\";
constexpr std::string_view kSuffix = "\\Device Parameters";

std::string RefPiece(std::string_view text, int start, int count) {
  if (start < 0) start = 0;
  if (count < 0) count = 0;
  if (static_cast<std::size_t>(start) >= text.size()) return {};
  return std::string(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(count)));
}

void CheckOne(const std::string& path, fuzz::CodePage cp) {
  CRegistryOp op;
  op.m_strKeyPath = "left over from an earlier path";
  op.SetDevicePath(path);
  const std::string& key = op.m_strKeyPath;

  FUZZ_CHECK(key.size() >= kPrefix.size() + 1 + kSuffix.size());
  FUZZ_CHECK(std::string_view(key).starts_with(kPrefix));
  FUZZ_CHECK(std::string_view(key).ends_with(kSuffix));
  FUZZ_CHECK(op.m_hKey == 0);

  const int a = fuzz::RefFindFrom(path, '#', 1, cp);
  const int b = fuzz::RefFindFrom(path, '#', a + 1, cp);
  const std::string segment1 = RefPiece(path, a + 1, b - a - 1);
  const int d = fuzz::RefFindFrom(path, '#', b + 1, cp);
  const std::string segment2 = RefPiece(path, b + 1, d - b - 1);

  // The segments are contiguous pieces of the input...
  FUZZ_CHECK(segment1.empty() || path.find(segment1) != std::string::npos);
  FUZZ_CHECK(segment2.empty() || path.find(segment2) != std::string::npos);
  // ...and exactly the ones between the prefix and the suffix.
  const std::string_view middle =
      std::string_view(key).substr(kPrefix.size(), key.size() - kPrefix.size() - kSuffix.size());
  FUZZ_CHECK(middle.size() == segment1.size() + 1 + segment2.size());
  FUZZ_CHECK(middle.substr(0, segment1.size()) == segment1);
  FUZZ_CHECK(middle[segment1.size()] == '\\');
  FUZZ_CHECK(middle.substr(segment1.size() + 1) == segment2);

  // A segment never holds a '#' that stands as a character of its own.
  FUZZ_CHECK(fuzz::RefFindFrom(segment1, '#', 0, cp) < 0);
  FUZZ_CHECK(fuzz::RefFindFrom(segment2, '#', 0, cp) < 0);

  // The same path again gives the same key: nothing of the earlier call stays.
  CRegistryOp again;
  again.SetDevicePath(path);
  FUZZ_CHECK(again.m_strKeyPath == key);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_haveGbk = fuzz::SetUpCodePages();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path(reinterpret_cast<const char*>(data), size);
  fuzz::UseCodePage(fuzz::CodePage::kC);
  CheckOne(path, fuzz::CodePage::kC);
  if (g_haveGbk) {
    fuzz::UseCodePage(fuzz::CodePage::kGbk);
    CheckOne(path, fuzz::CodePage::kGbk);
    fuzz::UseCodePage(fuzz::CodePage::kC);
  }
  return 0;
}
