// SHA-256 of an image, so a station's records name exactly which bytes were
// written. Portable: the Windows build has no system digest library here.
#pragma once

#include <cstdint>
#include <span>
#include <string>

// Lowercase hex SHA-256 of `bytes`.
std::string Sha256Hex(std::span<const std::uint8_t> bytes);
