// The command line of fwupgrade-cli: what it accepts, and every way it is
// refused (the program exits with 2 on each of those).
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/options.h"

namespace {

// The tests hand literal argument lists, without a program name, to cli::ParseArguments through
// this one wrapper and check the ParseResult that comes back. Most cases are table rows: a struct
// holds the arguments and the expected outcome, an empty fixture class carries it as the
// parameter, and one TEST_P body checks a row at a time. The bodies settle `ok` first, because a
// refused line is judged by its error text and an accepted one by its options. A line that is
// right or wrong in a new way is therefore usually a new row, while defaults, order and the
// separate json flag have tests of their own.
cli::ParseResult Parse(std::vector<std::string_view> args) { return cli::ParseArguments(args); }

// Rows are filled by position, so the five flags must stay in the order help, version, list, json,
// hasImage: "false, false, true, true, false" is the row of --list --json. A swap of two fields
// here would still compile and change what the rows mean.
struct Accepted {
  // The views own nothing. The rows outlive the statement that writes them, so what they point to
  // must live as long as the program, as the string literals of the table do.
  std::vector<std::string_view> args;
  // hasImage is kept apart from the path because an empty path is a legal value: "--image="
  // expects true with "", no --image at all expects false with "".
  bool help, version, list, json, hasImage;
  std::string image;
  bool hasDevice;
  std::string device;
};

// The class name ties TEST_P and INSTANTIATE_TEST_SUITE_P together and has to be the same in both.
// A fixture has one parameter type, so each kind of row below has its own class.
class CliOptionsAccepted : public testing::TestWithParam<Accepted> {};

TEST_P(CliOptionsAccepted, Parses) {
  // The reference is to the row gtest keeps for this test; every row runs as a test of its own, so
  // a failing row does not hide the ones after it.
  const Accepted& c = GetParam();
  const cli::ParseResult r = Parse(c.args);
  // Stops here on a refusal and prints the reason, since the options of a refused line would only
  // add misleading failures.
  ASSERT_TRUE(r.ok) << r.error;
  // All eight fields are compared on each row, also those its arguments do not mention. That is
  // how "--image=--json" proves that json stays false while the path becomes "--json".
  EXPECT_EQ(r.options.help, c.help);
  EXPECT_EQ(r.options.version, c.version);
  EXPECT_EQ(r.options.list, c.list);
  EXPECT_EQ(r.options.json, c.json);
  EXPECT_EQ(r.options.hasImage, c.hasImage);
  EXPECT_EQ(r.options.imagePath, c.image);
  EXPECT_EQ(r.options.hasDevice, c.hasDevice);
  // Rows here name at most one --device and read the single devicePath; the list that --all
  // collects is checked through devicePaths in the station table.
  EXPECT_EQ(r.options.devicePath, c.device);
}

// gtest numbers the rows from 0 in the test names, so a row put in the middle renumbers those
// after it. The last row keeps list and hasImage true beside help: --help lifts the refusal of the
// combination but does not reset what was parsed.
INSTANTIATE_TEST_SUITE_P(
    Table, CliOptionsAccepted,
    testing::Values(
        // No options: the window's flow with the stored image.
        Accepted{{}, false, false, false, false, false, "", false, ""},
        Accepted{{"--help"}, true, false, false, false, false, "", false, ""},
        Accepted{{"-h"}, true, false, false, false, false, "", false, ""},
        Accepted{{"--version"}, false, true, false, false, false, "", false, ""},
        Accepted{{"--list"}, false, false, true, false, false, "", false, ""},
        Accepted{{"--list", "--json"}, false, false, true, true, false, "", false, ""},
        Accepted{{"--image", "fw.bin"}, false, false, false, false, true, "fw.bin", false, ""},
        Accepted{{"--image=/a b/fw.bin"}, false, false, false, false, true, "/a b/fw.bin", false, ""},
        // An explicitly empty file name parses: the run then fails with the
        // window's "not assigned" text instead of a usage error.
        Accepted{{"--image="}, false, false, false, false, true, "", false, ""},
        Accepted{{"--image", ""}, false, false, false, false, true, "", false, ""},
        // A value may start with one dash, and contain '='.
        Accepted{{"--image", "-odd=name.bin"}, false, false, false, false, true, "-odd=name.bin", false, ""},
        Accepted{{"--image=--json"}, false, false, false, false, true, "--json", false, ""},
        Accepted{{"--device", "/dev/hidraw3", "--json"},
                 false,
                 false,
                 false,
                 true,
                 false,
                 "",
                 true,
                 "/dev/hidraw3"},
        Accepted{{"--json", "--device=/dev/hidraw1", "--image", "x.bin"},
                 false,
                 false,
                 false,
                 true,
                 true,
                 "x.bin",
                 true,
                 "/dev/hidraw1"},
        Accepted{{"--json", "--"}, false, false, false, true, false, "", false, ""},
        // --help wins over combinations that would otherwise be refused.
        Accepted{{"--list", "--image", "x", "--help"}, true, false, true, false, true, "x", false, ""}));

struct Refused {
  std::vector<std::string_view> args;
  // Only a part of the message, so the wording around it may change. Rows with just "--list" or
  // "--inspect" ask no more than that the refusal names the option in conflict.
  std::string errorHas;
};

class CliOptionsRefused : public testing::TestWithParam<Refused> {};

// Checks three things on each row: the line is refused, the reason names the cause on a single
// line, and the options come back without the flags set before the error was met. In "--json
// --json" the first --json was valid, yet options.json must be false.
TEST_P(CliOptionsRefused, ReportsOneLineReason) {
  const Refused& c = GetParam();
  const cli::ParseResult r = Parse(c.args);
  ASSERT_FALSE(r.ok);
  EXPECT_NE(r.error.find(c.errorHas), std::string::npos) << r.error;
  // Searches the whole text, so a newline at the very end fails as well.
  EXPECT_EQ(r.error.find('\n'), std::string::npos) << "one line: " << r.error;
  // Nothing half-parsed leaks out of a refused command line.
  EXPECT_FALSE(r.options.json || r.options.list || r.options.hasImage || r.options.hasDevice);
}

// Two dashes decide whether a separate word can be a value: "--image --json" is a missing value,
// but "--timeout -1" takes "-1" and refuses it as a number. 86401 is the first whole number past
// the bound, and 86400 is accepted in the timeout test below. "--JSON" is unknown because option
// names keep their case.
INSTANTIATE_TEST_SUITE_P(
    Table, CliOptionsRefused,
    testing::Values(
        Refused{{"--bogus"}, "unknown option '--bogus'"}, Refused{{"-x"}, "unknown option '-x'"},
        Refused{{"fw.bin"}, "unexpected argument 'fw.bin'"}, Refused{{"-"}, "unexpected argument '-'"},
        Refused{{"--json", "--", "fw.bin"}, "unexpected argument 'fw.bin'"},
        Refused{{"--image"}, "'--image' needs a value"}, Refused{{"--device"}, "'--device' needs a value"},
        // A forgotten value is not taken from the next option.
        Refused{{"--image", "--json"}, "'--image' needs a value"},
        Refused{{"--image", "a", "--image", "b"}, "'--image' given more than once"},
        Refused{{"--device=a", "--device=b"}, "'--device' given more than once"},
        Refused{{"--json", "--json"}, "'--json' given more than once"},
        Refused{{"--json=yes"}, "'--json' takes no value"}, Refused{{"--list=1"}, "'--list' takes no value"},
        Refused{{"--list", "--image", "x.bin"}, "--list"},
        Refused{{"--list", "--device", "/dev/hidraw0"}, "--list"}, Refused{{"--JSON"}, "unknown option"},
        // An error is reported even when --help follows it.
        Refused{{"--bogus", "--help"}, "unknown option '--bogus'"},
        // One controller twice in the set of --all.
        Refused{{"--all", "--device", "/dev/hidraw3", "--device", "/dev/hidraw3"},
                "--device '/dev/hidraw3' given more than once"},
        Refused{{"--timeout", "0"}, "needs seconds above 0"}, Refused{{"--timeout", "-1"}, "not '-1'"},
        Refused{{"--timeout", "1e3"}, "not '1e3'"}, Refused{{"--timeout", "86401"}, "up to 86400"},
        Refused{{"--timeout", "1..5"}, "not '1..5'"}, Refused{{"--timeout="}, "not ''"},
        Refused{{"--timeout", "5", "--timeout", "6"}, "'--timeout' given more than once"},
        Refused{{"--list", "--timeout", "5"}, "--list writes nothing and takes no --timeout"},
        Refused{{"--inspect", "x.bin", "--timeout", "5"}, "--inspect"}));

// --timeout's seconds, read without the locale.
TEST(CliOptionsTimeout, Seconds) {
  // The accepted edges: a fraction without a leading digit, leading zeros read as decimal (007 is
  // 7), and 86400, the largest value allowed.
  const std::pair<std::string_view, double> cases[] = {{"30", 30},  {"2.5", 2.5},     {"0.25", 0.25},
                                                       {".5", 0.5}, {"86400", 86400}, {"007", 7}};
  for (const auto& [text, seconds] : cases) {
    const cli::ParseResult r = Parse({"--timeout", text});
    // An ASSERT leaves the whole test, so the first refused text also ends the loop; the text is
    // printed to tell which one it was.
    ASSERT_TRUE(r.ok) << text << ": " << r.error;
    EXPECT_TRUE(r.options.hasTimeout);
    EXPECT_DOUBLE_EQ(r.options.timeoutSeconds, seconds) << text;
  }
  // hasTimeout is what tells "no limit given" from a value, so it must be false on an empty
  // command line.
  EXPECT_FALSE(Parse({}).options.hasTimeout);
}

// Whether --json was asked for is known also when the line is refused, so
// the refusal can be the one JSON object a script reads.
TEST(CliOptionsJson, KnownOnARefusedLine) {
  // This json is a member of the result itself, not options.json, which a refused line hands back
  // as false. Here the error comes before --json, so the flag must be found even though the line
  // is already refused.
  EXPECT_TRUE(Parse({"--bogus", "--json"}).json);
  EXPECT_TRUE(Parse({"--json", "--json"}).json);
  EXPECT_TRUE(Parse({"--image", "--json"}).json) << "a forgotten value";
  EXPECT_FALSE(Parse({"--bogus"}).json);
  // The inline form makes --json the value of --image, so it is not a request. The unknown --x is
  // there to make the line a refused one.
  EXPECT_FALSE(Parse({"--image=--json", "--x"}).json) << "a file named --json";
  EXPECT_FALSE(Parse({"--", "--json"}).json) << "after the end of the options";
  EXPECT_TRUE(Parse({"--list", "--json"}).json);
}

// Looks for words instead of comparing the whole text, so the usage can be reworded freely; a new
// option is covered only once its name is added to the list.
TEST(CliUsage, NamesEveryOptionAndExitCode) {
  const std::string usage = cli::UsageText();
  for (const char* word : {"--image", "--device", "--list", "--json", "--help", "--version", "--timeout",
                           "half-written", "fwupgrade-cli.log"}) {
    EXPECT_NE(usage.find(word), std::string::npos) << word;
  }
  // The spaces on both sides are part of the search: they match a code standing alone in a column,
  // not a digit inside a number or a name.
  for (const char* code : {"  0  ", "  1  ", "  2  "}) EXPECT_NE(usage.find(code), std::string::npos) << code;
  // Fits an 80-column terminal.
  std::size_t start = 0;
  // Walks the text line by line, with start just after the previous newline.
  while (start < usage.size()) {
    const std::size_t end = usage.find('\n', start);
    // The newline at `end` is not counted, so a line of exactly 80 characters still passes.
    EXPECT_LE(end - start, 80u) << usage.substr(start, end - start);
    start = end + 1;
  }
}

}  // namespace

