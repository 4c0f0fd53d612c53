// fw-bench-launch: runs one program against one emulated controller at the
// hidraw level (the same umockdev bridge and controller model that
// fwupgrade-emulate uses) and measures the run from outside, on one clock:
// the fork, every exchange the controller received, the program's own
// marks, and its CPU time and memory sampled from /proc while it runs.
//
//   fw-bench-launch [--pid HEX] [--term-after-ms N] [--timeout S]
//                   [--sample-ms N (20)] [--child-out FILE] [--save-record FILE]
//                   [--timer-slack-ns N] -- PROGRAM [ARG]...
//
// --timer-slack-ns starts the program with that timer slack (inherited by
// its threads), to show how much of the pacing overshoot is the kernel's
// timer slack rather than the program.
//
// Prints one line of key=value figures (times in ms from the fork):
//   exit, r7, r13, ident_r7_ms (arrival of identification's last report 7),
//   first13_ms, last13_ms, write_ms (first to last report 13 plus one pacing
//   interval), gap_median_ms, cpu_write_ms and cpu_write_pct (all threads'
//   CPU time from just before the first packet to just after the last pause),
//   hwm_write_kb (VmHWM then), rss_write_max_kb, maxrss_kb and cpu_total_ms
//   (the whole run, from wait4), and mark_NAME_ms for every line
//   "fwbench-mark NAME=NS" (steady clock, ns) the program printed.
//
// This process owns the testbed and is not preloaded; the program runs
// with umockdev's preload. Every wait is bounded.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "emulator/controller_model.h"
#include "emulator/umockdev_bridge.h"
#include "emulator/umockdev_report.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kPacingMs = 10.0;

double MsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

struct Sample {
  Clock::time_point at;
  double cpuMs = 0;  // CPU time of every thread seen so far (dead ones at their last reading)
  long rssKb = 0, hwmKb = 0;
};

// CPU time per thread from /proc/PID/task/TID/schedstat (ns on the CPU).
// Threads that have ended keep the last value read, so a thread that exits
// between two samples loses at most one sampling interval of its time.
class CpuMeter {
 public:
  explicit CpuMeter(pid_t pid) : m_dir("/proc/" + std::to_string(pid) + "/task") {}
  double TotalMs() {
    if (DIR* d = ::opendir(m_dir.c_str())) {
      while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream in(m_dir + "/" + e->d_name + "/schedstat");
        unsigned long long ns = 0;
        if (in >> ns) m_last[e->d_name] = ns;
      }
      ::closedir(d);
    }
    unsigned long long sum = 0;
    for (const auto& [tid, ns] : m_last) sum += ns;
    return static_cast<double>(sum) / 1e6;
  }

 private:
  std::string m_dir;
  std::map<std::string, unsigned long long> m_last;
};

void ReadMemory(pid_t pid, long& rssKb, long& hwmKb) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) rssKb = std::atol(line.c_str() + 6);
    if (line.rfind("VmHWM:", 0) == 0) hwmKb = std::atol(line.c_str() + 6);
  }
}

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
  ::remove(path);
  return 0;
}

