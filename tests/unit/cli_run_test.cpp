// The fwupgrade-cli run over the in-process controller host: the cases the
// kernel-level emulator cannot set up (the controller gone between
// identification and the write) and the calibration rules, checked on the
// flash that the emulated controller ends with.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "cli/report.h"
#include "cli/run.h"
#include "device/device.h"
#include "device/identify.h"
#include "emulator/controller_model.h"
#include "emulator/in_process_hid.h"
#include "firmware/image.h"
#include "flow/record.h"
#include "flow/record_json.h"
#include "platform/exepath.h"
#include "platform/forwarding_hid.h"
#include "platform/hid.h"
#include "platform/sleep.h"
#include "station/journal.h"
#include "station/paths.h"

using flow::RunRecordJson;

namespace {

// Refuses the n-th Open (counting every open: discovery, identification,
// the write), as a controller pulled off the bus at that moment would.
class RefuseNthOpen : public platform::ForwardingHid {
 public:
  RefuseNthOpen(platform::IHid& inner, int n) : ForwardingHid(inner), m_n(n) {}
  platform::HidStatus OpenPath(const std::string& path, platform::HidHandle& handle) override {
    if (Refused(handle)) return platform::HidStatus::NoAccess;
    return m_inner.OpenPath(path, handle);
  }
  platform::HidStatus OpenPathToQuery(const std::string& path, platform::HidHandle& handle) override {
    if (Refused(handle)) return platform::HidStatus::NoAccess;
    return m_inner.OpenPathToQuery(path, handle);
  }

 private:
  bool Refused(platform::HidHandle& handle) {
    if (++m_opens != m_n) return false;
    handle = platform::kInvalidHidHandle;
    return true;
  }

  int m_n;
  int m_opens = 0;
};

// Rewinds and reads from the start, so the text holds what every run in the test has written so
// far, not just the latest. Reading on to end of file matters: C lets the next run write to the
// same stream after a read only if the read hit the end or a seek came between.
std::string ReadAll(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string text;
  char buffer[4096];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, got);
  return text;
}

// A file that is not there gives an empty string rather than an error, so a search for " Pass" or
// " Fail" in a missing log fails as a plain mismatch.
std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// SetUp installs no HID host: a test first adds its controllers to m_hid, then passes SetHid
// either m_hid itself or a wrapper around it, and only then calls Run. The models stay readable
// after the run through the shared pointers that the helpers return.
class CliFlowTest : public testing::Test {
 protected:
  void SetUp() override {
    platform::SetSleepHook([](unsigned) {});
    // Each test is a new run of the program, whose record starts as static
    // storage does: what an earlier run identified must not carry over.
    CDevice& d = g_Device[0];
    d.m_byFamily = d.m_byRevision = 0;
    d.m_nFirmwareSize = d.m_nConfigSize = d.m_nPacketSize = 0;
    DerivePaths(platform::ExecutablePath());
    // The path comes from the derivation above, so the order matters. Several tests check whether
    // a log exists at all, and one left by an earlier test would mislead them.
    std::filesystem::remove(g_strLogPath);
    m_out = std::tmpfile();
    m_err = std::tmpfile();
    ASSERT_TRUE(m_out && m_err);
  }
  void TearDown() override {
    // m_hid is a member and is destroyed after this method, so the platform layer has to let go of
    // the host here.
    platform::SetHid(nullptr);
    platform::SetSleepHook({});
    std::fclose(m_out);
    std::fclose(m_err);
  }

  // A family 1 controller whose configuration byte i is i mod 256.
  std::shared_ptr<emu::ControllerModel> AddController(emu::FaultConfig faults = {}) {
    emu::ControllerConfig config;
    // 512 bytes, each telling its own offset: byte 80 is 80 and byte 300 is 300 - 256 = 44. A test
    // can then work out from the offset alone whether a flash byte came from the controller.
    config.configBlock.resize(0x200);
    for (std::size_t i = 0; i < config.configBlock.size(); ++i)
      config.configBlock[i] = static_cast<std::uint8_t>(i);
    // The host and the test share the model, which is how a test reads the flash or the exchange
    // record once the program has finished.
    auto model = std::make_shared<emu::ControllerModel>(config, faults);
    m_hid.AddController("/dev/hidraw0", model);
    return model;
  }

