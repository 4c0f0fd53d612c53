// fwupgrade-emulate: runs a program against emulated controllers. This
// process owns the umockdev testbed and answers the hidraw ioctls (it is
// not preloaded itself); the program runs with umockdev's preload and sees
// only the emulated interfaces. Afterwards it tells what each controller
// received.
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <glib.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "emulator/controller_model.h"
#include "emulator/replay.h"
#include "emulator/umockdev_bridge.h"
#include "emulator/umockdev_report.h"
#include "platform/text.h"

// Launches one program against emulated controllers and then reports what each of them received.
// The command line, with schedule files expanded first, becomes a list of devices and a list of
// per-controller options; a replay recording fills both lists instead. Each controller gets a
// ControllerModel, and the devices present from the start are plugged into the umockdev testbed
// before the fork. While the program runs, a polling loop in main waits for it, enforces the
// timeout, passes stop signals on and plugs and unplugs controllers by schedule. The position in
// the device list ties together a device's nodes, its times and its report line.
extern char** environ;

namespace {

// Exit codes of the launcher itself; otherwise it exits with the program's.
constexpr int kExitTimeout = 124;
// Covers bad options and failures before the program starts, and also a result file that could not
// be written although the program exited with 0.
constexpr int kExitLauncherError = 125;
// The errno of the failed exec picks between this and the next code: ENOENT gives 127, other
// errors give 126.
constexpr int kExitCannotExecute = 126;
constexpr int kExitNotFound = 127;

constexpr unsigned kDefaultTimeoutS = 600;
// umockdev's preload keeps the emulated descriptors a program holds open in
// a table of fixed size and aborts the program when one more is opened,
// which would read as a crash of the program under test: no more interfaces
// than the table holds are in the system at once. Debian 12's preload holds
// 50; the build's own copy (emulator/umockdev_preload.cmake) more.
constexpr std::size_t kSystemPreloadTable = 50;

struct Preload {
  std::string library;  // as LD_PRELOAD names it
  std::size_t maxInterfaces;
  bool own;  // the build's copy, not the system's
};

// The build's copy when it was built and is still there, else the system's.
const Preload& ThePreload() {
  static const Preload preload = [] {
    const std::string own = FW_UMOCKDEV_OWN_PRELOAD_FILE;
    if (!own.empty() && ::access(own.c_str(), R_OK) == 0)
      return Preload{own, FW_UMOCKDEV_OWN_PRELOAD_TABLE, true};
    return Preload{FW_UMOCKDEV_PRELOAD, kSystemPreloadTable, false};
  }();
  return preload;
}

// Why the limit is what it is, for --help and the refusal of more.
std::string LimitReason() {
  const Preload& p = ThePreload();
  if (p.own)
    return "umockdev's preload as built here holds " + std::to_string(p.maxInterfaces) + " open nodes";
  const std::string own = FW_UMOCKDEV_OWN_PRELOAD_FILE;
  return "the system's umockdev preload holds 50 open nodes and aborts a program on the 51st; " +
         (own.empty()
              ? std::string("this build has no copy with a larger table (./dev.sh deps fetches its source)")
              : "the build's copy with a larger table, " + own + ", is missing");
}

// The paragraph of --help on the limit, wrapped to 80 columns.
std::string LimitParagraph() {
  const std::string max = std::to_string(ThePreload().maxInterfaces);
  const std::string text = "At most " + max +
                           " interfaces are in the system at once; a controller due while " + max +
                           " are waits for one to leave, as a port does (" + LimitReason() + ").";
  std::string out, line;
  std::stringstream words(text);
  for (std::string word; words >> word;) {
    if (!line.empty() && 2 + line.size() + 1 + word.size() > 80) {
      out += "  " + line + "\n";
      line.clear();
    }
    line += (line.empty() ? "" : " ") + word;
  }
  return out + "  " + line + "\n";
}

// Controllers of one run, counting those that arrive one after the other.
constexpr std::size_t kMaxScheduled = 1000;
constexpr unsigned long kMaxPort = 200;
// A forwarded stop signal gives the program this long before SIGKILL. The
// tools finish a firmware write before they stop (the longest takes 13.7 s),
// and cutting one would leave the emulated controller half-written, which is
// exactly what they avoid: an operator's Ctrl+C must not do it either.
constexpr auto kKillGrace = std::chrono::seconds(30);
// Bounds how late the wait loop notices the program's end, a stop signal or a due arrival: about 5
// ms plus the work of one turn.
constexpr auto kPollInterval = std::chrono::milliseconds(5);

const char kUsage[] =
    "Usage: fwupgrade-emulate [OPTION]... [-- PROGRAM [ARG]...]\n"
    "Runs PROGRAM (default: fwupgrade beside this program) against emulated touch\n"
    "controllers on emulated hidraw nodes (umockdev), then reports what each\n"
    "controller received. Exits with PROGRAM's exit code. PROGRAM locks the\n"
    "emulated devices in a folder of the testbed (locks), shared by whatever runs\n"
    "under this launcher and by nothing else.\n"
    "\n"
    "Devices appear in the system's order as they appear on the command line.\n"
    "Controller options apply to the controller added last; one given before any\n"
    "--controller adds the first controller. With no controller option at all, one\n"
    "default controller (5a3c:7c60, bcdDevice 0100) comes first.\n"
    "\n"
    "Devices:\n"
    "  --controller            add a controller\n"
    "  --no-controller         no default controller (e.g. only foreign devices)\n"
    "  --foreign VID:PID       add a foreign HID device (hex IDs; no feature reports)\n"
    "\n"
    "Controller identity and contents:\n"
    "  --vid HEX               USB vendor ID (default 5a3c)\n"
    "  --pid HEX               USB product ID (default 7c60); sizes follow its family\n"
    "  --version HEX           bcdDevice (default 0100)\n"
    "  --report2 HEX           the 7 bytes after the ID in the report 2 reply\n"
    "                          (default 27071030000001)\n"
    "  --report3 HEX           the same for report 3 (default 00000000010500)\n"
    "  --config-file FILE      configuration block from FILE (cut or zero-padded)\n"
    "  --config-pattern P      configuration block: zero, ff, ramp (byte i = i mod 256),\n"
    "                          byte:XX, or hex:XXXX... repeated\n"
    "  --firmware-size N       flash size in bytes (default: the family's)\n"
    "  --config-size N         configuration block size (default: the family's)\n"
    "  --config-read HOW       what starts its configuration read (report 7) over at\n"
    "                          the block's first byte; a host's open or close never\n"
    "                          does, as the device does not see it:\n"
    "                          restart  a request of any other report, such as the\n"
    "                                   identity reports 2 and 3 (default: every\n"
    "                                   host's session starts with them, so a\n"
    "                                   firmware that restarts its block anywhere\n"
    "                                   most likely restarts it there)\n"
    "                          wrap     nothing: each read goes on where the last\n"
    "                                   stopped, wrapping at the block's end (a\n"
    "                                   0x7C11's read of 42 x 24 bytes stops 16\n"
    "                                   bytes short of its 1024)\n"
    "  --serial S              USB serial number (default FWEMU and the hidraw number of\n"
    "                          its first interface in four digits): any bytes but a\n"
    "                          line break, at most 126 (a device sends what it likes)\n"
    "  --port-path P           USB port path the controller is plugged in at, as Linux\n"
    "                          names it: bus, '-', the port chain, e.g. 1-1.2 (bus 1,\n"
    "                          port 2 of the hub on port 1); default N-1, N the --port\n"
    "                          or counting the emulated interfaces from 1\n"
    "  --touch-first           the controller's USB device has a touch-screen interface\n"
    "                          (same IDs, a digitizer descriptor with no feature\n"
    "                          report, refuses every one) ahead of its vendor interface\n"
    "  --declare ID:N[,ID:N]   the vendor interface's report descriptor declares these\n"
    "                          feature reports, N bytes after the ID each (default\n"
    "                          2:7,3:7,7:P,13:P with P the family's packet size + 7);\n"
    "                          the controller answers as its model does whatever it\n"
    "                          declares\n"
    "\n"
    "Faults (K counts from 1):\n"
    "  --fail-report KIND:K    refuse the K-th report KIND (2, 3, 7 or 13) with EPIPE\n"
    "  --unplug-after K        the controller drops off the bus after accepting K\n"
    "                          firmware packets (ENODEV, node removed)\n"
    "  --refuse-open           the interface is listed but cannot be opened (EACCES,\n"
    "                          as without a udev rule; root, whom no permission\n"
    "                          stops, gets EISDIR)\n"
    "  --latency MS            every feature report takes MS longer\n"
    "  --hang-at-packet K:MS   from the K-th firmware packet on, every report takes\n"
    "                          MS longer; past 5000 ms the kernel's control timeout\n"
    "                          ends the report after 5 s with ETIMEDOUT, untaken\n"
    "\n"
    "Replay (the devices come from the recording; no device or fault option):\n"
    "  --replay FILE           the interfaces recorded in FILE (fwupgrade-cli --record,\n"
    "                          the window's RecordFile) appear in the recorded order with\n"
    "                          their IDs, serials and ports; each controller answers\n"
    "                          the requests of the recorded interface of its identity\n"
    "                          with the recorded reply and status, in the recorded\n"
    "                          order. The first request that differs (report, length\n"
    "                          or bytes sent) and every later one are refused (EPIPE),\n"
    "                          and the report says which open of which interface and\n"
    "                          what was expected; a recorded open that found another\n"
    "                          identity is a pairing fault (replay=pairing)\n"
    "  --loose                 with --replay: answer each request with the next recorded\n"
    "                          one of its report ID and length, in any order\n"
    "  --replay-loose FILE     the same as --replay FILE --loose\n"
    "\n"
    "Arriving and leaving (MS counts from PROGRAM's start):\n"
    "  --arrive-at MS          the controller is plugged in MS after PROGRAM started\n"
    "                          (not there at its start); a udev monitor sees it come\n"
    "  --leave-at MS           the controller is unplugged MS after PROGRAM started\n"
    "  --leave-after-write MS  the controller is unplugged MS after a firmware write\n"
    "                          to it ended: its last packet answered, or a packet\n"
    "                          not taken (refused, timed out)\n"
    "  --port N                the USB port (1 to 200) it is plugged into; boards of one\n"
    "                          port come one after the other: one that is due while\n"
    "                          the port is taken is plugged in once the port is free\n"
    "                          (default: a port of its own). With --port-path, the\n"
    "                          slot is that path (a hub's port) and N its place in\n"
    "                          the system's order: one N, one path. A schedule that\n"
    "                          cannot be met (two boards in a slot from the start, a\n"
    "                          board that never leaves with another due after it) is\n"
    "                          refused before PROGRAM starts\n"
    "  --schedule FILE         one controller per line of FILE, each line holding that\n"
    "                          controller's options as above (# starts a comment);\n"
    "                          options after it apply to its last controller\n"
    "@LIMIT@\n"
    "\n"
    "Results:\n"
    "  --save-flash FILE       save this controller's flash (raw bytes, 0xff never written)\n"
    "  --save-record FILE      save this controller's exchanges, one per line:\n"
    "                          MS DIR REPORT LENGTH OUTCOME HEX, MS since the testbed\n"
    "                          was made, DIR get|set, OUTCOME ok|refused|gone|timeout,\n"
    "                          HEX the reply of a get that succeeded, else the bytes\n"
    "                          sent\n"
    "  --report FILE           write the report to FILE as well\n"
    "  --quiet                 no report on standard output\n"
    "\n"
    "Run:\n"
    "  --timeout S             kill PROGRAM after S seconds (default 600) and exit 124\n"
    "  --help                  this text\n"
    "\n"
    "Report (standard output after PROGRAM ends, one line each):\n"
    "  fwupgrade-emulate: program status=exited code=N | status=signal signal=N |\n"
    "                     status=timeout | status=interrupted signal=N | status=not-started\n"
    "                     started_utc_ms=N (when PROGRAM started, ms since 1970 UTC)\n"
    "  fwupgrade-emulate: controller I place=N vid=.. pid=.. version=.. path=.. opens=N\n"
    "                     r2=N r3=N r7=N r13=N r13_ok=N other=N failed=N gone=yes|no\n"
    "                     gap_min_ms=X gap_median_ms=X flash_bytes=N flash_sha256=HEX\n"
    "                     serial=\"S\" port_path=P [touch_path=.. touch_feature_requests=N]\n"
    "                     [arrived_ms=X|- left_ms=X|- [port=N]]\n"
    "                     [replay=match exchanges=N/M | replay=short exchanges=N/M |\n"
    "                      replay=mismatch index=I line=L expected=\"..\" came=\"..\"\n"
    "                      exchanges=N/M [open=K/N] | replay=pairing index=I line=L\n"
    "                      came=\"..\" exchanges=N/M [open=K/N] |\n"
    "                      replay=loose answered=N refused=N]\n"
    "  fwupgrade-emulate: replay verdict hidK (serial S, port P), open K of N: expected ..,\n"
    "                     came .. | a pairing fault: .. (one per interface that differed)\n"
    "  fwupgrade-emulate: replay file=\"F\" mode=strict|loose\n"
    "                     result=match|mismatch|pairing|short|loose\n"
    "  fwupgrade-emulate: foreign I place=N vid=.. pid=.. path=.. feature_requests=N\n"
    "  (I counts controllers / foreign devices from 0; place is the position of the\n"
    "  USB device in the system's order, whose touch interface, with --touch-first,\n"
    "  comes just before its vendor interface; path is the vendor interface; rN\n"
    "  counts reports received, answered or not)\n"
    "  (gaps between successive firmware packets; '-' when fewer than two)\n"
    "  (a quoted field holds its text escaped: \\\\, \\\", \\xNN for a control character or\n"
    "  a byte that is not UTF-8, \\uXXXX for a C1 control or a bidirectional mark)\n"
    "  (arrived_ms, left_ms: when a controller with a schedule came and went, '-'\n"
    "  for never; path is '-' for one that never came)\n"
    "\n"
    "Exit: PROGRAM's code; 128+N when it died of signal N or the launcher got\n"
    "signal N; 124 on timeout; 125 on a launcher error (also when PROGRAM exited 0\n"
    "but a --save-* or --report file could not be written); 126/127 when PROGRAM\n"
    "cannot be run / is not found.\n";

struct ControllerOptions {
  emu::ControllerConfig config;
  emu::FaultConfig faults;
  bool refuseOpen = false;
  bool touchFirst = false;
  std::vector<emu::DeclaredReport> declared;  // empty: the model's descriptor
  std::string serial;
  std::string portPath;
  std::string configFile;
  std::string configPattern;
  std::string saveFlash;
  std::string saveRecord;
  // The schedule; -1: none.
  long arriveAtMs = -1;
  long leaveAtMs = -1;
  long leaveAfterWriteMs = -1;
  int port = 0;
  bool portCarried = false;  // replay: portPath is the recorded interface's
  // --port alone does not make a controller scheduled: RunSchedule passes over it, and its report
  // line has no arrival, departure or port field.
  bool Scheduled() const { return arriveAtMs >= 0 || leaveAtMs >= 0 || leaveAfterWriteMs >= 0; }
};

// One USB device in the system's order; its index in Options::devices is the place printed in the
// report. For a controller the two IDs here stay 0, because the ones in use are in its
// ControllerConfig.
struct DeviceEntry {
  int controller = -1;  // index into the controllers, or -1 for a foreign device
  std::uint16_t vendorId = 0, productId = 0;
};

// The parsed command line. Devices refer to controllers by index, which stays valid while the
// controllers vector grows during parsing; a pointer would not.
struct Options {
  std::vector<ControllerOptions> controllers;
  std::vector<DeviceEntry> devices;
  bool noController = false;
  unsigned timeoutS = kDefaultTimeoutS;
  bool quiet = false;
  std::string reportFile;
  // Empty means fwupgrade from the launcher's own folder.
  std::vector<std::string> program;
  std::string replayFile;  // --replay: the devices come from this recording
  bool replayLoose = false;
  bool anyDeviceOption = false;  // a device or fault option, which --replay excludes
};

// Takes a number from 0 to max with nothing behind it: with max 200, "200" passes while "201",
// "20x" and an empty text fail. `out` is written only on success.
bool ParseUnsigned(const std::string& text, unsigned long max, unsigned long& out, int base = 10) {
  if (text.empty()) return false;
  // strtoul reports an overflow through errno and does not reset it, so an old value would look
  // like a failure of this call.
  errno = 0;
  char* end = nullptr;
  unsigned long v = std::strtoul(text.c_str(), &end, base);
  // strtoul accepts a minus sign and wraps the value around, so a text starting with '-' has to be
  // refused separately.
  if (errno || *end || v > max || text[0] == '-') return false;
  out = v;
  return true;
}

// Hex digits with or without a 0x prefix: "7c60" and "0x7C60" both give 0x7C60, while "10000"
// exceeds 0xFFFF and fails.
bool ParseHex16(std::string text, std::uint16_t& out) {
  if (text.rfind("0x", 0) == 0 || text.rfind("0X", 0) == 0) text = text.substr(2);
  unsigned long v;
  if (!ParseUnsigned(text, 0xFFFF, v, 16)) return false;
  out = static_cast<std::uint16_t>(v);
  return true;
}

// Two digits per byte without separators: "2707" gives 0x27 and 0x07, while an empty text or an
// odd number of digits fails. After a bad pair `out` holds the bytes before it, so callers use it
// only when the result is true.
bool ParseHexBytes(const std::string& text, std::vector<std::uint8_t>& out) {
  if (text.empty() || text.size() % 2) return false;
  out.clear();
  for (std::size_t i = 0; i < text.size(); i += 2) {
    unsigned long v;
    if (!ParseUnsigned(text.substr(i, 2), 0xFF, v, 16)) return false;
    out.push_back(static_cast<std::uint8_t>(v));
  }
  return true;
}

// "A:B" with both parts through the given parsers.
bool SplitPair(const std::string& text, std::string& a, std::string& b) {
  // The first colon divides the text: "1:2:3" gives "1" and "2:3", and the parser of the second
  // part then refuses it.
  auto colon = text.find(':');
  if (colon == std::string::npos) return false;
  a = text.substr(0, colon);
  b = text.substr(colon + 1);
  return !a.empty() && !b.empty();
}

// Builds a block by repeating a short unit: "hex:0102" over 5 bytes gives 01 02 01 02 01. An
// unknown or malformed pattern returns false and leaves the block as it was.
bool FillPattern(const std::string& pattern, std::size_t size, std::vector<std::uint8_t>& block) {
  std::vector<std::uint8_t> unit;
  if (pattern == "zero") {
    unit = {0x00};
  } else if (pattern == "ff") {
    unit = {0xFF};
  } else if (pattern == "ramp") {
    block.resize(size);
    // The cast keeps the low 8 bits, so byte 255 is 0xFF and byte 256 starts again at 0x00.
    for (std::size_t i = 0; i < size; ++i) block[i] = static_cast<std::uint8_t>(i);
    return true;
  } else if (pattern.rfind("byte:", 0) == 0) {
    if (!ParseHexBytes(pattern.substr(5), unit) || unit.size() != 1) return false;
  } else if (pattern.rfind("hex:", 0) == 0) {
    if (!ParseHexBytes(pattern.substr(4), unit)) return false;
  } else {
    return false;
  }
  block.resize(size);
  // The unit has at least one byte here, since ParseHexBytes refuses an empty text; otherwise the
  // modulo would divide by zero.
  for (std::size_t i = 0; i < size; ++i) block[i] = unit[i % unit.size()];
  return true;
}

bool ReadFile(const std::string& path, std::vector<std::uint8_t>& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  // An empty file is a success and gives an empty vector; previous contents of `out` are replaced.
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

bool WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closed before the stream is tested, so that an error while flushing the last buffered bytes
  // counts as a failed write. Left to the destructor, that error would go unnoticed.
  out.close();
  return static_cast<bool>(out);
}

// The command line with each --schedule FILE replaced by its lines, each
// line as "--controller" and the words on it. False with `error` set.
bool ExpandSchedules(int argc, char** argv, std::vector<std::string>& out, std::string& error) {
  out.clear();
  bool options = true;  // before "--"
  for (int i = 0; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--") options = false;
    if (!options || i == 0 || arg != "--schedule") {
      out.push_back(arg);
      continue;
    }
    if (i + 1 >= argc) {
      error = "--schedule needs a value";
      return false;
    }
    const std::string path = argv[++i];
    std::ifstream in(path);
    if (!in) {
      error = "cannot read the schedule " + path;
      return false;
    }
    for (std::string line; std::getline(in, line);) {
      std::istringstream split(line.substr(0, line.find('#')));
      std::vector<std::string> words;
      for (std::string word; split >> word;) {
        if (word == "--" || word == "--schedule") {
          error = "a line of " + path + " holds controller options only: " + line;
          return false;
        }
        words.push_back(word);
      }
      if (words.empty()) continue;
      out.emplace_back("--controller");
      out.insert(out.end(), words.begin(), words.end());
    }
    if (in.bad()) {
      error = "cannot read the schedule " + path;
      return false;
    }
  }
  return true;
}
// Options of the controller added last: true when `arg` is one (`error`
// set when its value is bad), false when it is not.
bool ApplyControllerOption(const std::string& arg, const std::string& value, ControllerOptions& c,
                           std::string& error) {
  const std::string bad = "bad value for " + arg + ": " + value;
  auto fail = [&](const std::string& message) {
    error = message;
    return true;
  };
  unsigned long n = 0;
  std::string a, b;
  if (arg == "--vid") {
    if (!ParseHex16(value, c.config.vendorId)) return fail(bad);
  } else if (arg == "--pid") {
    if (!ParseHex16(value, c.config.productId)) return fail(bad);
  } else if (arg == "--version") {
    if (!ParseHex16(value, c.config.version)) return fail(bad);
  } else if (arg == "--report2" || arg == "--report3") {
    std::vector<std::uint8_t> bytes;
    if (!ParseHexBytes(value, bytes) || bytes.size() != 7) return fail(bad + " (7 bytes in hex)");
    std::uint8_t* dst = arg == "--report2" ? c.config.report2 : c.config.report3;
    std::memcpy(dst + 1, bytes.data(), 7);
  } else if (arg == "--config-file") {
    c.configFile = value;
  } else if (arg == "--config-pattern") {
    std::vector<std::uint8_t> probe;
    if (!FillPattern(value, 1, probe)) return fail(bad);
    c.configPattern = value;
  } else if (arg == "--firmware-size" || arg == "--config-size") {
    if (!ParseUnsigned(value, 1u << 20, n) || n == 0) return fail(bad);
    (arg == "--firmware-size" ? c.config.firmwareSize : c.config.configSize) = static_cast<int>(n);
  } else if (arg == "--config-read") {
    if (!emu::ParseConfigRead(value, c.config.configRead)) return fail(bad + " (restart or wrap)");
  } else if (arg == "--fail-report") {
    unsigned long kind = 0;
    if (!SplitPair(value, a, b) || !ParseUnsigned(a, 255, kind) || !ParseUnsigned(b, INT_MAX, n) || n == 0)
      return fail(bad);
    emu::FaultConfig& f = c.faults;
    int* at = kind == 2    ? &f.failReport2At
              : kind == 3  ? &f.failReport3At
              : kind == 7  ? &f.failReport7At
              : kind == 13 ? &f.failReport13At
                           : nullptr;
    if (!at) return fail(bad + " (KIND is 2, 3, 7 or 13)");
    *at = static_cast<int>(n);
  } else if (arg == "--unplug-after") {
    if (!ParseUnsigned(value, INT_MAX, n) || n == 0) return fail(bad);
    c.faults.unplugAfterPackets = static_cast<int>(n);
  } else if (arg == "--latency") {
    if (!ParseUnsigned(value, 3600000, n)) return fail(bad);
    c.faults.latencyMs = static_cast<unsigned>(n);
  } else if (arg == "--hang-at-packet") {
    unsigned long ms = 0;
    if (!SplitPair(value, a, b) || !ParseUnsigned(a, INT_MAX, n) || n == 0 || !ParseUnsigned(b, 3600000, ms))
      return fail(bad);
    c.faults.hangAtReport13 = static_cast<int>(n);
    c.faults.hangMs = static_cast<unsigned>(ms);
  } else if (arg == "--serial") {
    // It becomes an attribute line of umockdev's records (no line break)
    // and a quoted field of the report.
    if (value.empty() || value.size() > 126 || value.find_first_of("\r\n") != std::string::npos)
      return fail(bad);
    c.serial = value;
  } else if (arg == "--declare") {
    // ID:BYTES[,ID:BYTES]...: the feature reports the descriptor declares.
    std::vector<emu::DeclaredReport> declared;
    std::size_t start = 0;
    while (start <= value.size()) {
      std::size_t end = value.find(',', start);
      if (end == std::string::npos) end = value.size();
      unsigned long id = 0, bytes = 0;
      if (!SplitPair(value.substr(start, end - start), a, b) || !ParseUnsigned(a, 255, id) || id == 0 ||
          !ParseUnsigned(b, 255, bytes) || bytes == 0)
        return fail(bad + " (ID:BYTES[,ID:BYTES]..., each 1 to 255)");
      declared.push_back({static_cast<std::uint8_t>(id), static_cast<std::uint8_t>(bytes)});
      start = end + 1;
    }
    c.declared = std::move(declared);
  } else if (arg == "--arrive-at" || arg == "--leave-at" || arg == "--leave-after-write") {
    if (!ParseUnsigned(value, 86400000, n)) return fail(bad);
    (arg == "--arrive-at"  ? c.arriveAtMs
     : arg == "--leave-at" ? c.leaveAtMs
                           : c.leaveAfterWriteMs) = static_cast<long>(n);
  } else if (arg == "--port-path") {
    c.portPath = value;  // the bridge checks its form and that it is free
  } else if (arg == "--port") {
    if (!ParseUnsigned(value, kMaxPort, n) || n == 0) return fail(bad + " (1 to 200)");
    c.port = static_cast<int>(n);
  } else if (arg == "--save-flash") {
    c.saveFlash = value;
  } else if (arg == "--save-record") {
    c.saveRecord = value;
  } else {
    return false;
  }
  return true;
}

// Every option of the launcher: whether it takes a value, and whether it
// makes or changes a device (which --replay excludes).
struct OptionRow {
  const char* name;
  bool takesValue;
  bool deviceOption;
};
constexpr OptionRow kOptionRows[] = {
    {"--help", false, false},
    {"-h", false, false},
    {"--controller", false, false},
    {"--no-controller", false, false},
    {"--refuse-open", false, true},
    {"--touch-first", false, true},
    {"--quiet", false, false},
    {"--loose", false, false},
    {"--foreign", true, true},
    {"--vid", true, true},
    {"--pid", true, true},
    {"--version", true, true},
    {"--report2", true, true},
    {"--report3", true, true},
    {"--config-file", true, true},
    {"--config-pattern", true, true},
    {"--firmware-size", true, true},
    {"--config-size", true, true},
    {"--config-read", true, true},
    {"--fail-report", true, true},
    {"--unplug-after", true, true},
    {"--latency", true, true},
    {"--hang-at-packet", true, true},
    {"--save-flash", true, false},
    {"--save-record", true, false},
    {"--report", true, false},
    {"--timeout", true, false},
    {"--serial", true, true},
    {"--declare", true, true},
    {"--replay", true, false},
    {"--replay-loose", true, false},
    {"--arrive-at", true, true},
    {"--leave-at", true, true},
    {"--leave-after-write", true, true},
    {"--port-path", true, true},
    {"--port", true, true},
};

const OptionRow* FindOption(const std::string& arg) {
  for (const OptionRow& row : kOptionRows)
    if (arg == row.name) return &row;
  return nullptr;
}

int OptionError(const std::string& message) {
  std::fprintf(stderr, "fwupgrade-emulate: %s (see --help)\n", message.c_str());
  return kExitLauncherError;
}

// Where a controller is plugged in: its port path, else its port ("N-1"
// on bus N, which holds the whole bus), else a port of its own.
struct Slot {
  std::string path;  // the port path; empty: a port of its own
  int bus = 0;
  bool wholeBus = false;  // plugged in by --port alone
};

Slot SlotOf(const ControllerOptions& c) {
  Slot s;
  if (!c.portPath.empty()) {
    s.path = c.portPath;
    emu::ParsePortPath(c.portPath, s.bus);
  } else if (c.port > 0) {
    s.path = std::to_string(c.port) + "-1";
    s.bus = c.port;
    s.wholeBus = true;
  }
  return s;
}

// Whether a controller in slot `present` keeps one for slot `due` out, as
// the bridge judges it (UmockdevBridge::SlotTaken).
bool Blocks(const Slot& present, const Slot& due) {
  if (present.path.empty() || due.path.empty()) return false;
  return due.wholeBus ? present.bus == due.bus : present.path == due.path;
}

bool NeverLeaves(const ControllerOptions& c) {
  return c.leaveAtMs < 0 && c.leaveAfterWriteMs < 0 && c.faults.unplugAfterPackets <= 0;
}

// The controllers in the order they queue for a slot: by when they are
// due (those there from the start first), then by their place on the
// command line.
std::vector<std::size_t> QueueOrder(const std::vector<ControllerOptions>& controllers) {
  std::vector<std::size_t> order(controllers.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return controllers[a].arriveAtMs < controllers[b].arriveAtMs;
  });
  return order;
}

