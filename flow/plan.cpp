/*
 * Turns a front end's request and the station's settings file into the AttemptSettings that an
 * attempt runs with. JournalRefusal and TagsRefusal are the checks to make before anything is sent
 * to a controller; each returns a reason, or nullopt to go on. SettingsOf then merges both sources
 * and reports no problem itself, so a front end that skips those checks gets no refusal from it.
 */
#include "flow/plan.h"

#include "platform/atomic_file.h"
#include "platform/caller_file.h"
#include "station/tags.h"

namespace flow {

const char* StepName(Step step) {
  switch (step) {
    case Step::Select:
      return "select";
    case Step::Identify:
      return "identify";
    case Step::LoadImage:
      return "load_image";
    case Step::CheckImage:
      return "check_image";
    case Step::CheckModel:
      return "check_model";
    case Step::CheckVersion:
      return "check_version";
    case Step::CheckGate:
      return "check_gate";
    case Step::Gate:
      return "gate";
    case Step::Write:
      return "write";
  }
  // Every Step has its case, so only a value outside the enumerators gets here.
  return "";
}

std::string JournalPathOf(const RunRequest& request) {
  return request.journal ? *request.journal : DefaultJournalPath();
}

// Both conditions are needed: root writing the default journal, or another user naming one, is not
// restricted.
bool JournalOnly(const RunRequest& request) { return request.journal && platform::RunsAsRoot(); }

std::optional<std::string> JournalRefusal(const RunRequest& request) {
  if (!JournalOnly(request) || platform::IsPreparedFile(*request.journal)) return std::nullopt;
  const platform::PreparedFile prepared =
      platform::PrepareCallerFile(*request.journal, platform::CallerUse::kJournal, DataFolder(), "",
                                  [](std::string_view line) { return IsRunRecordLine(line); });
  if (prepared.ok) return std::nullopt;
  return prepared.error;
}

std::optional<std::string> TagsRefusal(const RunRequest& request) {
  // Merged in the same order as in SettingsOf, so the limit is judged on the combined set, not on
  // either part alone.
  const RunTags tags = MergeTags(ReadStationSettings(StationSettingsPath()).tags, request.tags);
  const std::string over = TagsProblem(tags);
  if (over.empty()) return std::nullopt;
  return over;
}

StationSettings StationOf() { return ReadStationSettings(StationSettingsPath()); }

AttemptSettings SettingsOf(const RunRequest& request, const StationSettings& station,
                           std::chrono::steady_clock::time_point start) {
  // Members not assigned below keep their defaults, among them requireRecords and
  // approvedRootOnly, which follow g_bStationData.
  AttemptSettings s;
  s.frontEnd = request.frontEnd;
  s.modelCheck = request.force ? ModelCheck::Warn : ModelCheck::Refuse;
  s.forced = request.force;
  s.journalPath = JournalPathOf(request);
  s.journalOnly = JournalOnly(request);
  s.start = start;
  // The station's slots and tags; the request's tags add to them and override.
  s.slotMap = station.slotMap;
  s.tags = MergeTags(station.tags, request.tags);
  s.versionPolicy.refuseOlder = station.refuseOlder;
  s.versionPolicy.skipSame = station.skipSame;
  s.versionPolicy.allowOlder = request.allowOlder;
  s.versionPolicy.reinstall = request.reinstall;
  s.approvedImages = station.approvedImages;
  s.dryRun = request.dryRun;
  // The gate: the command line's (refused for root before the run), else
  // the station's, which a program running as root runs only when nobody
  // else could have changed it.
  if (!request.gate.empty()) {
    s.gate.argv = request.gate;
    s.gate.from = "--gate";
  } else if (!station.gate.empty()) {
    // The station's setting is taken whole as the program, without splitting at spaces, so a gate
    // named there gets no arguments.
    s.gate.argv.push_back(station.gate);
    s.gate.from = "[Policy] Gate";
  }
  s.gate.rootOnly = platform::RunsAsRoot();
  // The request's timeout applies to the station's gate as well.
  s.gate.timeout = request.gateTimeout;
  return s;
}

}  // namespace flow
