// The progress display of a firmware write, as text. Pure: the caller reads
// the packet counter and the clock and writes the returned text to stderr,
// so the unit tests drive it with made-up counts and times.
//
// On a terminal one line is redrawn in place, at most every 100 ms:
//   [##########----------]  50 %  192/384 packets  elapsed 0:02  left 0:02
// Elsewhere (a pipe, a log file) one plain line per 10 percent:
//   Progress  50 % (192/384 packets)
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace cli {

// written * 100 / total, rounded down and kept within 0..100; 0 without a total.
int ProgressPercent(int written, int total);

// Seconds still to go at the rate so far; none while nothing is written yet
// (no rate to go by); 0 once everything is written. The bar shows it
// rounded up, so it reads 0:00 only when the write is done.
std::optional<double> RemainingSeconds(int written, int total, double elapsedSeconds);

// Whole seconds as "m:ss", or "h:mm:ss" from an hour on; negative as 0.
std::string FormatDuration(double seconds);

// The terminal line (without carriage return), fitted into `columns`
// (0: 80) with three columns to spare (no wrap, room for an echoed ^C). A
// terminal too narrow for a bar of 10 gets the figures alone, cut to fit.
std::string FormatProgressBar(int written, int total, double elapsedSeconds, int columns);

// The plain line for `percent`, newline included.
std::string FormatProgressLine(int percent, int written, int total);

class ProgressReporter {
 public:
  static constexpr double kRedrawSeconds = 0.1;

  ProgressReporter(bool terminal, int columns, int total);

  // What to write for the count `written` seen `elapsedSeconds` after the
  // write started; empty when nothing is due yet.
  std::string Update(int written, double elapsedSeconds);

  // What ends the display: the bar's last state and a newline on a
  // terminal; elsewhere the plain line of the last 10 percent reached, if
  // not printed yet.
  std::string Finish(int written, double elapsedSeconds);

  // What clears the bar's line so that a message can be printed on it; the
  // next Update draws the bar again at once. Empty when no bar is drawn.
  std::string Interrupt();

 private:
  std::string Redraw(int written, double elapsedSeconds, const char* end) const;

  bool m_terminal;
  int m_columns;
  int m_total;
  bool m_drawn = false;   // terminal: a bar is on the line now
  double m_lastDraw = 0;  // terminal: when it was drawn
  int m_lastDecile = -1;  // plain: the last 10 percent step printed
};

// One controller of a fixture written at once (--all).
struct FixtureRow {
  std::string path;
  std::string model;  // the product ID, four hex digits
  int written = 0;
  int total = 0;
  std::string result;  // "" while it runs, then "Pass" or "Fail: <code>"
  // Which board the row shows (--watch: the slot's latest). A new one
  // starts the row's percent lines and its result again.
  int board = 0;
  // Which board in which slot, where known: the fixture's slot label (else
  // the USB port) and the USB serial, shown before the path.
  std::string slot;
  std::string port;
  std::string serial;
  // The firmware version the board reported ("3.0"), once identified.
  std::string firmware;
};

// "A1  SN-0042  fw 3.0  /dev/hidraw3": the slot (or the port), the serial,
// the board's firmware and the path of a row, each where known.
std::string FixtureRowName(const FixtureRow& row);

// One row of the fixture table, fitted into `columns` (0: 80) with three to
// spare: slot or port, serial, path, model, percent, packets, result.
std::string FormatFixtureRow(const FixtureRow& row, int columns);

// The progress of several controllers. On a terminal the block of rows is
// redrawn in place (the cursor goes back up over it), at most every 100 ms
// and whenever a result arrives; elsewhere one plain line per controller
// for every 10 percent it reaches, and one when it ends. Rows may be added
// at the end between two calls (a slot's first board):
//   /dev/hidraw3  7C60   50 % (192/384 packets)
//   /dev/hidraw3  7C60  Pass
class FixtureProgress {
 public:
  FixtureProgress(bool terminal, int columns) : m_terminal(terminal), m_columns(columns) {}

  // What to write for the rows' state at `elapsedSeconds`; empty when
  // nothing is due.
  std::string Update(const std::vector<FixtureRow>& rows, double elapsedSeconds);
  // The final state, every row drawn or every result line printed.
  std::string Finish(const std::vector<FixtureRow>& rows);
  // What takes the block of rows off a terminal (the cursor ends where it
  // began), so that a line can be printed there; the next Update draws
  // the block again below it. Empty elsewhere.
  std::string Clear();

 private:
  std::string Redraw(const std::vector<FixtureRow>& rows);

  bool m_terminal;
  int m_columns;
  int m_drawnRows = 0;     // terminal: rows on the screen now
  double m_lastDraw = -1;  // terminal: when they were drawn
  std::vector<std::string> m_lastResults;
  std::vector<int> m_lastDecile;  // plain: per row
  std::vector<int> m_lastBoard;
};

}  // namespace cli
