// Both front ends over one table of ways an attempt ends: the window and
// fwupgrade-cli must give the same text, the same result line and the same
// exit code, because both run the same upgrade core.
#include <cstdio>

#include "cli/run.h"
#include "firmware/sha256.h"
#include "flow/messages.h"
#include "platform/exepath.h"
#include "platform/json.h"
#include "station/paths.h"
#include "tests/gui/window_fixture.h"

namespace fwtest {
namespace {

enum class Source { Stored, GoodFile, MissingFile, ShortFile, NoName, NoHeaderFile };

struct Ending {
  const char* name;
  std::uint16_t productId;  // 0: no controller at all
  emu::FaultConfig faults;
  Source source = Source::Stored;
  int openFailsAt = 0;  // 3: the worker's reopen (after discovery's and identification's)
  bool storedImage = true;
  // What both report: the window's status text ("" where the window closes
  // at start or passes), the CLI's message, the result and the CLI's code.
  const char* windowStatus;
  const char* cliMessage;
  bool passed;
  const char* error;   // the CLI's error code ("" for a pass)
  const char* detail;  // its detail, "" when none is asserted
};

emu::FaultConfig Unplug(int k) {
  emu::FaultConfig f;
  f.unplugAfterPackets = k;
  return f;
}
emu::FaultConfig Refuse13(int k) {
  emu::FaultConfig f;
  f.failReport13At = k;
  return f;
}

const Ending kEndings[] = {
    {"Pass", 0x7C60, {}, Source::Stored, 0, true, "", "", true, "", ""},
    {"PassFromFile", 0x7C60, {}, Source::GoodFile, 0, true, "", "", true, "", ""},
    {"NoController", 0, {}, Source::Stored, 0, true, "", "No controller found", false, "no_controller", ""},
    {"ModelWithoutFirmwareSize",
     0x7C40,
     {},
     Source::Stored,
     0,
     true,
     "",
     "The controller's model cannot be upgraded (no firmware size)",
     false,
     "not_upgradable",
     ""},
    {"StoredImageMissing",
     0x7C60,
     {},
     Source::Stored,
     0,
     false,
     kMsgLoadResourceFail,
     kMsgLoadResourceFail,
     false,
     "stored_image_failed",
     ""},
    {"FileMissing",
     0x7C60,
     {},
     Source::MissingFile,
     0,
     true,
     kMsgOpenFileFail,
     kMsgOpenFileFail,
     false,
     "file_open_failed",
     ""},
    {"FileShort",
     0x7C60,
     {},
     Source::ShortFile,
     0,
     true,
     kMsgReadFileFail,
     kMsgReadFileFail,
     false,
     "file_read_failed",
     ""},
    {"FileNotAssigned",
     0x7C60,
     {},
     Source::NoName,
     0,
     true,
     kMsgFileNotAssigned,
     kMsgFileNotAssigned,
     false,
     "file_not_assigned",
     ""},
    {"FileWithoutHeader",
     0x7C60,
     {},
     Source::NoHeaderFile,
     0,
     true,
     kMsgFirmwareNotCorrect,
     kMsgFirmwareNotCorrect,
     false,
     "image_not_accepted",
     ""},
    {"GoneBeforeTheWrite",
     0x7C60,
     {},
     Source::Stored,
     3,
     true,
     kMsgDeviceNotConnected,
     kMsgDeviceNotConnected,
     false,
     "device_gone",
     "open: gone"},
    {"GoneDuringTheWrite", 0x7C60, Unplug(117), Source::Stored, 0, true, kMsgWriteFirmwareFail,
     kMsgWriteFirmwareFail, false, "device_gone", "packet 118 of 384"},
    {"RefusedPacket", 0x7C60, Refuse13(50), Source::Stored, 0, true, kMsgWriteFirmwareFail,
     kMsgWriteFirmwareFail, false, "packet_refused", "packet 50 of 384"},
};

class FrontEnds : public WindowTest, public testing::WithParamInterface<Ending> {
 protected:
  // Puts the row's controller into `hid`.
  void Attach(emu::InProcessHid& hid, const Ending& e) {
    if (e.productId == 0) return;
    emu::ControllerConfig config;
    config.productId = e.productId;
    hid.AddController("/dev/hidraw0", std::make_shared<emu::ControllerModel>(config, e.faults));
    hid.SetOpenFailsAt(e.openFailsAt);
  }

