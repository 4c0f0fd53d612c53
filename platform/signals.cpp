// What every system's stop-signal watch shares: the signals' names.
#include "platform/signals.h"

namespace platform {

const char* SignalName(StopSignal signal) {
  switch (signal) {
    case StopSignal::Interrupt:
      return "SIGINT";
    case StopSignal::Hangup:
      return "SIGHUP";
    case StopSignal::Terminate:
      break;
  }
  return "SIGTERM";
}

}  // namespace platform