int Fail(const std::string& message) {
  std::fprintf(stderr, "fw-bench-launch: %s\n", message.c_str());
  return 125;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint16_t pid = 0x7C60;
  long termAfterMs = 0;
  long timeoutS = 120;
  long sampleMs = 20;
  long timerSlackNs = 0;
  std::string childOut, saveRecord;
  std::vector<char*> program;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "fw-bench-launch: %s needs a value\n", arg.c_str());
        std::exit(125);
      }
      return argv[++i];
    };
    if (arg == "--") {
      for (int j = i + 1; j < argc; ++j) program.push_back(argv[j]);
      break;
    } else if (arg == "--pid") {
      pid = static_cast<std::uint16_t>(std::strtoul(value().c_str(), nullptr, 16));
    } else if (arg == "--term-after-ms") {
      termAfterMs = std::atol(value().c_str());
    } else if (arg == "--timeout") {
      timeoutS = std::max(1L, std::atol(value().c_str()));
    } else if (arg == "--sample-ms") {
      sampleMs = std::clamp(std::atol(value().c_str()), 1L, 100L);
    } else if (arg == "--timer-slack-ns") {
      timerSlackNs = std::max(1L, std::atol(value().c_str()));
    } else if (arg == "--child-out") {
      childOut = value();
    } else if (arg == "--save-record") {
      saveRecord = value();
    } else {
      return Fail("unknown option " + arg);
    }
  }
  if (program.empty()) return Fail("no program given (-- PROGRAM [ARG]...)");
  program.push_back(nullptr);

  emu::ControllerConfig config;
  config.productId = pid;
  int firmwareSize = 0, configSize = 0;
  emu::FamilySizes(pid, firmwareSize, configSize);
  const int packetSize = pid == 0x7C11 ? 24 : 32;
  const int identPackets = configSize / packetSize;
  const int writePackets = firmwareSize / packetSize;
  emu::ControllerModel model(config, {});

  // The testbed lives in a folder of this run only.
  const char* tmp = std::getenv("TMPDIR");
  const std::string savedTmp = tmp ? tmp : "";
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/fw-bench-launch.XXXXXX";
  if (!::mkdtemp(tmpl.data())) return Fail("mkdtemp failed");
  const std::string runDir = tmpl;
  ::setenv("TMPDIR", runDir.c_str(), 1);
  std::string error;
  auto bridge = emu::UmockdevBridge::Create(error);
  if (tmp)
    ::setenv("TMPDIR", savedTmp.c_str(), 1);
  else
    ::unsetenv("TMPDIR");
  if (!bridge) return Fail(error);
  emu::HidInterfaceSetup setup;
  setup.model = &model;
  if (bridge->Add(setup, error) < 0) return Fail(error);

  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "LD_PRELOAD=", 11) != 0) env.emplace_back(*e);
  env.emplace_back(std::string("LD_PRELOAD=") + FW_UMOCKDEV_PRELOAD);
  std::vector<char*> envp;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::fflush(nullptr);
  const Clock::time_point forkAt = Clock::now();
  const pid_t child = ::fork();
  if (child < 0) return Fail("fork failed");
  if (child == 0) {
    if (!childOut.empty()) {
      int fd = ::open(childOut.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
      }
    }
    if (timerSlackNs > 0) ::prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(timerSlackNs), 0, 0, 0);
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    ::execvpe(program[0], program.data(), envp.data());
    std::fprintf(stderr, "fw-bench-launch: cannot run %s: %s\n", program[0], std::strerror(errno));
    ::_exit(127);
  }

  // Sample the program while it runs; end it when asked or when it overstays.
  CpuMeter cpu(child);
  std::vector<Sample> samples;
  samples.reserve(static_cast<std::size_t>(timeoutS * 1000 / sampleMs + 16));
  int status = 0;
  rusage usage{};
  bool termSent = false, killSent = false, timedOut = false;
  const Clock::time_point deadline = forkAt + std::chrono::seconds(timeoutS);
  for (;;) {
    const pid_t r = ::wait4(child, &status, WNOHANG, &usage);
    if (r == child) break;
    if (r < 0 && errno != EINTR) return Fail("wait4 failed");
    Sample s;
    s.cpuMs = cpu.TotalMs();
    ReadMemory(child, s.rssKb, s.hwmKb);
    s.at = Clock::now();
    if (s.hwmKb > 0) samples.push_back(s);
    if (termAfterMs > 0 && !termSent && MsBetween(forkAt, s.at) >= static_cast<double>(termAfterMs)) {
      ::kill(child, SIGTERM);
      termSent = true;
    }
    if (!killSent && s.at >= deadline) {
      std::fprintf(stderr, "fw-bench-launch: %s ran longer than %ld s; killing it\n", program[0], timeoutS);
      ::kill(child, SIGKILL);  // a program blocked in an emulated ioctl may not act on SIGTERM
      killSent = timedOut = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(sampleMs));
  }
  const Clock::time_point exitAt = Clock::now();
  const int exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);

  // What the controller received, on the same clock.
  const std::vector<emu::Exchange> record = model.Record();
  int r7 = 0, r13 = 0;
  double identMs = -1, first13 = -1, last13 = -1;
  for (const emu::Exchange& ex : record) {
    const double ms = MsBetween(forkAt, ex.at);
    if (ex.reportId == 7 && ++r7 == identPackets) identMs = ms;
    if (ex.reportId == 13) {
      if (r13++ == 0) first13 = ms;
      last13 = ms;
    }
  }
  const emu::ExchangeSummary summary = emu::Summarize(record);

  std::ostringstream out;
  out.setf(std::ios::fixed);
  out.precision(3);
  out << "exit=" << exitCode << " timed_out=" << (timedOut ? 1 : 0) << " ident_packets=" << identPackets
      << " write_packets=" << writePackets << " r7=" << r7 << " r13=" << r13 << " ident_r7_ms=" << identMs
      << " first13_ms=" << first13 << " last13_ms=" << last13;
  if (r13 > 0) {
    const double writeMs = last13 - first13 + kPacingMs;
    out << " write_ms=" << writeMs << " gap_median_ms=" << summary.gapMedianMs;
    // The samples that bracket the write: the last one before its first
    // packet, the first one after the pause that follows its last packet.
    const Sample* before = nullptr;
    const Sample* after = nullptr;
    long rssMax = 0;
    for (const Sample& s : samples) {
      const double ms = MsBetween(forkAt, s.at);
      if (ms <= first13) before = &s;
      if (!after && ms >= last13 + kPacingMs) after = &s;
      if (ms >= first13 && ms <= last13 + kPacingMs) rssMax = std::max(rssMax, s.rssKb);
    }
    // A program that ends within one sampling interval of its last pause
    // leaves no sample after the write: its end stands in, with the CPU
    // time and peak RSS that wait4 reported (all threads, dead ones too).
    const double cpuAtExit = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
                             (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
    Sample atExit;
    atExit.at = exitAt;
    atExit.cpuMs = cpuAtExit;
    atExit.hwmKb = usage.ru_maxrss;
    if (!after) after = &atExit;
    if (before) {
      const double span = MsBetween(before->at, after->at);
      const double used = after->cpuMs - before->cpuMs;
      out << " cpu_window_ms=" << span << " cpu_write_ms=" << used << " cpu_write_pct=" << 100.0 * used / span
          << " hwm_write_kb=" << after->hwmKb << " rss_write_max_kb=" << rssMax
          << " after_exit=" << (after == &atExit ? 1 : 0);
    }
  }
  const double cpuTotal = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
                          (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
  out << " maxrss_kb=" << usage.ru_maxrss << " cpu_total_ms=" << cpuTotal;
  if (!samples.empty()) out << " hwm_last_kb=" << samples.back().hwmKb;

  // The program's own marks: "fwbench-mark NAME=NS" on the steady clock.
  if (!childOut.empty()) {
    std::ifstream in(childOut);
    std::string line;
    const auto forkNs =
        std::chrono::duration_cast<std::chrono::nanoseconds>(forkAt.time_since_epoch()).count();
    while (std::getline(in, line)) {
      if (line.rfind("fwbench-mark ", 0) != 0) continue;
      const auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      const std::string name = line.substr(13, eq - 13);
      const long long ns = std::atoll(line.c_str() + eq + 1);
      out << " mark_" << name << "_ms=" << static_cast<double>(ns - forkNs) / 1e6;
    }
  }
  std::printf("%s\n", out.str().c_str());

  if (!saveRecord.empty()) {
    std::ofstream rec(saveRecord);
    for (const emu::Exchange& ex : record) rec << emu::RecordLine(ex, forkAt) << "\n";
  }
  bridge.reset();
  ::nftw(runDir.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
  return timedOut ? 124 : exitCode;
}
