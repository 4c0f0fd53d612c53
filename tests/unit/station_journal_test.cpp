// The run journal: the digest of the image, the time stamp, the record as
// one JSON line, and appends that keep every line whole.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "firmware/sha256.h"
#include "flow/record_json.h"
#include "platform_profile_test_util.h"
#include "station/journal.h"
#include "station/paths.h"
#include "station/run_id.h"

using flow::AppendRunRecord;
using flow::CutForRecord;
using flow::JournalLogKey;
using flow::kCutMarker;
using flow::RunRecordJson;

namespace {

// Checks the run journal from the digest up to the file on disk. The record tests compare
// RunRecordJson's text with literals, and most of them start from FullRecord, a failed run with
// nearly all its members filled. The append tests then use that same text, plus a line end, as the
// expected file content, so a change in the record's form shows first in the literal tests.
// JournalAppendTest derives the global station paths before it asks for the default journal path.
// Tests that need a file-size limit or several writers fork, and the child reports through its
// exit code.
std::vector<std::uint8_t> Bytes(std::string_view text) { return {text.begin(), text.end()}; }

// Covers the padding edge by length: the message is followed by one 0x80 byte and an 8-byte
// length. 55 + 1 + 8 = 64 fills a single block, while 56 + 9 = 65 spills into a second one.
TEST(Sha256Test, KnownDigests) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> data;
    const char* hex;
  };
  std::vector<std::uint8_t> counting55, counting56, counting64, image(32768);
  for (int i = 0; i < 64; ++i) {
    if (i < 55) counting55.push_back(static_cast<std::uint8_t>(i));
    if (i < 56) counting56.push_back(static_cast<std::uint8_t>(i));
    counting64.push_back(static_cast<std::uint8_t>(i));
  }
  // As 7 is odd, i * 7 % 256 goes through all 256 byte values before it repeats; i = 37 gives 259
  // % 256 = 3. The buffer thus holds no long run of equal bytes that could hide a wrong offset.
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 7 % 256);
  // FIPS 180-4 examples, then the lengths where the padding needs a second
  // block, and an image-sized buffer; digests from an independent tool.
  const Case cases[] = {
      {"empty", {}, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", Bytes("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"448 bits", Bytes("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"million a", std::vector<std::uint8_t>(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {"55 bytes: one block", counting55, "463eb28e72f82e0a96c0a4cc53690c571281131f672aa229e0d45ae59b598b59"},
      {"56 bytes: two blocks", counting56,
       "da2ae4d6b36748f2a318f23e7ab1dfdf45acdc9d049bd80e59de82a60895f562"},
      {"64 bytes", counting64, "fdeab9acf3710362bd2658cdc9a29e8f9c757fcf9811603a8c447cd1d9151108"},
      {"32 KiB image", image, "1ad834c3986c55f4bf52a09f4aa6adc9ed0de1f1ac20457a0606321042057254"},
  };
  // The expected digests are lowercase hex, so the comparison also fixes the letter case.
  for (const Case& c : cases) EXPECT_EQ(Sha256Hex(c.data), c.hex) << c.name;
}

// Run ids: version 4 UUIDs, never the same twice.
TEST(JournalRunIdTest, RandomUuids) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = NewRunId();
    // Must be fatal: the checks below index up to position 23 and would read past the end of a
    // shorter id.
    ASSERT_EQ(id.size(), 36u) << id;
    for (std::size_t k = 0; k < id.size(); ++k) {
      // The dashes part the 32 digits into groups of 8, 4, 4, 4 and 12, which makes 36 characters
      // in all.
      if (k == 8 || k == 13 || k == 18 || k == 23) {
        ASSERT_EQ(id[k], '-') << id;
      } else {
        ASSERT_TRUE((id[k] >= '0' && id[k] <= '9') || (id[k] >= 'a' && id[k] <= 'f')) << id;
      }
    }
    // Position 14 opens the third group and holds the UUID version digit.
    EXPECT_EQ(id[14], '4') << id;
    // Position 19 opens the fourth group. Its top two bits are the variant, binary 10, which
    // leaves 8, 9, a or b as the digit.
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    // insert() reports false in second when the id is already in the set, so a repeat fails here
    // and prints the id.
    EXPECT_TRUE(seen.insert(id).second) << id;
  }
}

// The table walks the calendar edges of the conversion. For -1, truncating division would give day
// 0 with -1 ms left over; flooring gives day -1 with 86399999 ms, which is 23:59:59.999. The last
// two rows are the first and last moments that fit a four-digit year.
TEST(JournalTimeTest, UtcWithMilliseconds) {
  struct Case {
    std::int64_t ms;
    const char* text;
  };
  const Case cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {1797624441123, "2026-12-18T20:07:21.123Z"},
      {1709164800999, "2024-02-29T00:00:00.999Z"},  // a leap day
      {951782400000, "2000-02-29T00:00:00.000Z"},   // leap in a year divisible by 400
      {-1, "1969-12-31T23:59:59.999Z"},             // before 1970: floor, not truncation
      {-62135596800000, "0001-01-01T00:00:00.000Z"},
      {253402300799999, "9999-12-31T23:59:59.999Z"},
  };
  for (const Case& c : cases) EXPECT_EQ(UtcIsoTime(c.ms), c.text) << c.ms;
}

