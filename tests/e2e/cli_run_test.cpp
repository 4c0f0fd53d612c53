// fwupgrade-cli against emulated hidraw controllers: what a station gets
// from each outcome the window knows (exit code, result line, the texts, the
// JSON object) and what the controller ends with.
#include <algorithm>
#include <string>
#include <vector>

#include "cli_e2e_util.h"

namespace {

using e2e::CliE2eTest;
using e2e::Result;

// The calibration regions of a 0x3000-byte firmware: bytes 80..82 and
// 128..511 of the configuration area at 0x2E00.
bool IsCalibration(std::size_t i) {
  // Leaving early here also keeps the unsigned subtraction below from wrapping for offsets under
  // 0x2E00.
  if (i < 0x2E00) return false;
  const std::size_t c = i - 0x2E00;
  // Both ranges count from the start of the configuration area: offset 0x2E50 gives c = 80 and is
  // calibration, 0x2E53 gives 83 and is not, 0x2E80 gives 128 and is again. The last calibration
  // byte is 0x2FFF.
  return (c >= 80 && c <= 82) || (c >= 128 && c < 512);
}

// With --config-pattern ramp the controller's configuration byte c is c mod
// 256: the flash must be `image` with those bytes in the calibration regions.
void ExpectFlashedWithCalibration(const std::vector<unsigned char>& flash,
                                  const std::vector<unsigned char>& image) {
  // The sizes are settled before anything is indexed. The image may be longer than the flash, and
  // its tail is then not compared. A failed ASSERT returns from this helper only, so the calling
  // test goes on after it.
  ASSERT_EQ(flash.size(), 0x3000u);
  ASSERT_GE(image.size(), 0x3000u);
  for (std::size_t i = 0; i < flash.size(); ++i) {
    // The cast keeps the low byte of the configuration offset, which is the ramp's mod 256: flash
    // byte 0x2F05 has offset 261, so 5 is expected there, whatever the image holds.
    const unsigned char want = IsCalibration(i) ? static_cast<unsigned char>(i - 0x2E00) : image[i];
    // A fatal check stops at the first wrong byte, so a misplaced region gives one message instead
    // of thousands.
    ASSERT_EQ(flash[i], want) << "flash byte " << i;
  }
}

// A controller whose descriptor leaves reports 2 and 3 out (it answers
// them all the same): no interface of its device declares the protocol's
// four reports, so its first interface is the controller, found and written.
TEST_F(CliE2eTest, AControllerDeclaringOnlyReports7And13IsFoundAndWritten) {
  const Result r = RunUnderEmulator(
      {"--declare", "7:39,13:39", "--config-pattern", "ramp", "--save-flash", (Dir() / "flash.bin").string()},
      {"--json"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  // 384 packets of 32 bytes are the whole 0x3000-byte firmware. The field is compared as text, and
  // a missing controller line or field reads as an empty string, which fails here too.
  EXPECT_EQ(ControllerField(r.report, 0, "r13_ok"), "384") << r.report;
  EXPECT_EQ(LogLines(r.log, " Pass"), 1) << r.log;
}

TEST_F(CliE2eTest, PassWritesTheStoredImageAndLogsPass) {
  const Result r =
      RunUnderEmulator({"--config-pattern", "ramp", "--save-flash", (Dir() / "flash.bin").string()}, {});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  // The test's folder starts without a log, so the count covers this run alone: one run must leave
  // exactly one result line.
  EXPECT_EQ(LogLines(r.log, " Pass"), 1) << r.log;
  EXPECT_EQ(LogLines(r.log, " Fail"), 0) << r.log;
  // The identity and the image's two lines come before the write.
  const std::size_t identity = r.out.find("Controller   /dev/");
  // These two leading spaces and the "HW ID" label belong to the image's lines, while the
  // controller's own lines are matched in the loop further down.
  const std::size_t hwId = r.out.find("  HW ID : VID_5A3C / PID_");
  const std::size_t writing = r.out.find("Writing      384 packets of 32 bytes");
  ASSERT_NE(identity, std::string::npos) << r.out;
  ASSERT_NE(hwId, std::string::npos) << r.out;
  ASSERT_NE(writing, std::string::npos) << r.out;
  // The order checks need the npos checks before them: npos is the largest value, so a missing
  // "Writing" line would otherwise count as coming last.
  EXPECT_LT(identity, hwId);
  EXPECT_LT(hwId, writing);
  // Most of these end in a newline so that a longer value cannot match by its beginning. "
  // Firmware : " is left open, since what follows it comes from the stored image; "  Firmware
  // 3.0" is the controller's own line.
  for (const char* line : {"  Vendor ID  5A3C\n", "  Product ID 7C60\n", "  Version    0100\n",
                           "  Family     1\n", "  Firmware   3.0, build 261, dated 2010-07-27\n",
                           "  Revision   1\n", "  Firmware : ", "Result       Pass\n"}) {
    EXPECT_NE(r.out.find(line), std::string::npos) << line << " in\n" << r.out;
  }
  // stderr is a file here: plain progress lines, one per tenth.
  for (const char* line : {"Progress   0 %", "Progress  50 %", "Progress 100 % (384/384 packets)\n"}) {
    EXPECT_NE(r.err.find(line), std::string::npos) << line << " in\n" << r.err;
  }
  EXPECT_EQ(ControllerField(r.report, 0, "r13_ok"), "384");
  // The expected image comes from the file FW_STORED_IMAGE names. If the variable is unset,
  // ReadText yields nothing and the helper's size check fails.
  ExpectFlashedWithCalibration(e2e::ReadBytes(Dir() / "flash.bin"),
                               e2e::ReadBytes(e2e::Env("FW_STORED_IMAGE")));
}

TEST_F(CliE2eTest, JsonIsOneObjectWithEveryField) {
  const Result r = RunUnderEmulator({}, {"--json"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  // Exactly one line on stdout; the human text went to stderr.
  ASSERT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
  EXPECT_NE(r.err.find("Result       Pass"), std::string::npos) << r.err;
  EXPECT_EQ(CheckJson(r.out, R"PY(
assert set(d) == {"schema", "result", "exit_code", "message", "controller", "image", "write_started", "calibration_merged",
                  "packets_written", "packets_total", "in_flight", "duration_s", "write_duration_s", "signal", "log",
                  "log_written", "log_key", "journal", "journal_written", "system_journal_written", "emulated", "device_locked",
                  "device_lock_problem", "error", "detail", "run_id", "forced", "allow_older", "reinstall",
                  "dry_run", "version_check", "gate"}, sorted(d)
assert d["in_flight"] is None, d
# A single run asks no gate.
assert d["gate"] is None, d["gate"]
assert d["result"] == "pass" and d["exit_code"] == 0 and d["message"] == "", d
# No policy is set: the versions are compared and the board written.
assert d["version_check"] == {"image": "1.0 (2024-06-17)", "board": "3.0 (2010-07-27)", "order": "older",
                              "decision": "write", "image_build": 1, "board_build": 261}, d["version_check"]
assert not (d["forced"] or d["allow_older"] or d["reinstall"] or d["dry_run"]), d
c = d["controller"]
assert c["path"].startswith("/dev/") and c["vendor_id"] == "5A3C" and c["product_id"] == "7C60", c
assert c["version"] == "0100" and c["family"] == 1 and c["revision"] == 1 and c["opened"] and c["identified"], c
assert c["firmware_version"] == "3.0" and c["firmware_build"] == 261 and c["firmware_date"] == "2010-07-27", c
assert c["firmware_size"] == 12288 and c["config_size"] == 512 and c["packet_size"] == 32 and c["upgradable"], c
i = d["image"]
assert i["source"] == "stored" and i["path"] is None and i["accepted"] and i["header_found"], i
assert i["hw_id"].startswith(" VID_5A3C / PID_") and i["firmware"].startswith(" "), i
assert d["write_started"] and d["calibration_merged"], d
assert d["packets_written"] == 384 and d["packets_total"] == 384, d
assert 3.8 <= d["write_duration_s"] <= d["duration_s"] < 60, d
assert d["signal"] is None and d["log"].endswith("/fwupgrade-cli.log") and d["log_written"] is True, d
assert d["journal"].endswith("/fwupgrade-runs.jsonl") and d["journal_written"] is True, d
# The run's own line: its key is the journal record's, and the log has it.
import json
records = [json.loads(l) for l in open(d["journal"], encoding="utf-8")]
final = [x for x in records if x["run_id"] == d["run_id"] and x["record"] == "final"]
assert len(final) == 1 and final[0]["log_key"] == d["log_key"], (d["log_key"], final)
assert (d["log_key"] + " = Pass\n") in open(d["log"], encoding="utf-8").read(), d["log_key"]
assert d["device_locked"] is True and d["device_lock_problem"] is None, d
# Under the emulator; whether a journald runs is the machine's (e2e_system_journal starts one).
assert d["emulated"] is True and d["system_journal_written"] in (True, False), d
assert d["schema"] == 1, d
)PY",
                      "run"),
            "");
}

// Each failure the window knows, with its text, before anything is written.
struct Failure {
  // Becomes the last part of the test's name, so it must be unique in the table and hold only
  // letters, digits or underscores.
  const char* name;
  // Options for fwupgrade-emulate, placed before the "--" that separates them from the program's
  // own.
  std::vector<std::string> emulator;
  std::vector<std::string> cli;  // "{dir}" is replaced by the test's folder
  // The exact text, expected both after "Result       Fail: " on stderr and as the JSON object's
  // message.
  std::string message;
};

// Joins the fixture's folder and run helpers with GetParam(), so each row of the table gets a
// fresh folder and its own run.
class CliE2eFailure : public CliE2eTest, public testing::WithParamInterface<Failure> {};

// Each row is run once with --json, which sends the human text to stderr and the object to stdout,
// so a single run shows that both tell the same failure.
TEST_P(CliE2eFailure, TextExitCodeAndFailLine) {
  const Failure& f = GetParam();
  // Both files are made for every row, whether it names them or not, so the rows can stay plain
  // data. This one is too short to be read as firmware; the next has a full 0x3000 bytes and gets
  // past reading, but holds no header to find.
  e2e::WriteBytes(Dir() / "short.bin", std::vector<unsigned char>(100, 0x5A));
  e2e::WriteBytes(Dir() / "untagged.bin", std::vector<unsigned char>(0x3000, 0x00));
  std::vector<std::string> cli;
  // The argument is taken by value because the placeholder is replaced in place. The 5 is the
  // length of "{dir}", and only its first occurrence in an argument is replaced.
  for (std::string a : f.cli) {
    if (const std::size_t at = a.find("{dir}"); at != std::string::npos) a.replace(at, 5, Dir().string());
    cli.push_back(a);
  }
  cli.push_back("--json");
  const Result r = RunUnderEmulator(f.emulator, cli);
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_EQ(LogLines(r.log, " Fail"), 1) << r.log;
  // The newline after the message keeps a longer text from passing.
  EXPECT_NE(r.err.find("Result       Fail: " + f.message + "\n"), std::string::npos) << r.err;
  // PyString is needed because a message may hold an apostrophe, as in "The controller's model",
  // which would end the Python literal early.
  EXPECT_EQ(CheckJson(r.out,
                      "assert d['result'] == 'fail' and d['exit_code'] == 1, d\n"
                      "assert d['message'] == " +
                          e2e::PyString(f.message) +
                          ", d['message']\n"
                          "assert not d['write_started'], d",
                      "run"),
            "");
  // ControllerField gives an empty string when the line is missing. Checking that first tells an
  // absent controller from one that was sent something.
  EXPECT_NE(ControllerField(r.report, 0, "r13"), "") << "a controller line when there is a controller";
  EXPECT_EQ(ControllerField(r.report, 0, "r13"), "0") << r.report;
}

// A further failure needs only a row here. "--image=" gives an empty file name and fails as a run
// with exit 1, unlike a bare "--image", which is a usage error with exit 2.
INSTANTIATE_TEST_SUITE_P(
    Window, CliE2eFailure,
    testing::Values(
        Failure{"ShortFile", {}, {"--image", "{dir}/short.bin"}, "Read Firmware File Fail !!"},
        Failure{"MissingFile", {}, {"--image", "{dir}/missing.bin"}, "Open Firmware File Fail !!"},
        Failure{"EmptyFileName", {}, {"--image="}, "Firmware File is not assigned !!"},
        Failure{"NoInfoHeader", {}, {"--image", "{dir}/untagged.bin"}, "Firmware File is not correct !!"},
        Failure{"ModelWithoutFirmwareSize",
                {"--pid", "7c40"},
                {},
                "The controller's model cannot be upgraded (no firmware size)"},
        // Discovery cannot open it, but the system lists it: it is reported
        // as there and unopenable, not as missing.
        Failure{"OpenRefused", {"--refuse-open"}, {}, "A controller is attached but cannot be opened"}),
    [](const testing::TestParamInfo<Failure>& info) { return info.param.name; });

// What a controller's flash holds after a write of `image` with its
// calibration merged from a --config-pattern ramp block: the whole packets
// of the firmware size, the regions at bytes 80..82 and 128..511 of the
// configuration area (the last configSize bytes of the firmware) from the
// block, 0xff beyond the last whole packet.
std::vector<unsigned char> MergedFlash(std::vector<unsigned char> image, std::size_t firmwareSize,
                                       std::size_t configSize, std::size_t packet) {
  image.resize(firmwareSize, 0);
  const std::size_t base = firmwareSize - configSize;
  for (std::size_t c = 0; c < 512; ++c)
    if ((c >= 80 && c <= 82) || c >= 128) image[base + c] = static_cast<unsigned char>(c);
  std::fill(image.begin() + static_cast<std::ptrdiff_t>(firmwareSize / packet * packet), image.end(), 0xFF);
  return image;
}

// The emulated controller's configuration read as each plausible firmware
// would move it, against the two reads of a run (identification's and the
// one just before the write). A 0x7C11's read covers 1008 of its 1024
// bytes: a controller that never restarts its read gives the second read
// from byte 1008, and the run must write nothing rather than a calibration
// 16 bytes off. A 0x7C60's read covers its whole block, so it passes both.
struct ConfigReadCase {
  const char* name;
  std::vector<std::string> emulator;
  bool passes;
  std::size_t firmwareSize, configSize, packet;
};

class CliE2eConfigRead : public CliE2eTest, public testing::WithParamInterface<ConfigReadCase> {};

TEST_P(CliE2eConfigRead, MergesOnlyACalibrationReadTheSameTwice) {
  const ConfigReadCase& c = GetParam();
  std::vector<std::string> emulator = c.emulator;
  emulator.insert(emulator.end(),
                  {"--config-pattern", "ramp", "--save-flash", (Dir() / "flash.bin").string()});
  // The stored image is a 0x7C60's: a 0x7C11 takes it when told.
  const Result r = RunUnderEmulator(emulator, {"--force", "--json"});
  const std::vector<unsigned char> flash = e2e::ReadBytes(Dir() / "flash.bin");
  ASSERT_EQ(flash.size(), c.firmwareSize) << r.report;
  const std::string packets = std::to_string(c.firmwareSize / c.packet);
  if (c.passes) {
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(LogLines(r.log, " Pass"), 1) << r.log;
    EXPECT_EQ(ControllerField(r.report, 0, "r13_ok"), packets) << r.report;
    EXPECT_TRUE(flash == MergedFlash(e2e::ReadBytes(e2e::Env("FW_STORED_IMAGE")), c.firmwareSize,
                                     c.configSize, c.packet))
        << "the flash is not the image with the controller's calibration";
    EXPECT_EQ(CheckJson(r.out, "assert d['calibration_merged'] and d['error'] is None, d", "run"), "");
    return;
  }
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_EQ(LogLines(r.log, " Fail"), 1) << r.log;
  EXPECT_NE(r.err.find("Result       Fail: Read Config Data Fail !!\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Error        config_unstable: configuration bytes 0 to 1007 read twice: "),
            std::string::npos)
      << r.err;
  // Both reads were made in full, and then not one firmware packet.
  EXPECT_EQ(ControllerField(r.report, 0, "r7"), std::to_string(2 * (c.configSize / c.packet))) << r.report;
  EXPECT_EQ(ControllerField(r.report, 0, "r13"), "0") << r.report;
  EXPECT_TRUE(std::all_of(flash.begin(), flash.end(), [](unsigned char b) { return b == 0xFF; }));
  // No packet was under way: the journal has the run's final record alone.
  const std::string journal = e2e::ReadText(Dir() / "fwupgrade-runs.jsonl");
  EXPECT_EQ(journal.find("\"record\":\"started\""), std::string::npos) << journal;
  EXPECT_NE(journal.find("\"error\":\"config_unstable\""), std::string::npos) << journal;
  EXPECT_EQ(
      CheckJson(r.out,
                "assert d['result'] == 'fail' and d['exit_code'] == 1, d\n"
                "assert d['error'] == 'config_unstable' and d['message'] == 'Read Config Data Fail !!', d\n"
                "assert d['write_started'] and not d['calibration_merged'], d\n"
                "assert d['packets_written'] == 0 and d['packets_total'] == " +
                    packets + ", d",
                "run"),
      "");
}

INSTANTIATE_TEST_SUITE_P(
    Controllers, CliE2eConfigRead,
    testing::Values(
        ConfigReadCase{"Restart7C11ByDefault", {"--pid", "7c11"}, true, 0x8000, 0x400, 24},
        ConfigReadCase{"Restart7C11", {"--pid", "7c11", "--config-read", "restart"}, true, 0x8000, 0x400, 24},
        ConfigReadCase{"Wrap7C11", {"--pid", "7c11", "--config-read", "wrap"}, false, 0x8000, 0x400, 24},
        ConfigReadCase{"Restart7C60", {"--pid", "7c60", "--config-read", "restart"}, true, 0x3000, 0x200, 32},
        ConfigReadCase{"Wrap7C60", {"--pid", "7c60", "--config-read", "wrap"}, true, 0x3000, 0x200, 32}),
    [](const testing::TestParamInfo<ConfigReadCase>& info) { return info.param.name; });

TEST_F(CliE2eTest, NoControllerAmongForeignDevices) {
  const Result r = RunUnderEmulator({"--no-controller", "--foreign", "046d:c077"}, {});
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  // Without --json the human text goes to stdout, so the result is looked for there and not on
  // stderr.
  EXPECT_NE(r.out.find("Result       Fail: No controller found\n"), std::string::npos) << r.out;
  EXPECT_EQ(LogLines(r.log, " Fail"), 1) << r.log;
  // Shows that the foreign device was really present, without which the zero requests below would
  // prove nothing.
  EXPECT_NE(r.report.find("vid=046d pid=c077"), std::string::npos) << r.report;
  EXPECT_NE(r.report.find("feature_requests=0"), std::string::npos) << "a foreign device is never spoken to";
}

TEST_F(CliE2eTest, UnplugDuringTheWrite) {
  // The controller disappears after 100 of the 384 packets, well after the write has started, so
  // unlike the failures in the table this one must report write_started as true.
  const Result r = RunUnderEmulator({"--unplug-after", "100"}, {"--json"});
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_EQ(LogLines(r.log, " Fail"), 1) << r.log;
  EXPECT_NE(r.err.find("Result       Fail: Write Firmware Code Fail !!\n"), std::string::npos) << r.err;
  EXPECT_EQ(CheckJson(r.out,
                      "assert d['message'] == 'Write Firmware Code Fail !!', d\n"
                      "assert d['write_started'] and d['packets_written'] == 100, d\n"
                      "assert d['packets_total'] == 384, d",
                      "run"),
            "");
  // The plain progress stops where the write did.
  EXPECT_NE(r.err.find("Progress  20 %"), std::string::npos) << r.err;
  // 100 of 384 packets are 26 %, so the 20 % line is the last one due; 30 % would take 116
  // packets.
  EXPECT_EQ(r.err.find("Progress  30 %"), std::string::npos) << r.err;
}

TEST_F(CliE2eTest, ListShowsTheAcceptedControllersOnly) {
  // Options after a --controller describe that controller: the first keeps the defaults, the
  // second has product 7C40 and version 0203, and the foreign device stands between them.
  const Result r = RunUnderEmulator(
      {"--controller", "--foreign", "046d:c077", "--controller", "--pid", "7c40", "--version", "0203"},
      {"--list"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  // ReadText gives an empty string for a file that does not exist, so this holds when no log was
  // made.
  EXPECT_EQ(r.log, "") << "a listing writes no result line";
  EXPECT_NE(r.out.find("PATH"), std::string::npos) << r.out;
  // The match starts at the vendor column because the path before it is chosen by the emulator.
  EXPECT_NE(r.out.find("5A3C    7C60     0100     1       12288\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("5A3C    7C40     0203     0       0 (cannot be upgraded)\n"), std::string::npos)
      << r.out;
  // The listing prints IDs in upper case, so the foreign vendor is looked for as 046D although it
  // was given as 046d.
  EXPECT_EQ(r.out.find("046D"), std::string::npos) << r.out;

  const Result j = RunUnderEmulator(
      {"--controller", "--foreign", "046d:c077", "--controller", "--pid", "7c40"}, {"--list", "--json"});
  ASSERT_EQ(j.code, 0) << j.out << j.err;
  EXPECT_EQ(CheckJson(j.out, R"PY(
assert d["count"] == 2 and len(d["controllers"]) == 2, d
a, b = d["controllers"]
assert a["product_id"] == "7C60" and a["family"] == 1 and a["firmware_size"] == 12288 and a["upgradable"], a
assert b["product_id"] == "7C40" and b["family"] == 0 and b["firmware_size"] == 0 and not b["upgradable"], b
assert a["path"] != b["path"] and all(c["path"].startswith("/dev/") for c in (a, b)), d
)PY",
                      "list"),
            "");
}

TEST_F(CliE2eTest, DeviceChoosesTheSecondControllerAndImageTheFile) {
  // The path of the second controller, as the listing tells it.
  const std::vector<std::string> devices{
      "--controller",     "--controller", "--version",    "0200",
      "--config-pattern", "ramp",         "--save-flash", (Dir() / "flash.bin").string()};
  // The same device list serves this run and the write below, because the path learned here has to
  // mean the same controller there.
  const Result list = RunUnderEmulator(devices, {"--list", "--json"});
  ASSERT_EQ(list.code, 0) << list.out << list.err;
  // The inner search finds the first path and the outer one starts a character later. With no path
  // at all, npos + 1 wraps to 0, the outer search finds nothing either, and the next check stops
  // the test.
  const std::size_t second = list.out.find("\"path\":\"", list.out.find("\"path\":\"") + 1);
  ASSERT_NE(second, std::string::npos) << list.out;
  // The 8 is the length of "path":" with its quotes. If it is found at 100 and the closing quote
  // at 120, the path starts at 108 and is 120 - 100 - 8 = 12 characters long, as /dev/hidraw1 is.
  const std::string path = list.out.substr(second + 8, list.out.find('"', second + 8) - second - 8);

  // A file image that differs from the stored one, so the flash tells which was written.
  std::vector<unsigned char> image = e2e::ReadBytes(e2e::Env("FW_STORED_IMAGE"));
  ASSERT_GE(image.size(), 0x3000u);
  // XOR with 0xFF changes the byte whatever it was. Offset 0x100 lies below the configuration
  // area, so no calibration byte hides the difference in the flash.
  image[0x100] ^= 0xFF;
  // The space in the name checks that the path travels as one argument and is printed whole; Start
  // passes arguments without a shell, so it needs no quoting.
  e2e::WriteBytes(Dir() / "file image.bin", image);

  const Result r =
      RunUnderEmulator(devices, {"--device", path, "--image", (Dir() / "file image.bin").string()});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  // Version 0200 marks the second controller, as the first reports the default 0100.
  EXPECT_NE(
      r.out.find("Controller   " + path + "\n  Vendor ID  5A3C\n  Product ID 7C60\n  Version    0200\n"),
      std::string::npos)
      << r.out;
  // 12288 is 0x3000, so this expects the stored image the file was made from to be exactly that
  // long.
  EXPECT_NE(r.out.find("Image        " + (Dir() / "file image.bin").string() + " (12288 bytes)"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(ControllerField(r.report, 0, "r13"), "0") << "the first controller is left alone";
  EXPECT_EQ(ControllerField(r.report, 1, "r13_ok"), "384") << r.report;
  // Compared with the changed image, so writing the stored one instead would fail at byte 0x100.
  ExpectFlashedWithCalibration(e2e::ReadBytes(Dir() / "flash.bin"), image);
}

TEST_F(CliE2eTest, DeviceThatIsNotAnAcceptedController) {
  const Result r =
      RunUnderEmulator({"--controller", "--foreign", "046d:c077"}, {"--device", "/dev/hidraw99"});
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  // The count in the message covers accepted controllers only: the foreign device is attached too,
  // yet 1 is reported.
  EXPECT_NE(r.out.find("Result       Fail: No accepted controller at /dev/hidraw99 (1 found; see --list)\n"),
            std::string::npos)
      << r.out;
  // An unknown path is a failed run, with exit 1 and a Fail line, and not a usage error, which
  // exits 2 and logs nothing.
  EXPECT_EQ(LogLines(r.log, " Fail"), 1) << r.log;
  EXPECT_EQ(ControllerField(r.report, 0, "r13"), "0");
}

struct Usage {
  std::vector<std::string> args;
  // The text between "fwupgrade-cli: " and " (see --help)", and also the message of the JSON
  // refusal.
  std::string reason;
};

class CliE2eUsage : public CliE2eTest, public testing::WithParamInterface<Usage> {};

// Exit 2, one line on stderr, nothing logged; with --json (added where the
// row has none) also exactly one refusal object on stdout.
TEST_P(CliE2eUsage, ExitTwoWithOneLineAndNoLog) {
  const Usage& u = GetParam();
  const bool hasJson = std::find(u.args.begin(), u.args.end(), "--json") != u.args.end();
  for (const bool json : {false, true}) {
    // Rows that already hold --json run only once, with their arguments untouched; adding another
    // would replace the refusal under test with the one for a repeated option.
    if (hasJson && !json) continue;
    // The same checks run in both passes, so a failure has to say which pass it came from.
    SCOPED_TRACE(json ? "with --json" : "without --json");
    std::vector<std::string> args = u.args;
    if (json && !hasJson) args.push_back("--json");
    const Result r = RunAlone(args);
    EXPECT_EQ(r.code, 2);
    // The whole of stderr is compared, so any additional line fails.
    EXPECT_EQ(r.err, "fwupgrade-cli: " + u.reason + " (see --help)\n");
    // The file itself is looked for, since an empty r.log would not tell a missing log from an
    // empty one. Both passes share the folder, so neither may have left one.
    EXPECT_FALSE(e2e::fs::exists(Dir() / "fwupgrade-cli.log"));
    EXPECT_FALSE(e2e::fs::exists(Dir() / "fwupgrade-runs.jsonl"));
    if (!json) {
      EXPECT_EQ(r.out, "");
      continue;
    }
    ASSERT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
    EXPECT_EQ(CheckJson(r.out,
                        "assert d['error'] == 'usage' and d['message'] == " + e2e::PyString(u.reason) + ", d",
                        "refusal"),
              "");
  }
}

// No name generator is given, so the tests are named by row number and a row put in the middle
// renumbers those after it.
INSTANTIATE_TEST_SUITE_P(
    Table, CliE2eUsage,
    testing::Values(Usage{{"--bogus"}, "unknown option '--bogus'"},
                    Usage{{"--image"}, "option '--image' needs a value"},
                    Usage{{"extra"}, "unexpected argument 'extra'"},
                    Usage{{"--list", "--image", "x"}, "--list writes nothing and takes no --image"},
                    Usage{{"--json", "--json"}, "option '--json' given more than once"},
                    Usage{{"--all", "--device", "/dev/hidraw3", "--device", "/dev/hidraw3"},
                          "--device '/dev/hidraw3' given more than once"},
                    Usage{{"--timeout", "0"},
                          "option '--timeout' needs seconds above 0 and up to 86400, not '0'"},
                    Usage{{"--list", "--timeout", "5"}, "--list writes nothing and takes no --timeout"}));

TEST_F(CliE2eTest, HelpAndVersion) {
  const Result help = RunAlone({"--help"});
  EXPECT_EQ(help.code, 0);
  // rfind from position 0 can match only at the very start, so this tests the prefix.
  EXPECT_EQ(help.out.rfind("Usage: fwupgrade-cli", 0), 0u) << help.out;
  const Result version = RunAlone({"--version"});
  EXPECT_EQ(version.code, 0);
  EXPECT_EQ(version.out.rfind("fwupgrade-cli ", 0), 0u) << version.out;

  // Under --json each is one object: the usage text as a member, the
  // version with the stored image's facts.
  const Result helpJson = RunAlone({"--help", "--json"});
  EXPECT_EQ(helpJson.code, 0);
  // The plain run's stdout is the reference, so the usage text cannot differ between the two
  // modes.
  EXPECT_EQ(helpJson.err, help.out) << "the text goes to stderr";
  // The usage text spans lines, and PyString does not escape newlines, so it reaches the Python
  // check through a file instead of a literal.
  e2e::WriteBytes(Dir() / "help.txt", {help.out.begin(), help.out.end()});
  EXPECT_EQ(
      CheckJson(helpJson.out,
                "assert d['usage'] == open(" + e2e::PyString((Dir() / "help.txt").string()) + ").read(), d",
                "help"),
      "");
  const Result versionJson = RunAlone({"--version", "--json"});
  EXPECT_EQ(versionJson.code, 0);
  EXPECT_EQ(CheckJson(versionJson.out, R"PY(
s = d["stored_image"]
assert s["loaded"] and s["length"] >= 8192 and s["accepted"] and s["sample"], d
)PY",
                      "version"),
            "");
  // Checked last so that it covers all four runs above.
  EXPECT_FALSE(e2e::fs::exists(Dir() / "fwupgrade-cli.log"));
}

// Several controllers and no choice: the same kind of refusal as a usage
// error (exit 2, nothing written, nothing logged), naming what it found.
TEST_F(CliE2eTest, SeveralControllersAreRefusedAndListed) {
  // The second controller gets another product ID so that the list in the refusal can be checked
  // for both its members and their order.
  const Result r = RunUnderEmulator({"--controller", "--controller", "--pid", "7c11"}, {"--json"});
  EXPECT_EQ(r.code, 2) << r.out << r.err;
  EXPECT_EQ(r.log, "");
  EXPECT_FALSE(e2e::fs::exists(Dir() / "fwupgrade-runs.jsonl"));
  EXPECT_NE(r.err.find("2 accepted controllers are attached; choose one with --device PATH (or --first):"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(CheckJson(r.out, R"PY(
assert d["result"] == "refused" and d["error"] == "several_controllers" and d["count"] == 2, d
assert [c["product_id"] for c in d["controllers"]] == ["7C60", "7C11"], d
assert d["message"].startswith("2 accepted controllers are attached"), d
)PY",
                      "refusal"),
            "");
  // A refusal has to come before anything is sent, so both controllers must show zero counts,
  // including the first, which a wrong default would pick.
  for (int i : {0, 1}) {
    EXPECT_EQ(ControllerField(r.report, i, "r2"), "0") << "nothing sent\n" << r.report;
    EXPECT_EQ(ControllerField(r.report, i, "r13"), "0") << r.report;
  }
}

// An image file longer than the buffer: its first 32768 bytes are loaded
// and written, and the text, the JSON and --inspect say so.
TEST_F(CliE2eTest, OversizeImageFileSaysWhatIsWritten) {
  std::vector<unsigned char> image = e2e::ReadBytes(e2e::Env("FW_STORED_IMAGE"));
  ASSERT_GE(image.size(), 0x3000u);
  // The padding goes after the stored image, whose own bytes stay in front, so the file is still
  // accepted. Of the 40000 bytes, 7232 lie beyond the 32768 that are loaded.
  image.resize(40000, 0xA5);
  e2e::WriteBytes(Dir() / "big.bin", image);
  const std::string path = (Dir() / "big.bin").string();
  // Built once because the same wording is expected on stderr, in the run's JSON and from
  // --inspect.
  const std::string warning = path + " has 40000 bytes; only its first 32768 bytes are written";

  const Result r = RunUnderEmulator({}, {"--image", path, "--json", "--quiet"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.err.find("Warning: " + warning + "\n"), std::string::npos) << "also under --quiet\n" << r.err;
  EXPECT_EQ(CheckJson(r.out,
                      "i = d['image']\n"
                      "assert i['length'] == 32768 and i['file_length'] == 40000, i\n"
                      "assert i['warning'] == " +
                          e2e::PyString(warning) + ", i",
                      "run"),
            "");

  // Inspecting a file needs no controller, so it runs without the emulator.
  const Result inspect = RunAlone({"--inspect", path, "--json"});
  EXPECT_EQ(inspect.code, 0) << inspect.err;
  EXPECT_NE(inspect.err.find("Warning: " + warning + "\n"), std::string::npos) << inspect.err;
  EXPECT_EQ(CheckJson(inspect.out, "assert d['image']['file_length'] == 40000, d", "inspect"), "");

  // A file of exactly 32768 bytes is not cut and says nothing.
  image.resize(32768);
  e2e::WriteBytes(Dir() / "full.bin", image);
  const Result full = RunAlone({"--inspect", (Dir() / "full.bin").string(), "--json"});
  EXPECT_EQ(full.err.find("Warning"), std::string::npos) << full.err;
  // For an uncut file the member must be absent, not merely equal to the length.
  EXPECT_EQ(CheckJson(full.out, "assert 'file_length' not in d['image'], d", "inspect"), "");
}

}  // namespace
