// Finding attached controllers among the system's present HID interfaces.
#pragma once

#include <cstdint>

#include "device/device.h"

struct ControllerID {
  std::uint16_t wVendorID;
  std::uint16_t wProductID;
};

// The model table. Row 0's vendor accepts every product of that vendor, so
// the product IDs of rows 0 to 3 never decide a match; which products can
// be upgraded is settled by identification.
inline constexpr ControllerID g_ControllerIDs[5] = {
    {0x5A3C, 0x7C40}, {0x5A3C, 0x7C41}, {0x5A3C, 0x7C60}, {0x5A3C, 0x7C10}, {0x4E17, 0x7C41},
};

// The match rule: the vendor of row 0 with any product, otherwise an exact
// (vendor, product) row.
bool IsControllerID(std::uint16_t vendorId, std::uint16_t productId);

// Walks the present HID interfaces in the system's order, opening each one
// briefly for its attributes, and writes each accepted one (path, vendor,
// product, version; nothing else) into records[0], records[1], ... Stops
// once `maximum` records are filled; the count is tested only after an
// interface was examined. Returns the number of records written, 0 when
// records is null or maximum is below 1.
int FindControllers(CDevice* records, int maximum);
