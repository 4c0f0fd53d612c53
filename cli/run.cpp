// fwupgrade-cli's command line to the command it names; what the commands
// share.
#include "cli/run.h"

#include <cmath>
#include <cstdio>

#include "cli/commands.h"
#include "cli/report.h"
#include "flow/record.h"
#include "flow/selection.h"
#include "platform/caller_file.h"
#include "platform/exepath.h"
#include "platform/hid_recorder.h"
#include "station/journal.h"
#include "station/paths.h"
#include "station/run_id.h"

namespace cli {

void Put(std::FILE* stream, const std::string& text) {
  std::fputs(text.c_str(), stream);
  std::fflush(stream);
}

flow::ImageSource SourceOf(const CliOptions& options) {
  return options.hasImage ? flow::ImageSource::File : flow::ImageSource::Stored;
}

flow::AttemptSettings SettingsOf(const CliOptions& options, const Streams& io, Clock::time_point start) {
  return flow::SettingsOf(RunRequestOf(options), StationOf(io.err), start);
}

flow::RunRequest RunRequestOf(const CliOptions& options) {
  flow::RunRequest r;
  r.frontEnd = "cli";
  r.force = options.force;
  if (options.hasJournal) r.journal = options.journalPath;
  r.tags = options.tags;
  r.allowOlder = options.allowOlder;
  r.reinstall = options.reinstall;
  r.dryRun = options.dryRun;
  if (options.hasGate) {
    r.gate.push_back(options.gateProgram);
    r.gate.insert(r.gate.end(), options.gateArgs.begin(), options.gateArgs.end());
  }
  r.gateTimeout = std::chrono::milliseconds(std::llround(options.gateTimeoutSeconds * 1000));
  return r;
}

std::string JournalPath(const CliOptions& options) { return flow::JournalPathOf(RunRequestOf(options)); }

bool JournalOnly(const CliOptions& options) { return flow::JournalOnly(RunRequestOf(options)); }

bool JournalAccepted(const CliOptions& options, const Streams& io) {
  const std::optional<std::string> refusal = flow::JournalRefusal(RunRequestOf(options));
  if (!refusal) return true;
  Put(io.err, "fwupgrade-cli: --journal refused: " + Printable(*refusal) + "\n");
  // A refused command line: exit 2, nothing sent, nothing logged.
  if (options.json)
    Put(io.out,
        Document(RefusalJson(flow::Error::Usage, "--journal refused: " + *refusal, options.journalPath))
                .Text() +
            "\n");
  return false;
}

bool TagsAccepted(const CliOptions& options, const Streams& io) {
  const std::optional<std::string> over = flow::TagsRefusal(RunRequestOf(options));
  if (!over) return true;
  const std::string message = "--tag refused: with the station's tags, " + *over;
  Put(io.err, "fwupgrade-cli: " + Printable(message) + " (see --help)\n");
  if (options.json) Put(io.out, Document(RefusalJson(flow::Error::Usage, message, "")).Text() + "\n");
  return false;
}

// "3", "2.5", "0.25": seconds as --timeout (and the other deadlines) was given, without the locale.
std::string SecondsText(double seconds) {
  const long long ms = std::llround(seconds * 1000);
  std::string text = std::to_string(ms / 1000);
  if (ms % 1000 != 0) {
    char fraction[8];
    std::snprintf(fraction, sizeof fraction, ".%03lld", ms % 1000);
    text += fraction;
    while (text.back() == '0') text.pop_back();
  }
  return text;
}

std::string StoppedNote() {
  return "Only the first " + std::to_string(flow::kMaxControllers) +
         " accepted controllers were looked at; there may be more.\n";
}

StationSettings StationOf(std::FILE* err) {
  StationSettings settings = flow::StationOf();
  for (const std::string& line : settings.ignored)
    Put(err, "Warning: " + Printable(StationSettingsPath()) + ": " + Printable(line) + "; left out\n");
  return settings;
}

SignalWatch::SignalWatch(platform::SignalCallback callback, std::FILE* err) {
  if (!platform::StartSignalWatch(std::move(callback))) {
    Put(err, "Warning: stop signals cannot be watched; a signal during the write would cut it\n");
  }
}

SignalWatch::~SignalWatch() { platform::StopSignalWatch(); }

int RunCli(std::span<const std::string_view> args, const Streams& io) {
  const Clock::time_point start = Clock::now();
  // What one run prepared ends with it (tests run several in one process).
  struct Prepared {
    Prepared() { SetRecordingName(""); }
    ~Prepared() {
      SetRecordingName("");
      platform::ForgetPreparedFiles();
    }
  } prepared;
  const ParseResult parsed = ParseArguments(args);
  if (!parsed.ok) {
    std::fprintf(io.err, "fwupgrade-cli: %s (see --help)\n", Printable(parsed.error).c_str());
    // A script that passes --json parses stdout whatever happened.
    if (parsed.json) Put(io.out, Document(RefusalJson(flow::Error::Usage, parsed.error, "")).Text() + "\n");
    return kExitUsage;
  }
  const CliOptions& options = parsed.options;
  if (options.help) {
    if (options.json) {
      Put(io.err, UsageText());
      Put(io.out, Document(HelpJson(UsageText())).Text() + "\n");
    } else {
      Put(io.out, UsageText());
    }
    return 0;
  }
  if (options.version) return PrintVersion(options, io);
  // The image a command line names is read with the rights of the user
  // this program acts for (sudo), opened now, before any thread starts.
  if (options.hasInspect)
    platform::PrepareCallerFile(options.inspectPath, platform::CallerUse::kRead, "", "");
  if (options.hasInspect) return Inspect(options, io);
  if (options.hasImage && !options.imagePath.empty())
    platform::PrepareCallerFile(options.imagePath, platform::CallerUse::kRead, "", "");

  // A station script that stops reading must not end a write by SIGPIPE.
  platform::IgnoreBrokenPipe();
  DerivePaths(platform::ExecutablePath());
  // Before any controller is touched, so that a recording that cannot be
  // written costs the board nothing.
  // The journal and the recording too: as root only inside the data
  // folder, acting for a user with that user's rights.
  if (options.hasJournal && !options.list && !JournalAccepted(options, io)) return kExitUsage;
  platform::HidRecordingScope recording;
  std::string recordError;
  if (options.hasRecord) {
    const platform::PreparedFile prepared = platform::PrepareCallerFile(
        options.recordPath, platform::CallerUse::kRecord, DataFolder(), NewRunId());
    if (!prepared.ok) recordError = "--record refused: " + prepared.error;
    if (!prepared.ok || !recording.Begin(prepared.path, "fwupgrade-cli", flow::ToolVersion(), recordError)) {
      // An unusable --record file is a command line that cannot be followed.
      std::fprintf(io.err, "fwupgrade-cli: %s\n", Printable(recordError).c_str());
      if (options.json) Put(io.out, Document(RefusalJson(flow::Error::Usage, recordError, "")).Text() + "\n");
      return kExitUsage;
    }
    if (prepared.path != options.recordPath)
      Put(io.err, "fwupgrade-cli: " + Printable(options.recordPath) + " exists; recording to " +
                      Printable(prepared.path) + "\n");
    SetRecordingName(prepared.path);
  }
  const int code = options.list    ? ListControllers(options, io)
                   : options.watch ? WatchFixture(options, io, start)
                   : options.all   ? UpgradeAll(options, io, start)
                                   : Upgrade(options, io, start);
  if (!recording.End(recordError))
    std::fprintf(io.err, "fwupgrade-cli: %s\n", Printable(recordError).c_str());
  return code;
}

}  // namespace cli
