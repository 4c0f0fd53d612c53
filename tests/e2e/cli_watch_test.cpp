// fwupgrade-cli --watch against a fixture whose boards arrive and leave on
// the emulator's schedule: every board written once per attachment, on its
// own worker, one result line and a started and a final journal record each, one JSON event
// object per line.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cli_e2e_util.h"

namespace e2e {
namespace {

class CliWatchTest : public CliE2eTest {
 protected:
  // JSON lines as one array.
  static std::string AsArray(const std::string& lines) {
    std::string out;
    std::istringstream in(lines);
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out += (out.empty() ? "" : ",") + line;
    return "[" + out + "]";
  }

  // The flash digest of a good single write of the stored image to a
  // default controller: what every board that passed holds.
  std::string ReferenceDigest() {
    const Result single = RunUnderEmulator({}, {});
    EXPECT_EQ(single.code, 0) << single.out << single.err;
    std::filesystem::remove(Dir() / "fwupgrade-cli.log");
    std::filesystem::remove(Dir() / "fwupgrade-runs.jsonl");
    return ControllerField(single.report, 0, "flash_sha256");
  }

  std::string WriteSchedule(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& l : lines) text += l + "\n";
    WriteBytes(Dir() / "schedule", {text.begin(), text.end()});
    return (Dir() / "schedule").string();
  }
};

// Twelve boards over four slots, three after one another in each, the
// slots' first boards 300 ms apart. Board 3 (port 2's first) is unplugged
// at packet 100, board 6 (port 3's first) refuses packet 50, board 9
// (port 1's last) stays plugged in after its Pass while the others go on.
TEST_F(CliWatchTest, TwelveBoardsOverFourSlots) {
  const std::string reference = ReferenceDigest();
  ASSERT_EQ(reference.size(), 64u);
  const std::string leave = " --leave-after-write 100";
  // Lines in the order of the emulator's controllers 0 to 11.
  const std::string schedule = WriteSchedule({
      "--port 1 --arrive-at 0" + leave,                        // 0
      "--port 1 --arrive-at 0" + leave,                        // 1
      "--port 2 --arrive-at 300 --unplug-after 100",           // 2: unplugged mid-write
      "--port 2 --arrive-at 300" + leave,                      // 3
      "--port 3 --arrive-at 600 --fail-report 13:50" + leave,  // 4: packet 50 refused
      "--port 3 --arrive-at 600" + leave,                      // 5
      "--port 4 --arrive-at 900" + leave,                      // 6
      "--port 4 --arrive-at 900" + leave,                      // 7
      "--port 1 --arrive-at 0",                                // 8: stays plugged in
      "--port 2 --arrive-at 300" + leave,                      // 9
      "--port 3 --arrive-at 600" + leave,                      // 10
      "--port 4 --arrive-at 900" + leave,                      // 11
  });
  const Result r = RunUnderEmulator({"--schedule", schedule}, {"--watch", "--boards", "12", "--json"});
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_EQ(LogLines(r.log, " Pass"), 10) << r.log;
  EXPECT_EQ(LogLines(r.log, " Fail"), 2) << r.log;
  for (int i = 0; i < 12; ++i) {
    SCOPED_TRACE("controller " + std::to_string(i) + "\n" + r.report);
    // Written once: one identification, one write's packets (and its
    // report 2 before the configuration read).
    EXPECT_EQ(ControllerField(r.report, i, "r2"), "2");
    EXPECT_EQ(ControllerField(r.report, i, "other"), "0");
    if (i == 2 || i == 4) continue;
    EXPECT_EQ(ControllerField(r.report, i, "flash_sha256"), reference);
    EXPECT_EQ(ControllerField(r.report, i, "r13"), "384");
    EXPECT_EQ(ControllerField(r.report, i, "r13_ok"), "384");
  }
  EXPECT_EQ(ControllerField(r.report, 2, "r13_ok"), "100") << r.report;
  EXPECT_EQ(ControllerField(r.report, 4, "r13"), "50") << r.report;
  EXPECT_EQ(ControllerField(r.report, 8, "left_ms"), "-") << "stays plugged in\n" << r.report;

  const std::string stays = ControllerField(r.report, 8, "path");
  EXPECT_EQ(CheckJson(AsArray(r.out), "stays = '" + stays + "'\n" + R"PY(
assert all(e["schema"] == 1 for e in d), d
ev = lambda name: [e for e in d if e["event"] == name]
assert d[0]["event"] == "watching" and d[-1]["event"] == "finished", (d[0], d[-1])
f = d[-1]
assert f["result"] == "fail" and f["exit_code"] == 1 and f["count"] == 12 and f["passed"] == 10, f
# One attachment, one start and one end per board, each on a node of its own.
for name in ("attached", "started", "ended"):
    assert sorted(e["board"] for e in ev(name)) == list(range(1, 13)), (name, ev(name))
assert len({e["path"] for e in ev("attached")}) == 12
ended = {e["board"]: e for e in ev("ended")}
fails = sorted((e["run"]["error"], e["run"]["detail"]) for e in ended.values() if not e["passed"])
assert fails == [("device_gone", "packet 101 of 384"), ("packet_refused", "packet 50 of 384")], fails
# Three boards in each slot (the USB port), one after the other.
slots = {}
for e in ev("started"):
    slots.setdefault(e["slot"], []).append(e["board"])
assert sorted(slots) == ["1-1", "2-1", "3-1", "4-1"] and all(len(b) == 3 for b in slots.values()), slots
# A board's events come in order, and its progress every 10 % up to the end.
for b in range(1, 13):
    mine = [e["event"] for e in d if e.get("board") == b]
    assert mine[0] == "attached" and mine[1] == "started", (b, mine)
    assert mine.index("ended") > max(i for i, x in enumerate(mine) if x == "progress"), (b, mine)
    p = [e["percent"] for e in d if e.get("board") == b and e["event"] == "progress"]
    assert p == sorted(set(p)) and all(x % 10 == 0 for x in p), (b, p)
    if ended[b]["passed"]:
        assert p[-1] == 100 and len(p) >= 10, (b, p)
# The board that stays in its slot is never told gone; the others that
# left before the watch ended are, each once, after its end.
gone = [e["path"] for e in ev("detached")]
assert stays not in gone and len(gone) == len(set(gone)) and len(gone) >= 8, (stays, gone)
stays_board = [e["board"] for e in ev("attached") if e["path"] == stays]
assert len(stays_board) == 1 and ended[stays_board[0]]["passed"], stays_board
)PY",
                      "watch-event"),
            "");