// A fixture that cannot be played as given is refused before the program
// starts, not waited out: port paths of the wrong form, a --port that
// names two port paths (or a port path two ports: --port and --port-path
// together name one slot), two controllers in one slot from the start, and
// a controller that never leaves its slot with another due there after it.
int CheckSlots(const Options& o) {
  const std::vector<ControllerOptions>& cs = o.controllers;
  std::vector<Slot> slots;
  for (const ControllerOptions& c : cs) {
    int bus = 0;
    if (!c.portPath.empty() && !emu::ParsePortPath(c.portPath, bus))
      return OptionError("bad value for --port-path: " + c.portPath +
                         " (BUS-PORT[.PORT]..., bus 1 to 127, ports 1 to 255, at most 7 hops)");
    slots.push_back(SlotOf(c));
  }
  for (std::size_t a = 0; a < cs.size(); ++a)
    for (std::size_t b = a + 1; b < cs.size(); ++b) {
      if (cs[a].port <= 0 || cs[b].port <= 0 || cs[a].portPath.empty() || cs[b].portPath.empty()) continue;
      if ((cs[a].port == cs[b].port) != (cs[a].portPath == cs[b].portPath))
        return OptionError("controllers " + std::to_string(a) + " and " + std::to_string(b) +
                           " give --port " + std::to_string(cs[a].port) + " --port-path " + cs[a].portPath +
                           " and --port " + std::to_string(cs[b].port) + " --port-path " + cs[b].portPath +
                           ": a port and a port path together name one slot");
    }
  const std::vector<std::size_t> queue = QueueOrder(cs);
  for (std::size_t x = 0; x < queue.size(); ++x)
    for (std::size_t y = x + 1; y < queue.size(); ++y) {
      const std::size_t a = queue[x], b = queue[y];
      if (!Blocks(slots[a], slots[b])) continue;  // a, plugged in first, does not keep b out
      const std::string where = "port " + (cs[a].port > 0 ? std::to_string(cs[a].port) : slots[a].path) +
                                (cs[a].portPath.empty() || cs[a].port <= 0 ? "" : " (" + slots[a].path + ")");
      if (cs[a].arriveAtMs < 0 && cs[b].arriveAtMs < 0)
        return OptionError("two controllers in " + where +
                           " from the start (give the later one --arrive-at)");
      if (NeverLeaves(cs[a]))
        return OptionError("controller " + std::to_string(a) + " never leaves " + where +
                           " (no --leave-at, --leave-after-write or --unplug-after), so controller " +
                           std::to_string(b) + ", due there after it, could never be plugged in");
    }
  return 0;
}