// Fills in just what identifies a controller and leaves the other members at their defaults.
// WhatIsNotKnownIsNull relies on that to see how an unidentified board is written.
RunController Controller(std::string path, std::uint16_t vendorId, std::uint16_t productId,
                         std::uint16_t version, std::optional<std::string> serial,
                         std::optional<std::string> port) {
  RunController c;
  c.path = std::move(path);
  c.vendorId = vendorId;
  c.productId = productId;
  c.version = version;
  c.usbSerial = std::move(serial);
  c.usbPort = std::move(port);
  return c;
}

// Digest and length are taken as given and not worked out from any file, so a test can pair a
// made-up digest with any length.
RunImage Image(std::string source, std::optional<std::string> path, std::string sha256, int length,
               std::optional<std::string> hwId, std::optional<std::string> firmware) {
  RunImage i;
  i.source = std::move(source);
  i.path = std::move(path);
  i.sha256 = std::move(sha256);
  i.length = length;
  i.hwIdText = std::move(hwId);
  i.firmwareText = std::move(firmware);
  return i;
}

// The values are chosen to be awkward: quotes in a tag and in the serial, bytes that are not UTF-8
// in the path, leading spaces in the image texts, a trailing space in the log key. A member added
// to the record should get a value here that differs from its default, or the literal tests cannot
// tell it from one that was left out.
RunRecord FullRecord() {
  RunRecord r;
  r.timeUtcMs = 1797624441123;
  r.runId = "1b4e28ba-2fa1-41d2-883f-0016d3cca427";
  r.toolVersion = "1.4.0";
  r.frontEnd = "cli";
  r.host = "station-07";
  r.user = "op";
  r.tags = {{"station", "L3-07"}, {"operator", "j\"doe"}};
  r.forced = true;
  // The ids are written as four uppercase hex digits without a prefix, so 0x0100 must keep its
  // leading zero and come out as "0100".
  r.controller = Controller("/dev/hidraw3", 0x5A3C, 0x7C60, 0x0100, "SN\"01", "1-4.2");
  r.controller->slot = "A1";
  r.controller->family = 1;
  r.controller->identified = true;
  // Major 3 and minor 0 join to "3.0" in the record, while the build stays a number of its own.
  r.controller->firmwareMajor = 3;
  r.controller->firmwareMinor = 0;
  r.controller->firmwareBuild = 261;
  // The year counts from 2000 and the parts are padded to two digits: 10, 7, 27 becomes
  // "2010-07-27".
  r.controller->firmwareYear = 10;
  r.controller->firmwareMonth = 7;
  r.controller->firmwareDay = 27;
  // The hex escape ends at the 't' because that is no hex digit. A letter from a to f in its place
  // would be drawn into the escape and change the byte.
  r.image = Image("file", "/opt/fw/\xE9t\xE9.bin", std::string(64, 'a'), 32768,
                  " VID_5A3C / PID_7C60 / Rev_A", " 1.0.01 (2024 / 06 / 17)");
  r.image->fileSha256 = std::string(64, 'b');
  // More than the 32768 bytes of the image, which is why the expected text carries the warning
  // that just the first 32768 bytes are written.
  r.image->wholeFileLength = 40000;
  r.image->fileLength = 40000;
  r.image->modelMatch = false;
  r.calibrationMerged = true;
  // Gives "result":"fail" and "exit_code":1 in the final record; the started record has null for
  // both.
  r.passed = false;
  r.error = "write_failed";
  r.message = "Write Firmware Code Fail !!";
  r.detail = "packet 18 of 384";
  // 17 packets are done and number 18 is under way, which agrees with the detail text. The started
  // record still shows the 17 but has null for in_flight.
  r.packetsWritten = 17;
  r.packetsTotal = 384;
  r.packetInFlight = 18;
  r.durationSeconds = 1.25;
  // Written as 0.5: the fourth decimal is rounded away and no trailing zeros are kept.
  r.writeDurationSeconds = 0.5004;
  r.signal = "SIGTERM";
  r.logKey = "FW_Upgrade_2026-12-18_21:07:21_2 ";
  // An explicit false, which must be told apart from a lock state that was never set; that one is
  // written as null.
  r.deviceLocked = false;
  r.deviceLockProblem = "the controller's lock could not be taken (other)";
  r.controller->emulated = true;
  r.systemJournalWritten = false;
  return r;
}

