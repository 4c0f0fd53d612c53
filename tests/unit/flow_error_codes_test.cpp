// The table of error codes (flow/error_codes.h) against every list of it:
// --help's (written from it), the README's and the manual page's (written
// by hand, and held to it here: on a difference the test prints the lines
// to paste). And every failure has a code of the table.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "cli/options.h"
#include "flow/error_codes.h"
#include "flow/outcome.h"

namespace {

using Row = std::tuple<std::string, int, std::string>;  // code, exit status, meaning

// Copies the table in its own order, so one EXPECT_EQ against a parsed list checks codes, exit
// statuses, meanings and order at once.
std::vector<Row> Table() {
  std::vector<Row> rows;
  for (const flow::ErrorRow& row : flow::kErrorTable)
    rows.emplace_back(row.code, row.exitStatus, row.meaning);
  return rows;
}

std::vector<std::string> Lines(const std::string& path) {
  std::ifstream in(path);
  // EXPECT does not stop the test: a file that cannot be opened is reported by its path, and the
  // caller goes on with no lines.
  EXPECT_TRUE(in) << path;
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  // The search resumes behind the inserted text. The man page's replacement for "-" holds a "-"
  // itself, so resuming at `at` would never end: "a-b" becomes "a\-b" at 1, and the next search
  // starts at 3.
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
  return text;
}

// The README's table: "| `code` | exit | meaning |" rows under its header.
std::vector<Row> ReadmeRows() {
  std::vector<Row> rows;
  const std::vector<std::string> lines = Lines(FW_SOURCE_DIR "/README.md");
  const std::regex row(R"(^\| `([a-z_]+)` \| (\d+) \| (.*) \|$)");
  bool in = false;
  for (const std::string& line : lines) {
    if (line == "| code | exit | meaning |") {
      in = true;
      continue;
    }
    if (!in || line.rfind("|---", 0) == 0) continue;
    std::smatch m;
    // The first line after the header that is not a row ends the table, so a malformed row also
    // cuts off the rows below it, and they show up as missing.
    if (!std::regex_match(line, m, row)) break;
    rows.emplace_back(m[1], std::stoi(m[2]), m[3]);
  }
  return rows;
}

// The manual page's ERRORS section: ".TP", ".BR code \" (exit)\"", meaning.
std::vector<Row> ManRows() {
  std::vector<Row> rows;
  const std::vector<std::string> lines = Lines(FW_SOURCE_DIR "/doc/man/fwupgrade-cli.1.in");
  // The raw string needs its own delimiter, because the pattern contains )" and would end there
  // otherwise.
  const std::regex entry(R"re(^\.BR ([a-z_]+) " \((\d+)\)"$)re");
  bool in = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] == ".SH ERRORS") in = true;
    if (!in) continue;
    // The ERRORS heading is excepted because it has just set `in` on this same pass; the next
    // section heading ends the scan.
    if (lines[i].rfind(".SH ", 0) == 0 && lines[i] != ".SH ERRORS") break;
    std::smatch m;
    // The meaning is taken from the single line after the entry, so it must not be wrapped in the
    // page's source.
    if (std::regex_match(lines[i], m, entry) && i + 1 < lines.size())
      rows.emplace_back(m[1], std::stoi(m[2]), Replaced(lines[i + 1], "\\-", "-"));
  }
  return rows;
}

std::string ReadmeBlock() {
  std::string text = "| code | exit | meaning |\n|---|---|---|\n";
  for (const auto& [code, exit, meaning] : Table())
    text += "| `" + code + "` | " + std::to_string(exit) + " | " + meaning + " |\n";
  return text;
}

// Writes the form ManRows() reads, with hyphens escaped again, so the pasted block compares equal
// to the table.
std::string ManBlock() {
  std::string text;
  for (const auto& [code, exit, meaning] : Table())
    text +=
        ".TP\n.BR " + code + " \" (" + std::to_string(exit) + ")\"\n" + Replaced(meaning, "-", "\\-") + "\n";
  return text;
}

TEST(FlowErrorCodesTest, TheReadmeListsTheTable) {
  EXPECT_EQ(ReadmeRows(), Table()) << "README.md, section \"fwupgrade-cli's error codes\", should read:\n"
                                   << ReadmeBlock();
}

TEST(FlowErrorCodesTest, TheManualPageListsTheTable) {
  EXPECT_EQ(ManRows(), Table()) << "doc/man/fwupgrade-cli.1.in, section ERRORS, should list:\n" << ManBlock();
}

// `text` with every run of white space as one space.
std::string Folded(const std::string& text) {
  std::string out;
  for (char c : text) {
    const bool space = c == ' ' || c == '\n';
    // Drops leading blanks and all but the first of a run; a run at the end still leaves one
    // space.
    if (space && (out.empty() || out.back() == ' ')) continue;
    out += space ? ' ' : c;
  }
  return out;
}

TEST(FlowErrorCodesTest, HelpListsTheTable) {
  const std::string help = Folded(cli::UsageText());
  std::size_t at = help.find("Error codes");
  ASSERT_NE(at, std::string::npos);
  for (const flow::ErrorRow& row : flow::kErrorTable) {
    const std::string entry = std::string(" ") + row.code + " " + Folded(row.meaning);
    // Searching from the previous hit makes a row that is listed too early count as missing. After
    // a miss `at` stays put, so the later rows are still checked.
    const std::size_t found = help.find(entry, at);
    EXPECT_NE(found, std::string::npos) << entry;
    if (found != std::string::npos) at = found;  // in the table's order
  }
}

TEST(FlowErrorCodesTest, EveryFailureHasACodeOfTheTable) {
  EXPECT_EQ(flow::ErrorOf(flow::Outcome{}), flow::Error::None);
  // Walks the enum by number, so it covers the values after None up to Usage; a failure placed
  // behind Usage would not be tried here.
  for (int f = static_cast<int>(flow::Failure::None) + 1; f <= static_cast<int>(flow::Failure::Usage); ++f) {
    // ErrorOf() gets the whole outcome, so each failure is tried with the default status and with
    // two particular ones.
    for (platform::HidStatus status : {platform::HidStatus(), platform::HidStatus(platform::HidStatus::Gone),
                                       platform::HidStatus(platform::HidStatus::NoAccess)}) {
      flow::Outcome outcome;
      outcome.failure = static_cast<flow::Failure>(f);
      outcome.status = status;
      const flow::Error error = flow::ErrorOf(outcome);
      ASSERT_NE(error, flow::Error::None) << "failure " << f;
      EXPECT_EQ(flow::ErrorNamed(flow::ErrorCode(outcome)), error);
    }
  }
  for (const flow::ErrorRow& row : flow::kErrorTable) {
    // Keeps codes within the letters that the README and man page patterns accept; another
    // character would make their rows unreadable.
    EXPECT_TRUE(std::regex_match(row.code, std::regex("[a-z][a-z_]*"))) << row.code;
    EXPECT_EQ(flow::RowOf(row.error).code, row.code) << "rows in the enum's order";
  }
}

}  // namespace