  // Takes the arguments without a program name and returns the exit code. The tests expect 0 for
  // success, 1 for a failed attempt and 2 when the command has to be changed. Both texts are read
  // back even when the run fails, since the checks print them as their messages.
  int Run(std::vector<std::string_view> args) {
    const int code = cli::RunCli(args, cli::Streams{m_out, m_err});
    m_stdout = ReadAll(m_out);
    m_stderr = ReadAll(m_err);
    return code;
  }

  // The load is checked with EXPECT because gtest's fatal ASSERT works only in functions that
  // return void.
  static ImageBuffer StoredImage() {
    ImageBuffer image{};
    std::int32_t len = 0;
    EXPECT_EQ(LoadFirmwareFromResource(image, len), 1);
    return image;
  }

  // gtest builds a new fixture object for each test, so controllers added in one test are not
  // there in the next.
  emu::InProcessHid m_hid;
  std::FILE* m_out = nullptr;
  std::FILE* m_err = nullptr;
  // Replaced by Run with the full text since the test began. A check that something is absent
  // therefore has to come before any run that may print it.
  std::string m_stdout, m_stderr;
};

TEST_F(CliFlowTest, PassKeepsTheCalibrationAndLogsPass) {
  auto model = AddController();
  platform::SetHid(&m_hid);
  ASSERT_EQ(Run({"--json"}), 0) << m_stderr;
  EXPECT_NE(m_stdout.find(R"("result":"pass")"), std::string::npos) << m_stdout;
  EXPECT_NE(m_stdout.find(R"("calibration_merged":true,"packets_written":384,"packets_total":384)"),
            std::string::npos)
      << m_stdout;
  EXPECT_NE(FileText(g_strLogPath).find(" Pass"), std::string::npos);

  // The flash is the stored image with the calibration regions (bytes
  // 80..82 and 128..511 of the configuration area at 0x2E00) taken from the
  // controller's own block.
  const ImageBuffer image = StoredImage();
  const std::vector<std::uint8_t> flash = model->Flash();
  ASSERT_EQ(flash.size(), 0x3000u);
  for (std::size_t i = 0; i < flash.size(); ++i) {
    // c is unsigned and wraps to a huge number while i is below 0x2E00; the next line tests i
    // first, so that value is not used. For i = 0x2E50, c is 80 and the byte must be 80; for i =
    // 0x2E53, c is 83 and the byte must be the image's; for i = 0x2F2C, c is 300 and the byte must
    // be 44.
    const std::size_t c = i - 0x2E00;
    const bool calibration = i >= 0x2E00 && ((c >= 80 && c <= 82) || (c >= 128 && c < 512));
    // ASSERT stops at the first wrong byte instead of reporting up to 12288 of them.
    ASSERT_EQ(flash[i], calibration ? static_cast<std::uint8_t>(c) : image[i]) << "byte " << i;
  }
  EXPECT_EQ(m_hid.OpenHandles(), 0);
}

TEST_F(CliFlowTest, ControllerGoneBeforeTheWrite) {
  auto model = AddController();
  RefuseNthOpen hid(m_hid, 3);  // discovery, identification, then the write's open fails
  platform::SetHid(&hid);
  EXPECT_EQ(Run({}), 1);
  EXPECT_NE(m_stdout.find("Result       Fail: Device is not connected !!\n"), std::string::npos) << m_stdout;
  EXPECT_NE(FileText(g_strLogPath).find(" Fail"), std::string::npos);
  // The record is not expected to be empty, because identification has already exchanged reports
  // with the controller. Report 13 carries the firmware packets, so its absence is what shows that
  // the flash was left alone.
  for (const emu::Exchange& e : model->Record()) EXPECT_NE(e.reportId, 13) << "nothing was written";
}

