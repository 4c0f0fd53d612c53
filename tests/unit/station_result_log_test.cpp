// The result line and the exit code at the end of a run.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <climits>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>

#include "platform/clock.h"
#include "platform/profile.h"
#include "platform_profile_test_util.h"
#include "station/paths.h"
#include "station/result_log.h"
#include "tests/unit/posix_compat.h"

namespace {

// 2011-05-09 08:15:42 and 08:17:03 UTC.
constexpr std::int64_t kRun1 = 1304928942;
constexpr std::int64_t kRun2 = 1304929023;

class TestLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.ok());
    SetTimeZone("UTC0");
    DerivePaths(dir.File("FwTool.exe"));
    g_nExitCode = 0;
  }
  void TearDown() override {
    platform::SetTimeHook({});
    platform::SetLocalTimeHook({});
    SetTimeZone(nullptr);
  }
  static void SetTimeZone(const char* tz) {
    if (tz) {
      ::setenv("TZ", tz, 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  void EndRunAt(std::int64_t when, int result) {
    platform::SetTimeHook([when] { return when; });
    WriteTestLog("FW_Upgrade", result);
  }
  std::string Log() const { return fwtest::ReadFile(g_strLogPath); }
  // The text of a log the runs began, with the system's line end of a new
  // file (CRLF on Windows) for each "\n".
  static std::string NewLog(std::string_view text) {
    std::string out;
    for (const char c : text) {
      if (c == '\n')
        out.append(platform::NewFileLineEnd());
      else
        out.push_back(c);
    }
    return out;
  }

  fwtest::TempDir dir;
};

TEST_F(TestLogTest, ThreeRunsIntoANewLog) {
  ASSERT_EQ(g_strLogPath, dir.File("FwTool.log"));
  ASSERT_FALSE(std::filesystem::exists(g_strLogPath));

  EndRunAt(kRun1, 1);
  EXPECT_EQ(g_nExitCode, 0);
  EXPECT_EQ(Log(), NewLog("[Test_Log]\nFW_Upgrade_2011-05-09_08:15:42 = Pass\n"));

  EndRunAt(kRun2, 0);
  EXPECT_EQ(g_nExitCode, 1);
  EXPECT_EQ(Log(), NewLog("[Test_Log]\nFW_Upgrade_2011-05-09_08:15:42 = Pass\n"
                          "FW_Upgrade_2011-05-09_08:17:03 = Fail\n"));

  // Same second as run 2: run 2's Fail stays, and run 3's line gets the
  // next free key of the same shape.
  EndRunAt(kRun2, 1);
  EXPECT_EQ(g_nExitCode, 0);
  EXPECT_EQ(Log(), NewLog("[Test_Log]\nFW_Upgrade_2011-05-09_08:15:42 = Pass\n"
                          "FW_Upgrade_2011-05-09_08:17:03 = Fail\n"
                          "FW_Upgrade_2011-05-09_08:17:03_2 = Pass\n"));
}

TEST_F(TestLogTest, TimeIsLocal) {
  SetTimeZone("JST-9");
  EndRunAt(kRun1, 1);
  EXPECT_EQ(Log(), NewLog("[Test_Log]\nFW_Upgrade_2011-05-09_17:15:42 = Pass\n"));
}

TEST_F(TestLogTest, ResultValues) {
  struct Case {
    int result;
    const char* value;
    int exitCode;
  };
  const Case cases[] = {
      {1, " Pass", 0}, {0, " Fail", 1}, {2, " Pass", 0}, {-1, " Pass", 0}, {INT_MIN, " Pass", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    g_nExitCode = 1 - c.exitCode;
    std::filesystem::remove(g_strLogPath);  // each case its own first run of the second
    EndRunAt(kRun1, c.result);
    EXPECT_EQ(g_nExitCode, c.exitCode);
    EXPECT_EQ(Log(), NewLog(std::string("[Test_Log]\nFW_Upgrade_2011-05-09_08:15:42 =") + c.value + "\n"));
  }
}

TEST_F(TestLogTest, OtherSectionsAndKeysStayByteForByte) {
  const std::string before =
      "; line 4, station B\r\n"
      "[Station]\r\nName=B\xe7\xab\x99\r\n\r\n"
      "[Test_Log]\r\nFW_Upgrade_2011-05-08_17:00:00 = Fail\r\nnote=\xff\xfe\n\r\n"
      "[Other]\nkey = value \n";
  ASSERT_TRUE(fwtest::WriteFile(g_strLogPath, before));
  EndRunAt(kRun1, 1);
  EXPECT_EQ(Log(),
            "; line 4, station B\r\n"
            "[Station]\r\nName=B\xe7\xab\x99\r\n\r\n"
            "[Test_Log]\r\nFW_Upgrade_2011-05-08_17:00:00 = Fail\r\nnote=\xff\xfe\n"
            "FW_Upgrade_2011-05-09_08:15:42 = Pass\r\n\r\n"
            "[Other]\nkey = value \n");
}

TEST_F(TestLogTest, NoLocalTimeGivesTheBarePrefix) {
  platform::SetLocalTimeHook([](std::int64_t, std::tm&) { return false; });
  EndRunAt(kRun1, 1);
  EXPECT_EQ(Log(), NewLog("[Test_Log]\nFW_Upgrade= Pass\n"));
  EXPECT_EQ(g_nExitCode, 0);

  // The system's own conversion failing (a time beyond any calendar) is the
  // same; such runs share the bare prefix, numbered like runs in one second.
  platform::SetLocalTimeHook({});
  EndRunAt(std::numeric_limits<std::int64_t>::max(), 0);
  EXPECT_EQ(Log(), NewLog("[Test_Log]\nFW_Upgrade= Pass\nFW_Upgrade_2= Fail\n"));
  EXPECT_EQ(g_nExitCode, 1);
}

TEST_F(TestLogTest, UnwritableLogStillSetsTheExitCode) {
  // Places no writer can use, whatever its privileges: below a regular
  // file, and a folder standing where the log should be.
  const std::string plain = dir.File("plain");
  ASSERT_TRUE(fwtest::WriteFile(plain, "x"));
  const std::string places[] = {plain + "/FwTool.log", dir.File("FwTool.log"), ""};
  std::filesystem::create_directory(places[1]);
  for (const std::string& place : places) {
    SCOPED_TRACE(place);
    g_strLogPath = place;
    g_nExitCode = 0;
    EndRunAt(kRun1, 0);
    EXPECT_EQ(g_nExitCode, 1);
    EndRunAt(kRun1, 1);
    EXPECT_EQ(g_nExitCode, 0);
  }
  EXPECT_EQ(fwtest::ReadFile(plain), "x");
  EXPECT_TRUE(std::filesystem::is_directory(places[1]));
  EXPECT_TRUE(std::filesystem::is_empty(places[1]));
}

}  // namespace
