// The firmware image buffer of the upgrade window and the ways of filling
// it: the image stored in the program (resource "FW_FILE", 143) and a file
// the operator chooses; and the calibration merge that copies the
// controller's calibration into the image just before it is written.
//
// The window owns the buffer and its length and passes them in, so all of
// this runs without a window. The functions change only the buffer and the
// length; the caller sets the status message.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

inline constexpr int kImageBufferSize = 0x8000;
using ImageBuffer = std::array<std::uint8_t, kImageBufferSize>;

// Accepted image sizes, for both sources.
inline constexpr int kMinImageSize = 0x2000;
inline constexpr int kMaxImageSize = kImageBufferSize;

inline constexpr char kFirmwareResourceType[] = "FW_FILE";
inline constexpr int kFirmwareResourceName = 143;

// Loads the stored image. 1 when it was copied into m_Image (zero-filled
// first); 0 when it is missing, outside 0x2000..0x8000 bytes or cannot be
// loaded. Once the resource is found its size is stored in m_nImageLen
// before it is tested (saturated to the largest int32 should it not fit),
// so a failure may leave the length at the resource's size; the buffer is
// then unchanged.
int LoadFirmwareFromResource(ImageBuffer& m_Image, std::int32_t& m_nImageLen);

enum class FileLoadOutcome { CannotOpen, TooShort, Loaded };

// Loads an image file: at most 0x8000 bytes from its start.
// CannotOpen: missing, refused, not a regular file or open for writing
//   elsewhere; buffer and length unchanged.
// TooShort: fewer than 0x2000 bytes, or the read failed part way (the
//   buffer must not be written then); the buffer holds the bytes that
//   arrived after its zero fill, m_nImageLen their count.
// Loaded: m_nImageLen is the count (0x8000 for longer files).
FileLoadOutcome LoadFirmwareFromFile(const std::string& path, ImageBuffer& m_Image,
                                     std::int32_t& m_nImageLen);

// The whole file an image was loaded from, for a station's records: a
// release file's digest, which names it even when only its first 0x8000
// bytes fit the buffer.
struct ImageFileFacts {
  bool known = false;        // the whole file was read, up to kMaxDigestedFileSize
  std::uint64_t length = 0;  // bytes in the file
  std::string sha256;        // lowercase hex of all of them
};

// Files past this are not read to their end for a digest (a wrong pick,
// not a firmware): `known` stays false.
inline constexpr std::uint64_t kMaxDigestedFileSize = 16ull << 20;

// The same load, and when `whole` is given, the length and SHA-256 of the
// whole file from the same open (so they describe the bytes loaded),
// filled whenever the file could be opened and read to its end.
FileLoadOutcome LoadFirmwareFromFile(const std::string& path, ImageBuffer& m_Image, std::int32_t& m_nImageLen,
                                     ImageFileFacts* whole);

// Copies configuration bytes 80..82 and 128..511 to the same places of
// the image's configuration area, which starts at firmwareSize -
// configSize. `config` is the controller's configuration block. Sizes
// that would put a copied byte outside the buffer, or a config shorter
// than 512 bytes, change nothing.
void MergeCalibration(ImageBuffer& m_Image, std::span<const std::uint8_t> config, std::int32_t firmwareSize,
                      std::int32_t configSize);
