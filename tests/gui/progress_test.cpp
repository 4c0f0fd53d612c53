// The bar during a real write: the worker keeps the controller's 10 ms
// pacing and the window's 500 ms timer copies the packet count. Sampled
// between ticks, the bar only rises and stays below the total until the
// completion hides it. Takes about four seconds (384 packets).
#include "tests/gui/window_fixture.h"

namespace fwtest {
namespace {

TEST_F(WindowTest, BarRisesDuringARealPacedWrite) {
  AddController(0x7C60);
  platform::SetSleepHook({});  // the real 10 ms pauses
  std::vector<int> seen;       // each new position of the bar while writing
  RunOutcome run = Run([&](CUpgradeDlg& dlg) {
    ASSERT_EQ(dlg.GetProgressRange(IDC_PROGRESS), (std::pair<int, int>{0, 384}));
    Click(dlg, IDC_UPGRADE);
    const bool done = PumpUntil(
        [&] {
          if (dlg.IsItemVisible(IDC_PASS) || dlg.IsItemVisible(IDC_FAIL)) return true;
          EXPECT_TRUE(dlg.IsItemVisible(IDC_PROGRESS));
          const int pos = dlg.GetProgressPos(IDC_PROGRESS);
          if (seen.empty() || pos != seen.back()) seen.push_back(pos);
          return false;
        },
        20000);
    ASSERT_TRUE(done);
    EXPECT_TRUE(dlg.IsItemVisible(IDC_PASS));
    EXPECT_FALSE(dlg.IsItemVisible(IDC_PROGRESS));
    ClickExit(dlg);
  });
  EXPECT_EQ(run.exitCode, 0);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), 0) << "the bar starts at 0";
  // About eight ticks in four seconds; some may see the same count area,
  // but several distinct positions must show.
  EXPECT_GE(seen.size(), 5u) << ::testing::PrintToString(seen);
  for (std::size_t i = 1; i < seen.size(); ++i)
    EXPECT_GT(seen[i], seen[i - 1]) << ::testing::PrintToString(seen);
  // Below the total while writing; only a tick during the pause after the
  // last packet (10 ms of the 500) can see the whole count.
  for (std::size_t i = 0; i + 1 < seen.size(); ++i) EXPECT_LT(seen[i], 384) << ::testing::PrintToString(seen);
  EXPECT_LE(seen.back(), 384);
  std::printf("bar positions seen: %s\n", ::testing::PrintToString(seen).c_str());
}

}  // namespace
}  // namespace fwtest
