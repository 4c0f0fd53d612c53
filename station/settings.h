// The program's one setting: where the firmware image comes from.
#pragma once

// "LoadFWFromResource" in section "FW_Upgrade" of the settings file
// (g_strIniPath), 1 when the file, the section or the key is missing. Nonzero
// selects the image stored in the program, zero an image file the operator
// picks. Reads the file on every call; the window calls it once per run.
unsigned ReadImageSourceSetting();
