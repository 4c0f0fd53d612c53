// What an emulated controller received, in the forms fwupgrade-emulate
// prints and saves: counts by report, the pacing of the firmware packets,
// a digest of the flash, and one text line per exchange.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "emulator/controller_model.h"

namespace emu {

struct ExchangeSummary {
  int report2 = 0;   // report 2 gets received, answered or not
  int report3 = 0;   // report 3 gets
  int report7 = 0;   // report 7 gets
  int report13 = 0;  // report 13 sets
  int report13Ok = 0;
  int other = 0;   // any other report or direction
  int failed = 0;  // exchanges answered Refused or Gone
  // Gaps in ms between the arrivals of successive report 13 sets with no
  // other exchange between them; negative when there is no such pair.
  double gapMinMs = -1;
  double gapMedianMs = -1;
  std::vector<double> gapsMs;  // every such gap, in record order
};

ExchangeSummary Summarize(const std::vector<Exchange>& record);

// Lowercase hex SHA-256 of `bytes`.
std::string Sha256Hex(const std::vector<std::uint8_t>& bytes);

// "<ms since origin, 3 decimals> <get|set> <report> <length> <ok|refused|gone> <hex>"
// The hex is the reply of a get that succeeded, otherwise the bytes that
// came in.
std::string RecordLine(const Exchange& exchange, std::chrono::steady_clock::time_point origin);

}  // namespace emu