// The checks of a whole command line that no single option can make; 0 or
// the exit code.
int CheckOptions(Options& o, bool anyController) {
  if (!o.replayFile.empty()) {
    // --controller and the --save-* options still choose which recorded
    // controller's results go where.
    if (o.anyDeviceOption || o.noController)
      return OptionError("--replay takes its devices from the recording: no device or fault option with it");
    return 0;
  }
  if (o.replayLoose) return OptionError("--loose goes with --replay");
  if (!anyController && !o.noController) {
    o.controllers.emplace_back();
    o.devices.insert(o.devices.begin(), DeviceEntry{0, 0, 0});
  }
  if (anyController && o.noController) return OptionError("--no-controller with controller options");
  // No more interfaces from the start than the preload's table holds (see
  // ThePreload); controllers that arrive later are plugged in only while
  // there is room.
  std::size_t interfaces = 0;
  for (const DeviceEntry& d : o.devices) {
    const ControllerOptions* c =
        d.controller >= 0 ? &o.controllers[static_cast<std::size_t>(d.controller)] : nullptr;
    if (c && c->arriveAtMs >= 0) continue;
    interfaces += c && c->touchFirst ? 2 : 1;
  }
  if (interfaces > ThePreload().maxInterfaces)
    return OptionError("at most " + std::to_string(ThePreload().maxInterfaces) + " interfaces at once (" +
                       LimitReason() + ")");
  if (o.devices.size() > kMaxScheduled)
    return OptionError("at most " + std::to_string(kMaxScheduled) + " devices");
  for (const ControllerOptions& c : o.controllers) {
    if (c.leaveAtMs >= 0 && c.leaveAtMs <= std::max(c.arriveAtMs, 0L))
      return OptionError("--leave-at must come after --arrive-at (and after 0)");
  }
  return CheckSlots(o);
  return 0;
}

