// The model-family table and the BCD decoding of identification.
#pragma once

#include <cstdint>

struct ModelFamily {
  std::uint8_t family = 0;  // 0 allows neither configuration read nor firmware write
  std::int32_t firmwareSize = 0;
  std::int32_t configSize = 0;
  std::int32_t packetSize = 32;
};

// The family and sizes of a product ID, from the model table
// (models/models.h); product IDs no row names fall under family 2 with
// 0x3000 firmware bytes.
ModelFamily ModelFamilyOf(std::uint16_t productId);

// (high nibble x 10) + low nibble in 8 bits, nibbles not tested for digits:
// 0x27 -> 27, 0x1A -> 20, 0xFF -> 165.
std::uint8_t BcdToByte(std::uint8_t bcd);
