/*
 * Turns an Event into one line of JSON and reads such a line back. FormatEvent leaves out most
 * fields that still hold their defaults, and ParseEvent starts from a fresh Event, so an absent
 * field comes back as its default. ParseEvent also checks types, ranges and the fields a get or
 * set needs, and stops at the first fault with a message. The hex and status helpers are the two
 * directions of the same conversions, and nothing here keeps state between calls.
 */
#include "platform/hid_recording.h"

#include <charconv>

#include "platform/json.h"

namespace platform::recording {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// A byte string as the recording keeps it: each byte its own character.
Json Bytes(std::string_view text) { return TextOfBytes(text); }

}  // namespace

// Fills the digits from the right, taking the low four bits each time: 0x5A3C gives c, 3, a, 5 and
// so "5a3c". Small values keep their leading zeros, 7 being "0007".
std::string Hex16(std::uint16_t value) {
  std::string out(4, '0');
  for (int i = 3; i >= 0; --i, value >>= 4) out[static_cast<std::size_t>(i)] = kHexDigits[value & 0xF];
  return out;
}

// High digit first, two per byte, so 0x0D becomes "0d". With len 0 the data pointer is not read.
std::string HexBytes(const std::uint8_t* data, std::size_t len) {
  std::string out;
  out.reserve(len * 2);
  for (std::size_t i = 0; i < len; ++i) {
    out += kHexDigits[data[i] >> 4];
    out += kHexDigits[data[i] & 0xF];
  }
  return out;
}

// Takes two digits at a time, in either case: "0d5A" gives 0x0D, 0x5A. Empty text is valid and
// gives no bytes. After a bad pair, out holds the bytes read before it.
bool ParseHexBytes(std::string_view text, std::vector<std::uint8_t>& out) {
  if (text.size() % 2) return false;
  out.clear();
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    unsigned v = 0;
    auto [end, ec] = std::from_chars(text.data() + i, text.data() + i + 2, v, 16);
    // The end check catches a pair such as "5g", where from_chars succeeds but stops after the
    // first digit.
    if (ec != std::errc() || end != text.data() + i + 2) return false;
    out.push_back(static_cast<std::uint8_t>(v));
  }
  return true;
}

bool StatusFromName(std::string_view name, HidStatus& status) {
  // Names are compared through HidStatusName, so they are spelled in one place. A code missing
  // from this list would make ParseEvent refuse lines that carry its name.
  static constexpr HidStatus::Code kCodes[] = {HidStatus::Ok,       HidStatus::Refused, HidStatus::Gone,
                                               HidStatus::TimedOut, HidStatus::Busy,    HidStatus::NoAccess,
                                               HidStatus::Other};
  for (HidStatus::Code code : kCodes) {
    if (name == HidStatusName(code)) {
      status = code;
      return true;
    }
  }
  return false;
}

std::string FormatEvent(const Event& e) {
  Json out = Json::object();
  // The header returns early because it shares a key with other lines: "version" is the program's
  // version here, but the device's four hex digits where attributes are written.
  if (e.kind == kHeader) {
    out["schema"] = e.schema;
    out["kind"] = Bytes(e.kind);
    out["program"] = Bytes(e.program);
    out["version"] = Bytes(e.version);
    out["system"] = Bytes(e.system);
    return Dump(out);
  }
  if (e.t >= 0) out["t"] = e.t;
  out["kind"] = Bytes(e.kind);
  if (e.handle > 0) out["handle"] = e.handle;
  // These kinds carry a path even when it is empty; for others, such as unlock, an empty path is
  // left out.
  if (!e.path.empty() || e.kind == kOpen || e.kind == kLock || e.kind == kPathAttributes ||
      e.kind == kPathDetails || e.kind == kInterface)
    out["path"] = Bytes(e.path);
  if (e.kind == kEnumerate) {
    Json paths = Json::array();
    for (const std::string& path : e.paths) paths.push_back(Bytes(path));
    out["paths"] = std::move(paths);
  }
  if (e.report >= 0) {
    out["report"] = e.report;
    out["length"] = e.length;
  }
  // A set has "sent" even when empty, while a get has "received" only when bytes came back.
  if (e.kind == kSet) out["sent"] = HexBytes(e.sent.data(), e.sent.size());
  if (!e.status.empty()) out["status"] = Bytes(e.status);
  if (e.kind == kGet && !e.received.empty()) out["received"] = HexBytes(e.received.data(), e.received.size());
  if (e.hasAttributes) {
    out["vid"] = Hex16(e.attributes.vendorId);
    out["pid"] = Hex16(e.attributes.productId);
    out["version"] = Hex16(e.attributes.version);
  }
  if (e.hasDetails) {
    out["serial"] = Bytes(e.details.serial);
    out["port"] = Bytes(e.details.port);
    // Null means the reports are not known, whereas an empty array means they are known and there
    // are none. ParseEvent restores the difference through reportsKnown.
    if (!e.details.reportsKnown) {
      out["feature_reports"] = nullptr;
    } else {
      Json reports = Json::array();
      for (const std::uint8_t id : e.details.featureReports) reports.push_back(id);
      out["feature_reports"] = std::move(reports);
    }
  }
  if (e.us >= 0) out["us"] = e.us;
  return Dump(out);
}