// Returns 0 when parsed, an exit code otherwise (0 also for --help, with `done`).
int ParseOptions(int argc, char** argv, Options& o, bool& done) {
  done = false;
  bool anyController = false;
  auto addController = [&]() {
    anyController = true;
    o.controllers.emplace_back();
    o.devices.push_back({static_cast<int>(o.controllers.size()) - 1, 0, 0});
  };
  auto current = [&]() -> ControllerOptions& {
    if (o.controllers.empty() || !anyController) addController();
    return o.controllers.back();
  };
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--") {
      for (int j = i + 1; j < argc; ++j) o.program.emplace_back(argv[j]);
      break;
    }
    const OptionRow* row = FindOption(arg);
    if (!row) return OptionError("unknown option " + arg);
    o.anyDeviceOption = o.anyDeviceOption || row->deviceOption;
    if (!row->takesValue) {
      if (arg == "--help" || arg == "-h") {
        std::string usage = kUsage;
        const std::string limit = LimitParagraph();
        usage.replace(usage.find("@LIMIT@\n"), 8, limit);
        std::fputs(usage.c_str(), stdout);
        done = true;
        return 0;
      }
      if (arg == "--controller") addController();
      if (arg == "--no-controller") o.noController = true;
      if (arg == "--refuse-open") current().refuseOpen = true;
      if (arg == "--touch-first") current().touchFirst = true;
      if (arg == "--quiet") o.quiet = true;
      if (arg == "--loose") o.replayLoose = true;
      continue;
    }
    if (i + 1 >= argc) return OptionError(arg + " needs a value");
    const std::string value = argv[++i];
    const std::string bad = "bad value for " + arg + ": " + value;
    unsigned long n = 0;
    std::string a, b, error;
    if (arg == "--replay" || arg == "--replay-loose") {
      if (!o.replayFile.empty()) return OptionError("one --replay only");
      o.replayFile = value;
      o.replayLoose = o.replayLoose || arg == "--replay-loose";
    } else if (arg == "--foreign") {
      DeviceEntry d;
      if (!SplitPair(value, a, b) || !ParseHex16(a, d.vendorId) || !ParseHex16(b, d.productId))
        return OptionError(bad);
      o.devices.push_back(d);
    } else if (arg == "--report") {
      o.reportFile = value;
    } else if (arg == "--timeout") {
      if (!ParseUnsigned(value, 86400, n) || n == 0) return OptionError(bad);
      o.timeoutS = static_cast<unsigned>(n);
    } else if (ApplyControllerOption(arg, value, current(), error) && !error.empty()) {
      return OptionError(error);
    }
  }
  return CheckOptions(o, anyController);
}

