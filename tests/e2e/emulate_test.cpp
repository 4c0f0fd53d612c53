// fwupgrade-emulate end to end: the launcher runs fw-probe-tool (discovery,
// identification and a firmware write over the real Linux backend) against
// emulated controllers; each option must do what it says in the exit code,
// the report, the saved flash and the saved record.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "report_fields.h"

namespace {

using Clock = std::chrono::steady_clock;

// An unset variable and an empty one both come back as "", since building a std::string from
// getenv's null would be undefined. Callers test with empty().
std::string Env(const char* name) {
  const char* v = getenv(name);
  return v ? v : "";
}

// Binary mode keeps flash bytes as they are. A file that cannot be opened gives an empty vector,
// not an error, so a flash the launcher failed to save shows up as a mismatch in the comparison.
std::vector<std::uint8_t> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Outcome {
  int exitCode = -1;
  std::string out;  // standard output and error, interleaved
  double seconds = 0;

  // The report line that starts with `prefix`, e.g. "controller 0 ".
  std::map<std::string, std::string> Line(const std::string& prefix) const {
    std::map<std::string, std::string> fields;
    std::istringstream in(out);
    std::string line;
    const std::string head = "fwupgrade-emulate: " + prefix;
    while (std::getline(in, line)) {
      if (line.rfind(head, 0) != 0) continue;
      std::string error;
      if (!e2e::ParseReportFields(std::string_view(line).substr(head.size()), fields, error))
        ADD_FAILURE() << error << "\n" << line;
      fields["line"] = line;
      break;
    }
    return fields;
  }
  int Count(const std::string& prefix, const char* key) const {
    auto f = Line(prefix);
    return f.count(key) ? std::stoi(f[key]) : -1;
  }
};

// Gives each test a temporary folder of its own and Launch, which runs the real launcher as a
// child process. Tests then compare three witnesses: the exit code, the report in the output, and
// the files saved in the folder.
class Emulate : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running, so tests may take both program paths
  // and the folder as given.
  void SetUp() override {
    m_emulate = Env("FW_EMULATE");
    m_probe = Env("FW_PROBE_TOOL");
    ASSERT_FALSE(m_emulate.empty()) << "FW_EMULATE names the launcher";
    ASSERT_FALSE(m_probe.empty()) << "FW_PROBE_TOOL names the probe program";
    std::string tmpl =
        (Env("TMPDIR").empty() ? std::string("/tmp") : Env("TMPDIR")) + "/fw-emulate-e2e.XXXXXX";
    // mkdtemp writes the final name over the X's, so it needs a writable buffer. The range copy
    // leaves out the terminating zero, which is added by hand.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back(0);
    ASSERT_NE(mkdtemp(buf.data()), nullptr);
    m_dir = buf.data();
  }
  void TearDown() override {
    // m_dir stays empty when SetUp stopped before the folder was made; then there is nothing to
    // delete.
    if (!m_dir.empty()) std::system(("rm -rf '" + m_dir + "'").c_str());
  }

  std::string File(const std::string& name) const { return m_dir + "/" + name; }

