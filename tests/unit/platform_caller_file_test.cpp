// The operator's rule for a recording in a shared folder (the window's
// RecordFile in the station's data folder): another user's link or file at
// the name is refused and left alone; the operator's own file is taken
// again, emptied. The operator is `nobody`, in a child process (root here
// plays the other operator who plants things).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "platform/caller_file.h"
#include "platform_profile_test_util.h"

namespace {

namespace fs = std::filesystem;
constexpr uid_t kOperator = 65534;  // nobody

std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void Put(const fs::path& p, const std::string& text, uid_t owner) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  ASSERT_EQ(::chown(p.c_str(), owner, owner), 0);
}

// OpenRecordingFile(path) as the operator, writing "new" on success: the
// child's exit code, 0 when the file was opened.
int RecordAsOperator(const fs::path& path) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(kOperator) != 0 || ::setuid(kOperator) != 0) ::_exit(3);
    std::string error;
    std::FILE* f = platform::OpenRecordingFile(path.string(), error);
    if (f == nullptr) ::_exit(1);
    std::fputs("new", f);
    ::_exit(std::fclose(f) == 0 ? 0 : 2);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(CallerFileTest, AnOperatorsRecordingNeverFollowsAnotherUsersLinkNorTakesTheirFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to play two users";
  fwtest::TempDir dir;
  const fs::path shared = fs::path(dir.path()) / "data";
  fs::create_directory(shared);
  ::chmod(dir.path().c_str(), 0755);
  ::chmod(shared.c_str(), 0777);  // shared, no sticky bit
  const fs::path operatorsFile = fs::path(dir.path()) / "op1-notes.txt";
  const fs::path name = shared / "recording.jsonl";
  struct Case {
    const char* what;
    std::function<void()> plant;
    int code;              // 0: recorded
    std::string contents;  // at `name` afterwards (through a link: its target's)
  };
  const std::vector<Case> cases = {
      {"nothing there: a new file", [] {}, 0, "new"},
      {"the operator's own earlier recording: emptied and taken",
       [&] { Put(name, "an older recording, longer\n", kOperator); }, 0, "new"},
      {"another user's file: refused, left alone", [&] { Put(name, "op2's file\n", 0); }, 1, "op2's file\n"},
      {"another user's link to the operator's file: refused",
       [&] {
         Put(operatorsFile, "op1's notes\n", kOperator);
         fs::create_symlink(operatorsFile, name);
         ASSERT_EQ(::lchown(name.c_str(), 0, 0), 0);
       },
       1, "op1's notes\n"},
      {"a dangling link: nothing made at its target",
       [&] { fs::create_symlink(shared / "elsewhere.jsonl", name); }, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(name);
    fs::remove(operatorsFile);
    c.plant();
    struct stat before {};
    const bool had = ::stat(name.c_str(), &before) == 0;
    EXPECT_EQ(RecordAsOperator(name), c.code);
    EXPECT_EQ(Read(name), c.contents);
    struct stat after {};
    if (had && c.code != 0) {
      ASSERT_EQ(::stat(name.c_str(), &after), 0);
      EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec) << "not even touched";
      EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    }
    EXPECT_FALSE(fs::exists(shared / "elsewhere.jsonl"));
  }
}

}  // namespace
