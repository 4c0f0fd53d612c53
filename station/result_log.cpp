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

namespace {

// The local time as a key's time text: "_YYYY-MM-DD_hh:mm:ss ", or empty
// when it cannot be formed.
std::string TimeText() {
  const std::int64_t now = platform::CurrentTime();
  char text[128] = "";
  std::tm local{};
  if (platform::ToLocalTime(now, local) &&
      std::strftime(text, sizeof text, "_%Y-%m-%d_%H:%M:%S ", &local) == 0) {
    text[0] = '\0';  // the buffer is unspecified when strftime gives nothing
  }
  return text;
}

}  // namespace

std::vector<TestLogWritten> WriteTestLogLines(const std::vector<TestLogResult>& results) {
  const std::string timeText = TimeText();
  std::vector<platform::ProfileAddition> entries;
  entries.reserve(results.size());
  for (const TestLogResult& r : results) {
    const std::string prefix = r.prefix;
    entries.push_back({TestLogKey(prefix, timeText), r.result ? " Pass" : " Fail",
                       [prefix, timeText](int n) { return TestLogKey(prefix, timeText, n); }});
  }
  // A log that cannot be written does not change the result: the exit code
  // below still carries it.
  std::vector<TestLogWritten> written;
  written.reserve(results.size());
  for (platform::ProfileAdded& added : platform::AddPrivateProfileStrings("Test_Log", entries, g_strLogPath))
    written.push_back({std::move(added.key), std::move(added.whyNot)});
  if (!results.empty()) g_nExitCode = results.back().result ? 0 : 1;
  return written;
}

std::optional<std::string> WriteTestLogLine(const std::string& prefix, int result, std::string* whyNot) {
  std::vector<TestLogWritten> written = WriteTestLogLines({{prefix, result}});
  if (!written.front().key && whyNot) *whyNot = written.front().whyNot;
  return written.front().key;
}

bool WriteTestLog(const std::string& prefix, int result) {
  return WriteTestLogLine(prefix, result).has_value();
}
