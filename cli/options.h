// Command line of fwupgrade-cli. Pure: no I/O, so every accepted and refused
// command line is a table row in the unit tests.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "station/tags.h"

namespace cli {

struct CliOptions {
  bool help = false;
  bool version = false;
  bool list = false;  // list the accepted controllers, write nothing
  bool json = false;  // one JSON object on stdout, human text on stderr
  bool hasImage = false;
  std::string imagePath;  // --image: file mode (may be empty: "not assigned")
  bool hasDevice = false;
  std::string devicePath;                // --device: the controller to use among the accepted ones
  bool all = false;                      // --all: write every accepted controller at once
  std::vector<std::string> devicePaths;  // --device given with --all: the set to write
  std::vector<std::string> serials;      // --serial: the controller with this USB serial (several with --all)
  std::vector<std::string> ports;        // --port: the controller at this USB port (several with --all)
  bool first = false;                    // --first: with several accepted controllers, take the first
  bool force = false;                    // --force: write an image made for another model
  bool allowOlder = false;               // --allow-older: the station's Older=refuse is off for this run
  bool reinstall = false;                // --reinstall: the station's Same=skip is off for this run
  bool dryRun = false;
  bool hasSerialsFile = false;
  std::string serialsPath;  // --serials: with --all or --watch, only the boards whose USB serial it lists  //
                            // --dry-run: everything up to the write, then say what it would write
  bool hasJournal = false;
  std::string journalPath;  // --journal: the run journal (default beside the log)
  RunTags tags;             // --tag KEY=VALUE: free tags of the run's journal record, in order
  bool hasInspect = false;
  std::string inspectPath;  // --inspect: describe an image file, no controller
  bool watch = false;       // --watch: write each accepted controller as it is plugged in
  bool hasBoards = false;
  int boards = 0;        // --boards: with --watch, end after this many results
  bool quiet = false;    // only failures and the result
  bool verbose = false;  // every step
  bool hasTimeout = false;
  double timeoutSeconds = 0;  // --timeout: a deadline for the whole run, from its start
  bool hasRecord = false;
  std::string recordPath;  // --record: every HID call of the run to this file
  // --gate PROGRAM with --gate-arg ARG...: with --watch, the program asked
  // about each board before its write (flow/gate.h), run without a shell.
  bool hasGate = false;
  std::string gateProgram;
  std::vector<std::string> gateArgs;
  bool hasGateTimeout = false;
  double gateTimeoutSeconds = 5;  // --gate-timeout: the gate's deadline
  bool hasBoardTimeout = false;
  double boardTimeoutSeconds = 0;  // --board-timeout: with --watch, each board's deadline from its arrival
};

struct ParseResult {
  bool ok = false;
  CliOptions options;
  std::string error;  // one line, without the program name, when !ok
  // --json is among the options (before any "--"), also on a command line
  // that is refused: the refusal is then a JSON object too.
  bool json = false;
};

// The longest --timeout and --board-timeout: a day.
inline constexpr double kMaxTimeoutSeconds = 86400;
// The longest --gate-timeout: ten minutes.
inline constexpr double kMaxGateTimeoutSeconds = 600;

// Parses the arguments after the program name. Accepts "--image FILE" and
// "--image=FILE" (likewise --device), "--" to end the options, and "-h" as
// "--help". Every option may be given once; --list takes neither --image
// nor --device's write; --inspect takes only --json; --first and a
// selector (--device, --serial, --port) exclude each other, as do --quiet
// and --verbose; without --all one selector at most, with --all each may be
// given several times (the set to write), each controller once; --tag may
// be given several times, each key once; --timeout takes a number of
// seconds (decimals allowed) above 0 and up to kMaxTimeoutSeconds, and only
// for a write (not --watch, which runs until stopped); --watch takes no
// --list, selector, --first or --all (but --tag), and --boards (1 to
// 100000) only comes with it, as do --gate (a program), --gate-timeout
// (above 0, up to kMaxGateTimeoutSeconds) and --board-timeout (above 0, up
// to kMaxTimeoutSeconds), --gate-arg (several, in order) only with --gate; --allow-older, --reinstall and
// --dry-run belong to a write (not --list or --inspect); --help and --version win over everything else that
// parses.
ParseResult ParseArguments(std::span<const std::string_view> args);

// The text of --help.
std::string UsageText();

}  // namespace cli
