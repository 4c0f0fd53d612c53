// The fixture window's model driven by a scripted sequence of the run's
// events, as the scheduler pushes them: rows by slot or by port, each
// board's state from Empty to its result and back, the totals, Stop and
// the keys.
#include "fixture/fixture_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace {

using fixture::FixtureModel;
using fixture::Key;
using fixture::KeyAction;
using fixture::RowState;

// An empty port leaves usbPort as RunController sets it, which is how a script brings in a board
// without a port. The fixed values come back as row text: product 0x7C60 as "7C60", version 2 and
// 7 as "2.7".
RunController Controller(const std::string& port, const std::string& serial) {
  RunController c;
  c.path = "/dev/hidraw-" + serial;
  c.productId = 0x7C60;
  if (!port.empty()) c.usbPort = port;
  c.usbSerial = serial;
  c.identified = true;
  c.firmwareMajor = 2;
  c.firmwareMinor = 7;
  return c;
}

// The defaults describe a full write, so Result(true) alone is a pass with 384 of 384 packets.
// Failing cases give their own count, and a skipped record has its flag set by the caller.
RunRecord Result(bool passed, const std::string& error = "", const std::string& message = "",
                 int written = 384) {
  RunRecord r;
  r.passed = passed;
  r.error = error;
  r.message = message;
  r.packetsWritten = written;
  r.packetsTotal = 384;
  return r;
}

// One scripted event of the run.
struct Attach {
  // The number that later events use to name this board. A board plugged in again gets a new one,
  // even on the same port with the same serial.
  int board;
  std::string port, serial;
  std::string path = "";  // empty: /dev/hidraw<board>
};
struct Start {
  int board;
};
// Carries no total: Play fills in 384, the same total that Result and Start use.
struct Progress {
  int board, written;
};
struct End {
  int board;
  RunRecord record;
};
struct Detach {
  int board;
};
struct Bounce {
  int board;
};
using Event = std::variant<Attach, Start, Progress, End, Detach, Bounce>;

// Applies the events in order and returns, so a test can play part of a run, check the rows and
// play on against the same model. A type added to Event needs a branch here too, or its events are
// dropped without a word.
void Play(FixtureModel& m, const std::vector<Event>& script) {
  for (const Event& e : script) {
    // get_if gives null for every type but the one the variant holds, so exactly one branch runs
    // for each event.
    if (auto* a = std::get_if<Attach>(&e))
      m.Attached(a->board, a->path.empty() ? "/dev/hidraw" + std::to_string(a->board) : a->path,
                 Controller(a->port, a->serial));
    else if (auto* s = std::get_if<Start>(&e))
      m.Started(s->board, Controller("", ""), 384);
    else if (auto* p = std::get_if<Progress>(&e))
      m.Progress(p->board, p->written, 384);
    else if (auto* d = std::get_if<End>(&e))
      m.Ended(d->board, d->record);
    else if (auto* u = std::get_if<Detach>(&e))
      m.Detached(u->board);
    else if (auto* b = std::get_if<Bounce>(&e))
      m.Bounced(b->board);
  }
}

// Pairs of port and slot. The tests find rows by position in this list (port 2-1 is row 1, port
// 4-1 is row 3), so a change of order breaks their indexes.
const std::vector<SlotEntry> kMap{{"1-1", "A1"}, {"2-1", "A2"}, {"3-1", "B1"}, {"4-1", "B2"}};

