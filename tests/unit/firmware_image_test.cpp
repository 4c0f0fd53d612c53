// The two sources of the image buffer with their size rules, and the
// calibration merge.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "firmware/image.h"
#include "platform/resource.h"
#include "tests/unit/posix_compat.h"

namespace {

// A deterministic image of `size` bytes whose every byte is nonzero, so a
// zero in the buffer is always fill and never data.
std::vector<std::uint8_t> Pattern(std::size_t size, std::uint8_t seed) {
  std::vector<std::uint8_t> bytes(size);
  // The remainder is 0 to 254, so adding 1 gives 1 to 255. With seed 3 the bytes start 4, 35, 66,
  // and the sequence repeats after 255 bytes, so a copy shifted by a power of two would not match.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(1 + (i * 31 + seed) % 255);
  return bytes;
}

// Installs a resource table for the length of a scope and puts the former one back in the
// destructor, also when a failed assertion leaves the test early. The entries hold plain pointers,
// so the byte vectors must be declared before this object to outlive it.
class ScopedResources {
 public:
  explicit ScopedResources(std::vector<platform::StoredResource> table)
      : m_table(std::move(table)), m_previous(platform::ReplaceStoredResourcesForTesting(m_table)) {}
  ~ScopedResources() { platform::ReplaceStoredResourcesForTesting(m_previous); }

 private:
  // Must stay declared before m_previous: members are initialised in declaration order, and the
  // initialiser of m_previous already hands m_table over.
  std::vector<platform::StoredResource> m_table;
  std::span<const platform::StoredResource> m_previous;
};

// The window's two members, with a recognisable previous image in them.
struct Window {
  std::unique_ptr<ImageBuffer> image = std::make_unique<ImageBuffer>();
  // No image has a length of -7, so a load that leaves the length alone can be told from one that
  // stores 0.
  std::int32_t len = -7;
  Window() { image->fill(0xEE); }
  bool Untouched() const {
    return std::all_of(image->begin(), image->end(), [](std::uint8_t b) { return b == 0xEE; });
  }
};

// ---------------------------------------------------------------- resource

struct ResourceCase {
  const char* name;
  const char* type;
  int id;
  std::size_t size;
  bool hasData;
  int result;
  std::int32_t len;  // expected m_nImageLen afterwards; -7 = untouched
};

class ResourceLoad : public testing::TestWithParam<ResourceCase> {};

TEST_P(ResourceLoad, FollowsTheSizeRules) {
  const ResourceCase& c = GetParam();
  const std::vector<std::uint8_t> bytes = Pattern(c.hasData ? c.size : 0, 3);
  // An entry without data keeps its stated size but gets a null pointer, so the oversized case
  // needs no memory for its bytes.
  ScopedResources table({{c.type, c.id, c.hasData ? bytes.data() : nullptr, c.size}});
  Window w;

  EXPECT_EQ(LoadFirmwareFromResource(*w.image, w.len), c.result);
  EXPECT_EQ(w.len, c.len);
  if (c.result == 1) {
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), w.image->begin()));
    // Window filled the buffer with 0xEE, so zeros here were written by the load. At 0x8000 bytes
    // the range is empty.
    EXPECT_TRUE(
        std::all_of(w.image->begin() + c.size, w.image->end(), [](std::uint8_t b) { return b == 0; }));
  } else {
    EXPECT_TRUE(w.Untouched());
  }
}

