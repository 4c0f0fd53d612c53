// The result of the run: one line in the result log and the exit code.
#pragma once

#include <string>

// The process exit code: 0 after a successful firmware write, 1 otherwise.
// Starts at 0 (a run whose window never opened writes no result).
extern int g_nExitCode;

// Records the run's result: in section "Test_Log" of the result log
// (g_strLogPath), the key `prefix` + the local time as
// "_YYYY-MM-DD_hh:mm:ss " (just `prefix` when the local time cannot be
// formed) gets the value " Pass" when `result` is nonzero, " Fail" otherwise;
// a run in the same second as an earlier one replaces its line. Then sets
// g_nExitCode, whether or not the log could be written: the exit code is
// the result that always arrives. Returns whether the line was written, for
// a front end that can tell its caller the log is missing a run.
bool WriteTestLog(const std::string& prefix, int result);
