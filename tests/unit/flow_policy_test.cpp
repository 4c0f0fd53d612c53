// The station's gate: versions read from report 2 and the info header,
// their order, the policy's decision, and the list of approved images.
#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "firmware/info_header.h"
#include "flow/policy.h"

namespace {

// Report 2 as a controller answers it: ID, day, month, year, version, ...
std::array<std::uint8_t, 8> Report2(std::uint8_t day, std::uint8_t month, std::uint8_t year,
                                    std::uint8_t version, std::uint8_t build = 0x01) {
  // The date and version bytes are packed BCD, one decimal digit per nibble, and the date runs
  // day, month, year: 0x17, 0x06, 0x24 with version 0x10 stands for 1.0 of 2024-06-17.
  return {0x02, day, month, year, version, 0x00, 0x00, build};
}

// An info header with the same fields at its places.
FirmwareInfo Header(std::uint8_t day, std::uint8_t month, std::uint8_t year, std::uint8_t version,
                    std::uint8_t build = 0x01) {
  FirmwareInfo info;
  // The ID and date sit where Report2 puts them, but the version moves from byte 4 to byte 7 and
  // the build from byte 7 to byte 18. The two layouts therefore need separate readers.
  info.bytes[0] = 0x02;
  info.bytes[1] = day;
  info.bytes[2] = month;
  info.bytes[3] = year;
  info.bytes[7] = version;
  info.bytes[18] = build;
  return info;
}

// Each row builds an image header and a board report, decodes each with its own reader and
// compares the results, so a wrong byte position in either reader shows up here as a wrong order.
TEST(FlowPolicyTest, VersionsAndTheirOrder) {
  struct Case {
    const char* name;
    FirmwareInfo image;
    std::array<std::uint8_t, 8> board;
    // How the image stands against the board, not the reverse: an image 1.0 against a board 3.0 is
    // Older. Swapping the arguments of CompareVersions would exchange Older and Newer.
    flow::VersionOrder order;
  };
  using flow::VersionOrder;
  // The version decides first, and the date only breaks a tie, compared from the year down:
  // 2025-01-01 is newer than 2024-12-31 although its day and month are smaller. An unreadable
  // field on either side makes the pair NotComparable, as month 13 does in the image and month 0
  // in the board.
  const Case cases[] = {
      {"same version and date", Header(0x17, 0x06, 0x24, 0x10), Report2(0x17, 0x06, 0x24, 0x10),
       VersionOrder::Same},
      {"builds are not compared", Header(0x17, 0x06, 0x24, 0x10, 9), Report2(0x17, 0x06, 0x24, 0x10, 200),
       VersionOrder::Same},
      {"older major", Header(0x17, 0x06, 0x24, 0x10), Report2(0x27, 0x07, 0x10, 0x30), VersionOrder::Older},
      {"older minor", Header(0x01, 0x01, 0x25, 0x21), Report2(0x01, 0x01, 0x25, 0x22), VersionOrder::Older},
      {"newer minor beats an older date", Header(0x01, 0x01, 0x11, 0x23), Report2(0x31, 0x12, 0x24, 0x22),
       VersionOrder::Newer},
      {"same version, older date", Header(0x16, 0x06, 0x24, 0x10), Report2(0x17, 0x06, 0x24, 0x10),
       VersionOrder::Older},
      {"same version, newer year", Header(0x01, 0x01, 0x25, 0x10), Report2(0x31, 0x12, 0x24, 0x10),
       VersionOrder::Newer},
      {"a blank board reads 0xFF", Header(0x17, 0x06, 0x24, 0x10), Report2(0xFF, 0xFF, 0xFF, 0xFF),
       VersionOrder::NotComparable},
      {"a date nibble above 9 is no BCD", Header(0x17, 0x06, 0x24, 0x10), Report2(0x1A, 0x06, 0x24, 0x10),
       VersionOrder::NotComparable},
      {"a version nibble above 9", Header(0x17, 0x06, 0x24, 0x10), Report2(0x17, 0x06, 0x24, 0x1F),
       VersionOrder::NotComparable},
      {"month 0 is no date", Header(0x17, 0x06, 0x24, 0x10), Report2(0x17, 0x00, 0x24, 0x10),
       VersionOrder::NotComparable},
      {"month 13 is no date", Header(0x17, 0x13, 0x24, 0x10), Report2(0x17, 0x06, 0x24, 0x10),
       VersionOrder::NotComparable},
      {"an image without a version", Header(0x17, 0x06, 0x24, 0x00), Report2(0x17, 0x06, 0x24, 0x10),
       VersionOrder::NotComparable},
      {"a board that did not answer reads zeros", Header(0x17, 0x06, 0x24, 0x10), Report2(0, 0, 0, 0),
       VersionOrder::NotComparable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const flow::FirmwareVersion image = flow::ImageVersion(c.image);
    const flow::FirmwareVersion board = flow::BoardVersion(c.board);
    EXPECT_EQ(flow::CompareVersions(image, board), c.order) << image.text << " against " << board.text;
  }
  // What the record shows of each.
  EXPECT_EQ(flow::BoardVersion(Report2(0x27, 0x07, 0x10, 0x30)).text, "3.0 (2010-07-27)");
  // An unreadable version keeps its raw bytes in the text, so the record can still tell a board
  // reading 0xFF from one reading zeros.
  EXPECT_EQ(flow::BoardVersion(Report2(0xFF, 0xFF, 0xFF, 0xFF)).text,
            "unreadable (version byte FF, date FF FF FF)");
  EXPECT_STREQ(flow::VersionOrderName(VersionOrder::NotComparable), "not_comparable");
}

TEST(FlowPolicyTest, DecisionForEveryOrderAndPolicy) {
  using flow::VersionDecision;
  using flow::VersionOrder;
  struct Case {
    const char* name;
    // Filled by position with four flags: refuse older, skip same, allow older, reinstall.
    // Reordering them in the struct would still compile but change what every row below means.
    flow::VersionPolicy policy;
    VersionDecision older, same, newer, notComparable;
  };
  const VersionDecision W = VersionDecision::Write, R = VersionDecision::Refuse, S = VersionDecision::Skip;
  // An override cancels only its own rule. With {true, true, true, false} an older image is
  // written because the third flag lifts the first, while the same version is still skipped. Newer
  // and NotComparable give Write in every row.
  const Case cases[] = {
      {"no policy writes everything", {}, W, W, W, W},
      {"Older=refuse", {true, false, false, false}, R, W, W, W},
      {"Same=skip", {false, true, false, false}, W, S, W, W},
      {"both", {true, true, false, false}, R, S, W, W},
      {"--allow-older lifts Older=refuse only", {true, true, true, false}, W, S, W, W},
      {"--reinstall lifts Same=skip only", {true, true, false, true}, R, W, W, W},
      {"both lifted", {true, true, true, true}, W, W, W, W},
      {"an override without a policy changes nothing", {false, false, true, true}, W, W, W, W},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(flow::DecideVersion(c.policy, VersionOrder::Older), c.older);
    EXPECT_EQ(flow::DecideVersion(c.policy, VersionOrder::Same), c.same);
    EXPECT_EQ(flow::DecideVersion(c.policy, VersionOrder::Newer), c.newer);
    EXPECT_EQ(flow::DecideVersion(c.policy, VersionOrder::NotComparable), c.notComparable);
  }
}

const std::string kDigestA(64, 'a');
// Also 64 digits, but in mixed case, so that the lookup further down can show that letter case
// does not matter.
const std::string kDigestB = "0123456789ABCDEF0123456789abcdef0123456789ABCDEF0123456789abcdef";

TEST(FlowPolicyTest, ApprovedListLines) {
  struct Case {
    const char* name;
    std::string text;
    bool usable;
    std::size_t digests;
    // Searched for inside the reported problem; when empty, the problem text is not checked.
    std::string problem;  // a part of it
  };
  const Case cases[] = {
      {"empty: usable, approves nothing", "", true, 0, ""},
      {"digests, comments and blank lines", "# release 1.0\n" + kDigestA + "\n\n  " + kDigestB + "  # 1.1\n",
       true, 2, ""},
      {"CRLF and no line end at the end", kDigestA + "\r\n" + kDigestB, true, 2, ""},
      {"63 digits", "# ok\n" + kDigestA.substr(1) + "\n", false, 0, "L line 2: not a SHA-256 digest"},
      {"65 digits", kDigestA + "a\n", false, 0, "L line 1:"},
      {"not hex", kDigestA + "\n" + std::string(63, 'a') + "g\n", false, 0, "L line 2:"},
      {"two digests on a line", kDigestA + " " + kDigestA + "\n", false, 0, "L line 1:"},
      {"a file name after it", kDigestA + "  image.bin\n", false, 0, "L line 1:"},
      {"a bad line after good ones refuses the whole list", kDigestA + "\n\n#\nnope\n", false, 0,
       "L line 4:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const flow::ApprovedList list = flow::ParseApprovedList(c.text, "L");
    EXPECT_EQ(list.usable, c.usable) << list.problem;
    EXPECT_EQ(list.digests.size(), c.digests);
    if (!c.problem.empty()) {
      EXPECT_NE(list.problem.find(c.problem), std::string::npos) << list.problem;
    }
  }
  const flow::ApprovedList list = flow::ParseApprovedList(kDigestB + "\n", "L");
  std::string lower = kDigestB;
  // The cast to unsigned char matters because tolower is undefined for negative values other than
  // EOF, and plain char may be signed.
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  EXPECT_TRUE(flow::IsApproved(list, lower)) << "digests compare without case";
  EXPECT_FALSE(flow::IsApproved(list, kDigestA));
  EXPECT_FALSE(flow::IsApproved(flow::ApprovedList{}, kDigestA)) << "an unusable list approves nothing";
}

class FlowApprovedFileTest : public testing::Test {
 protected:
  void SetUp() override {
    // A folder of this test's own, on every system.
    m_dir =
        std::filesystem::temp_directory_path() /
        ("flow_policy_" + std::to_string(std::random_device{}()) + std::to_string(std::random_device{}()));
    // create_directory returns false if the folder already exists, so a name clash stops the test
    // before its body runs instead of mixing in someone else's files.
    ASSERT_TRUE(std::filesystem::create_directory(m_dir));
  }
  void TearDown() override { std::filesystem::remove_all(m_dir); }
  std::string Write(const std::string& name, const std::string& text) {
    const std::string path = (m_dir / name).string();
    // The temporary stream is closed at the end of this statement, so the text is on file before
    // the path is handed back. Binary mode keeps line ends exactly as given on Windows too.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  std::filesystem::path m_dir;
};

TEST_F(FlowApprovedFileTest, TheGate) {
  const std::string list = Write("approved.txt", kDigestA + "  # the release\n");
  const std::string bad = Write("bad.txt", "# two\n\nxyz\n");
  struct Case {
    const char* name;
    std::string path;
    std::string sha256;
    flow::Failure failure;
    std::string detail;  // a part of it
  };
  // The rows with a refused list ask for kDigestA, which the good list approves, so the refusal
  // comes from the list and not from the digest.
  const Case cases[] = {
      {"no list set: every image", "", kDigestB, flow::Failure::None, ""},
      {"listed", list, kDigestA, flow::Failure::None, ""},
      {"not listed", list, kDigestB, flow::Failure::NotApproved, "not approved"},
      {"a missing list refuses every image", (m_dir / "none").string(), kDigestA,
       flow::Failure::ApprovedListRefused, "does not exist"},
      {"a malformed list names its line", bad, kDigestA, flow::Failure::ApprovedListRefused,
       "bad.txt line 3"},
      {"a folder is no list", m_dir.string(), kDigestA, flow::Failure::ApprovedListRefused, "cannot be read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // False leaves out the root-only rule; with true, these lists in a temporary folder would be
    // refused for their place before their contents mattered.
    const flow::Outcome o = flow::CheckApprovedImage(c.path, false, c.sha256);
    EXPECT_EQ(o.failure, c.failure) << o.detail;
    if (!c.detail.empty()) {
      EXPECT_NE(o.detail.find(c.detail), std::string::npos) << o.detail;
    }
  }
}

#ifndef _WIN32
// An installed station takes only a list that nobody but root can change:
// a temporary folder (sticky, open to all) or a user's file never is.
TEST_F(FlowApprovedFileTest, AnInstalledStationWantsRootsAlone) {
  // The digest asked for is in this list, so only the ownership rule can cause the refusal.
  const std::string list = Write("approved.txt", kDigestA + "\n");
  const flow::Outcome o = flow::CheckApprovedImage(list, true, kDigestA);
  EXPECT_EQ(o.failure, flow::Failure::ApprovedListRefused);
  EXPECT_NE(o.detail.find("is refused"), std::string::npos) << o.detail;
  // Which reason appears depends on who runs the tests: an ordinary user's file is not root's,
  // while for root the file passes as its own and the open temporary folder is what fails.
  EXPECT_TRUE(o.detail.find("not root's") != std::string::npos ||
              o.detail.find("written by its group or by others") != std::string::npos)
      << o.detail;
  // A root-owned system file that nobody else may write passes the check
  // (its contents are no list, which is the next refusal).
  if (std::filesystem::exists("/etc/hostname")) {
    // Only the absence of "is refused" is checked, since a problem about the contents is expected
    // here. The existence test above keeps a missing file from passing for the wrong reason.
    const flow::ApprovedList system = flow::ReadApprovedList("/etc/hostname", true);
    EXPECT_EQ(system.problem.find("is refused"), std::string::npos) << system.problem;
  }
}
#endif

}  // namespace