// The low 32 bits are zero, so kHuge + 0x2000 cut to 32 bits would be 0x2000, the accepted
// minimum. The expected length is the largest int32 instead, which tells capping from cutting.
constexpr std::size_t kHuge = std::size_t{1} << 33;  // only its size is looked at
// Both limits are inclusive and tested from either side. Missing and OtherType differ from the
// wanted key in one part, id or type, and expect the length untouched; the other refusals still
// report a length.
INSTANTIATE_TEST_SUITE_P(
    Sizes, ResourceLoad,
    testing::Values(ResourceCase{"Missing", "FW_FILE", 144, 0x3000, true, 0, -7},
                    ResourceCase{"OtherType", "FW_FILES", 143, 0x3000, true, 0, -7},
                    ResourceCase{"Empty", "FW_FILE", 143, 0, true, 0, 0},
                    ResourceCase{"OneBelowMinimum", "FW_FILE", 143, 0x1FFF, true, 0, 0x1FFF},
                    ResourceCase{"Minimum", "FW_FILE", 143, 0x2000, true, 1, 0x2000},
                    ResourceCase{"Typical", "FW_FILE", 143, 0x3000, true, 1, 0x3000},
                    ResourceCase{"Maximum", "FW_FILE", 143, 0x8000, true, 1, 0x8000},
                    ResourceCase{"OneAboveMaximum", "FW_FILE", 143, 0x8001, true, 0, 0x8001},
                    // A size that does not fit the length must not wrap into an accepted one.
                    ResourceCase{"BeyondInt32", "FW_FILE", 143, kHuge + 0x2000, false, 0,
                                 std::numeric_limits<std::int32_t>::max()},
                    ResourceCase{"NotLoadable", "FW_FILE", 143, 0x3000, false, 0, 0x3000}),
    [](const testing::TestParamInfo<ResourceCase>& info) { return std::string(info.param.name); });

TEST(ResourceLoadTable, FindsTheImageAmongOtherResources) {
  const std::vector<std::uint8_t> other = Pattern(0x2000, 1), image = Pattern(0x2800, 2);
  // The first two entries match one half of the key each and differ from the image in seed and
  // size, so a lookup by type alone or id alone fails below.
  ScopedResources table({{"FW_FILE", 142, other.data(), other.size()},
                         {"BITMAP", 143, other.data(), other.size()},
                         {"FW_FILE", 143, image.data(), image.size()}});
  Window w;
  ASSERT_EQ(LoadFirmwareFromResource(*w.image, w.len), 1);
  EXPECT_EQ(w.len, 0x2800);
  EXPECT_TRUE(std::equal(image.begin(), image.end(), w.image->begin()));
}

// -------------------------------------------------------------------- file

class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X characters in place, hence the writable string. If it fails, m_path
    // stays empty, which marks the object as having no directory.
    std::string pattern = (std::filesystem::temp_directory_path() / "fwimage.XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) m_path = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    if (!m_path.empty()) std::filesystem::remove_all(m_path, ec);
  }
  std::string Write(const std::string& name, const std::vector<std::uint8_t>& bytes) const {
    const std::string path = m_path + "/" + name;
    // The stream is a temporary destroyed at the end of this statement, so the file is flushed and
    // closed before its path is used. An empty vector still creates an empty file.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return path;
  }
  const std::string& path() const { return m_path; }

 private:
  std::string m_path;
};

struct FileCase {
  const char* name;
  std::size_t fileSize;
  FileLoadOutcome outcome;
  std::int32_t len;
};

class FileLoad : public testing::TestWithParam<FileCase> {
 protected:
  TempDir m_dir;
};

TEST_P(FileLoad, FollowsTheSizeRules) {
  const FileCase& c = GetParam();
  // With an empty directory path Write would aim at /image.bin in the root directory, so the test
  // stops first.
  ASSERT_FALSE(m_dir.path().empty());
  const std::vector<std::uint8_t> bytes = Pattern(c.fileSize, 5);
  const std::string path = m_dir.Write("image.bin", bytes);
  Window w;

  EXPECT_EQ(LoadFirmwareFromFile(path, *w.image, w.len), c.outcome);
  EXPECT_EQ(w.len, c.len);
  // Loaded or too short, the buffer is zero-filled and then holds the
  // bytes that were read, at most a full buffer's worth.
  const std::size_t kept = static_cast<std::size_t>(c.len);
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.begin() + kept, w.image->begin()));
  EXPECT_TRUE(std::all_of(w.image->begin() + kept, w.image->end(), [](std::uint8_t b) { return b == 0; }));
}

