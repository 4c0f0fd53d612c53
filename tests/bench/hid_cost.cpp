// fw-bench-hidcost: what one feature-report exchange costs through the
// shipped Linux HID backend, and what the 10 ms pause really takes, so the
// firmware write can be held against its floor. Run it against an emulated
// controller (fwupgrade-emulate -- fw-bench-hidcost N); it uses the first
// HID interface it finds.
//
// Prints one line: set_us and get_us (mean per exchange, no pause between),
// set_cpu_us (this process's CPU time per set, which the emulation's
// socket round trip dominates), sleep_ms (mean of N SleepMs(10)), paced_ms (mean interval of N exchanges
// each followed by SleepMs(10), as WriteFirmware paces them).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "platform/hid.h"
#include "platform/sleep.h"

namespace {

using Clock = std::chrono::steady_clock;

double MsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// CPU time of this process (all threads), in ms.
double CpuMs() { return static_cast<double>(std::clock()) * 1000.0 / CLOCKS_PER_SEC; }

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::max(10, std::atoi(argv[1])) : 500;
  const int paced = argc > 2 ? std::max(10, std::atoi(argv[2])) : 100;
  platform::IHid& hid = platform::SystemHid();
  std::vector<std::string> paths;
  if (!hid.Enumerate(paths) || paths.empty()) {
    std::fprintf(stderr, "fw-bench-hidcost: no HID interface\n");
    return 1;
  }
  const platform::HidHandle handle = hid.Open(paths.front());
  if (handle == platform::kInvalidHidHandle) {
    std::fprintf(stderr, "fw-bench-hidcost: cannot open %s\n", paths.front().c_str());
    return 1;
  }
  // The write's own report: ID 13, seven zero bytes, a 32-byte packet.
  std::uint8_t report[40] = {0x0D};
  bool ok = true;

  auto start = Clock::now();
  const double cpuStart = CpuMs();
  for (int i = 0; i < n && ok; ++i) ok = static_cast<bool>(hid.SetFeature(handle, report, sizeof report));
  const double setUs = MsSince(start) * 1000.0 / n;
  const double setCpuUs = (CpuMs() - cpuStart) * 1000.0 / n;

  start = Clock::now();
  for (int i = 0; i < n && ok; ++i) {
    report[0] = 0x07;
    ok = static_cast<bool>(hid.GetFeature(handle, report, sizeof report));
  }
  const double getUs = MsSince(start) * 1000.0 / n;

  start = Clock::now();
  for (int i = 0; i < paced; ++i) platform::SleepMs(10);
  const double sleepMs = MsSince(start) / paced;

  report[0] = 0x0D;
  start = Clock::now();
  for (int i = 0; i < paced && ok; ++i) {
    ok = static_cast<bool>(hid.SetFeature(handle, report, sizeof report));
    platform::SleepMs(10);
  }
  const double pacedMs = MsSince(start) / paced;
  hid.Close(handle);
  if (!ok) {
    std::fprintf(stderr, "fw-bench-hidcost: an exchange failed\n");
    return 1;
  }
  std::printf("fw-bench-hidcost n=%d set_us=%.1f set_cpu_us=%.1f get_us=%.1f sleep_ms=%.4f paced_ms=%.4f\n",
              n, setUs, setCpuUs, getUs, sleepMs, pacedMs);
  return 0;
}
