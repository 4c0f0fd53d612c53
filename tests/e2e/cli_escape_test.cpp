// Device strings a terminal would act on, end to end: boards whose USB
// serials carry escape sequences, C1 controls, a right-to-left override,
// bytes that are not UTF-8 and forged key=value fields, under --list, the
// run text, --all, --watch and fwupgrade-emulate's report. Every text shows
// them escaped; the report's fields read back as the serials themselves.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "cli_e2e_util.h"

namespace e2e {
namespace {

struct Board {
  const char* what;
  std::string serial;  // as the device sends it
  std::string shown;   // as every text shows it
};

const std::vector<Board> kBoards = {
    {"OSC window title", "\x1b]0;pwned\x07", "\\x1B]0;pwned\\x07"},
    {"CSI clear screen", "\x1b[2J", "\\x1B[2J"},
    {"C1 CSI",
     "\xc2\x9b"
     "31m",
     "\\u009B31m"},
    {"right-to-left override",
     "SN\xe2\x80\xae"
     "4321",
     "SN\\u202E4321"},
    {"not UTF-8", "\xff\xfe", "\\xFF\\xFE"},
    {"forged report fields", "A B=1 port_path=9-9", "A B=1 port_path=9-9"},
};

// Where `text` holds a byte or character a terminal would act on (a control
// other than the line end, DEL, a C1 control, a line separator or a
// bidirectional mark) or bytes that are not UTF-8: a description, or "".
// Written apart from the program's escape, so as not to test it by itself.
std::string FirstUnsafe(const std::string& text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      if ((b < 0x20 && b != '\n') || b == 0x7F)
        return "byte " + std::to_string(b) + " at " + std::to_string(i);
      ++i;
      continue;
    }
    const int n = b >= 0xF0 && b <= 0xF4 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 && b <= 0xDF ? 2 : 0;
    if (n == 0 || i + n > text.size()) return "not UTF-8 at " + std::to_string(i);
    std::uint32_t cp = b & (0x7F >> n);
    for (int k = 1; k < n; ++k) {
      const auto c = static_cast<unsigned char>(text[i + k]);
      if ((c & 0xC0) != 0x80) return "not UTF-8 at " + std::to_string(i);
      cp = (cp << 6) | (c & 0x3F);
    }
    const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[n] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
      return "not UTF-8 at " + std::to_string(i);
    if (cp <= 0x9F || cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x2028 && cp <= 0x202E) ||
        (cp >= 0x2066 && cp <= 0x2069))
      return "U+" + std::to_string(cp) + " at " + std::to_string(i);
    i += static_cast<std::size_t>(n);
  }
  return "";
}

// `text` for a single-quoted word of /bin/sh (none of the serials holds a quote).
std::string ShellWord(const std::string& text) { return "'" + text + "'"; }

class CliEscapeTest : public CliE2eTest {};

