// fw-wire-double: test doubles for the replay tests, run under
// fwupgrade-emulate.
//
//   fw-wire-double flip K -- ARGS...
//       fwupgrade-cli ARGS..., except that the K-th set-feature report of
//       the run (from 1) goes out with its last byte changed: a program
//       that sends one different byte, which a strict replay must name.
//   fw-wire-double hold -- PROGRAM ARGS...
//       holds the device lock of the first HID interface the system lists,
//       as a program writing it would, while PROGRAM runs; exits with
//       PROGRAM's code (127 when it cannot be run).
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "cli/run.h"
#include "platform/forwarding_hid.h"
#include "platform/hid.h"

namespace {

class FlippingHid final : public platform::ForwardingHid {
 public:
  FlippingHid(platform::IHid& inner, int flipAt) : ForwardingHid(inner), m_flipAt(flipAt) {}
  platform::HidStatus SetFeature(platform::HidHandle handle, const std::uint8_t* buf,
                                 std::size_t len) override {
    if (++m_sets != m_flipAt || len == 0) return m_inner.SetFeature(handle, buf, len);
    std::vector<std::uint8_t> changed(buf, buf + len);
    changed[len - 1] ^= 0x01;
    return m_inner.SetFeature(handle, changed.data(), len);
  }

 private:
  const int m_flipAt;
  std::atomic<int> m_sets{0};
};

int Usage() {
  std::fputs("usage: fw-wire-double flip K -- ARGS... | fw-wire-double hold -- PROGRAM ARGS...\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.size() >= 3 && args[0] == "flip" && args[2] == "--") {
    const int flipAt = std::atoi(std::string(args[1]).c_str());
    if (flipAt < 1) return Usage();
    FlippingHid hid(platform::SystemHid(), flipAt);
    platform::SetHid(&hid);
    const std::vector<std::string_view> cliArgs(args.begin() + 3, args.end());
    const int code = cli::RunCli(cliArgs, cli::Streams{stdout, stderr});
    platform::SetHid(nullptr);
    return code;
  }
  if (args.size() >= 3 && args[0] == "hold" && args[1] == "--") {
    std::vector<std::string> paths;
    platform::HidLock lock = platform::kNoHidLock;
    if (!platform::Hid().Enumerate(paths) || paths.empty() || !platform::Hid().LockDevice(paths[0], lock)) {
      std::fputs("fw-wire-double: cannot lock the first interface\n", stderr);
      return 125;
    }
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
      ::execv(argv[3], argv + 3);
      ::_exit(127);
    }
    int status = 0;
    while (child > 0 && ::waitpid(child, &status, 0) < 0) {
    }
    platform::Hid().UnlockDevice(lock);
    return child > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : 127;
  }
  return Usage();
}