  // Runs the launcher with `options`, then `--` and the probe with
  // `probeArgs` (or `program` instead of the probe). Bounded: a run that
  // outlives `limit` is killed and fails the test.
  Outcome Launch(std::vector<std::string> options, std::vector<std::string> probeArgs = {},
                 std::chrono::seconds limit = std::chrono::seconds(60), int signalAfterMs = -1,
                 std::vector<std::string> program = {}) {
    // The first element is both the path execv runs and the child's argv[0]. Everything after "--"
    // belongs to the program, so probe options such as --write cannot be taken for launcher
    // options.
    std::vector<std::string> args{m_emulate};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back("--");
    if (program.empty()) {
      args.push_back(m_probe);
      args.insert(args.end(), probeArgs.begin(), probeArgs.end());
    } else {
      args.insert(args.end(), program.begin(), program.end());
    }
    // A file rather than a pipe: the parent does not read until the child has ended, and a full
    // pipe would block the child until the limit. Each launch truncates it, so a second run in one
    // test does not see the first one's output.
    const std::string outPath = File("out.txt");
    Outcome run;
    const auto start = Clock::now();
    pid_t pid = fork();
    if (pid == 0) {
      int fd = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      // Both descriptors share one open file and so one offset. Opening the file twice would let
      // output and errors overwrite each other.
      dup2(fd, 1);
      dup2(fd, 2);
      int null = open("/dev/null", O_RDONLY);
      dup2(null, 0);
      // Set after the fork, so the test process and later tests keep their own environment. The 1
      // replaces a value that was inherited.
      for (auto& [name, value] : m_env) setenv(name.c_str(), value.c_str(), 1);
      std::vector<char*> argv;
      // The pointers lead into the strings of `args`, which must not change until execv has copied
      // them. execv finds the end of the list by the null pointer.
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      // Reached when execv fails. _exit skips the exit handlers and stdio buffers copied from the
      // test process, which would otherwise run or print twice. No test here expects 99, so a
      // launcher that cannot be started is not mistaken for a result.
      _exit(99);
    }
    EXPECT_GT(pid, 0);
    bool signalled = false;
    int status = 0;
    for (;;) {
      // With WNOHANG the call returns 0 while the child runs, which lets one loop watch for the
      // end, the moment of the signal and the limit.
      pid_t r = waitpid(pid, &status, WNOHANG);
      if (r == pid) break;
      const auto elapsed = Clock::now() - start;
      // Sent once, to the launcher's process and not to the program under it; passing the stop on
      // is part of what is tested. The time counts from just before the fork.
      if (!signalled && signalAfterMs >= 0 && elapsed >= std::chrono::milliseconds(signalAfterMs)) {
        kill(pid, SIGTERM);
        signalled = true;
      }
      if (elapsed > limit) {
        // SIGKILL cannot be caught or ignored, so the blocking waitpid that follows returns, and
        // no zombie is left for later launches.
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        ADD_FAILURE() << "fwupgrade-emulate did not end within " << limit.count() << " s";
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // The shell's convention: a death by signal 15 reads as 143. A launcher that exits with 143
    // itself gives the same number, so a test that must tell them apart also reads the report.
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.out = ReadText(outPath);
    return run;
  }

  // The probe's image: byte i = (i * 31 + 7) mod 256.
  static std::vector<std::uint8_t> Image(std::size_t n) {
    // The cast does the mod 256: byte 8 is 255, and byte 9 is 286 - 256 = 30.
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 31 + 7);
    return v;
  }
  // A flash of `size` bytes whose first `written` bytes hold the image.
  static std::vector<std::uint8_t> FlashAfter(std::size_t size, std::size_t written) {
    // 0xFF is what the emulated flash holds where nothing was written. `written` must not exceed
    // `size`, or the copy runs past the end of the vector.
    std::vector<std::uint8_t> v(size, 0xFF);
    auto image = Image(written);
    std::copy(image.begin(), image.end(), v.begin());
    return v;
  }
  // Computed by the system's sha256sum, so the launcher's digest is checked against another
  // implementation. The output starts with 64 hex digits, followed by the file name, which is cut
  // off. A failed command gives "".
  std::string Sha256Of(const std::string& path) {
    std::string out;
    if (FILE* p = popen(("sha256sum '" + path + "'").c_str(), "r")) {
      char buf[128] = {};
      if (fgets(buf, sizeof buf, p)) out = std::string(buf).substr(0, 64);
      pclose(p);
    }
    return out;
  }

  std::string m_emulate, m_probe, m_dir;
  std::vector<std::pair<std::string, std::string>> m_env;  // set for the launcher
};

// The fault-free run the others are measured against: 384 packets of 32 bytes make 12288 bytes,
// the 0x3000 of the flash.
TEST_F(Emulate, WriteSucceedsPacedAndTheFlashHoldsTheImage) {
  const std::string flash = File("flash.bin");
  Outcome run = Launch({"--save-flash", flash}, {"--write"});
  ASSERT_EQ(run.exitCode, 0) << run.out;
  EXPECT_NE(run.out.find("write result=1 progress=384 packets=384"), std::string::npos) << run.out;
  auto c = run.Line("controller 0 ");
  EXPECT_NE(run.Line("program ")["line"].find("status=exited code=0"), std::string::npos);
  EXPECT_EQ(c["path"], "/dev/fwemu/hidraw0");
  EXPECT_EQ(c["r2"], "1");
  EXPECT_EQ(c["r3"], "1");
  // Two passes of 16 requests each; a run without --write makes 16.
  EXPECT_EQ(c["r7"], "32");  // identification and the worker's read before the write
  EXPECT_EQ(c["r13"], "384");
  EXPECT_EQ(c["r13_ok"], "384");
  EXPECT_EQ(c["failed"], "0");
  EXPECT_EQ(c["gone"], "no");
  // The smallest gap is checked, not the average, so a single pair of packets sent too close
  // together fails the test.
  EXPECT_GE(std::stod(c["gap_min_ms"]), 10.0);
  EXPECT_GE(std::stod(c["gap_median_ms"]), std::stod(c["gap_min_ms"]));
  EXPECT_EQ(ReadBytes(flash), FlashAfter(0x3000, 0x3000));
  // Ties the digest in the report to the saved file, so tests that read only the digest can rely
  // on it.
  EXPECT_EQ(c["flash_sha256"], Sha256Of(flash));
}

// "13:3" fails the third report 13: three are asked for, two succeed, and the flash holds 2 * 32 =
// 64 bytes of the image.
TEST_F(Emulate, FailReportStopsTheWriteAtThatPacket) {
  const std::string flash = File("flash.bin");
  Outcome run = Launch({"--fail-report", "13:3", "--save-flash", flash}, {"--write"});
  EXPECT_EQ(run.exitCode, 1) << run.out;
  EXPECT_NE(run.out.find("write result=0 progress=2 "), std::string::npos) << run.out;
  EXPECT_EQ(run.Count("controller 0 ", "r13"), 3);
  EXPECT_EQ(run.Count("controller 0 ", "r13_ok"), 2);
  EXPECT_EQ(run.Count("controller 0 ", "failed"), 1);
  EXPECT_EQ(ReadBytes(flash), FlashAfter(0x3000, 64));
}

TEST_F(Emulate, FailedIdentityReportFailsIdentification) {
  Outcome run = Launch({"--fail-report", "2:1"});
  EXPECT_EQ(run.exitCode, 1) << run.out;
  // Family and firmware size are printed even though the result is 0, so the failed report 2 shows
  // in the result and not in these fields.
  EXPECT_NE(run.out.find("identify result=0 family=1 firmware_size=12288"), std::string::npos) << run.out;
  EXPECT_EQ(run.Count("controller 0 ", "r2"), 1);
  EXPECT_EQ(run.Count("controller 0 ", "r3"), 0);
  EXPECT_EQ(run.Count("controller 0 ", "failed"), 1);
}

// The count is of packets that succeed: five are taken and the sixth finds the node gone, which is
// the one failure reported.
TEST_F(Emulate, UnplugAfterEndsTheWriteAndTakesTheNodeAway) {
  Outcome run = Launch({"--unplug-after", "5"}, {"--write"});
  EXPECT_EQ(run.exitCode, 1) << run.out;
  EXPECT_NE(run.out.find("write result=0 progress=5 "), std::string::npos) << run.out;
  auto c = run.Line("controller 0 ");
  EXPECT_EQ(c["r13_ok"], "5");
  EXPECT_EQ(c["gone"], "yes");
  EXPECT_EQ(c["failed"], "1");
  // A guard, not a measure: a run whose failing packet waited for the
  // kernel's 5 s control timeout cannot end sooner; this one takes well
  // under a second.
  EXPECT_LT(run.seconds, 5.0) << "the failing packet waited for something";
}

TEST_F(Emulate, RefuseOpenHidesTheControllerFromDiscovery) {
  // Options ahead of the first --controller describe a controller of their own, so this makes two:
  // number 0 refuses to open, number 1 has the other product ID.
  Outcome run = Launch({"--refuse-open", "--controller", "--pid", "7c61"});
  EXPECT_EQ(run.exitCode, 0) << run.out;
  // The refused interface comes first; discovery goes on to the next one.
  EXPECT_NE(run.out.find("device index=0 path=/dev/fwemu/hidraw1 vid=5a3c pid=7c61"), std::string::npos)
      << run.out;
  EXPECT_EQ(run.Count("controller 0 ", "opens"), 0);
  EXPECT_EQ(run.Count("controller 1 ", "opens"), 2);
}

// The saved record has a line per exchange that begins with time, direction and report number. The
// test measures the distance between successive report 7 requests.
TEST_F(Emulate, LatencyIsAddedToEveryExchange) {
  const std::string record = File("record.txt");
  Outcome run = Launch({"--latency", "40", "--save-record", record});
  ASSERT_EQ(run.exitCode, 0) << run.out;
  // Report 7 requests follow each other after the 10 ms pause plus the
  // 40 ms the previous answer took.
  std::istringstream in(ReadText(record));
  std::string line;
  std::vector<double> at7;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    double ms;
    std::string dir, report;
    f >> ms >> dir >> report;
    if (report == "7") at7.push_back(ms);
  }
  // Must come before the loop: with no entries at all the loop would check nothing and the test
  // would pass.
  ASSERT_EQ(at7.size(), 16u);
  for (std::size_t i = 1; i < at7.size(); ++i) EXPECT_GE(at7[i] - at7[i - 1], 50.0) << "report 7 #" << i;
}

