// SHA-256 (FIPS 180-4) of a byte buffer, for the run journal's record of
// which image was written. Small inputs only (an image is at most 32 KiB),
// so one call over the whole buffer.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace fw {

// The digest as 64 lowercase hex digits.
std::string Sha256Hex(std::span<const std::uint8_t> data);

}  // namespace fw