// Unlike a resource, a file of 0x8001 bytes is not refused but loaded with its first 0x8000 bytes,
// and a file that is too short still replaces the buffer and the length.
INSTANTIATE_TEST_SUITE_P(
    Sizes, FileLoad,
    testing::Values(FileCase{"Empty", 0, FileLoadOutcome::TooShort, 0},
                    FileCase{"Tiny", 100, FileLoadOutcome::TooShort, 100},
                    FileCase{"OneBelowMinimum", 0x1FFF, FileLoadOutcome::TooShort, 0x1FFF},
                    FileCase{"Minimum", 0x2000, FileLoadOutcome::Loaded, 0x2000},
                    FileCase{"Maximum", 0x8000, FileLoadOutcome::Loaded, 0x8000},
                    FileCase{"OneAboveMaximum", 0x8001, FileLoadOutcome::Loaded, 0x8000},
                    FileCase{"Large", 0x20000, FileLoadOutcome::Loaded, 0x8000}),
    [](const testing::TestParamInfo<FileCase>& info) { return std::string(info.param.name); });

TEST(FileLoadSequence, ShorterFileLeavesNothingOfTheLongerOne) {
  TempDir dir;
  Window w;
  ASSERT_EQ(LoadFirmwareFromFile(dir.Write("a.bin", Pattern(0x3000, 7)), *w.image, w.len),
            FileLoadOutcome::Loaded);
  ASSERT_EQ(LoadFirmwareFromFile(dir.Write("b.bin", Pattern(0x2000, 9)), *w.image, w.len),
            FileLoadOutcome::Loaded);
  EXPECT_EQ(w.len, 0x2000);
  EXPECT_TRUE(std::all_of(w.image->begin() + 0x2000, w.image->end(), [](std::uint8_t b) { return b == 0; }));
}

TEST(FileLoadSequence, FileThatCannotBeOpenedKeepsThePreviousImage) {
  TempDir dir;
  Window w;
  const std::vector<std::uint8_t> first = Pattern(0x3000, 11);
  ASSERT_EQ(LoadFirmwareFromFile(dir.Write("a.bin", first), *w.image, w.len), FileLoadOutcome::Loaded);
  // A failed open must be noticed before the buffer is cleared. A file that is too short, by
  // contrast, does overwrite the previous image.
  EXPECT_EQ(LoadFirmwareFromFile(dir.path() + "/missing.bin", *w.image, w.len), FileLoadOutcome::CannotOpen);
  EXPECT_EQ(w.len, 0x3000);
  EXPECT_TRUE(std::equal(first.begin(), first.end(), w.image->begin()));
  EXPECT_TRUE(std::all_of(w.image->begin() + 0x3000, w.image->end(), [](std::uint8_t b) { return b == 0; }));
}

// ------------------------------------------------------------------- merge

// Image bytes 0x11 everywhere, configuration bytes never 0x11, so every
// changed image byte shows, and shows where it came from.
class Merge : public testing::Test {
 protected:
  void SetUp() override {
    m_image->fill(0x11);
    // Setting the top bit gives values 0x80 to 0xFF that repeat after 128 bytes: index 80 holds
    // 0xD0, index 128 holds 0x80 again.
    for (std::size_t k = 0; k < m_config.size(); ++k)
      m_config[k] = static_cast<std::uint8_t>(0x80 | (k & 0x7F));
  }
  std::vector<std::size_t> Changed() const {
    std::vector<std::size_t> changed;
    for (std::size_t i = 0; i < m_image->size(); ++i)
      if ((*m_image)[i] != 0x11) changed.push_back(i);
    return changed;
  }
  // Lists the offsets a merge may change, ascending like those from Changed, so the two compare
  // directly. base is firmware size minus configuration size: 0x3000 - 0x200 = 0x2E00 gives 0x2E50
  // to 0x2E52 and 0x2E80 to 0x2FFF, 387 bytes together.
  static std::vector<std::size_t> Expected(std::size_t base) {
    std::vector<std::size_t> expected = {base + 80, base + 81, base + 82};
    for (std::size_t k = 128; k < 512; ++k) expected.push_back(base + k);
    return expected;
  }
  void ExpectCopiedFrom(std::size_t base) const {
    for (std::size_t i : Expected(base)) ASSERT_EQ((*m_image)[i], m_config[i - base]) << "image byte " << i;
  }

