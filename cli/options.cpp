#include "cli/options.h"

namespace cli {
namespace {

std::string Quoted(std::string_view text) {
  std::string quoted(1, '\'');
  quoted.append(text);
  quoted += '\'';
  return quoted;
}

struct Parser {
  std::span<const std::string_view> args;
  std::size_t next = 0;
  ParseResult result;
  bool seenHelp = false, seenVersion = false, seenList = false, seenJson = false;

  bool Fail(std::string error) {
    result.ok = false;
    result.error = std::move(error);
    return false;
  }

  bool Flag(std::string_view name, bool hasInline, bool& seen, bool& field) {
    if (hasInline) return Fail("option " + Quoted(name) + " takes no value");
    if (seen) return Fail("option " + Quoted(name) + " given more than once");
    seen = field = true;
    return true;
  }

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
      field = std::string(args[next++]);
    }
    seen = true;
    return true;
  }

  bool One(std::string_view arg) {
    if (arg == "-h") arg = "--help";
    if (!arg.starts_with("-") || arg == "-") return Fail("unexpected argument " + Quoted(arg));
    if (!arg.starts_with("--")) return Fail("unknown option " + Quoted(arg));
    std::string_view name = arg;
    std::string_view inlineValue;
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
    if (name == "--device") return Valued(name, hasInline, inlineValue, o.hasDevice, o.devicePath);
    return Fail("unknown option " + Quoted(name));
  }

  void Run() {
    result.ok = true;
    while (next < args.size()) {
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
    if (o.help || o.version) return;
    if (o.list && o.hasImage) {
      Fail("--list writes nothing and takes no --image");
    } else if (o.list && o.hasDevice) {
      Fail("--list lists every accepted controller and takes no --device");
    }
  }
};

}  // namespace

ParseResult ParseArguments(std::span<const std::string_view> args) {
  Parser parser;
  parser.args = args;
  parser.Run();
  if (!parser.result.ok) parser.result.options = CliOptions{};
  return parser.result;
}

std::string UsageText() {
  return "Usage: fwupgrade-cli [--image FILE] [--device PATH] [--json]\n"
         "       fwupgrade-cli --list [--json]\n"
         "       fwupgrade-cli --help | --version\n"
         "\n"
         "Writes the firmware image to the first accepted touch controller, as the\n"
         "fwupgrade window does with one controller, with no window: find, identify,\n"
         "load and check the image, read the calibration, write, log the result.\n"
         "\n"
         "Options:\n"
         "  --image FILE   write FILE (a raw image of 8192 to 32768 bytes) instead of\n"
         "                 the image stored in the program\n"
         "  --device PATH  use the accepted controller at PATH (for example\n"
         "                 /dev/hidraw3) instead of the first one\n"
         "  --list         list the accepted controllers (path, vendor, product,\n"
         "                 version, family, firmware size) and exit; no result line\n"
         "  --json         print exactly one JSON object on stdout; the human text\n"
         "                 goes to stderr\n"
         "  -h, --help     show this text and exit\n"
         "  --version      show the program's version and exit\n"
         "\n"
         "Result: one line in section [Test_Log] of fwupgrade-cli.log beside the\n"
         "program (\" Pass\" or \" Fail\"), and the exit code:\n"
         "  0  the firmware was written\n"
         "  1  it was not (no controller, image refused, write failed, interrupted)\n"
         "  2  the command line was not understood (nothing done, nothing logged)\n"
         "\n"
         "SIGINT, SIGTERM and SIGHUP during the write do not stop it: the write is\n"
         "finished and its real result reported. Before the write they end the run\n"
         "at once as failed.\n";
}

}  // namespace cli
