/*
 * Words how a run ended for a record, reading only the result field that belongs to that ending;
 * the deadline counts only for a timeout.
 */
#include "platform/process.h"

namespace platform {

std::string ProcessEndText(const ProcessResult& result, std::chrono::milliseconds deadline) {
  switch (result.end) {
    case ProcessResult::End::NotStarted:
      return "not started: " + result.error;
    case ProcessResult::End::Exited:
      return "exit status " + std::to_string(result.exitCode);
    case ProcessResult::End::Signalled:
      return "ended by " + result.signalName;
    case ProcessResult::End::TimedOut: {
      const long long ms = deadline.count();
      std::string seconds = std::to_string(ms / 1000);
      if (ms % 1000) {
        // Adding 1000 keeps leading zeros: for 2050 ms, 1050 becomes "050", then "05", giving
        // "2.05".
        std::string frac = std::to_string(1000 + ms % 1000).substr(1);
        while (!frac.empty() && frac.back() == '0') frac.pop_back();
        seconds += "." + frac;
      }
      return "no answer within " + seconds + " s";
    }
  }
  // Reached only when `end` holds none of the named values, as every case returns.
  return std::string();
}

}  // namespace platform
