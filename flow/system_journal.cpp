/*
 * Turns a run record into one entry for the system's log and hands it to the platform layer. Both
 * senders build the entry through SystemJournalEntry, so the same record and kind give the same
 * content; they differ only in whether they wait for the result. Neither lets an exception reach
 * the run, and no state is kept between calls.
 */
#include "flow/system_journal.h"

#include <string>
#include <utility>

namespace {

// `text` as printable ASCII on one line: what a MESSAGE may show of a
// controller's serial or a slot label.
std::string OneLine(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    out.push_back(u >= 0x20 && u < 0x7F ? c : '?');
  }
  return out;
}

// The kind is tested before the result, since a started record has none yet. A failure with error
// E and detail D, on a controller with only slot 3 known, reads "Fail (E: D): serial -, slot 3,
// port -".
std::string MessageOf(const RunRecord& r, JournalRecord kind) {
  std::string text;
  if (kind == JournalRecord::Started) {
    text = "Started";
  } else if (r.passed) {
    text = "Pass";
  } else {
    text = "Fail (" + OneLine(r.error) + (r.detail.empty() ? "" : ": " + OneLine(r.detail)) + ")";
  }
  const RunController* c = r.controller ? &*r.controller : nullptr;
  auto shown = [](const std::optional<std::string>& v) { return v ? OneLine(*v) : std::string("-"); };
  text += ": serial " + (c ? shown(c->usbSerial) : std::string("-"));
  text += ", slot " + (c ? shown(c->slot) : std::string("-"));
  text += ", port " + (c ? shown(c->usbPort) : std::string("-"));
  return text;
}

}  // namespace

const char* SystemJournalIdentifier(const RunRecord& record) {
  if (record.frontEnd == "window") return "fwupgrade";
  if (record.frontEnd == "fixture") return "fwupgrade-fixture";
  return "fwupgrade-cli";
}

platform::SystemLogEntry SystemJournalEntry(const RunRecord& r, JournalRecord kind) {
  const bool started = kind == JournalRecord::Started;
  platform::SystemLogEntry e;
  e.identifier = SystemJournalIdentifier(r);
  e.messageId = started ? kStartedMessageId : kFinalMessageId;
  e.eventId = started ? kStartedEventId : kFinalEventId;
  // A started record is not marked as a failure, whatever its passed member holds.
  e.failure = !started && !r.passed;
  e.message = MessageOf(r, kind);
  // Must be filled before FWUPGRADE_JSON is added below, which copies it.
  e.data = flow::RunRecordJson(r, kind).Text();
  auto add = [&](const char* name, std::string value) { e.fields.push_back({name, std::move(value)}); };
  auto addOptional = [&](const char* name, const std::optional<std::string>& value) {
    if (value) add(name, *value);
  };
  add("FWUPGRADE_RUN_ID", r.runId);
  add("FWUPGRADE_RECORD", started ? "started" : "final");
  if (!started) {
    add("FWUPGRADE_RESULT", r.passed ? "pass" : "fail");
    if (!r.error.empty()) add("FWUPGRADE_ERROR", r.error);
  }
  if (r.controller) {
    addOptional("FWUPGRADE_SERIAL", r.controller->usbSerial);
    addOptional("FWUPGRADE_PORT", r.controller->usbPort);
    addOptional("FWUPGRADE_SLOT", r.controller->slot);
  }
  if (r.image && !r.image->sha256.empty()) add("FWUPGRADE_IMAGE_SHA256", r.image->sha256);
  // Written even without a controller, as "0".
  add("FWUPGRADE_EMULATED", r.controller && r.controller->emulated ? "1" : "0");
  add("FWUPGRADE_JSON", e.data);
  return e;
}

void PostToSystemJournal(const RunRecord& record, JournalRecord kind) {
  try {
    platform::PostToSystemLog(SystemJournalEntry(record, kind));
  } catch (...) {  // out of memory: the file record is what the run still writes
  }
}

platform::SystemLogResult SendToSystemJournal(const RunRecord& record, JournalRecord kind,
                                              std::chrono::milliseconds wait) {
  try {
    return platform::WaitForSystemLog(platform::PostToSystemLog(SystemJournalEntry(record, kind)), wait);
  } catch (...) {
    // Any exception, from building the entry to waiting, ends as this result.
    return {platform::SystemLogStatus::Failed, "out of memory"};
  }
}
