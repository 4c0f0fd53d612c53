// The run of fwupgrade-cli as a function, so that tests can drive it over
// the in-process controller host as well as the program does over hidraw.
#pragma once

#include <cstdio>
#include <span>
#include <string_view>

#include "flow/error_codes.h"

namespace cli {

// Exit code of a command line that was not understood (nothing done).
inline constexpr int kExitUsage = flow::ExitStatusOf(flow::Error::Usage);

struct Streams {
  std::FILE* out;  // the report (or the one JSON object)
  std::FILE* err;  // progress, notices, usage errors; the report with --json
};

// Runs the command line `args` (without the program name): 0 after a
// successful write (or --help, --version, --list), 1 when no write
// succeeded, kExitUsage for a refused command line. The settings and log
// paths come from the executable's own path. A stop signal before the
// write ends the process from inside, with the result line written.
int RunCli(std::span<const std::string_view> args, const Streams& io);

}  // namespace cli
