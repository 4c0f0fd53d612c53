// The image-source setting as the window reads it.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "platform_profile_test_util.h"
#include "station/paths.h"
#include "station/settings.h"

namespace {

// Each file-based test writes a settings file into its own scratch folder and compares what the
// readers return with a table of expected values; the tag tests call the parsing, checking and
// merging functions directly. DerivePaths stores the paths in globals, and ReadImageSourceSetting
// and ReadRecordFileSetting take no path, so it has to run before any reader. The tests that call
// it finish with DerivePaths(""), so that no later test starts with paths into a deleted folder.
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
  // The default 1 stands in only when the file, the section or the key is missing. A key that is
  // present but holds no number gives 0, so "yes" selects the same as an explicit 0.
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
    // The previous row's file has to go first, or the nullopt row would read leftover text.
    // Removing a file that does not exist is no error.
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

  // An empty program path leaves g_strIniPath empty, so there is no file to read and the default
  // has to come back.
  DerivePaths("");
  EXPECT_EQ(ReadImageSourceSetting(), 1u) << "no executable path";
}

TEST(AppSettingsTest, RecordFile) {
  fwtest::TempDir dir;
  ASSERT_TRUE(dir.ok());
  DerivePaths(dir.File("FwTool.exe"));
  // Cutting the ten characters of "FwTool.ini" leaves the folder with its trailing separator, so a
  // bare name can be appended directly to form the expected path.
  const std::string beside = g_strIniPath.substr(0, g_strIniPath.size() - std::string("FwTool.ini").size());
  struct Case {
    const char* name;
    std::optional<std::string> ini;
    std::string expected;
  };
  // Missing and blank values both give an empty string. Section and key names match in any case,
  // and quotes are dropped while the space inside them stays.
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
  // Without a settings path there is no folder to put a relative name in, so the result is empty.
  DerivePaths("");
  EXPECT_EQ(ReadRecordFileSetting(), "") << "no executable path";
}

}  // namespace

