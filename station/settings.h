// The program's one setting: where the firmware image comes from.
#pragma once

#include <string>

// "LoadFWFromResource" in section "FW_Upgrade" of the settings file
// (g_strIniPath), 1 when the file, the section or the key is missing. Nonzero
// selects the image stored in the program, zero an image file the operator
// picks. Reads the file on every call; the window calls it once per run.
unsigned ReadImageSourceSetting();

// "RecordFile" in section "FW_Upgrade": where the window records every HID
// call of its run (platform/hid_recorder.h); empty when the key is missing
// or empty, and then nothing is recorded. A relative name is taken beside
// the settings file.
std::string ReadRecordFileSetting();
