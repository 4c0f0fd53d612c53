// Which gate a run asks before each write (flow/gate.h asks it): apart,
// so that a run's settings (flow/plan.h) carry it without the record.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace flow {

struct GateSettings {
  // The program and its arguments; empty: no gate, every board may be
  // written.
  std::vector<std::string> argv;
  std::chrono::milliseconds timeout{5000};
  // The program must be root's and writable by nobody else, with every
  // folder above it (platform::RootOnlyProblem): a program running as root
  // runs no program anyone else could change.
  bool rootOnly = false;
  // Where the program was named, for the messages: "--gate" or "[Policy] Gate".
  std::string from;

  bool Set() const { return !argv.empty(); }
};

}  // namespace flow
