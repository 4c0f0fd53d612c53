// Writing a string into a private-profile file: where the line goes, what
// stays as it was, and what is refused.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "platform/profile.h"
#include "platform_profile_test_util.h"

namespace {

using namespace std::string_literals;

// Text whose line ends are those of a file that had none: the system's own.
std::string NewLines(std::string_view text) {
  std::string out;
  // Only LF is swapped, so callers write their text with bare LF. Where the system's end is CRLF,
  // "K=V\n" becomes "K=V\r\n".
  for (const char c : text) {
    if (c == '\n')
      out.append(platform::NewFileLineEnd());
    else
      out.push_back(c);
  }
  return out;
}

// One write: the file before it, the key and value passed in, and the exact bytes expected
// afterwards.
struct WriteCase {
  const char* name;
  std::optional<std::string> before;  // nullopt: no file
  std::string key;
  std::string value;
  std::string after;
};

// Tests write through the profile module but check the result with a separate raw read, so a
// mistake shared by the module's own reader and writer cannot hide. Each test gets a new folder
// and therefore starts without a log.
class ProfileWriteTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir.ok()); }
  bool Write(std::string_view key, std::string_view value, std::string_view section = "Test_Log") {
    return platform::WritePrivateProfileString(section, key, value, file);
  }
  // Reads in binary, so CR, NUL and invalid UTF-8 reach the comparison unchanged.
  std::string Contents() const { return fwtest::ReadFile(file); }

  fwtest::TempDir dir;
  std::string file = dir.File("FwTool.log");
};

TEST_F(ProfileWriteTest, WhereTheLineGoesAndWhatStays) {
  // A replaced line keeps its own end, while a new line takes the first line end found in the
  // file. In "[Other]\nA=1\r\nB=2\r\n" the first is LF, so the new header and key get LF although
  // CRLF is more frequent. With no LF in the file, as in "[Test_Log]\r", the system's own end is
  // used. Keys and values are written with their spaces, but a key is matched without its outer
  // spaces and in any case.
  const WriteCase cases[] = {
      {"new file", std::nullopt, "K ", " V", NewLines("[Test_Log]\nK = V\n")},
      {"empty file", "", "K", "V", NewLines("[Test_Log]\nK=V\n")},
      {"new section at the end", "[Other]\nA=1\n", "K", "V", "[Other]\nA=1\n[Test_Log]\nK=V\n"},
      {"last line without line end", "[Other]\nA=1", "K", "V", "[Other]\nA=1\n[Test_Log]\nK=V\n"},
      {"CRLF file", "[Other]\r\nA=1\r\n", "K", "V", "[Other]\r\nA=1\r\n[Test_Log]\r\nK=V\r\n"},
      {"first line end decides", "[Other]\nA=1\r\nB=2\r\n", "K", "V",
       "[Other]\nA=1\r\nB=2\r\n[Test_Log]\nK=V\n"},
      {"after the section's last non-blank line", "[Test_Log]\r\nA= Pass\r\n\r\n  \r\n[Other]\nB=2\n", "K",
       "V", "[Test_Log]\r\nA= Pass\r\nK=V\r\n\r\n  \r\n[Other]\nB=2\n"},
      {"header only, at the end", "[Test_Log]", "K", "V", NewLines("[Test_Log]\nK=V\n")},
      {"header followed by another section", "[Test_Log]\n[Other]\n", "K", "V", "[Test_Log]\nK=V\n[Other]\n"},
      {"replace: case and spaces of the key", "[test_log]\n  fw_upgrade_x \t= Fail\nZ=1\n", "FW_Upgrade_X ",
       " Pass", "[test_log]\nFW_Upgrade_X = Pass\nZ=1\n"},
      {"replace keeps the line's own end", "[Test_Log]\nA=1\r\nB=2\n", "A", "9", "[Test_Log]\nA=9\r\nB=2\n"},
      {"replace the last line without end", "[Test_Log]\nA=1", "A", "9", "[Test_Log]\nA=9"},
      // A CRLF cut off at the end of the file (the log of a run that died
      // mid-write): the CR ends the line, it is not part of the key, and it
      // is completed, not doubled, when a line follows.
      {"cut-off CRLF: the key is found", "[Test_Log]\nA\r", "A", "9", "[Test_Log]\nA=9\r"},
      {"cut-off CRLF: completed before a new key", "[Test_Log]\r\nA=1\r", "K", "V",
       "[Test_Log]\r\nA=1\r\nK=V\r\n"},
      {"cut-off CRLF in an LF file", "[Test_Log]\nA=1\r", "K", "V", "[Test_Log]\nA=1\r\nK=V\n"},
      {"cut-off CRLF before a new section", "[Other]\r\nA=1\r", "K", "V",
       "[Other]\r\nA=1\r\n[Test_Log]\r\nK=V\r\n"},
      {"a lone CR is no line end of its own", "[Test_Log]\r", "K", "V", "[Test_Log]\r\nK=V" + NewLines("\n")},
      {"replace a key without =", "[Test_Log]\nA\nB=2\n", "A", "9", "[Test_Log]\nA=9\nB=2\n"},
      {"key twice: the first is replaced", "[Test_Log]\nA=1\nA=2\n", "A", "9", "[Test_Log]\nA=9\nA=2\n"},
      {"section twice: the key where it is", "[Test_Log]\nA=1\n[X]\n[Test_Log]\nB=2\n", "b", "9",
       "[Test_Log]\nA=1\n[X]\n[Test_Log]\nb=9\n"},
      {"section twice: a new key in the first", "[Test_Log]\nA=1\n[X]\n[Test_Log]\nB=2\n", "C", "9",
       "[Test_Log]\nA=1\nC=9\n[X]\n[Test_Log]\nB=2\n"},
      {"a longer key is another key", "[Test_Log]\nKX=1\n", "K", "2", "[Test_Log]\nKX=1\nK=2\n"},
      {"same key in another section", "[Other]\nK=1\n", "K", "2", "[Other]\nK=1\n[Test_Log]\nK=2\n"},
      {"lines before the first section", "; station 4\nstray\n\n[Test_Log]\nA=1\n", "K", "2",
       "; station 4\nstray\n\n[Test_Log]\nA=1\nK=2\n"},
      {"byte order mark", "\xEF\xBB\xBF[Test_Log]\nA=1\n", "K", "2", "\xEF\xBB\xBF[Test_Log]\nA=1\nK=2\n"},
      {"invalid UTF-8, NUL and lone CR kept", "\xff\xfe x\0y\rz\n[Test_Log]\nA=\xc3\x28\r\n"s, "K", "\x80",
       "\xff\xfe x\0y\rz\n[Test_Log]\nA=\xc3\x28\r\nK=\x80\n"s},
      {"value with '=' and spaces", "", "K", " a = b ", NewLines("[Test_Log]\nK= a = b \n")},
      {"empty value", "", "K", "", NewLines("[Test_Log]\nK=\n")},
  };
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous row's file, so that a row without contents really starts with none.
    // Removing a path that does not exist is no error.
    std::filesystem::remove(file);
    if (c.before) {
      ASSERT_TRUE(fwtest::WriteFile(file, *c.before));
    }
    EXPECT_TRUE(Write(c.key, c.value));
    // Compares the whole file, so a change to any line that should have stayed is caught as well.
    EXPECT_EQ(Contents(), c.after);
  }
}

