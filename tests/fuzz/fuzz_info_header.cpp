// The info-header scan over any image and any length, including lengths
// below 0 and beyond the 32 KB buffer: it reads nothing outside the buffer,
// and its record, label texts and acceptance agree with a straightforward
// reading of the header layout.
//
// Input: byte 0 picks how the length is formed (values 0-3: the raw int32 in
// bytes 1-4, anything else: bytes 1-2 as a length within 0..32768); bytes
// 5-6 give the offset at which the rest of the input is placed in an
// otherwise zero buffer; bytes 7-25 are what m_Info holds beforehand.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "firmware/info_header.h"
#include "fuzz_support.h"

namespace {

constexpr std::size_t kPreamble = 7 + FirmwareInfo::kSize;

std::uint8_t At(const ImageBuffer& image, long pos) {
  return pos >= 0 && pos < kImageBufferSize ? image[static_cast<std::size_t>(pos)] : 0;
}

int Bcd(std::uint8_t b) { return (b >> 4) * 10 + (b & 0x0F); }

std::string Printf(const char* format, auto... args) {
  char text[128];
  const int n = std::snprintf(text, sizeof text, format, args...);
  FUZZ_CHECK(n >= 0 && n < static_cast<int>(sizeof text));
  return std::string(text, static_cast<std::size_t>(n));
}

struct Expected {
  bool found = false;
  std::uint8_t record[FirmwareInfo::kSize] = {};
  std::string hwId;
  std::string firmware;
};

Expected Reference(const ImageBuffer& image, std::int32_t imageLen) {
  Expected e;
  const long len = std::clamp<long>(imageLen, 0, kImageBufferSize);
  const std::string_view loaded(reinterpret_cast<const char*>(image.data()), static_cast<std::size_t>(len));
  const std::size_t at = loaded.find(std::string_view("\x03\x5A\x3C\x7C", 4));
  if (at == std::string_view::npos) return e;
  const long tag = static_cast<long>(at);
  e.found = true;
  for (int i = 0; i < FirmwareInfo::kSize; ++i) e.record[i] = At(image, tag - 12 + i);
  for (long j = 0; j < 16; ++j) {
    const long block = tag - 32 + j;
    if (At(image, block) == 0x02 && At(image, block + 6) == 0x24) {
      for (int i = 0; i < 8; ++i) e.record[i] = At(image, block + i);
      break;
    }
  }
  const std::uint8_t* r = e.record;
  const unsigned vendor = r[13] * 256u + r[14];
  const unsigned product = r[15] * 256u + r[16];
  e.hwId = Printf(" VID_%04X / PID_%04X / Rev_%c", vendor, product, static_cast<char>(r[17] + 0x41));
  if (r[7] == 0) {
    e.firmware = " ??";
  } else if (product == 0x7C10 || product == 0x7C2A) {
    e.firmware =
        Printf(" %d.%d.%02X%02X.%02d (20%02d / %02d / %02d)", r[7] >> 4, r[7] & 0x0F, unsigned{image[0x2E39]},
               unsigned{image[0x2E3A]}, int{r[18]}, Bcd(r[3]), Bcd(r[2]), Bcd(r[1]));
  } else {
    e.firmware = Printf(" %d.%d.%02d (20%02d / %02d / %02d)", r[7] >> 4, r[7] & 0x0F, int{r[18]}, Bcd(r[3]),
                        Bcd(r[2]), Bcd(r[1]));
  }
  return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < kPreamble) return 0;
  std::int32_t imageLen = 0;
  if (data[0] < 4) {
    std::uint32_t raw = 0;
    std::memcpy(&raw, data + 1, sizeof raw);
    imageLen = static_cast<std::int32_t>(raw);
  } else {
    imageLen = (data[1] << 8 | data[2]) % (kImageBufferSize + 1);
  }
  const std::size_t offset = (data[5] << 8 | data[6]) % kImageBufferSize;

  // On the heap, sized exactly, so a read past its end meets a red zone.
  auto image = std::make_unique<ImageBuffer>();
  image->fill(0);
  const std::size_t count = std::min(size - kPreamble, static_cast<std::size_t>(kImageBufferSize) - offset);
  std::memcpy(image->data() + offset, data + kPreamble, count);

  FirmwareInfo info;
  std::memcpy(info.bytes.data(), data + 7, FirmwareInfo::kSize);

  const HeaderScanResult got = ScanFirmwareHeader(*image, imageLen, info);
  const Expected want = Reference(*image, imageLen);

  FUZZ_CHECK(got.found == want.found);
  FUZZ_CHECK(std::memcmp(info.bytes.data(), want.record, FirmwareInfo::kSize) == 0);
  // The tag carries the vendor ID, so exactly the images with a tag pass.
  FUZZ_CHECK(got.accepted == want.found);
  if (want.found) {
    FUZZ_CHECK(info.VendorId() == 0x5A3C);
    FUZZ_CHECK((info.ProductId() >> 8) == 0x7C);
    FUZZ_CHECK(got.hwIdText == want.hwId);
    FUZZ_CHECK(got.firmwareText == want.firmware);
  } else {
    FUZZ_CHECK(got.hwIdText.empty() && got.firmwareText.empty());
  }
  return 0;
}
