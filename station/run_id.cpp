/*
 * Makes a run's id from two 64-bit random halves, overwrites the bits that mark version and
 * variant, and prints the result as a UUID.
 */
#include "station/run_id.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>

namespace {

// Where the system's random source fails, time and a counter still keep
// the ids of this process apart.
std::uint64_t Fallback() {
  static std::atomic<std::uint64_t> counter{0};
  const auto now = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                   static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
  // The counter changes the seed on each call, so two calls within one clock tick still start from
  // different seeds.
  return std::mt19937_64(now + 0x9E3779B97F4A7C15ULL * ++counter)();
}

}  // namespace

std::string NewRunId() {
  std::uint64_t high = 0, low = 0;
  try {
    std::random_device device;
    std::uniform_int_distribution<std::uint64_t> any;
    high = any(device);
    low = any(device);
  } catch (...) {
    // Both halves are drawn again, even if the first had succeeded before the exception.
    high = Fallback();
    low = Fallback();
  }
  high = (high & ~0xF000ULL) | 0x4000ULL;      // version 4
  // The top two bits become 10, so the fourth group starts with 8, 9, a or b.
  low = (low & ~(3ULL << 62)) | (2ULL << 62);  // the RFC 4122 variant
  char text[40];
  std::snprintf(text, sizeof text, "%08x-%04x-%04x-%04x-%012llx", static_cast<unsigned>(high >> 32),
                static_cast<unsigned>((high >> 16) & 0xFFFF), static_cast<unsigned>(high & 0xFFFF),
                static_cast<unsigned>(low >> 48), static_cast<unsigned long long>(low & 0xFFFFFFFFFFFFULL));
  return text;
}
