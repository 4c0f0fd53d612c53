// The recording of HID calls and its replay: the line format both ways,
// the recorder over an in-process controller, and the strict and loose
// answers of a replayed interface.
#include "platform/hid_recording.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "emulator/controller_model.h"
#include "emulator/in_process_hid.h"
#include "emulator/replay.h"
#include "platform/forwarding_hid.h"
#include "platform/hid_recorder.h"
#include "platform_profile_test_util.h"

namespace {

namespace rec = platform::recording;

// Reads in binary mode so that the bytes come back as they are on disk. A file that cannot be
// opened gives an empty string, so the callers notice it through their line counts or a failed
// parse.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Splits at '\n' and drops it. A newline at the very end adds no empty element: "a\nb\n" and
// "a\nb" both give two lines, so the counts checked below are counts of written lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Builds one event for each of six kinds, writes it as a line, parses the line and writes the
// result again. The two lines must be equal, and some fields are also compared with the event they
// came from.
TEST(HidRecordingFormatTest, EveryKindReadsBackAsWritten) {
  std::vector<rec::Event> events(6);
  events[0].kind = rec::kHeader;
  events[0].schema = rec::kSchema;
  events[0].program = "fwupgrade-cli";
  events[0].version = "1.2.3";
  events[0].system = "Linux 6.1 x86_64";
  events[1].kind = rec::kEnumerate;
  events[1].t = 5;
  events[1].us = 2;
  events[1].status = "ok";
  // Windows paths, quotes and bytes beyond ASCII survive.
  events[1].paths = {"\\\\?\\hid#vid_5a3c&pid_7c60#7&1", "/dev/\"odd\"\xE9\x01"};
  events[2].kind = rec::kOpen;
  events[2].t = 9;
  // The same Windows path is used here as a single string and above as an element of a list, so
  // its backslashes go through both forms.
  events[2].path = events[1].paths[0];
  events[2].status = "ok";
  events[2].handle = 1;
  events[3].kind = rec::kDetails;
  events[3].handle = 1;
  events[3].status = "ok";
  events[3].hasDetails = true;
  events[3].details.serial = "FWEMU0000";
  events[3].details.port = "1-1.2";
  events[3].details.reportsKnown = true;
  events[3].details.featureReports = {2, 3, 7, 13};
  events[4].kind = rec::kSet;
  events[4].handle = 1;
  events[4].report = 13;
  // The length has to agree with the number of bytes, here four; the parser refuses a set or a
  // successful get where they differ, as the next test shows. The get below keeps to it with
  // three.
  events[4].length = 4;
  events[4].sent = {0x0D, 0x00, 0xFF, 0x7E};
  events[4].status = "refused";
  events[5].kind = rec::kGet;
  events[5].handle = 1;
  events[5].report = 2;
  events[5].length = 3;
  events[5].received = {0x02, 0x27, 0x07};
  events[5].status = "ok";
  events[5].hasAttributes = true;
  events[5].attributes = {0x5A3C, 0x7C60, 0x0100};

  for (const rec::Event& e : events) {
    const std::string line = rec::FormatEvent(e);
    SCOPED_TRACE(line);
    // The loop variable is unsigned so that a byte such as 0xE9 compares as 233 and not as a
    // negative number. The range also shuts out control characters, so an event can never contain
    // a line break and split into two lines.
    for (unsigned char c : line) ASSERT_TRUE(c >= 0x20 && c < 0x7F) << "printable ASCII only";
    rec::Event back;
    std::string error;
    ASSERT_TRUE(rec::ParseEvent(line, back, error)) << error;
    // Equal lines alone would not reveal a field that the writer leaves out, because it would be
    // absent from both. The direct comparisons with `e` that follow catch that for the lists, the
    // path and the bytes.
    EXPECT_EQ(rec::FormatEvent(back), line);
    EXPECT_EQ(back.paths, e.paths);
    EXPECT_EQ(back.path, e.path);
    EXPECT_EQ(back.sent, e.sent);
    EXPECT_EQ(back.received, e.received);
    EXPECT_EQ(back.details.featureReports, e.details.featureReports);
  }
  // A list of feature reports that is not known differs from a known list that is empty, and the
  // flag has to survive the trip through the line.
  rec::Event unknownKnown;
  unknownKnown.kind = rec::kDetails;
  unknownKnown.status = "ok";
  unknownKnown.hasDetails = true;  // reportsKnown false: "feature_reports":null
  rec::Event back;
  std::string error;
  ASSERT_TRUE(rec::ParseEvent(rec::FormatEvent(unknownKnown), back, error)) << error;
  EXPECT_TRUE(back.hasDetails);
  EXPECT_FALSE(back.details.reportsKnown);
}

TEST(HidRecordingFormatTest, RefusesWhatIsNotOfTheFormat) {
  // Broken JSON, missing fields, wrong types and values out of range. For example, "0d00" is two
  // bytes against a length of 3, "02" is one byte against a length of 8, 300 does not fit a
  // one-byte report number, and "5a3" has three hex digits where four are needed.
  const char* const bad[] = {
      "",
      "not json",
      "[1,2]",
      R"({"kind":"set","handle":1,"report":13,"length":3,"sent":"0d00","status":"ok"})",  // sent too short
      R"({"kind":"set","handle":1,"report":13,"length":2,"sent":"0d0","status":"ok"})",   // odd hex
      R"({"kind":"get","handle":1,"report":2,"length":8,"status":"ok","received":"02"})",
      R"({"kind":"get","handle":1,"report":300,"length":8,"status":"ok"})",
      R"({"kind":"get","handle":1,"length":8,"status":"ok"})",  // no report
      R"({"kind":"get","handle":1,"report":2,"length":8})",     // no status
      R"({"kind":"open","path":"x","status":"exploded"})",
      R"({"kind":"open","path":7,"status":"ok"})",
      R"({"kind":"enumerate","paths":[["nested"]],"status":"ok"})",
      R"({"kind":"attributes","vid":"5a3","pid":"7c60","version":"0100"})",
      R"({"kind":"open","path":"x","status":"ok"} trailing)",
      R"({"kind":"open","path":"x\q","status":"ok"})",
      R"({"kind":"open","path":"unterminated)",
      R"({"kind":"open","t":1.5})",
  };
  for (const char* line : bad) {
    SCOPED_TRACE(line);
    rec::Event e;
    std::string error;
    EXPECT_FALSE(rec::ParseEvent(line, e, error));
    // A refusal has to come with a message, because callers pass this text on as their explanation
    // of the failure.
    EXPECT_FALSE(error.empty());
  }
}