TEST(FixtureModelTest, ABoardGoesFromEmptyThroughWritingToItsResultAndBackWhenUnplugged) {
  FixtureModel m(kMap);
  ASSERT_EQ(m.Rows().size(), 4u);
  for (const auto& row : m.Rows()) EXPECT_EQ(row.state, RowState::Empty) << row.slot;
  EXPECT_EQ(m.Rows()[1].slot, "A2");

  Play(m, {Attach{1, "2-1", "SN-1"}});
  // Kept as a reference so that each check below sees the row as it is by then. The scripts here
  // stay on a port of the map, so no row is added while it is held.
  const auto& a2 = m.Rows()[1];
  // The row counts as writing, and as in flight, from the attach on, before any Start event.
  EXPECT_EQ(a2.state, RowState::Writing);
  EXPECT_EQ(a2.serial, "SN-1");
  EXPECT_EQ(a2.model, "7C60");
  EXPECT_EQ(m.InFlight(), 1);
  Play(m, {Start{1}, Progress{1, 120}});
  EXPECT_EQ(a2.written, 120);
  EXPECT_EQ(a2.total, 384);
  Play(m, {End{1, Result(true)}});
  EXPECT_EQ(a2.state, RowState::Pass);
  // Made from the 2 and 7 that Controller() sets; the record from Result() brings no controller.
  EXPECT_EQ(a2.firmwareBefore, "2.7");
  EXPECT_EQ(m.InFlight(), 0);
  // A late progress report does not take the result away.
  Play(m, {Progress{1, 10}});
  EXPECT_EQ(a2.state, RowState::Pass);
  // The last report before the end said 120 and the late one says 10, so 384 was set when the
  // write ended.
  EXPECT_EQ(a2.written, 384);
  // The result stays while the board is in the slot, and goes with it.
  Play(m, {Detach{1}});
  EXPECT_EQ(a2.state, RowState::Empty);
  EXPECT_EQ(a2.serial, "");
  EXPECT_EQ(a2.board, 0);
  // The same board plugged in again is a new board, with nothing of the last.
  Play(m, {Attach{2, "2-1", "SN-1"}});
  EXPECT_EQ(a2.state, RowState::Writing);
  EXPECT_EQ(a2.board, 2);
  EXPECT_EQ(a2.written, 0);
  // The attach hands over a controller with version 2.7 as well, but the field stays blank this
  // early; it was "2.7" once the previous write had ended.
  EXPECT_EQ(a2.firmwareBefore, "");
  for (int r : {0, 2, 3}) EXPECT_EQ(m.Rows()[static_cast<std::size_t>(r)].state, RowState::Empty) << r;
}

