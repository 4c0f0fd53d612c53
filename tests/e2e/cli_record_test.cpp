// --record only watches: every way of choosing a controller and every
// ending, run once without and once with a recording, end with the same
// exit code, error code, JSON document, result line and journal record
// (times, durations and run ids aside), each run under an emulator of its
// own so that faults counted from its start meet both alike.
#include <string>
#include <vector>

#include "cli_e2e_util.h"

namespace {

using e2e::CliE2eTest;
using e2e::ReadText;

struct Case {
  const char* name;
  std::vector<std::string> emulator;
  std::string args;    // fwupgrade-cli's options; "{device}" is the second board's path
  const char* schema;  // of the JSON document the run prints
  int exitCode;
  const char* error;  // of the document ("" when it passed, or for --all's whole run)
  bool hold = false;  // another program holds the first controller's lock
};

// Two boards of their own serials and ports.
const std::vector<std::string> kTwo = {"--controller", "--serial", "SN-1", "--port-path", "1-1.2",
                                       "--controller", "--serial", "SN-2", "--port-path", "1-1.3"};

const std::vector<Case> kCases = {
    {"a single run", {}, "", "run", 0, ""},
    {"--device", kTwo, "--device {device}", "run", 0, ""},
    {"--serial", kTwo, "--serial SN-2", "run", 0, ""},
    {"--port", kTwo, "--port 1-1.3", "run", 0, ""},
    {"--first", kTwo, "--first", "run", 0, ""},
    {"--all", kTwo, "--all", "all", 0, ""},
    {"no controller", {"--no-controller", "--foreign", "046d:c077"}, "", "run", 1, "no_controller"},
    {"an unmatched --serial", kTwo, "--serial NOPE", "run", 1, "no_controller"},
    {"an unmatched --port", kTwo, "--port 9-9", "run", 1, "no_controller"},
    {"a busy controller", {}, "", "run", 1, "device_busy", true},
    {"a refused packet", {"--fail-report", "13:117"}, "", "run", 1, "packet_refused"},
    {"an unplug", {"--unplug-after", "100"}, "", "run", 1, "device_gone"},
};

class CliRecordTest : public CliE2eTest {
 protected:
  // The run of `c` (with --record when `record`): its document, log and
  // journal moved to files named for the variant.
  void RunCase(const Case& c, const std::string& device, bool record) {
    const std::string tag = record ? "recorded" : "plain";
    std::string args = c.args;
    if (const std::size_t at = args.find("{device}"); at != std::string::npos) args.replace(at, 8, device);
    if (record) args += " --record " + (Dir() / "rec.jsonl").string();
    const std::string holder = c.hold ? e2e::Env("FW_WIRE_DOUBLE") + " hold -- " : "";
    const e2e::Result r = RunScript(
        c.emulator, holder + "CLI " + args + " --json > " + tag + ".json 2> " + tag + ".err; echo code=$?");
    EXPECT_NE(r.out.find("code=" + std::to_string(c.exitCode) + "\n"), std::string::npos)
        << tag << ":\n"
        << r.out << r.err << ReadText(Dir() / (tag + ".err"));
    for (const char* file : {"fwupgrade-cli.log", "fwupgrade-runs.jsonl"}) {
      if (e2e::fs::exists(Dir() / file)) e2e::fs::rename(Dir() / file, Dir() / (tag + "." + file));
    }
  }
};

TEST_F(CliRecordTest, ARecordedRunEndsAsTheSameRunUnrecorded) {
  ASSERT_FALSE(e2e::Env("FW_WIRE_DOUBLE").empty()) << "FW_WIRE_DOUBLE names the lock holder";
  const e2e::Result list = RunUnderEmulator(kTwo, {"--list", "--json"});
  ASSERT_EQ(list.code, 0) << list.err;
  e2e::WriteBytes(Dir() / "list.json", {list.out.begin(), list.out.end()});
  EXPECT_EQ(CheckJson(list.out,
                      "open(" + e2e::PyString((Dir() / "device.txt").string()) +
                          ", 'w').write(d['controllers'][1]['path'])",
                      "list"),
            "");
  const std::string device = ReadText(Dir() / "device.txt");
  ASSERT_FALSE(device.empty());

  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    for (const char* stale : {"plain.fwupgrade-cli.log", "recorded.fwupgrade-cli.log",
                              "plain.fwupgrade-runs.jsonl", "recorded.fwupgrade-runs.jsonl", "rec.jsonl"})
      e2e::fs::remove(Dir() / stale);
    RunCase(c, device, false);
    RunCase(c, device, true);
    EXPECT_GT(e2e::fs::file_size(Dir() / "rec.jsonl"), 0u) << "the recorded run wrote its recording";
    // Each document as its schema has it (and its exit_code as its code's row).
    for (const char* tag : {"plain", "recorded"}) {
      EXPECT_EQ(CheckJson(ReadText(Dir() / (std::string(tag) + ".json")),
                          "assert d['exit_code'] == " + std::to_string(c.exitCode) + ", d\n" +
                              (c.schema == std::string("run")
                                   ? "assert (d['error'] or '') == " + e2e::PyString(c.error) + ", d\n"
                                   : ""),
                          c.schema),
                "")
          << tag;
    }
    EXPECT_EQ(CheckJson("0", "import os, re\nos.chdir(" + e2e::PyString(Dir().string()) + ")\n" + R"PY(
def same(x):
    """x without what differs between any two runs: times, durations, ids."""
    if isinstance(x, dict):
        return {k: same(v) for k, v in x.items()
                if k not in ("time", "run_id", "duration_s", "write_duration_s", "log_key")}
    if isinstance(x, list):
        return [same(v) for v in x]
    if isinstance(x, str):
        # A busy lock names its file in each run's own testbed and its holder.
        x = re.sub(r"/tmp/[^ ]*/locks/", "LOCKS/", x)
        return re.sub(r"process [0-9]+", "process N", x)
    return x
def lines(name):
    return open(name, encoding="ascii").read().splitlines() if os.path.exists(name) else []
def results(name):
    return [l.rsplit("=", 1)[1].strip() for l in lines(name) if l.startswith("FW_Upgrade_")]
plain = same(json.load(open("plain.json")))
recorded = same(json.load(open("recorded.json")))
# The recorded run's document names its recording, and only that differs.
assert recorded.pop("recording", "").endswith("rec.jsonl"), recorded
assert plain == recorded, ("document", plain, recorded)
assert results("plain.fwupgrade-cli.log") == results("recorded.fwupgrade-cli.log"), "result lines"
# Controllers written at once (--all) end in either order.
journal = [sorted((same(json.loads(l)) for l in lines(t + ".fwupgrade-runs.jsonl")),
                  key=lambda r: (r["record"], (r.get("controller") or {}).get("serial") or ""))
           for t in ("plain", "recorded")]
def differing(a, b, at=""):
    if isinstance(a, dict) and isinstance(b, dict):
        return [d for k in sorted(set(a) | set(b)) for d in differing(a.get(k), b.get(k), at + "." + k)]
    if isinstance(a, list) and isinstance(b, list) and len(a) == len(b):
        return [d for i, (x, y) in enumerate(zip(a, b)) for d in differing(x, y, f"{at}[{i}]")]
    return [] if a == b else [(at, a, b)]
assert journal[0] == journal[1], ("journal", differing(journal[0], journal[1]))
)PY"),
              "");
  }
}

}  // namespace