// Who, where, which board in which slot, what it ran before, whether it was
// forced, the whole file's digest (a Latin-1 byte of its path as its own
// character); the log key without the result log's trailing space.
TEST(JournalRecordTest, EveryMemberInAFixedOrder) {
  // Schema 2: the journal's own members first, then the run JSON's.
  EXPECT_EQ(
      RunRecordJson(FullRecord()).Text(),
      "{\"schema\":2,\"record\":\"final\",\"run_id\":\"1b4e28ba-2fa1-41d2-883f-0016d3cca427\",\"time\":\"20"
      "26-12-18T20:07:21.123Z\",\"version\":\"1.4.0\",\"front_end\":\"cli\",\"host\":\"station-07\",\"user\""
      ":\"op\",\"tags\":{\"station\":\"L3-07\",\"operator\":\"j\\\"doe\"},\"family\":1,\"result\":\"fail\","
      "\"exit_code\":1,\"message\":\"Write Firmware Code Fail !!\",\"error\":\"write_failed\",\"detail\":\""
      "packet 18 of 384\",\"forced\":true,\"allow_older\":false,\"reinstall\":false,\"dry_run\":false,\"ver"
      "sion_check\":null,\"gate\":null,\"controller\":{\"path\":\"/dev/"
      "hidraw3\",\"vendor_id\":\"5A3C\",\"product_id\":\""
      "7C60\",\"version\":\"0100\",\"serial\":\"SN\\\"01\",\"port\":\"1-4.2\",\"slot\":\"A1\",\"opened\":fa"
      "lse,\"not_opened_because\":null,\"identified\":true,\"family\":1,\"revision\":0,\"firmware_version\""
      ":\"3.0\",\"firmware_build\":261,\"firmware_date\":\"2010-07-27\",\"firmware_size\":0,\"config_size\""
      ":0,\"packet_size\":0,\"upgradable\":false},\"image\":{\"source\":\"file\",\"path\":\"/opt/fw/\\u00e9"
      "t\\u00e9.bin\",\"sha256\":\"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\",\"len"
      "gth\":32768,\"header_found\":true,\"accepted\":false,\"hw_id\":\" VID_5A3C / PID_7C60 / Rev_A\",\"fi"
      "rmware\":\" 1.0.01 (2024 / 06 / 17)\",\"file_sha256\":\"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"
      "bbbbbbbbbbbbbbbbbbbb\",\"file_length\":40000,\"warning\":\"/opt/fw/\\\\xE9t\\\\xE9.bin has 40000 byt"
      "es; only its first 32768 bytes are written\",\"model_match\":false},\"write_started\":false,\"calibr"
      "ation_merged\":true,\"packets_written\":17,\"packets_total\":384,\"in_flight\":18,\"duration_s\":1.2"
      "5,\"write_duration_s\":0.5,\"signal\":\"SIGTERM\",\"log\":\"\",\"log_written\":false,\"log_key\":\"F"
      "W_Upgrade_2026-12-18_21:07:21_2\",\"journal\":\"\",\"journal_written\":null,\"system_journal_written"
      "\":false,\"emulated\":true,\"device_locked\":false,\"device_lock_problem\":\"the controller's lock c"
      "ould not be taken (other)\"}");
  // The started record of the same attempt: nothing has ended yet.
  EXPECT_EQ(
      RunRecordJson(FullRecord(), JournalRecord::Started).Text(),
      "{\"schema\":2,\"record\":\"started\",\"run_id\":\"1b4e28ba-2fa1-41d2-883f-0016d3cca427\",\"time\":\""
      "2026-12-18T20:07:21.123Z\",\"version\":\"1.4.0\",\"front_end\":\"cli\",\"host\":\"station-07\",\"use"
      "r\":\"op\",\"tags\":{\"station\":\"L3-07\",\"operator\":\"j\\\"doe\"},\"family\":1,\"result\":null,\""
      "exit_code\":null,\"message\":\"\",\"error\":null,\"detail\":null,\"forced\":true,\"allow_older\":fal"
      "se,\"reinstall\":false,\"dry_run\":false,\"version_check\":null,\"gate\":null,\"controller\":{"
      "\"path\":\"/dev/hidr"
      "aw3\",\"vendor_id\":\"5A3C\",\"product_id\":\"7C60\",\"version\":\"0100\",\"serial\":\"SN\\\"01\",\""
      "port\":\"1-4.2\",\"slot\":\"A1\",\"opened\":false,\"not_opened_because\":null,\"identified\":true,\""
      "family\":1,\"revision\":0,\"firmware_version\":\"3.0\",\"firmware_build\":261,\"firmware_date\":\"20"
      "10-07-27\",\"firmware_size\":0,\"config_size\":0,\"packet_size\":0,\"upgradable\":false},\"image\":{"
      "\"source\":\"file\",\"path\":\"/opt/fw/\\u00e9t\\u00e9.bin\",\"sha256\":\"aaaaaaaaaaaaaaaaaaaaaaaaaa"
      "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\",\"length\":32768,\"header_found\":true,\"accepted\":false,\""
      "hw_id\":\" VID_5A3C / PID_7C60 / Rev_A\",\"firmware\":\" 1.0.01 (2024 / 06 / 17)\",\"file_sha256\":\""
      "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb\",\"file_length\":40000,\"warning\""
      ":\"/opt/fw/\\\\xE9t\\\\xE9.bin has 40000 bytes; only its first 32768 bytes are written\",\"model_mat"
      "ch\":false},\"write_started\":false,\"calibration_merged\":true,\"packets_written\":17,\"packets_tot"
      "al\":384,\"in_flight\":null,\"duration_s\":1.25,\"write_duration_s\":null,\"signal\":\"SIGTERM\",\"l"
      "og\":\"\",\"log_written\":false,\"log_key\":null,\"journal\":\"\",\"journal_written\":null,\"system_"
      "journal_written\":null,\"emulated\":true,\"device_locked\":false,\"device_lock_problem\":\"the contr"
      "oller's lock could not be taken (other)\"}");
  // The trailing space goes and the space-free key stays as it is, so a key can be passed through
  // again without harm.
  EXPECT_EQ(JournalLogKey("FW_Upgrade_2026-12-18_21:07:21 "), "FW_Upgrade_2026-12-18_21:07:21");
  EXPECT_EQ(JournalLogKey("FW_Upgrade_2"), "FW_Upgrade_2");
}

