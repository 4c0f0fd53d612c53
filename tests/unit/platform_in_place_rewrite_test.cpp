// The result log's whole rewrite, in place and crash safe: a writer is
// killed (SIGKILL, in a child process) at each stage of a rewrite, the
// files are left as a crash or a power cut could leave them, and the next
// writer must find every earlier line once, the killed writer's line once
// or not at all (never half), its own line, keys that differ, and the log
// still the same file with its mode.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "platform/in_place_rewrite.h"
#include "platform/profile.h"
#include "tests/unit/platform_profile_test_util.h"

namespace {

namespace fs = std::filesystem;
using platform::RewriteRecovery;
using platform::RewriteStage;

// A log whose next line goes through the whole rewrite: another section
// follows the results, so no line can simply be appended.
const std::string kBefore =
    "[Test_Log]\nFW_Upgrade_2011-05-09_08:00:01 = Pass\nFW_Upgrade_2011-05-09_08:00:02 = Fail\n"
    "[Other]\nx=1\n";
const std::string kKilledKey = "FW_Upgrade_2011-05-09_08:00:03 ";
const std::string kNextKey = kKilledKey;  // the same second

std::optional<std::string> Add(const std::string& log, const std::string& key) {
  return platform::AddPrivateProfileString("Test_Log", key, " Pass", log, [&](int n) {
    return key.substr(0, key.size() - 1) + "_" + std::to_string(n) + " ";
  });
}

// How many lines of `text` start with `key` + "=".
int Lines(const std::string& text, const std::string& key) {
  int n = 0;
  for (std::size_t at = 0; (at = text.find("\n" + key + "=", at)) != std::string::npos; ++at) ++n;
  return n;
}

struct CrashCase {
  const char* name;
  RewriteStage killedAt;
  // What the crash (or someone after it) left: applied to the log folder.
  void (*leave)(const std::string& log);
  RewriteRecovery recovery;  // what the next writer's recovery does
  bool killedLineKept;       // whether the killed writer's line is in the log
  bool sameLog;              // false: the log was replaced after the crash
  bool editStays = false;    // what was done to the log after the crash is kept
};

void Nothing(const std::string&) {}

void CutInHalf(const std::string& path) {
  const auto size = fs::file_size(path);
  fs::resize_file(path, size / 2);
}

const CrashCase kCases[] = {
    {"KilledBeforeTheCopyWasWhole", RewriteStage::kCopyWritten,
     [](const std::string& log) { CutInHalf(platform::RewriteCopyOf(log)); }, RewriteRecovery::kDiscarded,
     false, true},
    {"KilledAfterTheCopyBeforeTheRewrite", RewriteStage::kCopyWritten, Nothing, RewriteRecovery::kFinished,
     true, true},
    {"KilledJustAfterTheLogWasCut", RewriteStage::kCopyWritten,
     [](const std::string& log) { fs::resize_file(log, 0); }, RewriteRecovery::kFinished, true, true},
    {"KilledMidRewrite", RewriteStage::kFileWritten, CutInHalf, RewriteRecovery::kFinished, true, true},
    {"KilledAfterTheRewriteBeforeTheCopyWasEmptied", RewriteStage::kFileWritten, Nothing,
     RewriteRecovery::kFinished, true, true},
    {"LogRotatedAfterTheCrash", RewriteStage::kCopyWritten,
     [](const std::string& log) {
       fs::rename(log, log + ".1");
       fwtest::WriteFile(log, "");
     },
     RewriteRecovery::kDiscarded, false, false},
    {"LogEditedAfterTheCrash", RewriteStage::kCopyWritten,
     [](const std::string& log) { fwtest::WriteFile(log, kBefore + "; checked by the line's admin\n"); },
     RewriteRecovery::kDiscarded, false, true, true},
};

// A writer of kKilledKey to `log`, in a child process, killed with SIGKILL
// when its rewrite reaches `stage`. Whether it was killed there.
bool KilledAt(const std::string& log, RewriteStage stage) {
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    platform::SetRewriteStageHook([stage](RewriteStage reached) {
      if (reached == stage) ::raise(SIGKILL);
    });
    Add(log, kKilledKey);
    ::_exit(3);  // the stage was never reached
  }
  int status = 0;
  return ::waitpid(pid, &status, 0) == pid && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

class InPlaceRewriteCrashTest : public ::testing::TestWithParam<CrashCase> {};

TEST_P(InPlaceRewriteCrashTest, NextWriterLosesAndDoublesNothing) {
  const CrashCase& c = GetParam();
  fwtest::TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string log = dir.File("fwupgrade.log");
  ASSERT_TRUE(fwtest::WriteFile(log, kBefore));
  ASSERT_EQ(::chmod(log.c_str(), 0640), 0);
  struct stat was {};
  ASSERT_EQ(::stat(log.c_str(), &was), 0);

  ASSERT_TRUE(KilledAt(log, c.killedAt)) << "the writer was not killed at its stage";
  EXPECT_NE(fs::file_size(platform::RewriteCopyOf(log)), 0u) << "the killed rewrite left no copy";
  const std::string edited = (c.leave(log), fwtest::ReadFile(log));

  EXPECT_EQ(platform::FinishInterruptedRewrite(log), c.recovery);
  EXPECT_EQ(fs::file_size(platform::RewriteCopyOf(log)), 0u) << "the copy was not emptied";
  const std::optional<std::string> next = Add(log, kNextKey);
  ASSERT_TRUE(next.has_value()) << "the next writer wrote nothing";

  const std::string after = fwtest::ReadFile(log);
  // Every line that was there, once; nothing torn.
  if (c.sameLog) {
    for (const char* key : {"FW_Upgrade_2011-05-09_08:00:01 ", "FW_Upgrade_2011-05-09_08:00:02 "})
      EXPECT_EQ(Lines(after, key), 1) << key << " in\n" << after;
    EXPECT_NE(after.find("[Other]\nx=1\n"), std::string::npos) << after;
  } else {
    EXPECT_EQ(fwtest::ReadFile(log + ".1"), kBefore) << "the rotated log was changed";
  }
  // The killed writer's line once or not at all: the next writer, in the
  // same second, takes its key where it is free and the next one where the
  // killed line is there.
  const std::string second = "FW_Upgrade_2011-05-09_08:00:03_2 ";
  EXPECT_EQ(*next, c.killedLineKept ? second : kNextKey);
  EXPECT_EQ(Lines(after, kKilledKey), 1) << after;
  EXPECT_EQ(Lines(after, second), c.killedLineKept ? 1 : 0) << after;

  // The very bytes the same adds give a log that no crash touched.
  fwtest::TempDir clean;
  ASSERT_TRUE(clean.ok());
  const std::string reference = clean.File("fwupgrade.log");
  ASSERT_TRUE(fwtest::WriteFile(reference, !c.sameLog ? "" : c.editStays ? edited : kBefore));
  if (c.killedLineKept) {
    ASSERT_TRUE(Add(reference, kKilledKey));
  }
  ASSERT_TRUE(Add(reference, kNextKey));
  EXPECT_EQ(after, fwtest::ReadFile(reference));

  struct stat now {};
  ASSERT_EQ(::stat(log.c_str(), &now), 0);
  if (c.sameLog) {
    EXPECT_EQ(now.st_ino, was.st_ino) << "the log was replaced, not rewritten in place";
    EXPECT_EQ(now.st_mode & 07777, 0640u);
  }
}

INSTANTIATE_TEST_SUITE_P(Stages, InPlaceRewriteCrashTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The next run's own add finishes the rewrite first (and so does the check
// before a write), without anyone calling FinishInterruptedRewrite.
TEST(InPlaceRewriteTest, NextAddFinishesTheCutRewrite) {
  for (const bool checkFirst : {false, true}) {
    fwtest::TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string log = dir.File("fwupgrade.log");
    ASSERT_TRUE(fwtest::WriteFile(log, kBefore));
    ASSERT_TRUE(KilledAt(log, RewriteStage::kFileWritten));
    CutInHalf(log);
    if (checkFirst) {
      EXPECT_EQ(platform::ProfileWriteProblem(log), std::nullopt);
      EXPECT_EQ(Lines(fwtest::ReadFile(log), kKilledKey), 1) << "the check did not finish the rewrite";
    }
    const std::optional<std::string> next = Add(log, kNextKey);
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(*next, "FW_Upgrade_2011-05-09_08:00:03_2 ");
    const std::string after = fwtest::ReadFile(log);
    EXPECT_EQ(Lines(after, kKilledKey), 1) << after;
    EXPECT_EQ(Lines(after, *next), 1) << after;
    EXPECT_EQ(fs::file_size(platform::RewriteCopyOf(log)), 0u);
  }
}

// A rewrite that runs to its end: the file keeps its identity and mode,
// the copy is left empty, and a file that cannot be written gets no copy.
TEST(InPlaceRewriteTest, KeepsTheFileAndLeavesAnEmptyCopy) {
  fwtest::TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string log = dir.File("fwupgrade.log");
  ASSERT_TRUE(fwtest::WriteFile(log, "old\n"));
  ASSERT_EQ(::chmod(log.c_str(), 0604), 0);
  struct stat was {};
  ASSERT_EQ(::stat(log.c_str(), &was), 0);
  ASSERT_TRUE(platform::RewriteInPlace(log, "old\n", "new, and longer\n"));
  EXPECT_EQ(fwtest::ReadFile(log), "new, and longer\n");
  ASSERT_TRUE(platform::RewriteInPlace(log, "new, and longer\n", "short\n"));
  EXPECT_EQ(fwtest::ReadFile(log), "short\n");
  struct stat now {};
  ASSERT_EQ(::stat(log.c_str(), &now), 0);
  EXPECT_EQ(now.st_ino, was.st_ino);
  EXPECT_EQ(now.st_mode & 07777, 0604u);
  EXPECT_EQ(fwtest::ReadFile(platform::RewriteCopyOf(log)), "");
  EXPECT_EQ(platform::FinishInterruptedRewrite(log), RewriteRecovery::kNothing);

  // A missing file is made; one we may not write is refused untouched.
  const std::string fresh = dir.File("fresh.log");
  ASSERT_TRUE(platform::RewriteInPlace(fresh, "", "first\n"));
  EXPECT_EQ(fwtest::ReadFile(fresh), "first\n");
  if (::geteuid() != 0) {
    ASSERT_EQ(::chmod(log.c_str(), 0444), 0);
    EXPECT_FALSE(platform::RewriteInPlace(log, "short\n", "other\n"));
    EXPECT_EQ(fwtest::ReadFile(log), "short\n");
    EXPECT_EQ(fwtest::ReadFile(platform::RewriteCopyOf(log)), "");
  }
}

}  // namespace
