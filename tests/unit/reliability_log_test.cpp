// The result log when the machine is unkind: a huge log, a log with mixed
// line ends and bytes that are not text, a log path that is not a file, and
// a writer killed at any moment. The station trusts this file: every other
// byte of it stays as it was, and it is always the old file or the new one,
// never torn, never empty, never missing a line that was written.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "station/paths.h"
#include "station/result_log.h"
#include "station/settings.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kBaseTime = 1304928942;  // 2011-05-09 08:15:42 UTC

bool Soak() {
  const char* v = std::getenv("FW_SOAK");
  return v != nullptr && std::string(v) == "1";
}

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteAll(const fs::path& path, const std::string& data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// The key WriteTestLog gives a run at `t` (UTC).
std::string KeyAt(std::int64_t t) {
  const std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char text[64];
  std::strftime(text, sizeof text, "FW_Upgrade_%Y-%m-%d_%H:%M:%S ", &tm);
  return text;
}

std::string LineAt(std::int64_t t, bool pass) { return KeyAt(t) + "=" + (pass ? " Pass" : " Fail"); }

// The line of the `n`-th run in the second `t`.
std::string SuffixedLineAt(std::int64_t t, int n, bool pass) {
  std::string key = KeyAt(t);
  key.insert(key.size() - 1, "_" + std::to_string(n));
  return key + "=" + (pass ? " Pass" : " Fail");
}

// Files in `dir` other than `keep` and its lock file, e.g. temporary files
// a writer left.
std::vector<std::string> Others(const fs::path& dir, const std::string& keep) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    // The rewrite's copy stays beside the log, empty once no rewrite is
    // under way.
    const bool idleCopy = name == keep + ".rewrite" && fs::file_size(e.path()) == 0;
    if (name != keep && name != keep + ".lock" && name != keep + ".keys" && !idleCopy) names.push_back(name);
  }
  return names;
}

class ReliabilityLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "fw-rel-log-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    m_dir = pattern;
    DerivePaths((m_dir / "fwupgrade").string());
    m_log = g_strLogPath;
    g_nExitCode = -1;
    UseTime(kBaseTime);
    platform::SetLocalTimeHook([](std::int64_t t, std::tm& out) {
      const std::time_t tt = static_cast<std::time_t>(t);
      return gmtime_r(&tt, &out) != nullptr;
    });
  }
  void TearDown() override {
    platform::SetTimeHook({});
    platform::SetLocalTimeHook({});
    std::error_code ec;
    fs::remove_all(m_dir, ec);
  }
  static void UseTime(std::int64_t t) {
    platform::SetTimeHook([t] { return t; });
  }

  fs::path m_dir;
  fs::path m_log;
};

// ---- a big log -------------------------------------------------------------------

TEST_F(ReliabilityLogTest, HundredThousandLinesGainOneLineAndKeepEveryOther) {
  std::string before = "[Test_Log]\n";
  for (int i = 0; i < 100000; ++i) before += LineAt(kBaseTime - 200000 + i, i % 3 != 0) + "\n";
  WriteAll(m_log, before);

  const auto start = Clock::now();
  UseTime(kBaseTime);
  WriteTestLog("FW_Upgrade", 1);
  const double appendMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  EXPECT_EQ(g_nExitCode, 0);
  const std::string after = ReadAll(m_log);
  EXPECT_EQ(after, before + LineAt(kBaseTime, true) + "\n");

  // A run in the same second keeps the earlier line and adds its own under
  // the next free key: the whole section is searched for it.
  const auto again = Clock::now();
  WriteTestLog("FW_Upgrade", 0);
  const double sameSecondMs = std::chrono::duration<double, std::milli>(Clock::now() - again).count();
  EXPECT_EQ(g_nExitCode, 1);
  EXPECT_EQ(ReadAll(m_log), after + SuffixedLineAt(kBaseTime, 2, false) + "\n");
  EXPECT_TRUE(Others(m_dir, "fwupgrade.log").empty());
  std::printf(
      "[ figures  ] %zu-byte log of 100001 lines: append %.1f ms, append in the same second %.1f ms\n",
      before.size(), appendMs, sameSecondMs);
}

// ---- line ends and bytes that are not text ------------------------------------------

struct MixedCase {
  const char* name;
  std::string before;
  std::string after;  // "@" stands for the run's line, without its line end
};

