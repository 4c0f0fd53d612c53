/*
 * Translates the one Failure that ended an attempt into what each reader needs: a status text for
 * the window, a sentence for the command line, and an error code with a detail for scripts. The
 * functions are pure lookups on an Outcome and share no state. MessageText falls back on
 * WindowStatusText, and ErrorCode goes through ErrorOf to the table of error codes. For failures
 * at the device, ErrorOf also weighs the HID status, so one Failure can lead to several codes.
 */
#include "flow/outcome.h"

#include "flow/messages.h"

namespace flow {

// The switch has no default, so a compiler that warns about unhandled enumerators points at a
// Failure added without a decision here. The texts are constants with static lifetime, and the
// caller frees nothing.
const char* WindowStatusText(Failure failure) {
  switch (failure) {
    case Failure::ResourceLoadFail:
      return kMsgLoadResourceFail;
    case Failure::FileNotAssigned:
      return kMsgFileNotAssigned;
    case Failure::OpenFileFail:
      return kMsgOpenFileFail;
    case Failure::ReadFileFail:
      return kMsgReadFileFail;
    // These image refusals share one window text. What tells them apart is the code from ErrorOf
    // and, for most of them, the sentence from MessageText.
    case Failure::FirmwareNotCorrect:
    case Failure::ImageModelMismatch:
    case Failure::ImageOlder:
    case Failure::NotApproved:
    case Failure::ApprovedListRefused:
      return kMsgFirmwareNotCorrect;
    case Failure::RefusedByGate:
      return kMsgWriteFirmwareFail;
    case Failure::DeviceNotConnected:
    case Failure::DeviceChanged:
      // A controller that is not the identified one is, for the operator,
      // not the connected one: nothing was sent to it.
      return kMsgDeviceNotConnected;
    case Failure::ConfigUnstable:
      return kMsgReadConfigFail;
    case Failure::WriteFail:
    case Failure::NotRecorded:  // the write was refused before its first packet
    case Failure::NoThread:     // the write could not even start
      return kMsgWriteFirmwareFail;
    // Listed one by one rather than left to a default: these have no window text and end in the
    // empty string below.
    case Failure::None:
    case Failure::NoController:
    case Failure::ControllerNotOpened:
    case Failure::ControllerBusy:
    case Failure::LockFailed:
    case Failure::NotUpgradable:
    case Failure::NotStarted:
    case Failure::Inaccessible:
    case Failure::Interrupted:
    case Failure::Usage:
      break;
  }
  return "";
}

// A message set by whoever built the outcome wins over every text here. Otherwise a failure with
// its own sentence uses it even when the window has a text too: NoThread gives "The write could
// not be started (no thread)", not the window's general write failure.
std::string MessageText(const Outcome& outcome) {
  if (!outcome.message.empty()) return outcome.message;
  switch (outcome.failure) {
    case Failure::NoController:
      return "No controller found";
    case Failure::ControllerNotOpened:
      return "The controller could not be opened";
    case Failure::ControllerBusy:
      return "The controller is busy: another program is using it";
    case Failure::LockFailed:
      return "The controller's lock cannot be taken, so nothing was sent to it";
    case Failure::NotUpgradable:
      return "The controller's model cannot be upgraded (no firmware size)";
    case Failure::NotStarted:
      return "No firmware was written (the window was left before Upgrade)";
    case Failure::Inaccessible:
      return "A controller is attached but cannot be opened";
    case Failure::Interrupted:
      // The detail is spliced into the sentence, so an Interrupted outcome must carry the stop's
      // name: "SIGTERM" gives "Interrupted by SIGTERM before the firmware write".
      return "Interrupted by " + outcome.detail + " before the firmware write";
    case Failure::NoThread:
      return "The write could not be started (no thread)";
    case Failure::NotRecorded:
      return "This station cannot record the run, so nothing was written to the controller";
    case Failure::ImageOlder:
      return "The image is older than the controller's firmware, and this station refuses older images";
    case Failure::NotApproved:
      return "The image is not on this station's approved list";
    case Failure::ApprovedListRefused:
      return "This station's list of approved images cannot be used, so no image is written";
    case Failure::RefusedByGate:
      return "The station's gate did not approve this board, so nothing was written to it";
    default:
      // A pass ends here and gets the empty string. So does a new Failure given neither a sentence
      // above nor a window text, and the command line would then have nothing to say about it.
      return WindowStatusText(outcome.failure);
  }
}

namespace {

// The HID status is more exact than the step that failed, so it takes precedence. A WriteFail with
// status Gone becomes DeviceGone, while a status without a case here, Ok included, yields the
// caller's `otherwise`, which for that step is WriteFailed.
Error DeviceError(platform::HidStatus status, Error otherwise) {
  switch (status.code()) {
    case platform::HidStatus::Gone:
      return Error::DeviceGone;
    case platform::HidStatus::Refused:
      return Error::PacketRefused;
    case platform::HidStatus::TimedOut:
      return Error::TimedOut;
    case platform::HidStatus::Busy:
      return Error::DeviceBusy;
    case platform::HidStatus::NoAccess:
      return Error::NoAccess;
    default:
      return otherwise;
  }
}

}  // namespace

Error ErrorOf(const Outcome& outcome) {
  switch (outcome.failure) {
    case Failure::None:
      return Error::None;
    case Failure::NoController:
      return Error::NoController;
    case Failure::ControllerNotOpened:
      return DeviceError(outcome.status, Error::OpenFailed);
    case Failure::ControllerBusy:
      return Error::DeviceBusy;
    case Failure::LockFailed:
      return Error::LockFailed;
    case Failure::NotUpgradable:
      return Error::NotUpgradable;
    case Failure::ResourceLoadFail:
      return Error::StoredImageFailed;
    case Failure::FileNotAssigned:
      return Error::FileNotAssigned;
    case Failure::OpenFileFail:
      return Error::FileOpenFailed;
    case Failure::ReadFileFail:
      return Error::FileReadFailed;
    case Failure::FirmwareNotCorrect:
      return Error::ImageNotAccepted;
    case Failure::ImageModelMismatch:
      return Error::ImageModelMismatch;
    case Failure::ImageOlder:
      return Error::ImageOlder;
    case Failure::NotApproved:
      return Error::ImageNotApproved;
    case Failure::ApprovedListRefused:
      return Error::ApprovedListRefused;
    case Failure::RefusedByGate:
      return Error::RefusedByGate;
    case Failure::DeviceNotConnected:
      return DeviceError(outcome.status, Error::DeviceNotConnected);
    case Failure::DeviceChanged:
      return Error::DeviceChanged;
    case Failure::ConfigUnstable:
      return Error::ConfigUnstable;
    case Failure::WriteFail:
      return DeviceError(outcome.status, Error::WriteFailed);
    case Failure::NotStarted:
      return Error::NotStarted;
    case Failure::Inaccessible:
      // Only NoAccess is told apart here, unlike in DeviceError: a Busy status under Inaccessible
      // is reported as OpenFailed.
      return outcome.status == platform::HidStatus::NoAccess ? Error::NoAccess : Error::OpenFailed;
    case Failure::Interrupted:
      return Error::Interrupted;
    case Failure::NoThread:
      return Error::NoThread;
    case Failure::NotRecorded:
      return Error::CannotRecord;
    case Failure::Usage:
      return Error::Usage;
  }
  return Error::WriteFailed;  // not reached: every failure has its case
}

const char* ErrorCode(const Outcome& outcome) { return CodeOf(ErrorOf(outcome)); }

std::string ErrorDetail(const Outcome& outcome) {
  std::string detail;
  // A packet count of zero means no packet position is known, so none is printed. With packet 117
  // and packets 384 the detail starts "packet 117 of 384".
  if (outcome.failure == Failure::WriteFail && outcome.packets > 0) {
    detail = "packet " + std::to_string(outcome.packet) + " of " + std::to_string(outcome.packets);
  } else if ((outcome.failure == Failure::ControllerNotOpened ||
              outcome.failure == Failure::DeviceNotConnected) &&
             !outcome.status) {
    detail = std::string("open: ") + platform::HidStatusName(outcome.status);
  }
  // The separator appears only when a first part was built: "open: no_access" and a free text "x"
  // give "open: no_access; x", and the free text alone stands without it.
  if (!outcome.detail.empty()) detail += (detail.empty() ? "" : "; ") + outcome.detail;
  return detail;
}

}  // namespace flow
