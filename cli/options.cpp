/*
 * Turns the command line into a ParseResult and builds the help text. Parser::Run reads the
 * arguments in order and hands each to One, which splits off an inline value and stores the option
 * through Flag or Valued. Run and Valued share the index `next`, so a value taken from the
 * following argument is not read again as an option. Conflicts between options are checked after
 * the last argument, because options may come in any order. An error is recorded by Fail, whose
 * false return travels up and ends the parse; ParseArguments then resets the options and looks for
 * --json on its own.
 */
#include "cli/options.h"

#include "flow/error_codes.h"

namespace cli {
namespace {

std::string Quoted(std::string_view text) {
  std::string quoted(1, '\'');
  quoted.append(text);
  quoted += '\'';
  return quoted;
}

// Seconds as digits with an optional fraction ("30", "2.5"), read without
// the locale; false for anything else, 0, or more than `max`.
bool ParseSeconds(std::string_view text, double& seconds, double max = kMaxTimeoutSeconds) {
  // For "2.5" the 2 gives value 2, the point switches to fractions, and the 5 is multiplied by a
  // scale of 0.1 and added, giving 2.5. The scale shrinks tenfold with each further digit.
  double value = 0, scale = 1;
  bool digits = false, point = false;
  for (const char c : text) {
    // A second point fails this test and the digit test, so "1.2.3" is refused, as are signs,
    // spaces and exponents.
    if (c == '.' && !point) {
      point = true;
    } else if (c >= '0' && c <= '9') {
      digits = true;
      if (point) {
        scale /= 10;
        value += (c - '0') * scale;
      } else {
        value = value * 10 + (c - '0');
        // Stops as soon as the whole part passes the limit, so a very long row of digits cannot
        // grow the value without bound. A fraction can still push it over, as in "86400.5" with a
        // limit of 86400; the check after the loop catches that.
        if (value > max) return false;
      }
    } else {
      return false;
    }
  }
  // The digits flag refuses "" and "."; "5." and ".5" both pass, as 5 and 0.5.
  if (!digits || value <= 0 || value > max) return false;
  // Written on success only, so the caller's default survives a refused text.
  seconds = value;
  return true;
}

// State of one parse. The seen flags here serve options without a value; for most options with a
// value the has... field in CliOptions does that work, and options that may be repeated use a
// local flag instead.
struct Parser {
  std::span<const std::string_view> args;
  std::size_t next = 0;
  ParseResult result;
  bool seenHelp = false, seenVersion = false, seenList = false, seenJson = false;
  bool seenFirst = false, seenForce = false, seenQuiet = false, seenVerbose = false, seenAll = false;
  bool seenWatch = false, seenAllowOlder = false, seenReinstall = false, seenDryRun = false;
  // The raw text of --boards, kept just long enough to be checked and quoted in an error; the
  // number goes to CliOptions.
  std::string boardsText;

  // Returns false so that a caller can write "return Fail(...)". A second call would replace the
  // first message, which is why parsing stops at the first error and the conflict checks form a
  // single else-if chain.
  bool Fail(std::string error) {
    result.ok = false;
    result.error = std::move(error);
    return false;
  }

  // Handles an option without a value. An inline value is refused even when empty, so "--force="
  // is an error like "--force=1".
  bool Flag(std::string_view name, bool hasInline, bool& seen, bool& field) {
    if (hasInline) return Fail("option " + Quoted(name) + " takes no value");
    if (seen) return Fail("option " + Quoted(name) + " given more than once");
    seen = field = true;
    return true;
  }

  // Handles an option with a value, inline or in the next argument. The flag `seen` is set only on
  // success, and a repeat is refused before `next` moves. An empty value passes here, as in
  // "--image="; options that cannot work with one check for it themselves.
  bool Valued(std::string_view name, bool hasInline, std::string_view inlineValue, bool& seen,
              std::string& field) {
    if (seen) return Fail("option " + Quoted(name) + " given more than once");
    if (hasInline) {
      field = std::string(inlineValue);
    } else {
      // A following option is a forgotten value, not a file named "--json";
      // such a name can still be given as --image=--json or ./--json.
      if (next >= args.size() || args[next].starts_with("--")) {
        return Fail("option " + Quoted(name) + " needs a value");
      }
      // Moves past the value so that Run goes on with the argument after it. A value with a single
      // dash, such as "-" or "-5", is taken as it is; only a leading "--" marks a forgotten value.
      field = std::string(args[next++]);
    }
    seen = true;
    return true;
  }