std::string Expand(std::string text, const std::string& line) {
  for (std::size_t at; (at = text.find('@')) != std::string::npos;) text.replace(at, 1, line);
  return text;
}

class ReliabilityLogMixed : public ReliabilityLogTest, public ::testing::WithParamInterface<MixedCase> {};

TEST_P(ReliabilityLogMixed, OtherLinesKeptByteForByte) {
  const MixedCase& c = GetParam();
  WriteAll(m_log, c.before);
  WriteTestLog("FW_Upgrade", 1);
  EXPECT_EQ(g_nExitCode, 0);
  EXPECT_EQ(ReadAll(m_log), Expand(c.after, LineAt(kBaseTime, true)));
}

using namespace std::string_literals;

const MixedCase kMixed[] = {
    // New lines end like the first line that has an end.
    {"CrlfFirstThenLf", "[Test_Log]\r\nA = Pass\nB = Fail\r\n", "[Test_Log]\r\nA = Pass\nB = Fail\r\n@\r\n"},
    {"LfFirstThenCrlf", "[Test_Log]\nA = Pass\r\nB = Fail\n", "[Test_Log]\nA = Pass\r\nB = Fail\n@\n"},
    {"NoLineEndAtAll", "[Test_Log]", "[Test_Log]\n@\n"},
    {"LastLineWithoutEnd", "[Test_Log]\r\nA = Pass", "[Test_Log]\r\nA = Pass\r\n@\r\n"},
    // Bytes that are no text in any encoding, a NUL, a lone CR, a BOM.
    {"InvalidUtf8AndNul", "\xEF\xBB\xBF[Test_Log]\n\xFF\xFE\x80 = \xC3\x28\n"s + "x\0y = z\n"s + "lone\rcr\n",
     "\xEF\xBB\xBF[Test_Log]\n\xFF\xFE\x80 = \xC3\x28\n"s + "x\0y = z\n"s + "lone\rcr\n@\n"},
    // The line goes after the section's last line, before blank lines and
    // the next section, which keep their bytes.
    {"SectionInTheMiddle", "[A]\r\nk=\x81\x5C\r\n[Test_Log]\nold = Pass\n\n\t\n[B]\r\nx=1\r\n",
     "[A]\r\nk=\x81\x5C\r\n[Test_Log]\nold = Pass\n@\r\n\n\t\n[B]\r\nx=1\r\n"},
    {"NoSectionYet", "[Other]\nx=\xA4\xA4\n", "[Other]\nx=\xA4\xA4\n[Test_Log]\n@\n"},
    // The same key (the same second) in another case of letters is the same
    // key: it stays, and the run's line takes the next number.
    {"SameKeyOtherCase", "[test_log]\r\nfw_upgrade_2011-05-09_08:15:42 = Fail\r\nz = 1\n",
     "[test_log]\r\nfw_upgrade_2011-05-09_08:15:42 = Fail\r\nz = 1\n"
     "FW_Upgrade_2011-05-09_08:15:42_2 = Pass\r\n"},
};

INSTANTIATE_TEST_SUITE_P(Log, ReliabilityLogMixed, ::testing::ValuesIn(kMixed),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- a log path that is not a regular file ----------------------------------------

// Runs WriteTestLog in a child, bounded: a FIFO or a device must not block it.
// The child's exit code is g_nExitCode; -1 when it had to be killed.
int WriteInChild(int result, std::chrono::seconds bound = std::chrono::seconds(10)) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    WriteTestLog("FW_Upgrade", result);
    ::_exit(g_nExitCode);
  }
  const auto deadline = Clock::now() + bound;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

struct OddPath {
  const char* name;
  std::function<bool(const fs::path&)> make;   // false: cannot be made here (skip)
  std::function<bool(const fs::path&)> still;  // the thing is as it was
};

class ReliabilityLogPath : public ReliabilityLogTest, public ::testing::WithParamInterface<OddPath> {};

TEST_P(ReliabilityLogPath, ExitCodeArrivesAndNothingChanges) {
  const OddPath& c = GetParam();
  if (!c.make(m_log)) GTEST_SKIP() << "cannot make " << c.name << " here";
  for (const int result : {1, 0}) {
    EXPECT_EQ(WriteInChild(result), result ? 0 : 1) << "result " << result;
    EXPECT_TRUE(c.still(m_log)) << c.name << " was changed";
  }
  // No temporary file is left behind beside it.
  for (const std::string& name : Others(m_dir, "fwupgrade.log")) {
    EXPECT_TRUE(name.rfind(".fwupgrade.log", 0) != 0) << name;
  }
}

