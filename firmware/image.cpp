#include "firmware/image.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "firmware/sha256.h"
#include "platform/file.h"
#include "platform/resource.h"

int LoadFirmwareFromResource(ImageBuffer& m_Image, std::int32_t& m_nImageLen) {
  const platform::StoredResource* resource =
      platform::FindStoredResource(kFirmwareResourceType, kFirmwareResourceName);
  if (resource == nullptr) return 0;

  const std::size_t size = resource->size;
  constexpr auto kLenMax = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
  m_nImageLen = static_cast<std::int32_t>(std::min(size, kLenMax));
  if (size == 0 || size > static_cast<std::size_t>(kMaxImageSize) ||
      size < static_cast<std::size_t>(kMinImageSize))
    return 0;
  if (resource->data == nullptr) return 0;

  m_Image.fill(0);
  std::copy_n(resource->data, size, m_Image.begin());
  return 1;
}

FileLoadOutcome LoadFirmwareFromFile(const std::string& path, ImageBuffer& m_Image,
                                     std::int32_t& m_nImageLen) {
  return LoadFirmwareFromFile(path, m_Image, m_nImageLen, nullptr);
}

FileLoadOutcome LoadFirmwareFromFile(const std::string& path, ImageBuffer& m_Image, std::int32_t& m_nImageLen,
                                     ImageFileFacts* whole) {
  if (whole != nullptr) *whole = ImageFileFacts{};
  platform::ReadOnlyFile file;
  if (!file.Open(path)) return FileLoadOutcome::CannotOpen;

  m_Image.fill(0);
  const platform::FileReadResult read = file.Read(m_Image);
  m_nImageLen = static_cast<std::int32_t>(read.bytes);  // at most kImageBufferSize
  if (whole != nullptr) {
    Sha256 digest;
    digest.Update(std::span<const std::uint8_t>(m_Image.data(), read.bytes));
    std::uint64_t length = read.bytes;
    bool failed = read.failed;
    // The rest of a longer file, in pieces, for its digest only.
    if (!failed && read.bytes == m_Image.size()) {
      std::vector<std::uint8_t> piece(64 * 1024);
      while (length <= kMaxDigestedFileSize) {
        const platform::FileReadResult more = file.Read(piece);
        digest.Update(std::span<const std::uint8_t>(piece.data(), more.bytes));
        length += more.bytes;
        if (more.failed) failed = true;
        if (more.failed || more.bytes < piece.size()) break;
      }
    }
    if (!failed && length <= kMaxDigestedFileSize) {
      whole->known = true;
      whole->length = length;
      whole->sha256 = digest.HexDigest();
    }
  }
  file.Close();

  // A failed read ends like a short file: the caller then refuses the
  // image, so the partly filled buffer is never written to a controller.
  if (read.failed || m_nImageLen < kMinImageSize) return FileLoadOutcome::TooShort;
  return FileLoadOutcome::Loaded;
}

void MergeCalibration(ImageBuffer& m_Image, std::span<const std::uint8_t> config, std::int32_t firmwareSize,
                      std::int32_t configSize) {
  constexpr std::int64_t kFirstCopied = 80;  // lowest configuration byte carried over
  constexpr std::int64_t kEndCopied = 512;   // one past the highest
  if (config.size() < static_cast<std::size_t>(kEndCopied)) return;
  // 64-bit so that no pair of int32 sizes can wrap into a valid-looking base.
  const std::int64_t base = std::int64_t{firmwareSize} - std::int64_t{configSize};
  if (base + kFirstCopied < 0 || base + kEndCopied > kImageBufferSize) return;

  auto copy = [&](std::size_t first, std::size_t count) {
    std::copy_n(config.begin() + first, count, m_Image.begin() + (base + static_cast<std::int64_t>(first)));
  };
  copy(80, 3);     // bytes 80..82
  copy(128, 384);  // bytes 128..511
}