  // The image path the operator or the station names ("" for none).
  std::string ImagePath(const Ending& e) {
    switch (e.source) {
      case Source::GoodFile:
        return WriteImageFile("good.bin", ImageWithHeader(0x3000));
      case Source::MissingFile:
        return (m_dir / "missing.bin").string();
      case Source::ShortFile:
        return WriteImageFile("short.bin", ImageWithHeader(0x1FFF));
      case Source::NoHeaderFile:
        return WriteImageFile("plain.bin", std::vector<std::uint8_t>(0x3000, 0x11));
      case Source::NoName:
      case Source::Stored:
        break;
    }
    return "";
  }

  static std::string LogValue(const std::string& log) {
    if (log.find(" = Pass") != std::string::npos) return "Pass";
    if (log.find(" = Fail") != std::string::npos) return "Fail";
    return "none: " + log;
  }

  static std::string ReadStream(std::FILE* f) {
    std::fflush(f);
    std::rewind(f);
    std::string text;
    char buffer[4096];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, got);
    return text;
  }
};

TEST_P(FrontEnds, SameTextResultLineAndExitCode) {
  const Ending& e = GetParam();
  if (!e.storedImage) UseNoStoredImage();
  const bool fileMode = e.source != Source::Stored;
  const std::string path = ImagePath(e);

  // The window, as an operator drives it.
  Attach(m_hid, e);
  if (fileMode) {
    SetFileMode();
    ChooseNext(path);
  }
  std::string windowStatus;
  const RunOutcome window = Run([&](CUpgradeDlg& dlg) {
    if (fileMode) Click(dlg, IDC_FIRMWARE_FILE);
    if (dlg.IsItemEnabled(IDC_UPGRADE)) {
      Click(dlg, IDC_UPGRADE);
      ASSERT_TRUE(WaitForDone(dlg));
      EXPECT_EQ(dlg.IsItemVisible(IDC_PASS), e.passed);
      EXPECT_EQ(dlg.GetItemText(IDC_STATUS), e.windowStatus);
    }
    windowStatus = dlg.m_strStatus;
    ClickExit(dlg);
  });
  EXPECT_EQ(windowStatus, e.windowStatus);

  // The command line, over a controller in the same state.
  emu::InProcessHid cliHid;
  Attach(cliHid, e);
  platform::SetHid(&cliHid);
  g_Device[0].m_nFirmwareSize = g_Device[0].m_nConfigSize = g_Device[0].m_nPacketSize = 0;
  const std::string windowLog = g_strLogPath;
  DerivePaths(platform::ExecutablePath());
  std::remove(g_strLogPath.c_str());
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  std::vector<std::string_view> args{"--json"};
  const std::string imageArg = "--image=" + path;
  if (fileMode) args.push_back(imageArg);
  const int cliExit = cli::RunCli(args, cli::Streams{out, err});
  const std::string json = ReadStream(out);
  std::fclose(out);
  std::fclose(err);
  const std::string cliLog = ReadFile(g_strLogPath);
  std::remove(g_strLogPath.c_str());
  g_strLogPath = windowLog;

  EXPECT_EQ(window.exitCode, e.passed ? 0 : 1);
  EXPECT_EQ(cliExit, window.exitCode);
  EXPECT_EQ(LogValue(window.log), e.passed ? "Pass" : "Fail");
  EXPECT_EQ(LogValue(cliLog), LogValue(window.log));
  EXPECT_NE(json.find(std::string("\"message\":") + platform::Dump(platform::TextOf(e.cliMessage))),
            std::string::npos)
      << json;
  if (e.passed) {
    EXPECT_NE(json.find(R"("error":null)"), std::string::npos) << json;
  } else {
    EXPECT_NE(json.find(std::string("\"error\":\"") + e.error + "\""), std::string::npos) << json;
    if (*e.detail) {
      EXPECT_NE(json.find(std::string("\"detail\":\"") + e.detail + "\""), std::string::npos) << json;
    }
  }
  // Where the window shows a text, the command line says the same words.
  if (*e.windowStatus) {
    EXPECT_EQ(std::string(e.windowStatus), e.cliMessage);
  }
  // One record of the attempt: the window's journal line ends with the
  // same message, error and detail, under the same names, as the run JSON.
  // (Its final record: a write's started record comes before it.)
  const std::string journal = ReadFile((m_dir / "fwupgrade-runs.jsonl").string());
  const std::size_t from = journal.find("\"message\":", journal.find("\"record\":\"final\""));
  const std::size_t to = journal.find(",\"forced\":", from);
  ASSERT_TRUE(from != std::string::npos && to != std::string::npos) << journal;
  EXPECT_NE(json.find(journal.substr(from, to - from)), std::string::npos) << journal << "\n" << json;
}

INSTANTIATE_TEST_SUITE_P(Table, FrontEnds, testing::ValuesIn(kEndings),
                         [](const testing::TestParamInfo<Ending>& info) { return info.param.name; });

}  // namespace
}  // namespace fwtest