// The folder of the running executable, so the default program is found beside it whatever the
// working directory is. When the link cannot be read, the current folder stands in.
std::string SelfDir() {
  char buf[PATH_MAX];
  // readlink does not terminate the text, so one byte is kept back for the zero written below.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  buf[n] = 0;
  std::string path(buf);
  auto slash = path.rfind('/');
  // For an executable in the root folder the result is empty, and appending "/fwupgrade" still
  // gives a correct path.
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

// LD_PRELOAD for the program: umockdev's preload in front of what was there,
// except that AddressSanitizer's runtime must stay the very first library.
std::string ComposePreload(const char* existing) {
  std::vector<std::string> asan, rest;
  std::string list = existing ? existing : "";
  for (char& c : list)
    if (c == ' ') c = ':';  // the loader takes spaces and colons alike
  std::stringstream in(list);
  std::string item;
  while (std::getline(in, item, ':')) {
    if (item.empty() || item.find("libumockdev-preload") != std::string::npos) continue;
    (item.find("libasan") != std::string::npos ? asan : rest).push_back(item);
  }
  std::string out;
  for (auto& x : asan) out += x + ":";
  out += ThePreload().library;
  for (auto& x : rest) out += ":" + x;
  return out;
}

// Set by the handler and polled by the wait loop; 0 means that no signal came. A volatile
// sig_atomic_t is what a handler may portably write.
volatile sig_atomic_t g_stopSignal = 0;
void OnStopSignal(int sig) { g_stopSignal = sig; }

// Called by nftw for each entry. Returning 0 keeps the walk going after a failed removal, so the
// rest is still deleted.
int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
  ::remove(path);
  return 0;
}

// Per-run temporary folder: the testbed lives below it, and it goes at the end.
class RunDir {
 public:
  bool Make() {
    const char* env = std::getenv("TMPDIR");
    std::string base = env && *env ? env : "/tmp";
    // umockdev's ioctl sockets live below the testbed (umockdev.XXXXXX/ioctl/
    // dev/fwemu/hidrawN) and a socket path holds at most 107 bytes; past that
    // the program would find no controller and report it as a real result.
    // A TMPDIR too long for that gives way to /tmp.
    if (base.size() > 32) base = "/tmp";
    std::string tmpl = base + "/fwupgrade-emulate.XXXXXX";
    // mkdtemp writes the chosen name over the six X, so it needs a writable copy with its own
    // terminating zero.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back(0);
    if (!::mkdtemp(buf.data())) return false;
    m_path = buf.data();
    return true;
  }
  ~RunDir() {
    // FTW_DEPTH visits a folder's contents before the folder, which could not be removed while it
    // is not empty. FTW_PHYS does not follow symbolic links, so the walk stays inside this folder.
    // The path is empty when Make failed, and nothing is removed then.
    if (!m_path.empty()) ::nftw(m_path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
  }
  const std::string& Path() const { return m_path; }

 private:
  std::string m_path;
};

std::string Hex4(std::uint16_t v) {
  char buf[8];
  // Lower case with leading zeros: 0x0100 prints as 0100.
  std::snprintf(buf, sizeof buf, "%04x", v);
  return buf;
}

// A negative value stands for "none" and prints as a dash, as for the -1 of a controller that did
// not arrive; 1.5 prints as 1.50.
std::string Ms(double v) {
  if (v < 0) return "-";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

int LauncherError(const std::string& message) {
  std::fprintf(stderr, "fwupgrade-emulate: %s\n", message.c_str());
  return kExitLauncherError;
}

// A replay's devices and the scripts their controllers answer from.
struct ReplaySetup {
  emu::Recording recording;
  std::vector<std::unique_ptr<emu::ReplayScript>> scripts;  // per recorded controller, in the recorded order
  std::vector<emu::ReplayScript*> scriptOf;                 // per controller, the one it answers from
};

// The feature reports a recorded interface's descriptor declared, each as
// long as the longest recorded exchange of it (else the family's); empty
// when that is the model's own descriptor.
std::vector<emu::DeclaredReport> RecordedDeclaration(const emu::RecordedInterface& i,
                                                     std::uint16_t productId) {
  std::vector<emu::DeclaredReport> declared;
  if (!i.hasDetails || !i.details.reportsKnown || i.details.featureReports.empty()) return declared;
  const int packet = emu::ModelOf(productId).packetSize;
  bool usual = i.details.featureReports.size() == 4;
  for (std::uint8_t id : i.details.featureReports) {
    int bytes = id == 2 || id == 3 ? 7 : packet + 7;
    bool recorded = false;
    for (const emu::RecordedExchange& ex : i.exchanges) {
      if (ex.report != id || ex.length < 1 || ex.length > 256) continue;
      bytes = recorded ? std::max(bytes, static_cast<int>(ex.length) - 1) : static_cast<int>(ex.length) - 1;
      recorded = true;
    }
    usual = usual && (id == 2 || id == 3 || id == 7 || id == 13) &&
            bytes == (id == 2 || id == 3 ? 7 : packet + 7);
    declared.push_back({id, static_cast<std::uint8_t>(std::min(bytes, 255))});
  }
  if (usual) declared.clear();
  return declared;
}

// Replaces the devices of `o` by one per recorded interface, in the
// recorded order; 0 or the exit code.
int SetUpReplay(Options& o, ReplaySetup& replay) {
  // The controllers of the command line only carry where results go: the
  // first one's to the first recorded controller, and so on.
  const std::vector<ControllerOptions> results = std::move(o.controllers);
  o.controllers.clear();
  o.devices.clear();
  std::vector<std::uint8_t> text;
  if (!ReadFile(o.replayFile, text)) return LauncherError("cannot read " + o.replayFile);
  std::string error;
  if (!emu::ParseRecording(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()),
                           replay.recording, error))
    return LauncherError(o.replayFile + ": " + error);
  if (replay.recording.interfaces.size() > ThePreload().maxInterfaces)
    return LauncherError(o.replayFile + ": more than " + std::to_string(ThePreload().maxInterfaces) +
                         " interfaces (" + LimitReason() + ")");
  for (const emu::RecordedInterface& i : replay.recording.interfaces) {
    if (!i.IsController()) {
      DeviceEntry d;
      if (i.hasAttributes) {
        d.vendorId = i.attributes.vendorId;
        d.productId = i.attributes.productId;
      } else {
        d.vendorId = 0x046D;  // a mouse, as a foreign device otherwise is
        d.productId = 0xC077;
      }
      o.devices.push_back(d);
      continue;
    }
    ControllerOptions c;
    if (o.controllers.size() < results.size()) {
      c.saveFlash = results[o.controllers.size()].saveFlash;
      c.saveRecord = results[o.controllers.size()].saveRecord;
    }
    c.config.vendorId = i.attributes.vendorId;
    c.config.productId = i.attributes.productId;
    c.config.version = i.attributes.version;
    c.refuseOpen = i.refusedOpen;
    c.declared = RecordedDeclaration(i, c.config.productId);
    // The identity the recording's interface line holds, port included, so
    // that a run selecting by port or naming slots replays as it ran. A
    // serial the bridge cannot carry (a line break) is left to its default,
    // and so is a port that is not a Linux port path or that another
    // recorded interface has too (a touch interface of the same device).
    const emu::RecordedIdentity& id = i.identity;
    if (id.hasDetails && id.serial.find_first_of("\r\n", 0) == std::string::npos)
      c.serial = id.serial.substr(0, std::min<std::size_t>(id.serial.size(), 126));
    int bus = 0;
    const bool portShared =
        std::count_if(replay.recording.interfaces.begin(), replay.recording.interfaces.end(),
                      [&](const emu::RecordedInterface& other) {
                        return other.identity.hasDetails && other.identity.port == id.port;
                      }) > 1;
    if (id.hasDetails && !portShared && emu::ParsePortPath(id.port, bus)) {
      c.portPath = id.port;
      c.portCarried = true;
    }
    o.controllers.push_back(c);
    o.devices.push_back({static_cast<int>(o.controllers.size()) - 1, 0, 0});
    const std::size_t index = static_cast<std::size_t>(&i - replay.recording.interfaces.data());
    replay.scripts.push_back(
        std::make_unique<emu::ReplayScript>(i, "hid" + std::to_string(index), o.replayLoose));
  }
  if (results.size() > o.controllers.size())
    return LauncherError(o.replayFile + ": results asked for " + std::to_string(results.size()) +
                         " controllers, the recording has " + std::to_string(o.controllers.size()));
  return 0;
}

// One model per controller, with its configuration block; 0 or the exit
// code.
int MakeModels(Options& o, std::vector<std::unique_ptr<emu::ControllerModel>>& models) {
  for (ControllerOptions& c : o.controllers) {
    int firmwareSize = 0, configSize = 0;
    emu::FamilySizes(c.config.productId, firmwareSize, configSize);
    if (c.config.configSize > 0) configSize = c.config.configSize;
    if (!c.configFile.empty()) {
      if (!ReadFile(c.configFile, c.config.configBlock)) return LauncherError("cannot read " + c.configFile);
      c.config.configBlock.resize(static_cast<std::size_t>(configSize), 0);
    } else if (!c.configPattern.empty()) {
      FillPattern(c.configPattern, static_cast<std::size_t>(configSize), c.config.configBlock);
    }
    emu::FaultConfig faults = c.faults;
    faults.refuseOpen = c.refuseOpen;
    models.push_back(std::make_unique<emu::ControllerModel>(c.config, faults));
  }
  return 0;
}

// The testbed and the devices in it: which node each device entry has,
// and, for a schedule, when each came and went.
class Testbed {
 public:
  Testbed(const Options& o, const std::vector<std::unique_ptr<emu::ControllerModel>>& models)
      : m_o(o),
        m_models(models),
        m_nodeOfDevice(o.devices.size(), -1),
        m_touchOfDevice(o.devices.size(), -1),
        m_arrivedMs(o.devices.size(), -1),
        m_leftMs(o.devices.size(), -1) {
    // Device entries in the order controllers queue for a slot.
    std::vector<std::size_t> entryOf(o.controllers.size(), 0);
    for (std::size_t i = 0; i < o.devices.size(); ++i)
      if (o.devices[i].controller >= 0) entryOf[static_cast<std::size_t>(o.devices[i].controller)] = i;
    for (const std::size_t c : QueueOrder(o.controllers)) m_queue.push_back(entryOf[c]);
  }