  std::unique_ptr<ImageBuffer> m_image = std::make_unique<ImageBuffer>();
  std::array<std::uint8_t, 1024> m_config{};  // the controller's m_ConfigData
};

TEST_F(Merge, SmallFirmwareChangesExactlyTheCalibrationRegions) {
  MergeCalibration(*m_image, m_config, 0x3000, 0x200);
  EXPECT_EQ(Changed(), Expected(0x2E00));
  ExpectCopiedFrom(0x2E00);
}

TEST_F(Merge, LargeFirmwareChangesTheFirstHalfOfItsConfigurationArea) {
  // The base is 0x8000 - 0x400 = 0x7C00 and the last byte copied is 0x7DFF, so the area's second
  // half, from 0x7E00 on, keeps its 0x11.
  MergeCalibration(*m_image, m_config, 0x8000, 0x400);
  EXPECT_EQ(Changed(), Expected(0x7C00));
  ExpectCopiedFrom(0x7C00);
  EXPECT_TRUE(std::all_of(m_image->end() - 512, m_image->end(), [](std::uint8_t b) { return b == 0x11; }));
}

TEST_F(Merge, RegionEndingAtTheBufferEndIsStillInside) {
  // The last byte written is 0x7E00 + 511 = 0x7FFF, the buffer's final index. One more byte of
  // firmware size is the refused OneBytePastTheEnd case.
  MergeCalibration(*m_image, m_config, 0x8000, 0x200);
  EXPECT_EQ(Changed(), Expected(0x7E00));
}

struct BadMerge {
  const char* name;
  std::int32_t firmwareSize;
  std::int32_t configSize;
  std::size_t configLen;
};

class MergeGuard : public Merge, public testing::WithParamInterface<BadMerge> {};

TEST_P(MergeGuard, SizesThatLeaveTheBuffersChangeNothing) {
  const BadMerge& c = GetParam();
  MergeCalibration(*m_image, std::span<const std::uint8_t>(m_config.data(), c.configLen), c.firmwareSize,
                   c.configSize);
  // A partial merge fails too: in PastTheEnd the three bytes from 0x7F50 would fit in the buffer,
  // yet must not be written.
  EXPECT_TRUE(Changed().empty());
}

// If the subtraction wrapped in 32 bits, WrappingSizes would give a base of 1, which looks like a
// valid offset. ShortConfiguration lacks just index 511, the last configuration byte a merge
// needs.
INSTANTIATE_TEST_SUITE_P(
    Faults, MergeGuard,
    testing::Values(BadMerge{"PastTheEnd", 0x8000, 0x100, 1024},  // base 0x7F00: 0x7F80..0x80FF
                    BadMerge{"OneBytePastTheEnd", 0x8001, 0x200, 1024},
                    BadMerge{"FirmwareLargerThanBuffer", 0x10000, 0x400, 1024},
                    BadMerge{"BeforeTheStart", 0x100, 0x200, 1024},  // base -0x100
                    BadMerge{"NegativeSizes", -0x3000, -0x200, 1024},
                    BadMerge{"WrappingSizes", std::numeric_limits<std::int32_t>::min(),
                             std::numeric_limits<std::int32_t>::max(), 1024},
                    BadMerge{"ShortConfiguration", 0x3000, 0x200, 511},
                    BadMerge{"NoConfiguration", 0x3000, 0x200, 0}),
    [](const testing::TestParamInfo<BadMerge>& info) { return std::string(info.param.name); });

}  // namespace
