// The image-source setting as the window reads it.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform_profile_test_util.h"
#include "station/paths.h"
#include "station/settings.h"

namespace {

TEST(AppSettingsTest, ImageSource) {
  fwtest::TempDir dir;
  ASSERT_TRUE(dir.ok());
  DerivePaths(dir.File("FwTool.exe"));
  ASSERT_EQ(g_strIniPath, dir.File("FwTool.ini"));

  struct Case {
    const char* name;
    std::optional<std::string> ini;  // nullopt: no settings file
    unsigned expected;
  };
  const Case cases[] = {
      {"no file: the stored image", std::nullopt, 1},
      {"no section", "[Other]\nLoadFWFromResource=0\n", 1},
      {"no key", "[FW_Upgrade]\n", 1},
      {"file mode", "[FW_Upgrade]\nLoadFWFromResource=0\n", 0},
      {"any nonzero value is passed on", "[FW_Upgrade]\r\nLoadFWFromResource=2\r\n", 2},
      {"garbage reads as 0", "[FW_Upgrade]\nLoadFWFromResource=yes\n", 0},
      {"key twice: the first counts", "[FW_Upgrade]\nLoadFWFromResource=0\nLoadFWFromResource=1\n", 0},
  // Text other than decimal digits reads as the system's reader reads it:
  // Windows' takes a 0x prefix, this program's own reader stops at the x.
#ifdef _WIN32
      {"hex as the system reads it", "[FW_Upgrade]\r\nLoadFWFromResource=0x10\r\n", 16},
#else
      {"hex as the system reads it", "[FW_Upgrade]\nLoadFWFromResource=0x10\n", 0},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(g_strIniPath);
    if (c.ini) {
      ASSERT_TRUE(fwtest::WriteFile(g_strIniPath, *c.ini));
    }
    EXPECT_EQ(ReadImageSourceSetting(), c.expected);
  }
  // Reading never creates the file.
  std::filesystem::remove(g_strIniPath);
  EXPECT_EQ(ReadImageSourceSetting(), 1u);
  EXPECT_FALSE(std::filesystem::exists(g_strIniPath));

  DerivePaths("");
  EXPECT_EQ(ReadImageSourceSetting(), 1u) << "no executable path";
}

TEST(AppSettingsTest, RecordFile) {
  fwtest::TempDir dir;
  ASSERT_TRUE(dir.ok());
  DerivePaths(dir.File("FwTool.exe"));
  const std::string beside = g_strIniPath.substr(0, g_strIniPath.size() - std::string("FwTool.ini").size());
  struct Case {
    const char* name;
    std::optional<std::string> ini;
    std::string expected;
  };
  const Case cases[] = {
      {"no file: nothing recorded", std::nullopt, ""},
      {"no key", "[FW_Upgrade]\nLoadFWFromResource=0\n", ""},
      {"empty value", "[FW_Upgrade]\nRecordFile=  \n", ""},
      {"a name is taken beside the settings", "[FW_Upgrade]\nRecordFile=run.jsonl\n", beside + "run.jsonl"},
      {"trimmed and unquoted, as every value", "[fw_upgrade]\r\n  recordfile = \"my run.jsonl\" \r\n",
       beside + "my run.jsonl"},
      {"an absolute path stays", "[FW_Upgrade]\nRecordFile=/var/tmp/r.jsonl\n", "/var/tmp/r.jsonl"},
      {"the first of two counts", "[FW_Upgrade]\nRecordFile=a\nRecordFile=b\n", beside + "a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(g_strIniPath);
    if (c.ini) {
      ASSERT_TRUE(fwtest::WriteFile(g_strIniPath, *c.ini));
    }
    EXPECT_EQ(ReadRecordFileSetting(), c.expected);
  }
  DerivePaths("");
  EXPECT_EQ(ReadRecordFileSetting(), "") << "no executable path";
}

}  // namespace
