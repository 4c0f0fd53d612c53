/*
 * Turns a dialog template table into resource-script text by string building alone, with no
 * Windows call and no file access. The entry point writes the dialog header, then one CONTROL
 * statement per table entry in table order, taking class, style and box from the helpers. Bitmap
 * ids are gathered on the way and become resource lines after END. Nothing is kept between calls,
 * so the same table and folder give the same script.
 */
#include "platform/windows/dialog_rc.h"

#include <set>
#include <string>

namespace platform::win {

namespace {

// A resource-script string: quotes doubled, as rc and windres read them.
std::string Quoted(const char* text) {
  std::string out = "\"";
  // A null text counts as empty and yields a bare pair of quotes. The text say "hi" comes out as
  // "say ""hi""".
  for (const char* p = text ? text : ""; *p != '\0'; ++p) {
    if (*p == '"') out += '"';
    out += *p;
  }
  return out + "\"";
}

std::string Box(const ControlTemplate& c) {
  return std::to_string(c.x) + ", " + std::to_string(c.y) + ", " + std::to_string(c.cx) + ", " +
         std::to_string(c.cy);
}

std::string StyleOf(const ControlTemplate& c) {
  std::string style;
  auto add = [&style](const char* bit) { style += std::string(style.empty() ? "" : " | ") + bit; };
  switch (c.kind) {
    case ControlKind::DefPushButton:
      add("BS_DEFPUSHBUTTON");
      break;
    case ControlKind::PushButton:
      add("BS_PUSHBUTTON");
      break;
    case ControlKind::AutoCheckBox:
      add("BS_AUTOCHECKBOX");
      break;
    case ControlKind::GroupBox:
      add("BS_GROUPBOX");
      break;
    case ControlKind::Static:
      // Right wins if both alignment bits are set, and left is the fallback. Right-aligned and
      // sunken gives SS_RIGHT | SS_SUNKEN | SS_NOPREFIX.
      add((c.style & kAlignRight) ? "SS_RIGHT" : (c.style & kAlignCenter) ? "SS_CENTER" : "SS_LEFT");
      if (c.style & kSunken) add("SS_SUNKEN");
      if (c.style & kVCenter) add("SS_CENTERIMAGE");
      // Without this a & in the text would vanish and underline the next character.
      add("SS_NOPREFIX");
      break;
    case ControlKind::Progress:
      if (c.style & kThinBorder) add("WS_BORDER");
      if (!(c.style & kSegmented)) add("PBS_SMOOTH");
      break;
    case ControlKind::Bitmap:
      add("SS_BITMAP");
      break;
  }
  if (c.style & kTabStop) add("WS_TABSTOP");
  return style;
}

const char* ClassOf(ControlKind kind) {
  switch (kind) {
    case ControlKind::Static:
    case ControlKind::Bitmap:
      return "\"Static\"";
    case ControlKind::Progress:
      return "\"msctls_progress32\"";
    // Push buttons, check boxes and group boxes share one window class; only their BS_ style tells
    // them apart.
    default:
      return "\"Button\"";
  }
}

}  // namespace

std::string DialogResourceScript(const DialogTemplate& dialog, const std::string& bitmapFolder) {
  std::string rc = "#include <windows.h>\n#include <commctrl.h>\n\n";
  // No system menu: the window has no close box and cannot be closed from
  // outside; only its own Exit button ends it.
  rc += std::to_string(dialog.id) + " DIALOGEX 0, 0, " + std::to_string(dialog.cx) + ", " +
        std::to_string(dialog.cy) + "\n";
  rc += "STYLE DS_MODALFRAME | DS_SETFONT | DS_CENTER | WS_POPUP | WS_CAPTION\n";
  rc += "CAPTION " + Quoted(dialog.caption) + "\n";
  rc += "FONT " + std::to_string(dialog.pointSize) + ", " + Quoted(dialog.fontFace) + ", 400, 0, 0x1\n";
  rc += "BEGIN\n";
  // A set, because a resource may be defined only once: pictures showing 7, 5 and 7 give one line
  // for 5, then one for 7.
  std::set<int> bitmaps;
  for (const ControlTemplate& c : dialog.controls) {
    // A bitmap picture names its bitmap by number in place of a text.
    const std::string text = c.kind == ControlKind::Bitmap ? std::to_string(c.bitmapId) : Quoted(c.text);
    rc += "  CONTROL " + text + ", " + std::to_string(c.id) + ", " + ClassOf(c.kind) + ", " + StyleOf(c) +
          " | WS_CHILD | WS_VISIBLE, " + Box(c) + "\n";
    if (c.kind == ControlKind::Bitmap) bitmaps.insert(c.bitmapId);
  }
  rc += "END\n";
  for (const int id : bitmaps)
    rc += "\n" + std::to_string(id) + " BITMAP " +
          Quoted((bitmapFolder + "/" + std::to_string(id) + ".bmp").c_str());
  // Each BITMAP line starts with its newline, so the last one still needs an end.
  if (!bitmaps.empty()) rc += "\n";
  return rc;
}

}  // namespace platform::win
