// The path shown in control 1041: the full path when the check box is
// ticked, otherwise the part after the last separator of the system's
// paths. This window runs on Linux, where only '/' separates and a
// backslash is part of a name; the search walks whole characters of the
// process code page (which matters where '\\' separates: the 0x5C trail byte
// of a double-byte character is no separator, see the mbcs tests).
#include <clocale>
#include <cstdlib>

#include "tests/gui/window_fixture.h"

namespace fwtest {
namespace {

struct PathCase {
  const char* name;
  std::string path;
  std::string unticked;  // ticked always shows the whole path
};

const PathCase kPathCases[] = {
    {"NoFile", "", ""},
    {"NoSeparator", "fw.bin", "fw.bin"},
    {"Backslashes", "C:\\Station\\fw.bin", "C:\\Station\\fw.bin"},
    {"BackslashInAName", "/data/fw\\v2.bin", "fw\\v2.bin"},
    {"Slashes", "/home/line/fw.bin", "fw.bin"},
    {"EndsInBackslash", "C:\\Station\\", "C:\\Station\\"},
    {"EndsInSlash", "/home/line/", ""},
    {"OnlyABackslash", "\\", "\\"},
    {"SlashAfterBackslash", "C:\\Station/sub/fw.bin", "fw.bin"},
    {"BackslashAfterSlash", "/home/line\\sub\\fw.bin", "line\\sub\\fw.bin"},
    {"SpacesKept", "/Line 2/ my fw .bin", " my fw .bin"},
};

void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }

class ShownPath : public WindowTest, public ::testing::WithParamInterface<PathCase> {};

// Straight through UpdateShownPath, and through the check box's command,
// which also refreshes 1041.
TEST_P(ShownPath, FollowsTheRule) {
  const PathCase& c = GetParam();
  AddController(0x7C60);
  SetFileMode();
  Run([&](CUpgradeDlg& dlg) {
    dlg.m_strFilePath = c.path;
    dlg.UpdateShownPath();
    EXPECT_EQ(dlg.m_strShownPath, c.unticked);
    EXPECT_EQ(dlg.GetItemText(IDC_FILE_PATH), "") << "UpdateShownPath itself does not refresh";
    dlg.SetCheck(IDC_SHOW_FULL_PATH, 1);
    dlg.UpdateShownPath();
    EXPECT_EQ(dlg.m_strShownPath, c.path);

    // The box ticks itself before its command runs.
    dlg.SetCheck(IDC_SHOW_FULL_PATH, 0);
    Click(dlg, IDC_SHOW_FULL_PATH);
    EXPECT_EQ(dlg.GetCheck(IDC_SHOW_FULL_PATH), 1);
    EXPECT_EQ(dlg.GetItemText(IDC_FILE_PATH), c.path);
    Click(dlg, IDC_SHOW_FULL_PATH);
    EXPECT_EQ(dlg.GetCheck(IDC_SHOW_FULL_PATH), 0);
    EXPECT_EQ(dlg.GetItemText(IDC_FILE_PATH), c.unticked);
    EXPECT_EQ(dlg.m_strFilePath, c.path) << "the command changes nothing but the display";
    ClickExit(dlg);
  });
}

INSTANTIATE_TEST_SUITE_P(Window, ShownPath, ::testing::ValuesIn(kPathCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The real window, with the chooser's answers.
TEST_F(WindowTest, CheckBoxWithoutAFileShowsNothing) {
  AddController(0x7C60);
  SetFileMode();
  Run([&](CUpgradeDlg& dlg) {
    for (int i = 0; i < 3; ++i) {
      Click(dlg, IDC_SHOW_FULL_PATH);
      EXPECT_EQ(dlg.GetItemText(IDC_FILE_PATH), "");
      EXPECT_FALSE(dlg.IsItemEnabled(IDC_UPGRADE));
    }
    ClickExit(dlg);
  });
}

TEST_F(WindowTest, ChosenSlashPathShowsItsFileNameOrTheWholePath) {
  AddController(0x7C60);
  SetFileMode();
  const std::string path = WriteImageFile("line fw.bin", ImageWithHeader(0x3000));
  ChooseNext(path);
  Run([&](CUpgradeDlg& dlg) {
    Click(dlg, IDC_FIRMWARE_FILE);
    EXPECT_EQ(dlg.GetItemText(IDC_FILE_PATH), "line fw.bin");
    Click(dlg, IDC_SHOW_FULL_PATH);
    EXPECT_EQ(dlg.GetItemText(IDC_FILE_PATH), path);
    Click(dlg, IDC_SHOW_FULL_PATH);
    EXPECT_EQ(dlg.GetItemText(IDC_FILE_PATH), "line fw.bin");
    ClickExit(dlg);
  });
}

// A name that holds backslashes (legal on Linux) is one name.
TEST_F(WindowTest, ChosenNameWithBackslashesIsShownWhole) {
  AddController(0x7C60);
  SetFileMode();
  const std::string path = WriteImageFile("Station\\Line 2\\fw.bin", ImageWithHeader(0x3000));
  ChooseNext(path);
  Run([&](CUpgradeDlg& dlg) {
    // Ticked before the file comes: the load shows the whole path at once.
    Click(dlg, IDC_SHOW_FULL_PATH);
    Click(dlg, IDC_FIRMWARE_FILE);
    EXPECT_EQ(dlg.GetItemText(IDC_FILE_PATH), path);
    Click(dlg, IDC_SHOW_FULL_PATH);
    EXPECT_EQ(dlg.GetItemText(IDC_FILE_PATH), "Station\\Line 2\\fw.bin");
    ClickExit(dlg);
  });
}

TEST_F(WindowTest, ChosenPathWithoutSeparatorIsShownWhole) {
  AddController(0x7C60);
  SetFileMode();
  WriteImageFile("fw.bin", ImageWithHeader(0x3000));
  const std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(m_dir);
  ChooseNext("fw.bin");
  Run([&](CUpgradeDlg& dlg) {
    Click(dlg, IDC_FIRMWARE_FILE);
    EXPECT_TRUE(dlg.IsItemEnabled(IDC_UPGRADE));
    EXPECT_EQ(dlg.GetItemText(IDC_FILE_PATH), "fw.bin");
    Click(dlg, IDC_SHOW_FULL_PATH);
    EXPECT_EQ(dlg.GetItemText(IDC_FILE_PATH), "fw.bin");
    ClickExit(dlg);
  });
  std::filesystem::current_path(previous);
}

// ---- a double-byte code page ------------------------------------------------

// GBK: lead bytes 0x81..0xFE, trail bytes 0x40..0xFE, so 0x5C ('\\') can be
// the second byte of a character, e.g. 0x95 0x5C. The locale is compiled
// once into a folder of our own (nothing is installed on the system).
class DoubleByteShownPath : public WindowTest {
 protected:
  static void SetUpTestSuite() {
    s_localeDir =
        std::filesystem::temp_directory_path() / ("fwupgrade-gui-locale-" + std::to_string(::getpid()));
    std::filesystem::create_directories(s_localeDir);
    const std::string command =
        "localedef -f GBK -i zh_CN " + (s_localeDir / "zh_CN.GBK").string() + " >/dev/null 2>&1";
    const int rc = std::system(command.c_str());
    s_made = rc != -1 && std::filesystem::exists(s_localeDir / "zh_CN.GBK" / "LC_CTYPE");
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    std::filesystem::remove_all(s_localeDir, ec);
  }
  void SetUp() override {
    WindowTest::SetUp();
    if (!s_made) GTEST_SKIP() << "localedef could not make zh_CN.GBK (package locales, /usr/share/i18n)";
    m_previous = std::setlocale(LC_CTYPE, nullptr);
    const char* oldLocPath = std::getenv("LOCPATH");
    m_oldLocPath = oldLocPath ? std::optional<std::string>(oldLocPath) : std::nullopt;
    ::setenv("LOCPATH", s_localeDir.c_str(), 1);
    if (std::setlocale(LC_CTYPE, "zh_CN.GBK") == nullptr) {
      RestoreLocale();
      GTEST_SKIP() << "setlocale(LC_CTYPE, \"zh_CN.GBK\") failed with LOCPATH=" << s_localeDir;
    }
    m_switched = true;
    // The character this is all about really is one character here.
    ASSERT_EQ(std::mblen("\x95\x5C", 2), 2);
  }
  void TearDown() override {
    if (m_switched) RestoreLocale();
    WindowTest::TearDown();
  }
  void RestoreLocale() {
    std::setlocale(LC_CTYPE, m_previous.c_str());
    if (m_oldLocPath)
      ::setenv("LOCPATH", m_oldLocPath->c_str(), 1);
    else
      ::unsetenv("LOCPATH");
  }

  static inline std::filesystem::path s_localeDir;
  static inline bool s_made = false;
  std::string m_previous;
  std::optional<std::string> m_oldLocPath;
  bool m_switched = false;
};

struct DoubleByteCase {
  const char* name;
  std::string path;
  std::string unticked;
};

const DoubleByteCase kDoubleByteCases[] = {
    // Only '/' separates: a trail byte 0x5C, like a backslash, is part of the name.
    {"TrailByteInName", "/srv/Tools/\x95\x5C.bin", "\x95\x5C.bin"},
    {"TrailByteLast", "/srv/Tools/\x95\x5C", "\x95\x5C"},
    {"TrailByteInFolder", "/srv/\x95\x5C/fw.bin", "fw.bin"},
    {"OnlyTrailBytes", "\x95\x5C\x95\x5C", "\x95\x5C\x95\x5C"},
    {"SlashBeforeIt", "/srv/\x95\x5C.bin", "\x95\x5C.bin"},
};

TEST_F(DoubleByteShownPath, TrailBytesAreNoSeparators) {
  AddController(0x7C60);
  SetFileMode();
  Run([&](CUpgradeDlg& dlg) {
    for (const DoubleByteCase& c : kDoubleByteCases) {
      SCOPED_TRACE(c.name);
      dlg.m_strFilePath = c.path;
      dlg.SetCheck(IDC_SHOW_FULL_PATH, 0);
      dlg.UpdateShownPath();
      EXPECT_EQ(dlg.m_strShownPath, c.unticked);
      dlg.SetCheck(IDC_SHOW_FULL_PATH, 1);
      dlg.UpdateShownPath();
      EXPECT_EQ(dlg.m_strShownPath, c.path);
    }
    ClickExit(dlg);
  });
}

// A file whose name ends in that character, chosen in the real window.
TEST_F(DoubleByteShownPath, ChosenFileIsSplitBeforeTheDoubleByteCharacter) {
  AddController(0x7C60);
  SetFileMode();
  const std::string path = WriteImageFile("Tools \x95\x5C.bin", ImageWithHeader(0x3000));
  ChooseNext(path);
  Run([&](CUpgradeDlg& dlg) {
    Click(dlg, IDC_FIRMWARE_FILE);
    EXPECT_TRUE(dlg.IsItemEnabled(IDC_UPGRADE));
    EXPECT_EQ(dlg.m_strShownPath, "Tools \x95\x5C.bin");
    EXPECT_EQ(dlg.m_strFilePath, path);
    // The control itself is not checked here: Qt 6 takes every 8-bit text as
    // UTF-8 on Linux whatever the C library's code page, so a GBK name is
    // drawn with a replacement character.
    ClickExit(dlg);
  });
}

// A backslash never separates on Linux, whatever the code page.
TEST_F(WindowTest, SingleByteCodePageKeepsBackslashesInTheName) {
  AddController(0x7C60);
  SetFileMode();
  Run([&](CUpgradeDlg& dlg) {
    dlg.m_strFilePath = "/srv/Tools\\\x95\x5C.bin";
    dlg.UpdateShownPath();
    EXPECT_EQ(dlg.m_strShownPath, "Tools\\\x95\x5C.bin");
    ClickExit(dlg);
  });
}

}  // namespace
}  // namespace fwtest