  // Makes the run's folder and the testbed in it; false with `error` set.
  bool Make(std::string& error) {
    if (!m_runDir.Make()) {
      error = std::string("cannot make a temporary folder: ") + std::strerror(errno);
      return false;
    }
    const char* oldTmp = std::getenv("TMPDIR");
    const std::string savedTmp = oldTmp ? oldTmp : "";
    ::setenv("TMPDIR", m_runDir.Path().c_str(), 1);
    m_bridge = emu::UmockdevBridge::Create(error);
    // The program gets the caller's TMPDIR back; only the testbed is in ours.
    if (oldTmp)
      ::setenv("TMPDIR", savedTmp.c_str(), 1);
    else
      ::unsetenv("TMPDIR");
    m_origin = std::chrono::steady_clock::now();
    return m_bridge != nullptr;
  }

  // Plugs in every device that is there from the start.
  bool PlugInitial(std::string& error) {
    for (std::size_t i = 0; i < m_o.devices.size(); ++i) {
      const ControllerOptions* c = ControllerOf(i);
      if (c && c->arriveAtMs >= 0) continue;  // plugged in while the program runs
      if (!Plug(i, error)) return false;
    }
    return true;
  }

  // The program starts now: from here on arrivals and departures are
  // announced to its udev monitor.
  void Start(std::chrono::steady_clock::time_point programStart) {
    m_programStart = programStart;
    m_bridge->AnnounceChanges(true);
    for (std::size_t i = 0; i < m_o.devices.size(); ++i)
      if (m_nodeOfDevice[i] >= 0) m_arrivedMs[i] = 0;
  }

  // Plugs in the controllers that are due and takes out those whose time
  // is up.
  void RunSchedule(std::chrono::steady_clock::time_point now) {
    const double nowMs = std::chrono::duration<double, std::milli>(now - m_programStart).count();
    for (const std::size_t i : m_queue) {
      const ControllerOptions* c = ControllerOf(i);
      if (!c || !c->Scheduled() || m_leftMs[i] >= 0) continue;
      if (m_nodeOfDevice[i] < 0)
        Arrive(i, *c, nowMs);
      else
        Leave(i, *c, now, nowMs);
    }
  }

  emu::UmockdevBridge& Bridge() { return *m_bridge; }
  std::chrono::steady_clock::time_point Origin() const { return m_origin; }
  int NodeOf(std::size_t device) const { return m_nodeOfDevice[device]; }
  int TouchOf(std::size_t device) const { return m_touchOfDevice[device]; }
  double ArrivedMs(std::size_t device) const { return m_arrivedMs[device]; }
  double LeftMs(std::size_t device) const { return m_leftMs[device]; }

  // Takes the testbed away (the program has ended).
  void Close() { m_bridge.reset(); }

 private:
  const ControllerOptions* ControllerOf(std::size_t i) const {
    const DeviceEntry& d = m_o.devices[i];
    return d.controller >= 0 ? &m_o.controllers[static_cast<std::size_t>(d.controller)] : nullptr;
  }

  // Plugs device entry `i` in (its touch interface first, with
  // --touch-first); false with `error` set.
  bool Plug(std::size_t i, std::string& error) {
    const DeviceEntry& d = m_o.devices[i];
    emu::HidInterfaceSetup setup;
    int touch = -1;
    if (d.controller >= 0) {
      const ControllerOptions& c = m_o.controllers[static_cast<std::size_t>(d.controller)];
      setup.model = m_models[static_cast<std::size_t>(d.controller)].get();
      setup.refuseOpen = c.refuseOpen;
      setup.serial = c.serial;
      if (!c.declared.empty()) setup.descriptor = emu::ControllerReportDescriptor(c.declared);
      setup.port = c.port;
      setup.portPath = c.portPath;
      if (c.touchFirst) {
        emu::HidInterfaceSetup touchSetup;
        touchSetup.vendorId = c.config.vendorId;
        touchSetup.productId = c.config.productId;
        touchSetup.version = c.config.version;
        touchSetup.descriptor = emu::TouchReportDescriptor();
        touchSetup.serial = c.serial;
        touchSetup.portPath = c.portPath;
        touchSetup.name = "Emulated touch controller (touch screen)";
        touchSetup.interfaceNumber = 0;
        touchSetup.port = c.port;
        touch = m_bridge->Add(touchSetup, error);
        if (touch < 0) return false;
        setup.sameDeviceAs = touch;
        setup.interfaceNumber = 1;
      }
    } else {
      setup.vendorId = d.vendorId;
      setup.productId = d.productId;
    }
    const int index = m_bridge->Add(setup, error);
    if (index < 0) return false;
    m_nodeOfDevice[i] = index;
    m_touchOfDevice[i] = touch;
    return true;
  }

  // A controller not plugged in yet: plugged in once due, its port free
  // and room in the system.
  void Arrive(std::size_t i, const ControllerOptions& c, double nowMs) {
    if (nowMs < static_cast<double>(c.arriveAtMs)) return;
    if (c.leaveAtMs >= 0 && nowMs >= static_cast<double>(c.leaveAtMs)) {
      m_leftMs[i] = nowMs;  // its time in the fixture passed while it waited: it never came
      return;
    }
    // Its slot: the port path when given (the port then only places it in
    // the order), else the port, else one of its own.
    const int port = c.port > 0 ? c.port : m_bridge->Count() + 1;
    const int needed = c.touchFirst ? 2 : 1;
    if (m_bridge->SlotTaken(port, c.portPath) ||
        m_bridge->PresentCount() + needed > static_cast<int>(ThePreload().maxInterfaces))
      return;
    std::string error;
    if (!Plug(i, error)) {
      std::fprintf(stderr, "fwupgrade-emulate: controller %d cannot arrive: %s\n", m_o.devices[i].controller,
                   error.c_str());
      m_leftMs[i] = nowMs;
      return;
    }
    m_arrivedMs[i] = nowMs;
  }

