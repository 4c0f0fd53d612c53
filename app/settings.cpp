/*
 * Looks up the image source in the ini file afresh per call.
 */
#include "app/settings.h"

#include "app/paths.h"
#include "platform/profile.h"

unsigned ReadImageSourceSetting() {
  // The default 1 applies when the key is absent.
  return platform::GetPrivateProfileInt("FW_Upgrade", "LoadFWFromResource", 1, g_strIniPath);
}
