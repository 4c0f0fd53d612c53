/*
 * Asks a configured outside program whether one board may be written, and turns the way that
 * program ends into a decision for the record and an outcome for the run. AskGate first has
 * GateProblem judge the program, then runs it with the board described twice, in environment
 * variables and as a JSON line, and waits for the result. The decision string drives the outcome:
 * whatever is not "write" becomes RefusedByGate.
 */
#include "flow/gate.h"

#include "flow/record_json.h"
#include "platform/json.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/who.h"

namespace flow {
namespace {

// An empty field of GateBoard means unknown and becomes null here, while GateEnvironment passes
// the same field on as an empty string.
void StringOrNull(fw::JsonObject& o, const char* name, const std::string& value) {
  if (value.empty())
    o.Null(name);
  else
    o.String(name, value);
}

}  // namespace

std::string GateInput(const GateBoard& board) {
  fw::JsonObject image;
  StringOrNull(image, "sha256", board.imageSha256);
  StringOrNull(image, "version", board.imageVersion);
  fw::JsonObject o;
  o.Int("schema", 1);
  StringOrNull(o, "path", board.path);
  StringOrNull(o, "serial", board.serial);
  StringOrNull(o, "port", board.port);
  StringOrNull(o, "slot", board.slot);
  StringOrNull(o, "model", board.model);
  StringOrNull(o, "firmware_before", board.firmwareBefore);
  o.Object("image", image).Bool("dry_run", board.dryRun);
  return o.Text();
}

std::vector<std::pair<std::string, std::string>> GateEnvironment(const GateBoard& board) {
  return {
      {"FWUPGRADE_PATH", board.path},
      {"FWUPGRADE_SERIAL", board.serial},
      {"FWUPGRADE_PORT", board.port},
      {"FWUPGRADE_SLOT", board.slot},
      {"FWUPGRADE_MODEL", board.model},
      {"FWUPGRADE_FIRMWARE_BEFORE", board.firmwareBefore},
      {"FWUPGRADE_IMAGE_SHA256", board.imageSha256},
      {"FWUPGRADE_IMAGE_VERSION", board.imageVersion},
      {"FWUPGRADE_DRY_RUN", board.dryRun ? "1" : "0"},
  };
}

std::string GateProblem(const GateSettings& gate) {
  // Set() has to be tested first, because front() on an empty argv is undefined.
  if (!gate.Set() || gate.argv.front().empty()) return "no gate program is named";
  if (!gate.rootOnly) return std::string();
  const std::string problem = platform::RootOnlyProblem(gate.argv.front());
  return problem.empty() ? problem : "the gate " + gate.argv.front() + " is refused: " + problem;
}

std::string GateLine(const std::string& err) {
  // Without a newline find returns npos and substr keeps the whole text. "denied\r\nmore" gives
  // "denied" once the carriage return is dropped.
  std::string line = err.substr(0, err.find('\n'));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return CutForRecord(platform::Printable(line), kMaxGateLineBytes);
}

GateDecision AskGate(const GateSettings& gate, const GateBoard& board) {
  GateDecision d;
  // A default Outcome holds Failure::None, so an unset gate passes.
  if (!gate.Set()) return d;
  d.check.program = gate.argv.front();
  const std::string problem = GateProblem(gate);
  std::string line;
  if (!problem.empty()) {
    d.check.decision = "refuse";
    d.check.end = "not run";
    line = problem;
  } else {
    platform::ProcessRequest request;
    request.argv = gate.argv;
    request.environment = GateEnvironment(board);
    request.input = GateInput(board) + "\n";
    request.deadline = gate.timeout;
    const platform::ProcessResult r = platform::RunProcess(request);
    d.check.decision = r.Succeeded() ? "write" : "refuse";
    // A program that never started has no standard error to quote, so the reason comes from the
    // process result itself.
    if (r.end == platform::ProcessResult::End::NotStarted) {
      d.check.end = "not started";
      line = r.error;
    } else {
      d.check.end = platform::ProcessEndText(r, gate.timeout);
      line = GateLine(r.err);
    }
  }
  if (d.check.decision != "write") {
    d.outcome.failure = Failure::RefusedByGate;
    d.outcome.detail = d.check.end + (line.empty() ? "" : ": " + line);
  }
  return d;
}

}  // namespace flow