  // A controller plugged in: taken out when its time is up.
  void Leave(std::size_t i, const ControllerOptions& c, std::chrono::steady_clock::time_point now,
             double nowMs) {
    const int node = m_nodeOfDevice[i];
    if (!m_bridge->Present(node)) {  // gone by itself (an unplug fault)
      m_leftMs[i] = nowMs;
      return;
    }
    std::chrono::steady_clock::time_point ended;
    const bool leave = (c.leaveAtMs >= 0 && nowMs >= static_cast<double>(c.leaveAtMs)) ||
                       (c.leaveAfterWriteMs >= 0 && m_bridge->WriteEnded(node, ended) &&
                        now >= ended + std::chrono::milliseconds(c.leaveAfterWriteMs));
    if (leave) {
      m_bridge->Unplug(node);
      m_leftMs[i] = nowMs;
    }
  }

  const Options& m_o;
  const std::vector<std::unique_ptr<emu::ControllerModel>>& m_models;
  RunDir m_runDir;  // outlives the bridge, whose testbed lies in it
  std::unique_ptr<emu::UmockdevBridge> m_bridge;
  std::chrono::steady_clock::time_point m_origin, m_programStart;
  std::vector<int> m_nodeOfDevice;
  std::vector<int> m_touchOfDevice;  // the touch interface's node, or -1
  std::vector<double> m_arrivedMs, m_leftMs;
  std::vector<std::size_t> m_queue;  // controllers' device entries, in QueueOrder
};

// The identity an emulated controller shows the program.
emu::RecordedIdentity IdentityOf(const emu::ControllerModel& model, emu::UmockdevBridge& bridge, int node) {
  emu::RecordedIdentity id;
  id.hasIds = true;
  id.vendorId = model.Config().vendorId;
  id.productId = model.Config().productId;
  id.version = model.Config().version;
  id.hasDetails = node >= 0;
  id.serial = bridge.Serial(node);
  id.port = bridge.PortPath(node);
  return id;
}

bool SameIdentity(const emu::RecordedIdentity& a, const emu::RecordedIdentity& b, bool comparePort) {
  return a.hasIds == b.hasIds && a.vendorId == b.vendorId && a.productId == b.productId &&
         a.version == b.version && a.hasDetails == b.hasDetails && a.serial == b.serial &&
         (!comparePort || a.port == b.port);
}

// Gives each emulated controller of a replay the script of the recorded
// interface with its identity, whatever its place: requests are answered
// by who the controller is, not by where the system lists it. One whose
// identity no recorded interface has keeps its own place's script, whose
// check of each open then tells the pairing fault.
void PairReplay(const Options& o, ReplaySetup& replay,
                const std::vector<std::unique_ptr<emu::ControllerModel>>& models, Testbed& testbed) {
  replay.scriptOf.assign(o.controllers.size(), nullptr);
  std::vector<bool> claimed(replay.scripts.size(), false);
  for (std::size_t i = 0; i < o.devices.size(); ++i) {
    const int controller = o.devices[i].controller;
    if (controller < 0) continue;
    const auto k = static_cast<std::size_t>(controller);
    const ControllerOptions& c = o.controllers[k];
    const emu::RecordedIdentity actual = IdentityOf(*models[k], testbed.Bridge(), testbed.NodeOf(i));
    std::size_t pick = replay.scripts.size();
    for (std::size_t j = 0; j < replay.scripts.size() && pick == replay.scripts.size(); ++j)
      if (!claimed[j] && SameIdentity(replay.scripts[j]->Recorded(), actual, c.portCarried)) pick = j;
    if (pick == replay.scripts.size() && k < claimed.size() && !claimed[k]) pick = k;
    for (std::size_t j = 0; j < replay.scripts.size() && pick == replay.scripts.size(); ++j)
      if (!claimed[j]) pick = j;
    if (pick == replay.scripts.size()) continue;
    claimed[pick] = true;
    replay.scripts[pick]->SetInterface(actual, c.portCarried);
    models[k]->SetAnswerSource(replay.scripts[pick].get());
    replay.scriptOf[k] = replay.scripts[pick].get();
  }
}

// The program's command line and environment: the caller's, with
// umockdev's preload.
struct ChildCommand {
  std::vector<std::string> argv, env;
};

ChildCommand MakeChildCommand(const Options& o) {
  ChildCommand cmd;
  cmd.argv = o.program;
  if (cmd.argv.empty()) cmd.argv.push_back(SelfDir() + "/fwupgrade");
  std::string asanOptions;
  bool asanPreloaded = false;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    if (entry.rfind("LD_PRELOAD=", 0) == 0) {
      asanPreloaded = entry.find("libasan") != std::string::npos;
      continue;
    }
    if (entry.rfind("ASAN_OPTIONS=", 0) == 0) {
      asanOptions = entry.substr(13);
      continue;
    }
    cmd.env.push_back(entry);
  }
  cmd.env.push_back("LD_PRELOAD=" + ComposePreload(std::getenv("LD_PRELOAD")));
  // An instrumented program checks that its runtime comes first; with the
  // preload in front and no libasan listed it would refuse to start.
  if (!asanPreloaded && asanOptions.find("verify_asan_link_order") == std::string::npos)
    asanOptions += std::string(asanOptions.empty() ? "" : ":") + "verify_asan_link_order=0";
  if (!asanOptions.empty()) cmd.env.push_back("ASAN_OPTIONS=" + asanOptions);
  return cmd;
}

void SetStopHandlers(void (*handler)(int)) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGHUP, &sa, nullptr);
}

// How the program ended.
struct ProgramEnd {
  std::string status;  // the report's "status=..." fields
  int exitCode = 0;
  long long startedUtcMs = 0;
};

// Waits for the program, bounded by the timeout, running the schedule and
// pulling the nodes of controllers that unplugged themselves meanwhile.
void WaitForProgram(const Options& o, const std::string& name, pid_t child, Testbed& testbed,
                    ProgramEnd& end) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(o.timeoutS);
  std::optional<std::chrono::steady_clock::time_point> killAt;
  bool timedOut = false;
  int stopSignal = 0;
  int waitStatus = 0;
  for (;;) {
    pid_t r = ::waitpid(child, &waitStatus, WNOHANG);
    if (r == child) break;
    if (r < 0 && errno != EINTR) break;
    const auto now = std::chrono::steady_clock::now();
    if (!killAt && (g_stopSignal || now >= deadline)) {
      timedOut = !g_stopSignal;
      stopSignal = g_stopSignal;
      if (timedOut)
        std::fprintf(stderr, "fwupgrade-emulate: %s ran longer than %u s; stopping it\n", name.c_str(),
                     o.timeoutS);
      ::kill(child, SIGTERM);
      killAt = now + kKillGrace;
    } else if (killAt && now >= *killAt) {
      // A program blocked in an emulated ioctl may not act on SIGTERM.
      ::kill(child, SIGKILL);
      killAt = now + std::chrono::hours(24);
    }
    testbed.Bridge().ReapGone();
    if (!killAt) testbed.RunSchedule(now);
    std::this_thread::sleep_for(kPollInterval);
  }
  if (timedOut) {
    end.status = "status=timeout";
    end.exitCode = kExitTimeout;
  } else if (stopSignal) {
    end.status = "status=interrupted signal=" + std::to_string(stopSignal);
    end.exitCode = 128 + stopSignal;
  } else if (WIFEXITED(waitStatus)) {
    end.exitCode = WEXITSTATUS(waitStatus);
    end.status = "status=exited code=" + std::to_string(end.exitCode);
  } else if (WIFSIGNALED(waitStatus)) {
    end.exitCode = 128 + WTERMSIG(waitStatus);
    end.status = "status=signal signal=" + std::to_string(WTERMSIG(waitStatus));
  }
}

