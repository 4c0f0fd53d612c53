// What the tool knows about each controller model, in one table. A row per
// product range; the first row whose range holds a product ID is its model.
// Discovery matches controllers by g_ControllerIDs, identification takes
// the family, sizes and revision rule from here, and the image header's
// version line takes its format from here, by the image's product ID.
//
// To add a model: add a row above the catch-all, with the line saying why.
#pragma once

#include <cstdint>

enum class VersionFormat : std::uint8_t {
  Short,  // " M.m.BB (20YY / MM / DD)"
  Long,   // " M.m.XXYY.BB (...)": the image's bytes 0x2E39 and 0x2E3A join the build
};

// The revision a model reports, where it is not report 3's byte 5.
inline constexpr int kRevisionFromReport = -1;

struct ModelRow {
  std::uint16_t firstProduct;
  std::uint16_t lastProduct;
  std::uint8_t family;  // 0 allows neither configuration read nor firmware write
  std::int32_t firmwareSize;
  std::int32_t configSize;
  std::int32_t packetSize;
  int revision;  // kRevisionFromReport, or the fixed revision of the model
  VersionFormat versionFormat;
};

inline constexpr ModelRow kModelTable[] = {
    // 0x7C40..48: the first generation; its boot loader takes no firmware over HID.
    {0x7C40, 0x7C48, 0, 0, 0, 32, kRevisionFromReport, VersionFormat::Short},
    // 0x7C60: family 1, whose report 3 byte 5 does not hold the revision; every unit is revision 1.
    {0x7C60, 0x7C60, 1, 0x3000, 0x200, 32, 1, VersionFormat::Short},
    // 0x7C61..69: family 1, 12 KiB flash with a 512-byte configuration block.
    {0x7C61, 0x7C69, 1, 0x3000, 0x200, 32, kRevisionFromReport, VersionFormat::Short},
    // 0x7C11: the large part, 32 KiB flash and a 1 KiB block; its endpoint takes 24-byte packets.
    {0x7C11, 0x7C11, 2, 0x8000, 0x400, 24, kRevisionFromReport, VersionFormat::Short},
    // 0x7C10: family 2 whose images carry a two-byte build extension at 0x2E39.
    {0x7C10, 0x7C10, 2, 0x3000, 0x200, 32, kRevisionFromReport, VersionFormat::Long},
    // 0x7C2A: like 0x7C10, and its report 3 leaves the revision byte unset: revision 0.
    {0x7C2A, 0x7C2A, 2, 0x3000, 0x200, 32, 0, VersionFormat::Long},
    // Any other product: family 2 with the common 12 KiB layout.
    {0x0000, 0xFFFF, 2, 0x3000, 0x200, 32, kRevisionFromReport, VersionFormat::Short},
};

// The model row of a product ID (the catch-all row when no other matches).
constexpr const ModelRow& ModelOf(std::uint16_t productId) {
  for (const ModelRow& row : kModelTable) {
    if (productId >= row.firstProduct && productId <= row.lastProduct) return row;
  }
  return kModelTable[sizeof kModelTable / sizeof kModelTable[0] - 1];
}

// The controllers discovery accepts. Row 0's vendor accepts every product
// of that vendor, so the product IDs of rows 0 to 3 never decide a match;
// which products can be upgraded is settled by the model table above.
struct ControllerID {
  std::uint16_t wVendorID;
  std::uint16_t wProductID;
};

inline constexpr ControllerID g_ControllerIDs[5] = {
    {0x5A3C, 0x7C40}, {0x5A3C, 0x7C41}, {0x5A3C, 0x7C60}, {0x5A3C, 0x7C10}, {0x4E17, 0x7C41},
};