bool IsKind(const fs::path& p, fs::file_type type) { return fs::symlink_status(p).type() == type; }

const OddPath kOddPaths[] = {
    {"Folder",
     [](const fs::path& p) {
       fs::create_directory(p);
       WriteAll(p / "keep", "keep");
       return true;
     },
     [](const fs::path& p) { return IsKind(p, fs::file_type::directory) && ReadAll(p / "keep") == "keep"; }},
    {"FifoWithoutReader", [](const fs::path& p) { return ::mkfifo(p.c_str(), 0644) == 0; },
     [](const fs::path& p) { return IsKind(p, fs::file_type::fifo); }},
    {"CharacterDevice",
     [](const fs::path& p) {
       return ::mknod(p.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
     },  // like /dev/null
     [](const fs::path& p) { return IsKind(p, fs::file_type::character); }},
    {"SymlinkLoop",
     [](const fs::path& p) {
       fs::create_symlink(p.filename().string() + ".b", p);
       fs::create_symlink(p.filename(), p.string() + ".b");
       return true;
     },
     [](const fs::path& p) {
       return IsKind(p, fs::file_type::symlink) && fs::read_symlink(p) == "fwupgrade.log.b";
     }},
    {"DanglingSymlink",
     [](const fs::path& p) {
       fs::create_symlink("missing/elsewhere.log", p);
       return true;
     },
     [](const fs::path& p) {
       return IsKind(p, fs::file_type::symlink) && !fs::exists(p.parent_path() / "missing");
     }},
};

INSTANTIATE_TEST_SUITE_P(Log, ReliabilityLogPath, ::testing::ValuesIn(kOddPaths),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the settings file in odd shapes ----------------------------------------------

struct OddSettings {
  const char* name;
  std::function<bool(const fs::path&)> make;  // false: cannot be made here (skip)
  unsigned value;                             // what the setting must read as
};

class ReliabilitySettings : public ReliabilityLogTest, public ::testing::WithParamInterface<OddSettings> {};

// Read in a child, bounded: nothing may block the window's start.
TEST_P(ReliabilitySettings, ReadsWithoutBlocking) {
  const OddSettings& c = GetParam();
  if (!c.make(g_strIniPath)) GTEST_SKIP() << "cannot make " << c.name << " here";
  int pipeFd[2];
  ASSERT_EQ(::pipe(pipeFd), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const unsigned v = ReadImageSourceSetting();
    ::_exit(::write(pipeFd[1], &v, sizeof v) == sizeof v ? 0 : 2);
  }
  ::close(pipeFd[1]);
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      FAIL() << "reading the setting blocked";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  unsigned v = 12345;
  ASSERT_EQ(::read(pipeFd[0], &v, sizeof v), static_cast<ssize_t>(sizeof v));
  ::close(pipeFd[0]);
  EXPECT_EQ(v, c.value);
}

const OddSettings kOddSettings[] = {
    {"Fifo", [](const fs::path& p) { return ::mkfifo(p.c_str(), 0644) == 0; }, 1},
    {"Folder", [](const fs::path& p) { return fs::create_directory(p); }, 1},
    {"CharacterDevice",
     [](const fs::path& p) { return ::mknod(p.c_str(), S_IFCHR | 0666, makedev(1, 5)) == 0; },
     1},  // like /dev/zero, which never ends
    {"SymlinkLoop",
     [](const fs::path& p) {
       fs::create_symlink(p.filename(), p);
       return true;
     },
     1},
    // Larger than a settings file can sensibly be: refused unread.
    {"HugeSparseFile",
     [](const fs::path& p) {
       WriteAll(p, "[FW_Upgrade]\nLoadFWFromResource=0\n");
       fs::resize_file(p, std::uintmax_t{300} << 20);
       return true;
     },
     1},
    // Ten megabytes of bytes that are not text before the section.
    {"JunkBeforeTheSection",
     [](const fs::path& p) {
       std::string junk(10u << 20, '\0');
       for (std::size_t i = 0; i < junk.size(); ++i)
         junk[i] = static_cast<char>((i * 131) % 251 == 10 ? 0 : i * 7);
       WriteAll(p, junk + "\r\n[FW_Upgrade]\r\nLoadFWFromResource=0\r\n");
       return true;
     },
     0},
};

INSTANTIATE_TEST_SUITE_P(Settings, ReliabilitySettings, ::testing::ValuesIn(kOddSettings),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- several writers, one second, one log ----------------------------------------

// Stations with several controllers: in each of 20 rounds 8 programs end
// their runs in the same second and write the log at once. Every line is
// kept, each under its own key: the second's key and its numbered
// alternatives _2 to _8, each with the result its program wrote.
TEST_F(ReliabilityLogTest, EightWritersTwentyRoundsEveryLineKept) {
  constexpr int kWriters = 8, kRounds = 20;
  WriteAll(m_log, "[Test_Log]\n");
  const auto start = Clock::now();
  int notWritten = 0;
  for (int round = 0; round < kRounds; ++round) {
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    std::vector<pid_t> children;
    for (int w = 0; w < kWriters; ++w) {
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ::close(go[1]);
        char c;
        if (::read(go[0], &c, 1) != 0) ::_exit(99);  // all start when the pipe closes
        UseTime(kBaseTime + round);
        ::_exit(WriteTestLog("FW_Upgrade", w & 1) ? 0 : 1);
      }
      children.push_back(pid);
    }
    ::close(go[0]);
    ::close(go[1]);
    for (const pid_t pid : children) {
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      notWritten += !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
  }
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();

  std::istringstream in(ReadAll(m_log));
  std::map<std::string, std::string> lines;  // key -> value
  int count = 0;
  for (std::string line; std::getline(in, line);) {
    if (line == "[Test_Log]") continue;
    const std::size_t eq = line.find('=');
    ASSERT_NE(eq, std::string::npos) << line;
    EXPECT_TRUE(lines.emplace(line.substr(0, eq), line.substr(eq + 1)).second) << "key twice: " << line;
    ++count;
  }
  std::printf(
      "[ figures  ] %d writers x %d rounds in one second each: %d of %d lines kept, %d not written, %.0f "
      "ms\n",
      kWriters, kRounds, count, kWriters * kRounds, notWritten, ms);
  EXPECT_EQ(notWritten, 0);
  EXPECT_EQ(count, kWriters * kRounds);
  for (int round = 0; round < kRounds; ++round) {
    int passes = 0;
    for (int n = 1; n <= kWriters; ++n) {
      std::string key = KeyAt(kBaseTime + round);
      if (n > 1) key.insert(key.size() - 1, "_" + std::to_string(n));
      const auto it = lines.find(key);
      ASSERT_NE(it, lines.end()) << "round " << round << ": no line " << key;
      passes += it->second == " Pass";
    }
    EXPECT_EQ(passes, kWriters / 2) << "round " << round;
  }
}

// Two controllers finishing together, or a run in the hour the clocks go
// back: the earlier Fail is never overwritten by the later Pass.
TEST_F(ReliabilityLogTest, FailThenPassInOneSecondBothKept) {
  UseTime(kBaseTime);
  EXPECT_TRUE(WriteTestLog("FW_Upgrade", 0));
  EXPECT_EQ(g_nExitCode, 1);
  EXPECT_TRUE(WriteTestLog("FW_Upgrade", 1));
  EXPECT_EQ(g_nExitCode, 0);
  EXPECT_EQ(ReadAll(m_log),
            "[Test_Log]\n" + LineAt(kBaseTime, false) + "\n" + SuffixedLineAt(kBaseTime, 2, true) + "\n");

  // Central Europe, 30 October 2011: 02:30 comes twice, an hour apart.
  std::filesystem::remove(m_log);
  platform::SetLocalTimeHook({});
  const char* oldTz = std::getenv("TZ");
  const std::string savedTz = oldTz ? oldTz : "";
  ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  ::tzset();
  UseTime(1319934600);  // 00:30 UTC, 02:30 summer time
  WriteTestLog("FW_Upgrade", 0);
  UseTime(1319938200);  // 01:30 UTC, 02:30 winter time
  WriteTestLog("FW_Upgrade", 1);
  if (oldTz) {
    ::setenv("TZ", savedTz.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
  EXPECT_EQ(ReadAll(m_log),
            "[Test_Log]\nFW_Upgrade_2011-10-30_02:30:00 = Fail\nFW_Upgrade_2011-10-30_02:30:00_2 = Pass\n");
}

// Someone who may write the station folder points the log at a root-only
// file; the next run is root's. It refuses: no line, the file untouched,
// and the front end told (log_written false); the exit code still arrives.
TEST_F(ReliabilityLogTest, SymlinkedLogRunAsRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "the run must be root's";
  const fs::path secret = m_dir / "secret";
  const std::string contents = "root:$6$hash:19000:0:99999:7:::\n";
  int refused = 0, runs = 0;
  for (const uid_t linkOwner : {uid_t{65534}, uid_t{0}}) {
    SCOPED_TRACE("link of uid " + std::to_string(linkOwner));
    fs::remove(m_log);
    WriteAll(secret, contents);
    ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
    fs::create_symlink(secret, m_log);
    ASSERT_EQ(::lchown(m_log.c_str(), linkOwner, linkOwner), 0);
    g_nExitCode = -1;
    const bool written = WriteTestLog("FW_Upgrade", 1);
    EXPECT_FALSE(written);
    ++runs;
    refused += !written && ReadAll(secret) == contents;
    EXPECT_EQ(g_nExitCode, 0);
    EXPECT_EQ(ReadAll(secret), contents);
    EXPECT_TRUE(IsKind(m_log, fs::file_type::symlink));
    struct stat st;
    ASSERT_EQ(::stat(secret.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
  std::printf(
      "[ figures  ] symlinked log, run as root: %d of %d runs refused with the root-only file unchanged\n",
      refused, runs);
}

// ---- a power cut inside an append ------------------------------------------------

// The last line appended before a power cut may reach the disk only in
// part. The next run ends that torn line and adds its own whole; every line
// that was whole stays, no line comes twice, and every key is new, also for
// runs in the very second of the torn line.
TEST_F(ReliabilityLogTest, PowerCutInsideTheLastLineLosesNothingElse) {
  struct Cut {
    const char* name;
    std::size_t keep;  // bytes of the last line that reached the disk
  };
  const std::string torn = LineAt(kBaseTime + 2, true) + "\r\n";
  const Cut cuts[] = {{"inside the key", 12},
                      {"inside the value", torn.size() - 4},
                      {"before the LF", torn.size() - 1},
                      {"nothing but the line end", 0}};
  for (const Cut& cut : cuts) {
    SCOPED_TRACE(cut.name);
    std::string base = "[Test_Log]\r\n";
    for (int i = 0; i < 5; ++i) base += LineAt(kBaseTime - 5000 + i, true) + "\r\n";
    WriteAll(m_log, base);
    fs::remove(m_log.string() + ".keys");
    for (std::int64_t t = kBaseTime; t <= kBaseTime + 2; ++t) {
      UseTime(t);
      ASSERT_TRUE(WriteTestLog("FW_Upgrade", t & 1 ? 0 : 1));
    }
    std::string log = ReadAll(m_log);
    ASSERT_TRUE(log.ends_with(torn));
    log.resize(log.size() - torn.size() + cut.keep);
    fs::resize_file(m_log, log.size());

    // Two runs in the torn line's second, one in the next.
    for (const std::int64_t t : {kBaseTime + 2, kBaseTime + 2, kBaseTime + 3}) {
      UseTime(t);
      ASSERT_TRUE(WriteTestLog("FW_Upgrade", 1));
    }
    // A cut-off CRLF is completed, a line cut before it ends with one.
    const std::string ended = log.ends_with("\n") ? log : log.ends_with("\r") ? log + "\n" : log + "\r\n";
    // A torn line that kept its whole key keeps it taken.
    const bool keyKept = cut.keep >= KeyAt(kBaseTime + 2).size() - 1;
    const std::string whole = keyKept ? SuffixedLineAt(kBaseTime + 2, 2, true) : LineAt(kBaseTime + 2, true);
    const std::string second =
        keyKept ? SuffixedLineAt(kBaseTime + 2, 3, true) : SuffixedLineAt(kBaseTime + 2, 2, true);
    EXPECT_EQ(ReadAll(m_log),
              ended + whole + "\r\n" + second + "\r\n" + LineAt(kBaseTime + 3, true) + "\r\n");
  }
}

// ---- killed at any moment of the write --------------------------------------------

// A writer appends one result line after another (each run a second later)
// and says after each write that it returned; it is killed with SIGKILL at a
// random moment. The log must then be exactly what it was before this writer
// plus whole lines, one for each acknowledged write and at most one more
// (the write that was renamed into place just before the kill).
TEST_F(ReliabilityLogTest, SigkillAtRandomMomentsLeavesOldOrNewLog) {
  if (std::getenv("FW_SOAK_VARIANT") && !Soak()) GTEST_SKIP() << "the long variant runs with FW_SOAK=1";
  const int rounds = Soak() ? 2000 : 200;
  const unsigned seed = std::getenv("FW_SEED") ? static_cast<unsigned>(std::atoi(std::getenv("FW_SEED")))
                                               : static_cast<unsigned>(std::random_device{}());
  std::mt19937 random(seed);
  SCOPED_TRACE("FW_SEED=" + std::to_string(seed));

  // A log of some size, so that a write takes long enough to be hit inside
  // its reading, writing, flushing and renaming.
  std::string log = "[Test_Log]\r\n";
  for (int i = 0; i < 20000; ++i) log += LineAt(kBaseTime - 100000 + i, true) + "\r\n";
  WriteAll(m_log, log);
  const auto t0 = Clock::now();
  UseTime(kBaseTime - 1);
  WriteTestLog("FW_Upgrade", 1);
  const auto writeUs = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
  log = ReadAll(m_log);

  std::int64_t next = kBaseTime;  // time of the next line a writer will add
  int killedInside = 0, strayTemporaries = 0, totalLines = 0;
  for (int round = 0; round < rounds; ++round) {
    int pipeFd[2];
    ASSERT_EQ(::pipe(pipeFd), 0);
    const std::int64_t first = next;
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(pipeFd[0]);
      for (std::int64_t t = first;; ++t) {
        UseTime(t);
        const char ready = 'r';
        if (t == first && ::write(pipeFd[1], &ready, 1) != 1) ::_exit(2);
        WriteTestLog("FW_Upgrade", static_cast<int>(t & 1));
        const char done = 'w';
        if (::write(pipeFd[1], &done, 1) != 1) ::_exit(2);
      }
    }
    ::close(pipeFd[1]);
    char byte = 0;
    ASSERT_EQ(::read(pipeFd[0], &byte, 1), 1);
    // Anywhere in the first few writes.
    std::uniform_int_distribution<long> delay(0, 3 * std::max<long>(writeUs, 200));
    std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself";
    int acknowledged = 0;
    while (::read(pipeFd[0], &byte, 1) == 1) acknowledged += byte == 'w';
    ::close(pipeFd[0]);

    const std::string now = ReadAll(m_log);
    ASSERT_FALSE(now.empty()) << "round " << round << ": the log is empty";
    ASSERT_EQ(now.compare(0, log.size(), log), 0) << "round " << round << ": what the log held changed";
    const std::string added = now.substr(log.size());
    // Whole lines only, each the one its write would add.
    std::istringstream lines(added);
    int count = 0;
    for (std::string line; std::getline(lines, line);) {
      ASSERT_EQ(line, LineAt(first + count, ((first + count) & 1) != 0) + "\r") << "round " << round;
      ++count;
    }
    ASSERT_TRUE(added.empty() || added.back() == '\n') << "round " << round << ": a torn last line";
    ASSERT_GE(count, acknowledged) << "round " << round << ": an acknowledged line was lost";
    ASSERT_LE(count, acknowledged + 1) << "round " << round;
    killedInside += count == acknowledged ? 1 : 0;
    totalLines += count;
    next = first + count;
    log = now;

    // A writer killed before its rename leaves its temporary file; remove
    // them so the next round sees the same folder.
    for (const std::string& name : Others(m_dir, "fwupgrade.log")) {
      ASSERT_TRUE(name.starts_with(".fwupgrade.log.tmp") || name.starts_with(".fwupgrade.log.keys.tmp"))
          << "unexpected file " << name;
      ++strayTemporaries;
      fs::remove(m_dir / name);
    }
  }
  std::printf(
      "[ figures  ] %d SIGKILLs (seed %u), one write %lld us: %d lines added, %d kills before a rename, "
      "%d temporary files left behind\n",
      rounds, seed, static_cast<long long>(writeUs), totalLines, killedInside, strayTemporaries);
  // The kills must have landed inside writes, or the test showed nothing.
  EXPECT_GT(killedInside, rounds / 10);
}

}  // namespace
