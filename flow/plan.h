// What a run is asked to do, in the terms every front end shares: the
// steps it is told of, the settings of each attempt (the station's and the
// command line's), and the plan a run follows (flow/run.h): where the
// image comes from, whether the model is checked, when a stop ends it,
// the deadline, a dry run, the station's policy, and the gate a front end
// may hold a board at just before its write.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "flow/gate_settings.h"
#include "flow/outcome.h"
#include "flow/policy.h"
#include "station/journal.h"
#include "station/paths.h"
#include "station/settings.h"

// The record of a run (flow/record.h), which needs the steps that need the plan.
struct RunRecord;

namespace flow {

enum class ImageSource { Stored, File };

enum class Step {
  Select,        // discovery and the choice of the controller
  Identify,      // lock, open, identify, close (the lock stays held)
  LoadImage,     // the stored image or a file
  CheckImage,    // its info header names an accepted vendor
  CheckModel,    // it is made for the identified controller's model
  CheckVersion,  // the station's version policy: write, refuse or skip
  CheckGate,     // the station's gate (flow/gate.h) answers for the board
  Gate,          // the front end's consent, after every check, before the write
  Write,         // reopen, same controller, configuration, merge, write, close
};

// "select", "identify", "load_image", ...
const char* StepName(Step step);

// What the model check does with an image made for another model.
enum class ModelCheck {
  Off,     // not checked (the window)
  Refuse,  // the attempt fails with ImageModelMismatch
  Warn,    // the observer is told, and the write goes on (--force)
};

struct AttemptSettings {
  std::string frontEnd = "cli";  // "window", "cli" or "fixture"
  bool waitForLock = true;
  ModelCheck modelCheck = ModelCheck::Refuse;
  // The run journal the records are appended to; empty: none.
  std::string journalPath;
  // The station's: its fixture's slots by USB port and the run's tags.
  std::vector<SlotEntry> slotMap;
  RunTags tags;
  // The model check passes an image for another model on (--force).
  bool forced = false;
  // Only a journal already, or a new file (station/journal.h): a journal
  // the caller named, written by root.
  bool journalOnly = false;
  // A board is written only once its started record is in the journal and
  // its result line can be written to the log (a station's data folder):
  // a write that leaves no trace is refused before its first packet.
  bool requireRecords = g_bStationData;
  // The station's version policy with this run's overrides (the command
  // line's; the window applies none).
  VersionPolicy versionPolicy;
  // The station's list of approved images ([Policy] ApprovedImages); empty:
  // every accepted image may be written. `approvedRootOnly`: the list must
  // be root's alone (an installed station on Linux).
  std::string approvedImages;
  bool approvedRootOnly = g_bStationData;
  // Everything up to the write, then only the record of what would be
  // written (--dry-run): no result line, a journal record "dry_run".
  bool dryRun = false;
  // The station's gate; not set: none is asked.
  GateSettings gate;
  // When the run began, for the record's duration.
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
};

// Who the identified controller is, as its open handle said.
struct Identity {
  bool known = false;
  std::string serial;
  std::string port;
};

// The front end's consent to write one board, asked after every check and
// the station's policy, just before the write: nullopt writes it; an
// outcome ends the attempt with that outcome, nothing written (one that
// names no failure ends it as NotStarted). Called on the thread that runs
// the attempt (a worker for --all and --watch, the window's own at its
// Upgrade click), with the record as it stands. A dry run, which writes
// nothing, is not asked.
using BeforeWriteGate = std::function<std::optional<Outcome>(const RunRecord& record)>;

// A stop asked for from outside (a signal): the stop's name ("SIGTERM"),
// nullopt while none is asked. Looked at once, just before the write.
using StopRule = std::function<std::optional<std::string>()>;

struct Plan {
  AttemptSettings settings;
  // The image of this attempt (a single run, the window), or one loaded
  // and checked once and shared by every attempt of a fixture.
  ImageSource source = ImageSource::Stored;
  std::string imagePath;
  // The station's version policy is applied (the window applies none).
  bool checkVersion = true;
  // A controller that is there but cannot be opened is named in the
  // record (the window's, whose journal says which one to fix).
  bool nameInaccessible = false;
  // Looked at before the write: a stop asked for ends the attempt as
  // Interrupted, nothing written.
  StopRule stop;
  // The front end's gate before the write (see BeforeWriteGate).
  BeforeWriteGate beforeWrite;
  // The deadline of the whole run (--timeout): at it the attempt is cut
  // where it is (Run::Cut); `deadlineDetail` and `deadlineMessage` are the
  // texts of the cut.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::string deadlineDetail;
  std::string deadlineMessage;
};

// What a front end's command line asks of the station's settings.
struct RunRequest {
  std::string frontEnd = "cli";
  bool force = false;
  // A journal the caller named (--journal); nullopt: the one beside the log.
  std::optional<std::string> journal;
  RunTags tags;  // added to the station's, overriding them
  bool allowOlder = false;
  bool reinstall = false;
  bool dryRun = false;
  // The command line's gate (--gate PROGRAM --gate-arg ARG...), empty:
  // the station's ([Policy] Gate=), if any; and its deadline.
  std::vector<std::string> gate;
  std::chrono::milliseconds gateTimeout{5000};
};

// The journal the request's records go to.
std::string JournalPathOf(const RunRequest& request);
// A journal named by the caller, written by root: only a new file or a
// journal already (JournalRefusalForRoot, station/journal.h), judged again
// on the file the append opens.
bool JournalOnly(const RunRequest& request);
// Before anything is sent to a controller: why root may not write the
// named journal, nullopt when it may (or none is named).
std::optional<std::string> JournalRefusal(const RunRequest& request);
// Before anything is sent to a controller: why the station's tags and the
// request's together are more than a record carries; nullopt when they fit.
std::optional<std::string> TagsRefusal(const RunRequest& request);
// The station's settings file (fwupgrade.ini beside the program); the
// lines it left out are in `ignored`, for the front end to say.
StationSettings StationOf();
// The settings of each attempt of the request on `station`.
AttemptSettings SettingsOf(const RunRequest& request, const StationSettings& station,
                           std::chrono::steady_clock::time_point start);

}  // namespace flow
