/*
 * Turns packet counts and elapsed times into progress text for a single write or for a block of
 * controllers. Stateless functions work out the percentage, remaining time and layout; two classes
 * on top of them remember what was shown last and return empty text when nothing new is due. Their
 * terminal text moves the cursor relative to where the previous text left it, so the caller must
 * write out each returned string, in order, before asking for the next.
 */
#include "cli/progress.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "cli/report.h"
#include "platform/text.h"

namespace cli {

int ProgressPercent(int written, int total) {
  if (total <= 0 || written <= 0) return 0;
  // The product is taken in 64 bits because written * 100 overflows an int from about 21.5 million
  // packets on. Truncation keeps 383 of 384 at 99, so 100 appears only when everything is written.
  const std::int64_t percent = static_cast<std::int64_t>(written) * 100 / total;
  return static_cast<int>(std::min<std::int64_t>(percent, 100));
}

std::optional<double> RemainingSeconds(int written, int total, double elapsedSeconds) {
  // The negated comparison also turns away a NaN time, which a plain "< 0" would let through.
  if (total <= 0 || written <= 0 || !(elapsedSeconds >= 0)) return std::nullopt;
  // Must come before the rate formula, which would go negative for a count above the total.
  if (written >= total) return 0.0;
  // Time per packet so far, times the packets left: 96 of 384 after 2 s gives 2 * 288 / 96 = 6 s.
  return elapsedSeconds * static_cast<double>(total - written) / static_cast<double>(written);
}

std::string FormatDuration(double seconds) {
  // Written as a negation so that NaN becomes 0 as well.
  if (!(seconds > 0)) seconds = 0;
  // The cap keeps a huge or infinite value within the integer range, where the cast is defined.
  const auto whole = static_cast<std::int64_t>(std::floor(std::min(seconds, 1e9)));
  // 3725 s splits into h = 1, m = 62 % 60 = 2 and s = 5, shown as "1:02:05".
  const std::int64_t h = whole / 3600, m = whole / 60 % 60, s = whole % 60;
  const auto two = [](std::int64_t v) {
    std::string text = v < 10 ? "0" : "";
    text += std::to_string(v);
    return text;
  };
  if (h > 0) return std::to_string(h) + ":" + two(m) + ":" + two(s);
  return std::to_string(m) + ":" + two(s);
}

namespace {
constexpr int kSpareColumns = 3;

std::string PaddedPercent(int percent) {
  std::string text = std::to_string(percent);
  // The inner min stops the unsigned subtraction from wrapping when a percent has more than three
  // characters.
  return std::string(3 - std::min<std::size_t>(3, text.size()), ' ') + text + " %";
}
}  // namespace

std::string FormatProgressBar(int written, int total, double elapsedSeconds, int columns) {
  if (columns <= 0) columns = 80;
  const int percent = ProgressPercent(written, total);
  const std::optional<double> remaining = RemainingSeconds(written, total, elapsedSeconds);
  // The count is padded to the total's width so the bar keeps its length.
  const std::string totalText = std::to_string(std::max(total, 0));
  std::string writtenText = std::to_string(std::max(written, 0));
  if (writtenText.size() < totalText.size())
    writtenText.insert(0, totalText.size() - writtenText.size(), ' ');
  const std::string figures = PaddedPercent(percent) + "  " + writtenText + "/" + totalText +
                              " packets  elapsed " + FormatDuration(elapsedSeconds) + "  left " +
                              (remaining ? FormatDuration(std::ceil(*remaining)) : std::string("-:--"));
  // "[" bar "]" "  " figures, with three columns left free: the terminal
  // never wraps the line, and the "^C" it echoes stays on it, where the
  // next redraw erases it.
  const int barWidth = std::min(50, columns - kSpareColumns - 4 - static_cast<int>(figures.size()));
  // With " 50 %  192/384 packets  elapsed 0:02  left 0:02" the figures take 47 columns, so 80
  // columns leave 80 - 3 - 4 - 47 = 26 for the bar. The width can be negative here, so this return
  // must precede the casts to size_t below.
  if (barWidth < 10) {
    // The figures alone, cut to the width if even they do not fit.
    const std::size_t start = figures.find_first_not_of(' ');
    return figures.substr(start == std::string::npos ? 0 : start,
                          static_cast<std::size_t>(std::max(columns - kSpareColumns, 1)));
  }
  // The percent stays within 0..100, so filled stays within 0..barWidth and neither append gets a
  // negative count. A bar of 26 at 50 % has 13 marks.
  const int filled = total > 0 ? static_cast<int>(static_cast<std::int64_t>(barWidth) * percent / 100) : 0;
  std::string line(1, '[');
  line.append(static_cast<std::size_t>(filled), '#');
  line.append(static_cast<std::size_t>(barWidth - filled), '-');
  line += "]  ";
  line += figures;
  return line;
}

std::string FormatProgressLine(int percent, int written, int total) {
  return std::string("Progress ") + PaddedPercent(percent) + " (" + std::to_string(written) + "/" +
         std::to_string(total) + " packets)\n";
}

ProgressReporter::ProgressReporter(bool terminal, int columns, int total)
    : m_terminal(terminal), m_columns(columns), m_total(total) {}

std::string ProgressReporter::Redraw(int written, double elapsedSeconds, const char* end) const {
  // Back to the start of the line; the end erases what a longer line left.
  std::string text(1, '\r');
  text += FormatProgressBar(written, m_total, elapsedSeconds, m_columns);
  text += end;
  return text;
}

std::string ProgressReporter::Update(int written, double elapsedSeconds) {
  if (m_terminal) {
    // m_drawn is false before the first bar and after Interrupt, so those draws skip the wait.
    if (m_drawn && elapsedSeconds - m_lastDraw < kRedrawSeconds) return {};
    m_drawn = true;
    m_lastDraw = elapsedSeconds;
    return Redraw(written, elapsedSeconds, "\x1b[K");
  }
  // Rounds down to a step of ten: 57 becomes 50. As m_lastDecile starts at -1, the first call
  // prints the 0 percent line, and a jump from 10 to 40 prints one line, not three.
  const int decile = ProgressPercent(written, m_total) / 10 * 10;
  if (decile <= m_lastDecile) return {};
  m_lastDecile = decile;
  return FormatProgressLine(decile, written, m_total);
}

std::string ProgressReporter::Finish(int written, double elapsedSeconds) {
  // Skips the redraw interval, so the last state is shown even right after an Update. The newline
  // leaves the bar's line, hence m_drawn is cleared and a later Interrupt erases nothing.
  if (m_terminal) {
    m_drawn = false;
    return Redraw(written, elapsedSeconds, "\x1b[K\n");
  }
  return Update(written, elapsedSeconds);
}

std::string ProgressReporter::Interrupt() {
  if (!m_terminal || !m_drawn) return {};
  m_drawn = false;
  return "\r\x1b[K";
}

std::string FixtureRowName(const FixtureRow& row) {
  std::string name;
  auto add = [&name](const std::string& part) {
    if (!part.empty()) name += (name.empty() ? "" : "  ") + part;
  };
  // The slot label takes precedence over the port; parts that are empty add no separator either.
  add(Printable(row.slot.empty() ? row.port : row.slot));
  add(Printable(row.serial));
  if (!row.firmware.empty()) add("fw " + Printable(row.firmware));
  add(Printable(row.path));
  return name;
}

namespace {

// The first `width` columns of `text` (shown text: valid UTF-8), never
// cutting a character in two.
std::string FitColumns(const std::string& text, std::size_t width) {
  std::size_t end = 0;
  for (std::size_t columns = 0; end < text.size() && columns < width; ++columns) {
    std::uint32_t cp = 0;
    const std::size_t length = platform::DecodeUtf8(text, end, cp);
    // A length of 0 still advances one byte, so the loop ends on bytes that do not decode.
    end += length ? length : 1;
  }
  return text.substr(0, end);
}

}  // namespace

std::string FormatFixtureRow(const FixtureRow& row, int columns) {
  const std::size_t width = static_cast<std::size_t>((columns > 0 ? columns : 80) - 3);
  char figures[64];
  std::snprintf(figures, sizeof figures, "%3d %%  %d/%d packets", ProgressPercent(row.written, row.total),
                row.written, row.total);
  std::string line = FixtureRowName(row) + "  " + row.model + "  " + figures;
  if (!row.result.empty()) line += "  " + row.result;
  // The cut keeps a row on one terminal line; FixtureProgress counts one line per row when it
  // moves the cursor back up.
  return FitColumns(line, width);
}

std::string FixtureProgress::Redraw(const std::vector<FixtureRow>& rows) {
  std::string text;
  // Back to the first row of the block drawn last time.
  if (m_drawnRows > 0) text += "\x1b[" + std::to_string(m_drawnRows) + "A";
  // Each row ends in a newline, which leaves the cursor just below the block. The next upward move
  // by m_drawnRows depends on that.
  for (const FixtureRow& row : rows) text += "\r\x1b[K" + FormatFixtureRow(row, m_columns) + "\n";
  m_drawnRows = static_cast<int>(rows.size());
  return text;
}

std::string FixtureProgress::Update(const std::vector<FixtureRow>& rows, double elapsedSeconds) {
  // Rows added since the last call start afresh; so does a row that shows
  // another board now.
  m_lastResults.resize(rows.size());
  m_lastDecile.resize(rows.size(), -1);
  m_lastBoard.resize(rows.size(), 0);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].board != m_lastBoard[i]) {
      m_lastBoard[i] = rows[i].board;
      m_lastResults[i].clear();
      m_lastDecile[i] = -1;
    }
  }
  bool resultArrived = false;
  // Compared after the reset above, so a new board without a result does not count as an arrival
  // and waits for the redraw interval.
  for (std::size_t i = 0; i < rows.size(); ++i) resultArrived |= rows[i].result != m_lastResults[i];
  if (m_terminal) {
    // A negative m_lastDraw means that nothing is drawn, at the start or after Clear, and lets the
    // block be drawn at once.
    if (!resultArrived && m_lastDraw >= 0 && elapsedSeconds - m_lastDraw < ProgressReporter::kRedrawSeconds)
      return "";
    m_lastDraw = elapsedSeconds;
    for (std::size_t i = 0; i < rows.size(); ++i) m_lastResults[i] = rows[i].result;
    return Redraw(rows);
  }
  std::string text;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const FixtureRow& row = rows[i];
    // Counts in tens here, 0 to 10, unlike ProgressReporter's multiples of ten: 192 of 384 gives
    // 5, printed as 50.
    const int decile = ProgressPercent(row.written, row.total) / 10;
    if (row.total > 0 && decile > m_lastDecile[i] && row.written > 0) {
      m_lastDecile[i] = decile;
      char figures[64];
      std::snprintf(figures, sizeof figures, "%3d %% (%d/%d packets)", decile * 10, row.written, row.total);
      text += FixtureRowName(row) + "  " + row.model + "  " + figures + "\n";
    }
    // Comes after the percent line, so a row that reaches a new step and ends in the same call
    // prints them in that order. A result that went back to empty is remembered but not printed.
    if (row.result != m_lastResults[i]) {
      m_lastResults[i] = row.result;
      if (!row.result.empty()) text += FixtureRowName(row) + "  " + row.model + "  " + row.result + "\n";
    }
  }
  return text;
}

std::string FixtureProgress::Clear() {
  if (!m_terminal || m_drawnRows == 0) return {};
  // Goes up to the block's first row and erases from there to the end of the screen.
  const std::string text = "\x1b[" + std::to_string(m_drawnRows) + "A\r\x1b[J";
  m_drawnRows = 0;
  m_lastDraw = -1;  // drawn again at the next Update
  return text;
}

std::string FixtureProgress::Finish(const std::vector<FixtureRow>& rows) {
  if (m_terminal) return Redraw(rows);
  // The time of 0 has no effect, since the plain branch of Update does not read it.
  return Update(rows, 0);
}

}  // namespace cli