// Every text at its longest, of the characters JSON escapes the most
// (4-byte UTF-8, quotes), and the tags at their cap: the line stays under
// kMaxRecordBytes, each long text cut on a character with the marker, and
// still one record.
TEST(JournalRecordTest, TheLongestRecordStaysUnderTheCap) {
  // Every third character is a quote, the others are 4-byte UTF-8. That makes 400 * 2 + 800 * 12 =
  // 10400 bytes once escaped, from 3600 bytes of text, so a limit that counted unescaped bytes
  // would be found out.
  std::string wide;
  for (int i = 0; i < 1200; ++i) wide += i % 3 ? "\xf0\x9f\x98\x80" : "\"";
  std::string e128;
  // 128 two-byte characters are 256 bytes here and 128 * 6 = 768 bytes as JSON escapes.
  for (int i = 0; i < 128; ++i) e128 += "\xc3\xa9";
  RunRecord r = FullRecord();
  r.tags = {{"station", e128}};
  // Adds tags until the rules object or the count is reached. The number 10 + i keeps two digits
  // as long as i stays below 90, so the keys differ and have exactly kMaxTagKey bytes.
  for (std::size_t i = 1; TagsProblem(r.tags).empty() && i < kMaxTags; ++i)
    r.tags.push_back({std::string(kMaxTagKey - 2, 'k') + std::to_string(10 + i), std::string(40, '"')});
  // The loop tests the tags before it adds one, so the last one added may be the one that breaks a
  // rule. Taking it off leaves the largest set that is still allowed.
  if (!TagsProblem(r.tags).empty()) r.tags.pop_back();
  ASSERT_EQ(TagsProblem(r.tags), "");
  r.host = r.user = r.runId = r.toolVersion = wide;
  r.controller->path = "/dev/" + wide;
  r.controller->usbSerial = r.controller->usbPort = r.controller->slot = wide;
  // Plain letters this time, so that the place of the cut can be found by a simple search in the
  // line: the start must survive and "image.bin" must not.
  r.image->path = "/opt/fw/" + std::string(4000, 'd') + "/image.bin";
  r.image->hwIdText = r.image->firmwareText = wide;
  r.message = r.detail = r.error = r.deviceLockProblem = wide;
  r.signal = wide;
  // The run JSON's members the record holds too.
  r.logPath = r.journalPath = r.controller->notOpenedBecause = wide;
  r.versionCheck = RunVersionCheck{wide, wide, "older", "write", 1, 261};
  for (JournalRecord kind : {JournalRecord::Started, JournalRecord::Final}) {
    // The line end counts toward the cap, so it is added before the size is measured.
    const std::string line = RunRecordJson(r, kind).Text() + "\n";
    EXPECT_LE(line.size(), kMaxRecordBytes);
    // IsRunRecordLine takes a line without its end, hence the newline comes off again.
    EXPECT_TRUE(IsRunRecordLine(line.substr(0, line.size() - 1)));
    EXPECT_NE(line.find("/opt/fw/ddd"), std::string::npos);
    EXPECT_EQ(line.find("image.bin"), std::string::npos) << "the long path is cut";
    // The marker has to follow directly on the kept letters, which shows that the path was cut and
    // not dropped or replaced.
    EXPECT_NE(line.find(std::string("ddd") + kCutMarker), std::string::npos);
  }
  // Shows how much room is left under the cap, which helps when a member is added to the record.
  std::printf("longest record: %zu bytes (cap %zu)\n", RunRecordJson(r).Text().size() + 1, kMaxRecordBytes);
}

