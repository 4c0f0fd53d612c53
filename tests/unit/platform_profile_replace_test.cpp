// Replacing a profile file as a whole: a writer killed at any moment leaves
// a whole file, and folders or files we may not write are handled as the
// user set them.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <random>
#include <string>

#include "platform/atomic_file.h"
#include "platform/profile.h"
#include "platform_profile_test_util.h"

namespace {

class ProfileReplaceTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir.ok()); }
  fwtest::TempDir dir;
  std::string file = dir.File("FwTool.log");
};

// A log of `runs` result lines after a large section that makes each write
// take a while, so that kills land inside writes.
std::string Padding() {
  std::string pad = "[Padding]\r\n";
  for (int i = 0; pad.size() < (256u << 10); ++i)
    pad += "line" + std::to_string(i) + "=some text to copy\r\n";
  return pad;
}

std::string RunKey(int i) { return "run" + std::to_string(i); }

std::string LogOf(const std::string& pad, int runs) {
  std::string log = pad + "[Test_Log]\r\n";
  for (int i = 1; i <= runs; ++i) log += RunKey(i) + "= Pass\r\n";
  return log;
}

TEST_F(ProfileReplaceTest, KilledWriterNeverLeavesATornFile) {
  const std::string pad = Padding();
  ASSERT_TRUE(fwtest::WriteFile(file, LogOf(pad, 0)));
  std::mt19937 random(2011);
  int runs = 0;  // lines the file held after the last kill
  for (int iteration = 0; iteration < 30; ++iteration) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (int i = runs + 1;; ++i) platform::WritePrivateProfileString("Test_Log", RunKey(i), " Pass", file);
    }
    ::usleep(1000 + random() % 30000);
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);

    // Whatever moment the kill hit, the file is one of the complete logs,
    // never shorter than before.
    const std::string now = fwtest::ReadFile(file);
    int found = -1;
    std::size_t size = LogOf(pad, runs).size();
    for (int n = runs; size <= now.size(); size += (RunKey(++n) + "= Pass\r\n").size()) {
      if (size == now.size()) {
        found = n;
        break;
      }
    }
    ASSERT_GE(found, runs) << "iteration " << iteration << ": torn file of " << now.size() << " bytes";
    ASSERT_EQ(now, LogOf(pad, found)) << "iteration " << iteration;
    runs = found;
  }
  EXPECT_GT(runs, 0) << "the writer never completed a write: the kills proved nothing";
}

TEST_F(ProfileReplaceTest, FolderAndFilePermissions) {
  const std::string folder = dir.File("station");
  const std::string log = folder + "/FwTool.log";
  const std::string before = "[Test_Log]\nA= Pass\n";
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);  // others may enter

  struct Case {
    const char* name;
    mode_t folderMode, fileMode;
    bool written;
  };
  const Case cases[] = {
      // No temporary file can be made, but the log is writable: written in place.
      {"read-only folder, writable log", 0555, 0644, true},
      {"read-only folder, read-only log", 0555, 0444, false},
      // A rename could replace it, but the log's read-only bit is respected.
      {"writable folder, read-only log", 0755, 0444, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(folder);
    ASSERT_TRUE(std::filesystem::create_directory(folder));
    ASSERT_TRUE(fwtest::WriteFile(log, before));
    ASSERT_EQ(::chmod(log.c_str(), c.fileMode), 0);
    ASSERT_EQ(::chmod(folder.c_str(), c.folderMode), 0);

    const int rc = fwtest::RunUnprivileged(dir.path(), [&] {
      return platform::WritePrivateProfileString("Test_Log", "B", " Fail", log) ? 1 : 0;
    });
    if (rc == 100) GTEST_SKIP() << "cannot drop root privileges here";
    ASSERT_GE(rc, 0);
    EXPECT_EQ(rc == 1, c.written);
    EXPECT_EQ(fwtest::ReadFile(log), c.written ? before + "B= Fail\n" : before);
    struct stat st;
    ASSERT_EQ(::stat(log.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.fileMode);
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    int entries = 0;
    for (const auto& e : std::filesystem::directory_iterator(folder))
      entries += !fwtest::IsLockFile(e.path());
    EXPECT_EQ(entries, 1) << "a temporary file was left behind";
  }
}

TEST_F(ProfileReplaceTest, ReadWholeFileTellsMissingFromUnreadable) {
  std::string out = "stale";
  EXPECT_EQ(platform::ReadWholeFile(file, out), platform::FileReadStatus::kMissing);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(platform::ReadWholeFile(dir.path(), out), platform::FileReadStatus::kError);
  ASSERT_TRUE(fwtest::WriteFile(file, std::string("a\0b", 3)));
  EXPECT_EQ(platform::ReadWholeFile(file, out), platform::FileReadStatus::kOk);
  EXPECT_EQ(out, std::string("a\0b", 3));
  EXPECT_EQ(platform::ReadWholeFile(file + "/x", out), platform::FileReadStatus::kError);
}

}  // namespace