bool ParseEvent(std::string_view line, Event& e, std::string& error) {
  Json fields;
  if (!Parse(line, fields, &error)) return false;
  if (!fields.is_object()) return (error = "not an object"), false;
  // Reset only once the line is known to be an object; a later failure leaves the event partly
  // filled.
  e = Event{};
  auto field = [&](const char* name) -> const Json* {
    auto it = fields.find(name);
    return it == fields.end() ? nullptr : &*it;
  };
  // An absent or null field succeeds and leaves `out` as it was, so a caller that needs the field
  // must check for an empty string afterwards.
  auto text = [&](const char* name, std::string& out) {
    const Json* v = field(name);
    if (!v || v->is_null()) return true;
    if (!v->is_string()) return (error = std::string(name) + " is not a string"), false;
    out = BytesOfText(v->get_ref<const std::string&>());
    return true;
  };
  // An integer from `min` to `max` (a fraction or an exponent is not one).
  auto integer = [](const Json& v, std::int64_t min, std::int64_t max, std::int64_t& out) {
    // Compared while still unsigned: 18446744073709551615 cast first would become -1, which "t"
    // and "us" accept. This relies on max not being negative.
    if (v.is_number_unsigned()) {
      const std::uint64_t u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(max)) return false;
      out = static_cast<std::int64_t>(u);
    } else if (v.is_number_integer()) {
      out = v.get<std::int64_t>();
    } else {
      return false;
    }
    return out >= min && out <= max;
  };
  // An absent field leaves `out` alone, which is why n is set to the wanted default before each
  // use below.
  auto number = [&](const char* name, std::int64_t& out, std::int64_t min, std::int64_t max) {
    const Json* v = field(name);
    if (!v) return true;
    std::int64_t value = 0;
    if (!integer(*v, min, max, value))
      return (error = std::string(name) + " is not a number from " + std::to_string(min) + " to " +
                      std::to_string(max)),
             false;
    out = value;
    return true;
  };
  // Unlike text and number, this makes the field required: an absent one leaves s empty and fails
  // the length test. "5a3c" gives the bytes 0x5A and 0x3C, joined high byte first as 0x5A3C.
  auto hex16 = [&](const char* name, std::uint16_t& out) {
    std::string s;
    std::vector<std::uint8_t> bytes;
    if (!text(name, s)) return false;
    if (s.size() != 4 || !ParseHexBytes(s, bytes))
      return (error = std::string(name) + " is not 4 hex digits"), false;
    out = static_cast<std::uint16_t>(bytes[0] << 8 | bytes[1]);
    return true;
  };
  // An absent field is read as empty text and so gives an empty buffer, not an error.
  auto bytes = [&](const char* name, std::vector<std::uint8_t>& out) {
    std::string s;
    if (!text(name, s)) return false;
    if (!ParseHexBytes(s, out)) return (error = std::string(name) + " is not hex bytes"), false;
    return true;
  };

  if (!text("kind", e.kind)) return false;
  if (e.kind.empty()) return (error = "no kind"), false;
  std::int64_t n = 0;
  if (e.kind == kHeader) {
    // The number is only checked for range and stored; it is not compared with kSchema here.
    if (!number("schema", n, 0, 1000000)) return false;
    e.schema = static_cast<int>(n);
    return text("program", e.program) && text("version", e.version) && text("system", e.system);
  }
  if (!number("t", e.t, -1, INT64_MAX) || !number("us", e.us, -1, INT64_MAX)) return false;
  n = 0;
  if (!number("handle", n, 0, INT32_MAX)) return false;
  e.handle = static_cast<int>(n);
  if (!text("path", e.path) || !text("status", e.status)) return false;
  // Serves only to check the name; the event keeps the status as text.
  HidStatus status;
  if (!e.status.empty() && !StatusFromName(e.status, status))
    return (error = "unknown status " + e.status), false;
  if (const Json* paths = field("paths")) {
    if (!paths->is_array()) return (error = "paths is not an array"), false;
    for (const Json& item : *paths) {
      if (!item.is_string()) return (error = "paths holds a non-string"), false;
      e.paths.push_back(BytesOfText(item.get_ref<const std::string&>()));
    }
  }
  // The default of -1 keeps a missing report apart from report 0, which is valid.
  n = -1;
  if (!number("report", n, -1, 255)) return false;
  e.report = static_cast<int>(n);
  n = 0;
  if (!number("length", n, 0, 1 << 16)) return false;
  e.length = static_cast<std::size_t>(n);
  if (!bytes("sent", e.sent) || !bytes("received", e.received)) return false;
  // "vid" decides whether attributes are present; once it is there, "pid" and "version" are
  // required too.
  if (fields.contains("vid")) {
    e.hasAttributes = true;
    if (!hex16("vid", e.attributes.vendorId) || !hex16("pid", e.attributes.productId) ||
        !hex16("version", e.attributes.version))
      return false;
  }
  // Either key marks the details as present. If "feature_reports" is absent or null, reportsKnown
  // stays false.
  if (fields.contains("feature_reports") || fields.contains("serial")) {
    e.hasDetails = true;
    if (!text("serial", e.details.serial) || !text("port", e.details.port)) return false;
    const Json* reports = field("feature_reports");
    if (reports && reports->is_array()) {
      e.details.reportsKnown = true;
      for (const Json& item : *reports) {
        std::int64_t id = 0;
        if (!integer(item, 0, 255, id))
          return (error = "feature_reports holds something other than a report ID"), false;
        e.details.featureReports.push_back(static_cast<std::uint8_t>(id));
      }
    } else if (reports && !reports->is_null()) {
      return (error = "feature_reports is neither an array nor null"), false;
    }
  }
  // Buffers must match the stated length: a set with length 3 needs six hex digits in "sent". A
  // get may lack "received", as one that failed does.
  if (e.kind == kGet || e.kind == kSet) {
    if (e.report < 0) return (error = e.kind + " without a report"), false;
    if (e.kind == kSet && e.sent.size() != e.length) return (error = "sent is not length bytes long"), false;
    if (!e.received.empty() && e.received.size() != e.length)
      return (error = "received is not length bytes long"), false;
    if (e.status.empty()) return (error = e.kind + " without a status"), false;
  }
  return true;
}

}  // namespace platform::recording
