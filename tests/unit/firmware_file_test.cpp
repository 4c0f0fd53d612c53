// Opening image files: only regular files, never blocking on anything else,
// and "others may read but not write" while the file is open.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "firmware/image.h"
#include "firmware/sha256.h"
#include "platform/file.h"

namespace {

class FileTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "fwfile.XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    m_dir = pattern;
    m_image->fill(0xEE);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(m_dir, ec);
  }
  std::string WriteImage(const std::string& name, std::size_t size) {
    const std::string path = m_dir + "/" + name;
    std::vector<char> bytes(size, 0x5A);
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(size));
    return path;
  }
  bool ImageUntouched() const {
    return m_len == -7 &&
           std::all_of(m_image->begin(), m_image->end(), [](std::uint8_t b) { return b == 0xEE; });
  }
  // Whether this file system and this process can take read leases at all.
  static bool LeasesWork(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    const bool ok = fd >= 0 && fcntl(fd, F_SETLEASE, F_RDLCK) == 0;
    if (fd >= 0) ::close(fd);
    return ok;
  }

  std::string m_dir;
  std::unique_ptr<ImageBuffer> m_image = std::make_unique<ImageBuffer>();
  std::int32_t m_len = -7;
};

TEST_F(FileTest, NonRegularFilesCannotBeOpenedAndNeverBlock) {
  const std::string fifo = m_dir + "/pipe.bin";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string link = m_dir + "/link.bin";
  ASSERT_EQ(symlink("/dev/null", link.c_str()), 0);
  const std::string paths[] = {
      m_dir,                   // a directory
      fifo,                    // a FIFO with no writer: a blocking open would hang
      "/dev/null",             // a character device
      link,                    // a link to one
      m_dir + "/missing.bin",  // nothing there
      "",                      // the chooser never passes this; still no crash
      WriteImage("a.bin", 0x2000) + std::string(1, '\0') + "x",  // a NUL would hide the tail
  };
  for (const std::string& path : paths) {
    // Run the load apart so a blocking open fails the test instead of hanging it.
    auto load = std::async(std::launch::async, [&] { return LoadFirmwareFromFile(path, *m_image, m_len); });
    if (load.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "blocked on " << path;
      // Give the blocked open its writer so the test can end.
      const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      load.wait();
      if (writer >= 0) ::close(writer);
      continue;
    }
    EXPECT_EQ(load.get(), FileLoadOutcome::CannotOpen) << path;
    EXPECT_TRUE(ImageUntouched()) << path;
  }
}

TEST_F(FileTest, SymlinkToARegularFileLoads) {
  const std::string link = m_dir + "/link.bin";
  ASSERT_EQ(symlink(WriteImage("a.bin", 0x2000).c_str(), link.c_str()), 0);
  EXPECT_EQ(LoadFirmwareFromFile(link, *m_image, m_len), FileLoadOutcome::Loaded);
  EXPECT_EQ(m_len, 0x2000);
}

TEST_F(FileTest, FileOpenForWritingElsewhereCannotBeOpened) {
  const std::string path = WriteImage("a.bin", 0x3000);
  if (!LeasesWork(path)) GTEST_SKIP() << "no read leases here (file system or capability)";
  const int writer = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(writer, 0);
  EXPECT_EQ(LoadFirmwareFromFile(path, *m_image, m_len), FileLoadOutcome::CannotOpen);
  EXPECT_TRUE(ImageUntouched());
  ::close(writer);
  EXPECT_EQ(LoadFirmwareFromFile(path, *m_image, m_len), FileLoadOutcome::Loaded);
}

TEST_F(FileTest, OthersCannotOpenForWritingWhileItIsOpen) {
  const std::string path = WriteImage("a.bin", 0x3000);
  if (!LeasesWork(path)) GTEST_SKIP() << "no read leases here (file system or capability)";
  platform::ReadOnlyFile file;
  ASSERT_TRUE(file.Open(path));
  // A reader is welcome.
  const int reader = ::open(path.c_str(), O_RDONLY);
  EXPECT_GE(reader, 0);
  if (reader >= 0) ::close(reader);
  // A writer is held back. The lease break it starts signals this process;
  // reaching the next line shows that the signal does not end it.
  errno = 0;
  const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
  EXPECT_EQ(writer, -1);
  EXPECT_EQ(errno, EWOULDBLOCK);
  if (writer >= 0) ::close(writer);

  std::vector<std::uint8_t> buffer(0x8000);
  const platform::FileReadResult read = file.Read(buffer);
  EXPECT_FALSE(read.failed);
  EXPECT_EQ(read.bytes, 0x3000u);
  file.Close();

  const int after = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
  EXPECT_GE(after, 0) << "writers must be let in once the file is closed";
  if (after >= 0) ::close(after);
}