// A controller in-process, the recorder around it.
class RecorderTest : public ::testing::Test {
 protected:
  // The order of the two interfaces matters: Session takes paths[0] as the controller and paths[1]
  // as the foreign interface.
  void SetUp() override {
    ASSERT_TRUE(m_dir.ok());
    m_model = std::make_shared<emu::ControllerModel>();
    m_hid.AddController("/dev/hidraw4", m_model);
    m_hid.AddForeign("/dev/hidraw5", 0x046D, 0xC077);
    m_file = m_dir.File("run.jsonl");
  }

  // What a short identification and write does, through `hid`; the
  // statuses of its five reports go to `statuses`.
  static void Session(platform::IHid& hid, std::uint8_t lastByte = 0x33,
                      std::vector<platform::HidStatus>* statuses = nullptr) {
    // Statuses are gathered here and handed over only after the last report. A failed ASSERT
    // returns from this function but not from its caller, and then leaves `*statuses` as it was; a
    // caller that indexes the result must check its size first.
    std::vector<platform::HidStatus> got;
    std::vector<std::string> paths;
    ASSERT_TRUE(hid.Enumerate(paths));
    platform::HidLock lock;
    ASSERT_TRUE(hid.LockDevice(paths[0], lock));
    platform::HidHandle h;
    ASSERT_TRUE(hid.OpenPath(paths[0], h));
    platform::HidAttributes a;
    ASSERT_TRUE(hid.GetAttributes(h, a));
    platform::HidDetails d;
    ASSERT_TRUE(hid.GetDetails(h, d));
    // The first byte of a feature buffer is the report number, and the size passed includes it.
    // The get is therefore report 2 with length 8, and the packets below are report 13 with length
    // 40.
    std::uint8_t report2[8] = {0x02};
    got.push_back(hid.GetFeature(h, report2, sizeof report2));
    std::uint8_t packet[40] = {0x0D};
    for (int i = 0; i < 3; ++i) {
      // The last byte tells the packets apart: 0x30, 0x31, then `lastByte`, which is 0x33 by
      // default. Only the third packet depends on the argument, so a replay can be made to differ
      // at exactly that point.
      packet[39] = static_cast<std::uint8_t>(i == 2 ? lastByte : 0x30 + i);
      got.push_back(hid.SetFeature(h, packet, sizeof packet));
    }
    // The controller model refuses report 9, which gives the session a fifth exchange that fails
    // without ending it.
    std::uint8_t unknown[8] = {0x09};
    got.push_back(hid.GetFeature(h, unknown, sizeof unknown));
    if (statuses) *statuses = got;
    hid.Close(h);
    hid.UnlockDevice(lock);
    // The foreign interface is opened and closed without a report, so a recording holds a second
    // interface with no exchanges. Its open comes after the first close and still gets a new
    // handle number.
    platform::HidHandle foreign;
    ASSERT_TRUE(hid.OpenPath(paths[1], foreign));
    hid.Close(foreign);
  }