namespace {

// The fixture's slot map and the station's tags, from one settings file;
// lines that cannot be a slot or a tag are left out and said.
TEST(AppSettingsTest, SlotsAndStationTags) {
  fwtest::TempDir dir;
  ASSERT_TRUE(dir.ok());
  DerivePaths(dir.File("fwupgrade-cli"));
  // The window's settings file beside the program, not fwupgrade-cli.ini.
  ASSERT_EQ(StationSettingsPath(), dir.File("fwupgrade.ini"));
  // This file is a decoy: the slot stands in the program's own .ini while fwupgrade.ini does not
  // exist yet, so a map with any entry would show that the wrong file was read.
  ASSERT_TRUE(fwtest::WriteFile(g_strIniPath, "[Slots]\n1-1.2=Z9\n"));
  EXPECT_TRUE(ReadStationSettings(StationSettingsPath()).slotMap.empty());
  // Five slot lines and four tag lines hold three good slots and two good tags. Refused are the
  // empty label of 2-1, the escape character in the label of 3-1, the space in "bad key" and the
  // tag without a value.
  ASSERT_TRUE(fwtest::WriteFile(StationSettingsPath(),
                                "[FW_Upgrade]\nLoadFWFromResource=1\n"
                                "[Slots]\n1-1.2 = A1\n1-1.3=\"B 2\"\nPCI(1400)-1.4=C3\n2-1=\n3-1=\x1b[2J\n"
                                "[Station]\nStation=L3-07\nOperator = jdoe\nbad key=x\nempty=\n"));
  const StationSettings s = ReadStationSettings(StationSettingsPath());
  ASSERT_EQ(s.slotMap.size(), 3u);
  EXPECT_EQ(SlotOfPort(s.slotMap, "1-1.2"), "A1");
  EXPECT_EQ(SlotOfPort(s.slotMap, "1-1.3"), "B 2");
  EXPECT_EQ(SlotOfPort(s.slotMap, "pci(1400)-1.4"), "C3") << "ports compare as keys do";
  EXPECT_EQ(SlotOfPort(s.slotMap, "1-1"), "") << "a prefix is another port";
  EXPECT_EQ(SlotOfPort(s.slotMap, "2-1"), "");
  EXPECT_EQ(SlotOfPort(s.slotMap, ""), "");
  ASSERT_EQ(s.tags.size(), 2u);
  // Tags keep the order of the file, and their keys are stored in lower case although the file
  // writes "Station" and "Operator".
  EXPECT_EQ(s.tags[0].key, "station");
  EXPECT_EQ(s.tags[0].value, "L3-07");
  EXPECT_EQ(s.tags[1].key, "operator");
  EXPECT_EQ(s.tags[1].value, "jdoe");
  EXPECT_EQ(s.ignored.size(), 4u);  // 2-1, 3-1, "bad key", empty

  std::filesystem::remove(StationSettingsPath());
  // A missing file is an ordinary state: everything is empty and nothing is reported as ignored.
  const StationSettings none = ReadStationSettings(StationSettingsPath());
  EXPECT_TRUE(none.slotMap.empty());
  EXPECT_TRUE(none.tags.empty());
  EXPECT_TRUE(none.ignored.empty());
  DerivePaths("");
  EXPECT_EQ(StationSettingsPath(), "");
}

// A label on two ports is refused when read (both named); a [Station] key
// given twice in any case is one tag (the first, as for any key); tags past
// the cap are left out, each named.
TEST(AppSettingsTest, SharedSlotLabelsAndTagCaps) {
  fwtest::TempDir dir;
  ASSERT_TRUE(dir.ok());
  DerivePaths(dir.File("fwupgrade-cli"));
  std::string ini = "[Slots]\n1-1.2=A1\n1-1.3=B2\n1-1.4=A1\n[Station]\nStation=L3-07\nstation=L3-08\n";
  // With the station tag these nine make ten distinct keys. The cap keeps station and t0 to t6,
  // eight in all, so t7 and t8 are left over.
  for (int i = 0; i < 9; ++i) ini += "t" + std::to_string(i) + "=v\n";
  ASSERT_TRUE(fwtest::WriteFile(StationSettingsPath(), ini));
  const StationSettings s = ReadStationSettings(StationSettingsPath());
  // Both ports of the shared label A1 lose their slot, not just the second one, because nothing
  // tells which line is right. Only B2 remains.
  ASSERT_EQ(s.slotMap.size(), 1u);
  EXPECT_EQ(s.slotMap[0].slot, "B2");
  EXPECT_EQ(SlotOfPort(s.slotMap, "1-1.2"), "");
  EXPECT_EQ(SlotOfPort(s.slotMap, "1-1.4"), "");
  ASSERT_FALSE(s.ignored.empty());
  // The shared label comes first in the list, ahead of the tags, and one message covers both
  // ports, so it counts once in the total below.
  EXPECT_NE(s.ignored[0].find("1-1.2 and 1-1.4"), std::string::npos) << s.ignored[0];
  ASSERT_EQ(s.tags.size(), kMaxTags);
  EXPECT_EQ(s.tags[0].key, "station");
  EXPECT_EQ(s.tags[0].value, "L3-07");
  // The repeated station key adds no entry here: it is dropped silently in favour of the first,
  // unlike the tags past the cap.
  EXPECT_EQ(s.ignored.size(), 3u);  // the shared label, t7 and t8
  DerivePaths("");
}

TEST(AppSettingsTest, TagCapsAndCase) {
  // The keys k0, k1 and so on are all different, so a refusal comes from the number or size of the
  // tags and not from a repeated key.
  auto many = [](std::size_t n, const std::string& value) {
    RunTags tags;
    for (std::size_t i = 0; i < n; ++i) tags.push_back({"k" + std::to_string(i), value});
    return tags;
  };
  std::string e128;  // 128 characters outside ASCII: 256 bytes, 768 as JSON
  for (int i = 0; i < 128; ++i) e128 += "\xc3\xa9";
  struct Case {
    const char* name;
    RunTags tags;
    bool ok;
  };
  // Two limits are at work, the number of tags and their total size. Two tags of e128 are well
  // within the number but come to 1536 bytes of values as JSON and are refused, while one at 768
  // passes.
  const Case cases[] = {
      {"none", {}, true},
      {"the most tags", many(kMaxTags, "v"), true},
      {"one tag too many", many(kMaxTags + 1, "v"), false},
      {"one long tag outside ASCII", many(1, e128), true},
      {"two long tags outside ASCII", many(2, e128), false},
      {"twelve of 128 e-acute", many(12, e128), false},
      {"ASCII over the byte cap", many(5, std::string(kMaxTagValue - 20, 'v')), false},
      {"ASCII below the byte cap", many(3, std::string(kMaxTagValue, 'v')), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // TagsProblem returns an empty text when the tags are acceptable and otherwise the reason,
    // which is printed if the row fails.
    EXPECT_EQ(TagsProblem(c.tags).empty(), c.ok) << TagsProblem(c.tags);
  }
  // Keys are stored in lower case, and a command line's value overrides
  // the settings' of that key in any case.
  RunTag tag;
  std::string why;
  ASSERT_TRUE(ParseTag("Station=X", tag, why));
  EXPECT_EQ(tag.key, "station");
  // These tags are built directly and not by ParseTag, so "Station" arrives with its capital and
  // MergeTags has to match and lower the key itself.
  const RunTags merged = MergeTags({{"station", "L3-07"}}, {{"Station", "X"}});
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0].key, "station");
  EXPECT_EQ(merged[0].value, "X");
}

