// The fixture window for real (its modal loop, its timer, a worker per
// board) against in-process emulated controllers: the keys and the close
// request before, during and after a write go through the toolkit's focus
// routing as a person's would, and Stop ends the window only once the
// write in flight has ended.
#include <QTest>
#include <QWindow>

#include "fixture/fixture_dlg.h"
#include "window_fixture.h"

namespace fwtest {
namespace {

constexpr int kStateOfRow0 = IDC_FX_ROW + kColState;

class FixtureWindowTest : public WindowTest {
 protected:
  FixtureWindowSettings Settings(int boards = 0) {
    FixtureWindowSettings s;
    s.attempt.frontEnd = "fixture";
    s.attempt.journalPath = (m_dir / "fwupgrade-runs.jsonl").string();
    s.attempt.slotMap = m_slots;
    s.attempt.requireRecords = false;
    s.boards = boards;
    return s;
  }

  // Runs the window; `script` runs inside its modal loop. A run that
  // outlives the bound is ended by force and fails the test.
  int Run(CFixtureDlg& dlg, const std::function<void(CFixtureDlg&)>& script) {
    bool forced = false;
    platform::testing::SetModalStartedHook([&](platform::CDialog&) {
      QTimer::singleShot(60000, platform::testing::DialogWidget(dlg), [&] {
        forced = true;
        m_hold.Release();
        dlg.EndDialog(platform::IDCANCEL);
      });
      script(dlg);
    });
    const int result = dlg.DoModal();
    platform::testing::SetModalStartedHook({});
    EXPECT_FALSE(forced) << "the window had to be ended by force";
    return result;
  }

  static QWindow* Top(CFixtureDlg& dlg) { return platform::testing::DialogWidget(dlg)->windowHandle(); }
  static void Key(CFixtureDlg& dlg, Qt::Key key) {
    QTest::keyClick(Top(dlg), key);
    QCoreApplication::processEvents();
  }
  static void CloseRequest(CFixtureDlg& dlg) {
    Top(dlg)->close();  // the window manager's path, as Alt+F4 takes it
    QCoreApplication::processEvents();
  }
  static bool Open(CFixtureDlg& dlg) {
    QWidget* w = platform::testing::DialogWidget(dlg);
    return w && w->isVisible();
  }