// Starts the program on the testbed and waits for it; false with `error`
// set when it could not be started for a reason of the launcher's.
bool RunProgram(const Options& o, Testbed& testbed, ProgramEnd& end, std::string& error) {
  ChildCommand cmd = MakeChildCommand(o);
  std::vector<char*> argvChild, envChild;
  for (auto& s : cmd.argv) argvChild.push_back(s.data());
  argvChild.push_back(nullptr);
  for (auto& s : cmd.env) envChild.push_back(s.data());
  envChild.push_back(nullptr);
  SetStopHandlers(OnStopSignal);

  // A close-on-exec pipe carries exec's errno back when the program cannot run.
  int errPipe[2];
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    error = "pipe failed";
    return false;
  }
  std::fflush(nullptr);
  const auto programStart = std::chrono::steady_clock::now();
  testbed.Start(programStart);
  // The same moment on the calendar clock, for comparing the schedule with
  // a program's own timestamps.
  end.startedUtcMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  pid_t child = ::fork();
  if (child < 0) {
    error = "fork failed";
    return false;
  }
  if (child == 0) {
    SetStopHandlers(SIG_DFL);
    ::execvpe(argvChild[0], argvChild.data(), envChild.data());
    int e = errno;
    ssize_t ignored = ::write(errPipe[1], &e, sizeof e);
    (void)ignored;
    ::_exit(kExitNotFound);
  }
  ::close(errPipe[1]);
  int execErrno = 0;
  ssize_t got;
  do {
    got = ::read(errPipe[0], &execErrno, sizeof execErrno);
  } while (got < 0 && errno == EINTR);
  ::close(errPipe[0]);
  if (got == static_cast<ssize_t>(sizeof execErrno)) {
    int waitStatus = 0;
    ::waitpid(child, &waitStatus, 0);
    std::fprintf(stderr, "fwupgrade-emulate: cannot run %s: %s\n", cmd.argv[0].c_str(),
                 std::strerror(execErrno));
    end.status = "status=not-started";
    end.exitCode = execErrno == ENOENT ? kExitNotFound : kExitCannotExecute;
    return true;
  }
  WaitForProgram(o, cmd.argv[0], child, testbed, end);
  return true;
}

// The report's line of one controller; saves its flash and record where
// asked (false in `saved` when one could not be written).
std::string ControllerLine(const Options& o, const ReplaySetup& replay, const emu::ControllerModel& model,
                           Testbed& testbed, std::size_t i, bool& saved) {
  const DeviceEntry& d = o.devices[i];
  emu::UmockdevBridge& bridge = testbed.Bridge();
  const int node = testbed.NodeOf(i);
  const ControllerOptions& c = o.controllers[static_cast<std::size_t>(d.controller)];
  const std::vector<emu::Exchange> record = model.Record();
  const std::vector<std::uint8_t> flash = model.Flash();
  const emu::ExchangeSummary s = emu::Summarize(record);
  const emu::ControllerConfig& config = model.Config();
  std::string line = "fwupgrade-emulate: controller " + std::to_string(d.controller) +
                     " place=" + std::to_string(i) + " vid=" + Hex4(config.vendorId) +
                     " pid=" + Hex4(config.productId) + " version=" + Hex4(config.version) +
                     " path=" + (node >= 0 ? bridge.DevicePath(node) : std::string("-")) +
                     " opens=" + std::to_string(model.OpenCount()) + " r2=" + std::to_string(s.report2) +
                     " r3=" + std::to_string(s.report3) + " r7=" + std::to_string(s.report7) +
                     " r13=" + std::to_string(s.report13) + " r13_ok=" + std::to_string(s.report13Ok) +
                     " other=" + std::to_string(s.other) + " failed=" + std::to_string(s.failed) +
                     " gone=" + (model.IsGone() ? "yes" : "no") + " gap_min_ms=" + Ms(s.gapMinMs) +
                     " gap_median_ms=" + Ms(s.gapMedianMs) + " flash_bytes=" + std::to_string(flash.size()) +
                     " flash_sha256=" + emu::Sha256Hex(flash) +
                     " serial=" + platform::Quoted(bridge.Serial(node)) +
                     " port_path=" + (node >= 0 ? bridge.PortPath(node) : std::string("-"));
  if (const int touch = testbed.TouchOf(i); touch >= 0)
    line += " touch_path=" + bridge.DevicePath(touch) +
            " touch_feature_requests=" + std::to_string(bridge.ForeignFeatureRequests(touch));
  if (static_cast<std::size_t>(d.controller) < replay.scriptOf.size() &&
      replay.scriptOf[static_cast<std::size_t>(d.controller)])
    line += " " + replay.scriptOf[static_cast<std::size_t>(d.controller)]->ReportFields();
  if (c.Scheduled())
    line += " arrived_ms=" + Ms(testbed.ArrivedMs(i)) + " left_ms=" + Ms(testbed.LeftMs(i)) +
            (c.port > 0 ? " port=" + std::to_string(c.port) : std::string());
  line += "\n";
  if (!c.saveFlash.empty() && !WriteFile(c.saveFlash, std::string(flash.begin(), flash.end()))) {
    std::fprintf(stderr, "fwupgrade-emulate: cannot write %s\n", c.saveFlash.c_str());
    saved = false;
  }
  if (!c.saveRecord.empty()) {
    std::string lines;
    for (const emu::Exchange& ex : record) lines += emu::RecordLine(ex, testbed.Origin()) + "\n";
    if (!WriteFile(c.saveRecord, lines)) {
      std::fprintf(stderr, "fwupgrade-emulate: cannot write %s\n", c.saveRecord.c_str());
      saved = false;
    }
  }
  return line;
}

// The replay's lines: the verdict of each interface that differed, then
// the summary.
std::string ReplayLines(const Options& o, const ReplaySetup& replay) {
  std::string lines, result = "match";
  for (const auto& script : replay.scripts) {
    const emu::ReplayScript::Verdict v = script->Result();
    if (v.diverged) lines += "fwupgrade-emulate: replay verdict " + platform::Printable(v.text) + "\n";
    if (v.pairing)
      result = "pairing";
    else if (v.diverged && result != "pairing")
      result = "mismatch";
    else if (v.used < v.total && result == "match")
      result = "short";
  }
  return lines + "fwupgrade-emulate: replay file=" + platform::Quoted(o.replayFile) +
         " mode=" + (o.replayLoose ? "loose" : "strict") +
         " result=" + (o.replayLoose ? std::string("loose") : result) + "\n";
}

// Writes the report (standard output, --report) and the --save-* files;
// false when one of them could not be written.
bool Report(const Options& o, const ReplaySetup& replay,
            const std::vector<std::unique_ptr<emu::ControllerModel>>& models, Testbed& testbed,
            const ProgramEnd& end) {
  std::string report = "fwupgrade-emulate: program " + end.status +
                       " started_utc_ms=" + std::to_string(end.startedUtcMs) + "\n";
  bool saved = true;
  int foreignIndex = 0;
  for (std::size_t i = 0; i < o.devices.size(); ++i) {
    const DeviceEntry& d = o.devices[i];
    if (d.controller >= 0) {
      report += ControllerLine(o, replay, *models[static_cast<std::size_t>(d.controller)], testbed, i, saved);
      continue;
    }
    const int node = testbed.NodeOf(i);
    report += "fwupgrade-emulate: foreign " + std::to_string(foreignIndex++) + " place=" + std::to_string(i) +
              " vid=" + Hex4(d.vendorId) + " pid=" + Hex4(d.productId) +
              " path=" + testbed.Bridge().DevicePath(node) +
              " feature_requests=" + std::to_string(testbed.Bridge().ForeignFeatureRequests(node)) + "\n";
  }
  if (!o.replayFile.empty()) report += ReplayLines(o, replay);
  if (!o.quiet) {
    std::fputs(report.c_str(), stdout);
    std::fflush(stdout);
  }
  if (!o.reportFile.empty() && !WriteFile(o.reportFile, report)) {
    std::fprintf(stderr, "fwupgrade-emulate: cannot write %s\n", o.reportFile.c_str());
    saved = false;
  }
  return saved;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  bool done = false;
  std::vector<std::string> expanded;
  std::string error;
  if (!ExpandSchedules(argc, argv, expanded, error)) return OptionError(error);
  std::vector<char*> expandedArgv;
  for (std::string& a : expanded) expandedArgv.push_back(a.data());
  expandedArgv.push_back(nullptr);
  if (int rc = ParseOptions(static_cast<int>(expanded.size()), expandedArgv.data(), o, done); rc != 0 || done)
    return rc;

  ReplaySetup replay;
  if (!o.replayFile.empty())
    if (int rc = SetUpReplay(o, replay); rc != 0) return rc;

  // The program only ever gets paths below /dev/fwemu. A path the testbed
  // lacks (a node taken away by an unplug) falls through to the real /dev;
  // that is harmless only while no real /dev/fwemu exists.
  struct stat st;
  if (::lstat("/dev/fwemu", &st) == 0) return LauncherError("a real /dev/fwemu exists; refusing to run");

  std::vector<std::unique_ptr<emu::ControllerModel>> models;
  if (int rc = MakeModels(o, models); rc != 0) return rc;

  Testbed testbed(o, models);
  if (!testbed.Make(error) || !testbed.PlugInitial(error)) return LauncherError(error);
  if (!o.replayFile.empty()) PairReplay(o, replay, models, testbed);
  ProgramEnd end;
  if (!RunProgram(o, testbed, end, error)) return LauncherError(error);
  const bool saved = Report(o, replay, models, testbed, end);
  testbed.Close();
  if (!saved && end.exitCode == 0) end.exitCode = kExitLauncherError;
  return end.exitCode;
}
