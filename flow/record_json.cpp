#include "flow/record_json.h"

#include <algorithm>
#include <cstdio>
#include <optional>

#include "flow/error_codes.h"
#include "platform/text.h"
#include "station/journal.h"

namespace flow {
namespace {

using fw::JsonObject;

std::string Hex4(std::uint16_t value) {
  char text[8];
  std::snprintf(text, sizeof text, "%04X", static_cast<unsigned>(value));
  return text;
}

std::string VersionText(const RunController& c) {
  return std::to_string(c.firmwareMajor) + "." + std::to_string(c.firmwareMinor);
}

// The budgets of a journal record's texts, in bytes of JSON.
constexpr std::size_t kPathBudget = 512;   // the controller's path, the image's
constexpr std::size_t kTextBudget = 512;   // the message
constexpr std::size_t kShortBudget = 256;  // detail, serial, lock problem, header lines
constexpr std::size_t kEndBudget = 64;     // how the gate ended
// Host, user, port, slot, version, signal..., and what the record repeats of
// the run JSON: the log's and the journal's paths, the image's warning, the
// versions compared.
constexpr std::size_t kNameBudget = 128;

std::size_t JsonBytes(std::string_view text) { return platform::Dump(platform::TextOf(text)).size() - 2; }

// Bytes of the UTF-8 character that starts at `at` (1 for a stray byte).
std::size_t CharBytes(std::string_view text, std::size_t at) {
  const unsigned char lead = static_cast<unsigned char>(text[at]);
  const std::size_t n = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  std::size_t i = 1;
  while (i < n && at + i < text.size() && (static_cast<unsigned char>(text[at + i]) & 0xC0) == 0x80) ++i;
  return i;
}

// Which document the record is written as.
enum class Form { Run, Started, Final };

// A text as `form` holds it: whole in the run JSON, within its budget in
// the journal.
class Texts {
 public:
  explicit Texts(Form form) : m_cut(form != Form::Run) {}
  std::string operator()(std::string_view text, std::size_t budget) const {
    return m_cut ? CutForRecord(text, budget) : std::string(text);
  }
  void Optional(JsonObject& o, std::string_view key, const std::optional<std::string>& v,
                std::size_t budget) const {
    if (v) {
      o.String(key, (*this)(*v, budget));
    } else {
      o.Null(key);
    }
  }