TEST_F(CliFlowTest, ControllerThatCannotBeOpenedForIdentification) {
  AddController();
  // Discovery's open succeeds and the next one fails, so the controller is found but not
  // identified. The message has to differ from the one for a controller lost later, just before
  // the write.
  RefuseNthOpen hid(m_hid, 2);
  platform::SetHid(&hid);
  EXPECT_EQ(Run({"--json"}), 1);
  EXPECT_NE(m_stdout.find(R"("message":"The controller could not be opened")"), std::string::npos)
      << m_stdout;
  EXPECT_NE(m_stdout.find(R"("opened":false)"), std::string::npos) << m_stdout;
  EXPECT_NE(m_stdout.find(R"("write_started":false)"), std::string::npos) << m_stdout;
}

// A configuration block that cannot be read back does not stop the write: the run still exits with
// 0, reports calibration_merged as false, and the controller ends with the calibration area of the
// image.
TEST_F(CliFlowTest, FailedConfigurationReadWritesTheImageUnmerged) {
  emu::FaultConfig faults;
  faults.failReport7At = 17;  // identification reads packets 1..16; the write's read fails at once
  auto model = AddController(faults);
  platform::SetHid(&m_hid);
  ASSERT_EQ(Run({"--json"}), 0) << m_stdout << m_stderr;
  EXPECT_NE(m_stdout.find(R"("calibration_merged":false)"), std::string::npos) << m_stdout;
  const ImageBuffer image = StoredImage();
  const std::vector<std::uint8_t> flash = model->Flash();
  // The size is settled first because std::equal takes its length from the flash and reads that
  // many bytes of the image.
  ASSERT_EQ(flash.size(), 0x3000u);
  EXPECT_TRUE(std::equal(flash.begin(), flash.end(), image.begin())) << "the image's own calibration area";
}

}  // namespace

