// The window as template 139 builds it: its fourteen controls with their
// kinds, texts, rectangles and tab stops, the caption and size, no close box,
// the focus at open, the keys that must do nothing, the close requests that
// must be refused in every phase, and the two pictures.
#include <QCheckBox>
#include <QCloseEvent>
#include <QGroupBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

#include "tests/gui/window_fixture.h"

namespace fwtest {
namespace {

using platform::IDOK;

struct ControlRow {
  int id;
  const char* qtClass;
  const char* text;
  int x, y, w, h;  // pixels: 2 per dialog unit; bitmaps take their own 62 x 30
  bool tabStop;
  Qt::Alignment align;  // static texts only
  bool sunken;          // static texts only
};

constexpr Qt::Alignment kLeft = Qt::AlignLeft | Qt::AlignVCenter;
constexpr Qt::Alignment kRight = Qt::AlignRight | Qt::AlignVCenter;
constexpr Qt::Alignment kCentre = Qt::AlignHCenter | Qt::AlignVCenter;
constexpr Qt::Alignment kNone = {};

// Template order, which is also the tab order.
const ControlRow kTemplate139[] = {
    {IDOK, "QPushButton", "Exit", 394, 208, 120, 32, true, kNone, false},
    {1040, "QCheckBox", "Show Full File Path", 28, 14, 240, 20, true, kNone, false},
    {1041, "QLabel", " -", 28, 44, 340, 30, false, kLeft, true},
    {1042, "QPushButton", "Firmware File", 394, 42, 120, 32, true, kNone, false},
    {1049, "QGroupBox", "Firmware File Information", 22, 84, 360, 110, false, kNone, false},
    {1050, "QLabel", "HW ID :", 38, 108, 80, 30, false, kRight, false},
    {1051, "QLabel", "Firmware :", 38, 148, 80, 30, false, kRight, false},
    {1043, "QLabel", " -", 128, 108, 240, 30, false, kLeft, true},
    {1044, "QLabel", " -", 128, 148, 240, 30, false, kLeft, true},
    {1036, "QPushButton", "Upgrade", 394, 90, 120, 104, true, kNone, false},
    {1046, "QLabel", "", 28, 210, 270, 30, false, kCentre, true},
    {1045, "QProgressBar", "", 28, 210, 270, 30, false, kNone, false},
    {1047, "QLabel", "", 308, 210, 62, 30, false, kNone, false},
    {1048, "QLabel", "", 308, 210, 62, 30, false, kNone, false},
};

QWidget* Widget(const platform::CDialog& dlg, int id) { return platform::testing::ItemWidget(dlg, id); }

void ExpectWindowFrame(QWidget* window) {
  EXPECT_EQ(window->windowTitle(), QStringLiteral("Firmware Upgrade"));
  EXPECT_EQ(window->size(), QSize(536, 260));
  EXPECT_EQ(window->minimumSize(), QSize(536, 260));
  EXPECT_EQ(window->maximumSize(), QSize(536, 260));
  const Qt::WindowFlags flags = window->windowFlags();
  EXPECT_EQ(flags & Qt::WindowType_Mask, Qt::Dialog);
  // Only a title is asked for: no close box, no window menu, no min/max.
  EXPECT_TRUE(flags & Qt::CustomizeWindowHint);
  EXPECT_TRUE(flags & Qt::WindowTitleHint);
  EXPECT_FALSE(flags & Qt::WindowCloseButtonHint);
  EXPECT_FALSE(flags & Qt::WindowSystemMenuHint);
  EXPECT_FALSE(flags & Qt::WindowMinMaxButtonsHint);
  EXPECT_FALSE(flags & Qt::WindowContextHelpButtonHint);
}

// The tab stops in the order Tab visits them, starting after `from`.
std::vector<int> TabCycle(const platform::CDialog& dlg, int from) {
  std::map<QWidget*, int> ids;
  for (const auto& row : kTemplate139) ids[Widget(dlg, row.id)] = row.id;
  std::vector<int> order;
  QWidget* w = Widget(dlg, from);
  for (int guard = 0; guard < 100; ++guard) {
    w = w->nextInFocusChain();
    if (w == Widget(dlg, from)) break;
    if (ids.count(w) && (w->focusPolicy() & Qt::TabFocus)) order.push_back(ids[w]);
  }
  return order;
}

// The framework alone, with nothing of the upgrade window's own behaviour:
// every control exactly as the template gives it.
TEST(DialogTemplate139, FrameworkBuildsTheFourteenControlsAsTheTemplateGivesThem) {
  platform::CDialog dlg(UpgradeDialogTemplate(), nullptr);
  bool ran = false;
  platform::testing::SetModalStartedHook([&](platform::CDialog& d) {
    ran = true;
    ExpectWindowFrame(platform::testing::DialogWidget(d));
    for (const ControlRow& row : kTemplate139) {
      SCOPED_TRACE(row.id);
      QWidget* w = Widget(d, row.id);
      ASSERT_NE(w, nullptr);
      EXPECT_STREQ(w->metaObject()->className(), row.qtClass);
      EXPECT_EQ(d.GetItemText(row.id), row.text);
      EXPECT_EQ(d.GetItemClientRect(row.id), (platform::Rect{row.x, row.y, row.x + row.w, row.y + row.h}));
      EXPECT_EQ(w->parentWidget(), platform::testing::DialogWidget(d));
      EXPECT_TRUE(d.IsItemVisible(row.id));
      EXPECT_TRUE(d.IsItemEnabled(row.id));
      EXPECT_EQ((w->focusPolicy() & Qt::TabFocus) != 0, row.tabStop);
      if (auto* label = qobject_cast<QLabel*>(w); label && label->pixmap(Qt::ReturnByValue).isNull()) {
        EXPECT_EQ(label->alignment(), row.align);
        EXPECT_EQ(label->frameShadow() == QFrame::Sunken && label->frameShape() != QFrame::NoFrame,
                  row.sunken);
        EXPECT_EQ(label->textFormat(), Qt::PlainText);
      }
    }
    EXPECT_TRUE(static_cast<QPushButton*>(Widget(d, IDOK))->isDefault());
    EXPECT_FALSE(static_cast<QPushButton*>(Widget(d, 1042))->isDefault());
    EXPECT_FALSE(static_cast<QCheckBox*>(Widget(d, 1040))->isChecked());
    auto* bar = static_cast<QProgressBar*>(Widget(d, 1045));
    EXPECT_EQ(bar->orientation(), Qt::Horizontal);
    EXPECT_FALSE(bar->isTextVisible());
    // Tab order follows the template; the first tab stop has the focus.
    EXPECT_EQ(TabCycle(d, IDOK), (std::vector<int>{1040, 1042, 1036}));
    EXPECT_EQ(platform::testing::DialogWidget(d)->focusWidget(), Widget(d, IDOK));
    d.EndDialog(IDOK);
  });
  EXPECT_EQ(dlg.DoModal(), IDOK);
  platform::testing::SetModalStartedHook({});
  EXPECT_TRUE(ran);
}

// The upgrade window in file mode keeps the template layout; its first
// exchange blanks 1041.
TEST_F(WindowTest, OpensWithTheTemplateLayoutAndExitFocused) {
  AddController(0x7C60);
  SetFileMode();
  RunOutcome run = Run([&](CUpgradeDlg& dlg) {
    ExpectWindowFrame(platform::testing::DialogWidget(dlg));
    for (const ControlRow& row : kTemplate139) {
      SCOPED_TRACE(row.id);
      EXPECT_STREQ(Item(dlg, row.id)->metaObject()->className(), row.qtClass);
      EXPECT_EQ(dlg.GetItemClientRect(row.id), (platform::Rect{row.x, row.y, row.x + row.w, row.y + row.h}));
      EXPECT_EQ(dlg.GetItemText(row.id), row.id == 1041 ? "" : row.text);
    }
    EXPECT_EQ(platform::testing::DialogWidget(dlg)->focusWidget(), Item(dlg, IDOK));
    ASSERT_TRUE(Activate(dlg));
    EXPECT_EQ(QApplication::focusWidget(), Item(dlg, IDOK));
    ClickExit(dlg);
  });
  EXPECT_EQ(run.dialogResult, IDOK);
}

TEST_F(WindowTest, ResourceModeOpensWithExitFocused) {
  AddController(0x7C60);
  Run([&](CUpgradeDlg& dlg) {
    ASSERT_TRUE(Activate(dlg));
    EXPECT_EQ(QApplication::focusWidget(), Item(dlg, IDOK));
    ClickExit(dlg);
  });
}

// Tab moves through the enabled, shown tab stops in template order.
TEST_F(WindowTest, TabFollowsTheTemplateOrder) {
  AddController(0x7C60);
  SetFileMode();
  ChooseNext(WriteImageFile("fw.bin", ImageWithHeader(0x3000)));
  Run([&](CUpgradeDlg& dlg) {
    Click(dlg, IDC_FIRMWARE_FILE);
    ASSERT_TRUE(dlg.IsItemEnabled(IDC_UPGRADE));
    ASSERT_TRUE(Activate(dlg));
    Item(dlg, IDOK)->setFocus();
    for (int next : {1040, 1042, 1036, IDOK}) {
      QTest::keyClick(TopWindow(dlg), Qt::Key_Tab);
      EXPECT_EQ(QApplication::focusWidget(), Item(dlg, next)) << "after Tab, expected " << next;
    }
    ClickExit(dlg);
  });
}

// ---- Enter and Escape -----------------------------------------------------

enum class Route { Widget, Window };
enum class Mode { FileWithImage, Resource };

struct KeyCase {
  Mode mode;
  Route route;
};

void PrintTo(const KeyCase& c, std::ostream* os) {
  *os << (c.mode == Mode::Resource ? "resource mode" : "file mode")
      << (c.route == Route::Widget ? ", to the widget" : ", through the window");
}

class KeysDoNothing : public WindowTest, public ::testing::WithParamInterface<KeyCase> {};

// Every key that a stray hand might press: Return, keypad Enter, Escape.
const Qt::Key kStrayKeys[] = {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape};

TEST_P(KeysDoNothing, OnEveryControlAndInEveryPhaseTheWindowStaysAsItWas) {
  const KeyCase param = GetParam();
  auto model = AddController(0x7C60);
  if (param.mode == Mode::FileWithImage) {
    SetFileMode();
    ChooseNext(WriteImageFile("fw.bin", ImageWithHeader(0x3000)));
  }
  RunOutcome run = Run([&](CUpgradeDlg& dlg) {
    if (param.mode == Mode::FileWithImage) Click(dlg, IDC_FIRMWARE_FILE);
    ASSERT_TRUE(dlg.IsItemEnabled(IDC_UPGRADE));
    if (param.route == Route::Window) {
      ASSERT_TRUE(Activate(dlg));
    }
    const std::size_t chooserCalls = m_chooserRequests.size();
    const int opens = model->OpenCount();

    auto pressEverywhere = [&](const char* phase) {
      for (const auto& c : dlg.Template().controls) {
        QWidget* w = Item(dlg, c.id);
        if (param.route == Route::Window) {
          if (!w->isVisible() || !w->isEnabled() || !(w->focusPolicy() & Qt::TabFocus)) continue;
          w->setFocus();
          ASSERT_EQ(QApplication::focusWidget(), w) << phase << ": cannot focus " << c.id;
        }
        for (Qt::Key key : kStrayKeys) {
          const WindowSnapshot before = TakeSnapshot(dlg);
          if (param.route == Route::Widget) {
            QTest::keyClick(w, key);
          } else {
            QTest::keyClick(TopWindow(dlg), key);
          }
          QCoreApplication::processEvents();
          EXPECT_EQ(TakeSnapshot(dlg), before) << phase << ": key " << key << " on control " << c.id;
        }
      }
      // And with no control focused: the keys reach the window itself.
      QWidget* window = platform::testing::DialogWidget(dlg);
      if (param.route == Route::Window) {
        QApplication::focusWidget()->clearFocus();
        ASSERT_EQ(QApplication::focusWidget(), nullptr) << phase;
      }
      for (Qt::Key key : kStrayKeys) {
        const WindowSnapshot before = TakeSnapshot(dlg);
        if (param.route == Route::Widget) {
          QTest::keyClick(window, key);
        } else {
          QTest::keyClick(TopWindow(dlg), key);
        }
        QCoreApplication::processEvents();
        EXPECT_EQ(TakeSnapshot(dlg), before) << phase << ": key " << key << " on the window";
      }
    };
    pressEverywhere("choosing");
    EXPECT_EQ(m_chooserRequests.size(), chooserCalls);
    EXPECT_EQ(CountReports(*model, 0x0D), 0) << "a key started the upgrade";
    EXPECT_EQ(model->OpenCount(), opens) << "a key reached the controller";

    Click(dlg, IDC_UPGRADE);
    ASSERT_TRUE(WaitForDone(dlg));
    pressEverywhere("done");
    ClickExit(dlg);
  });
  EXPECT_EQ(run.dialogResult, IDOK);
  EXPECT_EQ(run.exitCode, 0);
}

INSTANTIATE_TEST_SUITE_P(Window, KeysDoNothing,
                         ::testing::Values(KeyCase{Mode::FileWithImage, Route::Widget},
                                           KeyCase{Mode::FileWithImage, Route::Window},
                                           KeyCase{Mode::Resource, Route::Widget},
                                           KeyCase{Mode::Resource, Route::Window}),
                         [](const auto& info) {
                           return std::string(info.param.mode == Mode::Resource ? "Resource" : "File") +
                                  (info.param.route == Route::Widget ? "ToWidget" : "ThroughWindow");
                         });

// Space still presses the focused control, by either route.
TEST_F(WindowTest, SpacePressesTheFocusedButton) {
  AddController(0x7C60);
  SetFileMode();
  Run([&](CUpgradeDlg& dlg) {
    QTest::keyClick(Item(dlg, IDC_FIRMWARE_FILE), Qt::Key_Space);
    EXPECT_EQ(m_chooserRequests.size(), 1u);
    QTest::keyClick(Item(dlg, IDC_SHOW_FULL_PATH), Qt::Key_Space);
    EXPECT_EQ(dlg.GetCheck(IDC_SHOW_FULL_PATH), 1);

    ASSERT_TRUE(Activate(dlg));
    Item(dlg, IDC_FIRMWARE_FILE)->setFocus();
    QTest::keyClick(TopWindow(dlg), Qt::Key_Space);
    EXPECT_EQ(m_chooserRequests.size(), 2u);
    Item(dlg, IDC_SHOW_FULL_PATH)->setFocus();
    QTest::keyClick(TopWindow(dlg), Qt::Key_Space);
    EXPECT_EQ(dlg.GetCheck(IDC_SHOW_FULL_PATH), 0);
    // Space on Exit ends the window as a click does.
    Item(dlg, IDOK)->setFocus();
    QTest::keyClick(TopWindow(dlg), Qt::Key_Space);
  });
  // (the run would have been ended by force otherwise)
  EXPECT_EQ(m_chooserRequests.size(), 2u);
}

// ---- the keyboard after a write -------------------------------------------

struct AfterWriteCase {
  const char* name;
  Mode mode;
  bool fails;  // a refused packet ends the write
};

class KeyboardAfterTheWrite : public WindowTest, public ::testing::WithParamInterface<AfterWriteCase> {};

// Upgrade, pressed by keyboard, is disabled for good: the focus must land on
// Exit when it is enabled again, so that Space there ends the window (Enter
// and Escape stay swallowed), as a person at the keyboard would press it.
TEST_P(KeyboardAfterTheWrite, ExitHasTheFocusAndSpaceEndsTheWindow) {
  const AfterWriteCase param = GetParam();
  emu::FaultConfig faults;
  if (param.fails) faults.failReport13At = 30;
  AddController(0x7C60, faults);
  if (param.mode == Mode::FileWithImage) {
    SetFileMode();
    ChooseNext(WriteImageFile("fw.bin", ImageWithHeader(0x3000)));
  }
  bool spacePressed = false;
  RunOutcome run = Run(
      [&](CUpgradeDlg& dlg) {
        ASSERT_TRUE(Activate(dlg));
        if (param.mode == Mode::FileWithImage) {
          Item(dlg, IDC_FIRMWARE_FILE)->setFocus();
          QTest::keyClick(TopWindow(dlg), Qt::Key_Space);
        }
        ASSERT_TRUE(dlg.IsItemEnabled(IDC_UPGRADE));
        Item(dlg, IDC_UPGRADE)->setFocus();
        QTest::keyClick(TopWindow(dlg), Qt::Key_Space);
        ASSERT_TRUE(WaitForDone(dlg));
        EXPECT_EQ(dlg.GetFocusItem(), IDOK);
        EXPECT_EQ(QApplication::focusWidget(), Item(dlg, IDOK));
        for (Qt::Key key : kStrayKeys) {
          const WindowSnapshot before = TakeSnapshot(dlg);
          QTest::keyClick(TopWindow(dlg), key);
          QCoreApplication::processEvents();
          EXPECT_EQ(TakeSnapshot(dlg), before) << "key " << key;
        }
        spacePressed = true;
        QTest::keyClick(TopWindow(dlg), Qt::Key_Space);
        // Nothing else ends the window: without the focus on Exit the run is
        // ended by force after its bound and the fixture says so.
      },
      10000);
  EXPECT_TRUE(spacePressed);
  EXPECT_EQ(run.dialogResult, IDOK);
  EXPECT_EQ(run.exitCode, param.fails ? 1 : 0);
}

const AfterWriteCase kAfterWriteCases[] = {
    {"ResourcePass", Mode::Resource, false},
    {"ResourceFail", Mode::Resource, true},
    {"FilePass", Mode::FileWithImage, false},
    {"FileFail", Mode::FileWithImage, true},
};

INSTANTIATE_TEST_SUITE_P(Window, KeyboardAfterTheWrite, ::testing::ValuesIn(kAfterWriteCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- close requests from outside ------------------------------------------

// A window manager's close (its close box or Alt+F4 both arrive as a close
// event on the top-level window) and a program's close() must all be
// refused, leaving everything as it was.
void ExpectCloseRefused(CUpgradeDlg& dlg, const char* phase) {
  SCOPED_TRACE(phase);
  QWidget* widget = platform::testing::DialogWidget(dlg);
  const WindowSnapshot before = TakeSnapshot(dlg);
  ASSERT_TRUE(before.windowShown);
  EXPECT_FALSE(widget->windowHandle()->close());
  QCoreApplication::processEvents();
  EXPECT_FALSE(widget->close());
  QCloseEvent spontaneous;
  QApplication::sendEvent(widget, &spontaneous);
  EXPECT_FALSE(spontaneous.isAccepted());
  QTest::keyClick(widget->windowHandle(), Qt::Key_F4, Qt::AltModifier);
  QTest::keyClick(widget->windowHandle(), Qt::Key_Escape);
  QCoreApplication::processEvents();
  EXPECT_EQ(TakeSnapshot(dlg), before);
}

TEST_F(WindowTest, CloseRequestsAreRefusedInEveryPhaseOfFileMode) {
  auto model = AddController(0x7C60);
  SetFileMode();
  UseWorkerHold();
  ChooseNext(WriteImageFile("fw.bin", ImageWithHeader(0x3000)));
  RunOutcome run = Run([&](CUpgradeDlg& dlg) {
    ASSERT_TRUE(Activate(dlg));
    ExpectCloseRefused(dlg, "choosing, nothing loaded");
    Click(dlg, IDC_FIRMWARE_FILE);
    ExpectCloseRefused(dlg, "choosing, image accepted");
    m_hold.Arm(16 + 40);  // the configuration read, then 40 packets
    Click(dlg, IDC_UPGRADE);
    ASSERT_TRUE(PumpUntil([&] { return m_hold.Holding(); }, 10000));
    ExpectCloseRefused(dlg, "writing");
    EXPECT_TRUE(dlg.IsWriting());
    m_hold.Release();
    ASSERT_TRUE(WaitForDone(dlg));
    ExpectCloseRefused(dlg, "done");
    ClickExit(dlg);
  });
  EXPECT_EQ(run.dialogResult, IDOK);
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(CountReports(*model, 0x0D), 384);
}

TEST_F(WindowTest, CloseRequestsAreRefusedInResourceMode) {
  AddController(0x7C60);
  RunOutcome run = Run([&](CUpgradeDlg& dlg) {
    ASSERT_TRUE(Activate(dlg));
    ExpectCloseRefused(dlg, "choosing");
    ClickExit(dlg);
  });
  EXPECT_EQ(run.dialogResult, IDOK);
}

TEST_F(WindowTest, CloseRequestsAreRefusedWhenTheStoredImageCannotBeLoaded) {
  AddController(0x7C60);
  UseNoStoredImage();
  RunOutcome run = Run([&](CUpgradeDlg& dlg) {
    ASSERT_TRUE(Activate(dlg));
    ExpectCloseRefused(dlg, "nothing to write");
    ClickExit(dlg);
  });
  EXPECT_EQ(run.dialogResult, IDOK);
  EXPECT_EQ(run.exitCode, 1);
}

// ---- bitmaps 140 and 141 --------------------------------------------------

// Light cyan: full green and blue, some red; yellow: full red and green.
bool IsLightCyan(QRgb p) {
  return qGreen(p) == 0xFF && qBlue(p) == 0xFF && qRed(p) >= 0x80 && qRed(p) < 0xFF;
}
bool IsYellow(QRgb p) { return qRed(p) == 0xFF && qGreen(p) == 0xFF && qBlue(p) == 0x00; }

struct BitmapCase {
  int control;
  QRgb letters;  // pure colour, also the frame's
  bool (*isField)(QRgb);
};

void PrintTo(const BitmapCase& c, std::ostream* os) { *os << "control " << c.control; }

class Bitmaps : public WindowTest, public ::testing::WithParamInterface<BitmapCase> {};

TEST_P(Bitmaps, LoadWithTheirSizeAndColours) {
  const BitmapCase param = GetParam();
  AddController(0x7C60);
  Run([&](CUpgradeDlg& dlg) {
    auto* label = qobject_cast<QLabel*>(Item(dlg, param.control));
    ASSERT_NE(label, nullptr);
    const QPixmap pixmap = label->pixmap(Qt::ReturnByValue);
    ASSERT_FALSE(pixmap.isNull()) << "the bitmap resource did not load";
    const QImage image = pixmap.toImage().convertToFormat(QImage::Format_RGB32);
    ASSERT_EQ(image.size(), QSize(62, 30));
    EXPECT_EQ(dlg.GetItemClientRect(param.control).Width(), 62);
    EXPECT_EQ(dlg.GetItemClientRect(param.control).Height(), 30);
    // A thin frame in the letters' colour all round.
    for (int x = 0; x < 62; ++x) {
      EXPECT_EQ(image.pixel(x, 0) & 0xFFFFFF, param.letters & 0xFFFFFF) << "top " << x;
      EXPECT_EQ(image.pixel(x, 29) & 0xFFFFFF, param.letters & 0xFFFFFF) << "bottom " << x;
    }
    for (int y = 0; y < 30; ++y) {
      EXPECT_EQ(image.pixel(0, y) & 0xFFFFFF, param.letters & 0xFFFFFF) << "left " << y;
      EXPECT_EQ(image.pixel(61, y) & 0xFFFFFF, param.letters & 0xFFFFFF) << "right " << y;
    }
    // Inside: the field, with letters in the pure colour.
    int letters = 0, field = 0, other = 0;
    for (int y = 2; y < 28; ++y) {
      for (int x = 2; x < 60; ++x) {
        const QRgb p = image.pixel(x, y) & 0xFFFFFF;
        if (p == (param.letters & 0xFFFFFF))
          ++letters;
        else if (param.isField(p))
          ++field;
        else
          ++other;
      }
    }
    EXPECT_GT(letters, 100);
    EXPECT_GT(field, letters);
    EXPECT_EQ(other, 0);
    ClickExit(dlg);
  });
}

INSTANTIATE_TEST_SUITE_P(Window, Bitmaps,
                         ::testing::Values(BitmapCase{IDC_PASS, qRgb(0x00, 0x00, 0xFF), &IsLightCyan},
                                           BitmapCase{IDC_FAIL, qRgb(0xFF, 0x00, 0x00), &IsYellow}),
                         [](const auto& info) {
                           return info.param.control == IDC_PASS ? "Pass140" : "Fail141";
                         });

}  // namespace
}  // namespace fwtest