TEST(FixtureModelTest, EachEndingHasItsStateWordAndReason) {
  // Not passed and without an error code, so the skipped flag alone must keep this record from
  // being shown as a failure.
  RunRecord skipped = Result(false, "", "", 0);
  skipped.skipped = true;
  struct Case {
    const char* name;
    RunRecord record;
    RowState state;
    const char* word;
    const char* reason;
  };
  // Fail and Refused both come from records that did not pass. The error code separates them, not
  // the packet count: device_not_connected and image_older both wrote 0 packets, yet the first is
  // Fail and the second Refused.
  const Case cases[] = {
      {"pass", Result(true), RowState::Pass, "PASS", ""},
      {"unplugged", Result(false, "device_gone", "Write Firmware Code Fail !!", 100), RowState::Fail, "FAIL",
       "Write Firmware Code Fail !!"},
      {"refused packet", Result(false, "packet_refused", "Write Firmware Code Fail !!", 49), RowState::Fail,
       "FAIL", "Write Firmware Code Fail !!"},
      {"not reopened", Result(false, "device_not_connected", "Device is not connected !!", 0), RowState::Fail,
       "FAIL", "Device is not connected !!"},
      {"older image", Result(false, "image_older", "The image is older than the board", 0), RowState::Refused,
       "Refused", "The image is older than the board"},
      {"refused by the gate",
       Result(false, "refused_by_gate", "The station's gate did not approve this board", 0),
       RowState::Refused, "Refused", "The station's gate did not approve this board"},
      {"not approved", Result(false, "not_approved", "The image is not approved", 0), RowState::Refused,
       "Refused", "The image is not approved"},
      {"skipped", skipped, RowState::Skipped, "Skipped", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FixtureModel m(kMap);
    Play(m, {Attach{1, "3-1", "SN-9"}, Start{1}, End{1, c.record}});
    const auto& row = m.Rows()[2];
    EXPECT_EQ(row.state, c.state);
    EXPECT_STREQ(fixture::StateWord(row.state), c.word);
    EXPECT_EQ(row.reason, c.reason);
  }
}

TEST(FixtureModelTest, TheStateFieldsAreTellableApartWithoutColourAndReadable) {
  const RowState states[] = {RowState::Empty, RowState::Writing, RowState::Pass,
                             RowState::Fail,  RowState::Skipped, RowState::Refused};
  // Relative luminance as WCAG defines it, from a colour packed as 0xRRGGBB: each channel is
  // scaled to 0..1, made linear, then weighted. Black gives 0 and white gives 1.
  auto luminance = [](std::uint32_t rgb) {
    auto channel = [](double c) { return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(((rgb >> 16) & 0xFF) / 255.0) + 0.7152 * channel(((rgb >> 8) & 0xFF) / 255.0) +
           0.0722 * channel((rgb & 0xFF) / 255.0);
  };
  std::set<std::string> words;
  for (RowState s : states) {
    // insert reports false for a word already in the set, so two states sharing a word fail here.
    EXPECT_TRUE(words.insert(fixture::StateWord(s)).second) << fixture::StateWord(s);
    const fixture::StateColors c = fixture::ColorsOf(s);
    const double a = luminance(c.background), b = luminance(c.foreground);
    // The lighter colour goes on top whichever of the two it is, so dark on light and light on
    // dark are judged alike. Black on white gives 1.05 / 0.05 = 21, equal colours give 1.
    const double contrast = (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
    EXPECT_GE(contrast, 4.5) << fixture::StateWord(s);
  }
  EXPECT_NE(fixture::ColorsOf(RowState::Pass).background, fixture::ColorsOf(RowState::Fail).background);
}

TEST(FixtureModelTest, ABoardUnpluggedMidWriteShowsItsFailureUntilTheNextBoardComes) {
  FixtureModel m(kMap);
  // The detach comes before the write's end here, the reverse of the first test, where the result
  // was already in and the detach emptied the row.
  Play(m, {Attach{1, "4-1", "SN-4"}, Start{1}, Progress{1, 100}, Detach{1}});
  const auto& b2 = m.Rows()[3];
  EXPECT_EQ(b2.state, RowState::Writing) << "the write's end is not in yet";
  EXPECT_EQ(m.InFlight(), 1);
  Play(m, {End{1, Result(false, "device_gone", "Write Firmware Code Fail !!", 100)}});
  EXPECT_EQ(b2.state, RowState::Fail);
  // Play starts a board with a controller whose serial is empty, so this also checks that the
  // serial from the attach survives the start.
  EXPECT_EQ(b2.serial, "SN-4");
  EXPECT_EQ(b2.written, 100);
  Play(m, {Attach{2, "4-1", "SN-5"}});
  EXPECT_EQ(b2.state, RowState::Writing);
  EXPECT_EQ(b2.serial, "SN-5");
  EXPECT_EQ(b2.reason, "");
}

TEST(FixtureModelTest, TotalsCountResultsSinceTheWindowOpened) {
  FixtureModel m(kMap);
  // Nothing has been written yet, so there is no count to divide by.
  EXPECT_FALSE(m.GetTotals().YieldPercent());
  RunRecord skipped;
  skipped.skipped = true;
  Play(m, {Attach{1, "1-1", "a"}, Attach{2, "2-1", "b"}, Attach{3, "3-1", "c"}, Attach{4, "4-1", "d"},
           End{1, Result(true)}, End{2, Result(false, "packet_refused", "x", 49)}, End{3, Result(true)},
           End{4, skipped},
           // An end told twice counts once.
           End{1, Result(true)}, Detach{1}, Attach{5, "1-1", "e"}, End{5, Result(true)}});
  // Boards 1, 3 and 5 passed and board 2 failed: 3 of 4 is 75 percent. Counting board 1's repeated
  // end would give 4 of 5, or 80; counting the skipped board as written would give 3 of 5, or 60.
  // Unplugging board 1 takes nothing off.
  const fixture::Totals& t = m.GetTotals();
  EXPECT_EQ(t.written, 4);
  EXPECT_EQ(t.passed, 3);
  EXPECT_EQ(t.failed, 1);
  EXPECT_EQ(t.skipped, 1);
  EXPECT_EQ(t.YieldPercent(), 75);
  EXPECT_EQ(m.ExitCode(), 1);
}

TEST(FixtureModelTest, TheExitCodeIsZeroOnlyWhenEveryBoardPassed) {
  RunRecord skipped;
  skipped.skipped = true;
  // A run without any result is not a success, and a skipped board does not spoil one that has a
  // pass. A refusal by policy counts against the run like a failed write.
  const struct {
    const char* name;
    std::vector<RunRecord> results;
    int code;
  } cases[] = {
      {"none", {}, 1},
      {"all passed", {Result(true), Result(true)}, 0},
      {"passed and skipped", {Result(true), skipped}, 0},
      {"one failed", {Result(true), Result(false, "device_gone", "x", 3)}, 1},
      {"refused by policy", {Result(false, "image_older", "x", 0)}, 1},
  };
  for (const auto& c : cases) {
    FixtureModel m({});
    int board = 0;
    for (const RunRecord& r : c.results) {
      ++board;
      // Each board gets a port of its own ("1-1", "2-1"), and its end follows the attach with no
      // Start between them.
      Play(m, {Attach{board, std::to_string(board) + "-1", "s"}, End{board, r}});
    }
    EXPECT_EQ(m.ExitCode(), c.code) << c.name;
  }
}

TEST(FixtureModelTest, WithoutAMapARowPerPortIsAddedAsBoardsArrive) {
  FixtureModel m({});
  EXPECT_TRUE(m.Rows().empty());
  Play(m, {Attach{1, "3-1", "a"}, Attach{2, "1-4.2", "b"}, Attach{3, "", "c"}});
  ASSERT_EQ(m.Rows().size(), 3u);
  EXPECT_EQ(m.Rows()[0].slot, "3-1");
  EXPECT_EQ(m.Rows()[1].slot, "1-4.2");
  // The number counts all rows, those named by a port included: this is the third row, though the
  // first without a port.
  EXPECT_EQ(m.Rows()[2].slot, "#3") << "no port: the row's number";
  // Without a port a row stands for its interface's path.
  Play(m, {End{3, Result(true)}, Detach{3}, Attach{5, "", "e", "/dev/hidraw3"}, Attach{6, "", "f"}});
  // Board 5's script names /dev/hidraw3, the path Play made up for board 3, so it takes over row
  // 2. Board 6 gets the unseen /dev/hidraw6 and with it a new row.
  EXPECT_EQ(m.RowOf(5), 2) << "board 5 came on board 3's path";
  EXPECT_EQ(m.RowOf(6), 3);
  EXPECT_EQ(m.Rows()[3].slot, "#4");
  // A port seen before keeps its row.
  Play(m, {End{1, Result(true)}, Detach{1}, Attach{4, "3-1", "d"}});
  ASSERT_EQ(m.Rows().size(), 4u);
  EXPECT_EQ(m.RowOf(4), 0);
  EXPECT_EQ(m.Rows()[0].serial, "d");
}

TEST(FixtureModelTest, APortTheMapDoesNotNameGetsARowAfterTheMapsOnes) {
  FixtureModel m(kMap);
  Play(m, {Attach{1, "9-1", "x"}, Attach{2, "1-1", "y"}});
  ASSERT_EQ(m.Rows().size(), 5u);
  // The unknown port arrived first and still comes last, so the map's rows keep indexes 0 to 3.
  EXPECT_EQ(m.Rows()[4].slot, "9-1");
  EXPECT_EQ(m.RowOf(1), 4);
  EXPECT_EQ(m.RowOf(2), 0);
}

TEST(FixtureModelTest, ABounceLeavesNoResultAndNothingInFlight) {
  FixtureModel m(kMap);
  // No End and no Detach follow: the bounce alone has to empty the row and take the board out of
  // flight.
  Play(m, {Attach{1, "1-1", "x"}, Bounce{1}});
  EXPECT_EQ(m.Rows()[0].state, RowState::Empty);
  EXPECT_EQ(m.InFlight(), 0);
  EXPECT_EQ(m.GetTotals().written, 0);
}

TEST(FixtureModelTest, StopEndsTheRunOnlyOnceTheWritesInFlightHaveEnded) {
  FixtureModel m(kMap);
  Play(m, {Attach{1, "1-1", "a"}, Attach{2, "2-1", "b"}, Start{1}, Start{2}});
  EXPECT_EQ(m.StopText(), "Stop");
  m.RequestStop();
  EXPECT_EQ(m.StopText(), "Stopping...");
  EXPECT_FALSE(m.MayEnd());
  Play(m, {End{1, Result(true)}});
  EXPECT_FALSE(m.MayEnd()) << "board 2 is still being written";
  Play(m, {End{2, Result(true)}});
  EXPECT_TRUE(m.MayEnd());
  // MayEnd only gives leave to end. The model has to be told that the run is over before the
  // button's text turns to "Close".
  m.RunEnded();
  EXPECT_EQ(m.StopText(), "Close");
}

// The keyboard, before, during and after writes, with the focus on Stop or
// not: what the manual page's table says.
TEST(FixtureModelTest, KeysDoWhatTheTableSays) {
  // Before: no board has come. During: one board is in flight. After: its write has ended and
  // RunEnded was called.
  enum class Phase { Before, During, After };
  struct Case {
    Phase phase;
    Key key;
    bool stopFocused;
    KeyAction action;
  };
  // Enter and Space act only with the focus on Stop, while Escape closes once the run is over even
  // without it. A close request during a write does nothing, though Enter on Stop still asks for a
  // stop then.
  const Case cases[] = {
      {Phase::Before, Key::Enter, true, KeyAction::Stop},
      {Phase::Before, Key::Space, true, KeyAction::Stop},
      {Phase::Before, Key::Enter, false, KeyAction::None},
      {Phase::Before, Key::Escape, true, KeyAction::None},
      {Phase::Before, Key::Tab, true, KeyAction::PassOn},
      {Phase::Before, Key::CloseRequest, false, KeyAction::Stop},
      {Phase::During, Key::Enter, true, KeyAction::Stop},
      {Phase::During, Key::Space, true, KeyAction::Stop},
      {Phase::During, Key::Space, false, KeyAction::None},
      {Phase::During, Key::Escape, true, KeyAction::None},
      {Phase::During, Key::Escape, false, KeyAction::None},
      {Phase::During, Key::Tab, true, KeyAction::PassOn},
      {Phase::During, Key::CloseRequest, true, KeyAction::None},
      {Phase::After, Key::Enter, true, KeyAction::Close},
      {Phase::After, Key::Space, true, KeyAction::Close},
      {Phase::After, Key::Enter, false, KeyAction::None},
      {Phase::After, Key::Escape, false, KeyAction::Close},
      {Phase::After, Key::Tab, true, KeyAction::PassOn},
      {Phase::After, Key::CloseRequest, false, KeyAction::Close},
  };
  for (const Case& c : cases) {
    FixtureModel m(kMap);
    // After needs this step as well as the next one, since its board must be attached and started
    // before it can end.
    if (c.phase != Phase::Before) Play(m, {Attach{1, "1-1", "a"}, Start{1}});
    if (c.phase == Phase::After) {
      Play(m, {End{1, Result(true)}});
      m.RunEnded();
    }
    EXPECT_EQ(m.OnKey(c.key, c.stopFocused), c.action)
        << "phase " << static_cast<int>(c.phase) << ", key " << static_cast<int>(c.key) << ", focused "
        << c.stopFocused;
  }
}

}  // namespace