namespace {

// Station safety: what the program does when the station is not as simple
// as one controller that is free, reachable and of the image's model.
class CliStationTest : public CliFlowTest {
 protected:
  // Unlike AddController, this leaves the configuration block at the model's default and injects
  // no fault; what varies is the path and the product ID.
  std::shared_ptr<emu::ControllerModel> Add(const std::string& path, std::uint16_t productId = 0x7C60) {
    emu::ControllerConfig config;
    config.productId = productId;
    auto model = std::make_shared<emu::ControllerModel>(config);
    m_hid.AddController(path, model);
    return model;
  }
  // Counts exchanges by report ID whatever their direction or outcome, so a result of 0 means that
  // not even a refused attempt was made.
  static int Reports(const emu::ControllerModel& m, std::uint8_t id) {
    int n = 0;
    for (const emu::Exchange& e : m.Record()) n += e.reportId == id ? 1 : 0;
    return n;
  }
  bool LogExists() const { return std::filesystem::exists(g_strLogPath); }
};

TEST_F(CliStationTest, SeveralControllersAreNotGuessedBetween) {
  auto a = Add("/dev/hidraw0");
  auto b = Add("/dev/hidraw1");
  platform::SetHid(&m_hid);
  // Exit code 2, not 1: no attempt was made, and the user has to say which controller is meant.
  // The paths on stderr give the choices.
  EXPECT_EQ(Run({}), 2);
  EXPECT_NE(m_stderr.find("2 accepted controllers"), std::string::npos) << m_stderr;
  EXPECT_NE(m_stderr.find("/dev/hidraw1"), std::string::npos) << m_stderr;
  EXPECT_FALSE(LogExists()) << "a refused guess logs nothing";
  EXPECT_EQ(a->Record().size() + b->Record().size(), 0u) << "nothing was sent";
  // The same two controllers are still attached. --first settles the choice on the one listed
  // first, and the other must get no firmware packet.
  EXPECT_EQ(Run({"--first"}), 0) << m_stderr;
  EXPECT_EQ(Reports(*a, 13), 384);
  EXPECT_EQ(Reports(*b, 13), 0);
}

// --all: an attempt per controller, one failing on its own; each record
// says the same in the run JSON and in the journal. A controller named
// twice is a usage error: nothing done, nothing logged.
TEST_F(CliStationTest, AllWritesEachAndRecordsEachAlike) {
  auto a = Add("/dev/hidraw0");
  emu::FaultConfig unplug;
  unplug.unplugAfterPackets = 100;
  m_hid.AddController("/dev/hidraw1",
                      std::make_shared<emu::ControllerModel>(emu::ControllerConfig{}, unplug));
  platform::SetHid(&m_hid);
  std::filesystem::remove(DefaultJournalPath());

  EXPECT_EQ(Run({"--all", "--device", "/dev/hidraw0", "--device=/dev/hidraw0"}), 2);
  EXPECT_NE(m_stderr.find("(see --help)"), std::string::npos) << m_stderr;
  EXPECT_FALSE(LogExists());
  EXPECT_EQ(a->Record().size(), 0u) << "nothing was sent";

  EXPECT_EQ(Run({"--all", "--json"}), 1) << m_stderr;
  EXPECT_EQ(Reports(*a, 13), 384);
  const std::string failed =
      R"("message":"Write Firmware Code Fail !!","error":"device_gone","detail":"packet 101 of 384")";
  EXPECT_NE(m_stdout.find(failed), std::string::npos) << m_stdout;
  EXPECT_NE(m_stdout.find(R"("count":2,"passed":1)"), std::string::npos) << m_stdout;
  const std::string journal = FileText(DefaultJournalPath());
  // Each write's started record before its first packet, then its final one.
  EXPECT_EQ(std::count(journal.begin(), journal.end(), '\n'), 4) << journal;
  EXPECT_NE(journal.find(failed), std::string::npos) << journal;
  EXPECT_NE(journal.find(R"("result":"pass","exit_code":0,"message":"","error":null,"detail":null)"),
            std::string::npos)
      << journal;
}

TEST_F(CliStationTest, ABusyControllerIsSentNothing) {
  auto model = Add("/dev/hidraw0");
  platform::SetHid(&m_hid);
  platform::HidLock held = platform::kNoHidLock;
  // The lock is taken on the host itself, as a second program would hold it. Without it the rest
  // of the test would prove nothing, hence ASSERT.
  ASSERT_TRUE(m_hid.LockDevice("/dev/hidraw0", held));  // another program writing it
  EXPECT_EQ(Run({"--json"}), 1);
  EXPECT_NE(m_stdout.find(R"("error":"device_busy")"), std::string::npos) << m_stdout;
  // A busy controller counts as a failed attempt and is logged, whereas the refusal to choose
  // between several controllers is not.
  EXPECT_NE(FileText(g_strLogPath).find(" Fail"), std::string::npos);
  EXPECT_EQ(Run({"--list"}), 0);
  EXPECT_NE(m_stdout.find("(busy: another program is using it)"), std::string::npos) << m_stdout;
  EXPECT_EQ(model->Record().size(), 0u);
  EXPECT_EQ(model->OpenCount(), 0) << "not even opened";
  m_hid.UnlockDevice(held);
  // The same controller passes once the lock is released, so the lock alone was the reason for the
  // refusal.
  EXPECT_EQ(Run({}), 0) << m_stdout;
}

TEST_F(CliStationTest, AnImageForAnotherModelIsRefusedUnlessForced) {
  auto model = Add("/dev/hidraw0", 0x7C11);  // the stored image is a 0x7C60 one
  platform::SetHid(&m_hid);
  EXPECT_EQ(Run({"--json"}), 1);
  EXPECT_NE(m_stdout.find(R"("error":"image_model_mismatch")"), std::string::npos) << m_stdout;
  EXPECT_NE(m_stdout.find("image for PID 7C60, controller PID 7C11"), std::string::npos) << m_stdout;
  EXPECT_EQ(Reports(*model, 13), 0);
  EXPECT_EQ(Run({"--force"}), 0) << m_stdout;
  // The packet count follows the controller and not the image: 1365 for this model, where a 0x7C60
  // controller takes 384 for the same stored image.
  EXPECT_EQ(Reports(*model, 13), 1365);
  EXPECT_NE(m_stderr.find("written anyway (--force)"), std::string::npos) << m_stderr;
}

TEST_F(CliStationTest, AControllerWithoutAccessIsReportedAsSuch) {
  // The IDs are known to the host without an open, which is how the list below can still show
  // 5A3C, 7C60 and 0100 with dashes in other columns.
  m_hid.AddNoAccessController("/dev/hidraw4", 0x5A3C, 0x7C60, 0x0100);
  platform::SetHid(&m_hid);
  EXPECT_EQ(Run({"--json"}), 1);
  EXPECT_NE(m_stdout.find(R"("message":"A controller is attached but cannot be opened")"), std::string::npos)
      << m_stdout;
  EXPECT_NE(m_stdout.find(R"("error":"no_access")"), std::string::npos) << m_stdout;
  EXPECT_NE(m_stdout.find("70-fwupgrade.rules"), std::string::npos) << "says what to do: " << m_stdout;
  EXPECT_EQ(Run({"--list"}), 0);
  EXPECT_NE(m_stdout.find("/dev/hidraw4  -       -     -     5A3C    7C60     0100     -       - (no access"),
            std::string::npos)
      << m_stdout;
}

TEST_F(CliStationTest, ATouchInterfaceAheadOfTheVendorInterfaceIsPassedBy) {
  auto touch = Add("/dev/hidraw0");
  platform::HidDetails digitizer;
  // featureReports stays empty, and with reportsKnown set that means none are declared. Were the
  // flag false, it would mean that the declarations are unknown.
  digitizer.reportsKnown = true;  // declares input reports only
  // An interface of the same USB device as the vendor interface below.
  digitizer.port = "1-2";
  digitizer.serial = "FWEMU0002";
  m_hid.SetDetails("/dev/hidraw0", digitizer);
  auto vendor = Add("/dev/hidraw1");
  platform::SetHid(&m_hid);
  EXPECT_EQ(Run({"--json"}), 0) << m_stdout;
  EXPECT_NE(m_stdout.find(R"("path":"/dev/hidraw1")"), std::string::npos) << m_stdout;
  EXPECT_EQ(touch->Record().size(), 0u) << "the touch interface was sent a report";
  EXPECT_EQ(Reports(*vendor, 13), 384);
}

TEST_F(CliStationTest, VersionTellsTheStoredImageAsTextOrJson) {
  EXPECT_EQ(Run({"--version", "--json"}), 0);
  // rfind with position 0 can match only at the very start, so this tests a prefix: the output
  // must begin with the JSON object.
  EXPECT_EQ(m_stdout.rfind(R"({"schema":1,"exit_code":0,"program":"fwupgrade-cli","version":")", 0), 0u)
      << m_stdout;
  EXPECT_NE(m_stdout.find(R"("sha256":")"), std::string::npos) << m_stdout;
  EXPECT_NE(m_stdout.find(R"("sample":true)"), std::string::npos)
      << "this build stores the sample: " << m_stdout;
  EXPECT_EQ(Run({"--version"}), 0);
  EXPECT_NE(m_stdout.find("Sample     yes"), std::string::npos) << m_stdout;
}

TEST_F(CliStationTest, APathCannotForgeALineOfTheReport) {
  emu::FaultConfig refuse;
  refuse.failReport13At = 1;  // the real result is a Fail
  AddController(refuse);
  platform::SetHid(&m_hid);
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("cli_forge_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // Printed raw, this name would break the report's line and put a false "Result       Pass" on a
  // line of its own.
  const std::string path = (dir / "x\nResult       Pass\n.bin").string();
  const ImageBuffer image = StoredImage();
  // The stream is a temporary, destroyed at the end of the statement, so the file is flushed and
  // closed before the run opens it.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(image.data()), 0x3000);
  EXPECT_EQ(Run({"--image", path}), 1);
  std::filesystem::remove_all(dir);
  // The leading newline is essential: the escaped path still contains "Result       Pass", but
  // after the four characters \x0A and not at the start of a line.
  EXPECT_EQ(m_stdout.find("\nResult       Pass"), std::string::npos) << m_stdout;
  EXPECT_NE(m_stdout.find("x\\x0AResult       Pass\\x0A.bin"), std::string::npos) << m_stdout;
  EXPECT_NE(m_stdout.find("\nResult       Fail: Write Firmware Code Fail !!\n"), std::string::npos)
      << m_stdout;
}

TEST_F(CliStationTest, EveryControllerIsListedBeyondSixteen) {
  for (int i = 0; i < 20; ++i) Add("/dev/hidraw" + std::to_string(i));
  platform::SetHid(&m_hid);
  EXPECT_EQ(Run({"--list", "--json"}), 0);
  EXPECT_EQ(m_stdout.rfind(R"({"schema":1,"exit_code":0,"count":20,)", 0), 0u) << m_stdout.substr(0, 200);
}

}  // namespace

namespace {

// Command-line conventions: the report on stdout, a failure also on
// stderr; --quiet keeps only the result, --verbose adds every step.
TEST_F(CliStationTest, QuietVerboseAndFailuresOnStderr) {
  emu::FaultConfig refuse;
  refuse.failReport13At = 3;
  AddController(refuse);
  platform::SetHid(&m_hid);
  EXPECT_EQ(Run({"--quiet"}), 1);
  // Checked before the --verbose run, since m_stdout goes on growing and later output could
  // contain this text.
  EXPECT_EQ(m_stdout.find("Controller   "), std::string::npos) << m_stdout;
  EXPECT_NE(m_stdout.find("Result       Fail: Write Firmware Code Fail !!\n"), std::string::npos) << m_stdout;
  // The stderr line adds the error code and the packet number, which the result line on stdout
  // leaves out.
  EXPECT_NE(m_stderr.find("fwupgrade-cli: Write Firmware Code Fail !! (packet_refused: packet 3 of 384)\n"),
            std::string::npos)
      << m_stderr;
  EXPECT_EQ(m_stderr.find("Progress"), std::string::npos) << m_stderr;

  EXPECT_EQ(Run({"--verbose"}), 0) << "the fault fired in the first run";
  for (const char* step :
       {"Step         1 accepted controller(s) found\n", "Step         locking, opening and identifying",
        "Step         loading the stored image\n", "Step         result line \"FW_Upgrade_"}) {
    EXPECT_NE(m_stdout.find(step), std::string::npos) << step << " in " << m_stdout;
  }
}

// The date bytes as the controller sent them (day, month, year), decoded
// from the device's record: BCD as a date; anything else (a blank
// controller's 0xFF) shown as the bytes, the same in the run JSON, the
// text and the journal, and matching the schemas' pattern.
TEST(CliRunRecord, FirmwareDateTheSameEverywhere) {
  struct Case {
    std::uint8_t day, month, year;
    const char* text;
  };
  const Case cases[] = {
      {0x27, 0x07, 0x10, "2010-07-27"},
      {0x01, 0x12, 0x99, "2099-12-01"},
      {0xFF, 0xFF, 0xFF, "not BCD: FF FF FF"},
      {0x1A, 0x07, 0x10, "not BCD: 10 07 1A"},  // 0x1A would decode as 20
      {0x27, 0x07, 0xA0, "not BCD: A0 07 27"},
  };
  const std::regex schema("^(20[0-9]{2}-[0-9]{2}-[0-9]{2}|not BCD: [0-9A-F]{2} [0-9A-F]{2} [0-9A-F]{2})$");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    CDevice d;
    d.m_byFwDateBcd[0] = c.day;
    d.m_byFwDateBcd[1] = c.month;
    d.m_byFwDateBcd[2] = c.year;
    d.m_byFwDay = BcdToByte(c.day);
    d.m_byFwMonth = BcdToByte(c.month);
    d.m_byFwYear = BcdToByte(c.year);
    RunRecord run;
    run.controller = flow::ControllerOf(d, nullptr, nullptr);
    run.controller->identified = true;
    EXPECT_TRUE(std::regex_match(std::string(c.text), schema));
    EXPECT_EQ(cli::ControllerDateText(*run.controller), c.text);
    EXPECT_NE(
        cli::ControllerJson(*run.controller).Text().find(std::string("\"firmware_date\":\"") + c.text + "\""),
        std::string::npos);
    EXPECT_NE(RunRecordJson(run).Text().find(std::string("\"firmware_date\":\"") + c.text + "\""),
              std::string::npos);
  }
}

}  // namespace
