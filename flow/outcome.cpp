#include "flow/outcome.h"

#include "flow/messages.h"

namespace flow {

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
    case Failure::FirmwareNotCorrect:
    case Failure::ImageModelMismatch:
      return kMsgFirmwareNotCorrect;
    case Failure::DeviceNotConnected:
    case Failure::DeviceChanged:
      // A controller that is not the identified one is, for the operator,
      // not the connected one: nothing was sent to it.
      return kMsgDeviceNotConnected;
    case Failure::WriteFail:
    case Failure::NoThread:  // the write could not even start
      return kMsgWriteFirmwareFail;
    case Failure::None:
    case Failure::NoController:
    case Failure::ControllerNotOpened:
    case Failure::ControllerBusy:
    case Failure::NotUpgradable:
    case Failure::NotStarted:
    case Failure::Inaccessible:
    case Failure::Interrupted:
    case Failure::Usage:
      break;
  }
  return "";
}

std::string MessageText(const Outcome& outcome) {
  if (!outcome.message.empty()) return outcome.message;
  switch (outcome.failure) {
    case Failure::NoController:
      return "No controller found";
    case Failure::ControllerNotOpened:
      return "The controller could not be opened";
    case Failure::ControllerBusy:
      return "The controller is busy: another program is using it";
    case Failure::NotUpgradable:
      return "The controller's model cannot be upgraded (no firmware size)";
    case Failure::NotStarted:
      return "No firmware was written (the window was left before Upgrade)";
    case Failure::Inaccessible:
      return "A controller is attached but cannot be opened";
    case Failure::Interrupted:
      return "Interrupted by " + outcome.detail + " before the firmware write";
    case Failure::NoThread:
      return "The write could not be started (no thread)";
    default:
      return WindowStatusText(outcome.failure);
  }
}

namespace {

const char* DeviceCode(platform::HidStatus status, const char* otherwise) {
  switch (status.code()) {
    case platform::HidStatus::Gone:
      return "device_gone";
    case platform::HidStatus::Refused:
      return "packet_refused";
    case platform::HidStatus::TimedOut:
      return "timed_out";
    case platform::HidStatus::Busy:
      return "device_busy";
    case platform::HidStatus::NoAccess:
      return "no_access";
    default:
      return otherwise;
  }
}

}  // namespace

const char* ErrorCode(const Outcome& outcome) {
  switch (outcome.failure) {
    case Failure::None:
      return "";
    case Failure::NoController:
      return "no_controller";
    case Failure::ControllerNotOpened:
      return DeviceCode(outcome.status, "open_failed");
    case Failure::ControllerBusy:
      return "device_busy";
    case Failure::NotUpgradable:
      return "not_upgradable";
    case Failure::ResourceLoadFail:
      return "stored_image_failed";
    case Failure::FileNotAssigned:
      return "file_not_assigned";
    case Failure::OpenFileFail:
      return "file_open_failed";
    case Failure::ReadFileFail:
      return "file_read_failed";
    case Failure::FirmwareNotCorrect:
      return "image_not_accepted";
    case Failure::ImageModelMismatch:
      return "image_model_mismatch";
    case Failure::DeviceNotConnected:
      return DeviceCode(outcome.status, "device_not_connected");
    case Failure::DeviceChanged:
      return "device_changed";
    case Failure::WriteFail:
      return DeviceCode(outcome.status, "write_failed");
    case Failure::NotStarted:
      return "not_started";
    case Failure::Inaccessible:
      return outcome.status == platform::HidStatus::NoAccess ? "no_access" : "open_failed";
    case Failure::Interrupted:
      return "interrupted";
    case Failure::NoThread:
      return "no_thread";
    case Failure::Usage:
      return "usage";
  }
  return "other";
}

std::string ErrorDetail(const Outcome& outcome) {
  std::string detail;
  if (outcome.failure == Failure::WriteFail && outcome.packets > 0) {
    detail = "packet " + std::to_string(outcome.packet) + " of " + std::to_string(outcome.packets);
  } else if ((outcome.failure == Failure::ControllerNotOpened ||
              outcome.failure == Failure::DeviceNotConnected) &&
             !outcome.status) {
    detail = std::string("open: ") + platform::HidStatusName(outcome.status);
  }
  if (!outcome.detail.empty()) detail += (detail.empty() ? "" : "; ") + outcome.detail;
  return detail;
}

}  // namespace flow
