// How an upgrade attempt ended, as the front ends report it: the window's
// status text, the command line's text, and a stable error code with a
// detail for scripts and the run journal.
#pragma once

#include <string>

#include "flow/error_codes.h"
#include "platform/hid.h"

namespace flow {

enum class Failure {
  None,                 // the firmware was written
  NoController,         // no accepted controller at start
  ControllerNotOpened,  // found, but the identification could not open it
  ControllerBusy,       // another program holds the controller
  LockFailed,           // the controller's lock cannot be had (detail: what keeps it); nothing was sent
  NotUpgradable,        // its model has no firmware size
  ResourceLoadFail,     // the stored image is missing or of a refused size
  FileNotAssigned,      // no file was chosen
  OpenFileFail,         // the chosen file cannot be opened
  ReadFileFail,         // the chosen file is too short, or its read failed
  FirmwareNotCorrect,   // the image's header does not name an accepted vendor
  ImageModelMismatch,   // the image is for another model than the controller
  ImageOlder,           // the station refuses an image older than the board ([Policy] Older=refuse)
  NotApproved,          // the image is not on the station's approved list
  ApprovedListRefused,  // the station's approved list cannot be used (detail: why, which line)
  RefusedByGate,        // the station's gate did not answer yes (detail: how it ended, its stderr)
  DeviceNotConnected,   // the worker could not reopen the controller
  DeviceChanged,        // the reopened controller is not the identified one
  ConfigUnstable,       // the configuration read before the write differs from identification's
  WriteFail,            // a firmware packet was not taken
  NotRecorded,          // the station cannot record the run; nothing was written
  NotStarted,           // the window was left without a write
  Inaccessible,         // a controller is attached that this user may not open
  Interrupted,          // a stop signal ended the run before the write (detail: its name)
  NoThread,             // the write's thread could not be started; nothing was sent
  Usage,                // the command line named a controller twice
};

struct Outcome {
  Failure failure = Failure::None;
  // The HID status behind a device failure (Ok otherwise).
  platform::HidStatus status;
  // For a failed write: the packet that was not taken (1-based) of how many.
  int packet = 0;
  int packets = 0;
  // Free text that says more (what differed, which path), may be empty.
  std::string detail;
  // The message, where the failure's own text is not enough (which path
  // was not found among how many); empty: MessageText's own.
  std::string message;

  bool Passed() const { return failure == Failure::None; }
};

// The status text the window shows for a failure; empty for those the
// window never shows (it closes at start instead) and for a pass.
const char* WindowStatusText(Failure failure);

// The command line's message: the window's text where it has one, else a
// sentence of its own. Empty for a pass.
std::string MessageText(const Outcome& outcome);

// The error code of `outcome` (flow/error_codes.h); Error::None for a pass.
Error ErrorOf(const Outcome& outcome);

// Its stable lower-case name for scripts ("device_gone", "packet_refused",
// ...); empty for a pass.
const char* ErrorCode(const Outcome& outcome);

// What the code does not say: "packet 117 of 384", "open: no_access", ...
std::string ErrorDetail(const Outcome& outcome);

}  // namespace flow