namespace fwtest {
namespace {

// A board swapped while the window waited takes the identified one's path:
// the worker's reopen must tell, and send it nothing.
TEST_F(WindowTest, AnotherBoardAtTheSamePathIsNotWritten) {
  auto model = AddController(0x7C60);
  RunOutcome run = Run([&](CUpgradeDlg& dlg) {
    platform::HidDetails other;
    other.serial = "SWAPPED01";
    other.port = "1-1";
    other.reportsKnown = true;
    other.featureReports = {2, 3, 7, 13};
    m_hid.SetDetails("/dev/hidraw0", other);
    Click(dlg, IDC_UPGRADE);
    ASSERT_TRUE(WaitForDone(dlg));
    EXPECT_TRUE(dlg.IsItemVisible(IDC_FAIL));
    EXPECT_EQ(dlg.GetItemText(IDC_STATUS), kMsgDeviceNotConnected);
    ClickExit(dlg);
  });
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(CountReports(*model, 13), 0) << "the other board was written";
  EXPECT_EQ(CountReports(*model, 7), 16) << "only the identification read its block";
}

// A controller another program holds: the window sends it nothing and ends
// as without a controller, with the Fail line; the lock is the one the
// command line takes.
TEST_F(WindowTest, ABusyControllerIsSentNothing) {
  auto model = AddController(0x7C60);
  platform::HidLock held = platform::kNoHidLock;
  ASSERT_TRUE(m_hid.LockDevice("/dev/hidraw0", held));
  RunOutcome run = Run();
  m_hid.UnlockDevice(held);
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.log.find(" = Fail"), std::string::npos) << run.log;
  EXPECT_EQ(model->Record().size(), 0u);
  EXPECT_EQ(model->OpenCount(), 0);
}

// The window holds the lock from identification until its write has
// closed the controller, and not after.
TEST_F(WindowTest, TheLockSpansIdentificationToTheEndOfTheWrite) {
  AddController(0x7C60);
  RunOutcome run = Run([&](CUpgradeDlg& dlg) {
    EXPECT_EQ(m_hid.LockedPaths(), std::vector<std::string>{"/dev/hidraw0"}) << "held while the window waits";
    Click(dlg, IDC_UPGRADE);
    ASSERT_TRUE(WaitForDone(dlg));
    EXPECT_TRUE(m_hid.LockedPaths().empty()) << "released once the write closed the controller";
    ClickExit(dlg);
  });
  EXPECT_EQ(run.exitCode, 0);
}

}  // namespace
}  // namespace fwtest