namespace {

// The station options: the set of --all, the choice between several
// controllers, and the options that exclude each other.
struct Station {
  std::vector<std::string_view> args;
  // Chooses which of the two fields below the test reads; the other is left empty in the row.
  bool ok;
  std::vector<std::string> devices;  // when ok
  const char* error;                 // a part of the refusal, when not
};

class CliStationOptions : public testing::TestWithParam<Station> {};

// ParseResult.ok has to equal the row's, so one table holds accepted and refused lines side by
// side and a rule can be read next to its exception, as with --first alone and --first with
// --device.
TEST_P(CliStationOptions, ParseOrRefuse) {
  const Station& c = GetParam();
  const cli::ParseResult r = Parse(c.args);
  ASSERT_EQ(r.ok, c.ok) << r.error;
  if (c.ok) {
    // Compares order as well as content: the paths must come back as typed, whether --all stands
    // before or after them. For accepted rows without --device this checks that the list is empty.
    EXPECT_EQ(r.options.devicePaths, c.devices);
  } else {
    // `error` goes straight to find as a C string, so a refused row must give a real text and
    // never a null pointer.
    EXPECT_NE(r.error.find(c.error), std::string::npos) << r.error;
  }
}

// Repeating --device is refused alone and accepted with --all, wherever --all stands, so that rule
// can be decided only once the whole line is read. For --boards the edges are 0 and 100001; the
// 20-digit number is too large for 64 bits and must be refused like them, not wrapped into the
// range. "--gate-arg --x" is refused for its two dashes; the inline form in the next test is the
// way to pass such a value.
INSTANTIATE_TEST_SUITE_P(
    Table, CliStationOptions,
    testing::Values(
        Station{{"--all"}, true, {}, ""},
        Station{{"--all", "--device", "/dev/a", "--device=/dev/b"}, true, {"/dev/a", "/dev/b"}, ""},
        // The set may be named before --all.
        Station{{"--device", "/dev/a", "--device", "/dev/b", "--all"}, true, {"/dev/a", "/dev/b"}, ""},
        Station{{"--first", "--force", "--journal", "j.jsonl"}, true, {}, ""},
        Station{{"--device", "/dev/a", "--device", "/dev/b"}, false, {}, "given more than once"},
        Station{{"--first", "--device", "/dev/a"}, false, {}, "--first and --device"},
        Station{{"--all", "--first"}, false, {}, "--all"}, Station{{"--all", "--list"}, false, {}, "--all"},
        Station{{"--quiet", "--verbose"}, false, {}, "exclude each other"},
        Station{{"--inspect", "a.bin", "--image", "b.bin"}, false, {}, "--inspect"},
        Station{{"--inspect", "a.bin", "--json"}, true, {}, ""},
        Station{{"--inspect"}, false, {}, "needs a value"},
        Station{{"--journal"}, false, {}, "needs a value"},
        // --watch and its count of boards.
        Station{{"--watch", "--boards", "12", "--json", "--image", "x.bin", "--force"}, true, {}, ""},
        Station{{"--boards=1", "--watch"}, true, {}, ""}, Station{{"--watch", "--all"}, false, {}, "--watch"},
        Station{{"--watch", "--device", "/dev/a"}, false, {}, "--watch"},
        Station{{"--watch", "--first"}, false, {}, "--watch"},
        // It writes every board: no selector, but the station's tags.
        Station{{"--watch", "--serial", "SN-1"}, false, {}, "--serial, --port"},
        Station{{"--port=1-1.2", "--watch"}, false, {}, "--serial, --port"},
        Station{{"--watch", "--tag", "station=L3", "--tag", "operator=ann"}, true, {}, ""},
        Station{{"--list", "--watch"}, false, {}, "--watch"},
        Station{{"--boards", "3"}, false, {}, "needs it"},
        Station{{"--watch", "--boards", "0"}, false, {}, "1 to 100000"},
        Station{{"--watch", "--boards", "-1"}, false, {}, "1 to 100000"},
        Station{{"--watch", "--boards", "1e3"}, false, {}, "1 to 100000"},
        Station{{"--watch", "--boards", "100001"}, false, {}, "1 to 100000"},
        Station{{"--watch", "--boards", "99999999999999999999"}, false, {}, "1 to 100000"},
        Station{{"--watch", "--boards"}, false, {}, "needs a value"},
        Station{{"--journal", ""}, false, {}, "needs a file name"},
        Station{{"--journal="}, false, {}, "needs a file name"},
        // The gate's options belong to a write, of any front end.
        Station{{"--allow-older", "--reinstall", "--dry-run"}, true, {}, ""},
        Station{{"--all", "--dry-run", "--allow-older"}, true, {}, ""},
        Station{{"--watch", "--reinstall", "--dry-run"}, true, {}, ""},
        Station{{"--dry-run", "--dry-run"}, false, {}, "given more than once"},
        Station{{"--dry-run=yes"}, false, {}, "takes no value"},
        Station{{"--list", "--dry-run"}, false, {}, "--list writes nothing"},
        Station{{"--list", "--allow-older"}, false, {}, "--list writes nothing"},
        Station{{"--inspect", "a.bin", "--reinstall"}, false, {}, "--inspect"},
        // --serials chooses among the boards of a fixture.
        Station{{"--all", "--serials", "s.txt"}, true, {}, ""},
        Station{{"--watch", "--serials=s.txt"}, true, {}, ""},
        Station{{"--serials", "s.txt"}, false, {}, "needs one of them"},
        Station{{"--all", "--serials="}, false, {}, "needs a file name"},
        Station{{"--all", "--serials", "a", "--serials", "b"}, false, {}, "given more than once"},
        // The gate and the per-board deadline belong to --watch.
        Station{
            {"--watch", "--gate", "/usr/lib/gate", "--gate-arg", "a", "--gate-timeout", "2.5"}, true, {}, ""},
        Station{{"--watch", "--board-timeout=90"}, true, {}, ""},
        Station{{"--all", "--gate", "g"}, false, {}, "need it"},
        Station{{"--gate-timeout", "3"}, false, {}, "need it"},
        Station{{"--watch", "--gate-arg", "a"}, false, {}, "needs it"},
        Station{{"--board-timeout", "3"}, false, {}, "--board-timeout is a deadline for each board"},
        Station{{"--watch", "--gate="}, false, {}, "needs a program"},
        Station{{"--watch", "--gate", "a", "--gate", "b"}, false, {}, "given more than once"},
        Station{{"--watch", "--gate", "g", "--gate-timeout", "0"}, false, {}, "up to 600"},
        Station{{"--watch", "--gate", "g", "--gate-timeout", "601"}, false, {}, "up to 600"},
        Station{{"--watch", "--board-timeout", "86401"}, false, {}, "up to 86400"},
        Station{{"--watch", "--board-timeout", "1,5"}, false, {}, "up to 86400"},
        Station{{"--watch", "--gate", "g", "--gate-arg", "--x"}, false, {}, "needs a value"}));

// --gate's program and its arguments in order, each one argument whatever
// it holds (an inline value may start with "--").
TEST(CliStationOptions, TheGateIsAProgramWithItsArguments) {
  // The values hold spaces, semicolons and a leading "--": what a shell would split or an option
  // parser might take for its own.
  const cli::ParseResult r =
      Parse({"--watch", "--gate", "/opt/te/gate dir; x/gate", "--gate-arg", "two words",
             "--gate-arg=--station=L3", "--gate-arg", "a;b", "--board-timeout", "30"});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(r.options.hasGate);
  EXPECT_EQ(r.options.gateProgram, "/opt/te/gate dir; x/gate");
  // Three entries in the order given. Of "--gate-arg=--station=L3" only the text up to the first
  // '=' is removed; the second '=' belongs to the value.
  EXPECT_EQ(r.options.gateArgs, (std::vector<std::string>{"two words", "--station=L3", "a;b"}));
  EXPECT_FALSE(r.options.hasGateTimeout);
  // The default of 5 seconds already stands in the options although hasGateTimeout is false, so
  // the field can be read without asking whether the option was given.
  EXPECT_EQ(r.options.gateTimeoutSeconds, 5);
  EXPECT_TRUE(r.options.hasBoardTimeout);
  EXPECT_EQ(r.options.boardTimeoutSeconds, 30);
}

// Sets two of the three flags in one line and the third in another, and checks the unset ones too,
// so two flags stored in each other's field would be noticed.
TEST(CliStationOptions, GateFlagsReachTheOptions) {
  const cli::ParseResult r = Parse({"--all", "--allow-older", "--dry-run"});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(r.options.allowOlder);
  EXPECT_FALSE(r.options.reinstall);
  EXPECT_TRUE(r.options.dryRun);
  const cli::ParseResult re = Parse({"--reinstall"});
  ASSERT_TRUE(re.ok) << re.error;
  EXPECT_TRUE(re.options.reinstall);
  EXPECT_FALSE(re.options.allowOlder || re.options.dryRun);
}

TEST(CliStationOptions, WatchCountsItsBoards) {
  const cli::ParseResult r = Parse({"--watch", "--boards", "100000"});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(r.options.watch);
  EXPECT_TRUE(r.options.hasBoards);
  // 100000 is the top of the allowed range; the station table refuses 100001.
  EXPECT_EQ(r.options.boards, 100000);
  const cli::ParseResult plain = Parse({"--watch"});
  ASSERT_TRUE(plain.ok);
  // Without --boards only the flag is checked. The value of `boards` is then unspecified here, so
  // hasBoards is to be asked first.
  EXPECT_FALSE(plain.options.hasBoards);
}

// Choosing a controller by its USB serial or port, and the run's tags.
struct Chosen {
  std::vector<std::string_view> args;
  bool ok;
  // Two lists side by side in the row: {"SN-7"}, {} is a serial and {}, {"1-1.2"} a port. Each is
  // compared in the order of the command line.
  std::vector<std::string> serials, ports;
  std::vector<std::string> tags;  // "key=value", when ok
  const char* error;              // a part of the refusal, when not
};

// Tags of 200 quotes: 400 bytes each as JSON.
const std::string kQuotesA = "a=" + std::string(200, '"');
const std::string kQuotesB = "b=" + std::string(200, '"');
// Three are needed to pass the cap: 3 x 400 = 1200 bytes is over 1024, two come to about 800.
// Unescaped the three are only 606 bytes, so the refusal shows that the size is counted after
// escaping. Their keys differ and they are fewer than 8, so no other tag rule can refuse the line
// first.
const std::string kQuotesC = "c=" + std::string(200, '"');

class CliChoiceOptions : public testing::TestWithParam<Chosen> {};

TEST_P(CliChoiceOptions, ParseOrRefuse) {
  const Chosen& c = GetParam();
  const cli::ParseResult r = Parse(c.args);
  ASSERT_EQ(r.ok, c.ok) << r.error;
  if (!c.ok) {
    EXPECT_NE(r.error.find(c.error), std::string::npos) << r.error;
    // A refused row ends here; its empty lists are fillers and are not compared.
    return;
  }
  EXPECT_EQ(r.options.serials, c.serials);
  EXPECT_EQ(r.options.ports, c.ports);
  std::vector<std::string> tags;
  // Joins each tag back to "key=value" so that a row can list plain strings. The key comes from
  // the parsed result, which is why "Station=X" is expected as "station=X".
  for (const RunTag& t : r.options.tags) tags.push_back(t.key + "=" + t.value);
  EXPECT_EQ(tags, c.tags);
}

// A second --serial is refused alone and collected with --all, like --device. An empty "--serial="
// is a missing value, unlike the empty --image above. Nine tags are one over the cap of 8, and
// Station and station collide because keys are compared after lowering their case.
INSTANTIATE_TEST_SUITE_P(
    Table, CliChoiceOptions,
    testing::Values(
        Chosen{{"--serial", "SN-7"}, true, {"SN-7"}, {}, {}, ""},
        Chosen{{"--port=1-1.2", "--json"}, true, {}, {"1-1.2"}, {}, ""},
        Chosen{{"--all", "--serial", "A", "--serial=B", "--port", "1-1.3", "--device", "/dev/x"},
               true,
               {"A", "B"},
               {"1-1.3"},
               {},
               ""},
        Chosen{{"--tag", "operator=jdoe", "--tag=board=SN=42", "--tag", "order=WO 17"},
               true,
               {},
               {},
               {"operator=jdoe", "board=SN=42", "order=WO 17"},
               ""},
        Chosen{{"--all", "--tag", "station=L3"}, true, {}, {}, {"station=L3"}, ""},
        Chosen{{"--serial", "A", "--serial", "B"}, false, {}, {}, {}, "'--serial' given more than once"},
        Chosen{{"--port", "1-1", "--port", "1-2"}, false, {}, {}, {}, "'--port' given more than once"},
        Chosen{{"--serial", "A", "--port", "1-1"}, false, {}, {}, {}, "give one of them"},
        Chosen{{"--device", "/dev/a", "--serial", "A"}, false, {}, {}, {}, "give one of them"},
        Chosen{{"--first", "--port", "1-1"}, false, {}, {}, {}, "--first"},
        Chosen{{"--list", "--serial", "A"}, false, {}, {}, {}, "--list"},
        Chosen{{"--list", "--tag", "a=b"}, false, {}, {}, {}, "--list"},
        Chosen{{"--inspect", "f.bin", "--tag", "a=b"}, false, {}, {}, {}, "--inspect"},
        Chosen{{"--serial"}, false, {}, {}, {}, "needs a value"},
        Chosen{{"--serial="}, false, {}, {}, {}, "needs a value"},
        Chosen{{"--port", "--json"}, false, {}, {}, {}, "needs a value"},
        Chosen{{"--tag", "novalue"}, false, {}, {}, {}, "KEY=VALUE"},
        Chosen{{"--tag", "a="}, false, {}, {}, {}, "needs a value"},
        Chosen{{"--tag", "bad key=x"}, false, {}, {}, {}, "letters, digits"},
        Chosen{{"--tag", "a=1", "--tag", "a=2"}, false, {}, {}, {}, "'a' given more than once"},
        // Keys without case, stored in lower case.
        Chosen{{"--tag", "Station=X"}, true, {}, {}, {"station=X"}, ""},
        Chosen{{"--tag", "Station=1", "--tag", "station=2"}, false, {}, {}, {}, "given more than once"},
        // A record's cap: 8 tags, 1024 bytes as JSON.
        Chosen{{"--tag", "a=1", "--tag", "b=1", "--tag", "c=1", "--tag", "d=1", "--tag", "e=1", "--tag",
                "f=1", "--tag", "g=1", "--tag", "h=1", "--tag", "i=1"},
               false,
               {},
               {},
               {},
               "at most 8"},
        Chosen{{"--tag", kQuotesA, "--tag", kQuotesB, "--tag", kQuotesC},
               false,
               {},
               {},
               {},
               "bytes in a record"}));

}  // namespace
