// The station's gate before a board is written: a program of the test
// executive's, asked about each board (fwupgrade-cli --watch --gate, or
// [Policy] Gate= in the station's settings). It is run without a shell
// (platform/process.h) with the board's identity in its environment and as
// one JSON object on its standard input, and the board is written only when
// it ends with status 0 within its deadline. Anything else (another status,
// a crash, no answer in time, a program that cannot be started) refuses the
// board: refused_by_gate, with how it ended and the first line of what it
// wrote on its standard error as the detail.
//
// The environment: FWUPGRADE_PATH, FWUPGRADE_SERIAL, FWUPGRADE_PORT,
// FWUPGRADE_SLOT (the fixture's label of the port, [Slots], else the
// port), FWUPGRADE_MODEL (the USB product ID, four hex digits),
// FWUPGRADE_FIRMWARE_BEFORE, FWUPGRADE_IMAGE_SHA256, FWUPGRADE_IMAGE_VERSION
// and FWUPGRADE_DRY_RUN ("1" or "0"); empty where unknown. The input: the
// same as {"schema":1,"path":...,"serial":...,"port":...,"slot":...,
// "model":...,"firmware_before":...,"image":{"sha256":...,"version":...},
// "dry_run":...}, null where unknown.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "flow/gate_settings.h"
#include "flow/outcome.h"
#include "flow/record.h"

namespace flow {

// What the gate is told of a board.
struct GateBoard {
  std::string path;
  std::string serial;
  std::string port;
  std::string slot;
  std::string model;  // "7C11"
  std::string firmwareBefore;
  std::string imageSha256;
  std::string imageVersion;
  bool dryRun = false;
};

// The board as the gate's standard input (one line, no line end).
std::string GateInput(const GateBoard& board);
// The board as the variables of its environment.
std::vector<std::pair<std::string, std::string>> GateEnvironment(const GateBoard& board);

// Why the gate may not be run, "" when it may: with `rootOnly`, the root
// rule above.
std::string GateProblem(const GateSettings& gate);

// The longest first line of the gate's standard error kept in the record,
// in bytes of escaped text.
inline constexpr std::size_t kMaxGateLineBytes = 200;

// The first line of `err` as the record keeps it: control characters and
// bytes that are not UTF-8 escaped (platform::Printable), cut to
// kMaxGateLineBytes.
std::string GateLine(const std::string& err);

struct GateDecision {
  RunGateCheck check;  // for the record
  Outcome outcome;     // passes, or RefusedByGate
};

// Asks the gate about `board` and waits for its answer (at most its
// timeout). A gate that is not set passes without a check.
GateDecision AskGate(const GateSettings& gate, const GateBoard& board);

}  // namespace flow
