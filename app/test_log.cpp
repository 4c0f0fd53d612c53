#include "app/test_log.h"

#include <cstdint>
#include <ctime>

#include "app/paths.h"
#include "platform/clock.h"
#include "platform/profile.h"

int g_nExitCode = 0;

bool WriteTestLog(const std::string& prefix, int result) {
  const std::int64_t now = platform::CurrentTime();

  char text[128] = "";
  std::tm local{};
  if (platform::ToLocalTime(now, local) &&
      std::strftime(text, sizeof text, "_%Y-%m-%d_%H:%M:%S ", &local) == 0) {
    text[0] = '\0';  // the buffer is unspecified when strftime gives nothing
  }

  const std::string key = prefix + text;
  const char* value = result ? " Pass" : " Fail";
  // A log that cannot be written does not change the result: the exit code
  // below still carries it.
  const bool written = platform::WritePrivateProfileString("Test_Log", key, value, g_strLogPath);
  g_nExitCode = result ? 0 : 1;
  return written;
}