 private:
  bool m_cut;
};

JsonObject ControllerBody(const RunController& c, const Texts& text) {
  JsonObject o;
  o.String("path", text(c.path, kPathBudget))
      .String("vendor_id", Hex4(c.vendorId))
      .String("product_id", Hex4(c.productId))
      .String("version", Hex4(c.version));
  text.Optional(o, "serial", c.usbSerial, kShortBudget);
  text.Optional(o, "port", c.usbPort, kNameBudget);
  text.Optional(o, "slot", c.slot, kNameBudget);
  o.Bool("opened", c.opened);
  if (c.notOpenedBecause.empty()) {
    o.Null("not_opened_because");
  } else {
    o.String("not_opened_because", text(c.notOpenedBecause, kNameBudget));
  }
  o.Bool("identified", c.identified).Int("family", c.family).Int("revision", c.revision);
  if (c.identified) {
    o.String("firmware_version", VersionText(c))
        .Int("firmware_build", c.firmwareBuild)
        .String("firmware_date", FirmwareDateText(c));
  } else {
    o.Null("firmware_version").Null("firmware_build").Null("firmware_date");
  }
  o.Int("firmware_size", c.firmwareSize)
      .Int("config_size", c.configSize)
      .Int("packet_size", c.packetSize)
      .Bool("upgradable", c.Upgradable());
  return o;
}

JsonObject ImageBody(const RunImage& i, const Texts& text) {
  JsonObject o;
  o.String("source", text(i.source, kNameBudget));
  text.Optional(o, "path", i.path, kPathBudget);
  o.String("sha256", text(i.sha256, kNameBudget))
      .Int("length", i.length)
      .Bool("header_found", i.HeaderFound())
      .Bool("accepted", i.accepted);
  if (i.HeaderFound()) {
    o.String("hw_id", text(*i.hwIdText, kShortBudget))
        .String("firmware", text(i.firmwareText.value_or(""), kShortBudget));
  } else {
    o.Null("hw_id").Null("firmware");
  }
  text.Optional(o, "file_sha256", i.fileSha256, kNameBudget);
  // The whole file's size: known when it was read to its end, and for a
  // file longer than the buffer (only `length` of its bytes are written).
  const std::optional<std::uint64_t> whole = i.wholeFileLength ? i.wholeFileLength : i.fileLength;
  if (whole) {
    o.Int("file_length", static_cast<std::int64_t>(*whole));
  } else {
    o.Null("file_length");
  }
  if (i.fileLength) {
    o.String("warning", text(OversizeText(i), kNameBudget));
  } else {
    o.Null("warning");
  }
  if (i.modelMatch) {
    o.Bool("model_match", *i.modelMatch);
  } else {
    o.Null("model_match");
  }
  return o;
}

// The members the run JSON and the journal's record share, in the run
// JSON's order.
void RunBody(JsonObject& o, const RunRecord& r, Form form) {
  const Texts text(form);
  const bool started = form == Form::Started;
  if (started) {
    // Nothing has ended yet.
    o.Null("result").Null("exit_code").String("message", "").Null("error").Null("detail");
  } else {
    o.String("result", ResultWord(r)).Int("exit_code", ExitStatusOfCode(r.passed || r.skipped, r.error));
    RunRecord outcome;
    outcome.message = text(r.message, kTextBudget);
    outcome.error = text(r.error, kNameBudget);
    outcome.detail = text(r.detail, kShortBudget);
    AddOutcomeJson(o, outcome);
  }
  o.Bool("forced", r.forced)
      .Bool("allow_older", r.allowOlder)
      .Bool("reinstall", r.reinstall)
      .Bool("dry_run", r.dryRun);
  if (r.versionCheck) {
    const RunVersionCheck& v = *r.versionCheck;
    o.Object("version_check", JsonObject()
                                  .String("image", text(v.image, kNameBudget))
                                  .String("board", text(v.board, kNameBudget))
                                  .String("order", v.order)
                                  .String("decision", v.decision)
                                  .Int("image_build", v.imageBuild)
                                  .Int("board_build", v.boardBuild));
  } else {
    o.Null("version_check");
  }
  if (r.gate) {
    o.Object("gate", JsonObject()
                         .String("program", text(r.gate->program, kNameBudget))
                         .String("decision", r.gate->decision)
                         .String("end", text(r.gate->end, kEndBudget)));
  } else {
    o.Null("gate");
  }
  // The attempt's records in the journal carry the same id.
  o.String("run_id", text(r.runId, kNameBudget));
  if (r.controller) {
    o.Object("controller", ControllerBody(*r.controller, text));
  } else {
    o.Null("controller");
  }
  if (r.image) {
    o.Object("image", ImageBody(*r.image, text));
  } else {
    o.Null("image");
  }
  o.Bool("write_started", r.writeStarted)
      .Bool("calibration_merged", r.calibrationMerged)
      .Int("packets_written", r.packetsWritten)
      .Int("packets_total", r.packetsTotal);
  if (r.packetInFlight && !started) {
    o.Int("in_flight", *r.packetInFlight);
  } else {
    o.Null("in_flight");
  }
  o.Number("duration_s", r.durationSeconds, 3);
  if (r.writeDurationSeconds && !started) {
    o.Number("write_duration_s", *r.writeDurationSeconds, 3);
  } else {
    o.Null("write_duration_s");
  }
  text.Optional(o, "signal", r.signal, kNameBudget);
  o.String("log", text(r.logPath, kNameBudget)).Bool("log_written", r.logWritten);
  // The key of the run's own line in the log: a station script finds its
  // line by it. The run JSON gives it once the line is there; the final
  // record, whenever the run made one.
  const bool keyShown = form == Form::Run ? r.logWritten : !started;
  if (r.logKey && keyShown) {
    o.String("log_key", text(JournalLogKey(*r.logKey), kNameBudget));
  } else {
    o.Null("log_key");
  }
  o.String("journal", text(r.journalPath, kNameBudget));
  // A record cannot know whether it reaches the journal itself.
  if (form == Form::Run) {
    o.Bool("journal_written", r.journalWritten);
  } else {
    o.Null("journal_written");
  }
  if (form == Form::Run) {
    o.Bool("system_journal_written", r.systemJournalWritten.value_or(false));
  } else if (r.systemJournalWritten && !started) {
    o.Bool("system_journal_written", *r.systemJournalWritten);
  } else {
    o.Null("system_journal_written");
  }
  o.Bool("emulated", r.controller && r.controller->emulated);
  if (r.deviceLocked) {
    o.Bool("device_locked", *r.deviceLocked);
  } else {
    o.Null("device_locked");
  }
  if (r.deviceLocked && !*r.deviceLocked) {
    o.String("device_lock_problem", text(r.deviceLockProblem, kShortBudget));
  } else {
    o.Null("device_lock_problem");
  }
}

}  // namespace

const char* ResultWord(const RunRecord& r) {
  if (r.skipped) return "skipped";
  if (r.passed) return r.dryRun ? "would_write" : "pass";
  return "fail";
}

int ExitStatusOfCode(bool passed, const std::string& error) {
  if (passed) return 0;
  const Error named = ErrorNamed(error);
  return named == Error::None ? 1 : ExitStatusOf(named);
}

std::string JournalLogKey(const std::string& logKey) {
  std::string key = logKey;
  while (!key.empty() && key.back() == ' ') key.pop_back();
  return key;
}

std::string FirmwareDateText(const RunController& c) {
  char text[32];
  if (c.firmwareDateBcd) {
    const std::array<std::uint8_t, 3>& b = *c.firmwareDateBcd;
    const bool bcd =
        std::all_of(b.begin(), b.end(), [](std::uint8_t v) { return (v >> 4) <= 9 && (v & 0xF) <= 9; });
    if (!bcd) {
      std::snprintf(text, sizeof text, "not BCD: %02X %02X %02X", b[0], b[1], b[2]);
      return text;
    }
  }
  std::snprintf(text, sizeof text, "20%02d-%02d-%02d", c.firmwareYear % 100, c.firmwareMonth % 100,
                c.firmwareDay % 100);
  return text;
}

std::string OversizeText(const RunImage& image) {
  if (!image.fileLength) return "";
  return platform::Printable(image.path.value_or("")) + " has " + std::to_string(*image.fileLength) +
         " bytes; only its first " + std::to_string(image.length) + " bytes are written";
}

std::string CutForRecord(std::string_view text, std::size_t maxJsonBytes) {
  if (JsonBytes(text) <= maxJsonBytes) return std::string(text);
  const std::size_t marker = sizeof kCutMarker - 1;
  const std::size_t room = maxJsonBytes > marker ? maxJsonBytes - marker : 0;
  std::size_t at = 0, used = 0;
  while (at < text.size()) {
    const std::size_t n = CharBytes(text, at);
    const std::size_t bytes = JsonBytes(text.substr(at, n));
    if (used + bytes > room) break;
    used += bytes;
    at += n;
  }
  std::string cut(text.substr(0, at));
  // A stray byte's escape may differ once it stands alone: measured again.
  while (!cut.empty() && JsonBytes(cut) > room) cut.pop_back();
  return cut + kCutMarker;
}

fw::JsonObject ControllerJson(const RunController& c) { return ControllerBody(c, Texts(Form::Run)); }

fw::JsonObject ImageJson(const RunImage& image) { return ImageBody(image, Texts(Form::Run)); }

void AddOutcomeJson(fw::JsonObject& o, const RunRecord& r) {
  o.String("message", r.message);
  if (r.error.empty()) {
    o.Null("error").Null("detail");
  } else {
    o.String("error", r.error).String("detail", r.detail);
  }
}

fw::JsonObject RunJson(const RunRecord& record) {
  JsonObject o;
  RunBody(o, record, Form::Run);
  return o;
}

fw::JsonObject RunRecordJson(const RunRecord& r, JournalRecord kind) {
  const bool started = kind == JournalRecord::Started;
  JsonObject o;
  o.Int("schema", kJournalSchema);
  o.String("record", started                         ? "started"
                     : kind == JournalRecord::Logged ? "logged"
                     : r.dryRun                      ? "dry_run"
                                                     : "final");
  o.String("run_id", CutForRecord(r.runId, kNameBudget));
  o.String("time", UtcIsoTime(r.timeUtcMs.value_or(CurrentUtcMs())));
  o.String("version", CutForRecord(r.toolVersion, kNameBudget));
  o.String("front_end", CutForRecord(r.frontEnd, kNameBudget));
  if (kind == JournalRecord::Logged) {
    if (r.logKey) {
      o.String("log_key", CutForRecord(JournalLogKey(*r.logKey), kNameBudget));
    } else {
      o.Null("log_key");
    }
    return o.Bool("log_written", r.logWritten);
  }
  o.String("host", CutForRecord(r.host, kNameBudget)).String("user", CutForRecord(r.user, kNameBudget));
  JsonObject tags;
  for (const RunTag& tag : r.tags) tags.String(tag.key, tag.value);
  o.Object("tags", tags);
  // The controller's family where it is known, beside the controller's own
  // (0 there for an unknown one).
  if (r.controller && r.controller->FamilyKnown()) {
    o.Int("family", r.controller->family);
  } else {
    o.Null("family");
  }
  RunBody(o, r, started ? Form::Started : Form::Final);
  return o;
}

bool AppendRunRecord(const RunRecord& record, const std::string& journalPath, JournalRecord kind,
                     std::string* whyNot, bool journalOnly) {
  try {
    return AppendJournalLine(RunRecordJson(record, kind).Text(), journalPath, whyNot, journalOnly);
  } catch (...) {  // out of memory
    if (whyNot) *whyNot = "out of memory";
    return false;
  }
}

}  // namespace flow
