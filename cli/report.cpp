/*
 * Builds the human-readable text blocks and the JSON objects that describe controllers, images and
 * the outcome of a run, and returns them without printing. The text functions read the run's
 * records, leave out or replace with "-" what is not known, and share small helpers for padding,
 * ports and versions. On the JSON side, separate functions build the bodies, and Document adds the
 * schema number to a body. The recording name is the one piece of shared state: it has to be set
 * before the first Document call that should carry it.
 */
#include "cli/report.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string_view>

#include "platform/hid.h"

namespace cli {
namespace {

// `text` and spaces to `width` columns.
std::string Padded(std::string text, std::size_t width) {
  // Measured in columns, not bytes, so that text with multi-byte characters still lines up. Text
  // already at or over the width comes back uncut.
  const std::size_t columns = platform::TextColumns(text);
  if (columns < width) text.append(width - columns, ' ');
  return text;
}

// Where a controller is: "1-1.2 (slot A1)", "-" where the system does not say.
std::string PortText(const RunController& c) {
  std::string text = c.usbPort ? Printable(*c.usbPort) : std::string("-");
  if (c.slot) text += " (slot " + Printable(*c.slot) + ")";
  return text;
}

std::string VersionText(const RunController& c) {
  return std::to_string(c.firmwareMajor) + "." + std::to_string(c.firmwareMinor);
}

}  // namespace

std::string Hex4(std::uint16_t value) {
  // Four digits and the terminator fit, as a 16-bit value never needs more. Leading zeros are
  // kept: 31840 gives "7C60" and 18 gives "0012".
  char text[8];
  std::snprintf(text, sizeof text, "%04X", static_cast<unsigned>(value));
  return text;
}

std::string ControllerDateText(const RunController& c) { return flow::FirmwareDateText(c); }

namespace {
std::string g_recordingName;  // set once, before any thread starts
}  // namespace

void SetRecordingName(const std::string& path) { g_recordingName = path; }

JsonObject Document(const JsonObject& body) {
  JsonObject o;
  o.Int("schema", kJsonSchemaVersion).Members(body);
  // Without a recording the member is left out altogether, not written as null.
  if (!g_recordingName.empty()) o.String("recording", g_recordingName);
  return o;
}

JsonObject RefusalJson(flow::Error error, const std::string& message, const std::string& detail) {
  // The exit code and the error code are derived from the same value, so the two members cannot
  // disagree.
  JsonObject o;
  o.String("result", "refused")
      .Int("exit_code", flow::ExitStatusOf(error))
      .String("message", message)
      .String("error", flow::CodeOf(error));
  // An empty detail becomes null, so the member is there in either case and a reader need not test
  // for its presence.
  if (detail.empty()) {
    o.Null("detail");
  } else {
    o.String("detail", detail);
  }
  return o;
}

JsonObject HelpJson(const std::string& usage) {
  return JsonObject().Int("exit_code", 0).String("program", "fwupgrade-cli").String("usage", usage);
}

JsonObject ListJson(const std::vector<RunController>& controllers) {
  std::vector<JsonObject> entries;
  for (const RunController& c : controllers) entries.push_back(ControllerJson(c));
  JsonObject o;
  // The count is taken from the same vector as the entries, so it covers controllers that could
  // not be opened too.
  o.Int("count", static_cast<std::int64_t>(controllers.size())).Array("controllers", entries);
  return o;
}

std::string ControllerText(const RunController& c) {
  std::string text = "Controller   " + Printable(c.path) + "\n";
  text += "  Vendor ID  " + Hex4(c.vendorId) + "\n";
  text += "  Product ID " + Hex4(c.productId) + "\n";
  text += "  Version    " + Hex4(c.version) + "\n";
  text += "  Serial     " + (c.usbSerial ? Printable(*c.usbSerial) : std::string("-")) + "\n";
  text += "  Port       " + PortText(c) + "\n";
  // The fields above can be shown for a controller that was not opened; the ones below are left
  // out by returning here. An unfamiliar reason is shown as it was reported.
  if (!c.opened) {
    // Nothing was asked of it: no family, firmware or sizes to show.
    const std::string why = c.notOpenedBecause == "busy"          ? "busy: another program is using it"
                            : c.notOpenedBecause == "lock_failed" ? "its lock cannot be taken"
                                                                  : Printable(c.notOpenedBecause);
    return text + "  Not opened (" + why + "); nothing was sent\n";
  }
  text += "  Family     " + std::to_string(c.family) + "\n";
  // An opened controller may still have left the identity reports unanswered. Its version, build
  // and date then mean nothing and are replaced by a remark, while the family, revision and sizes
  // are still shown.
  if (c.identified) {
    text += "  Firmware   " + VersionText(c) + ", build " + std::to_string(c.firmwareBuild) + ", dated " +
            ControllerDateText(c) + "\n";
  } else {
    text += "  Firmware   (identity reports not answered)\n";
  }
  text += "  Revision   " + std::to_string(c.revision) + "\n";
  text += "  Sizes      firmware " + std::to_string(c.firmwareSize) + " bytes, configuration " +
          std::to_string(c.configSize) + " bytes, packets of " + std::to_string(c.packetSize) + " bytes\n";
  return text;
}

std::string ImageText(const RunImage& image) {
  std::string text = "Image        ";
  text += image.path ? Printable(*image.path) : std::string("stored in the program");
  text += " (" + std::to_string(image.length) + " bytes)\n";
  // The dereference of hwIdText relies on HeaderFound() being true only when that text is set. The
  // firmware text may be missing and is then shown as empty.
  if (image.HeaderFound()) {
    text += "  HW ID :" + Printable(*image.hwIdText) + "\n";
    text += "  Firmware :" + Printable(image.firmwareText.value_or("")) + "\n";
  } else {
    text += "  no info header found\n";
  }
  return text;
}

std::string ResultText(const RunRecord& run) {
  std::string text;
  // The wording depends on whether the write had begun: a signal during the write did not cut it
  // short, one before it has no write to speak of.
  if (run.signal) {
    text += "Signal       " + *run.signal +
            (run.writeStarted ? " received during the write; the write was finished first\n" : " received\n");
  }
  // Keyed on the write having started, not on its success, so a failed write still shows how far
  // it got.
  if (run.writeStarted) {
    text += "Packets      " + std::to_string(run.packetsWritten) + " of " + std::to_string(run.packetsTotal) +
            " written" + (run.calibrationMerged ? ", calibration kept" : ", calibration not read") + "\n";
  }
  // Skipped is tested first and so wins over the passed flag. A dry run that did not pass falls
  // through to the last branch and reads as a failure.
  if (run.skipped) {
    text += "Result       Skipped: " + Printable(run.message) + "\n";
  } else if (run.passed && run.dryRun) {
    text += "Result       Would write (--dry-run: nothing was sent for the write)\n";
  } else {
    text += run.passed ? "Result       Pass\n" : "Result       Fail: " + Printable(run.message) + "\n";
  }
  if (!run.passed && !run.error.empty()) {
    text += "Error        " + run.error + (run.detail.empty() ? "" : ": " + Printable(run.detail)) + "\n";
  }
  // BoardText is empty when neither slot, port, serial nor firmware is known, and the line is then
  // dropped.
  if (run.controller) {
    const std::string board = BoardText(*run.controller);
    if (!board.empty()) text += "Board        " + board + "\n";
  }
  // A lock that could not be taken is the run's error already.
  if (run.deviceLocked && !*run.deviceLocked && run.error != flow::CodeOf(flow::Error::LockFailed))
    text += "Lock         not held: " + Printable(run.deviceLockProblem) + "\n";
  // These runs put no result line in the log, so logWritten is not looked at; otherwise a run that
  // wrote nothing would be reported as a logging failure.
  if (run.skipped || run.dryRun) {
    text += "Log          " + Printable(run.logPath) + " (no result line: nothing was written)\n";
  } else {
    text += "Log          " + Printable(run.logPath) +
            (run.logWritten ? "\n" : " (the result line could not be written)\n");
    if (!run.logWritten && !run.logProblem.empty())
      text += "  Why        " + Printable(run.logProblem) + "\n";
  }
  // The journal is mentioned only on failure, unlike the log, whose path is shown either way.
  if (!run.journalWritten) {
    text += "Journal      " + Printable(run.journalPath) + " (the run's record could not be written)\n";
    if (!run.journalProblem.empty()) text += "  Why        " + Printable(run.journalProblem) + "\n";
  }
  if (run.systemJournalWritten == false) {  // tried, and not taken
    text += "System log   the run's record could not be written there\n";
    if (!run.systemJournalProblem.empty())
      text += "  Why        " + Printable(run.systemJournalProblem) + "\n";
  }
  return text;
}

std::string FirmwareText(const RunController& c) { return VersionText(c); }

std::string BoardText(const RunController& c) {
  std::vector<std::string> parts;
  // One place is enough: the port is named only when there is no slot label. Slot A1 with serial
  // SN-0042 and firmware 3.0 gives "slot A1, serial SN-0042, firmware 3.0".
  if (c.slot) {
    parts.push_back("slot " + Printable(*c.slot));
  } else if (c.usbPort) {
    parts.push_back("port " + Printable(*c.usbPort));
  }
  if (c.usbSerial) parts.push_back("serial " + Printable(*c.usbSerial));
  if (c.identified) parts.push_back("firmware " + VersionText(c));
  std::string text;
  // The separator depends on the text gathered so far, so a missing first part leaves no leading
  // comma.
  for (const std::string& part : parts) text += (text.empty() ? "" : ", ") + part;
  return text;
}

std::string VersionCheckText(const RunVersionCheck& check) {
  // Only reports a comparison already made: order and decision are copied from the check, not
  // worked out here.
  std::string text = "Versions     image " + Printable(check.image) + " build " +
                     std::to_string(check.imageBuild) + ", controller " + Printable(check.board) + " build " +
                     std::to_string(check.boardBuild) + ": " + check.order + "; " + check.decision +
                     " (builds are shown, not compared)\n";
  // Adds a second line for this order alone, because the decision by itself would not tell the
  // reader why the policy let the write go on.
  if (check.order == "not_comparable")
    text +=
        "  Note       the versions could not be compared, so the station's policy does not stop the "
        "write\n";
  return text;
}

std::string DryRunText(const RunRecord& run) {
  std::string image = "image ";
  if (run.image) {
    image += run.image->path ? Printable(*run.image->path) : std::string("stored in the program");
    image += " (version " + (run.versionCheck ? Printable(run.versionCheck->image) : std::string("-")) +
             ", sha256 " + run.image->sha256 + ")";
  }
  std::string board = "board";
  // The dash remains when the run has no controller. With one, the version from the check comes
  // first, then the identified firmware, and "unknown" when there is neither.
  std::string version = "-";
  if (run.controller) {
    const RunController& c = *run.controller;
    // The serial names the board where there is one; otherwise the device path stands in for it.
    board += " " + (c.usbSerial ? Printable(*c.usbSerial) : Printable(c.path));
    if (c.slot) {
      board += " in slot " + Printable(*c.slot);
    } else if (c.usbPort) {
      board += " at port " + Printable(*c.usbPort);
    }
    version = run.versionCheck ? Printable(run.versionCheck->board)
                               : (c.identified ? VersionText(c) : std::string("unknown"));
  }
  return "Dry run      would write " + image + " to " + board + ", which has version " + version + "\n";
}

std::string ResultLabel(const RunRecord& run) {
  // Tests in the same order as ResultText, so the short label and the full result line agree for
  // the same run.
  if (run.skipped) return "Skipped";
  if (run.passed) return run.dryRun ? "Would write" : "Pass";
  return "Fail";
}

std::string ListText(const std::vector<RunController>& controllers) {
  if (controllers.empty()) return "No accepted controller found.\n";
  auto shown = [](const std::optional<std::string>& v) { return v ? Printable(*v) : std::string("-"); };
  // The starting widths are the lengths of the headings PATH, SERIAL, PORT and SLOT, so a column
  // is never narrower than its heading. The first loop widens them to the longest entry before a
  // row is written.
  std::size_t pathWidth = 4, serialWidth = 6, portWidth = 4, slotWidth = 4;
  for (const RunController& c : controllers) {
    // Measures the Printable form because that is what the row prints; the raw path could have
    // another width and shift the columns after it.
    pathWidth = std::max(pathWidth, platform::TextColumns(Printable(c.path)));
    serialWidth = std::max(serialWidth, platform::TextColumns(shown(c.usbSerial)));
    portWidth = std::max(portWidth, platform::TextColumns(shown(c.usbPort)));
    slotWidth = std::max(slotWidth, platform::TextColumns(shown(c.slot)));
  }
  // The added 2 is the gap between columns: with "/dev/hidraw3" as the longest path, 12 columns,
  // SERIAL starts after 14.
  std::string text = Padded("PATH", pathWidth + 2) + Padded("SERIAL", serialWidth + 2) +
                     Padded("PORT", portWidth + 2) + Padded("SLOT", slotWidth + 2) +
                     "VENDOR  PRODUCT  VERSION  FAMILY  FIRMWARE SIZE\n";
  for (const RunController& c : controllers) {
    // The fixed widths 8, 9 and 9 are the headings VENDOR, PRODUCT and VERSION with their two
    // spaces, and the 8 used for the family further down matches FAMILY. A changed heading needs
    // its width changed with it.
    text += Padded(Printable(c.path), pathWidth + 2) + Padded(shown(c.usbSerial), serialWidth + 2) +
            Padded(shown(c.usbPort), portWidth + 2) + Padded(shown(c.slot), slotWidth + 2) +
            Padded(Hex4(c.vendorId), 8) + Padded(Hex4(c.productId), 9) + Padded(Hex4(c.version), 9);
    // The family and size are not shown for such a controller, so dashes fill those columns and
    // the reason follows. The continue keeps the lines below from printing them.
    if (!c.opened) {
      if (c.notOpenedBecause == "busy") {
        text += Padded("-", 8) + "- (busy: another program is using it)\n";
      } else if (c.notOpenedBecause == "lock_failed") {
        text += Padded("-", 8) + "- (its lock cannot be taken: nothing was sent)\n";
      } else if (c.notOpenedBecause == platform::HidStatusName(platform::HidStatus::NoAccess)) {
        text += Padded("-", 8) + "- (no access: see the udev rule in the station guide)\n";
      } else {
        text += Padded("-", 8) + "- (could not be opened)\n";
      }
      continue;
    }
    text += Padded(std::to_string(c.family), 8) + std::to_string(c.firmwareSize);
    // A controller that cannot be upgraded is still listed with its size; only the remark at the
    // end of the row differs.
    text += c.Upgradable() ? "\n" : " (cannot be upgraded)\n";
  }
  return text;
}

}  // namespace cli
