// Another program run to its end or to a deadline: an argument vector (no
// shell ever reads it, so a path with spaces or ';' is one program), some
// extra environment, a text on its standard input, and what it writes on
// its standard output and error, kept up to a bound. One backend per
// operating system (linux/process_linux.cpp, windows/process_windows.cpp).
//
// The program inherits nothing of this one but its three pipes: every
// other descriptor (a controller's node, a lock, the journal) stays here.
// It runs in a group of its own (Linux: a process group; Windows: a job
// object), and the whole group is ended at the deadline and once the
// program itself has ended, so nothing it started outlives its answer.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace platform {

struct ProcessRequest {
  // argv[0] is the program's path, taken as it is (no search of PATH):
  // relative to the current folder unless absolute.
  std::vector<std::string> argv;
  // Added to this program's environment, replacing a variable of the same
  // name.
  std::vector<std::pair<std::string, std::string>> environment;
  std::string input;  // written to its standard input, which is then closed
  std::chrono::milliseconds deadline{5000};
  // The most bytes kept of each of its standard output and error; the
  // rest is read and dropped, so a program that writes much never blocks.
  std::size_t maxOutputBytes = 64 * 1024;
};

struct ProcessResult {
  enum class End {
    NotStarted,  // it could not be started (`error` says why)
    Exited,      // it ended by itself with `exitCode`
    Signalled,   // a signal ended it (`signal`; Windows: an exception code in exitCode)
    TimedOut,    // the deadline passed first and its group was ended
  };
  End end = End::NotStarted;
  int exitCode = -1;
  int signal = 0;
  std::string signalName;  // "SIGSEGV"; Windows: "exception 0xC0000005"
  std::string out;         // its standard output, at most maxOutputBytes
  std::string err;         // its standard error, likewise
  bool outCut = false;
  bool errCut = false;
  std::string error;  // why it could not be started

  bool Succeeded() const { return end == End::Exited && exitCode == 0; }
};

// Runs the program and waits for its end, or for the deadline.
ProcessResult RunProcess(const ProcessRequest& request);

// "exit status 1", "signal SIGSEGV", "timed out after 5 s", "not started:
// ...": how it ended, for a record.
std::string ProcessEndText(const ProcessResult& result, std::chrono::milliseconds deadline);

}  // namespace platform
