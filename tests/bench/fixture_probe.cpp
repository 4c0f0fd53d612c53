// The fixture window (CFixtureDlg) with a probe: every millisecond it looks
// at the rows' state fields and notes when each board's row first shows
// Writing, in ms since the program started; once the run has ended (N
// boards) it prints one line per board and ends. Run inside
// fwupgrade-emulate, whose report has each board's arrival in ms since the
// same start (tests/bench/fixture_window.sh joins the two).
//
//   fw-bench-fixture-probe BOARDS
#include <QApplication>
#include <QTimer>
#include <QWidget>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "fixture/fixture_dlg.h"
#include "platform/exepath.h"
#include "platform/qt/dialog_testing.h"
#include "station/journal.h"
#include "station/paths.h"
#include "station/settings.h"

int main(int argc, char** argv) {
  const auto start = std::chrono::steady_clock::now();
  const int boards = argc > 1 ? std::atoi(argv[1]) : 16;
  QApplication app(argc, argv);
  DerivePaths(platform::ExecutablePath());
  FixtureWindowSettings s;
  s.attempt.frontEnd = "fixture";
  s.attempt.journalPath = DefaultJournalPath();
  s.attempt.slotMap = ReadStationSettings(StationSettingsPath()).slotMap;
  s.boards = boards;
  CFixtureDlg dlg(std::move(s));
  std::map<int, double> writingMs;  // board -> when its row first showed Writing
  auto ms = [&] {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  };
  platform::testing::SetModalStartedHook([&](platform::CDialog&) {
    auto* probe = new QTimer(platform::testing::DialogWidget(dlg));
    probe->setTimerType(Qt::PreciseTimer);
    QObject::connect(probe, &QTimer::timeout, [&] {
      const auto& rows = dlg.Model().Rows();
      for (std::size_t r = 0; r < rows.size(); ++r) {
        const int id = IDC_FX_ROW + static_cast<int>(r) * kFxRowStride + kColState;
        if (rows[r].board && !writingMs.count(rows[r].board) && dlg.GetItemText(id) == "Writing")
          writingMs[rows[r].board] = ms();
      }
      if (dlg.Model().RunHasEnded()) dlg.EndDialog(platform::IDOK);
    });
    probe->start(1);
  });
  dlg.DoModal();
  for (const auto& [board, t] : writingMs) std::printf("board %d writing_ms %.1f\n", board, t);
  return 0;
}
