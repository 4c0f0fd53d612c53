// The Windows file backends on the system's own calls: the log rewrite
// (ReplaceFileA / MoveFileExA), the whole-file read, and the image file that
// others may read but not write while it is open.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/atomic_file.h"
#include "platform/file.h"

namespace {

namespace fs = std::filesystem;

class WindowsFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir = fs::temp_directory_path() / ("fw-winfiles-" + std::to_string(::GetCurrentProcessId()));
    fs::remove_all(m_dir);
    fs::create_directories(m_dir);
  }
  void TearDown() override {
    for (const auto& entry : fs::directory_iterator(m_dir))
      ::SetFileAttributesA(entry.path().string().c_str(), FILE_ATTRIBUTE_NORMAL);
    fs::remove_all(m_dir);
  }
  std::string Path(const char* name) const { return (m_dir / name).string(); }
  static std::string Contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  static void Write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(m_dir)) names.push_back(entry.path().filename().string());
    return names;
  }
  fs::path m_dir;
};

TEST_F(WindowsFiles, ReplacementTakesTheOldFilesPlaceAndLeavesNothingElse) {
  const std::string log = Path("fwupgrade.log");
  ASSERT_TRUE(platform::ReplaceFileContents(log, "[Test_Log]\r\nfirst\r\n"));  // a new file
  EXPECT_EQ(Contents(log), "[Test_Log]\r\nfirst\r\n");
  EXPECT_EQ(::GetFileAttributesA(log.c_str()) & FILE_ATTRIBUTE_HIDDEN, 0u);  // not the temporary's bit
  ASSERT_TRUE(platform::ReplaceFileContents(log, "[Test_Log]\r\nfirst\r\nsecond\r\n"));
  EXPECT_EQ(Contents(log), "[Test_Log]\r\nfirst\r\nsecond\r\n");
  ASSERT_TRUE(platform::ReplaceFileContents(log, ""));
  EXPECT_EQ(Contents(log), "");
  EXPECT_EQ(Names(), std::vector<std::string>{"fwupgrade.log"});

  std::string read;
  Write(log, "abc\r\n");
  EXPECT_EQ(platform::ReadWholeFile(log, read), platform::FileReadStatus::kOk);
  EXPECT_EQ(read, "abc\r\n");
}

TEST_F(WindowsFiles, RefusedTargetsStayAsTheyWere) {
  const std::string readOnly = Path("read-only.log");
  Write(readOnly, "kept");
  ASSERT_TRUE(::SetFileAttributesA(readOnly.c_str(), FILE_ATTRIBUTE_READONLY));
  EXPECT_FALSE(platform::ReplaceFileContents(readOnly, "new"));
  EXPECT_EQ(Contents(readOnly), "kept");

  const std::string folder = Path("folder.log");
  fs::create_directory(folder);
  EXPECT_FALSE(platform::ReplaceFileContents(folder, "new"));
  EXPECT_TRUE(fs::is_directory(folder));

  EXPECT_FALSE(platform::ReplaceFileContents(Path("missing-folder\\x.log"), "new"));
  EXPECT_FALSE(platform::ReplaceFileContents("", "new"));
  EXPECT_FALSE(platform::ReplaceFileContents(std::string("a\0b", 3), "new"));

  std::string read = "old";
  EXPECT_EQ(platform::ReadWholeFile(Path("none.log"), read), platform::FileReadStatus::kMissing);
  EXPECT_EQ(read, "");
  EXPECT_EQ(platform::ReadWholeFile(Path("missing-folder\\none.log"), read),
            platform::FileReadStatus::kMissing);
  EXPECT_EQ(platform::ReadWholeFile(folder, read), platform::FileReadStatus::kError);
  // Only what we made is left: no temporary file beside them.
  std::vector<std::string> names = Names();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"folder.log", "read-only.log"}));
}

TEST_F(WindowsFiles, AnOpenImageMayBeReadButNotWrittenByOthers) {
  const std::string image = Path("image.bin");
  Write(image, std::string(100, 'x'));
  platform::ReadOnlyFile file;
  ASSERT_TRUE(file.Open(image));
  HANDLE reader = ::CreateFileA(image.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(reader, INVALID_HANDLE_VALUE);
  if (reader != INVALID_HANDLE_VALUE) ::CloseHandle(reader);
  HANDLE writer = ::CreateFileA(image.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  if (writer != INVALID_HANDLE_VALUE) ::CloseHandle(writer);

  std::vector<std::uint8_t> buffer(200, 0);
  const platform::FileReadResult got = file.Read(buffer);
  EXPECT_EQ(got.bytes, 100u);
  EXPECT_FALSE(got.failed);
  file.Close();

  // A file open for writing elsewhere is refused; so is a folder.
  HANDLE open = ::CreateFileA(image.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(open, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(file.Open(image));
  ::CloseHandle(open);
  EXPECT_FALSE(file.Open(m_dir.string()));
  EXPECT_FALSE(file.Open(Path("none.bin")));
  EXPECT_TRUE(file.Open(image));
}

}  // namespace
