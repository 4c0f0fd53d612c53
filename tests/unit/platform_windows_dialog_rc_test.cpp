// The resource script the Windows build compiles for template 139: the
// system's dialog manager builds the window from it, so it must say what
// the table says, control for control.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "platform/windows/dialog_rc.h"
#include "ui/dialog_template.h"

namespace {

// Both tests generate a resource script as one string from a dialog template and compare its text
// exactly. The first takes the real template 139, splits the script into lines with this helper,
// and checks header, controls, control order and bitmap entries. The second feeds a small handmade
// template to pin down quote escaping. The helper drops each newline but keeps leading spaces, so
// expected lines carry their two-space indent and no line end.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(DialogResourceScript, Template139ControlForControl) {
  const platform::DialogTemplate& tpl = UpgradeDialogTemplate();
  const std::string rc = platform::win::DialogResourceScript(tpl, "/res");
  const std::vector<std::string> lines = Lines(rc);

  EXPECT_NE(rc.find("139 DIALOGEX 0, 0, 268, 130\n"), std::string::npos) << rc;
  EXPECT_NE(rc.find("CAPTION \"Firmware Upgrade\"\n"), std::string::npos);
  EXPECT_NE(rc.find("FONT 12, \"System\""), std::string::npos);
  // No system menu, so no close box: the window cannot be closed from outside.
  EXPECT_EQ(rc.find("WS_SYSMENU"), std::string::npos);

  // The id only labels a failure; the match is made on the line alone.
  struct Want {
    int id;
    const char* line;
  };
  const Want wants[] = {
      {platform::IDOK,
       "  CONTROL \"Exit\", 1, \"Button\", BS_DEFPUSHBUTTON | WS_TABSTOP | WS_CHILD | WS_VISIBLE, 197, 104, "
       "60, 16"},
      {IDC_SHOW_FULL_PATH,
       "  CONTROL \"Show Full File Path\", 1040, \"Button\", BS_AUTOCHECKBOX | WS_TABSTOP | WS_CHILD | "
       "WS_VISIBLE, 14, "
       "7, 120, 10"},
      {IDC_HWID_LABEL,
       "  CONTROL \"HW ID :\", 1050, \"Static\", SS_RIGHT | SS_CENTERIMAGE | SS_NOPREFIX | WS_CHILD | "
       "WS_VISIBLE, 19, "
       "54, 40, 15"},
      {IDC_STATUS,
       "  CONTROL \"\", 1046, \"Static\", SS_CENTER | SS_SUNKEN | SS_CENTERIMAGE | SS_NOPREFIX | WS_CHILD | "
       "WS_VISIBLE, "
       "14, 105, 135, 15"},
      {IDC_PROGRESS,
       "  CONTROL \"Progress1\", 1045, \"msctls_progress32\", WS_BORDER | WS_CHILD | WS_VISIBLE, 14, 105, "
       "135, 15"},
      {IDC_PASS, "  CONTROL 140, 1047, \"Static\", SS_BITMAP | WS_CHILD | WS_VISIBLE, 154, 105, 31, 15"},
      {IDC_FAIL, "  CONTROL 141, 1048, \"Static\", SS_BITMAP | WS_CHILD | WS_VISIBLE, 154, 105, 31, 15"},
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(w.id);
    // Whole lines are compared, so a missing style or an extra trailing field fails too.
    EXPECT_NE(std::find(lines.begin(), lines.end(), w.line), lines.end()) << rc;
  }

  // Every control once, in template order (the tab order).
  std::vector<int> ids;
  for (const std::string& line : lines) {
    if (line.rfind("  CONTROL ", 0) != 0) continue;
    // The first ", " ends the text or bitmap number, and the ID follows: "CONTROL 140, 1047, ..."
    // gives 1047, as stoi stops at the next comma. This holds only while no control text contains
    // ", " itself.
    const std::size_t comma = line.find(", ");
    ids.push_back(std::stoi(line.substr(comma + 2)));
  }
  std::vector<int> want;
  for (const platform::ControlTemplate& c : tpl.controls) want.push_back(c.id);
  // Comparing the vectors catches a missing, repeated, extra or reordered control, including any
  // not listed above.
  EXPECT_EQ(ids, want);

  // The leading newline ties the number to the start of a line.
  EXPECT_NE(rc.find("\n140 BITMAP \"/res/140.bmp\"\n"), std::string::npos);
  EXPECT_NE(rc.find("\n141 BITMAP \"/res/141.bmp\"\n"), std::string::npos);
}

TEST(DialogResourceScript, QuotesInTextsAreDoubled) {
  const platform::ControlTemplate controls[] = {
      {7, platform::ControlKind::PushButton, "say \"hi\"", 1, 2, 3, 4, 0, 0},
  };
  const platform::DialogTemplate tpl{5, "a \"b\"", 10, 20, "System", 12, controls};
  const std::string rc = platform::win::DialogResourceScript(tpl, "x");
  // The three closing quotes are the doubled inner one plus the one that ends the string.
  EXPECT_NE(rc.find("CAPTION \"a \"\"b\"\"\"\n"), std::string::npos) << rc;
  EXPECT_NE(
      rc.find(
          "  CONTROL \"say \"\"hi\"\"\", 7, \"Button\", BS_PUSHBUTTON | WS_CHILD | WS_VISIBLE, 1, 2, 3, 4\n"),
      std::string::npos)
      << rc;
  // With no bitmap control, neither a bitmap entry nor the SS_BITMAP style may appear.
  EXPECT_EQ(rc.find("BITMAP"), std::string::npos);
}

}  // namespace