// The budget counts bytes after escaping, without the enclosing quotes. A text that just fits
// stays whole: two smiles are 24 bytes in a budget of 24. Beyond that, room for the marker is
// taken from the budget: 17 letters in 16 keep 8, and nine quotes (18 bytes escaped) keep four,
// again 8 bytes. With a budget of 4 no text is left, but the marker is still written.
TEST(JournalRecordTest, CutsOnACharacter) {
  struct Case {
    std::string text;
    std::size_t budget;
    std::string expected;
  };
  const std::string smile = "\xf0\x9f\x98\x80";  // 12 bytes as JSON
  const Case cases[] = {
      {"short", 16, "short"},
      {std::string(16, 'a'), 16, std::string(16, 'a')},
      {std::string(17, 'a'), 16, std::string(8, 'a') + kCutMarker},
      {smile + smile, 24, smile + smile},
      {smile + smile + "a", 24, smile + kCutMarker},  // never half a character
      {"\"\"\"\"\"\"\"\"\"", 16, "\"\"\"\"" + std::string(kCutMarker)},
      {std::string(20, 'a'), 4, kCutMarker},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(CutForRecord(c.text, c.budget), c.expected);
  }
}

// The gate's members: the overrides, what the version policy found, and
// the kinds of ending that wrote nothing (skipped, a dry run).
TEST(JournalRecordTest, TheGateIsRecorded) {
  struct Case {
    const char* name;
    bool passed, skipped, dryRun;
    const char* record;
    const char* result;
  };
  const Case cases[] = {
      {"written", true, false, false, "final", "pass"},
      {"skipped by Same=skip", false, true, false, "final", "skipped"},
      {"a dry run whose checks passed", true, false, true, "dry_run", "would_write"},
      {"a dry run refused by a check", false, false, true, "dry_run", "fail"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunRecord r = FullRecord();
    r.passed = c.passed;
    r.skipped = c.skipped;
    r.dryRun = c.dryRun;
    // Set while reinstall stays false, so the two members cannot be swapped unnoticed.
    r.allowOlder = true;
    // The order describes the image against the board: 1.0 on the image against 3.0 on the board
    // is "older". The builds 1 and 261 differ too, so a mix-up of the two sides would show.
    r.versionCheck = RunVersionCheck{"1.0 (2024-06-17)", "3.0 (2010-07-27)", "older", "write", 1, 261};
    const std::string text = RunRecordJson(r).Text();
    // The closing quote is part of the search text, so a longer value with the same beginning does
    // not match.
    EXPECT_NE(text.find(std::string("\"record\":\"") + c.record + "\""), std::string::npos) << text;
    EXPECT_NE(text.find(std::string("\"result\":\"") + c.result + "\""), std::string::npos) << text;
    // One unbroken search text checks the order and adjacency of these members as well as their
    // values.
    EXPECT_NE(text.find(std::string("\"allow_older\":true,\"reinstall\":false,\"dry_run\":") +
                        (c.dryRun ? "true" : "false") +
                        ",\"version_check\":{\"image\":\"1.0 "
                        "(2024-06-17)\",\"board\":\"3.0 (2010-07-27)\",\"order\":\"older\",\"decision\":"
                        "\"write\",\"image_build\":1,\"board_build\":261}"),
              std::string::npos)
        << text;
  }
}

// Separates the kinds of absence: optional members become null, plain strings become "", counts
// become 0. The record's own family is null here although the controller object shows 0, so a
// reader of the journal can tell an unidentified board by the outer member.
TEST(JournalRecordTest, WhatIsNotKnownIsNull) {
  RunRecord r;
  // Zero is a real time, the start of 1970, and not a sign for "no time"; that takes the reset()
  // further down.
  r.timeUtcMs = 0;
  r.toolVersion = "1.4.0";
  r.frontEnd = "window";
  r.message = "Device is not connected !!";
  r.controller = Controller("/dev/hidraw0", 1, 2, 3, std::nullopt, std::nullopt);
  r.image = Image("stored", std::nullopt, "", 0, std::nullopt, std::nullopt);
  EXPECT_EQ(
      RunRecordJson(r).Text(),
      "{\"schema\":2,\"record\":\"final\",\"run_id\":\"\",\"time\":\"1970-01-01T00:00:00.000Z\",\"version\""
      ":\"1.4.0\",\"front_end\":\"window\",\"host\":\"\",\"user\":\"\",\"tags\":{},\"family\":null,\"result"
      "\":\"fail\",\"exit_code\":1,\"message\":\"Device is not connected !!\",\"error\":null,\"detail\":nul"
      "l,\"forced\":false,\"allow_older\":false,\"reinstall\":false,\"dry_run\":false,\"version_check\":nul"
      "l,\"gate\":null,\"controller\":{\"path\":\"/dev/"
      "hidraw0\",\"vendor_id\":\"0001\",\"product_id\":\"0002\",\"version"
      "\":\"0003\",\"serial\":null,\"port\":null,\"slot\":null,\"opened\":false,\"not_opened_because\":null"
      ",\"identified\":false,\"family\":0,\"revision\":0,\"firmware_version\":null,\"firmware_build\":null,"
      "\"firmware_date\":null,\"firmware_size\":0,\"config_size\":0,\"packet_size\":0,\"upgradable\":false}"
      ",\"image\":{\"source\":\"stored\",\"path\":null,\"sha256\":\"\",\"length\":0,\"header_found\":false,"
      "\"accepted\":false,\"hw_id\":null,\"firmware\":null,\"file_sha256\":null,\"file_length\":null,\"warn"
      "ing\":null,\"model_match\":null},\"write_started\":false,\"calibration_merged\":false,\"packets_writ"
      "ten\":0,\"packets_total\":0,\"in_flight\":null,\"duration_s\":0.0,\"write_duration_s\":null,\"signal"
      "\":null,\"log\":\"\",\"log_written\":false,\"log_key\":null,\"journal\":\"\",\"journal_written\":nul"
      "l,\"system_journal_written\":null,\"emulated\":false,\"device_locked\":null,\"device_lock_problem\":"
      "null}");
  // With no controller and no image at all, the whole objects become null, yet their keys stay in
  // the line so that each record has the same members.
  r.controller.reset();
  r.image.reset();
  const std::string text = RunRecordJson(r).Text();
  EXPECT_NE(text.find("\"family\":null,"), std::string::npos) << text;
  EXPECT_NE(text.find("\"controller\":null,\"image\":null,"), std::string::npos) << text;

  // Without a time of its own the record carries the moment it is made.
  r.timeUtcMs.reset();
  // The clock is read on both sides of the call, so the stamp has to lie between the two readings
  // and the test needs no tolerance.
  const std::int64_t before = CurrentUtcMs();
  const std::string stamped = RunRecordJson(r).Text();
  const std::int64_t after = CurrentUtcMs();
  // 8 is the length of the searched key with its colon and opening quote; the 24 characters after
  // it are the whole stamp.
  const std::size_t at = stamped.find("\"time\":\"") + 8;
  const std::string stamp = stamped.substr(at, 24);
  // The stamps have a fixed width and run from year to millisecond, so comparing them as text
  // compares them in time.
  EXPECT_TRUE(stamp >= UtcIsoTime(before) && stamp <= UtcIsoTime(after)) << stamp;
}

// Gives each test a folder of its own and points the global station paths into it. The paths are
// process-wide, so SetUp has to derive them anew before each test, also after one that cleared the
// log path.
class JournalAppendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs against paths
    // outside a working temporary folder.
    ASSERT_TRUE(dir.ok());
    // Comes before DefaultJournalPath(), which has nothing to return while the log path is empty.
    // Only the program's path matters here; no such file is created.
    DerivePaths(dir.File("fwupgrade-cli"));
    journal = DefaultJournalPath();
  }
  // getline also returns a last line without a line end, so a missing final newline does not show
  // here. Tests that care about it compare the whole file.
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    std::istringstream in(fwtest::ReadFile(journal));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // Records made here differ in their time alone, so the expected line can be rebuilt from the
  // same number at any later point, also in another process.
  static RunRecord At(std::int64_t ms) {
    RunRecord r = FullRecord();
    r.timeUtcMs = ms;
    return r;
  }
  fwtest::TempDir dir;
  std::string journal;
};

