// The progress display of a write: the figures, the bar, the remaining-time
// estimate and when the reporter draws.
#include <gtest/gtest.h>

#include <string>

#include "cli/progress.h"

namespace {

// The display is tested from the bottom up: first the functions that turn counts and seconds into
// figures, then the line and bar built from them, then ProgressReporter and FixtureProgress, which
// decide when to draw. Nothing here waits or prints: elapsed time is passed in and the text to
// write is returned, so the throttle can be checked to the millisecond. The two reporters remember
// what they last drew, so the calls within one of their tests depend on their order. Expected
// output is often built with the formatting functions, whose exact text is pinned by the tables
// before.
TEST(CliProgressPercent, RoundsDownAndStaysInRange) {
  EXPECT_EQ(cli::ProgressPercent(0, 384), 0);
  EXPECT_EQ(cli::ProgressPercent(38, 384), 9);  // 9.9 %
  EXPECT_EQ(cli::ProgressPercent(39, 384), 10);
  EXPECT_EQ(cli::ProgressPercent(383, 384), 99);  // never 100 before the last packet
  EXPECT_EQ(cli::ProgressPercent(384, 384), 100);
  EXPECT_EQ(cli::ProgressPercent(1365, 1365), 100);
  EXPECT_EQ(cli::ProgressPercent(500, 384), 100);
  EXPECT_EQ(cli::ProgressPercent(-3, 384), 0);
  EXPECT_EQ(cli::ProgressPercent(10, 0), 0);
  EXPECT_EQ(cli::ProgressPercent(65535, 65535), 100);  // no overflow at the counter's top
}

// The estimate is elapsed x (total - written) / written: 1 packet of 1365 in 0.01 s leaves 1364 x
// 0.01 = 13.64 s. No value means that no rate can be told, which differs from 0.0, the answer for
// a finished write. A count past the total gives 0.0 too, not a negative time.
TEST(CliRemainingSeconds, ExtrapolatesTheRateSoFar) {
  EXPECT_FALSE(cli::RemainingSeconds(0, 384, 0.5).has_value()) << "no rate before the first packet";
  EXPECT_FALSE(cli::RemainingSeconds(10, 0, 1.0).has_value());
  EXPECT_FALSE(cli::RemainingSeconds(10, 384, -1.0).has_value());
  EXPECT_DOUBLE_EQ(*cli::RemainingSeconds(96, 384, 1.0), 3.0);  // a quarter in 1 s: 3 s to go
  EXPECT_DOUBLE_EQ(*cli::RemainingSeconds(192, 384, 2.0), 2.0);
  EXPECT_DOUBLE_EQ(*cli::RemainingSeconds(1, 1365, 0.01), 13.64);
  EXPECT_DOUBLE_EQ(*cli::RemainingSeconds(384, 384, 4.0), 0.0);
  EXPECT_DOUBLE_EQ(*cli::RemainingSeconds(400, 384, 4.0), 0.0);
}

// Parts of a second are dropped, so 59.999 stays 0:59. Hours appear from 3600 on, and the minutes
// then take two digits: 3723 = 3600 + 2 x 60 + 3 is 1:02:03. A negative time is shown as zero.
TEST(CliFormatDuration, MinutesSecondsAndHours) {
  EXPECT_EQ(cli::FormatDuration(0), "0:00");
  EXPECT_EQ(cli::FormatDuration(0.99), "0:00");
  EXPECT_EQ(cli::FormatDuration(4.2), "0:04");
  EXPECT_EQ(cli::FormatDuration(59.999), "0:59");
  EXPECT_EQ(cli::FormatDuration(60), "1:00");
  EXPECT_EQ(cli::FormatDuration(13.64), "0:13");
  EXPECT_EQ(cli::FormatDuration(3599), "59:59");
  EXPECT_EQ(cli::FormatDuration(3600), "1:00:00");
  EXPECT_EQ(cli::FormatDuration(3723), "1:02:03");
  EXPECT_EQ(cli::FormatDuration(-5), "0:00");
}

// The line at every tenth of a 384-packet write that takes 3.84 s.
struct Step {
  int percent;
  // The first count that reaches the percentage: 20 % of 384 is 76.8, so 77.
  int written;
  std::string plain;
  std::string bar;  // at 80 columns
};

class CliProgressSteps : public testing::TestWithParam<Step> {};

TEST_P(CliProgressSteps, PlainLineAndBar) {
  const Step& s = GetParam();
  EXPECT_EQ(cli::ProgressPercent(s.written, 384), s.percent);
  EXPECT_EQ(cli::FormatProgressLine(s.percent, s.written, 384), s.plain);
  // 0.01 s a packet. Elapsed time is cut to whole seconds while the time left is rounded up: at 39
  // packets 0.39 s shows as 0:00, and the remaining 345 packets, 3.45 s, as 0:04.
  const std::string bar = cli::FormatProgressBar(s.written, 384, s.written * 0.01, 80);
  EXPECT_EQ(bar, s.bar);
  EXPECT_LE(bar.size(), 77u) << "three columns stay free";
}

// At 80 columns the figures leave room for 26 cells, and the whole line is exactly 77 characters.
// Filled cells are rounded down: 116 of 384 is 7.85 cells, drawn as 7, so the bar is full only at
// the end. The counts are padded to keep the line from shifting as digits are added. At 0 packets
// there is no rate, hence "-:--".
INSTANTIATE_TEST_SUITE_P(
    Table, CliProgressSteps,
    testing::Values(Step{0, 0, "Progress   0 % (0/384 packets)\n",
                         "[--------------------------]    0 %    0/384 packets  elapsed 0:00  left -:--"},
                    Step{10, 39, "Progress  10 % (39/384 packets)\n",
                         "[##------------------------]   10 %   39/384 packets  elapsed 0:00  left 0:04"},
                    Step{20, 77, "Progress  20 % (77/384 packets)\n",
                         "[#####---------------------]   20 %   77/384 packets  elapsed 0:00  left 0:04"},
                    Step{30, 116, "Progress  30 % (116/384 packets)\n",
                         "[#######-------------------]   30 %  116/384 packets  elapsed 0:01  left 0:03"},
                    Step{40, 154, "Progress  40 % (154/384 packets)\n",
                         "[##########----------------]   40 %  154/384 packets  elapsed 0:01  left 0:03"},
                    Step{50, 192, "Progress  50 % (192/384 packets)\n",
                         "[#############-------------]   50 %  192/384 packets  elapsed 0:01  left 0:02"},
                    Step{60, 231, "Progress  60 % (231/384 packets)\n",
                         "[###############-----------]   60 %  231/384 packets  elapsed 0:02  left 0:02"},
                    Step{70, 269, "Progress  70 % (269/384 packets)\n",
                         "[##################--------]   70 %  269/384 packets  elapsed 0:02  left 0:02"},
                    Step{80, 308, "Progress  80 % (308/384 packets)\n",
                         "[####################------]   80 %  308/384 packets  elapsed 0:03  left 0:01"},
                    Step{90, 346, "Progress  90 % (346/384 packets)\n",
                         "[#######################---]   90 %  346/384 packets  elapsed 0:03  left 0:01"},
                    Step{100, 384, "Progress 100 % (384/384 packets)\n",
                         "[##########################]  100 %  384/384 packets  elapsed 0:03  left 0:00"}));

TEST(CliProgressBar, FitsTheTerminal) {
  for (int columns : {10, 40, 60, 80, 120, 200}) {
    const std::string bar = cli::FormatProgressBar(700, 1365, 7.0, columns);
    // Three columns stay free at every width, so a 10-column terminal gets at most 7 characters.
    EXPECT_LE(bar.size(), static_cast<std::size_t>(columns - 3)) << columns;
  }
  // Wide terminals cap the bar at 50 cells.
  const std::string wide = cli::FormatProgressBar(1365, 1365, 13.65, 200);
  // 52 characters are the 50 cells and the two brackets.
  EXPECT_EQ(wide.substr(0, 52), "[" + std::string(50, '#') + "]");
  // Too narrow for a bar: the figures alone.
  EXPECT_EQ(cli::FormatProgressBar(192, 384, 1.92, 50), "50 %  192/384 packets  elapsed 0:01  left 0:02");
  // 20 columns leave 17, and the text is simply cut there, in the middle of a word.
  EXPECT_EQ(cli::FormatProgressBar(192, 384, 1.92, 20), "50 %  192/384 pac");
  // Width unknown: as 80 columns.
  EXPECT_EQ(cli::FormatProgressBar(192, 384, 1.92, 0), cli::FormatProgressBar(192, 384, 1.92, 80));
}

// Feeds every count from 0 to 384 and expects eleven lines, 0 to 100 %. Finish adds nothing,
// because the line for 100 % was already given by the last Update.
TEST(CliProgressReporter, PlainPrintsEachTenthOnce) {
  cli::ProgressReporter r(false, 0, 384);
  std::string out;
  for (int written = 0; written <= 384; ++written) out += r.Update(written, written * 0.01);
  out += r.Finish(384, 3.84);
  std::string expected;
  for (int p = 0; p <= 100; p += 10) {
    // Division rounded up: for 10 % it is (3840 + 99) / 100 = 39, since 38 packets are only 9.9 %.
    const int first = (p * 384 + 99) / 100;  // first count that reaches p percent
    expected += cli::FormatProgressLine(p, first, 384);
  }
  EXPECT_EQ(out, expected);
}

TEST(CliProgressReporter, PlainAfterAJumpAndAFailedWrite) {
  cli::ProgressReporter r(false, 0, 384);
  EXPECT_EQ(r.Update(0, 0), cli::FormatProgressLine(0, 0, 384));
  EXPECT_EQ(r.Update(0, 0.1), "");
  // A poll that skips tenths prints one line, for the tenth reached.
  EXPECT_EQ(r.Update(120, 1.2), cli::FormatProgressLine(30, 120, 384));
  // 125 of 384 is 32 %, still in the tenth already printed; so is 130, at 33 %, in the Finish
  // below.
  EXPECT_EQ(r.Update(125, 1.3), "");
  // The write stopped at packet 130: nothing claims more.
  EXPECT_EQ(r.Finish(130, 1.4), "");
  EXPECT_EQ(r.Interrupt(), "") << "no bar to clear on a pipe";
}

TEST(CliProgressReporter, TerminalRedrawsAtMostEveryTenthOfASecond) {
  cli::ProgressReporter r(true, 80, 384);
  const auto drawn = [](const std::string& s) { return !s.empty(); };
  EXPECT_TRUE(drawn(r.Update(0, 0.0)));
  EXPECT_FALSE(drawn(r.Update(2, 0.02)));
  EXPECT_FALSE(drawn(r.Update(9, 0.099)));
  // Exactly 0.10 s after the last drawing is enough. The interval runs from the last drawing, not
  // the last call: 0.15 is refused as 0.05 s after this one, and 0.21 is allowed.
  const std::string next = r.Update(10, 0.10);
  // The carriage return goes back over the old bar, and the erase after the text removes what a
  // longer one would leave behind.
  EXPECT_EQ(next, "\r" + cli::FormatProgressBar(10, 384, 0.10, 80) + "\x1b[K");
  EXPECT_FALSE(drawn(r.Update(15, 0.15)));
  EXPECT_TRUE(drawn(r.Update(21, 0.21)));
}

TEST(CliProgressReporter, TerminalMessageAndFinish) {
  cli::ProgressReporter r(true, 80, 384);
  EXPECT_EQ(r.Interrupt(), "") << "nothing drawn yet";
  ASSERT_FALSE(r.Update(50, 0.5).empty());
  // Wipes the bar so that a message can take its line; the caller has to write this before the
  // message.
  EXPECT_EQ(r.Interrupt(), "\r\x1b[K");
  // The bar comes back at once after a message, whatever the throttle says.
  EXPECT_FALSE(r.Update(51, 0.51).empty());
  // The final drawing ignores the throttle and ends in a newline, so that later output starts
  // below the bar and not over it.
  EXPECT_EQ(r.Finish(384, 3.9), "\r" + cli::FormatProgressBar(384, 384, 3.9, 80) + "\x1b[K\n");
}

}  // namespace

