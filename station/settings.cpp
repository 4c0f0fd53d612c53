#include "station/settings.h"

#include "platform/profile.h"
#include "station/paths.h"

unsigned ReadImageSourceSetting() {
  return platform::GetSystemPrivateProfileInt("FW_Upgrade", "LoadFWFromResource", 1, g_strIniPath);
}