  fwtest::TempDir m_dir;
  std::shared_ptr<emu::ControllerModel> m_model;
  emu::InProcessHid m_hid;
  std::string m_file;
};

// Runs a session through the recorder, then reads the file back line by line and checks the
// header, the times, the order of the kinds and the text of a few lines.
TEST_F(RecorderTest, RecordsEveryCallWithItsResult) {
  {
    platform::RecordingHid recorder(m_hid);
    std::string error;
    ASSERT_TRUE(recorder.Start(m_file, "fwupgrade-cli", "9.9.9", error)) << error;
    std::vector<platform::HidStatus> statuses;
    Session(recorder, 0x33, &statuses);
    const std::vector<platform::HidStatus> expected = {platform::HidStatus::Ok, platform::HidStatus::Ok,
                                                       platform::HidStatus::Ok, platform::HidStatus::Ok,
                                                       platform::HidStatus::Refused};
    EXPECT_EQ(statuses, expected) << "the recorder passes every result on";
    // Finish comes before the file is read, so that the lines are complete on disk and a write
    // error shows up here and not as a missing line later.
    ASSERT_TRUE(recorder.Finish(error)) << error;
  }
  const std::vector<std::string> lines = Lines(ReadAll(m_file));
  std::vector<std::string> kinds;
  // Starting at -1 lets the first call have time 0. Times are compared with "not less than"
  // because two quick calls may fall on the same clock value.
  std::int64_t lastT = -1;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    rec::Event e;
    std::string error;
    ASSERT_TRUE(rec::ParseEvent(lines[i], e, error)) << lines[i] << ": " << error;
    kinds.push_back(e.kind);
    // The first line describes the program and is not a call, so it is left out of the check on
    // times.
    if (i == 0) {
      EXPECT_EQ(e.schema, rec::kSchema);
      EXPECT_EQ(e.program, "fwupgrade-cli");
      EXPECT_EQ(e.version, "9.9.9");
      EXPECT_FALSE(e.system.empty());
      continue;
    }
    EXPECT_GE(e.t, lastT) << "a monotonic time on every call";
    lastT = e.t;
  }
  // Sixteen lines: the header, fourteen calls made by Session, and "interface", which the recorder
  // adds itself between the details and the first report. The indexes used below follow from this
  // list: 8 is the first set, 11 the refused get, 3 and 14 the two opens.
  const std::vector<std::string> expected = {
      "recording", "enumerate", "lock", "open", "attributes", "details", "interface", "get",
      "set",       "set",       "set",  "get",  "close",      "unlock",  "open",      "close"};
  EXPECT_EQ(kinds, expected);
  EXPECT_NE(lines[8].find(R"("report":13,"length":40,"sent":"0d)"), std::string::npos) << lines[8];
  EXPECT_NE(lines[11].find(R"("report":9,"length":8,"status":"refused")"), std::string::npos) << lines[11];
  EXPECT_EQ(lines[11].find("received"), std::string::npos) << "a refused get delivered nothing";
  // The recording's own handle numbers, in the order of the opens.
  EXPECT_NE(lines[3].find(R"("handle":1)"), std::string::npos);
  EXPECT_NE(lines[14].find(R"("handle":2)"), std::string::npos);
}

