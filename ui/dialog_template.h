// Dialog template 139, the upgrade window, as a table: the fourteen
// controls in template order, which is also the tab order.
#pragma once

#include "platform/dialog.h"

inline constexpr int IDD_FWUPGRADE_DIALOG = 139;
inline constexpr int IDB_PASS = 140;
inline constexpr int IDB_FAIL = 141;

inline constexpr int IDC_SHOW_FULL_PATH = 1040;
inline constexpr int IDC_FILE_PATH = 1041;
inline constexpr int IDC_FIRMWARE_FILE = 1042;
inline constexpr int IDC_INFO_GROUP = 1049;
inline constexpr int IDC_HWID_LABEL = 1050;
inline constexpr int IDC_FIRMWARE_LABEL = 1051;
inline constexpr int IDC_HWID = 1043;
inline constexpr int IDC_FIRMWARE_VERSION = 1044;
inline constexpr int IDC_UPGRADE = 1036;
inline constexpr int IDC_STATUS = 1046;
inline constexpr int IDC_PROGRESS = 1045;
inline constexpr int IDC_PASS = 1047;
inline constexpr int IDC_FAIL = 1048;

const platform::DialogTemplate& UpgradeDialogTemplate();
