// The commands of fwupgrade-cli, one file each, and what they share: the
// report's streams, the journal's path, the stop-signal watch.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>

#include "cli/options.h"
#include "cli/run.h"
#include "flow/plan.h"
#include "platform/signals.h"
#include "station/settings.h"

namespace cli {

using Clock = std::chrono::steady_clock;

// Writes `text` and flushes, so lines reach a pipe in order.
void Put(std::FILE* stream, const std::string& text);

// The journal: --journal's file, else the one beside the log.
std::string JournalPath(const CliOptions& options);

// What the options ask of the station's settings (flow/plan.h).
flow::RunRequest RunRequestOf(const CliOptions& options);

// The image source the options name, and the settings of an attempt of
// this command line (run.cpp).
flow::ImageSource SourceOf(const CliOptions& options);
flow::AttemptSettings SettingsOf(const CliOptions& options, const Streams& io, Clock::time_point start);

// A journal named by the caller, written by root: only a new file or a
// journal already (JournalRefusalForRoot, station/journal.h), judged again
// on the file the append opens.
bool JournalOnly(const CliOptions& options);

// Before anything is sent to a controller: false, with the refusal said
// (and in JSON with --json), when root may not write --journal's file.
bool JournalAccepted(const CliOptions& options, const Streams& io);

// Before anything is sent to a controller: false, with the refusal said
// (and in JSON with --json), when the station's tags and --tag's together
// are more than a record carries (station/tags.h).
bool TagsAccepted(const CliOptions& options, const Streams& io);

// "3", "2.5", "0.25": seconds as an option gave them, without the locale.
std::string SecondsText(double seconds);

// "Only the first N accepted controllers were looked at; ...".
std::string StoppedNote();

// The station's settings (fwupgrade.ini beside the program: the fixture's
// slots, the station's tags), each left-out line said on `err` once.
StationSettings StationOf(std::FILE* err);

// The stop-signal watch for the span of one scope; declared after what its
// callback uses, so it ends (and waits for a callback in progress) before
// that goes.
class SignalWatch {
 public:
  SignalWatch(platform::SignalCallback callback, std::FILE* err);
  ~SignalWatch();
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;
};

// list.cpp: --list.
int ListControllers(const CliOptions& options, const Streams& io);
// image_info.cpp: --version and --inspect.
int PrintVersion(const CliOptions& options, const Streams& io);
int Inspect(const CliOptions& options, const Streams& io);
// upgrade.cpp: one controller, and --all.
int Upgrade(const CliOptions& options, const Streams& io, Clock::time_point start);
int UpgradeAll(const CliOptions& options, const Streams& io, Clock::time_point start);
// watch.cpp: --watch.
int WatchFixture(const CliOptions& options, const Streams& io, Clock::time_point start);

}  // namespace cli