  std::vector<SlotEntry> m_slots;
};

TEST_F(FixtureWindowTest, KeysAndCloseRequestsBeforeAndDuringAWriteChangeNothingButStopOnStop) {
  UseWorkerHold();
  CFixtureDlg dlg(Settings());
  std::vector<std::string> seen;
  const int result = Run(dlg, [&](CFixtureDlg& d) {
    ASSERT_EQ(d.GetFocusItem(), IDC_FX_STOP) << "the focus starts on Stop";
    // Before any board: Escape and Tab change nothing.
    for (Qt::Key k : {Qt::Key_Escape, Qt::Key_Tab, Qt::Key_Escape}) Key(d, k);
    EXPECT_TRUE(Open(d));
    EXPECT_EQ(d.GetItemText(IDC_FX_STOP), "Stop");
    EXPECT_EQ(d.GetFocusItem(), IDC_FX_STOP) << "Stop is the only control that takes the focus";

    // A board arrives; its write is held in a packet pause.
    m_hold.Arm(50);
    AddController(0x7C60);
    ASSERT_TRUE(PumpUntil([&] { return m_hold.Holding(); }));
    PumpUntil([&] { return d.GetItemText(kStateOfRow0) == "Writing"; }, 5000);
    seen.push_back(d.GetItemText(kStateOfRow0));
    // During the write: Escape, Tab, Enter off Stop and the close request
    // do nothing.
    for (Qt::Key k : {Qt::Key_Escape, Qt::Key_Tab}) Key(d, k);
    CloseRequest(d);
    EXPECT_TRUE(Open(d)) << "closed during a write";
    EXPECT_EQ(d.GetItemText(IDC_FX_STOP), "Stop");
    EXPECT_EQ(d.Model().InFlight(), 1);
    // Space on the focused Stop stops: the write goes on.
    Key(d, Qt::Key_Space);
    EXPECT_TRUE(Open(d));
    EXPECT_EQ(d.GetItemText(IDC_FX_STOP), "Stopping...");
    CloseRequest(d);
    EXPECT_TRUE(Open(d)) << "closed while stopping, the write in flight";
    seen.push_back(d.GetItemText(kStateOfRow0));
    m_hold.Release();  // the window ends once the write has
  });
  EXPECT_EQ(result, platform::IDOK);
  EXPECT_EQ(seen, (std::vector<std::string>{"Writing", "Writing"}));
  EXPECT_EQ(dlg.Model().GetTotals().passed, 1);
  EXPECT_EQ(dlg.ExitCode(), 0);
  EXPECT_NE(ReadFile(g_strLogPath).find(" = Pass"), std::string::npos) << ReadFile(g_strLogPath);
  // Stop is no signal: the board's final record notes none.
  const std::string journal = ReadFile((m_dir / "fwupgrade-runs.jsonl").string());
  const std::size_t final = journal.find("\"record\":\"final\"");
  ASSERT_NE(final, std::string::npos) << journal;
  EXPECT_NE(journal.find("\"signal\":null", final), std::string::npos) << journal;
}

TEST_F(FixtureWindowTest, OnceTheRunHasEndedEachClosingKeyClosesIt) {
  const struct {
    const char* name;
    std::function<void(CFixtureDlg&)> close;
  } cases[] = {
      {"Enter", [](CFixtureDlg& d) { Key(d, Qt::Key_Return); }},
      {"Space", [](CFixtureDlg& d) { Key(d, Qt::Key_Space); }},
      {"Escape", [](CFixtureDlg& d) { Key(d, Qt::Key_Escape); }},
      {"close request", [](CFixtureDlg& d) { CloseRequest(d); }},
  };
  int board = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AddController(0x7C60, {}, "/dev/hidraw" + std::to_string(board++));
    CFixtureDlg dlg(Settings(1));
    bool wasOpen = false;
    const int result = Run(dlg, [&](CFixtureDlg& d) {
      ASSERT_TRUE(PumpUntil([&] { return d.GetItemText(IDC_FX_STOP) == "Close"; }));
      Key(d, Qt::Key_Tab);
      wasOpen = Open(d);
      c.close(d);
    });
    EXPECT_TRUE(wasOpen) << "the ended run stays to be read";
    EXPECT_EQ(result, platform::IDOK);
    EXPECT_EQ(dlg.ExitCode(), 0);
  }
}

TEST_F(FixtureWindowTest, EnterOnStopWithNothingInFlightEndsAtOnce) {
  CFixtureDlg dlg(Settings());
  const int result = Run(dlg, [](CFixtureDlg& d) { Key(d, Qt::Key_Return); });
  EXPECT_EQ(result, platform::IDOK);
  EXPECT_EQ(dlg.ExitCode(), 1) << "no board passed";
  EXPECT_EQ(ReadFile(g_strLogPath), "");
}

TEST_F(FixtureWindowTest, RowsComeFromTheSlotMapWithTheirResultInWordAndColour) {
  // The in-process controllers sit on ports 1-1, 1-2, ... in the order added.
  m_slots = {{"1-1", "A1"}, {"1-2", "A2"}, {"1-3", "B1"}};
  emu::FaultConfig refused;
  refused.failReport13At = 50;
  AddController(0x7C60, {}, "/dev/hidraw0");
  AddController(0x7C60, refused, "/dev/hidraw1");
  CFixtureDlg dlg(Settings(2));
  struct Shown {
    std::string slot, serial, state, reason;
    platform::ItemColors colors;
  };
  std::vector<Shown> rows;
  std::string totals;
  Run(dlg, [&](CFixtureDlg& d) {
    ASSERT_TRUE(PumpUntil([&] { return d.GetItemText(IDC_FX_STOP) == "Close"; }));
    for (int r = 0; r < 3; ++r) {
      const int base = IDC_FX_ROW + r * kFxRowStride;
      rows.push_back({d.GetItemText(base + kColSlot), d.GetItemText(base + kColSerial),
                      d.GetItemText(base + kColState), d.GetItemText(base + kColReason),
                      d.GetItemColors(base + kColState)});
    }
    totals = d.GetItemText(IDC_FX_TOTALS);
    Key(d, Qt::Key_Return);
  });
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(dlg.Model().Rows().size(), 3u) << "no row beyond the map's";
  const struct {
    const char* slot;
    const char* serial;
    fixture::RowState state;
    const char* reason;
  } expected[] = {
      {"A1", "FWEMU0001", fixture::RowState::Pass, ""},
      {"A2", "FWEMU0002", fixture::RowState::Fail, "Write Firmware Code Fail !!"},
      {"B1", "", fixture::RowState::Empty, ""},
  };
  for (std::size_t r = 0; r < 3; ++r) {
    SCOPED_TRACE(expected[r].slot);
    EXPECT_EQ(rows[r].slot, expected[r].slot);
    EXPECT_EQ(rows[r].serial, expected[r].serial);
    EXPECT_EQ(rows[r].state, fixture::StateWord(expected[r].state));
    EXPECT_EQ(rows[r].reason, expected[r].reason);
    const fixture::StateColors c = fixture::ColorsOf(expected[r].state);
    EXPECT_EQ(rows[r].colors, (platform::ItemColors{c.background, c.foreground}));
  }
  EXPECT_EQ(totals, "Written 2    Passed 1    Failed 1    Yield 50 %");
  EXPECT_EQ(dlg.ExitCode(), 1);
}

// What an operator reads from a metre away must fit a 1080-line screen
// (less a taskbar and the caption: 960 pixels of client area): more slots
// than the roomy rows fit take compact rows, every row below the one
// before it and inside the window, the slot and the result still large.
struct LaidOut {
  int height = 0;
  int width = 0;
  std::vector<QRect> rows;  // each row's slot-to-state span
  int smallestSlotFont = 1000, smallestStateFont = 1000, smallestTextFont = 1000;
};

LaidOut LayoutOf(CFixtureDlg& d, int rows) {
  LaidOut out;
  QWidget* top = platform::testing::DialogWidget(d);
  out.height = top->height();
  out.width = top->width();
  auto font = [&](int id) {
    const QFont f = platform::testing::ItemWidget(d, id)->font();
    return f.pixelSize() > 0 ? f.pixelSize() : QFontInfo(f).pixelSize();
  };
  for (int r = 0; r < rows; ++r) {
    const int base = IDC_FX_ROW + r * kFxRowStride;
    QRect span;
    for (int column = kColSlot; column <= kColState; ++column) {
      const platform::Rect rc = d.GetItemClientRect(base + column);
      span = span.united(QRect(QPoint(rc.left, rc.top), QPoint(rc.right - 1, rc.bottom - 1)));
    }
    out.rows.push_back(span);
    out.smallestSlotFont = std::min(out.smallestSlotFont, font(base + kColSlot));
    out.smallestStateFont = std::min(out.smallestStateFont, font(base + kColState));
    for (int column : {kColSerial, kColModel, kColFirmware})
      out.smallestTextFont = std::min(out.smallestTextFont, font(base + column));
  }
  return out;
}

void ExpectReadableAndInside(const LaidOut& l) {
  EXPECT_LE(l.height, 960) << "taller than a 1080-line screen allows";
  for (std::size_t r = 0; r < l.rows.size(); ++r) {
    SCOPED_TRACE("row " + std::to_string(r));
    EXPECT_LE(l.rows[r].bottom(), l.height - 1) << "below the window";
    EXPECT_LE(l.rows[r].right(), l.width - 1) << "beside the window";
    if (r > 0) {
      EXPECT_GT(l.rows[r].top(), l.rows[r - 1].bottom()) << "over the row before";
    }
  }
  EXPECT_GE(l.smallestSlotFont, 26);
  EXPECT_GE(l.smallestStateFont, 28);
  EXPECT_GE(l.smallestTextFont, 18);
}

TEST_F(FixtureWindowTest, EverySlotCountUpToSixteenFitsA1080LineScreen) {
  const struct {
    int slotCount;
    bool compact;
  } cases[] = {{1, false}, {4, false}, {11, false}, {12, true}, {16, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.slotCount) + " slots");
    m_slots.clear();
    for (int s = 1; s <= c.slotCount; ++s)
      m_slots.push_back({"1-" + std::to_string(s), "S" + std::to_string(s)});
    CFixtureDlg dlg(Settings());
    LaidOut laidOut;
    Run(dlg, [&](CFixtureDlg& d) {
      laidOut = LayoutOf(d, c.slotCount);
      Key(d, Qt::Key_Return);  // nothing in flight: Stop ends it
    });
    EXPECT_EQ(dlg.Compact(), c.compact);
    ASSERT_EQ(laidOut.rows.size(), static_cast<std::size_t>(c.slotCount));
    ExpectReadableAndInside(laidOut);
  }
}

