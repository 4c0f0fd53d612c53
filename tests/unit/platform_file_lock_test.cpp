// The lock writers of one file take turns by: it excludes other programs
// and other threads, dies with its holder, waits a bounded time, and opens
// nothing it should not.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/file_lock.h"
#include "platform/profile.h"
#include "platform_profile_test_util.h"

namespace {

using namespace std::chrono_literals;
using platform::CFileLock;
using platform::FileLockStatus;

class FileLockTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir.ok()); }
  fwtest::TempDir dir;
  std::string log = dir.File("fwupgrade.log");
  std::string lockFile = platform::LockFileOf(log);
};

// The status another process gets for the lock within `wait`.
FileLockStatus StatusInChild(const std::string& path, std::chrono::milliseconds wait) {
  const pid_t child = ::fork();
  if (child == 0) {
    const CFileLock lock(path, true, wait);
    ::_exit(static_cast<int>(lock.Status()));
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return static_cast<FileLockStatus>(WEXITSTATUS(status));
}

TEST_F(FileLockTest, ExcludesOtherProgramsAndThreadsUntilReleased) {
  EXPECT_EQ(lockFile, log + ".lock");
  {
    const CFileLock held(lockFile);
    ASSERT_TRUE(held.IsLocked());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(StatusInChild(lockFile, 200ms), FileLockStatus::kTimedOut);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms) << "gave up before its wait";
    // Another thread of this program, through its own lock object.
    FileLockStatus other = FileLockStatus::kLocked;
    std::thread([&] { other = CFileLock(lockFile, true, 50ms).Status(); }).join();
    EXPECT_EQ(other, FileLockStatus::kTimedOut);
  }
  EXPECT_EQ(StatusInChild(lockFile, 0ms), FileLockStatus::kLocked);
}

TEST_F(FileLockTest, AWaiterGetsItWhenTheHolderLetsGo) {
  // The holder is another program that lets go after 100 ms and lives on.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    {
      const CFileLock lock(lockFile);
      const char c = lock.IsLocked() ? 'y' : 'n';
      if (::write(ready[1], &c, 1) != 1) ::_exit(2);
      std::this_thread::sleep_for(100ms);
    }
    std::this_thread::sleep_for(3s);
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(CFileLock(lockFile, true, 5000ms).IsLocked());
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 50ms) << "locked while the holder held it";
  EXPECT_LT(waited, 2000ms) << "the release reached the waiter late";
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
}

TEST_F(FileLockTest, DiesWithAKilledHolder) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    const CFileLock lock(lockFile);
    const char c = lock.IsLocked() ? 'y' : 'n';
    if (::write(ready[1], &c, 1) != 1) ::_exit(2);
    ::pause();
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  EXPECT_EQ(CFileLock(lockFile, true, 50ms).Status(), FileLockStatus::kTimedOut);
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  EXPECT_TRUE(CFileLock(lockFile, true, 1000ms).IsLocked());
  ::close(ready[0]);
  ::close(ready[1]);
}

TEST_F(FileLockTest, OpensNothingItShouldNot) {
  const std::string secret = dir.File("secret");
  struct Case {
    const char* name;
    std::function<void()> make;
    bool mayCreate;
    FileLockStatus status;
  };
  const Case cases[] = {
      {"missing: made", [] {}, true, FileLockStatus::kLocked},
      {"missing, may not make it", [] {}, false, FileLockStatus::kNoLockFile},
      {"a symbolic link: not followed, its target not made",
       [&] { std::filesystem::create_symlink(secret, lockFile); }, true, FileLockStatus::kNoLockFile},
      {"a FIFO: not waited on", [&] { ASSERT_EQ(::mkfifo(lockFile.c_str(), 0644), 0); }, true,
       FileLockStatus::kNoLockFile},
      {"a folder", [&] { std::filesystem::create_directory(lockFile); }, true, FileLockStatus::kNoLockFile},
      {"an empty path", [&] { lockFile.clear(); }, true, FileLockStatus::kNoLockFile},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lockFile = platform::LockFileOf(log);
    std::filesystem::remove_all(lockFile);
    c.make();
    EXPECT_EQ(CFileLock(lockFile, c.mayCreate, 100ms).Status(), c.status);
    EXPECT_FALSE(std::filesystem::exists(secret));
  }
}

// A lock file another user made, readable only: the lock works all the same
// (the first writer's umask decides its mode).
TEST_F(FileLockTest, ALockFileWeMayOnlyRead) {
  ASSERT_TRUE(fwtest::WriteFile(lockFile, ""));
  ASSERT_EQ(::chmod(lockFile.c_str(), 0444), 0);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const CFileLock held(lockFile);
  ASSERT_TRUE(held.IsLocked());
  const int rc = fwtest::RunUnprivileged(dir.path(), [&] {
    // The folder is now this user's, the file too, but 0444.
    return static_cast<int>(CFileLock(lockFile, true, 100ms).Status());
  });
  if (rc == 100) GTEST_SKIP() << "cannot drop root privileges here";
  EXPECT_EQ(rc, static_cast<int>(FileLockStatus::kTimedOut)) << "the read-only lock file locked nothing";
}

// Writers take turns: 8 programs each add 20 keys to one profile file at
// the same time, and every key is there. Without the lock two writers read
// the same file and the later rename drops the other's line.
TEST_F(FileLockTest, EightWritersLoseNoLine) {
  constexpr int kWriters = 8, kKeys = 20;
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(go[1]);
      char c;
      if (::read(go[0], &c, 1) != 0) ::_exit(99);  // the start: the pipe closes
      int failed = 0;
      for (int k = 0; k < kKeys; ++k) {
        const std::string key = "w" + std::to_string(w) + "k" + std::to_string(k);
        failed += !platform::WritePrivateProfileString("Test_Log", key, " Pass", log);
      }
      ::_exit(failed);
    }
    children.push_back(child);
  }
  ::close(go[0]);
  ::close(go[1]);
  int failed = 0;
  for (const pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    failed += WIFEXITED(status) ? WEXITSTATUS(status) : 1000;
  }
  EXPECT_EQ(failed, 0);
  std::set<std::string> lines;
  std::istringstream in(fwtest::ReadFile(log));
  for (std::string line; std::getline(in, line);) lines.insert(line);
  EXPECT_EQ(lines.size(), std::size_t{kWriters * kKeys + 1});
  for (int w = 0; w < kWriters; ++w) {
    for (int k = 0; k < kKeys; ++k) {
      EXPECT_TRUE(lines.contains("w" + std::to_string(w) + "k" + std::to_string(k) + "= Pass"))
          << w << "/" << k;
    }
  }
}

}  // namespace