// Comparing the whole file shows that the second append keeps the first line, adds after it, and
// writes one line end per record.
TEST_F(JournalAppendTest, BesideTheLogOneLineARun) {
  EXPECT_EQ(journal, dir.File("fwupgrade-runs.jsonl"));
  ASSERT_TRUE(AppendRunRecord(At(1000), journal));
  ASSERT_TRUE(AppendRunRecord(At(2000), journal));
  EXPECT_EQ(fwtest::ReadFile(journal),
            RunRecordJson(At(1000)).Text() + "\n" + RunRecordJson(At(2000)).Text() + "\n");

  g_strLogPath.clear();  // no log path, no default journal
  EXPECT_EQ(DefaultJournalPath(), "");
  // An empty path is reported as a failure and not replaced by some other place.
  EXPECT_FALSE(AppendRunRecord(At(3000), ""));
}

// The append sees that the file does not end in a line end and writes one first. The torn text
// stays as a line by itself and the new record starts on a fresh one, so a reader loses the torn
// line but not the record after it.
TEST_F(JournalAppendTest, ATornLastLineNeverSwallowsTheNext) {
  ASSERT_TRUE(fwtest::WriteFile(journal, "{\"time\":\"cut off"));
  ASSERT_TRUE(AppendRunRecord(At(1000), journal));
  EXPECT_EQ(fwtest::ReadFile(journal), "{\"time\":\"cut off\n" + RunRecordJson(At(1000)).Text() + "\n");
}