TEST_F(CliEscapeTest, HostileSerialsAreShownEscapedInEveryText) {
  // Each board refuses its first firmware packet: the run that chooses it
  // by its serial fails at once, with every text a run prints; --all then
  // writes them all.
  std::vector<std::string> fixture;
  for (const Board& b : kBoards)
    fixture.insert(fixture.end(), {"--controller", "--serial", b.serial, "--fail-report", "13:1"});
  std::string script = "CLI --list > list.txt 2>&1; CLI --list --json > list.json 2>/dev/null; ";
  for (std::size_t i = 0; i < kBoards.size(); ++i)
    script += "CLI --verbose --serial " + ShellWord(kBoards[i].serial) + " > one" + std::to_string(i) +
              ".txt 2>&1; ";
  script += "CLI --all > all.txt 2>&1; echo all=$?";
  const Result r = RunScript(fixture, script);
  ASSERT_NE(r.out.find("all=0"), std::string::npos) << r.out << r.err << ReadText(Dir() / "all.txt");

  const std::string list = ReadText(Dir() / "list.txt");
  const std::string all = ReadText(Dir() / "all.txt");
  for (const auto& [name, text] : {std::pair{"--list", list}, std::pair{"--all", all}})
    EXPECT_EQ(FirstUnsafe(text), "") << name << ":\n" << text;
  for (std::size_t i = 0; i < kBoards.size(); ++i) {
    const Board& b = kBoards[i];
    SCOPED_TRACE(b.what);
    const std::string path = "/dev/fwemu/hidraw" + std::to_string(i);
    // --list: the row of the board, its serial shown between path and port.
    EXPECT_NE(list.find(path + "  " + b.shown + "  "), std::string::npos) << list;
    // The run text of the board chosen by its serial, as the device sends it.
    const std::string one = ReadText(Dir() / ("one" + std::to_string(i) + ".txt"));
    EXPECT_EQ(FirstUnsafe(one), "") << one;
    EXPECT_NE(one.find("Controller   " + path + "\n"), std::string::npos) << one;
    EXPECT_NE(one.find("  Serial     " + b.shown + "\n"), std::string::npos) << one;
    EXPECT_NE(one.find("Result       Fail: "), std::string::npos) << one;
    // --all: the fixture row as it ends and the board's result line.
    EXPECT_NE(all.find(b.shown + "  fw 3.0  " + path + "  7C60  100 % (384/384 packets)"), std::string::npos)
        << all;
    EXPECT_NE(all.find(b.shown + "  fw 3.0  " + path + "  7C60  Pass"), std::string::npos) << all;
    EXPECT_NE(all.find("Controller   " + path + " (port " + std::to_string(i + 1) + "-1, serial " + b.shown +
                       ", firmware 3.0): Pass"),
              std::string::npos)
        << all;
    // The emulator's report: the field reads back as the serial, and no
    // serial adds a field (the forged port_path stays the board's own).
    EXPECT_EQ(ControllerField(r.report, static_cast<int>(i), "serial"), b.serial) << r.report;
    EXPECT_EQ(ControllerField(r.report, static_cast<int>(i), "port_path"), std::to_string(i + 1) + "-1");
    EXPECT_EQ(ControllerField(r.report, static_cast<int>(i), "r13_ok"), "384") << r.report;
  }
  EXPECT_EQ(FirstUnsafe(r.report), "") << r.report;
  // The JSON keeps each serial as \u escapes, in plain ASCII; bytes that
  // are not UTF-8 each as the character of their value, so two boards'
  // different bytes never read as the same serial.
  EXPECT_EQ(CheckJson(ReadText(Dir() / "list.json"), R"PY(
serials = [c["serial"] for c in d["controllers"]]
assert serials[:4] == ["\x1b]0;pwned\x07", "\x1b[2J", "\x9b31m", "SN\u202e4321"], serials
assert serials[4] == "\u00ff\u00fe" and serials[5] == "A B=1 port_path=9-9", serials
)PY",
                      "list"),
            "");
  const std::string json = ReadText(Dir() / "list.json");
  for (const char c : json) EXPECT_TRUE((c >= 0x20 && c < 0x7F) || c == '\n') << json;
}

TEST_F(CliEscapeTest, WatchRowsAndLinesShowASlotAndSerialEscaped) {
  // The fixture's slot label comes from the station's settings file.
  WriteBytes(Dir() / "fwupgrade.ini", [] {
    const std::string ini =
        "[Slots]\n3-1=A\xe2\x80\xae"
        "1\xc2\x9b\n";
    return std::vector<unsigned char>(ini.begin(), ini.end());
  }());
  const Result r = RunUnderEmulator({"--controller", "--port", "3", "--serial", "\x1b]0;pwned\x07\xff"},
                                    {"--watch", "--boards", "1", "--verbose"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(FirstUnsafe(r.out), "") << r.out;
  EXPECT_EQ(FirstUnsafe(r.err), "") << r.err;
  EXPECT_NE(r.out.find("Board 1      A\\u202E1\\u009B /dev/fwemu/hidraw0 (slot A\\u202E1\\u009B, serial "
                       "\\x1B]0;pwned\\x07\\xFF, firmware 3.0): Pass"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.err.find("A\\u202E1\\u009B  \\x1B]0;pwned\\x07\\xFF  fw 3.0  7C60  100 % (384/384 packets)"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(ControllerField(r.report, 0, "serial"), "\x1b]0;pwned\x07\xff") << r.report;
}

}  // namespace
}  // namespace e2e
