// fwupgrade-cli's command line to the command it names; what the commands
// share.
#include "cli/run.h"

#include "cli/commands.h"
#include "cli/report.h"
#include "flow/record.h"
#include "flow/selection.h"
#include "platform/atomic_file.h"
#include "platform/exepath.h"
#include "platform/hid_recorder.h"
#include "station/journal.h"
#include "station/paths.h"

namespace cli {

void Put(std::FILE* stream, const std::string& text) {
  std::fputs(text.c_str(), stream);
  std::fflush(stream);
}

std::string JournalPath(const CliOptions& options) {
  return options.hasJournal ? options.journalPath : DefaultJournalPath();
}

bool JournalOnly(const CliOptions& options) { return options.hasJournal && platform::RunsAsRoot(); }

bool JournalAccepted(const CliOptions& options, const Streams& io) {
  if (!JournalOnly(options)) return true;
  const std::string refusal = JournalRefusalForRoot(options.journalPath);
  if (refusal.empty()) return true;
  Put(io.err, "fwupgrade-cli: --journal refused: " + Printable(refusal) + "\n");
  // A refused command line: exit 2, nothing sent, nothing logged.
  if (options.json)
    Put(io.out,
        Document(RefusalJson("usage", "--journal refused: " + refusal, options.journalPath)).Text() + "\n");
  return false;
}

std::string StoppedNote() {
  return "Only the first " + std::to_string(flow::kMaxControllers) +
         " accepted controllers were looked at; there may be more.\n";
}

StationSettings StationOf(std::FILE* err) {
  StationSettings settings = ReadStationSettings(StationSettingsPath());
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
  const ParseResult parsed = ParseArguments(args);
  if (!parsed.ok) {
    std::fprintf(io.err, "fwupgrade-cli: %s (see --help)\n", Printable(parsed.error).c_str());
    // A script that passes --json parses stdout whatever happened.
    if (parsed.json)
      Put(io.out, Document(RefusalJson(flow::CodeOf(flow::Error::Usage), parsed.error, "")).Text() + "\n");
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
  if (options.hasInspect) return Inspect(options, io);

  // A station script that stops reading must not end a write by SIGPIPE.
  platform::IgnoreBrokenPipe();
  DerivePaths(platform::ExecutablePath());
  // Before any controller is touched, so that a recording that cannot be
  // written costs the board nothing.
  platform::HidRecordingScope recording;
  std::string recordError;
  if (options.hasRecord &&
      !recording.Begin(options.recordPath, "fwupgrade-cli", flow::ToolVersion(), recordError)) {
    // An unusable --record file is a command line that cannot be followed.
    std::fprintf(io.err, "fwupgrade-cli: %s\n", Printable(recordError).c_str());
    if (options.json) Put(io.out, Document(RefusalJson("usage", recordError, "")).Text() + "\n");
    return kExitUsage;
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
