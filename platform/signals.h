// The requests to end that a program gets from outside: SIGINT (Ctrl+C),
// SIGTERM (kill, a service manager, a station's timeout) and SIGHUP (the
// terminal or the session went away).
//
// An interrupted firmware write leaves a controller half-flashed, so no
// front end may simply die on these. The watch turns each signal into a call
// on an ordinary thread, where the program may lock, print, post to its
// window or end the process itself, and keeps a flag that a loop can poll.
//
//   platform::StartSignalWatch([](platform::StopSignal s) { ... });
//   ...
//   if (platform::SignalArrived()) ...
//   platform::StopSignalWatch();
#pragma once

#include <functional>

namespace platform {

enum class StopSignal { Interrupt, Terminate, Hangup };

// "SIGINT", "SIGTERM" or "SIGHUP".
const char* SignalName(StopSignal signal);

using SignalCallback = std::function<void(StopSignal)>;

// Installs handlers for the three signals and starts the watch thread, which
// calls `callback` once for every signal received, in arrival order, never
// in signal context. A signal the process was started with ignored (nohup,
// a background job of a shell script) stays ignored. False when a watch is
// already running or the handlers could not be set up; nothing is changed
// then. An empty callback only sets the flag below.
bool StartSignalWatch(SignalCallback callback);

// Ends the watch: puts back the dispositions the three signals had before
// and waits for the watch thread (and a callback in progress) to finish.
// Never call it from the callback. Harmless when no watch runs.
void StopSignalWatch();

// True once any of the three signals arrived since the watch started.
// Safe from any thread, cheap enough for a polling loop.
bool SignalArrived();

// The first signal that arrived; meaningful only when SignalArrived().
StopSignal FirstSignal();

// Writes to a pipe or socket whose reader has gone then fail with an error
// instead of ending the process (SIGPIPE), so a station script that stops
// reading the output cannot kill a write in progress.
void IgnoreBrokenPipe();

// Puts any of the standard descriptors 0, 1 and 2 that the process was
// started without on /dev/null, so that no pipe, socket or device opened
// later lands there and receives the program's own output. The watch does
// it before making its pipe; a program calls it first thing when libraries
// it starts open descriptors before that (the window toolkit does).
void HoldStandardDescriptors();

}  // namespace platform