namespace fwtest {
namespace {

// The window's run, in the journal beside its log: who, which image (as
// loaded, before the merge), how it ended.
TEST_F(WindowTest, ItsRunIsRecordedInTheJournal) {
  AddController(0x7C60, Unplug(117));
  std::string shown;  // the journal while the result is shown, the window still open
  const RunOutcome run = Run([&](CUpgradeDlg& dlg) {
    Click(dlg, IDC_UPGRADE);
    ASSERT_TRUE(WaitForDone(dlg));
    shown = ReadFile((m_dir / "fwupgrade-runs.jsonl").string());
    ClickExit(dlg);
  });
  EXPECT_EQ(run.exitCode, 1);
  const std::string journal = ReadFile((m_dir / "fwupgrade-runs.jsonl").string());
  // The started record before the first packet, the final one when the
  // result is shown (a window left open has it), then, once the window
  // closed, the logged record with the result line's key.
  ASSERT_EQ(std::count(shown.begin(), shown.end(), '\n'), 2) << shown;
  EXPECT_EQ(journal.rfind(shown, 0), 0u) << "the records of the shown result stay as they were";
  ASSERT_EQ(std::count(journal.begin(), journal.end(), '\n'), 3) << journal;
  const std::string started = journal.substr(0, journal.find('\n'));
  const std::string final = shown.substr(started.size() + 1);
  const std::string logged = journal.substr(shown.size());
  EXPECT_NE(final.find(R"("log_key":null)"), std::string::npos) << final;
  for (const std::string& part :
       {std::string(R"({"schema":2,"record":"logged",)"), std::string(R"("front_end":"window")"),
        std::string(R"("log_key":"FW_Upgrade_2011-05-09_08:15:42","log_written":true})")}) {
    EXPECT_NE(logged.find(part), std::string::npos) << part << " in " << logged;
  }
  EXPECT_TRUE(IsRunRecordLine(logged.substr(0, logged.size() - 1))) << logged;
  EXPECT_NE(started.find(R"("schema":2,"record":"started")"), std::string::npos) << started;
  EXPECT_NE(started.find(R"("result":null)"), std::string::npos) << started;
  const std::string id = started.substr(started.find(R"("run_id":")"), 48);
  EXPECT_NE(final.find(id), std::string::npos) << "one run id: " << id << " in " << final;
  EXPECT_NE(logged.find(id), std::string::npos) << "the logged record has the same run id";
  for (const std::string& part : std::vector<std::string>{
           R"("record":"final")", R"("front_end":"window")", R"("result":"fail")", R"("error":"device_gone")",
           R"("message":"Write Firmware Code Fail !!","error":"device_gone","detail":"packet 118 of 384")",
           R"("serial":"FWEMU0001")", R"("source":"stored")", R"("packets_written":117,"packets_total":384)",
           R"("forced":false)", R"("model_match":true)", R"("calibration_merged":true)",
           "\"sha256\":\"" + Sha256Hex(std::span<const std::uint8_t>(m_storedImage.data(), 0x3000)) + "\""}) {
    EXPECT_NE(final.find(part), std::string::npos) << part << " in " << final;
  }
}

// How the window's run ends when it cannot work on the controller: the
// journal names the reason by its code, not "no controller".
TEST_F(WindowTest, ItsJournalSaysNoAccessAndBusy) {
  m_hid.AddNoAccessController("/dev/hidraw4", 0x5A3C, 0x7C60, 0x0100);
  RunOutcome run = Run();
  EXPECT_EQ(run.exitCode, 1);
  std::string journal = ReadFile((m_dir / "fwupgrade-runs.jsonl").string());
  ASSERT_EQ(std::count(journal.begin(), journal.end(), '\n'), 1) << journal;
  EXPECT_NE(journal.find(R"("record":"final")"), std::string::npos) << journal;
  EXPECT_NE(journal.find(R"("error":"no_access")"), std::string::npos) << journal;
  EXPECT_NE(journal.find(R"("path":"/dev/hidraw4","vendor_id":"5A3C")"), std::string::npos) << journal;
  std::filesystem::remove(m_dir / "fwupgrade-runs.jsonl");

  auto model = AddController(0x7C60, {}, "/dev/hidraw0");
  platform::HidLock held = platform::kNoHidLock;
  ASSERT_TRUE(m_hid.LockDevice("/dev/hidraw0", held));
  run = Run();
  m_hid.UnlockDevice(held);
  EXPECT_EQ(run.exitCode, 1);
  journal = ReadFile((m_dir / "fwupgrade-runs.jsonl").string());
  EXPECT_NE(journal.find(R"("error":"device_busy")"), std::string::npos) << journal;
  EXPECT_NE(journal.find(R"("path":"/dev/hidraw0")"), std::string::npos) << journal;
  EXPECT_EQ(model->Record().size(), 0u);
}

// The window takes its tags and the fixture's slots from its settings
// file, and flags an image made for another model, which it still writes
// (its acceptance is by vendor only).
TEST_F(WindowTest, ItsJournalCarriesTheStationTheSlotAndTheModelMatch) {
  WriteFile(g_strIniPath,
            "[FW_Upgrade]\nLoadFWFromResource=1\n[Station]\nStation=L3-07\nOperator=day-shift\n"
            "[Slots]\n1-1=A1\n");
  UseStoredImage(ImageWithHeader(0x8000, 0x7C60));
  auto model = AddController(0x7C11);
  RunOutcome run = Run([&](CUpgradeDlg& dlg) {
    Click(dlg, IDC_UPGRADE);
    ASSERT_TRUE(WaitForDone(dlg));
    ClickExit(dlg);
  });
  EXPECT_GT(model->Record().size(), 0u) << "written all the same";
  const std::string journal = ReadFile((m_dir / "fwupgrade-runs.jsonl").string());
  const std::size_t at = journal.find(R"({"schema":2,"record":"final")");
  ASSERT_NE(at, std::string::npos) << journal;
  const std::string final = journal.substr(at, journal.find('\n', at) - at);
  for (const std::string& part :
       {std::string(R"("tags":{"station":"L3-07","operator":"day-shift"})"), std::string(R"("forced":false)"),
        std::string(R"("model_match":false)"), std::string(R"("port":"1-1","slot":"A1")"),
        std::string(R"("firmware_version":"3.0","firmware_build":)")}) {
    EXPECT_NE(final.find(part), std::string::npos) << part << " in " << final;
  }
}

}  // namespace
}  // namespace fwtest