  const std::string journal = ReadText(Dir() / "fwupgrade-runs.jsonl");
  EXPECT_EQ(CheckJson(AsArray(journal), R"PY(
# Each board: a started record before its first packet (every board here
# wrote some), then its final one.
order = [(r["record"], r["run_id"]) for r in d]
d = [r for r in d if r["record"] == "final"]
assert len(d) == 12, d
assert all(order.index(("started", r["run_id"])) < order.index(("final", r["run_id"])) for r in d), order
assert len(order) == 24, order
assert sorted(r["result"] for r in d).count("pass") == 10, d
assert len({r["controller"]["serial"] for r in d}) == 12, d
assert sorted(r["error"] for r in d if r["result"] == "fail") == ["device_gone", "packet_refused"], d
assert len({r["image"]["sha256"] for r in d}) == 1, d
)PY"),
            "");
}

// A fixture of four slots on the ports of one hub (1-1.1 to 1-1.4): --port
// places each slot in the system's order and --port-path is where it is
// plugged in, one slot for both. Two boards a slot, the second plugged in
// once the first has left; every board written once.
TEST_F(CliWatchTest, EightBoardsOverFourHubPorts) {
  const std::string reference = ReferenceDigest();
  ASSERT_EQ(reference.size(), 64u);
  std::vector<std::string> lines;
  for (int round = 0; round < 2; ++round)
    for (int port = 1; port <= 4; ++port)
      lines.push_back("--port " + std::to_string(port) + " --port-path 1-1." + std::to_string(port) +
                      " --arrive-at " + std::to_string(100 * port) + " --leave-after-write 100");
  const Result r =
      RunUnderEmulator({"--schedule", WriteSchedule(lines)}, {"--watch", "--boards", "8", "--json"});
  EXPECT_EQ(r.code, 0) << r.out << r.err << r.report;
  EXPECT_EQ(LogLines(r.log, " Pass"), 8) << r.log;
  EXPECT_EQ(r.err.find("cannot arrive"), std::string::npos) << r.err;
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE("controller " + std::to_string(i) + "\n" + r.report);
    EXPECT_EQ(ControllerField(r.report, i, "port_path"), "1-1." + std::to_string(i % 4 + 1));
    // Identified once, and asked again just before its configuration read.
    EXPECT_EQ(ControllerField(r.report, i, "r2"), "2");
    EXPECT_EQ(ControllerField(r.report, i, "r13_ok"), "384");
    EXPECT_EQ(ControllerField(r.report, i, "flash_sha256"), reference);
  }
  EXPECT_EQ(CheckJson(AsArray(r.out), R"PY(
f = d[-1]
assert f["event"] == "finished" and f["count"] == 8 and f["passed"] == 8, f
slots = {}
for e in d:
    if e["event"] == "started":
        slots.setdefault(e["slot"], []).append(e["board"])
assert sorted(slots) == ["1-1.1", "1-1.2", "1-1.3", "1-1.4"], slots
assert all(len(b) == 2 for b in slots.values()), slots
)PY",
                      "watch-event"),
            "");
}