  // Handles one option and whatever value belongs to it; false means that Fail has already stored
  // the reason. Names are compared whole, so an abbreviation such as "--dev" is an unknown option.
  bool One(std::string_view arg) {
    if (arg == "-h") arg = "--help";
    // A lone "-" counts as a stray argument, not as an option. The next test refuses other
    // single-dash forms such as "-x"; "-h" has been rewritten by then.
    if (!arg.starts_with("-") || arg == "-") return Fail("unexpected argument " + Quoted(arg));
    if (!arg.starts_with("--")) return Fail("unknown option " + Quoted(arg));
    std::string_view name = arg;
    std::string_view inlineValue;
    // Splits at the first '=' only, so "--tag=order=17" gives the name "--tag" and the value
    // "order=17". A flag of its own is needed because "--image=" has an inline value that is
    // empty, which differs from having none.
    const bool hasInline = arg.find('=') != std::string_view::npos;
    if (hasInline) {
      name = arg.substr(0, arg.find('='));
      inlineValue = arg.substr(arg.find('=') + 1);
    }
    CliOptions& o = result.options;
    if (name == "--help") return Flag(name, hasInline, seenHelp, o.help);
    if (name == "--version") return Flag(name, hasInline, seenVersion, o.version);
    if (name == "--list") return Flag(name, hasInline, seenList, o.list);
    if (name == "--json") return Flag(name, hasInline, seenJson, o.json);
    if (name == "--image") return Valued(name, hasInline, inlineValue, o.hasImage, o.imagePath);
    if (name == "--device") {
      // Several --device choose a set for --all, which may come after them.
      if (o.hasDevice) {
        // A fresh flag lets Valued accept a repeat that o.hasDevice would refuse. Whether several
        // paths are allowed is decided in Run, once it is known if --all was given.
        bool again = false;
        std::string path;
        if (!Valued(name, hasInline, inlineValue, again, path)) return false;
        // Paths are compared as text, so two spellings of the same path are not caught here.
        for (const std::string& given : o.devicePaths) {
          if (given == path) return Fail("--device " + Quoted(path) + " given more than once");
        }
        o.devicePaths.push_back(path);
        return true;
      }
      if (!Valued(name, hasInline, inlineValue, o.hasDevice, o.devicePath)) return false;
      // The first path is kept in both places: devicePath for a single controller and devicePaths
      // for the set. Later ones go to the set only, so devicePath remains the first one given.
      o.devicePaths.push_back(o.devicePath);
      return true;
    }
    if (name == "--serial" || name == "--port") {
      // The flag is new on each call, so the option may be repeated. Run refuses several values
      // without --all.
      bool once = false;
      std::string value;
      if (!Valued(name, hasInline, inlineValue, once, value)) return false;
      if (value.empty()) return Fail("option " + Quoted(name) + " needs a value");
      (name == "--serial" ? o.serials : o.ports).push_back(value);
      return true;
    }
    if (name == "--tag") {
      bool once = false;
      std::string text;
      if (!Valued(name, hasInline, inlineValue, once, text)) return false;
      RunTag tag;
      std::string why;
      // ParseTag splits and checks the text and gives its reason in `why`, which is shown after
      // the tag as it was typed.
      if (!ParseTag(text, tag, why)) return Fail("--tag " + Quoted(text) + ": " + why);
      for (const RunTag& t : o.tags) {
        if (t.key == tag.key) return Fail("--tag " + Quoted(tag.key) + " given more than once");
      }
      o.tags.push_back(tag);
      // The limits on the whole set are checked after each addition, so the error comes at the tag
      // that breaks them. An empty text means there is no problem.
      const std::string over = TagsProblem(o.tags);
      if (!over.empty()) return Fail("--tag: " + over);
      return true;
    }
    if (name == "--all") return Flag(name, hasInline, seenAll, o.all);
    if (name == "--watch") return Flag(name, hasInline, seenWatch, o.watch);
    if (name == "--boards") {
      if (!Valued(name, hasInline, inlineValue, o.hasBoards, boardsText)) return false;
      // A count of boards: digits only, 1 to 100000.
      const bool digits = !boardsText.empty() && boardsText.size() <= 6 &&
                          boardsText.find_first_not_of("0123456789") == std::string::npos;
      // Six digits are enough for 100000 and keep stol far from overflow. Any other text becomes 0
      // and fails the range test below, as does "999999", which is all digits but too large; "007"
      // is read as 7.
      const long n = digits ? std::stol(boardsText) : 0;
      if (n < 1 || n > 100000)
        return Fail("option '--boards' needs a count of 1 to 100000, not " + Quoted(boardsText));
      o.boards = static_cast<int>(n);
      return true;
    }
    if (name == "--first") return Flag(name, hasInline, seenFirst, o.first);
    if (name == "--force") return Flag(name, hasInline, seenForce, o.force);
    if (name == "--allow-older") return Flag(name, hasInline, seenAllowOlder, o.allowOlder);
    if (name == "--reinstall") return Flag(name, hasInline, seenReinstall, o.reinstall);
    if (name == "--dry-run") return Flag(name, hasInline, seenDryRun, o.dryRun);
    if (name == "--serials") {
      if (!Valued(name, hasInline, inlineValue, o.hasSerialsFile, o.serialsPath)) return false;
      // Valued lets "--serials=" through, so the empty name is refused here.
      return o.serialsPath.empty() ? Fail("option '--serials' needs a file name") : true;
    }
    if (name == "--quiet") return Flag(name, hasInline, seenQuiet, o.quiet);
    if (name == "--verbose") return Flag(name, hasInline, seenVerbose, o.verbose);
    if (name == "--journal") {
      if (!Valued(name, hasInline, inlineValue, o.hasJournal, o.journalPath)) return false;
      // An empty name would drop the record without a word.
      return o.journalPath.empty() ? Fail("option '--journal' needs a file name") : true;
    }
    if (name == "--inspect") return Valued(name, hasInline, inlineValue, o.hasInspect, o.inspectPath);
    if (name == "--timeout") {
      std::string value;
      if (!Valued(name, hasInline, inlineValue, o.hasTimeout, value)) return false;
      // The default in timeoutSeconds stays unless the text is valid. The 86400 in the message is
      // written out, so it must be changed together with kMaxTimeoutSeconds.
      if (!ParseSeconds(value, o.timeoutSeconds))
        return Fail("option '--timeout' needs seconds above 0 and up to 86400, not " + Quoted(value));
      return true;
    }
    if (name == "--gate") {
      if (!Valued(name, hasInline, inlineValue, o.hasGate, o.gateProgram)) return false;
      return o.gateProgram.empty() ? Fail("option '--gate' needs a program") : true;
    }
    if (name == "--gate-arg") {
      // Several, in order; one that starts with "--" is given as --gate-arg=--x.
      bool seen = false;
      std::string value;
      if (!Valued(name, hasInline, inlineValue, seen, value)) return false;
      // Order is kept and repeats are allowed. An empty argument is kept too, since "--gate-arg="
      // can be a meaningful argument to a program.
      o.gateArgs.push_back(std::move(value));
      return true;
    }
    if (name == "--gate-timeout" || name == "--board-timeout") {
      // Both deadlines share this branch; `gate` picks the seen flag, the field to fill, the limit
      // and the limit's text. "--gate-timeout 700" is therefore refused while "--board-timeout
      // 700" passes.
      const bool gate = name == "--gate-timeout";
      std::string value;
      if (!Valued(name, hasInline, inlineValue, gate ? o.hasGateTimeout : o.hasBoardTimeout, value))
        return false;
      if (!ParseSeconds(value, gate ? o.gateTimeoutSeconds : o.boardTimeoutSeconds,
                        gate ? kMaxGateTimeoutSeconds : kMaxTimeoutSeconds))
        return Fail("option " + Quoted(name) + " needs seconds above 0 and up to " +
                    (gate ? "600" : "86400") + ", not " + Quoted(value));
      return true;
    }
    if (name == "--record") return Valued(name, hasInline, inlineValue, o.hasRecord, o.recordPath);
    return Fail("unknown option " + Quoted(name));
  }

