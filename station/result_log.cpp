#include "station/result_log.h"

#include <cstdint>
#include <ctime>

#include "platform/clock.h"
#include "platform/profile.h"
#include "station/paths.h"

int g_nExitCode = 0;

std::string TestLogKey(const std::string& prefix, const std::string& timeText, int n) {
  if (n <= 1) return prefix + timeText;
  const std::string number = "_" + std::to_string(n);
  // The time text ends in the space that frames the '='; the number goes
  // before it.
  if (!timeText.empty() && timeText.back() == ' ') {
    return prefix + timeText.substr(0, timeText.size() - 1) + number + " ";
  }
  return prefix + timeText + number;
}

std::optional<std::string> WriteTestLogLine(const std::string& prefix, int result, std::string* whyNot) {
  const std::int64_t now = platform::CurrentTime();

  char text[128] = "";
  std::tm local{};
  if (platform::ToLocalTime(now, local) &&
      std::strftime(text, sizeof text, "_%Y-%m-%d_%H:%M:%S ", &local) == 0) {
    text[0] = '\0';  // the buffer is unspecified when strftime gives nothing
  }
  const std::string timeText = text;

  const char* value = result ? " Pass" : " Fail";
  // A log that cannot be written does not change the result: the exit code
  // below still carries it.
  std::optional<std::string> written = platform::AddPrivateProfileString(
      "Test_Log", TestLogKey(prefix, timeText), value, g_strLogPath,
      [&](int n) { return TestLogKey(prefix, timeText, n); }, whyNot);
  g_nExitCode = result ? 0 : 1;
  return written;
}

bool WriteTestLog(const std::string& prefix, int result) {
  return WriteTestLogLine(prefix, result).has_value();
}
