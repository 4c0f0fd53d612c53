// The 19-byte info header that every firmware image carries, found by the
// tag 03 5A 3C 7C at no fixed place, and the two label lines and the
// acceptance derived from it.
//
// Record layout (T = offset of the tag in the image):
//   0      T-12  first byte of the date and version block (0x02)
//   1..3   T-11  day, month, year after 2000, each BCD
//   4..6   T-8   carried (byte 6 is 0x24 in a block the alternative search takes)
//   7      T-5   version: major in the high nibble, minor in the low; 0 = none
//   8..11  T-4   carried
//   12..16 T     tag 03, vendor ID 5A 3C, product ID 7C xx (big-endian)
//   17     T+5   hardware revision, 0 = 'A'
//   18     T+6   build number
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "firmware/image.h"

struct FirmwareInfo {
  static constexpr int kSize = 19;
  std::array<std::uint8_t, kSize> bytes{};

  // BCD as the controller firmware writes it, decoded as high nibble * 10 +
  // low nibble without checking the nibbles (0x1A gives 20, 0xFF 165).
  int Day() const { return Bcd(bytes[1]); }
  int Month() const { return Bcd(bytes[2]); }
  int Year() const { return Bcd(bytes[3]); }  // after 2000
  int Major() const { return bytes[7] >> 4; }
  int Minor() const { return bytes[7] & 0x0F; }
  bool HasVersion() const { return bytes[7] != 0; }
  std::uint16_t VendorId() const { return static_cast<std::uint16_t>(bytes[13] << 8 | bytes[14]); }
  std::uint16_t ProductId() const { return static_cast<std::uint16_t>(bytes[15] << 8 | bytes[16]); }
  // 'A' for 0, 'B' for 1, ...; the code wraps at 256 like an 8-bit char.
  char RevisionLetter() const { return static_cast<char>(static_cast<std::uint8_t>(bytes[17] + 0x41)); }
  int Build() const { return bytes[18]; }

 private:
  static int Bcd(std::uint8_t b) { return (b >> 4) * 10 + (b & 0x0F); }
};

inline constexpr std::uint16_t kAcceptedVendorId = 0x5A3C;

struct HeaderScanResult {
  bool found = false;        // the tag was found; the two texts are set only then
  bool accepted = false;     // vendor ID 0x5A3C: the image may be written
  std::string hwIdText;      // label beside "HW ID :", e.g. " VID_5A3C / PID_7C60 / Rev_C"
  std::string firmwareText;  // label beside "Firmware :", e.g. " 2.1.12 (2011 / 03 / 15)"
};

// Clears m_Info, finds the first tag whose four bytes lie below imageLen,
// fills m_Info (taking the date and version block from the alternative
// place T-32+j, smallest j in 0..15, where one starts with 0x02 and has
// 0x24 six bytes on), and formats the label texts. The caller shows the
// texts when found, and the refusal message when not accepted.
//
// imageLen is clamped to 0..kImageBufferSize. Record positions that fall
// before the start of the buffer or at or after its end read as zero;
// positions inside the buffer read the buffer, also beyond imageLen
// (a load leaves those bytes zero).
HeaderScanResult ScanFirmwareHeader(const ImageBuffer& image, std::int32_t imageLen, FirmwareInfo& m_Info);