  // Works in two stages: each argument by itself, then the combination. The first error ends the
  // run, so one message is reported for a command line with several mistakes.
  void Run() {
    // Set before the loop because Fail is what turns it off; an empty command line is valid and
    // leaves the defaults.
    result.ok = true;
    while (next < args.size()) {
      // Advances before One is called, so that `next` already points at a possible value of this
      // option.
      const std::string_view arg = args[next++];
      if (arg == "--") {
        // Nothing positional exists, so anything after the end of the
        // options is a mistake too.
        if (next < args.size()) Fail("unexpected argument " + Quoted(args[next]));
        return;
      }
      if (!One(arg)) return;
    }
    const CliOptions& o = result.options;
    // With --help or --version the combination is not checked, so "--help --list --first" still
    // shows the help. An error in any single argument has already ended the parse, even one that
    // comes after --help.
    if (o.help || o.version) return;
    // Can be decided only now, as --all may stand after the --device options it allows.
    if (o.devicePaths.size() > 1 && !o.all) {
      Fail("option '--device' given more than once (several choose a set only with --all)");
      return;
    }
    if (!o.all && (o.serials.size() > 1 || o.ports.size() > 1)) {
      Fail(std::string("option '") + (o.serials.size() > 1 ? "--serial" : "--port") +
           "' given more than once (several choose a set only with --all)");
      return;
    }
    // True when any of the three ways to name a controller was used; the checks below treat them
    // alike.
    const bool selects = o.hasDevice || !o.serials.empty() || !o.ports.empty();
    // Counts the kinds of selector, not their values: --device with --serial gives 2 and is
    // refused. With --all the kinds may be mixed, since each one adds to the set. The chain that
    // starts here reports the first conflict it meets, so the order of its branches decides which
    // message a command line with several conflicts gets.
    if (!o.all && (o.hasDevice ? 1 : 0) + (o.serials.empty() ? 0 : 1) + (o.ports.empty() ? 0 : 1) > 1) {
      Fail("--device, --serial and --port each choose the controller: give one of them");
    } else if (o.list && o.hasImage) {
      Fail("--list writes nothing and takes no --image");
    } else if (o.list && selects) {
      Fail("--list lists every accepted controller and takes no --device, --serial or --port");
    } else if (o.list && !o.tags.empty()) {
      Fail("--list writes nothing and takes no --tag");
    } else if (o.hasInspect &&
               (o.list || o.hasImage || selects || o.first || o.force || o.hasJournal || o.hasTimeout ||
                o.hasRecord || !o.tags.empty() || o.allowOlder || o.reinstall || o.dryRun)) {
      Fail("--inspect looks at a file only and takes no other option but --json");
    } else if (o.first && selects) {
      Fail("--first and --device (or --serial, --port) both choose the controller: give one of them");
    } else if (o.quiet && o.verbose) {
      Fail("--quiet and --verbose exclude each other");
    } else if (o.all && (o.list || o.first)) {
      Fail("--all writes every accepted controller and takes no --list or --first");
    } else if (o.list && (o.first || o.force)) {
      Fail("--list writes nothing and takes no --first or --force");
    } else if (o.list && (o.allowOlder || o.reinstall || o.dryRun)) {
      Fail("--list writes nothing and takes no --allow-older, --reinstall or --dry-run");
    } else if (o.list && o.hasTimeout) {
      Fail("--list writes nothing and takes no --timeout");
    } else if (o.hasRecord && o.recordPath.empty()) {
      // The empty name is refused here and not where the option is read, so "--record= --help"
      // still shows the help.
      Fail("--record needs a file name");
    } else if (o.watch && (o.list || selects || o.first || o.all || o.hasInspect)) {
      Fail(
          "--watch writes every accepted controller that is plugged in and takes no --list, --device, "
          "--serial, --port, --first, --all or --inspect");
    } else if (o.watch && o.hasTimeout) {
      Fail("--watch runs until stopped or --boards and takes no --timeout");
    } else if (o.hasSerialsFile && !o.all && !o.watch) {
      // The list of serials filters a set of boards, so it is refused for a run with a single
      // controller.
      Fail("--serials chooses the boards of --all or --watch and needs one of them");
    } else if (o.hasBoards && !o.watch) {
      Fail("--boards counts the boards of --watch and needs it");
    } else if ((o.hasGate || o.hasGateTimeout) && !o.watch) {
      // --gate-timeout needs --watch but not --gate, so it may be given without a program on the
      // command line.
      Fail("--gate and --gate-timeout ask a program about each board of --watch and need it");
    } else if (!o.gateArgs.empty() && !o.hasGate) {
      // By now --gate is known to come with --watch, so checking for --gate is enough to tie the
      // arguments to --watch as well.
      Fail("--gate-arg gives an argument to the program of --gate and needs it");
    } else if (o.hasBoardTimeout && !o.watch) {
      Fail(
          "--board-timeout is a deadline for each board of --watch and needs it (a single run has "
          "--timeout)");
    }
  }
};

}  // namespace

// The result is either ok with the checked options, or not ok with an error and default options.
// The caller must test `ok` before it uses them.
ParseResult ParseArguments(std::span<const std::string_view> args) {
  Parser parser;
  parser.args = args;
  parser.Run();
  // Drops what was read before the error, so that no half-read command line can be acted on.
  if (!parser.result.ok) parser.result.options = CliOptions{};
  // Looks for --json again in the raw arguments, because the parse may have stopped before
  // reaching it: with "--bogus --json" the error must still come out as JSON. "--json=x" counts
  // too, although Flag refuses its value. The search ends at "--", where the options end.
  for (const std::string_view arg : args) {
    if (arg == "--") break;
    if (arg == "--json" || arg.starts_with("--json=")) parser.result.json = true;
  }
  return parser.result;
}

namespace {

// The table of error codes (flow/error_codes.h): the code, then its
// meaning from column 25, wrapped at 80 columns.
std::string ErrorCodeList() {
  constexpr std::size_t kIndent = 24, kWidth = 80;
  std::string text;
  for (const flow::ErrorRow& row : flow::kErrorTable) {
    std::string line = std::string("  ") + row.code;
    // Pads the code to the column of the meanings: two spaces and a code of 10 characters make 12,
    // so 12 more are added. A code that already reaches the column gets one space, to stay apart
    // from its meaning.
    line.append(line.size() < kIndent ? kIndent - line.size() : 1, ' ');
    std::string_view meaning = row.meaning;
    while (!meaning.empty()) {
      std::size_t take = meaning.size();
      if (line.size() + take > kWidth) {
        // Looks back for the last space that still fits. After a 24-column indent there is room
        // for 56 characters, and a space at index 56 may end the line because the space itself is
        // not printed.
        take = meaning.rfind(' ', kWidth - line.size());
        // With no usable space in that range the line runs on to the next space, or to the end of
        // the text: a long word goes past column 80 and is not cut.
        if (take == std::string_view::npos || take == 0) take = meaning.find(' ');
        if (take == std::string_view::npos) take = meaning.size();
      }
      text += line + std::string(meaning.substr(0, take)) + "\n";
      // Removes what was printed; the loop below then drops the spaces at the break so that the
      // next line starts with a word.
      meaning.remove_prefix(take);
      while (!meaning.empty() && meaning.front() == ' ') meaning.remove_prefix(1);
      // Later lines of the same row start with blanks in place of the code, which keeps the
      // meanings in one column.
      line.assign(kIndent, ' ');
    }
  }
  return text;
}

}  // namespace

// Fixed text around the generated table of error codes, so a new row in flow::kErrorTable shows up
// by itself. Options, limits and defaults are typed in by hand: a change in Parser needs the same
// change here, both in the usage lines at the top and in the option's own entry.
std::string UsageText() {
  return "Usage: fwupgrade-cli [--image FILE] [--device PATH | --serial S | --port P |\n"
         "                    --first] [--force] [--allow-older] [--reinstall] [--dry-run]\n"
         "                    [--tag KEY=VALUE]... [--journal FILE] [--timeout SECONDS]\n"
         "                    [--json] [--quiet | --verbose] [--record FILE]\n"
         "       fwupgrade-cli --all [--device PATH | --serial S | --port P]...\n"
         "                    [--image FILE] [--force] [--allow-older] [--reinstall]\n"
         "                    [--dry-run] [--serials FILE] [--tag KEY=VALUE]...\n"
         "                    [--timeout SECONDS] [--json] [--record FILE]\n"
         "       fwupgrade-cli --watch [--boards N] [--image FILE] [--force]\n"
         "                    [--allow-older] [--reinstall] [--dry-run] [--serials FILE]\n"
         "                    [--tag KEY=VALUE]... [--json] [--record FILE]\n"
         "                    [--gate PROGRAM [--gate-arg ARG]...] [--gate-timeout S]\n"
         "                    [--board-timeout SECONDS]\n"
         "       fwupgrade-cli --list [--json] [--record FILE]\n"
         "       fwupgrade-cli --inspect FILE [--json]\n"
         "       fwupgrade-cli --help | --version [--json]\n"
         "\n"
         "Writes the firmware image to the accepted touch controller, as the\n"
         "fwupgrade window does with one controller, with no window: find, identify,\n"
         "load and check the image, read the calibration, write, log the result.\n"
         "\n"
         "Options:\n"
         "  --image FILE   write FILE (a raw image of 8192 to 32768 bytes) instead of\n"
         "                 the image stored in the program; of a longer file only the\n"
         "                 first 32768 bytes are written (a warning says so)\n"
         "  --device PATH  use the accepted controller at PATH (for example\n"
         "                 /dev/hidraw3)\n"
         "  --serial S     use the accepted controller whose USB serial number is S\n"
         "  --port P       use the accepted controller plugged in at USB port P, as\n"
         "                 --list shows it (Linux 1-1.2); several controllers\n"
         "                 matching a --serial or --port are refused (exit 2), none\n"
         "                 is no_controller (exit 1, logged)\n"
         "  --all          write every accepted controller at once (or each one that a\n"
         "                 --device, --serial or --port names, each once), each on its\n"
         "                 own worker; exit 0 only if all pass\n"
         "  --watch        write every accepted controller the moment it is plugged in\n"
         "                 (and those attached at the start), each on its own worker,\n"
         "                 once per attachment; one row per slot (the fixture's slot\n"
         "                 label, else the USB port); until stopped: a stop signal ends\n"
         "                 it once the writes in flight have ended; exit 0 only if\n"
         "                 every board passed\n"
         "  --boards N     with --watch: end after N results\n"
         "  --board-timeout SECONDS\n"
         "                 with --watch: a board not done SECONDS after it arrived\n"
         "                 ends as timed_out (a write stopped before its next packet,\n"
         "                 the board half-written); the other boards go on\n"
         "  --gate PROGRAM with --watch: before each board's write run PROGRAM (no\n"
         "                 shell: one path, each --gate-arg ARG one argument) with\n"
         "                 the board in FWUPGRADE_* variables and as JSON on its\n"
         "                 input; only an exit status 0 within --gate-timeout\n"
         "                 (default 5 s, up to 600) lets the board be written, else\n"
         "                 refused_by_gate. Refused as root: root runs only the\n"
         "                 station's [Policy] Gate=, a program root alone can change\n"
         "  --serials FILE with --all or --watch: write only the boards whose USB\n"
         "                 serial FILE lists (one a line, # comments); the others\n"
         "                 are left alone, sent nothing and not logged\n"
         "  --first        with several accepted controllers, use the first; without a\n"
         "                 choice or --first several controllers are refused (exit 2)\n"
         "  --tag KEY=VALUE  add a tag to the run's journal record (station, operator,\n"
         "                 board, order...; KEY letters, digits, _ - .); may be given\n"
         "                 several times, at most 8 tags and 1024 bytes as JSON;\n"
         "                 keys compare without case; [Station] in fwupgrade.ini\n"
         "                 beside the program gives tags of every run, which --tag\n"
         "                 overrides\n"
         "  --force        write an image whose header names a product of another\n"
         "                 model (family or sizes) than the controller's\n"
         "  --allow-older  write an image older than the controller's firmware where\n"
         "                 the station refuses that ([Policy] Older=refuse in\n"
         "                 fwupgrade.ini); journaled\n"
         "  --reinstall    write a controller that has the image's version already\n"
         "                 where the station skips those ([Policy] Same=skip);\n"
         "                 journaled\n"
         "  --dry-run      do everything up to the write (choose, lock, identify,\n"
         "                 load, every check and policy), then say which image would\n"
         "                 be written to which controller; nothing is sent for a\n"
         "                 write, no result line is written, the journal gets a\n"
         "                 record \"dry_run\"\n"
         "  --journal FILE append the run's record to FILE instead of\n"
         "                 fwupgrade-runs.jsonl beside the result log\n"
         "  --timeout SECONDS\n"
         "                 a deadline for the whole run: a write still going then is\n"
         "                 ended and fails with timed_out and its packet, and the\n"
         "                 controller is left half-written, as after any failed write\n"
         "                 (write it again); a stop signal held during the write\n"
         "                 takes effect then too\n"
         "  --list         list the accepted controllers (path, USB serial, port and\n"
         "                 slot, vendor, product, version, family, firmware size; busy\n"
         "                 or without access) and exit; no result line\n"
         "  --inspect FILE show an image file's size, SHA-256 and header lines and\n"
         "                 whether it would be accepted; no controller is used\n"
         "  --json         print exactly one JSON object on stdout, on every exit (also\n"
         "                 --help and a command line that is not understood); the\n"
         "                 human text goes to stderr. Each object carries \"schema\": 1\n"
         "                 (the contract's version) and \"exit_code\". With --watch:\n"
         "                 one object per line and event, the last one \"finished\"\n"
         "  --quiet        print only failures and the result\n"
         "  --verbose      print every step\n"
         "  --record FILE  write every HID call of the run (interfaces, opens, reports\n"
         "                 with their bytes and status, times) to FILE, one JSON\n"
         "                 object a line, for a fault report or a replay by\n"
         "                 fwupgrade-emulate(1)\n"
         "  -h, --help     show this text and exit\n"
         "  --version      show the program's version and its stored image, and exit\n"
         "\n"
         "Result: one line in section [Test_Log] of fwupgrade-cli.log beside the\n"
         "program, or in /var/lib/fwupgrade as packaged (\" Pass\" or \" Fail\"), one\n"
         "record in fwupgrade-runs.jsonl beside it, and the exit code:\n"
         "  0  the firmware was written (or the station's Same=skip left the\n"
         "     controller alone, or --dry-run found that it would be written)\n"
         "  1  it was not (no controller, image refused, write failed, interrupted)\n"
         "  2  refused: the command line was not understood (also a controller named\n"
         "     twice with --all, or a --record file that cannot be written), or\n"
         "     several controllers and no --device or --first; nothing done, nothing\n"
         "     logged\n"
         "\n"
         "Error codes (\"error\" in the JSON, \"Error\" in the text), with a detail:\n" +
         ErrorCodeList() +
         "\n"
         "SIGINT, SIGTERM and SIGHUP during the write do not stop it: the write is\n"
         "finished and its real result reported (or ended at --timeout). Before the\n"
         "write they end the run at once as failed.\n";
}

}  // namespace cli