TEST_F(ProfileWriteTest, WrittenValueReadsBack) {
  ASSERT_TRUE(platform::WritePrivateProfileString("FW_Upgrade", "LoadFWFromResource", "0", file));
  // Looked up in lower case, to show that reading ignores case just as matching on a write does.
  EXPECT_EQ(platform::GetPrivateProfileInt("fw_upgrade", "loadfwfromresource", 1, file), 0u);
  ASSERT_TRUE(platform::WritePrivateProfileString("FW_Upgrade", "LoadFWFromResource", "5", file));
  EXPECT_EQ(platform::GetPrivateProfileInt("FW_Upgrade", "LoadFWFromResource", 1, file), 5u);
  // One line is left: the second write replaced the value and did not add another line.
  EXPECT_EQ(Contents(), NewLines("[FW_Upgrade]\nLoadFWFromResource=5\n"));
}

TEST_F(ProfileWriteTest, RefusesWhatWouldBreakTheLines) {
  struct Refused {
    const char* name;
    std::string section, key, value;
  };
  // Each of these would change how the file reads. Key "a=b" with value V would give "a=b=V",
  // which reads back as key a; the value "a\n[Evil]" would start a new section; a key that begins
  // with [ after trimming would pass for a header.
  const Refused cases[] = {
      {"empty key", "Test_Log", "", "V"},
      {"blank key", "Test_Log", " \t", "V"},
      {"'=' in key", "Test_Log", "a=b", "V"},
      {"key looks like a header", "Test_Log", " [a", "V"},
      {"LF in key", "Test_Log", "a\nb", "V"},
      {"NUL in key", "Test_Log", "a\0b"s, "V"},
      {"LF in value", "Test_Log", "K", "a\n[Evil]"},
      {"CR in value", "Test_Log", "K", "a\rb"},
      {"empty section", "", "K", "V"},
      {"']' in section", "a]b", "K", "V"},
      {"LF in section", "a\nb", "K", "V"},
  };
  // The log has contents, so the loop can check that a refusal leaves them untouched and does not
  // merely return false.
  const std::string before = "[Test_Log]\r\nA=1\r\n";
  ASSERT_TRUE(fwtest::WriteFile(file, before));
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(Write(c.key, c.value, c.section));
    EXPECT_EQ(Contents(), before);
  }
  EXPECT_FALSE(platform::WritePrivateProfileString("Test_Log", "K", "V", ""));
}

