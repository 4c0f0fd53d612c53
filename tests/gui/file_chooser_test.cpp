// The open-file request the Firmware File button makes, the filter string
// the file-dialog class turns into (description, pattern) pairs, and the
// toolkit's own chooser with its "*.*" entry, which must list names without
// a dot as the operator expects "All File" to.
#include <QComboBox>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QListView>

#include "tests/gui/window_fixture.h"

namespace fwtest {
namespace {

using platform::IDOK;
using Filters = std::vector<std::pair<std::string, std::string>>;

TEST_F(WindowTest, FirmwareFileAsksForABinFileWithItsTitleFiltersAndFlags) {
  AddController(0x7C60);
  SetFileMode();
  Run([&](CUpgradeDlg& dlg) {
    Click(dlg, IDC_FIRMWARE_FILE);
    ClickExit(dlg);
  });
  ASSERT_EQ(m_chooserRequests.size(), 1u);
  const platform::FileChooserRequest& request = m_chooserRequests[0];
  EXPECT_EQ(request.title, "Load Firmware File");
  EXPECT_EQ(request.filters, (Filters{{"Firmware File (*.bin)", "*.bin"}, {"All File (*.*)", "*.*"}}));
  EXPECT_EQ(request.flags, 6u);
}

struct FilterCase {
  const char* name;
  const char* filter;
  Filters pairs;
};

void PrintTo(const FilterCase& c, std::ostream* os) { *os << c.name; }

class FilterString : public ::testing::TestWithParam<FilterCase> {};

TEST_P(FilterString, BecomesDescriptionPatternPairs) {
  std::optional<platform::FileChooserRequest> seen;
  platform::SetFileChooser([&](const platform::FileChooserRequest& r) -> std::optional<std::string> {
    seen = r;
    return std::string("/x/y.bin");
  });
  platform::CFileDialog dialog(true, nullptr, nullptr, 6, GetParam().filter, nullptr);
  dialog.m_strTitle = "T";
  EXPECT_EQ(dialog.DoModal(), IDOK);
  EXPECT_EQ(dialog.GetPathName(), "/x/y.bin");
  platform::SetFileChooser({});
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->title, "T");
  EXPECT_EQ(seen->filters, GetParam().pairs);
}

INSTANTIATE_TEST_SUITE_P(
    Chooser, FilterString,
    ::testing::Values(FilterCase{"TwoPairs", "A (*.a)|*.a|B|*.*|", {{"A (*.a)", "*.a"}, {"B", "*.*"}}},
                      FilterCase{"NoTrailingBar", "A|*.a|B|*.b", {{"A", "*.a"}, {"B", "*.b"}}},
                      FilterCase{"EndsAtEmptyField", "A|*.a||B|*.b|", {{"A", "*.a"}}},
                      FilterCase{"Empty", "", {}}, FilterCase{"Null", nullptr, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FileChooser, CancelledChooserGivesCancel) {
  platform::SetFileChooser([](const platform::FileChooserRequest&) { return std::optional<std::string>(); });
  platform::CFileDialog dialog(true, nullptr, nullptr, 6, "A|*.a|", nullptr);
  EXPECT_EQ(dialog.DoModal(), platform::IDCANCEL);
  EXPECT_EQ(dialog.GetPathName(), "");
  platform::SetFileChooser({});
}

// ---- the toolkit's chooser ----------------------------------------------------

// Names the chooser's list shows for the folder it is in.
QStringList Listed(QFileDialog* fd) {
  QStringList names;
  auto* view = fd->findChild<QListView*>(QStringLiteral("listView"));
  if (!view || !view->model()) return names;
  const QModelIndex root = view->rootIndex();
  for (int r = 0; r < view->model()->rowCount(root); ++r)
    names << view->model()->index(r, 0, root).data().toString();
  names.sort();
  return names;
}

// Driven through its own API and its filter box, never its name field, and
// bounded by a watchdog that rejects it should anything stall.
TEST_F(WindowTest, ToolkitChooserListsNamesWithoutADotUnderAllFiles) {
  AddController(0x7C60);
  SetFileMode();
  std::filesystem::create_directories(m_dir / "images");
  WriteImageFile("images/fw.bin", ImageWithHeader(0x3000));
  const std::string dotless = WriteImageFile("images/firmware", ImageWithHeader(0x3000));
  WriteImageFile("images/notes.txt", {1, 2, 3});
  platform::SetFileChooser({});  // the real one
  bool watchdogFired = false;
  bool driven = false;
  RunOutcome run = Run([&](CUpgradeDlg& dlg) {
    QTimer watchdog;
    watchdog.setSingleShot(true);
    QObject::connect(&watchdog, &QTimer::timeout, [&] {
      watchdogFired = true;
      for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* fd = qobject_cast<QFileDialog*>(w)) fd->reject();
    });
    watchdog.start(10000);
    QTimer::singleShot(0, [&] {
      QFileDialog* fd = nullptr;
      ASSERT_TRUE(PumpUntil(
          [&] {
            fd = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            return fd != nullptr && fd->isVisible();
          },
          5000));
      EXPECT_EQ(fd->windowTitle(), QStringLiteral("Load Firmware File"));
      EXPECT_TRUE(fd->testOption(QFileDialog::DontUseNativeDialog));
      EXPECT_EQ(fd->fileMode(), QFileDialog::ExistingFile);
      EXPECT_EQ(fd->nameFilters(), (QStringList{"Firmware File (*.bin)", "All File (*.*)"}));
      EXPECT_EQ(fd->selectedNameFilter(), QStringLiteral("Firmware File (*.bin)"));
      auto* model = fd->findChild<QFileSystemModel*>();
      ASSERT_NE(model, nullptr);
      EXPECT_EQ(model->nameFilters(), QStringList{"*.bin"});

      fd->setDirectory(QString::fromStdString((m_dir / "images").string()));
      EXPECT_TRUE(PumpUntil([&] { return Listed(fd) == QStringList{"fw.bin"}; }, 5000))
          << Listed(fd).join(',').toStdString();

      // The operator picks the second entry in the filter box.
      auto* combo = fd->findChild<QComboBox*>(QStringLiteral("fileTypeCombo"));
      ASSERT_NE(combo, nullptr);
      QTest::keyClick(combo, Qt::Key_Down);
      EXPECT_EQ(combo->currentText(), QStringLiteral("All File (*.*)"));
      EXPECT_EQ(model->nameFilters(), QStringList{"*"});
      EXPECT_TRUE(PumpUntil(
          [&] {
            return Listed(fd) == (QStringList{"firmware", "fw.bin", "notes.txt"});
          },
          5000))
          << Listed(fd).join(',').toStdString();

      // Picked in the list, as a click would (selectFile leaves a focused
      // name field alone).
      auto* view = fd->findChild<QListView*>(QStringLiteral("listView"));
      QModelIndex pick;
      for (int r = 0; r < view->model()->rowCount(view->rootIndex()); ++r) {
        const QModelIndex i = view->model()->index(r, 0, view->rootIndex());
        if (i.data().toString() == QStringLiteral("firmware")) pick = i;
      }
      ASSERT_TRUE(pick.isValid());
      view->setCurrentIndex(pick);
      EXPECT_EQ(fd->selectedFiles(), QStringList{QString::fromStdString(dotless)});
      static_cast<QDialog*>(fd)->accept();  // the dialog's own accept, as its Open button does
      driven = true;
    });
    Click(dlg, IDC_FIRMWARE_FILE);  // returns when the chooser has ended
    watchdog.stop();
    EXPECT_TRUE(dlg.IsItemEnabled(IDC_UPGRADE));
    EXPECT_EQ(dlg.m_strFilePath, dotless);
    EXPECT_EQ(dlg.GetItemText(IDC_FILE_PATH), "firmware");
    ClickExit(dlg);
  });
  EXPECT_FALSE(watchdogFired) << "the chooser had to be rejected by the watchdog";
  EXPECT_TRUE(driven);
  EXPECT_EQ(run.dialogResult, IDOK);
}

}  // namespace
}  // namespace fwtest
