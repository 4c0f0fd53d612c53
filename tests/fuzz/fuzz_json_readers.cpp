// The tree's JSON readers over any line: a recording's line
// (platform::recording::ParseEvent), a journal's last line
// (IsRunRecordLine), and the text cleaning before the library.
//
// ParseEvent either refuses the line or gives an event whose own line
// reads back as the same event (the same line again); the cleaned text is
// valid UTF-8 that Dump writes as plain ASCII; a byte string reads back
// byte for byte. Nothing throws.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "platform/hid_recording.h"
#include "platform/json.h"
#include "platform/text.h"
#include "station/journal.h"

namespace {

bool ValidUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    std::uint32_t cp = 0;
    const std::size_t n = platform::DecodeUtf8(text, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string line(reinterpret_cast<const char*>(data), size);

  namespace rec = platform::recording;
  rec::Event event;
  std::string error;
  if (rec::ParseEvent(line, event, error)) {
    const std::string written = rec::FormatEvent(event);
    rec::Event again;
    std::string why;
    FUZZ_CHECK(rec::ParseEvent(written, again, why));
    FUZZ_CHECK(rec::FormatEvent(again) == written);
  } else {
    FUZZ_CHECK(!error.empty());
  }

  (void)IsRunRecordLine(line);

  const std::string text = platform::TextOf(line);
  FUZZ_CHECK(ValidUtf8(text));
  const std::string dumped = platform::Dump(text);
  for (const char c : dumped)
    FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7F);
  FUZZ_CHECK(platform::BytesOfText(platform::TextOfBytes(line)) == line);
  return 0;
}