TEST_F(FixtureWindowTest, ARowAddedAtRunTimeTurnsTheWindowCompactAndPlacesEveryRowAgain) {
  // No map: a row per port. Eleven boards at the start fit the roomy rows;
  // the twelfth, plugged in during the run, does not.
  for (int b = 0; b < 11; ++b) AddController(0x7C60, {}, "/dev/hidraw" + std::to_string(b));
  CFixtureDlg dlg(Settings(12));
  bool roomyFirst = false;
  LaidOut laidOut;
  Run(dlg, [&](CFixtureDlg& d) {
    ASSERT_TRUE(PumpUntil([&] { return d.Model().Rows().size() == 11; }));
    roomyFirst = !d.Compact();
    AddController(0x7C60, {}, "/dev/hidraw11");
    ASSERT_TRUE(PumpUntil([&] { return d.GetItemText(IDC_FX_STOP) == "Close"; }));
    laidOut = LayoutOf(d, 12);
    Key(d, Qt::Key_Return);
  });
  EXPECT_TRUE(roomyFirst);
  EXPECT_TRUE(dlg.Compact());
  ASSERT_EQ(laidOut.rows.size(), 12u);
  ExpectReadableAndInside(laidOut);
  EXPECT_EQ(dlg.Model().GetTotals().passed, 12);
}