TEST_F(Emulate, HangPastTheTimeoutKillsTheProgram) {
  // The hang lasts 60 s and the launcher's own deadline is 2 s, so an end within 15 s with code
  // 124 can come from that deadline alone. Launch's limit of 30 s is a backstop.
  Outcome run =
      Launch({"--hang-at-packet", "3:60000", "--timeout", "2"}, {"--write"}, std::chrono::seconds(30));
  EXPECT_EQ(run.exitCode, 124) << run.out;
  EXPECT_NE(run.Line("program ")["line"].find("status=timeout"), std::string::npos) << run.out;
  // The packet that hangs counts as asked for, though it had no answer before the program was
  // killed.
  EXPECT_EQ(run.Count("controller 0 ", "r13"), 3);
  // The hang lasts 60 s: the bound only says the timeout ended it.
  EXPECT_LT(run.seconds, 15.0);
}

TEST_F(Emulate, HangShorterThanTheTimeoutOnlySlowsTheWrite) {
  // Packet 383 is the last but one, so a further packet must still get through after the 300 ms
  // pause.
  Outcome run = Launch({"--hang-at-packet", "383:300", "--timeout", "60"}, {"--write"});
  EXPECT_EQ(run.exitCode, 0) << run.out;
  EXPECT_EQ(run.Count("controller 0 ", "r13_ok"), 384);
}

