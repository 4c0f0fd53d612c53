/*
 * Keeps the upgrade window's layout as constant data and hands it out by reference, so that
 * CUpgradeDlg and dialog_rc_tool work from the same table. Only the starting layout is here; the
 * dialog hides, moves and enables controls at run time.
 */
#include "ui/dialog_template.h"

#include <array>

namespace {

using platform::ControlKind;
using namespace platform;  // style bits

// The numbers after the text are left, top, width and height. Status and progress share one
// rectangle, as do the Pass and Fail bitmaps, because the dialog shows one of each pair at a time;
// move both together. The last field is the bitmap's id, 0 for other kinds.
constexpr std::array<ControlTemplate, 14> kControls{{
    {IDOK, ControlKind::DefPushButton, "Exit", 197, 104, 60, 16, kTabStop, 0},
    {IDC_SHOW_FULL_PATH, ControlKind::AutoCheckBox, "Show Full File Path", 14, 7, 120, 10, kTabStop, 0},
    {IDC_FILE_PATH, ControlKind::Static, " -", 14, 22, 170, 15, kAlignLeft | kSunken | kVCenter, 0},
    {IDC_FIRMWARE_FILE, ControlKind::PushButton, "Firmware File", 197, 21, 60, 16, kTabStop, 0},
    {IDC_INFO_GROUP, ControlKind::GroupBox, "Firmware File Information", 11, 42, 180, 55, 0, 0},
    {IDC_HWID_LABEL, ControlKind::Static, "HW ID :", 19, 54, 40, 15, kAlignRight | kVCenter, 0},
    {IDC_FIRMWARE_LABEL, ControlKind::Static, "Firmware :", 19, 74, 40, 15, kAlignRight | kVCenter, 0},
    {IDC_HWID, ControlKind::Static, " -", 64, 54, 120, 15, kAlignLeft | kSunken | kVCenter, 0},
    {IDC_FIRMWARE_VERSION, ControlKind::Static, " -", 64, 74, 120, 15, kAlignLeft | kSunken | kVCenter, 0},
    {IDC_UPGRADE, ControlKind::PushButton, "Upgrade", 197, 45, 60, 52, kTabStop, 0},
    {IDC_STATUS, ControlKind::Static, "", 14, 105, 135, 15, kAlignCenter | kSunken | kVCenter, 0},
    {IDC_PROGRESS, ControlKind::Progress, "Progress1", 14, 105, 135, 15, kThinBorder | kSegmented, 0},
    {IDC_PASS, ControlKind::Bitmap, "", 154, 105, 31, 15, 0, IDB_PASS},
    {IDC_FAIL, ControlKind::Bitmap, "", 154, 105, 31, 15, 0, IDB_FAIL},
}};

constexpr DialogTemplate kTemplate{
    IDD_FWUPGRADE_DIALOG, "Firmware Upgrade", 268, 130, "System", 12, kControls};

}  // namespace

const platform::DialogTemplate& UpgradeDialogTemplate() { return kTemplate; }
