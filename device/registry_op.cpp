#include "device/registry_op.h"

#include <string_view>
#include <utility>

#include "platform/mbcs.h"

namespace {

constexpr std::string_view kKeyPrefix = "System\\CurrentControlSet\\Enum\\HID\\";
constexpr std::string_view kKeySuffix = "\\Device Parameters";

// count characters from start; a negative start counts from 0, a negative
// count takes nothing, and the piece stops at the end of the text.
std::string Piece(std::string_view text, int start, int count) {
  if (start < 0) start = 0;
  if (count < 0) count = 0;
  if (static_cast<std::size_t>(start) >= text.size()) return {};
  return std::string(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(count)));
}

}  // namespace

void CRegistryOp::SetDevicePath(const std::string& path) {
  // The search starts at index 1, so a '#' in front of the path is passed
  // over. Paths with fewer '#' give empty or shifted segments; that is the
  // rule, not an error.
  const int a = platform::FindCharFrom(path, '#', 1);
  const int b = platform::FindCharFrom(path, '#', a + 1);
  const std::string segment1 = Piece(path, a + 1, b - a - 1);
  const int d = platform::FindCharFrom(path, '#', b + 1);
  const std::string segment2 = Piece(path, b + 1, d - b - 1);

  std::string key;
  key.reserve(kKeyPrefix.size() + segment1.size() + 1 + segment2.size() + kKeySuffix.size());
  key.append(kKeyPrefix).append(segment1).append(1, '\\').append(segment2).append(kKeySuffix);
  m_strKeyPath = std::move(key);
}

bool CRegistryOp::Open(platform::RegRoot root) {
  Close();
  platform::RegKey key = 0;
  if (!platform::Registry().OpenKey(root, m_strKeyPath, platform::kKeyAllAccess, key)) {
    m_hKey = 0;
    return false;
  }
  m_hKey = key;
  return true;
}

bool CRegistryOp::Close() {
  if (m_hKey == 0) return false;
  const bool closed = platform::Registry().CloseKey(m_hKey);
  m_hKey = 0;
  return closed;
}