// Faults set up through POSIX calls: a file-size limit, a FIFO, a
// symbolic link, forked writers. The Windows backend has cases of its own
// (platform_windows_files_test).
#ifndef _WIN32
// A write the system cuts short (here the file-size limit; a full disk
// alike) is taken back: the journal holds no part of the line.
TEST_F(JournalAppendTest, AWriteCutShortIsTakenBack) {
  // Puts one whole line in the journal first, so the test can see that taking back the second
  // leaves the first untouched.
  ASSERT_TRUE(AppendRunRecord(At(1000), journal));
  const std::string before = fwtest::ReadFile(journal);
  // The limit goes on a child because it holds for the whole process, and an ordinary user cannot
  // raise a hard limit again. In the test process it would hit the tests that follow.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // Ignoring SIGXFSZ matters: by default it ends the process at the limit, whereas ignored it lets
  // the write come back short or with an error that the append can handle.
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // Ten bytes of the second record still fit, so the write starts and then falls short, which is
    // the case that leaves something to take back.
    const rlim_t limit = before.size() + 10;
    const rlimit rl{limit, limit};
    // Exit code 3 keeps a failed setup apart from the verdict: 0 when the append reported failure
    // as it should, 1 when it claimed success. _exit() skips the exit handlers and stream buffers
    // copied from the parent, which would otherwise run or print twice.
    if (::setrlimit(RLIMIT_FSIZE, &rl) != 0) ::_exit(3);
    ::_exit(AppendRunRecord(At(2000), journal) ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // An exit code exists only if the child ended by itself; one killed by a signal must not be read
  // as 0.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the cut-short append reported success";
  EXPECT_EQ(fwtest::ReadFile(journal), before);
}

// A disk with no room at all: the first record of a new journal leaves no
// empty journal behind.
TEST_F(JournalAppendTest, NoRoomForTheFirstRecordLeavesNoFile) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // At a limit of 0 a file can still be created but takes no byte, so the append gets as far as
    // making the journal and then has to remove it.
    const rlimit rl{0, 0};
    if (::setrlimit(RLIMIT_FSIZE, &rl) != 0) ::_exit(3);
    ::_exit(AppendRunRecord(At(1000), journal) ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(std::filesystem::exists(journal));
}

// Journals elsewhere (--journal): anywhere the user may write, and under the
// rules for links.
TEST_F(JournalAppendTest, OtherPlaces) {
  const std::string elsewhere = dir.File("shared");
  std::filesystem::create_directory(elsewhere);
  const std::string own = elsewhere + "/runs.jsonl";
  ASSERT_TRUE(AppendRunRecord(At(1000), own));
  EXPECT_EQ(fwtest::ReadFile(own), RunRecordJson(At(1000)).Text() + "\n");
  EXPECT_TRUE(std::filesystem::exists(own + ".lock")) << "a journal of its own folder has its own lock too";

  const std::string folder = dir.File("folder.jsonl");
  std::filesystem::create_directory(folder);
  EXPECT_FALSE(AppendRunRecord(At(1000), folder));
  const std::string fifo = dir.File("fifo.jsonl");
  // Opening a FIFO for writing normally waits for a reader, and there is none here, so an append
  // that opened it plainly would hang the test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  EXPECT_FALSE(AppendRunRecord(At(1000), fifo));  // and does not block
  // The parent folder does not exist and the append does not create it.
  EXPECT_FALSE(AppendRunRecord(At(1000), dir.File("missing/runs.jsonl")));

  // A link to a file of the link's owner: followed unless we are root.
  const std::string target = dir.File("target.jsonl");
  // Starts empty, so any content found in it later must have come through the link.
  ASSERT_TRUE(fwtest::WriteFile(target, ""));
  const std::string link = dir.File("link.jsonl");
  std::filesystem::create_symlink(target, link);
  EXPECT_EQ(AppendRunRecord(At(1000), link), ::geteuid() != 0);
  // The append has to write through the link; replacing it with a regular file would part the
  // journal from its target.
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(fwtest::ReadFile(target).empty(), ::geteuid() == 0);
}

// Stations running at once: 8 programs append 20 records each to one
// journal; every line is there, whole.
TEST_F(JournalAppendTest, EightWritersEveryLineWhole) {
  // Makes 8 * 20 = 160 records in all. A child counts its failures in its exit code, and 20 at
  // most fits the 8 bits a status carries.
  constexpr int kWriters = 8, kRecords = 20;
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      int failed = 0;
      // w * 1000 + i is different for each record, from 0 to 7019, so a lost or doubled line
      // cannot be covered by an equal one.
      for (int i = 0; i < kRecords; ++i) failed += !AppendRunRecord(At(w * 1000 + i), journal);
      ::_exit(failed);
    }
    children.push_back(child);
  }
  // All writers have to end before the journal is read, or lines still to come would count as
  // lost.
  for (const pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::vector<std::string> expected;
  for (int w = 0; w < kWriters; ++w) {
    for (int i = 0; i < kRecords; ++i) expected.push_back(RunRecordJson(At(w * 1000 + i)).Text());
  }
  std::vector<std::string> lines = Lines();
  // The order in which the writers get their turns is not fixed, so both sides are sorted.
  // Equality then rules out missing, doubled, torn and merged lines together.
  std::sort(lines.begin(), lines.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(lines, expected);
}

// --journal FILE as root: a new file, made exclusively, or a journal
// already; anything else is refused before the run starts and again at the
// append, and stays as it was.
TEST_F(JournalAppendTest, AsRootOnlyANewFileOrAJournal) {
  const std::string record = RunRecordJson(At(1000)).Text();
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;  // puts something at the path; nothing: missing
    bool accepted;
  };
  const Case cases[] = {
      {"missing: made new", [](const std::string&) {}, true},
      {"a journal", [&](const std::string& p) { fwtest::WriteFile(p, record + "\n"); }, true},
      {"a journal whose last line has no line end",
       [&](const std::string& p) { fwtest::WriteFile(p, record); }, true},
      {"a journal with CRLF line ends", [&](const std::string& p) { fwtest::WriteFile(p, record + "\r\n"); },
       true},
      {"an empty file", [](const std::string& p) { fwtest::WriteFile(p, ""); }, false},
      {"a system file",
       [](const std::string& p) { fwtest::WriteFile(p, "root:x:0:0:root:/root:/bin/bash\n"); }, false},
      {"JSON, but not a record", [](const std::string& p) { fwtest::WriteFile(p, "{\"a\":1}\n"); }, false},
      {"a record, then other text", [&](const std::string& p) { fwtest::WriteFile(p, record + "\nx=1\n"); },
       false},
      {"a torn record last",
       [&](const std::string& p) { fwtest::WriteFile(p, record + "\n" + record.substr(0, 40)); }, false},
      {"a folder", [](const std::string& p) { std::filesystem::create_directory(p); }, false},
      {"a FIFO", [](const std::string& p) { ::mkfifo(p.c_str(), 0644); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.File("given.jsonl");
    // The rows share one path, and what the last one left may be a folder or a FIFO; remove_all
    // takes any of these and does not mind a missing path.
    std::filesystem::remove_all(path);
    c.make(path);
    std::string before;
    const bool regular = std::filesystem::is_regular_file(path);
    // Read only if it is a regular file, since reading the FIFO would block. For a missing path
    // the text stays empty.
    if (regular) before = fwtest::ReadFile(path);
    const std::string refusal = JournalRefusalForRoot(path);
    // An empty refusal means that the path is accepted; otherwise the text must name the path, so
    // the user can see which file was meant.
    EXPECT_EQ(refusal.empty(), c.accepted) << refusal;
    if (!c.accepted) {
      EXPECT_NE(refusal.find(path), std::string::npos) << refusal;
    }
    std::string why;
    // The last argument asks for root's rules, so the table gives the same results whichever user
    // runs the tests.
    EXPECT_EQ(AppendRunRecord(At(1000), path, JournalRecord::Final, &why, true), c.accepted) << why;
    if (c.accepted) {
      // Compares what was added after the old content. A line end comes first only if the old text
      // lacks one; the CRLF file already ends in '\n' and gets none. The test for empty has to
      // precede back(), which is undefined on an empty string.
      EXPECT_EQ(fwtest::ReadFile(path).substr(before.size()),
                (before.empty() || before.back() == '\n' ? "" : "\n") + record + "\n");
    } else if (regular) {
      EXPECT_EQ(fwtest::ReadFile(path), before) << "a refused file was changed";
    }
  }
  // A link, even to a journal: root follows none.
  if (::geteuid() == 0) {
    const std::string target = dir.File("real.jsonl"), link = dir.File("link.jsonl");
    ASSERT_TRUE(fwtest::WriteFile(target, record + "\n"));
    std::filesystem::create_symlink(target, link);
    // The link is refused although its target would pass as a journal, so the refusal is about the
    // link itself.
    EXPECT_FALSE(JournalRefusalForRoot(link).empty());
    EXPECT_FALSE(AppendRunRecord(At(1000), link, JournalRecord::Final, nullptr, true));
    EXPECT_EQ(fwtest::ReadFile(target), record + "\n");
  }
}

// What counts as a record line: one whole JSON object that starts as every
// record does.
TEST(JournalRecordTest, RecordLines) {
  const std::string record = RunRecordJson(FullRecord()).Text();
  EXPECT_TRUE(IsRunRecordLine(record));
  EXPECT_TRUE(IsRunRecordLine(R"({"time":"x","version":"1","front_end":"cli","a":[1,-2.5e3,{"b":null}]})"));
  // Each line breaks one thing: nothing at all, a missing last brace, text or a second brace after
  // the object, no members, the opening members in another order, a number with a leading zero, a
  // raw control character in a string, an array, and plain text.
  for (const std::string& line :
       {std::string(), record.substr(0, record.size() - 1), record + "x", record + "}", std::string("{}"),
        std::string(R"({"version":"1","time":"x","front_end":"cli"})"),
        std::string(R"({"time":"x","version":"1","front_end":"cli","n":01})"),
        std::string(R"({"time":"x","version":"1","front_end":"cli","s":"a)") + "\x01" + "\"}",
        std::string(R"(["time","version","front_end"])"), std::string("root:x:0:0")}) {
    EXPECT_FALSE(IsRunRecordLine(line)) << line;
  }
}

#endif  // !_WIN32

}  // namespace
