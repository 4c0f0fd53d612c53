// The table of error codes: every code that a run's text, its JSON, the
// journal line or a refusal can carry, with what it means and the exit
// status the command line ends with. The enum below, fwupgrade-cli --help's
// list, and (checked by flow_error_codes_test, which prints the lines to
// paste) the lists of the manual page and the README all come from it.
//
// To add a code: a row here (the code's name in lower case with
// underscores, as scripts read it), the Failure or status that leads to it
// in flow/outcome.cpp, then run flow_error_codes_test and paste what it
// prints into the README and doc/man/fwupgrade-cli.1.in.
#pragma once

#include <cstddef>
#include <string_view>

// X(Enum, "code", exit status, "meaning"): one row per code.
#define FW_ERROR_CODES(X)                                                                                   \
  X(Usage, "usage", 2,                                                                                      \
    "the command line was not understood (also a controller named twice with --all); nothing done or "      \
    "logged")                                                                                               \
  X(SeveralControllers, "several_controllers", 2,                                                           \
    "several accepted controllers and neither --device nor --first; nothing done or logged")                \
  X(NoController, "no_controller", 1,                                                                       \
    "no accepted controller attached (or none at --device, with the --serial or the --port)")               \
  X(NoAccess, "no_access", 1,                                                                               \
    "a controller is there but this user may not open it: install the udev rule, or join its group")        \
  X(DeviceBusy, "device_busy", 1, "another program is using the controller; nothing was sent")              \
  X(LockFailed, "lock_failed", 1,                                                                           \
    "the controller's lock cannot be taken (detail: what holds the lock's name); nothing was sent")         \
  X(OpenFailed, "open_failed", 1, "the controller could not be opened otherwise")                           \
  X(NotUpgradable, "not_upgradable", 1, "the controller's model takes no firmware")                         \
  X(StoredImageFailed, "stored_image_failed", 1, "the image stored in the program cannot be loaded")        \
  X(FileNotAssigned, "file_not_assigned", 1, "--image was given an empty path")                             \
  X(FileOpenFailed, "file_open_failed", 1, "the image file cannot be opened")                               \
  X(FileReadFailed, "file_read_failed", 1, "the image file is too short or cannot be read")                 \
  X(ImageNotAccepted, "image_not_accepted", 1, "the image's header names no accepted vendor")               \
  X(ImageModelMismatch, "image_model_mismatch", 1, "the image is for another model (see --force)")          \
  X(ImageOlder, "image_older", 1,                                                                           \
    "the image is older than the controller's firmware and the station refuses that ([Policy] "             \
    "Older=refuse; see --allow-older); nothing was sent")                                                   \
  X(ImageNotApproved, "image_not_approved", 1,                                                              \
    "the image's SHA-256 is not on the station's approved list ([Policy] ApprovedImages); nothing was "     \
    "sent")                                                                                                 \
  X(ApprovedListRefused, "approved_list_bad", 1,                                                            \
    "the station's approved list cannot be used (detail: why, or which line is malformed); nothing was "    \
    "sent")                                                                                                 \
  X(RefusedByGate, "refused_by_gate", 1,                                                                    \
    "the station's gate (--gate, [Policy] Gate) did not end with status 0 within its deadline, or may not " \
    "run (detail: how it ended and its first line of standard error); nothing was sent")                    \
  X(DeviceNotConnected, "device_not_connected", 1, "the controller could not be reopened for the write")    \
  X(DeviceChanged, "device_changed", 1, "the reopened controller is not the identified one")                \
  X(ConfigUnstable, "config_unstable", 1,                                                                   \
    "the configuration read before the write differs from identification's (detail: where), so its "        \
    "calibration cannot be trusted; nothing was sent")                                                      \
  X(DeviceGone, "device_gone", 1, "the controller went away during the write (detail: the packet)")         \
  X(PacketRefused, "packet_refused", 1, "the controller refused a packet (detail: which)")                  \
  X(TimedOut, "timed_out", 1,                                                                               \
    "the controller stopped answering, or the deadline of --timeout or --board-timeout passed (detail: "    \
    "where; a write ended there leaves the controller half-written)")                                       \
  X(WriteFailed, "write_failed", 1, "the write failed otherwise")                                           \
  X(Interrupted, "interrupted", 1, "a stop signal ended the run before the write")                          \
  X(NoThread, "no_thread", 1, "the write could not be started; nothing was sent")                           \
  X(CannotRecord, "cannot_record", 1,                                                                       \
    "an installed station cannot write the run's journal record or result line (detail: which, and "        \
    "why); no firmware was sent")                                                                           \
  X(NotStarted, "not_started", 1, "the window was left without a write (the window's journal only)")

namespace flow {

enum class Error {
  None,  // the firmware was written
#define FW_ERROR_ENUM(name, code, exit, meaning) name,
  FW_ERROR_CODES(FW_ERROR_ENUM)
#undef FW_ERROR_ENUM
};

struct ErrorRow {
  Error error;
  const char* code;
  int exitStatus;
  const char* meaning;
};

inline constexpr ErrorRow kErrorTable[] = {
#define FW_ERROR_ROW(name, code, exit, meaning) {Error::name, code, exit, meaning},
    FW_ERROR_CODES(FW_ERROR_ROW)
#undef FW_ERROR_ROW
};

// The row of `error` (not None).
constexpr const ErrorRow& RowOf(Error error) { return kErrorTable[static_cast<std::size_t>(error) - 1]; }

// The code's name; empty for None.
constexpr const char* CodeOf(Error error) { return error == Error::None ? "" : RowOf(error).code; }

// The exit status a run ending with `error` has; 0 for None.
constexpr int ExitStatusOf(Error error) { return error == Error::None ? 0 : RowOf(error).exitStatus; }

// The error whose name is `code`; None for an empty or unknown name.
constexpr Error ErrorNamed(std::string_view code) {
  for (const ErrorRow& row : kErrorTable) {
    if (code == row.code) return row.error;
  }
  return Error::None;
}

}  // namespace flow
