// The result of the run: one line in the result log and the exit code.
#pragma once

#include <optional>
#include <string>
#include <vector>

// The process exit code: 0 after a successful firmware write, 1 otherwise.
// Starts at 0 (a run whose window never opened writes no result).
extern int g_nExitCode;

// The key of a run's line from its time text ("_YYYY-MM-DD_hh:mm:ss ", or
// empty when the local time cannot be formed): `prefix` + the text for
// n == 1; for n >= 2 the same with "_" + n before the closing space, e.g.
// "FW_Upgrade_2026-12-18_20:07:21_2 " ("FW_Upgrade_2" without a time
// text). Readers that look for the prefix and the " Pass" / " Fail" value
// read them all alike.
std::string TestLogKey(const std::string& prefix, const std::string& timeText, int n = 1);

// Records the run's result: in section "Test_Log" of the result log
// (g_strLogPath), the key `prefix` + the local time as
// "_YYYY-MM-DD_hh:mm:ss " (just `prefix` when the local time cannot be
// formed) gets the value " Pass" when `result` is nonzero, " Fail" otherwise.
// Every run keeps its line: when an earlier run holds the key already (a run
// in the same second, another controller finishing with it, the repeated
// hour when the clocks go back), this run's key gets the first free number
// (TestLogKey). Concurrent runs take turns through the log's lock
// (platform/profile.h). Then sets g_nExitCode, whether or not the log could
// be written: the exit code is the result that always arrives.
//
// The key written, or nullopt when the line could not be written (the lock
// not had in time, a refused symbolic link, an unwritable log); then
// `whyNot`, when given, says why.
std::optional<std::string> WriteTestLogLine(const std::string& prefix, int result,
                                            std::string* whyNot = nullptr);

// WriteTestLogLine, returning whether the line was written, for a front end
// that can tell its caller the log is missing a run.
bool WriteTestLog(const std::string& prefix, int result);

// One run's result for WriteTestLogLines.
struct TestLogResult {
  std::string prefix;
  int result = 0;
};

// What became of it: the key written, or nullopt and why not.
struct TestLogWritten {
  std::optional<std::string> key;
  std::string whyNot;
};

// WriteTestLogLine for each of `results`, in their order, as one write of
// the log (platform::AddPrivateProfileStrings: one hold of its lock, one
// append and one flush): every line gets the key the calls one after the
// other would give it. g_nExitCode is then the last one's.
std::vector<TestLogWritten> WriteTestLogLines(const std::vector<TestLogResult>& results);