namespace {

// A row with no slot, port or serial known (the fields after `board`).
cli::FixtureRow Row(const std::string& path, const std::string& model, int written, int total,
                    const std::string& result, int board = 0) {
  cli::FixtureRow row;
  row.path = path;
  row.model = model;
  row.written = written;
  row.total = total;
  row.result = result;
  row.board = board;
  return row;
}

// A fixture's progress: on a terminal the block is redrawn over itself;
// elsewhere each controller gets a line per 10 percent and one for its result.
TEST(CliFixtureProgress, TerminalRedrawsTheBlockInPlace) {
  cli::FixtureProgress progress(true, 80);
  std::vector<cli::FixtureRow> rows{Row("/dev/hidraw0", "7C60", 10, 384, ""),
                                    Row("/dev/hidraw1", "7C11", 0, 1365, "")};
  const std::string first = progress.Update(rows, 0.0);
  // The first escape sequence found is already the erase at a line's end, so no cursor movement
  // stands before it. Moving up on the first drawing would overwrite lines the program did not
  // write.
  EXPECT_EQ(first.find("\x1b["), first.find("\x1b[K")) << "the first drawing moves no cursor up";
  EXPECT_NE(first.find("/dev/hidraw0  7C60    2 %  10/384 packets\n"), std::string::npos) << first;
  EXPECT_EQ(progress.Update(rows, 0.05), "") << "no redraw within 100 ms";
  rows[1].result = "Fail: device_gone";
  const std::string second = progress.Update(rows, 0.06);
  // rfind with position 0 asks whether the text starts with the sequence. The 2 is the number of
  // rows drawn before.
  EXPECT_EQ(second.rfind("\x1b[2A", 0), 0u) << "a result is drawn at once, over the two rows";
  EXPECT_NE(second.find("0/1365 packets  Fail: device_gone\n"), std::string::npos) << second;
}

TEST(CliFixtureProgress, PlainLinesPerTenthAndResult) {
  cli::FixtureProgress progress(false, 80);
  std::vector<cli::FixtureRow> rows{Row("/dev/a", "7C60", 0, 384, ""), Row("/dev/b", "7C60", 0, 384, "")};
  // Unlike ProgressReporter, a controller at 0 % gets no line of its own.
  EXPECT_EQ(progress.Update(rows, 0), "");
  rows[0].written = 40;   // 10 %
  rows[1].written = 200;  // 52 %: one line for the tenth reached, not one per tenth passed
  EXPECT_EQ(progress.Update(rows, 1),
            "/dev/a  7C60   10 % (40/384 packets)\n/dev/b  7C60   50 % (200/384 packets)\n");
  EXPECT_EQ(progress.Update(rows, 2), "") << "nothing new";
  rows[1].result = "Pass";
  rows[1].written = 384;
  // The missing tenth comes first and then the result. /dev/a has not changed since its 10 % line,
  // so it is not repeated.
  EXPECT_EQ(progress.Finish(rows), "/dev/b  7C60  100 % (384/384 packets)\n/dev/b  7C60  Pass\n");
}

// --watch: a slot's row shows its latest board; rows are added as slots
// fill, and a new board in a slot starts its lines again.
TEST(CliFixtureProgress, PlainRowsOfSlotsThatFillAndRefill) {
  cli::FixtureProgress progress(false, 80);
  std::vector<cli::FixtureRow> rows{Row("1-1", "7C60", 384, 384, "Pass", 1)};
  EXPECT_EQ(progress.Update(rows, 0), "1-1  7C60  100 % (384/384 packets)\n1-1  7C60  Pass\n");
  rows.push_back(Row("2-1", "7C60", 40, 384, "", 2));
  EXPECT_EQ(progress.Update(rows, 1), "2-1  7C60   10 % (40/384 packets)\n")
      << "the first row is not told again";
  // Path and model are the same as before; the board number 3 in place of 1 marks the row as a new
  // board. Its 10 % has to be printed although this slot had already reached 100 %.
  rows[0] = Row("1-1", "7C60", 40, 384, "", 3);  // the next board in slot 1-1
  EXPECT_EQ(progress.Update(rows, 2), "1-1  7C60   10 % (40/384 packets)\n");
  rows[0].result = "Fail: device_gone";
  EXPECT_EQ(progress.Update(rows, 3), "1-1  7C60  Fail: device_gone\n");
}

TEST(CliFixtureProgress, ClearTakesTheBlockOffATerminal) {
  cli::FixtureProgress progress(true, 80);
  std::vector<cli::FixtureRow> rows{Row("1-1", "7C60", 10, 384, "", 1), Row("2-1", "7C60", 20, 384, "", 2)};
  progress.Update(rows, 0);
  // Up over the two rows, to the start of the line, then erase everything below. Clear also
  // forgets the block, so a second call returns nothing and the next Update draws without moving
  // up, though only 0.01 s have passed.
  EXPECT_EQ(progress.Clear(), "\x1b[2A\r\x1b[J");
  EXPECT_EQ(progress.Clear(), "") << "nothing drawn any more";
  const std::string again = progress.Update(rows, 0.01);
  EXPECT_EQ(again.find("\x1b[2A"), std::string::npos) << "drawn anew below the line, at once: " << again;
  EXPECT_NE(again.find("2-1  7C60"), std::string::npos) << again;
  EXPECT_EQ(cli::FixtureProgress(false, 80).Clear(), "");
}

TEST(CliFixtureProgress, ControlCharactersInAPathAreEscaped) {
  // A raw newline would split the row in two, and the cursor-up count, one line per row, would no
  // longer match the screen. A total of 0 shows as 0 % instead of dividing by it.
  EXPECT_EQ(cli::FormatFixtureRow(Row("/dev/x\ny", "7C60", 0, 0, ""), 80),
            "/dev/x\\x0Ay  7C60    0 %  0/0 packets");
}

}  // namespace