// The station's gate ([Policy] Gate=, flow/gate.h) answers for each board
// before its write, as it does for fwupgrade-cli --watch: a board it
// refuses shows Refused with the window's words and gets no packet; a gate
// that may not run (running as root, one anybody could change) refuses the
// run before any board is opened.
TEST_F(FixtureWindowTest, TheStationsGateRefusesABoardOrTheWholeRun) {
  const std::string gate = (m_dir / "gate").string();
  WriteFile(gate, "#!/bin/sh\n[ \"$FWUPGRADE_SERIAL\" != FWEMU0002 ]\n");
  std::filesystem::permissions(gate, std::filesystem::perms::owner_all);
  m_slots = {{"1-1", "A1"}, {"1-2", "A2"}, {"1-3", "B1"}, {"1-4", "B2"}};
  const struct {
    const char* name;
    bool rootOnly;
    std::vector<std::string> states;  // the rows' state words at the end
    std::vector<bool> flashed;        // each board got the image
    int exitCode;
  } cases[] = {
      {"asked per board", false, {"PASS", "Refused", "Empty", "Empty"}, {true, false}, 1},
      {"may not run", true, {"Empty", "Empty", "Empty", "Empty"}, {false, false}, 1},
  };
  int run = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case's boards on paths of their own (the first case's stay,
    // written, on the ports past the map's).
    std::vector<std::shared_ptr<emu::ControllerModel>> boards;
    for (int b = 0; b < 2; ++b)
      boards.push_back(AddController(0x7C60, {}, "/dev/hidraw" + std::to_string(run * 2 + b)));
    FixtureWindowSettings s = Settings(2);
    s.attempt.journalPath = (m_dir / ("runs" + std::to_string(run++) + ".jsonl")).string();
    s.attempt.gate.argv = {gate};
    s.attempt.gate.from = "[Policy] Gate";
    s.attempt.gate.rootOnly = c.rootOnly;
    CFixtureDlg dlg(std::move(s));
    std::vector<std::string> states;
    std::string reason, status;
    Run(dlg, [&](CFixtureDlg& d) {
      ASSERT_TRUE(PumpUntil([&] { return d.GetItemText(IDC_FX_STOP) == "Close"; }));
      for (int r = 0; r < 4; ++r) states.push_back(d.GetItemText(IDC_FX_ROW + r * kFxRowStride + kColState));
      reason = d.GetItemText(IDC_FX_ROW + kFxRowStride + kColReason);
      status = d.GetItemText(IDC_FX_STATUS);
      Key(d, Qt::Key_Return);
    });
    EXPECT_EQ(states, c.states);
    for (std::size_t b = 0; b < 2; ++b) {
      const std::vector<std::uint8_t> flash = boards[b]->Flash();
      const bool written = std::any_of(flash.begin(), flash.end(), [](std::uint8_t v) { return v != 0xFF; });
      EXPECT_EQ(written, c.flashed[b]) << "board " << b;
    }
    EXPECT_EQ(dlg.ExitCode(), c.exitCode);
    if (c.rootOnly) {
      EXPECT_NE(status.find("refused_by_gate"), std::string::npos) << status;
      EXPECT_EQ(boards[0]->OpenCount() + boards[1]->OpenCount(), 0) << "a board was opened";
    } else {
      EXPECT_EQ(reason, "The station's gate did not approve this board, so nothing was written to it");
    }
  }
}

}  // namespace
}  // namespace fwtest