// The calls that name a path rather than a handle: the recorder answers
// each as the backend it wraps does (a serial the device list has, the
// kind of open discovery asks for), and writes a line for each.
class QueryOpenCounter : public platform::ForwardingHid {
 public:
  using ForwardingHid::ForwardingHid;
  // Counts the call and passes it on. If the recorder turned a query into an ordinary OpenPath,
  // the answer could look the same, but this count would stay put.
  platform::HidStatus OpenPathToQuery(const std::string& path, platform::HidHandle& handle) override {
    ++queryOpens;
    return m_inner.OpenPathToQuery(path, handle);
  }
  int queryOpens = 0;
};

// Asks each question twice, once through the recorder and once directly at `m_hid`, and compares
// the answers. The four paths are a controller with known details, a foreign interface, a
// controller without access, and a path that was never added.
TEST_F(RecorderTest, PathCallsAnswerAsTheBackendDoes) {
  platform::HidDetails board;
  board.serial = "BOARD-B";
  board.port = "3-2.1";
  m_hid.SetDetails("/dev/hidraw4", board);
  m_hid.AddNoAccessController("/dev/hidraw6", 0x5A3C, 0x7C60, 0x0100);
  QueryOpenCounter inner(m_hid);
  platform::RecordingHid recorder(inner);
  std::string error;
  ASSERT_TRUE(recorder.Start(m_file, "fwupgrade-cli", "9.9.9", error)) << error;
  // Starts at 1 for the header line.
  int lines = 1;
  for (const char* path : {"/dev/hidraw4", "/dev/hidraw5", "/dev/hidraw6", "/dev/hidraw9"}) {
    SCOPED_TRACE(path);
    platform::HidDetails direct, recorded;
    EXPECT_EQ(recorder.GetPathDetails(path, recorded), m_hid.GetPathDetails(path, direct));
    EXPECT_EQ(recorded.serial, direct.serial);
    EXPECT_EQ(recorded.port, direct.port);
    platform::HidAttributes a, b;
    EXPECT_EQ(recorder.GetPathAttributes(path, a), m_hid.GetPathAttributes(path, b));
    EXPECT_EQ(a.productId, b.productId);
    platform::HidHandle h = platform::kInvalidHidHandle, g = platform::kInvalidHidHandle;
    // The counter sits between the recorder and `m_hid`, so the direct call in the comparison
    // below does not raise it; the one recorded call must raise it by exactly one.
    const int before = inner.queryOpens;
    EXPECT_EQ(recorder.OpenPathToQuery(path, h), m_hid.OpenPathToQuery(path, g));
    EXPECT_EQ(inner.queryOpens, before + 1) << "opened as a query, not as a transfer";
    recorder.Close(h);
    m_hid.Close(g);
    // A path costs three lines, for details, attributes and open, and a fourth for the close if
    // the open succeeded. Closing an invalid handle must write nothing, or the total would not
    // fit.
    lines += h == platform::kInvalidHidHandle ? 3 : 4;
  }
  ASSERT_TRUE(recorder.Finish(error)) << error;
  const std::vector<std::string> written = Lines(ReadAll(m_file));
  ASSERT_EQ(written.size(), static_cast<std::size_t>(lines));
  EXPECT_NE(
      written[1].find(
          R"("kind":"path_details","path":"/dev/hidraw4","status":"ok","serial":"BOARD-B","port":"3-2.1")"),
      std::string::npos)
      << written[1];
  EXPECT_NE(written[3].find(R"("kind":"open","handle":1,"path":"/dev/hidraw4")"), std::string::npos)
      << written[3];
}