TEST_F(ProfileWriteTest, FailsWithoutHarmWhereNothingCanBeWritten) {
  // These fail for root too, unlike permission bits.
  const std::string notAFolder = dir.File("plain");
  // A plain file stands where the path needs a folder, so nothing can be opened or created beneath
  // it.
  ASSERT_TRUE(fwtest::WriteFile(notAFolder, "x"));
  EXPECT_FALSE(platform::WritePrivateProfileString("Test_Log", "K", "V", notAFolder + "/FwTool.log"));
  EXPECT_EQ(fwtest::ReadFile(notAFolder), "x");

  std::filesystem::create_directory(file);
  EXPECT_FALSE(Write("K", "V"));
  // Replacing by rename must not put a file where the folder was.
  EXPECT_TRUE(std::filesystem::is_directory(file));
  std::filesystem::remove(file);

  // Opening a FIFO for writing normally waits for a reader, and there is none here, so a plain
  // open would hang the test.
  ASSERT_EQ(::mkfifo(file.c_str(), 0644), 0);
  EXPECT_FALSE(Write("K", "V"));  // and does not block
  EXPECT_TRUE(std::filesystem::is_fifo(file));
  std::filesystem::remove(file);

  // A log too large to read whole is left alone rather than cut down to one line.
  ASSERT_TRUE(fwtest::WriteFile(file, "[Test_Log]\nA=1\n"));
  const std::uintmax_t tooLarge = std::uintmax_t{300} << 20;
  std::filesystem::resize_file(file, tooLarge);
  EXPECT_FALSE(Write("K", "V"));
  // The size alone is compared, which avoids reading 300 MB back. A log cut down to one line would
  // be far smaller.
  EXPECT_EQ(std::filesystem::file_size(file), tooLarge);
}

TEST_F(ProfileWriteTest, KeepsPermissionsAndFollowsLinks) {
  ASSERT_TRUE(fwtest::WriteFile(file, "[Test_Log]\n"));
  // chmod is not filtered by the umask, so the mode is exactly 0640 before the write.
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  ASSERT_TRUE(Write("K", "V"));
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permission bits with setuid, setgid and
  // sticky.
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  // A new log is the group's too, whatever the umask.
  const mode_t oldMask = ::umask(077);
  const std::string fresh = dir.File("fresh.log");
  // Not fatal on purpose: an ASSERT would leave the test before the umask is restored, and later
  // tests in this process would create files under 077.
  EXPECT_TRUE(platform::WritePrivateProfileString("Test_Log", "K", "V", fresh));
  ::umask(oldMask);
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  // A mode of 0660 given only at creation would come out as 0600 under umask 077, so the writer
  // has to set the mode apart from it.
  EXPECT_EQ(st.st_mode & 07777, 0660u);

  // A link of the writer's own to its own file is followed (links of
  // others, and any link for root: platform_profile_link_test.cpp).
  const std::string link = dir.File("link.log");
  std::filesystem::create_symlink(file, link);
  // The body runs in a child process, so its result comes back as an exit code: 1 for written, 0
  // for refused, 100 when privileges could not be dropped.
  const int rc = fwtest::RunUnprivileged(
      dir.path(), [&] { return platform::WritePrivateProfileString("Test_Log", "L", "W", link) ? 1 : 0; });
  if (rc == 100) GTEST_SKIP() << "cannot drop root privileges here";
  EXPECT_EQ(rc, 1);
  // A rename onto the link's own path would have turned it into a plain file and left the target
  // without the new line.
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  // K comes from the first write and L arrived through the link, which shows that both names lead
  // to one file.
  EXPECT_EQ(Contents(), "[Test_Log]\nK=V\nL=W\n");

  // Only the files themselves and their lock files are left: no temporary
  // file stays behind.
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    entries += !fwtest::IsLockFile(e.path());
  // The three are FwTool.log, fresh.log and link.log.
  EXPECT_EQ(entries, 3);
}

}  // namespace