// A fixture that cannot be played is refused before the program starts,
// with the reason, instead of a watch waiting for a board that never comes.
TEST_F(CliWatchTest, AScheduleThatCannotBeMetIsRefusedAtOnce) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    const char* message;
  };
  const Case cases[] = {
      {"a board that never leaves, another due in its slot",
       {"--port 2 --port-path 1-1.2", "--port 2 --port-path 1-1.2 --arrive-at 500"},
       "controller 0 never leaves port 2 (1-1.2) (no --leave-at, --leave-after-write or --unplug-after), so "
       "controller 1, due there after it, could never be plugged in"},
      {"two boards in one hub port from the start",
       {"--port-path 1-1.3 --leave-at 900", "--port-path 1-1.3 --leave-at 900"},
       "two controllers in port 1-1.3 from the start"},
      {"one port, two port paths",
       {"--port 1 --port-path 1-1.1 --leave-after-write 100", "--port 1 --port-path 1-1.2 --arrive-at 300"},
       "a port and a port path together name one slot"},
      {"a port path of the wrong form",
       {"--port 1 --port-path 1-1.x --arrive-at 100"},
       "bad value for --port-path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result r = RunUnderEmulator({"--schedule", WriteSchedule(c.lines)}, {"--watch"});
    EXPECT_EQ(r.code, 125) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(Dir() / "fwupgrade-cli.log")) << "the program never started";
  }
}

// A stop signal ends the watch once the writes in flight have ended: the
// two boards being written are finished and pass, the one plugged in after
// the signal is not touched.
TEST_F(CliWatchTest, AStopSignalFinishesTheWritesInFlight) {
  const Process p = StartUnderEmulator(
      {"--controller", "--controller", "--controller", "--arrive-at", "2500"}, {"--watch", "--json"});
  ASSERT_TRUE(WaitForText(p.out, "\"percent\":10")) << ReadText(p.out) << ReadText(p.err);
  const std::optional<pid_t> cli = ChildOf(p.pid);
  ASSERT_TRUE(cli.has_value());
  kill(*cli, SIGTERM);
  const Result r = Collect(p);
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(LogLines(r.log, " Pass"), 2) << r.log;
  EXPECT_EQ(LogLines(r.log, " Fail"), 0) << r.log;
  for (int i : {0, 1}) EXPECT_EQ(ControllerField(r.report, i, "r13_ok"), "384") << i << r.report;
  EXPECT_EQ(ControllerField(r.report, 2, "opens"), "0") << r.report;
  EXPECT_NE(r.err.find("finishing the 2 writes in flight"), std::string::npos) << r.err;
  EXPECT_EQ(CheckJson(AsArray(r.out), R"PY(
f = d[-1]
assert f["event"] == "finished" and f["signal"] == "SIGTERM" and f["count"] == 2 and f["passed"] == 2, f
assert all(e["run"]["signal"] == "SIGTERM" for e in d if e["event"] == "ended"), d
)PY",
                      "watch-event"),
            "");
}

// Without --json the rows are per slot and every result has a line.
TEST_F(CliWatchTest, TextNamesEachBoardsSlotAndResult) {
  const Result r = RunUnderEmulator(
      {"--controller", "--port", "3", "--controller", "--port", "5", "--fail-report", "13:10"},
      {"--watch", "--boards", "2"});
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("Watching     for controllers (udev monitor); ends after 2 results"),
            std::string::npos)
      << r.out;
  // Each line names the board: slot, serial and the firmware it had.
  EXPECT_NE(r.out.find("3-1 /dev/fwemu/hidraw0 (port 3-1, serial FWEMU0000, firmware 3.0): Pass"),
            std::string::npos)
      << r.out;
  EXPECT_NE(
      r.out.find(
          "5-1 /dev/fwemu/hidraw1 (port 5-1, serial FWEMU0001, firmware 3.0): Fail: Write Firmware Code "
          "Fail !! (packet_refused: packet 10 of 384)"),
      std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Result       Fail (1 of 2 boards passed)"), std::string::npos) << r.out;
  // The slots' rows: a line per tenth, then the result, each with the
  // board's serial and the firmware it had.
  EXPECT_NE(r.err.find("3-1  FWEMU0000  fw 3.0  7C60   50 % ("), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("5-1  FWEMU0001  fw 3.0  7C60  Fail: packet_refused"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace e2e
