// fw-bench-bare: the floor of a fixture's write, with no tool around it:
// one thread per HID interface found, each sending PACKETS write reports
// (ID 13) with the write's 10 ms pause after each, as WriteFirmware paces
// them. Run it against emulated controllers (fwupgrade-emulate --
// fw-bench-bare PACKETS); prints the wall time from the first packet to
// the last thread's end.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/hid.h"
#include "platform/sleep.h"

int main(int argc, char** argv) {
  const int packets = argc > 1 ? std::max(1, std::atoi(argv[1])) : 384;
  platform::IHid& hid = platform::SystemHid();
  std::vector<std::string> paths;
  if (!hid.Enumerate(paths) || paths.empty()) {
    std::fprintf(stderr, "fw-bench-bare: no HID interface\n");
    return 1;
  }
  std::vector<platform::HidHandle> handles;
  for (const std::string& path : paths) {
    handles.push_back(hid.Open(path));
    if (handles.back() == platform::kInvalidHidHandle) {
      std::fprintf(stderr, "fw-bench-bare: cannot open %s\n", path.c_str());
      return 1;
    }
  }
  std::vector<int> failed(handles.size(), 0);
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < handles.size(); ++i) {
    threads.emplace_back([&, i] {
      std::uint8_t report[40] = {0x0D};
      for (int p = 0; p < packets; ++p) {
        if (!hid.SetFeature(handles[i], report, sizeof report)) {
          failed[i] = 1;
          return;
        }
        platform::SleepMs(10);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  int bad = 0;
  for (std::size_t i = 0; i < handles.size(); ++i) {
    hid.Close(handles[i]);
    bad += failed[i];
  }
  std::printf("fw-bench-bare interfaces=%zu packets=%d wall_s=%.3f failed=%d\n", handles.size(), packets,
              seconds, bad);
  return bad == 0 ? 0 : 1;
}
