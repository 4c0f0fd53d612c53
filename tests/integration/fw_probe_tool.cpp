// fw-probe-tool: a small program over the device subsystem and the system's
// HID backend, for running under fwupgrade-emulate. It finds controllers,
// identifies the first one and, when asked, reads its configuration and
// writes a test image to it, printing one line per step.
//
//   fw-probe-tool [--max N] [--write] [--each] [--image-out FILE]
//
// --each identifies (and writes) every controller found instead of the
// first, each on a thread of its own, and prints its lines prefixed with
// "index=I " after all have ended, in the order of discovery.
//
// Output lines:
//   found count=N
//   device index=I path=P vid=XXXX pid=XXXX version=XXXX
//   identify result=R family=F firmware_size=N config_size=N packet_size=N
//            fw=MAJ.MIN build=N date=YY-MM-DD revision=N
//   write result=R progress=N packets=N            (with --write)
// Exit: 0 when every step asked for succeeded, 1 when one failed, 2 when
// no controller was found.
//
// The image is byte i = (i * 31 + 7) mod 256 over the whole 32 KB buffer;
// --image-out saves it so a caller can compare the emulated flash with it.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "device/device.h"
#include "device/discovery.h"

namespace {

int Usage() {
  std::fputs("usage: fw-probe-tool [--max N] [--write] [--each] [--image-out FILE]\n", stderr);
  return 1;
}

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
  char buf[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  return buf;
}

// Identification and, with `write`, the write as the upgrade worker does
// it; the output lines go to `out`. True when every step succeeded.
bool Probe(CDevice& device, bool write, const std::vector<std::uint8_t>& image, std::string& out) {
  device.Open();
  const int identified = device.IsOpen() ? device.Identify() : 0;
  device.Close();
  out += Format(
      "identify result=%d family=%u firmware_size=%d config_size=%d packet_size=%d fw=%u.%u build=%u "
      "date=%02u-%02u-%02u revision=%u\n",
      identified, device.m_byFamily, device.m_nFirmwareSize, device.m_nConfigSize, device.m_nPacketSize,
      device.m_byFwMajor, device.m_byFwMinor, device.m_wFwBuild, device.m_byFwYear, device.m_byFwMonth,
      device.m_byFwDay, device.m_byRevision);
  bool ok = identified == 1;

  if (write) {
    // As the upgrade worker does it: reopen, read the configuration, write.
    device.m_wProgress = 0;
    device.Open();
    int written = 0;
    if (device.IsOpen()) {
      device.ReadConfig();
      written = device.WriteFirmware(image.data());
    }
    device.Close();
    const int packets = device.m_nPacketSize > 0 ? device.m_nFirmwareSize / device.m_nPacketSize : 0;
    out += Format("write result=%d progress=%u packets=%d\n", written, device.m_wProgress.load(), packets);
    ok = ok && written == 1;
  }
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  int maximum = 1;
  bool write = false;
  bool each = false;
  std::string imageOut;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--max" && i + 1 < argc) {
      maximum = std::atoi(argv[++i]);
      if (maximum < 1 || maximum > 16) return Usage();
    } else if (arg == "--write") {
      write = true;
    } else if (arg == "--each") {
      each = true;
    } else if (arg == "--image-out" && i + 1 < argc) {
      imageOut = argv[++i];
    } else {
      return Usage();
    }
  }

  std::vector<std::uint8_t> image(kFirmwareImageBufferSize);
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 31 + 7);
  if (!imageOut.empty()) {
    std::ofstream out(imageOut, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    if (!out) {
      std::fprintf(stderr, "fw-probe-tool: cannot write %s\n", imageOut.c_str());
      return 1;
    }
  }

  std::vector<CDevice> records(static_cast<std::size_t>(maximum));
  const int count = FindControllers(records.data(), maximum);
  std::printf("found count=%d\n", count);
  for (int i = 0; i < count; ++i) {
    const CDevice& d = records[static_cast<std::size_t>(i)];
    std::printf("device index=%d path=%s vid=%04x pid=%04x version=%04x\n", i, d.m_strDevicePath.c_str(),
                d.m_wVendorID, d.m_wProductID, d.m_wVersion);
  }
  // Where each is, from the system's device list alone.
  for (int i = 0; i < count; ++i) {
    platform::HidDetails details;
    const platform::HidStatus status =
        platform::Hid().GetPathDetails(records[static_cast<std::size_t>(i)].m_strDevicePath, details);
    std::printf("details index=%d status=%s serial=%s port=%s\n", i, platform::HidStatusName(status),
                details.serial.c_str(), details.port.c_str());
  }
  if (count == 0) return 2;

  if (!each) {
    std::string out;
    const bool ok = Probe(records[0], write, image, out);
    std::fputs(out.c_str(), stdout);
    std::fflush(stdout);
    return ok ? 0 : 1;
  }
  std::vector<std::string> outs(static_cast<std::size_t>(count));
  std::vector<char> oks(static_cast<std::size_t>(count), 0);
  std::vector<std::thread> workers;
  for (std::size_t i = 0; i < outs.size(); ++i)
    workers.emplace_back([&, i] { oks[i] = Probe(records[i], write, image, outs[i]); });
  bool ok = true;
  for (std::size_t i = 0; i < outs.size(); ++i) {
    workers[i].join();
    ok = ok && oks[i];
    std::size_t start = 0;
    while (start < outs[i].size()) {
      const std::size_t end = outs[i].find('\n', start);
      std::printf("index=%zu %s\n", i, outs[i].substr(start, end - start).c_str());
      start = end + 1;
    }
  }
  std::fflush(stdout);
  return ok ? 0 : 1;
}
