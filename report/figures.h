// The report's figures, each an SQL query over the store's runs that the
// filters select (every filter a bound parameter).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "report/options.h"
#include "report/store.h"

namespace report {

struct Yield {
  std::string key;  // the station, slot, user, hour or image; "" for the total
  std::int64_t attempted = 0, passed = 0, failed = 0, skipped = 0, halfWritten = 0;
};

struct ErrorCount {
  std::string error;  // the code, or "half_written"
  std::int64_t count = 0;
  double cumulativePercent = 0;
};

struct PacketBin {
  int fromPercent = 0, toPercent = 0;  // where in the image the write broke
  std::int64_t count = 0;
};

struct SlotTest {
  std::string station, slot;
  std::int64_t attempts = 0, fails = 0, restAttempts = 0, restFails = 0;
  double p = 1, pHolm = 1;
  bool flagged = false;
};

struct FirmwareStep {
  std::string image, imageFirmware, before;
  std::int64_t runs = 0, passed = 0;
};

struct OlderBoard {
  std::string serial, product, current, newest;
};

struct Durations {
  std::int64_t count = 0;
  double min = 0, median = 0, max = 0;
};

struct Figures {
  Yield total;
  std::int64_t inFlight = 0;
  std::vector<Yield> byStation, bySlot, byUser, byHour, byImage;
  std::vector<ErrorCount> pareto;
  std::vector<PacketBin> breaks;
  std::int64_t breaksTotal = 0;
  std::vector<SlotTest> slots;
  std::vector<FirmwareStep> firmware;
  std::vector<OlderBoard> older;
  std::optional<std::int64_t> firstMs, lastMs;
  std::optional<double> attemptedPerHour, passedPerHour;
  Durations writes;
};

inline constexpr double kAlpha = 0.01;

Figures Compute(Store& store, const Options& options);

// P(X >= a) for X hypergeometric: a draw of n1 from n1 + n2 items of which
// a + b are marked (one-sided Fisher's exact test of a/n1 against b/n2).
double FisherGreater(std::int64_t a, std::int64_t n1, std::int64_t b, std::int64_t n2);

// Holm's step-down adjustment of `p` (same order out as in).
std::vector<double> Holm(const std::vector<double>& p);

}  // namespace report
