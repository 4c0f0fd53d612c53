/*
 * Reduces a record of exchanges to counts and firmware packet pacing, and renders flash bytes and
 * single exchanges as text. The functions share no state and can be called in any order. The
 * record must be in arrival order, since gaps are differences between neighbours.
 */
#include "emulator/umockdev_report.h"

#include <glib.h>

#include <algorithm>
#include <cstdio>

namespace emu {

ExchangeSummary Summarize(const std::vector<Exchange>& record) {
  ExchangeSummary s;
  const Exchange* previous = nullptr;
  for (const Exchange& ex : record) {
    const bool get = ex.direction == Direction::Get;
    const bool firmwarePacket = !get && ex.reportId == 13;
    if (get && ex.reportId == 2) {
      ++s.report2;
    } else if (get && ex.reportId == 3) {
      ++s.report3;
    } else if (get && ex.reportId == 7) {
      ++s.report7;
    } else if (firmwarePacket) {
      ++s.report13;
      if (ex.outcome == Outcome::Ok) ++s.report13Ok;
    } else {
      ++s.other;
    }
    if (ex.outcome != Outcome::Ok) ++s.failed;
    // Any exchange in between breaks the pair: sets at 0 and 10 ms, a get, then a set at 40 ms
    // give one gap, 10. Packets that failed still count here.
    if (firmwarePacket && previous && previous->direction == Direction::Set && previous->reportId == 13)
      s.gapsMs.push_back(std::chrono::duration<double, std::milli>(ex.at - previous->at).count());
    previous = &ex;
  }
  if (!s.gapsMs.empty()) {
    // Sorts a copy, because gapsMs must stay in record order.
    std::vector<double> sorted = s.gapsMs;
    std::sort(sorted.begin(), sorted.end());
    s.gapMinMs = sorted.front();
    const std::size_t n = sorted.size();
    // Gaps 2, 4, 10, 20 give (4 + 10) / 2 = 7.
    s.gapMedianMs = n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
  }
  return s;
}

std::string Sha256Hex(const std::vector<std::uint8_t>& bytes) {
  gchar* hex = g_compute_checksum_for_data(G_CHECKSUM_SHA256, bytes.data(), bytes.size());
  // GLib allocated the text, so it is copied before being freed.
  std::string result(hex ? hex : "");
  g_free(hex);
  return result;
}

std::string RecordLine(const Exchange& ex, std::chrono::steady_clock::time_point origin) {
  const double ms = std::chrono::duration<double, std::milli>(ex.at - origin).count();
  const char* outcome = ex.outcome == Outcome::Ok         ? "ok"
                        : ex.outcome == Outcome::Refused  ? "refused"
                        : ex.outcome == Outcome::TimedOut ? "timeout"
                                                          : "gone";
  const bool get = ex.direction == Direction::Get;
  const std::vector<std::uint8_t>& bytes = get && ex.outcome == Outcome::Ok ? ex.reply : ex.request;
  char head[96];
  std::snprintf(head, sizeof head, "%.3f %s %u %zu %s ", ms, get ? "get" : "set", ex.reportId, ex.length,
                outcome);
  // The payload is appended to the string, so its length is not bound by head.
  std::string line(head);
  static const char kDigits[] = "0123456789abcdef";
  for (std::uint8_t b : bytes) {
    line += kDigits[b >> 4];
    line += kDigits[b & 15];
  }
  return line;
}

}  // namespace emu