TEST_F(Emulate, SeveralControllersAndForeignDevicesInTheGivenOrder) {
  // Nodes are numbered in option order, foreign devices included: hidraw0 is foreign, 1 and 2 are
  // controllers, 3 is foreign. The last one has a controller's product ID under another vendor ID
  // and must not be found. --max 3 leaves room for it, so a count of 2 is not the limit at work.
  Outcome run = Launch({"--foreign", "046d:c077", "--controller", "--pid", "7c11", "--version", "0200",
                        "--controller", "--vid", "4e17", "--pid", "7c41", "--foreign", "1234:7c41"},
                       {"--max", "3"});
  ASSERT_EQ(run.exitCode, 0) << run.out;
  EXPECT_NE(run.out.find("found count=2\n"
                         "device index=0 path=/dev/fwemu/hidraw1 vid=5a3c pid=7c11 version=0200\n"
                         "device index=1 path=/dev/fwemu/hidraw2 vid=4e17 pid=7c41 version=0100\n"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("identify result=1 family=2 firmware_size=32768 config_size=1024 packet_size=24"),
            std::string::npos);
  EXPECT_EQ(run.Line("foreign 0 ")["place"], "0");
  EXPECT_EQ(run.Line("foreign 1 ")["place"], "3");
  EXPECT_EQ(run.Line("controller 1 ")["place"], "2");
  // 1024 / 24 rounded down: 42 whole packets.
  EXPECT_EQ(run.Count("controller 0 ", "r7"), 42);
  EXPECT_EQ(run.Count("foreign 0 ", "feature_requests"), 0);
}

// One testbed, many controllers, each with faults of its own: the probe
// identifies and writes every controller it finds, each on its own thread,
// and each controller's report shows only its own faults.
TEST_F(Emulate, NineControllersEachWithItsOwnFaults) {
  const std::string flash = File("flash0.bin");
  // The position in this list is the controller's number in the report, which the checks below
  // rely on.
  const std::vector<std::vector<std::string>> controllers = {
      {"--save-flash", flash},                                   // 0: no fault
      {"--fail-report", "13:5"},                                 // 1
      {"--unplug-after", "7"},                                   // 2
      {"--latency", "5"},                                        // 3
      {"--fail-report", "2:1"},                                  // 4
      {"--refuse-open"},                                         // 5
      {"--hang-at-packet", "380:100", "--serial", "STATION-7"},  // 6
      {"--vid", "4e17", "--pid", "7c41"},                        // 7: a model with nothing to write
      {"--pid", "7c61"},                                         // 8
  };
  // Each set of options is opened by its own --controller, the first included, so a fault stays
  // with one controller.
  std::vector<std::string> options;
  for (const auto& c : controllers) {
    options.push_back("--controller");
    options.insert(options.end(), c.begin(), c.end());
  }
  Outcome run = Launch(options, {"--max", "9", "--each", "--write"}, std::chrono::seconds(90));
  // One failed write is enough for exit code 1, though the remaining controllers are still
  // written.
  EXPECT_EQ(run.exitCode, 1) << run.out;
  // The refused interface is passed by; the others keep the system's order.
  EXPECT_NE(run.out.find("found count=8\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("device index=5 path=/dev/fwemu/hidraw6 "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("device index=7 path=/dev/fwemu/hidraw8 vid=5a3c pid=7c61"), std::string::npos);

  // One row per controller that discovery finds; number 5 refuses to open and has none.
  struct Expect {
    int controller;
    const char* write;  // the probe's write line for it, after "index=I "
    int r13, r13Ok;
    const char* gone;
  };
  const Expect expects[] = {
      {0, "write result=1 progress=384 packets=384", 384, 384, "no"},
      {1, "write result=0 progress=4 packets=384", 5, 4, "no"},
      {2, "write result=0 progress=7 packets=384", 8, 7, "yes"},
      {3, "write result=1 progress=384 packets=384", 384, 384, "no"},
      {4, "write result=1 progress=384 packets=384", 384, 384, "no"},
      {6, "write result=1 progress=384 packets=384", 384, 384, "no"},
      {7, "write result=0 progress=0 packets=0", 0, 0, "no"},
      {8, "write result=1 progress=384 packets=384", 384, 384, "no"},
  };
  int index = 0;
  for (const Expect& e : expects) {
    SCOPED_TRACE("controller " + std::to_string(e.controller));
    // The probe counts the devices it found, not the emulated ones: after the gap at controller 5,
    // controller 6 is index 5. The rows must therefore stay in ascending order. The newline makes
    // the last number match whole.
    EXPECT_NE(run.out.find("index=" + std::to_string(index++) + " " + e.write + "\n"), std::string::npos)
        << run.out;
    auto c = run.Line("controller " + std::to_string(e.controller) + " ");
    EXPECT_EQ(c["r13"], std::to_string(e.r13));
    EXPECT_EQ(c["r13_ok"], std::to_string(e.r13Ok));
    EXPECT_EQ(c["gone"], e.gone);
  }
  EXPECT_EQ(run.Count("controller 4 ", "r3"), 0) << "identification went on after a failed report 2";
  EXPECT_EQ(run.Count("controller 5 ", "opens"), 0);
  EXPECT_EQ(run.Count("controller 5 ", "r2"), 0);
  // 10 ms of pause plus the 5 ms of latency. Controller 0, without latency, must stay below the
  // same 15 ms.
  EXPECT_GE(std::stod(run.Line("controller 3 ")["gap_min_ms"]), 15.0) << "the latency was not added";
  EXPECT_LT(std::stod(run.Line("controller 0 ")["gap_min_ms"]), 15.0)
      << "another controller's latency was added";
  EXPECT_EQ(run.Line("controller 6 ")["serial"], "STATION-7");
  EXPECT_EQ(run.Line("controller 0 ")["serial"], "FWEMU0000");
  EXPECT_EQ(run.Line("controller 8 ")["serial"], "FWEMU0008");
  EXPECT_EQ(ReadBytes(flash), FlashAfter(0x3000, 0x3000));
}

// Each controller's USB port as given (a hub's port chain), or the default
// that steps aside for a given one; the program sees them in its device
// list, and the report names them.
TEST_F(Emulate, ControllersArePluggedInWhereTheirPortSays) {
  Outcome run = Launch({"--controller", "--serial", "SN-A1", "--port-path", "1-1.2", "--controller",
                        "--port-path", "2-1", "--controller", "--serial", "SN-B1", "--port-path", "5-3.1.4"},
                       {"--max", "3"}, std::chrono::seconds(20), -1);
  ASSERT_EQ(run.exitCode, 0) << run.out;
  const char* ports[] = {"1-1.2", "2-1", "5-3.1.4"};
  // The middle controller was given no serial and gets the default, FWEMU and its interface number
  // in four digits.
  const char* serials[] = {"SN-A1", "FWEMU0001", "SN-B1"};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(run.Line("controller " + std::to_string(i) + " ")["port_path"], ports[i]);
    EXPECT_NE(run.out.find("details index=" + std::to_string(i) + " status=ok serial=" + serials[i] +
                           " port=" + ports[i] + "\n"),
              std::string::npos)
        << run.out;
  }
  // Without --port: one more than the interface's index, unless given away.
  Outcome defaults = Launch({"--controller", "--port-path", "2-1", "--controller"}, {},
                            std::chrono::seconds(20), -1, {"/bin/true"});
  ASSERT_EQ(defaults.exitCode, 0) << defaults.out;
  EXPECT_EQ(defaults.Line("controller 0 ")["port_path"], "2-1");
  // Interface 1 would get 2-1 by default, but controller 0 was given that port, so the default
  // moves on to 3-1.
  EXPECT_EQ(defaults.Line("controller 1 ")["port_path"], "3-1");
}

// A controller whose USB device lists a touch-screen interface before its
// vendor interface: two nodes, one place in the order, one serial.
TEST_F(Emulate, TouchFirstControllerHasATouchInterfaceAheadOfItsVendorInterface) {
  // /bin/true ends at once and opens no device, so what is checked here comes from the launcher's
  // report alone.
  Outcome run = Launch({"--touch-first", "--serial", "TOUCH-1", "--controller"}, {}, std::chrono::seconds(20),
                       -1, {"/bin/true"});
  ASSERT_EQ(run.exitCode, 0) << run.out;
  auto first = run.Line("controller 0 ");
  EXPECT_EQ(first["place"], "0");
  EXPECT_EQ(first["touch_path"], "/dev/fwemu/hidraw0");
  EXPECT_EQ(first["path"], "/dev/fwemu/hidraw1");
  EXPECT_EQ(first["serial"], "TOUCH-1");
  EXPECT_EQ(first["touch_feature_requests"], "0");
  auto second = run.Line("controller 1 ");
  // Place counts devices and the path counts interfaces: the first controller takes one place but
  // two nodes, so the second has place 1 and hidraw2. Its default serial follows the node, hence
  // FWEMU0002.
  EXPECT_EQ(second["place"], "1");
  EXPECT_EQ(second["path"], "/dev/fwemu/hidraw2");
  EXPECT_EQ(second["serial"], "FWEMU0002");
  EXPECT_EQ(second.count("touch_path"), 0u);
}

// Discovery passes the touch interface by (it declares none of the
// controller's reports) and sends it nothing; the vendor interface behind
// it is identified and written.
TEST_F(Emulate, TouchFirstControllerIsWrittenThroughItsVendorInterface) {
  const std::string flash = File("flash.bin");
  // --max 2 would let the touch interface in if discovery accepted it, so a count of 1 shows that
  // it was passed by.
  Outcome run = Launch({"--touch-first", "--save-flash", flash}, {"--max", "2", "--write"});
  ASSERT_EQ(run.exitCode, 0) << run.out;
  EXPECT_NE(run.out.find("found count=1\ndevice index=0 path=/dev/fwemu/hidraw1 vid=5a3c pid=7c60"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("write result=1 progress=384 packets=384"), std::string::npos) << run.out;
  EXPECT_EQ(run.Line("controller 0 ")["touch_feature_requests"], "0");
  EXPECT_EQ(ReadBytes(flash), FlashAfter(0x3000, 0x3000));
}

// Programs under one launcher share the device locks of its testbed, kept
// inside it; another launcher's programs have their own.
TEST_F(Emulate, ProgramsLockDevicesInsideTheTestbed) {
  // env prints the environment it was started with, so the output shows just what the launcher
  // hands to a program.
  Outcome run = Launch({}, {}, std::chrono::seconds(20), -1, {"/usr/bin/env"});
  ASSERT_EQ(run.exitCode, 0) << run.out;
  const auto umockdev = run.out.find("\nUMOCKDEV_DIR=");
  ASSERT_NE(umockdev, std::string::npos) << run.out;
  // 14 is the length of "\nUMOCKDEV_DIR=". The search for the end of the line starts one past the
  // match, or it would find the newline the match begins with.
  const std::string root = run.out.substr(umockdev + 14, run.out.find('\n', umockdev + 1) - umockdev - 14);
  EXPECT_EQ(root.rfind("/", 0), 0u) << run.out;
  // The programs find the testbed's lock folder from the testbed; no
  // variable names it.
  EXPECT_EQ(run.out.find("\nFWUPGRADE_LOCK_DIR="), std::string::npos) << run.out;
}

TEST_F(Emulate, IdentityBytesAndConfigurationPatternReachTheProgram) {
  const std::string record = File("record.txt");
  Outcome run = Launch({"--report2", "15032525000002", "--report3", "00000000070900", "--config-pattern",
                        "ramp", "--pid", "7c61", "--save-record", record});
  ASSERT_EQ(run.exitCode, 0) << run.out;
  EXPECT_NE(run.out.find("fw=2.5 build=521 date=25-03-15 revision=7"), std::string::npos) << run.out;
  std::istringstream in(ReadText(record));
  std::string line;
  std::vector<std::string> replies7;
  while (std::getline(in, line))
    if (line.find(" get 7 40 ok ") != std::string::npos) replies7.push_back(line.substr(line.rfind(' ') + 1));
  ASSERT_EQ(replies7.size(), 16u);
  // The second reply is taken because its data depends on the offset: 8 bytes of header, then 32
  // bytes of the ramp starting at 0x20, which is 32. The first packet would look right even if the
  // offset were ignored.
  EXPECT_EQ(replies7[1],
            "0700000000000000"
            "202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f");
}

TEST_F(Emulate, ConfigurationFromAFile) {
  const std::string config = File("config.bin");
  {
    // The inner block closes the stream and so flushes it before the launcher reads the file.
    std::ofstream out(config, std::ios::binary);
    out << "CALIBRATION";
  }
  const std::string record = File("record.txt");
  Outcome run = Launch({"--config-file", config, "--save-record", record});
  ASSERT_EQ(run.exitCode, 0) << run.out;
  const std::string text = ReadText(record);
  // "CALIBRATION" then zero padding in the first packet.
  EXPECT_NE(text.find(" get 7 40 ok 070000000000000043414c4942524154494f4e00"), std::string::npos) << text;
}

TEST_F(Emulate, ProgramThatCannotBeFoundExits127) {
  Outcome run = Launch({}, {}, std::chrono::seconds(20), -1, {File("no-such-program")});
  // 127 comes from the launcher, as a shell would report it; a launcher that could not be run
  // would give 99 from Launch.
  EXPECT_EQ(run.exitCode, 127) << run.out;
  EXPECT_NE(run.Line("program ")["line"].find("status=not-started"), std::string::npos) << run.out;
}

TEST_F(Emulate, TermSignalStopsTheProgramAndStillReports) {
  // With 100 ms on each exchange, the 16 configuration requests alone take more than 1.6 s, so the
  // program is still running when the signal comes at 700 ms.
  Outcome run = Launch({"--latency", "100"}, {"--write"}, std::chrono::seconds(30), 700);
  EXPECT_EQ(run.exitCode, 128 + SIGTERM) << run.out;
  // The exit code would be the same if the signal had simply killed the launcher. This line proves
  // that it caught the signal and still wrote its report.
  EXPECT_NE(run.Line("program ")["line"].find("status=interrupted signal=15"), std::string::npos) << run.out;
  // The write at 100 ms an exchange lasts over a minute: the bound only says
  // the signal ended it.
  EXPECT_LT(run.seconds, 10.0);
}

// The program runs with umockdev's preload (the build's own copy where it
// was built) in front of what the caller preloaded, except a sanitizer
// runtime, which must stay first; with the testbed of this run in
// UMOCKDEV_DIR; and with the caller's TMPDIR, the testbed's own temporary
// folder being the launcher's business.
TEST_F(Emulate, ProgramEnvironment) {
  m_env = {{"LD_PRELOAD", "/nonexistent/libother.so /nonexistent/libasan.so.8"}, {"TMPDIR", m_dir}};
  Outcome run = Launch({}, {}, std::chrono::seconds(20), -1, {"/usr/bin/env"});
  ASSERT_EQ(run.exitCode, 0) << run.out;
  const std::string preload = FW_EMULATE_PRELOAD;
  EXPECT_NE(run.out.find("\nLD_PRELOAD=/nonexistent/libasan.so.8:" + preload + ":/nonexistent/libother.so\n"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("\nUMOCKDEV_DIR=" + m_dir + "/fwupgrade-emulate."), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("\nTMPDIR=" + m_dir + "\n"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("verify_asan_link_order"), std::string::npos) << "libasan is already first";

  m_env = {{"LD_PRELOAD", ""}, {"ASAN_OPTIONS", "detect_leaks=1"}};
  run = Launch({}, {}, std::chrono::seconds(20), -1, {"/usr/bin/env"});
  ASSERT_EQ(run.exitCode, 0) << run.out;
  EXPECT_NE(run.out.find("\nLD_PRELOAD=" + preload + "\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("\nASAN_OPTIONS=detect_leaks=1:verify_asan_link_order=0\n"), std::string::npos)
      << run.out;
}

// `n` controllers, each with `options`.
std::vector<std::string> Controllers(int n, const std::vector<std::string>& options) {
  // The options are repeated after every --controller, so `n` counts controllers, not interfaces:
  // with --touch-first each makes two.
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    out.push_back("--controller");
    out.insert(out.end(), options.begin(), options.end());
  }
  return out;
}

// The interfaces the launcher allows at once: 128 with the build's own
// umockdev preload, 50 with the system's (its table of open nodes).
constexpr int kMaxInterfaces = FW_EMULATE_MAX_INTERFACES;

// A program may hold every interface the launcher makes open at once (the
// preload aborts the program when its table of open nodes is full), and
// every one of them still answers.
TEST_F(Emulate, ProgramCanHoldEveryInterfaceOpenAtOnce) {
  const int n = kMaxInterfaces;
  const std::string script =
      "import fcntl, os\n"
      "fds = [os.open('/dev/fwemu/hidraw%d' % i, os.O_RDWR) for i in range(" +
      std::to_string(n) +
      ")]\n"
      "info = [fcntl.ioctl(fd, 0x80084803, bytes(8)) for fd in fds]  # HIDIOCGRAWINFO\n"
      "print('opened', len(fds), 'answered', len(info))\n";
  Outcome run = Launch(Controllers(n / 2, {"--touch-first"}), {}, std::chrono::seconds(60), -1,
                       {"/usr/bin/python3", "-c", script});
  ASSERT_EQ(run.exitCode, 0) << run.out;
  EXPECT_NE(run.out.find("opened " + std::to_string(n) + " answered " + std::to_string(n) + "\n"),
            std::string::npos)
      << run.out;
  EXPECT_EQ(run.Line("controller " + std::to_string(n / 2 - 1) + " ")["path"],
            "/dev/fwemu/hidraw" + std::to_string(n - 1));
}

TEST_F(Emulate, BadOptionsAreALauncherError) {
  for (std::vector<std::string> bad : {std::vector<std::string>{"--fail-report", "9:1"},
                                       {"--pid", "xyz"},
                                       {"--report2", "0102"},
                                       {"--no-such-option"},
                                       {"--serial", ""},
                                       {"--serial", "two\nlines"},
                                       {"--serial", "two\rlines"},
                                       {"--serial", std::string(127, 'S')},
                                       {"--port-path", "1"},
                                       {"--port-path", "0-1"},
                                       {"--port-path", "1-01"},
                                       {"--port-path", "128-1"},
                                       {"--port-path", "1-256"},
                                       {"--port-path", "1-1."},
                                       {"--port-path", "1-1.1.1.1.1.1.1.1"},
                                       {"--port-path", "1-1", "--controller", "--port-path", "1-1"},
                                       std::vector<std::string>(kMaxInterfaces + 1, "--controller"),
                                       Controllers(kMaxInterfaces / 2 + 1, {"--touch-first"}),
                                       {"--timeout"}}) {
    Outcome run = Launch(bad);
    EXPECT_EQ(run.exitCode, 125) << bad[0] << "\n" << run.out;
  }
}

}  // namespace
