// Whose file a write lands in: symbolic links are followed only into a file
// of the link's own owner and never by root, and a replacement keeps the
// file's owner, group and mode, or rewrites the file in place where it
// cannot. Run as root, which can play every user; skipped otherwise.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/atomic_file.h"
#include "platform/profile.h"
#include "platform_profile_test_util.h"

namespace {

constexpr uid_t kRoot = 0;
constexpr uid_t kUserA = 65534;  // nobody
constexpr uid_t kUserB = 65533;
constexpr gid_t kGroupX = 65500;  // a station group A and B may share

// Runs `body` as `uid` (primary group = uid, extra groups `groups`); its
// result is the child's exit code, -1 when the switch failed.
int RunAs(uid_t uid, const std::vector<gid_t>& groups, const std::function<int()>& body) {
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    if (uid != kRoot) {
      if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) {
        ::_exit(255);
      }
    }
    ::_exit(body());
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) == 255) return -1;
  return WEXITSTATUS(status);
}

class ProfileOwnershipTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to play several users";
    ASSERT_TRUE(dir.ok());
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    station = dir.File("station");
    elsewhere = dir.File("elsewhere");
    for (const std::string& folder : {station, elsewhere}) {
      ASSERT_TRUE(std::filesystem::create_directory(folder));
      ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);  // anyone may make files: only the rules stop a write
    }
  }
  static struct stat Stat(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st;
  }
  fwtest::TempDir dir;
  std::string station, elsewhere;
};

struct LinkCase {
  const char* name;
  uid_t writer, linkOwner, targetOwner;
  bool followed;
};

const LinkCase kLinkCases[] = {
    {"root never follows, even its own link to its own file", kRoot, kRoot, kRoot, false},
    {"root never follows a user's link", kRoot, kUserA, kUserA, false},
    {"a user's own link to its own file", kUserA, kUserA, kUserA, true},
    {"a user's link to root's file", kUserA, kUserA, kRoot, false},
    {"another user's link to the writer's file", kUserA, kUserB, kUserA, false},
    {"another user's link to that user's own file", kUserA, kUserB, kUserB, true},
};

// Writing the log line and appending to the journal land in the target
// only where the link may be followed, and otherwise change nothing and
// report it. The setting is only read, so it is read through every link,
// root's included: a link is never the default.
TEST_F(ProfileOwnershipTest, SymbolicLinks) {
  const std::string before = "[FW_Upgrade]\nLoadFWFromResource=0\n";
  for (const LinkCase& c : kLinkCases) {
    SCOPED_TRACE(c.name);
    const std::string target = elsewhere + "/target";
    const std::string link = station + "/fwupgrade.log";
    std::filesystem::remove(target);
    std::filesystem::remove(link);
    ASSERT_TRUE(fwtest::WriteFile(target, before));
    ASSERT_EQ(::chown(target.c_str(), c.targetOwner, c.targetOwner), 0);
    ASSERT_EQ(::chmod(target.c_str(), 0666), 0);  // writable by all: only the link rule protects it
    std::filesystem::create_symlink(target, link);
    ASSERT_EQ(::lchown(link.c_str(), c.linkOwner, c.linkOwner), 0);

    const int rc = RunAs(c.writer, {}, [&] {
      const bool read = platform::GetPrivateProfileInt("FW_Upgrade", "LoadFWFromResource", 1, link) == 0;
      const bool wrote = platform::WritePrivateProfileString("Test_Log", "K", " Pass", link);
      const bool appended = platform::AppendToFile(link, "{}\n");
      return (read ? 1 : 0) | (wrote ? 2 : 0) | (appended ? 4 : 0);
    });
    ASSERT_GE(rc, 0);
    EXPECT_EQ(rc, c.followed ? 7 : 1);
    EXPECT_EQ(fwtest::ReadFile(target), c.followed ? before + "[Test_Log]\nK= Pass\n{}\n" : before);
    EXPECT_TRUE(std::filesystem::is_symlink(link)) << "the link itself was replaced";
    EXPECT_EQ(Stat(target).st_uid, c.targetOwner);
  }
}

struct OwnerCase {
  const char* name;
  uid_t writer;
  std::vector<gid_t> writerGroups;
  mode_t mode;
  uid_t ownerAfter;
  bool inPlace;  // the file keeps its inode
};

// The log of user A, group X. Whoever writes it, everyone who could write
// it before still can.
TEST_F(ProfileOwnershipTest, OwnerGroupAndModeSurvive) {
  const OwnerCase cases[] = {
      {"root gives the file back to its owner", kRoot, {}, 0664, kUserA, false},
      {"a member of the group: the file becomes the writer's, the group stays",
       kUserB,
       {kGroupX},
       0664,
       kUserB,
       false},
      {"an outsider writing through the other bits: rewritten in place", kUserB, {}, 0666, kUserA, true},
      {"the owner itself", kUserA, {kGroupX}, 0640, kUserA, false},
  };
  const std::string log = station + "/fwupgrade.log";
  for (const OwnerCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(log);
    ASSERT_TRUE(fwtest::WriteFile(log, "[Test_Log]\nA= Pass\n"));
    ASSERT_EQ(::chown(log.c_str(), kUserA, kGroupX), 0);
    ASSERT_EQ(::chmod(log.c_str(), c.mode), 0);
    const ino_t inode = Stat(log).st_ino;

    const int rc = RunAs(c.writer, c.writerGroups, [&] {
      return platform::WritePrivateProfileString("Test_Log", "B", " Fail", log) ? 1 : 0;
    });
    ASSERT_GE(rc, 0);
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(fwtest::ReadFile(log), "[Test_Log]\nA= Pass\nB= Fail\n");
    const struct stat st = Stat(log);
    EXPECT_EQ(st.st_uid, c.ownerAfter);
    EXPECT_EQ(st.st_gid, kGroupX);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    EXPECT_EQ(st.st_ino == inode, c.inPlace);

    // The next writer of the group, or the owner, is not locked out.
    const int next = RunAs(kUserA, {kGroupX}, [&] {
      return platform::WritePrivateProfileString("Test_Log", "C", " Pass", log) ? 1 : 0;
    });
    EXPECT_EQ(next, 1) << "the owner's next line was refused";
  }
}

}  // namespace
