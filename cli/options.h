// Command line of fwupgrade-cli. Pure: no I/O, so every accepted and refused
// command line is a table row in the unit tests.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace cli {

struct CliOptions {
  bool help = false;
  bool version = false;
  bool list = false;  // list the accepted controllers, write nothing
  bool json = false;  // one JSON object on stdout, human text on stderr
  bool hasImage = false;
  std::string imagePath;  // --image: file mode (may be empty: "not assigned")
  bool hasDevice = false;
  std::string devicePath;  // --device: the controller to use among the accepted ones
};

struct ParseResult {
  bool ok = false;
  CliOptions options;
  std::string error;  // one line, without the program name, when !ok
};

// Parses the arguments after the program name. Accepts "--image FILE" and
// "--image=FILE" (likewise --device), "--" to end the options, and "-h" as
// "--help". Every option may be given once; --list takes neither --image
// nor --device's write; --help and --version win over everything else that
// parses.
ParseResult ParseArguments(std::span<const std::string_view> args);

// The text of --help.
std::string UsageText();

}  // namespace cli
