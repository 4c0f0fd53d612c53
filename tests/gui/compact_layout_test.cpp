// Layout compaction in resource mode: the controls below the hidden file
// row move up so the group box's top lands at 50 px (or at 40 px when it
// was above 50), all by the same shift; the file row stays, the window
// keeps its size.
#include "tests/gui/window_fixture.h"

namespace fwtest {
namespace {

using platform::IDOK;
using platform::Rect;

// The controls that move, and the ones that never do.
const int kMoved[] = {1049, 1050, 1051, 1043, 1044, 1036, 1046, 1045, 1047, 1048, IDOK};
const int kKept[] = {1040, 1041, 1042};

Rect Shifted(const Rect& r, int d) { return Rect{r.left, r.top - d, r.right, r.bottom - d}; }

std::map<int, Rect> Rects(CUpgradeDlg& dlg) {
  std::map<int, Rect> rects;
  for (const auto& c : dlg.Template().controls) rects[c.id] = dlg.GetItemClientRect(c.id);
  return rects;
}

struct CompactCase {
  int groupTop;  // T, pixels
  int shift;     // d
  int landsAt;   // the group box's top afterwards
};

void PrintTo(const CompactCase& c, std::ostream* os) { *os << "T = " << c.groupTop; }

class CompactLayout : public WindowTest, public ::testing::WithParamInterface<CompactCase> {};

// CompactLayout called on a file-mode window (which never compacts itself)
// after the group box has been put at T.
TEST_P(CompactLayout, MovesEveryListedControlByOneShift) {
  const CompactCase c = GetParam();
  AddController(0x7C60);
  SetFileMode();
  Run([&](CUpgradeDlg& dlg) {
    const Rect group = dlg.GetItemClientRect(1049);
    dlg.MoveItem(1049, Rect{group.left, c.groupTop, group.right, c.groupTop + group.Height()}, true);
    const std::map<int, Rect> before = Rects(dlg);
    const QSize windowBefore = platform::testing::DialogWidget(dlg)->size();

    dlg.CompactLayout();

    const std::map<int, Rect> after = Rects(dlg);
    for (int id : kMoved) EXPECT_EQ(after.at(id), Shifted(before.at(id), c.shift)) << "control " << id;
    for (int id : kKept) EXPECT_EQ(after.at(id), before.at(id)) << "control " << id;
    EXPECT_EQ(after.at(1049).top, c.landsAt);
    EXPECT_EQ(platform::testing::DialogWidget(dlg)->size(), windowBefore);
    ClickExit(dlg);
  });
}

INSTANTIATE_TEST_SUITE_P(Window, CompactLayout,
                         ::testing::Values(CompactCase{84, 34, 50},    // the template's place
                                           CompactCase{50, 0, 50},     // already there: nothing moves
                                           CompactCase{51, 1, 50},     // just below 50
                                           CompactCase{49, 9, 40},     // just above 50: aims at 40
                                           CompactCase{45, 5, 40},     //
                                           CompactCase{40, 0, 40},     //
                                           CompactCase{30, -10, 40}),  // above 40: moves down
                         [](const auto& info) { return "Top" + std::to_string(info.param.groupTop); });

// The window compacts itself at open in resource mode, whether or not the
// stored image could be loaded; in file mode it keeps the template layout.
struct OpenCase {
  const char* name;
  bool fileMode;
  bool storedImage;
  int shift;
};

void PrintTo(const OpenCase& c, std::ostream* os) { *os << c.name; }

class LayoutAtOpen : public WindowTest, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(LayoutAtOpen, ShiftsByTheTemplatesThirtyFourPixelsInResourceModeOnly) {
  const OpenCase c = GetParam();
  AddController(0x7C60);
  if (c.fileMode) SetFileMode();
  if (!c.storedImage) UseNoStoredImage();
  // The rectangles as the template lays them out, from the framework alone.
  std::map<int, Rect> tpl;
  for (const auto& t : UpgradeDialogTemplate().controls)
    tpl[t.id] = Rect{t.x * 2, t.y * 2, (t.x + t.cx) * 2, (t.y + t.cy) * 2};
  tpl[1047].right = tpl[1047].left + 62, tpl[1047].bottom = tpl[1047].top + 30;
  tpl[1048].right = tpl[1048].left + 62, tpl[1048].bottom = tpl[1048].top + 30;
  Run([&](CUpgradeDlg& dlg) {
    const std::map<int, Rect> now = Rects(dlg);
    for (int id : kMoved) EXPECT_EQ(now.at(id), Shifted(tpl.at(id), c.shift)) << "control " << id;
    for (int id : kKept) EXPECT_EQ(now.at(id), tpl.at(id)) << "control " << id;
    for (int id : kKept) EXPECT_EQ(dlg.IsItemVisible(id), c.fileMode) << "control " << id;
    EXPECT_EQ(platform::testing::DialogWidget(dlg)->size(), QSize(536, 260));
    ClickExit(dlg);
  });
}

INSTANTIATE_TEST_SUITE_P(Window, LayoutAtOpen,
                         ::testing::Values(OpenCase{"ResourceImageLoaded", false, true, 34},
                                           OpenCase{"ResourceImageMissing", false, false, 34},
                                           OpenCase{"FileMode", true, true, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace fwtest
