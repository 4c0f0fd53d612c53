// The report of a run as JSON and as text: the schema a station script
// reads, and the identity lines an operator reads.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "cli/report.h"

namespace {

// Builds run, controller and image records by hand and compares their JSON and text forms with
// literal strings. The sample functions return fresh records by value, so a test can change a few
// fields without affecting the others. Whole documents are compared where key order, number format
// and nulls matter, and fragments where just a few fields are of interest. The JSON functions give
// a value whose Text() is compared; Document puts the schema number in front of such a value. The
// text functions return finished lines, including the padding of their columns.
RunController SampleController() {
  RunController c;
  c.path = "/dev/hidraw0";
  c.vendorId = 0x5A3C;
  c.productId = 0x7C60;
  c.version = 0x0100;
  c.opened = c.identified = true;
  c.family = 1;
  c.revision = 1;
  c.firmwareMajor = 3;
  c.firmwareMinor = 0;
  c.firmwareBuild = 261;
  // Two digits, counted from 2000: the reports show 2010-07-27.
  c.firmwareYear = 10;
  c.firmwareMonth = 7;
  c.firmwareDay = 27;
  // 12288 in decimal, as the JSON prints it. At 32 bytes a packet this makes the 384 packets used
  // in the run records below.
  c.firmwareSize = 0x3000;
  c.configSize = 0x200;
  c.packetSize = 32;
  return c;
}

RunImage SampleImage() {
  RunImage i;
  i.source = "stored";
  i.length = 0x3000;
  i.accepted = true;
  // Both texts begin with a space because they follow a caption ending in a colon; the JSON passes
  // the space on unchanged.
  i.hwIdText = " VID_5A3C / PID_7C60 / Rev_C";
  i.firmwareText = " 2.1.12 (2011 / 03 / 15)";
  return i;
}

TEST(CliReportJson, PassCarriesEveryField) {
  RunRecord run;
  run.passed = true;
  run.runId = "1b4e28ba-2fa1-41d2-883f-0016d3cca427";
  run.controller = SampleController();
  run.controller->usbSerial = "SN-0042";
  run.controller->usbPort = "1-1.3";
  run.controller->slot = "A2";
  run.image = SampleImage();
  run.writeStarted = run.calibrationMerged = true;
  run.packetsWritten = run.packetsTotal = 384;
  run.durationSeconds = 4.5;
  run.writeDurationSeconds = 3.9876;
  run.logPath = "/opt/station/fwupgrade-cli.log";
  run.logWritten = true;
  run.logKey = "FW_Upgrade_2026-05-09_08:15:42 ";
  run.journalPath = "/opt/station/fwupgrade-runs.jsonl";
  run.journalWritten = true;
  run.systemJournalWritten = true;
  run.controller->emulated = true;
  run.deviceLocked = true;
  EXPECT_EQ(
      cli::RunJson(run).Text(),
      R"J({"result":"pass","exit_code":0,"message":"","error":null,"detail":null,)J"
      R"J("forced":false,"allow_older":false,"reinstall":false,"dry_run":false,"version_check":null,"gate":null,)J"
      R"J("run_id":"1b4e28ba-2fa1-41d2-883f-0016d3cca427",)J"
      R"J("controller":{"path":"/dev/hidraw0","vendor_id":"5A3C","product_id":"7C60","version":"0100",)J"
      R"J("serial":"SN-0042","port":"1-1.3","slot":"A2","opened":true,"not_opened_because":null,"identified":true,"family":1,"revision":1,"firmware_version":"3.0",)J"
      R"J("firmware_build":261,"firmware_date":"2010-07-27","firmware_size":12288,"config_size":512,)J"
      R"J("packet_size":32,"upgradable":true},)J"
      R"J("image":{"source":"stored","path":null,"sha256":"","length":12288,"header_found":true,"accepted":true,)J"
      R"J("hw_id":" VID_5A3C / PID_7C60 / Rev_C","firmware":" 2.1.12 (2011 / 03 / 15)",)J"
      R"J("file_sha256":null,"file_length":null,"warning":null,"model_match":null},)J"
      R"J("write_started":true,"calibration_merged":true,"packets_written":384,"packets_total":384,"in_flight":null,)J"
      R"J("duration_s":4.5,"write_duration_s":3.988,"signal":null,"log":"/opt/station/fwupgrade-cli.log",)J"
      R"J("log_written":true,"log_key":"FW_Upgrade_2026-05-09_08:15:42",)J"
      R"J("journal":"/opt/station/fwupgrade-runs.jsonl","journal_written":true,)J"
      R"J("system_journal_written":true,"emulated":true,)J"
      R"J("device_locked":true,"device_lock_problem":null})J");
}

// Every member's path ("controller.firmware_version") in `value`.
void KeysOf(const platform::Json& value, const std::string& prefix, std::set<std::string>& out) {
  if (!value.is_object()) return;
  for (auto it = value.begin(); it != value.end(); ++it) {
    out.insert(prefix + it.key());
    KeysOf(it.value(), prefix + it.key() + ".", out);
  }
}

// The run JSON and the journal's record of one run: the journal's holds
// every member of the run JSON under the same name, nested ones included,
// and the controller and the image the same way in both.
TEST(CliReportJson, TheJournalRecordHoldsEveryMemberOfTheRunJson) {
  RunRecord pass;
  pass.passed = true;
  pass.runId = "1b4e28ba-2fa1-41d2-883f-0016d3cca427";
  pass.controller = SampleController();
  pass.controller->usbSerial = "SN-0042";
  pass.controller->usbPort = "1-1.3";
  pass.image = SampleImage();
  pass.image->sha256 = std::string(64, 'a');
  pass.versionCheck = RunVersionCheck{"2.1 (2011-03-15)", "3.0 (2010-07-27)", "older", "write", 12, 261};
  pass.writeStarted = true;
  pass.packetsWritten = pass.packetsTotal = 384;
  pass.writeDurationSeconds = 3.9876;
  pass.logKey = "FW_Upgrade_2026-05-09_08:15:42 ";
  pass.logWritten = true;
  pass.deviceLocked = false;
  pass.deviceLockProblem = "busy";
  RunRecord failed;
  failed.message = "No controller found";
  failed.error = "no_controller";
  RunRecord oversize = pass;
  oversize.image->source = "file";
  oversize.image->path = "/line/fw.bin";
  oversize.image->fileLength = oversize.image->wholeFileLength = 40000;
  oversize.image->fileSha256 = std::string(64, 'b');
  struct Case {
    const char* name;
    const RunRecord& record;
    JournalRecord kind;
  };
  for (const Case& c :
       {Case{"a pass", pass, JournalRecord::Final}, Case{"its started record", pass, JournalRecord::Started},
        Case{"no controller", failed, JournalRecord::Final},
        Case{"a file longer than the buffer", oversize, JournalRecord::Final}}) {
    SCOPED_TRACE(c.name);
    const platform::Json run = cli::RunJson(c.record).Json();
    const platform::Json journal = flow::RunRecordJson(c.record, c.kind).Json();
    std::set<std::string> runKeys, journalKeys;
    KeysOf(run, "", runKeys);
    KeysOf(journal, "", journalKeys);
    ASSERT_FALSE(runKeys.empty());
    for (const std::string& key : runKeys)
      EXPECT_EQ(journalKeys.count(key), 1u) << key << " not in the journal";
    EXPECT_EQ(journal["controller"], run["controller"]);
    EXPECT_EQ(journal["image"], run["image"]);
    EXPECT_EQ(journal["version_check"], run["version_check"]);
    EXPECT_EQ(journal["run_id"], run["run_id"]);
    if (c.kind == JournalRecord::Final) {
      for (const char* fact : {"result", "exit_code", "message", "error", "detail", "packets_written",
                               "write_duration_s", "device_locked", "device_lock_problem"})
        EXPECT_EQ(journal[fact], run[fact]) << fact;
    }
  }
}

TEST(CliReportJson, EarlyFailureHasNullsNotMissingKeys) {
  RunRecord run;
  run.message = "No controller found";
  run.signal = "SIGTERM";
  const std::string json = cli::RunJson(run).Text();
  for (const char* part :
       {R"J("result":"fail")J", R"J("exit_code":1)J", R"J("message":"No controller found")J",
        R"J("controller":null)J", R"J("image":null)J", R"J("packets_written":0)J",
        R"J("write_duration_s":null)J", R"J("signal":"SIGTERM")J", R"J("log_written":false,"log_key":null)J",
        R"J("journal_written":false)J", R"J("device_locked":null)J", R"J("device_lock_problem":null)J"}) {
    EXPECT_NE(json.find(part), std::string::npos) << part << " in " << json;
  }
}

TEST(CliReportJson, RefusedFileImageAndUnidentifiedController) {
  RunImage image;
  image.source = "file";
  image.path = "/tmp/x\xE9.bin";
  image.length = 8192;
  RunController c = SampleController();
  c.identified = false;
  const std::string imageJson = cli::ImageJson(image).Text();
  EXPECT_EQ(
      imageJson,
      R"J({"source":"file","path":"/tmp/x\u00e9.bin","sha256":"","length":8192,"header_found":false,)J"
      R"J("accepted":false,"hw_id":null,"firmware":null,"file_sha256":null,"file_length":null,"warning":null,)J"
      R"J("model_match":null})J");
  const std::string controllerJson = cli::ControllerJson(c).Text();
  EXPECT_NE(controllerJson.find(R"J("firmware_version":null,"firmware_build":null,"firmware_date":null)J"),
            std::string::npos)
      << controllerJson;
}

// A file longer than the buffer: the JSON and the warning give its size
// beside the bytes that are written.
TEST(CliReportJson, OversizeFileIsSaid) {
  RunImage image;
  image.source = "file";
  image.path = "/line/fw.bin";
  image.length = 32768;
  // Set apart from length, which stays at the 32768 bytes that are written; the warning needs both
  // numbers.
  image.fileLength = 40000;
  EXPECT_EQ(cli::OversizeText(image), "/line/fw.bin has 40000 bytes; only its first 32768 bytes are written");
  EXPECT_NE(
      cli::ImageJson(image).Text().find(
          R"J("file_length":40000,"warning":"/line/fw.bin has 40000 bytes; only its first 32768 bytes are written")J"),
      std::string::npos);
  // Without a file length there is nothing to compare, and the warning is empty.
  image.fileLength.reset();
  EXPECT_EQ(cli::OversizeText(image), "");
}

TEST(CliReportJson, DocumentsBeginWithTheSchemaAndRefusalsShareTheOutcome) {
  EXPECT_EQ(
      cli::Document(cli::RefusalJson(flow::Error::Usage, "unknown option '--x'", "")).Text(),
      R"J({"schema":1,"result":"refused","exit_code":2,"message":"unknown option '--x'","error":"usage",)J"
      R"J("detail":null})J");
  // Whatever the code, its exit status is its row's.
  for (const flow::ErrorRow& row : flow::kErrorTable) {
    SCOPED_TRACE(row.code);
    const std::string text = cli::RefusalJson(row.error, "m", "").Text();
    EXPECT_NE(text.find("\"exit_code\":" + std::to_string(row.exitStatus) + ","), std::string::npos) << text;
    EXPECT_NE(text.find("\"error\":\"" + std::string(row.code) + "\""), std::string::npos) << text;
    EXPECT_EQ(cli::ExitStatusOfCode(false, row.code), row.exitStatus);
  }
  EXPECT_EQ(cli::ExitStatusOfCode(true, ""), 0);
  EXPECT_EQ(cli::ExitStatusOfCode(false, "no_such_code"), 1);
  EXPECT_EQ(cli::Document(cli::HelpJson("Usage: x\n")).Text(),
            R"J({"schema":1,"exit_code":0,"program":"fwupgrade-cli","usage":"Usage: x\n"})J");
}

TEST(CliReportJson, ListCountsItsEntries) {
  // Only the path and the IDs are set, as for a controller that was found but not opened. The
  // unset version still prints as "0000", while serial, port and slot are null.
  RunController unopened;
  unopened.path = "/dev/hidraw5";
  unopened.vendorId = 0x4E17;
  unopened.productId = 0x7C41;
  const std::string json = cli::ListJson({SampleController(), unopened}).Text();
  // A search from the end limited to position 0 matches only at the start, so the count has to
  // come first and the controllers keep the order given.
  EXPECT_EQ(json.rfind(R"J({"count":2,"controllers":[{"path":"/dev/hidraw0",)J", 0), 0u) << json;
  EXPECT_NE(json.find(R"J({"path":"/dev/hidraw5","vendor_id":"4E17","product_id":"7C41","version":"0000",)J"
                      R"J("serial":null,"port":null,"slot":null,"opened":false,"not_opened_because":null,)J"),
            std::string::npos)
      << json;
  EXPECT_EQ(cli::ListJson({}).Text(), R"J({"count":0,"controllers":[]})J");
}

TEST(CliReportText, IdentityAndImageLines) {
  const std::string controller = cli::ControllerText(SampleController());
  for (const char* line :
       {"Controller   /dev/hidraw0\n", "  Vendor ID  5A3C\n", "  Product ID 7C60\n", "  Version    0100\n",
        "  Family     1\n", "  Firmware   3.0, build 261, dated 2010-07-27\n", "  Revision   1\n"}) {
    EXPECT_NE(controller.find(line), std::string::npos) << line;
  }
  // Which board, where: the serial, the port and its slot, or "-".
  EXPECT_NE(controller.find("  Serial     -\n  Port       -\n"), std::string::npos) << controller;
  RunController placed = SampleController();
  placed.usbSerial = "SN-0042";
  placed.usbPort = "1-1.3";
  // Two literals, because a hex escape takes as many hex digits as follow it: in one piece,
  // "\x1b2" would be read as a single escape.
  placed.slot =
      "A\x1b"
      "2";
  const std::string where = cli::ControllerText(placed);
  // The escape character is shown as the four characters \x1B, so that a slot name cannot send
  // control sequences to the operator's terminal.
  EXPECT_NE(where.find("  Serial     SN-0042\n  Port       1-1.3 (slot A\\x1B2)\n"), std::string::npos)
      << where;
  // The image lines read as the window's labels do, after their captions.
  const std::string image = cli::ImageText(SampleImage());
  EXPECT_NE(image.find("  HW ID : VID_5A3C / PID_7C60 / Rev_C\n"), std::string::npos) << image;
  EXPECT_NE(image.find("  Firmware : 2.1.12 (2011 / 03 / 15)\n"), std::string::npos) << image;
}

TEST(CliReportText, ResultLineAndList) {
  RunRecord run;
  run.message = "Write Firmware Code Fail !!";
  run.writeStarted = true;
  run.packetsWritten = 100;
  run.packetsTotal = 384;
  run.signal = "SIGTERM";
  run.logPath = "/s/fwupgrade-cli.log";
  run.logWritten = true;
  run.journalWritten = true;
  EXPECT_EQ(cli::ResultText(run),
            "Signal       SIGTERM received during the write; the write was finished first\n"
            "Packets      100 of 384 written, calibration not read\n"
            "Result       Fail: Write Firmware Code Fail !!\n"
            "Log          /s/fwupgrade-cli.log\n");
  // A station reading the output must learn that the log is missing this run.
  run.logWritten = false;
  const std::string unlogged = cli::ResultText(run);
  EXPECT_NE(unlogged.find("Log          /s/fwupgrade-cli.log (the result line could not be written)\n"),
            std::string::npos)
      << unlogged;
  // ... and why, and whether its record and the controller's lock were had.
  run.logProblem = "another program holds the lock /s/fwupgrade-cli.log.lock";
  run.journalPath = "/s/fwupgrade-runs.jsonl";
  run.journalWritten = false;
  run.journalProblem = "another program holds the lock /s/fwupgrade-cli.log.lock";
  run.deviceLocked = false;
  run.deviceLockProblem = "the controller's lock could not be taken (other)";
  EXPECT_EQ(cli::ResultText(run).substr(cli::ResultText(run).find("Lock ")),
            "Lock         not held: the controller's lock could not be taken (other)\n"
            "Log          /s/fwupgrade-cli.log (the result line could not be written)\n"
            "  Why        another program holds the lock /s/fwupgrade-cli.log.lock\n"
            "Journal      /s/fwupgrade-runs.jsonl (the run's record could not be written)\n"
            "  Why        another program holds the lock /s/fwupgrade-cli.log.lock\n");
  // The system's log: said only once it was tried and did not take the record.
  run.systemJournalWritten = false;
  run.systemJournalProblem = "no systemd journal runs here (/run/systemd/journal/socket: No such file)";
  EXPECT_EQ(cli::ResultText(run).substr(cli::ResultText(run).find("System log")),
            "System log   the run's record could not be written there\n"
            "  Why        no systemd journal runs here (/run/systemd/journal/socket: No such file)\n");
  run.systemJournalWritten = true;
  EXPECT_EQ(cli::ResultText(run).find("System log"), std::string::npos);

  RunController family0 = SampleController();
  family0.path = "/dev/hidraw12";
  family0.productId = 0x7C40;
  family0.family = 0;
  family0.firmwareSize = 0;
  RunController gone;
  gone.path = "/dev/hidraw3";
  gone.vendorId = 0x5A3C;
  gone.productId = 0x7C11;
  RunController placed = SampleController();
  placed.usbSerial = "SN-0000042";
  placed.usbPort = "1-1.2";
  placed.slot = "A1";
  gone.usbPort = "3-1";
  EXPECT_EQ(
      cli::ListText({placed, family0, gone}),
      "PATH           SERIAL      PORT   SLOT  VENDOR  PRODUCT  VERSION  FAMILY  FIRMWARE SIZE\n"
      "/dev/hidraw0   SN-0000042  1-1.2  A1    5A3C    7C60     0100     1       12288\n"
      "/dev/hidraw12  -           -      -     5A3C    7C40     0100     0       0 (cannot be upgraded)\n"
      "/dev/hidraw3   -           3-1    -     5A3C    7C11     0000     -       - (could not be opened)\n");
  EXPECT_EQ(cli::ListText({}), "No accepted controller found.\n");
}

}  // namespace
