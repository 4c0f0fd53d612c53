// SHA-256 of an image, so a station's records name exactly which bytes were
// written. Portable: the Windows build has no system digest library here.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

// A digest fed piece by piece, for a file read in chunks.
class Sha256 {
 public:
  Sha256();
  void Update(std::span<const std::uint8_t> bytes);
  // Lowercase hex of everything fed so far; more may be fed afterwards.
  std::string HexDigest() const;

 private:
  std::array<std::uint32_t, 8> m_h;
  std::array<std::uint8_t, 64> m_block{};
  std::size_t m_pending = 0;  // bytes of m_block in use
  std::uint64_t m_length = 0;
};

// Lowercase hex SHA-256 of `bytes`.
std::string Sha256Hex(std::span<const std::uint8_t> bytes);
