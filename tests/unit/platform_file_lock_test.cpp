// The lock writers of one file take turns by: it excludes other programs
// and other threads, dies with its holder, waits a bounded time, and opens
// nothing it should not.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/atomic_file.h"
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
    // The clock only runs on, so a load on the machine cannot fail this:
    // only a wait cut short can.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms) << "gave up before its wait";
    // Another thread of this program, through its own lock object.
    FileLockStatus other = FileLockStatus::kLocked;
    std::thread([&] { other = CFileLock(lockFile, true, 50ms).Status(); }).join();
    EXPECT_EQ(other, FileLockStatus::kTimedOut);
  }
  EXPECT_EQ(StatusInChild(lockFile, 0ms), FileLockStatus::kLocked);
}

TEST_F(FileLockTest, AWaiterGetsItWhenTheHolderLetsGo) {
  // The holder is another program that lets go when told and lives on. It
  // writes 'r' to `released` just before it lets go, so a waiter that has
  // the lock finds the 'r' there; one that got the lock while it was still
  // held finds nothing.
  int ready[2], letGo[2], released[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(letGo), 0);
  ASSERT_EQ(::pipe(released), 0);
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    {
      const CFileLock lock(lockFile);
      const char c = lock.IsLocked() ? 'y' : 'n';
      if (::write(ready[1], &c, 1) != 1) ::_exit(2);
      char go = 0;
      if (::read(letGo[0], &go, 1) != 1) ::_exit(2);
      if (::write(released[1], "r", 1) != 1) ::_exit(2);
    }
    ::pause();
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  ASSERT_EQ(::fcntl(released[0], F_SETFL, O_NONBLOCK), 0);

  // The waiter waits while the holder holds it. Its wait only keeps a lock
  // that is never let go from hanging the test.
  std::atomic<bool> waiting{false};
  bool locked = false;
  char seen = 0;
  std::thread waiter([&] {
    waiting = true;
    const CFileLock lock(lockFile, true, 60s);
    locked = lock.IsLocked();
    if (::read(released[0], &seen, 1) != 1) seen = 0;
  });
  while (!waiting) std::this_thread::yield();
  EXPECT_EQ(CFileLock(lockFile, true, 0ms).Status(), FileLockStatus::kTimedOut) << "held by the holder";
  ASSERT_EQ(::write(letGo[1], "g", 1), 1);
  waiter.join();
  EXPECT_TRUE(locked);
  EXPECT_EQ(seen, 'r') << "locked before the holder let go";
  EXPECT_EQ(::waitpid(holder, nullptr, WNOHANG), 0) << "the holder lives on";
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  for (int fd : {ready[0], ready[1], letGo[0], letGo[1], released[0], released[1]}) ::close(fd);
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

// What may sit at the lock file's name, and which lock the writers then
// share: a lock file as this program makes it, or else the folder's lock;
// never the log itself. Whatever is there, one writer's lock keeps another
// out, and a line is never written without it.
struct GuardCase {
  const char* name;
  std::function<void(const std::string& lockFile, const std::string& secret)> make;
  bool onTheLockFile;  // else the folder's
};

class GuardLockTest : public FileLockTest, public ::testing::WithParamInterface<GuardCase> {};

TEST_P(GuardLockTest, EveryWriterTakesOneLockAndLosesNoLine) {
  const GuardCase& c = GetParam();
  const std::string secret = dir.File("secret");
  c.make(lockFile, secret);
  {
    const platform::CGuardLock held(log);
    ASSERT_TRUE(held.IsLocked()) << held.Problem();
    EXPECT_EQ(held.LockPath(), c.onTheLockFile ? lockFile : dir.path());
    const pid_t child = ::fork();
    if (child == 0) {
      const platform::CGuardLock again(log, 100ms);
      const bool told =
          again.Problem().find("another program holds the lock " + held.LockPath()) != std::string::npos;
      ::_exit(again.Status() == FileLockStatus::kTimedOut && told ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "a second writer was let in, or not told why";
  }
  EXPECT_FALSE(std::filesystem::exists(secret)) << "a link's target was made";

  // Eight writers at once, ten lines each: every line arrives.
  constexpr int kWriters = 8, kKeys = 10;
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      int failed = 0;
      for (int k = 0; k < kKeys; ++k)
        failed += !platform::WritePrivateProfileString(
            "Test_Log", "w" + std::to_string(w) + "k" + std::to_string(k), " Pass", log);
      ::_exit(failed);
    }
    children.push_back(child);
  }
  for (const pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const std::string text = fwtest::ReadFile(log);
  EXPECT_EQ(static_cast<int>(std::count(text.begin(), text.end(), '\n')), kWriters * kKeys + 1);
}

INSTANTIATE_TEST_SUITE_P(
    AtTheLockName, GuardLockTest,
    ::testing::Values(
        GuardCase{"nothing: made, then used", [](const std::string&, const std::string&) {}, true},
        GuardCase{"a lock file as made here",
                  [](const std::string& at, const std::string&) {
                    ASSERT_EQ(
                        platform::MakeLockFile(at, platform::LockFileModeIn(platform::FolderOfPath(at))),
                        platform::LockFileMade::kMade);
                  },
                  true},
        GuardCase{"a folder",
                  [](const std::string& at, const std::string&) { std::filesystem::create_directory(at); },
                  false},
        GuardCase{"a FIFO",
                  [](const std::string& at, const std::string&) { ASSERT_EQ(::mkfifo(at.c_str(), 0666), 0); },
                  false},
        GuardCase{
            "a symbolic link",
            [](const std::string& at, const std::string& to) { std::filesystem::create_symlink(to, at); },
            false},
        GuardCase{"another user's 0600 file",
                  [](const std::string& at, const std::string&) {
                    ASSERT_TRUE(fwtest::WriteFile(at, ""));
                    ASSERT_EQ(::chmod(at.c_str(), 0600), 0);
                    if (::geteuid() == 0) {
                      ASSERT_EQ(::chown(at.c_str(), 65534, 65534), 0);
                    }
                  },
                  false},
        GuardCase{"a file others may open (0644, an older program's)",
                  [](const std::string& at, const std::string&) {
                    ASSERT_TRUE(fwtest::WriteFile(at, ""));
                    ASSERT_EQ(::chmod(at.c_str(), 0644), 0);
                  },
                  false}),
    [](const ::testing::TestParamInfo<GuardCase>& info) {
      std::string name;
      for (const char* p = info.param.name; *p; ++p)
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
      return name;
    });

// The lock file every writer takes, which this one may not open: it does
// not write, and says so.
TEST_F(FileLockTest, ALockFileOthersUseButWeMayNotOpen) {
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(platform::MakeLockFile(lockFile, 0660), platform::LockFileMade::kMade);
  ASSERT_TRUE(fwtest::WriteFile(log, "[Test_Log]\n"));
  ASSERT_EQ(::chmod(log.c_str(), 0666), 0);
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to play another user";
  ASSERT_EQ(::chown(lockFile.c_str(), 0, 0), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(100);
    const platform::CGuardLock lock(log, 100ms);
    const bool told = lock.Problem() == "the lock " + lockFile + " cannot be used";
    const bool wrote = platform::WritePrivateProfileString("Test_Log", "K", " Pass", log);
    ::_exit(lock.Status() == FileLockStatus::kNoLockFile && told && !wrote ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(fwtest::ReadFile(log), "[Test_Log]\n");
}

// What this program makes is the group's whatever the umask, and in a
// set-group-ID folder the folder's group; a lock file is also open to
// others only in a folder they may write anyway.
TEST_F(FileLockTest, NewFilesAreTheGroupsWhateverTheUmask) {
  struct Case {
    const char* name;
    mode_t folderMode;
    mode_t lockMode;
  };
  const Case cases[] = {{"a station folder", 02770, 0660}, {"a folder anyone writes", 0777, 0666}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = dir.File(c.name[2] == 's' ? "station" : "open");
    std::filesystem::create_directory(folder);
    constexpr gid_t kStationGroup = 65500;
    const bool root = ::geteuid() == 0;
    if (root) {
      ASSERT_EQ(::chown(folder.c_str(), 0, kStationGroup), 0);
    }
    ASSERT_EQ(::chmod(folder.c_str(), c.folderMode), 0);
    const std::string log = folder + "/fwupgrade.log", journal = folder + "/fwupgrade-runs.jsonl";
    const mode_t old = ::umask(077);
    const bool wrote = platform::WritePrivateProfileString("Test_Log", "K", " Pass", log);
    const bool appended = platform::AppendToFile(journal, "{}\n");
    ::umask(old);
    ASSERT_TRUE(wrote && appended);
    for (const auto& [path, mode] : {std::pair{log, mode_t{0660}}, std::pair{journal, mode_t{0660}},
                                     std::pair{platform::LockFileOf(log), c.lockMode}}) {
      struct stat st {};
      ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
      EXPECT_EQ(st.st_mode & 07777, mode) << path;
      if (root && (c.folderMode & S_ISGID)) {
        EXPECT_EQ(st.st_gid, kStationGroup) << path;
      }
    }
    EXPECT_EQ(platform::ExamineLockFile(platform::LockFileOf(log)), platform::LockFileKind::kUsable);
  }
}

// However long the program's name, the temporary file's name fits the
// system's limit, stays in the folder, and cuts no character in half; the
// log beside such a program is written.
TEST_F(FileLockTest, TemporaryNamesFitTheNameLimit) {
  std::string utf8;
  while (utf8.size() < 300) utf8 += "\xC3\xA9";  // é
  for (const std::string& name : {std::string(240, 'p') + ".log", std::string(251, 'p') + ".log",
                                  utf8.substr(0, 246) + ".log", std::string("short.log")}) {
    SCOPED_TRACE(name.size());
    const std::string target = dir.File(name);
    const std::string temporary = platform::TemporaryNameOf(target);
    ASSERT_EQ(temporary.rfind(dir.path() + "/.", 0), 0u) << temporary;
    const std::string own = temporary.substr(dir.path().size() + 1);
    EXPECT_LE(own.size(), platform::kMaxFileNameBytes);
    EXPECT_NE(own.find(".tmp"), std::string::npos);
    const std::string kept = own.substr(1, own.find(".tmp") - 1);
    EXPECT_EQ(name.rfind(kept, 0), 0u) << "not the start of the name";
    if (!kept.empty()) {
      EXPECT_NE(static_cast<unsigned char>(name[kept.size()]) & 0xC0, 0x80u) << "a character cut";
    }
    if (name.size() <= platform::kMaxFileNameBytes) {
      EXPECT_TRUE(platform::WritePrivateProfileString("Test_Log", "K", " Pass", target));
      EXPECT_EQ(fwtest::ReadFile(target), "[Test_Log]\nK= Pass\n");
    }
  }
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << "left behind: " << e.path();
}

}  // namespace