// The station's policy: off unless set, its values checked, a list's
// relative name taken beside the settings file.
TEST(AppSettingsTest, Policy) {
  fwtest::TempDir dir;
  ASSERT_TRUE(dir.ok());
  DerivePaths(dir.File("fwupgrade-cli"));
  // An empty name gives the folder with its trailing separator, the prefix of the expected list
  // path.
  const std::string beside = dir.File("");
  struct Case {
    const char* name;
    std::string ini;
    bool refuseOlder, skipSame;
    std::string approved;
    std::size_t ignored;
  };
  // A misspelt value such as "refuses" leaves its switch off, and the only sign of it is the count
  // of ignored lines, so that count is checked in every row.
  const Case cases[] = {
      {"no section: off", "[Station]\nStation=L1\n", false, false, "", 0},
      {"both on", "[Policy]\nOlder=refuse\nSame=skip\n", true, true, "", 0},
      {"values and keys in any case", "[policy]\nolder = REFUSE\nSAME=Skip\n", true, true, "", 0},
      {"write is the default said aloud", "[Policy]\nOlder=write\nSame=write\n", false, false, "", 0},
      {"a value that is no choice is left out and said", "[Policy]\nOlder=refuses\nSame=yes\n", false, false,
       "", 2},
      {"an unknown key is said", "[Policy]\nNewer=refuse\n", false, false, "", 1},
      {"a relative list beside the settings", "[Policy]\nApprovedImages=approved.txt\n", false, false,
       beside + "approved.txt", 0},
      {"an absolute list stays", "[Policy]\nApprovedImages=/etc/fwupgrade/approved\n", false, false,
       "/etc/fwupgrade/approved", 0},
      {"an empty list name is said, and no list", "[Policy]\nApprovedImages=\n", false, false, "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(fwtest::WriteFile(StationSettingsPath(), c.ini));
    const StationSettings s = ReadStationSettings(StationSettingsPath());
    EXPECT_EQ(s.refuseOlder, c.refuseOlder);
    EXPECT_EQ(s.skipSame, c.skipSame);
    EXPECT_EQ(s.approvedImages, c.approved);
    EXPECT_EQ(s.ignored.size(), c.ignored);
  }
  DerivePaths("");
}

TEST(AppSettingsTest, TagsAreKeyEqualsValue) {
  struct Case {
    std::string text;
    bool ok;
    // An empty key in a row marked ok means that only acceptance is checked, as in the rows that
    // probe the longest key and value.
    const char* key;
    const char* value;
  };
  // The length rows come in pairs: exactly kMaxTagKey or kMaxTagValue characters pass and one more
  // fails. A key must be ASCII without spaces, while a value may hold spaces but no control
  // characters.
  const Case cases[] = {
      {"operator=jdoe", true, "operator", "jdoe"},
      {"work_order=WO-2026.17", true, "work_order", "WO-2026.17"},
      {"board=SN=42", true, "board", "SN=42"},  // the first '=' divides
      {"note=two words", true, "note", "two words"},
      {"=x", false, "", ""},
      {"key", false, "", ""},
      {"key=", false, "", ""},
      {"two words=x", false, "", ""},
      {"k\xc3\xa9y=x", false, "", ""},
      {std::string(kMaxTagKey, 'k') + "=x", true, "", ""},
      {std::string(kMaxTagKey + 1, 'k') + "=x", false, "", ""},
      {"k=" + std::string(kMaxTagValue, 'v'), true, "", ""},
      {"k=" + std::string(kMaxTagValue + 1, 'v'), false, "", ""},
      {"k=line\nbreak", false, "", ""},
      {"k=tab\there", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    RunTag tag;
    std::string why;
    EXPECT_EQ(ParseTag(c.text, tag, why), c.ok) << why;
    // The reason is filled exactly when parsing fails. It is declared anew for each row, so an
    // earlier row's text cannot satisfy this check.
    EXPECT_EQ(why.empty(), c.ok);
    if (c.ok && *c.key) {
      EXPECT_EQ(tag.key, c.key);
      EXPECT_EQ(tag.value, c.value);
    }
  }
  // A tag given on the command line overrides the station's of that key.
  const RunTags merged =
      MergeTags({{"station", "L3-07"}, {"operator", "night"}}, {{"operator", "jdoe"}, {"board", "B7"}});
  // The override replaces the value in place, so operator stays second, and the new key board is
  // appended: two station tags and two given ones make three.
  ASSERT_EQ(merged.size(), 3u);
  EXPECT_EQ(merged[1].key, "operator");
  EXPECT_EQ(merged[1].value, "jdoe");
  EXPECT_EQ(merged[2].key, "board");
}

}  // namespace
