// A new entry of a log by one append: the key index beside the log lets an
// entry go on the end without reading the whole log, and whatever the log
// and the index hold, the file and the keys chosen are the very ones the
// whole rewrite gives. A log the index does not describe is rewritten.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/profile.h"
#include "platform_profile_test_util.h"

namespace {

namespace fs = std::filesystem;

std::string Alternative(const std::string& key, int n) {
  // Like the result log's keys: the number before the closing space.
  return key.substr(0, key.size() - 1) + "_" + std::to_string(n) + " ";
}

std::optional<std::string> Add(const std::string& file, const std::string& key) {
  return platform::AddPrivateProfileString("Test_Log", key, " Pass", file,
                                           [&](int n) { return Alternative(key, n); });
}

ino_t InodeOf(const std::string& file) {
  struct stat st {};
  return ::stat(file.c_str(), &st) == 0 ? st.st_ino : 0;
}

std::string Key(int second) {
  char text[64];
  std::snprintf(text, sizeof text, "FW_Upgrade_2011-05-09_08:%02d:%02d ", second / 60, second % 60);
  return text;
}

std::vector<std::string> Repeat(const std::string& key, int times) {
  return std::vector<std::string>(times, key);
}

std::string Lines(int from, int to, const char* end = "\n") {
  std::string out;
  for (int s = from; s < to; ++s) out += Key(s) + "= Pass" + end;
  return out;
}

struct AppendCase {
  const char* name;
  std::string before;
  std::vector<std::string> keys;  // added one after another
  bool appends;                   // every add after the first goes on the end of the same file
};

std::vector<AppendCase> AppendCases() {
  std::vector<std::string> rising;
  for (int s = 100; s < 140; ++s) rising.push_back(Key(s));
  // Back into the newest keys, which the index holds, and back past them.
  std::vector<std::string> backANearBy = {Key(100), Key(101), Key(50), Key(51), Key(100), Key(102)};
  std::vector<std::string> backFar = {Key(100), Key(101), Key(5), Key(6), Key(100), Key(102)};
  std::vector<std::string> mixed = rising;
  mixed.insert(mixed.end(), {Key(139), Key(139), Key(120), Key(140)});
  return {
      {"RisingKeysLf", "[Test_Log]\n" + Lines(0, 100), rising, true},
      {"RisingKeysCrlf", "[Test_Log]\r\n" + Lines(0, 100, "\r\n"), rising, true},
      {"NewLog", "", rising, true},
      {"SameSecondPastTheIndexedKeys", "[Test_Log]\n" + Lines(0, 10), Repeat(Key(10), 150), true},
      {"SameSecondAsTheLastLines", "[Test_Log]\n" + Lines(0, 10), Repeat(Key(9), 70), true},
      {"KeyOfOtherCase",
       "[Test_Log]\nfw_upgrade_2011-05-09_08:01:40 = Pass\n",
       {Key(100), Key(100), Key(101)},
       true},
      {"ByteOrderMark", "\xEF\xBB\xBF[Test_Log]\n" + Lines(0, 5), rising, true},
      {"ClockSetBackALittle", "[Test_Log]\n" + Lines(0, 100), backANearBy, true},
      {"ClockSetBackFar", "[Test_Log]\n" + Lines(0, 100), backFar, false},
      {"SecondsRepeatedAfterAppends", "[Test_Log]\n" + Lines(0, 10), mixed, true},
      {"TrailingBlankLine", "[Test_Log]\n" + Lines(0, 5) + "\n", rising, false},
      {"OtherSectionLast", "[Test_Log]\n" + Lines(0, 5) + "[Other]\nx=1\n", rising, false},
      {"SectionTwice", "[Test_Log]\n" + Lines(0, 5) + "[Other]\n[Test_Log]\n" + Lines(5, 8), rising, false},
      {"LastLineCutOff", "[Test_Log]\n" + Lines(0, 5) + "FW_Upgrade_2011-05-09_08:0", rising, true},
  };
}

class ProfileAppendTest : public ::testing::TestWithParam<AppendCase> {};

// Each add goes to two logs alike: one keeps its index, the other loses it
// before every add and so is always rewritten whole. Both must agree byte
// for byte and key for key.
TEST_P(ProfileAppendTest, GivesWhatTheRewriteGives) {
  const AppendCase& c = GetParam();
  fwtest::TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string indexed = dir.File("indexed.log");
  const std::string rewritten = dir.File("rewritten.log");
  if (!c.before.empty()) {
    ASSERT_TRUE(fwtest::WriteFile(indexed, c.before));
    ASSERT_TRUE(fwtest::WriteFile(rewritten, c.before));
  }
  std::set<std::string> chosen;
  bool allAppended = true;
  for (std::size_t i = 0; i < c.keys.size(); ++i) {
    fs::remove(rewritten + ".keys");
    // A rewrite makes its copy beside the log (and leaves it, empty); an
    // append does not.
    fs::remove(indexed + ".rewrite");
    const std::optional<std::string> a = Add(indexed, c.keys[i]);
    const std::optional<std::string> b = Add(rewritten, c.keys[i]);
    ASSERT_TRUE(a.has_value()) << "add " << i;
    ASSERT_EQ(a, b) << "add " << i;
    ASSERT_EQ(fwtest::ReadFile(indexed), fwtest::ReadFile(rewritten)) << "add " << i;
    EXPECT_TRUE(chosen.insert(*a).second) << "key " << *a << " given twice";
    if (i > 0) allAppended = allAppended && !fs::exists(indexed + ".rewrite");
  }
  EXPECT_EQ(allAppended, c.appends);
}

// The same adds as one batch after the first (which leaves the index): the
// log and the keys are those of the adds one after another, and where
// those appended, the batch is one append to the same file.
TEST_P(ProfileAppendTest, ABatchGivesWhatOneAfterAnotherGives) {
  const AppendCase& c = GetParam();
  fwtest::TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string single = dir.File("single.log");
  const std::string batched = dir.File("batched.log");
  if (!c.before.empty()) {
    ASSERT_TRUE(fwtest::WriteFile(single, c.before));
    ASSERT_TRUE(fwtest::WriteFile(batched, c.before));
  }
  std::vector<std::optional<std::string>> expected;
  for (const std::string& key : c.keys) expected.push_back(Add(single, key));
  ASSERT_TRUE(Add(batched, c.keys.front()));
  const ino_t was = InodeOf(batched);
  std::vector<platform::ProfileAddition> rest;
  for (std::size_t i = 1; i < c.keys.size(); ++i) {
    const std::string key = c.keys[i];
    rest.push_back({key, " Pass", [key](int n) { return Alternative(key, n); }});
  }
  const std::vector<platform::ProfileAdded> added =
      platform::AddPrivateProfileStrings("Test_Log", rest, batched);
  ASSERT_EQ(added.size(), rest.size());
  for (std::size_t i = 0; i < added.size(); ++i) {
    EXPECT_EQ(added[i].key, expected[i + 1]) << "entry " << i + 1 << ": " << added[i].whyNot;
  }
  EXPECT_EQ(fwtest::ReadFile(batched), fwtest::ReadFile(single));
  if (c.appends) {
    EXPECT_EQ(InodeOf(batched), was);
  }
}

INSTANTIATE_TEST_SUITE_P(Logs, ProfileAppendTest, ::testing::ValuesIn(AppendCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// An index that no longer describes its log: the add reads the whole log
// and its key is still new.
struct StaleCase {
  const char* name;
  // Changes the log (and its index) after the first two adds.
  void (*change)(const std::string& log);
};

void Rotate(const std::string& log) {
  fs::rename(log, log + ".1");
  fwtest::WriteFile(log, "[Test_Log]\n" + Key(200) + "= Pass\n");
}
void InsertByHand(const std::string& log) {
  // The next key, put in by an editor near the top: the size moves.
  std::string text = fwtest::ReadFile(log);
  text.insert(text.find('\n') + 1, Key(300) + "= Fail\n");
  fwtest::WriteFile(log, text);
}
void GarbleIndex(const std::string& log) {
  fwtest::WriteFile(log + ".keys", "fwupgrade-key-index 1 zz 1 .\n");
}
void IndexIsFolder(const std::string& log) {
  fs::remove(log + ".keys");
  fs::create_directory(log + ".keys");
}

TEST(ProfileAppendStaleTest, AnIndexThatNoLongerFitsIsNotTrusted) {
  const StaleCase cases[] = {
      {"rotated", Rotate},
      {"line inserted by hand", InsertByHand},
      {"garbled index", GarbleIndex},
      {"index is a folder", IndexIsFolder},
  };
  for (const StaleCase& c : cases) {
    SCOPED_TRACE(c.name);
    fwtest::TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string log = dir.File("fwupgrade.log");
    ASSERT_TRUE(fwtest::WriteFile(log, "[Test_Log]\n" + Lines(0, 100)));
    ASSERT_TRUE(Add(log, Key(298)));
    ASSERT_TRUE(Add(log, Key(299)));
    c.change(log);
    const std::optional<std::string> key = Add(log, Key(300));
    ASSERT_TRUE(key.has_value());
    const std::string text = fwtest::ReadFile(log);
    // Key(300) is new where the change did not bring it, else its next number.
    const bool had = text.find(Key(300) + "= Fail") != std::string::npos;
    EXPECT_EQ(*key, had ? Alternative(Key(300), 2) : Key(300));
    EXPECT_NE(text.find(*key + "= Pass\n"), std::string::npos);
  }
}

// A batch's entry that is not valid, or that has no free key, is left out
// with its reason; the others are written, in order.
TEST(ProfileAppendBatchTest, AnEntryThatCannotBeWrittenLeavesTheOthers) {
  fwtest::TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string log = dir.File("fwupgrade.log");
  ASSERT_TRUE(fwtest::WriteFile(log, "[Test_Log]\n" + Lines(0, 10)));
  ASSERT_TRUE(Add(log, Key(20)));
  const std::vector<platform::ProfileAddition> batch = {
      {Key(21), " Pass", {}},
      {Key(22), " Pass\nFW_Upgrade_forged = Pass", {}},  // a line break in the value
      {Key(21), " Fail", {}},                            // taken by the first, and no alternatives
      {Key(23), " Fail", {}},
  };
  const std::vector<platform::ProfileAdded> added =
      platform::AddPrivateProfileStrings("Test_Log", batch, log);
  ASSERT_EQ(added.size(), 4u);
  EXPECT_EQ(added[0].key, Key(21));
  EXPECT_EQ(added[1].key, std::nullopt);
  EXPECT_EQ(added[1].whyNot, "not a valid entry");
  EXPECT_EQ(added[2].key, std::nullopt);
  EXPECT_EQ(added[2].whyNot, "no free key");
  EXPECT_EQ(added[3].key, Key(23));
  EXPECT_EQ(fwtest::ReadFile(log), "[Test_Log]\n" + Lines(0, 10) + Key(20) + "= Pass\n" + Key(21) +
                                       "= Pass\n" + Key(23) + "= Fail\n");
}

// The check before a write takes the steps of an append where the next
// entry is one, and changes nothing.
TEST(ProfileAppendStaleTest, WriteCheckOfAnIndexedLogChangesNothing) {
  fwtest::TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string log = dir.File("fwupgrade.log");
  ASSERT_TRUE(fwtest::WriteFile(log, "[Test_Log]\n" + Lines(0, 10)));
  ASSERT_TRUE(Add(log, Key(20)));
  const std::string before = fwtest::ReadFile(log);
  const ino_t was = InodeOf(log);
  EXPECT_EQ(platform::ProfileWriteProblem(log), std::nullopt);
  EXPECT_EQ(fwtest::ReadFile(log), before);
  EXPECT_EQ(InodeOf(log), was);
  ASSERT_EQ(::chmod(log.c_str(), 0440), 0);
  if (::geteuid() != 0) {
    EXPECT_NE(platform::ProfileWriteProblem(log), std::nullopt);
  }
}

}  // namespace