TEST_F(FileTest, ReadThatFailsOutrightEndsAsTooShort) {
  // /proc/self/mem is a regular file whose read at offset 0 fails with EIO
  // (page 0 is never mapped).
  EXPECT_EQ(LoadFirmwareFromFile("/proc/self/mem", *m_image, m_len), FileLoadOutcome::TooShort);
  EXPECT_EQ(m_len, 0);
  EXPECT_TRUE(std::all_of(m_image->begin(), m_image->end(), [](std::uint8_t b) { return b == 0; }));

  platform::ReadOnlyFile file;
  ASSERT_TRUE(file.Open("/proc/self/mem"));
  std::vector<std::uint8_t> buffer(64);
  const platform::FileReadResult read = file.Read(buffer);
  EXPECT_TRUE(read.failed) << "an I/O error must not look like the end of the file";
  EXPECT_EQ(read.bytes, 0u);
}

TEST_F(FileTest, ReadOnAClosedFileFails) {
  platform::ReadOnlyFile file;
  std::vector<std::uint8_t> buffer(16, 0xAB);
  const platform::FileReadResult read = file.Read(buffer);
  EXPECT_TRUE(read.failed);
  EXPECT_EQ(read.bytes, 0u);
}

TEST_F(FileTest, ReadStopsAtTheBufferEnd) {
  platform::ReadOnlyFile file;
  ASSERT_TRUE(file.Open(WriteImage("a.bin", 100)));
  std::vector<std::uint8_t> buffer(40);
  EXPECT_EQ(file.Read(buffer).bytes, 40u);
  EXPECT_EQ(file.Read(buffer).bytes, 40u);
  const platform::FileReadResult last = file.Read(buffer);
  EXPECT_EQ(last.bytes, 20u);
  EXPECT_FALSE(last.failed);
}

TEST_F(FileTest, DescriptorIsNotInheritedAndIsReleasedOnClose) {
  const std::string path = WriteImage("a.bin", 0x2000);
  auto openCount = [] {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
  };
  const std::size_t before = openCount();
  {
    platform::ReadOnlyFile file;
    ASSERT_TRUE(file.Open(path));
    // Find its descriptor through /proc and check its close-on-exec flag.
    bool sawCloexec = false;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      if (std::filesystem::read_symlink(entry.path(), ec) == std::filesystem::path(path)) {
        const int fd = std::stoi(entry.path().filename().string());
        sawCloexec = (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
      }
    }
    EXPECT_TRUE(sawCloexec);
  }
  EXPECT_EQ(openCount(), before);
}

}  // namespace

namespace {

// The whole file's length and digest come from the load's own open, for
// files shorter than the buffer, as long as it and longer, and past the
// digest's limit (not read to the end: unknown).
TEST_F(FileTest, WholeFileFactsDescribeEveryByteOfTheFile) {
  struct Case {
    std::size_t size;
    bool known;
  };
  for (const Case c : {Case{0x2000, true}, Case{0x8000, true}, Case{0x8000 + 1, true},
                       Case{3 * 0x10000 + 17, true}, Case{kMaxDigestedFileSize + 1, false}}) {
    SCOPED_TRACE(c.size);
    const std::string path = WriteImage("whole.bin", c.size);
    ImageFileFacts whole;
    whole.sha256 = "stale";
    ASSERT_EQ(LoadFirmwareFromFile(path, *m_image, m_len, &whole), FileLoadOutcome::Loaded);
    EXPECT_EQ(m_len, static_cast<std::int32_t>(std::min<std::size_t>(c.size, 0x8000)));
    EXPECT_EQ(whole.known, c.known);
    if (c.known) {
      EXPECT_EQ(whole.length, c.size);
      EXPECT_EQ(whole.sha256, Sha256Hex(std::vector<std::uint8_t>(c.size, 0x5A)));
    } else {
      EXPECT_EQ(whole.sha256, "");
    }
  }
  ImageFileFacts none;
  none.known = true;
  EXPECT_EQ(LoadFirmwareFromFile(m_dir + "/missing.bin", *m_image, m_len, &none),
            FileLoadOutcome::CannotOpen);
  EXPECT_FALSE(none.known);
}

}  // namespace
