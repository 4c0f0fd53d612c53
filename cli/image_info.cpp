// --version (the program and the image stored in it) and --inspect (an
// image file): what an image is, without a controller.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "cli/commands.h"
#include "cli/report.h"
#include "firmware/image.h"
#include "firmware/info_header.h"
#include "firmware/sha256.h"
#include "flow/outcome.h"
#include "flow/record.h"
#include "flow/survey.h"
#include "platform/json.h"

namespace cli {
namespace {

// The stored image as --version and --inspect describe it.
struct ImageFacts {
  // When this stays false the other fields keep their defaults, and FactsJson reports just this
  // flag and the length 0.
  bool loaded = false;
  std::int32_t length = 0;
  std::string sha256;
  HeaderScanResult header;
  bool sample = false;
};

// 44 characters, stored with a terminating NUL, so sizeof gives 45. FactsOf subtracts that one
// because the NUL is not part of the comparison.
constexpr char kSampleMarker[] = "FWUPGRADE SAMPLE IMAGE - NOT A REAL FIRMWARE";

// Expects a buffer that a loader has already filled and marks the facts as loaded without checking
// that itself. An image whose header is refused still counts as loaded; the scan result carries
// the refusal separately.
ImageFacts FactsOf(const ImageBuffer& image, std::int32_t length) {
  ImageFacts facts;
  facts.loaded = true;
  facts.length = length;
  // The clamp keeps the hashed range inside the buffer: a length of -1 hashes 0 bytes, and one
  // above kImageBufferSize hashes the whole buffer. The length in the facts stays as it was given.
  const auto bytes = std::span<const std::uint8_t>(
      image.data(), static_cast<std::size_t>(std::clamp(length, 0, kImageBufferSize)));
  facts.sha256 = Sha256Hex(bytes);
  // The scan needs somewhere to put the parsed info, but its content is dropped here; the returned
  // HeaderScanResult holds all that the two reports use.
  FirmwareInfo info;
  facts.header = ScanFirmwareHeader(image, length, info);
  const std::string_view start(reinterpret_cast<const char*>(image.data()), sizeof kSampleMarker - 1);
  facts.sample = start == kSampleMarker;
  return facts;
}

fw::JsonObject FactsJson(const ImageFacts& f) {
  fw::JsonObject o;
  o.Bool("loaded", f.loaded).Int("length", f.length);
  // Stops before the hash and header members, which would be mere defaults for an image that did
  // not load.
  if (!f.loaded) return o;
  o.String("sha256", f.sha256).Bool("header_found", f.header.found).Bool("accepted", f.header.accepted);
  if (f.header.found) {
    o.String("hw_id", f.header.hwIdText).String("firmware", f.header.firmwareText);
  } else {
    // The two keys are present either way, so a reader of the JSON can tell "no header" from a
    // missing member.
    o.Null("hw_id").Null("firmware");
  }
  o.Bool("sample", f.sample);
  return o;
}

// Called for loaded facts only; PrintVersion prints its own line for the other case. The header
// strings come from the image's bytes, so they pass through Printable before they reach a
// terminal.
std::string FactsText(const ImageFacts& f) {
  std::string text = "  Length     " + std::to_string(f.length) + " bytes\n";
  text += "  SHA-256    " + f.sha256 + "\n";
  if (f.header.found) {
    text += "  HW ID :" + cli::Printable(f.header.hwIdText) + "\n";
    text += "  Firmware :" + cli::Printable(f.header.firmwareText) + "\n";
  } else {
    text += "  no info header found\n";
  }
  text += std::string("  Accepted   ") +
          (f.header.accepted ? "yes" : "no (no accepted vendor in its header)") + "\n";
  if (f.sample) text += "  Sample     yes: the generated sample image, not a real firmware\n";
  return text;
}
}  // namespace

// Exits 0 even when the stored image cannot be loaded, because the version was still shown; the
// JSON then has "loaded": false in "stored_image".
int PrintVersion(const cli::CliOptions& options, const Streams& io) {
  auto image = std::make_unique<ImageBuffer>();
  std::int32_t length = 0;
  ImageFacts facts;
  if (LoadFirmwareFromResource(*image, length)) facts = FactsOf(*image, length);
  if (options.json) {
    fw::JsonObject o;
    o.Int("exit_code", 0)
        .String("program", "fwupgrade-cli")
        .String("version", flow::ToolVersion())
        .Object("stored_image", FactsJson(facts));
    Put(io.out, Document(o).Text() + "\n");
    return 0;
  }
  std::string text = "fwupgrade-cli " + std::string(flow::ToolVersion()) + "\nStored image\n";
  text += facts.loaded ? FactsText(facts) : "  (cannot be loaded)\n";
  Put(io.out, text);
  return 0;
}

// The exit code is 0 for an accepted image, 1 for a file that was read but whose header is not
// accepted, and the failure's own exit status when loading failed.
int Inspect(const cli::CliOptions& options, const Streams& io) {
  auto image = std::make_unique<ImageBuffer>();
  std::int32_t length = 0;
  const flow::ImageFileRead fileRead = flow::LoadImageFile(options.inspectPath, *image, length);
  const flow::Failure loaded = fileRead.loaded;
  if (loaded != flow::Failure::None) {
    flow::Outcome outcome;
    outcome.failure = loaded;
    const std::string message = flow::MessageText(outcome);
    if (options.json) {
      fw::JsonObject o;
      o.Int("exit_code", flow::ExitStatusOf(flow::ErrorOf(outcome)))
          .String("path", options.inspectPath)
          .Bool("loaded", false)
          .String("error", flow::ErrorCode(outcome))
          .String("message", message);
      Put(io.out, Document(o).Text() + "\n");
    }
    // Runs with and without --json: stdout then holds the JSON object or nothing, and the readable
    // message is on stderr both ways.
    Put(io.err, "fwupgrade-cli: " + cli::Printable(options.inspectPath) + ": " + message + "\n");
    return flow::ExitStatusOf(flow::ErrorOf(outcome));
  }
  const ImageFacts facts = FactsOf(*image, length);
  const int code = facts.header.accepted ? 0 : 1;
  RunImage file;
  file.path = options.inspectPath;
  file.length = length;
  file.fileLength = fileRead.fileLength;
  if (options.json) {
    fw::JsonObject o = FactsJson(facts);
    // fileLength is set just for a file that needs the oversize warning. With --json the warning
    // is both in the image object and, further down, on stderr.
    if (file.fileLength)
      o.Int("file_length", static_cast<std::int64_t>(*file.fileLength)).String("warning", OversizeText(file));
    fw::JsonObject top;
    top.Int("exit_code", code).String("path", options.inspectPath).Object("image", o);
    Put(io.out, Document(top).Text() + "\n");
  } else {
    Put(io.out, "Image        " + cli::Printable(options.inspectPath) + "\n" + FactsText(facts));
  }
  if (file.fileLength) Put(io.err, "Warning: " + OversizeText(file) + "\n");
  return code;
}
}  // namespace cli