TEST_F(RecorderTest, ScopeInstallsAndRestoresTheBackend) {
  platform::SetHid(&m_hid);
  {
    platform::HidRecordingScope scope;
    std::string error;
    // The folder does not exist, so Begin fails. The same scope object must stay usable, since the
    // next Begin is made on it.
    EXPECT_FALSE(scope.Begin(m_dir.File("no/such/folder/run.jsonl"), "x", "1", error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(&platform::Hid(), &m_hid) << "nothing installed when the file cannot be written";
    ASSERT_TRUE(scope.Begin(m_file, "fwupgrade", "1", error)) << error;
    EXPECT_NE(&platform::Hid(), &m_hid);
    Session(platform::Hid());
    // A program that ends through std::_Exit has the lines written first.
    platform::FlushHidRecording();
    // Read before End, so the sixteen lines can only be there because the flush wrote them.
    EXPECT_EQ(Lines(ReadAll(m_file)).size(), 16u) << "everything so far is in the file";
    EXPECT_TRUE(scope.End(error)) << error;
    platform::FlushHidRecording();  // nothing installed: nothing to do
    EXPECT_EQ(&platform::Hid(), &m_hid);
  }
  // The installed backend is a plain pointer to a member of the fixture, so it has to be taken out
  // before the fixture is destroyed.
  platform::SetHid(nullptr);
  EXPECT_EQ(Lines(ReadAll(m_file)).size(), 16u);
}

// Two threads share one recorder, each with its own controller. Lines mixed into each other would
// fail to parse, and lines lost or credited to the wrong handle would change the 300 exchanges
// expected for each interface.
TEST_F(RecorderTest, ThreadsRecordWholeLines) {
  auto second = std::make_shared<emu::ControllerModel>();
  m_hid.AddController("/dev/hidraw6", second);
  platform::RecordingHid recorder(m_hid);
  std::string error;
  ASSERT_TRUE(recorder.Start(m_file, "fwupgrade-cli", "1", error)) << error;
  constexpr int kPackets = 300;
  auto write = [&](const char* path) {
    platform::HidHandle h;
    ASSERT_TRUE(recorder.OpenPath(path, h));
    std::uint8_t packet[40] = {0x0D};
    for (int i = 0; i < kPackets; ++i) ASSERT_TRUE(recorder.SetFeature(h, packet, sizeof packet));
    recorder.Close(h);
  };
  std::thread a(write, "/dev/hidraw4"), b(write, "/dev/hidraw6");
  // Both threads must be done before Finish, which ends the file they write to.
  a.join();
  b.join();
  ASSERT_TRUE(recorder.Finish(error)) << error;
  emu::Recording recording;
  ASSERT_TRUE(emu::ParseRecording(ReadAll(m_file), recording, error)) << error;
  ASSERT_EQ(recording.interfaces.size(), 2u);
  // Adding 0u makes the expected number unsigned, like size(), and avoids a comparison of signed
  // with unsigned.
  for (const emu::RecordedInterface& i : recording.interfaces) EXPECT_EQ(i.exchanges.size(), kPackets + 0u);
}

// Records one session, parses it, and plays the controller's exchanges back to three variants of
// the same session. The recorder goes out of scope without a call to Finish, so its destruction
// has to leave a complete file.
TEST_F(RecorderTest, ARecordingReplaysStrictlyAndNamesTheFirstDifference) {
  {
    platform::RecordingHid recorder(m_hid);
    std::string error;
    ASSERT_TRUE(recorder.Start(m_file, "fwupgrade-cli", "1", error));
    Session(recorder);
  }
  emu::Recording recording;
  std::string error;
  ASSERT_TRUE(emu::ParseRecording(ReadAll(m_file), recording, error)) << error;
  ASSERT_EQ(recording.interfaces.size(), 2u);
  const emu::RecordedInterface& controller = recording.interfaces[0];
  EXPECT_TRUE(controller.IsController());
  EXPECT_EQ(controller.attributes.productId, 0x7C60);
  EXPECT_EQ(controller.details.serial.rfind("FWEMU", 0), 0u) << controller.details.serial;
  // The exchanges are numbered from 0: get, three sets, get. The refused get is kept as an
  // exchange like the others, with its outcome.
  ASSERT_EQ(controller.exchanges.size(), 5u);
  EXPECT_EQ(controller.exchanges[4].outcome, emu::Outcome::Refused);
  EXPECT_FALSE(recording.interfaces[1].IsController()) << "a foreign interface, never asked for a report";

  struct Case {
    const char* name;
    std::uint8_t lastByte;  // of the third packet (exchange 3)
    bool loose;
    std::string fields;
    platform::HidStatus third, fifth;  // what the program gets for exchanges 3 and 4
  };
  const platform::HidStatus ok = platform::HidStatus::Ok, refused = platform::HidStatus::Refused;
  // With 0x34 the third packet differs. It is exchange 3, and the eleventh line of the file, hence
  // "index=3 line=11". A strict replay then refuses the rest as well. The loose one reports
  // refused=0 although the fifth status is Refused: that status was recorded, so giving it back
  // counts as an answer.
  const Case cases[] = {
      {"the same program", 0x33, false, "replay=match exchanges=5/5", ok, refused},
      {"one byte changed", 0x34, false, "replay=mismatch index=3 line=11 expected=", refused, refused},
      {"loose takes it anyway", 0x34, true, "replay=loose answered=5 refused=0", ok, refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto model = std::make_shared<emu::ControllerModel>();
    emu::ReplayScript script(controller.exchanges, c.loose);
    // The model gets the address of the script, so the script must stay alive for as long as the
    // session runs.
    model->SetAnswerSource(&script);
    emu::InProcessHid replayed;
    replayed.AddController("/dev/hidraw0", model);
    replayed.AddForeign("/dev/hidraw1", 0x046D, 0xC077);
    std::vector<platform::HidStatus> statuses;
    Session(replayed, c.lastByte, &statuses);
    ASSERT_EQ(statuses.size(), 5u);
    EXPECT_EQ(statuses[0], ok);
    EXPECT_EQ(statuses[3], c.third);
    EXPECT_EQ(statuses[4], c.fifth);
    // rfind with position 0 is a test for "starts with", so a case may give just the beginning of
    // the report and leave out the long packet text.
    EXPECT_EQ(script.ReportFields().rfind(c.fields, 0), 0u) << script.ReportFields();
  }
}

// Drives the script directly with two hand-made exchanges: a get that succeeds and a set whose
// recorded outcome is Gone. Each block starts with a fresh script, because a script remembers its
// position and its first difference.
TEST(ReplayScriptTest, StrictOrderEndAndShortfall) {
  std::vector<emu::RecordedExchange> exchanges(2);
  exchanges[0].direction = emu::Direction::Get;
  exchanges[0].report = 2;
  exchanges[0].length = 8;
  exchanges[0].received = {2, 1, 2, 3, 4, 5, 6, 7};
  exchanges[0].line = 4;
  exchanges[1].direction = emu::Direction::Set;
  exchanges[1].report = 13;
  exchanges[1].length = 2;
  exchanges[1].sent = {13, 1};
  exchanges[1].outcome = emu::Outcome::Gone;
  exchanges[1].line = 5;

  std::uint8_t get[8] = {2};
  const std::uint8_t set[2] = {13, 1};
  {
    emu::ReplayScript script(exchanges, false);
    emu::ScriptedAnswer a = script.Answer(emu::Direction::Get, get, sizeof get);
    EXPECT_EQ(a.outcome, emu::Outcome::Ok);
    EXPECT_EQ(a.reply, exchanges[0].received);
    // The report can be asked for at any point. "short" means no difference so far but exchanges
    // left over, here one of two played.
    EXPECT_EQ(script.ReportFields(), "replay=short exchanges=1/2");
    EXPECT_EQ(script.Answer(emu::Direction::Set, set, sizeof set).outcome, emu::Outcome::Gone)
        << "the recorded status comes back";
    EXPECT_EQ(script.ReportFields(), "replay=match exchanges=2/2");
    EXPECT_EQ(script.Answer(emu::Direction::Set, set, sizeof set).outcome, emu::Outcome::Refused);
    EXPECT_EQ(script.ReportFields(),
              "replay=mismatch index=2 line=0 expected=\"the end of the recording\" "
              "came=\"set report=13 length=2 sent=0d01\" exchanges=2/2");
  }
  {
    emu::ReplayScript script(exchanges, false);
    // Differs from the recorded get in both report number and length. The correct get that follows
    // is refused as well, and the report keeps naming the first difference, at index 0, with
    // nothing played.
    std::uint8_t other[4] = {3};
    EXPECT_EQ(script.Answer(emu::Direction::Get, other, sizeof other).outcome, emu::Outcome::Refused);
    EXPECT_EQ(script.Answer(emu::Direction::Get, get, sizeof get).outcome, emu::Outcome::Refused)
        << "after a difference nothing is answered";
    EXPECT_EQ(script.ReportFields(),
              "replay=mismatch index=0 line=4 expected=\"get report=2 length=8\" "
              "came=\"get report=3 length=4\" exchanges=0/2");
  }
  {
    // Loose: by kind, round and round; an unknown kind is refused.
    emu::ReplayScript script(exchanges, true);
    // The only recorded set answers three times, and before the get that precedes it in the
    // recording, so neither order nor count matters here. The Gone outcomes count as answered:
    // three sets and one get make 4, and report 7, which was never recorded, is the 1 refused.
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(script.Answer(emu::Direction::Set, set, sizeof set).outcome, emu::Outcome::Gone);
    EXPECT_EQ(script.Answer(emu::Direction::Get, get, sizeof get).outcome, emu::Outcome::Ok);
    std::uint8_t other[8] = {7};
    EXPECT_EQ(script.Answer(emu::Direction::Get, other, sizeof other).outcome, emu::Outcome::Refused);
    EXPECT_EQ(script.ReportFields(), "replay=loose answered=4 refused=1");
  }
}

TEST(ReplayParseTest, RefusesBrokenRecordings) {
  const std::string header = R"({"schema":1,"kind":"recording","program":"p","version":"1","system":"s"})";
  const struct {
    const char* name;
    std::string text;
    const char* error;
  } cases[] = {
      {"empty", "", "an empty recording"},
      {"no header", R"({"kind":"enumerate","paths":[],"status":"ok"})", "line 1: a recording starts"},
      {"a newer schema", R"({"schema":2,"kind":"recording"})", "line 1: schema 2"},
      {"a report on a handle never opened",
       header + "\n" + R"({"kind":"get","handle":3,"report":2,"length":8,"status":"refused"})",
       "line 2: a report on handle 3"},
      {"a broken line", header + "\n\n{", "line 3: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    emu::Recording r;
    std::string error;
    EXPECT_FALSE(emu::ParseRecording(c.text, r, error));
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
  }
}

}  // namespace
