#include "platform/hid_recording.h"

#include <charconv>
#include <map>
#include <variant>

namespace platform::recording {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

void AppendString(std::string& out, std::string_view text) {
  out += '"';
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      out += "\\u00";
      out += kHexDigits[c >> 4];
      out += kHexDigits[c & 0xF];
    }
  }
  out += '"';
}

// Appends `"name":` after a comma where one is due.
void Key(std::string& out, std::string_view name) {
  if (out.size() > 1) out += ',';
  AppendString(out, name);
  out += ':';
}

void Field(std::string& out, std::string_view name, std::string_view value) {
  Key(out, name);
  AppendString(out, value);
}

void Field(std::string& out, std::string_view name, std::int64_t value) {
  Key(out, name);
  out += std::to_string(value);
}

// A value of the flat objects this format uses.
struct Value {
  enum Type { String, Number, Bool, Null, Array } type = Null;
  std::string text;
  std::int64_t number = 0;
  bool flag = false;
  std::vector<Value> items;
};

class Reader {
 public:
  explicit Reader(std::string_view text) : m_text(text) {}

  bool Object(std::map<std::string, Value>& out) {
    Space();
    if (!Take('{')) return Fail("not an object");
    Space();
    if (Take('}')) return End();
    for (;;) {
      Value key;
      Space();
      if (!StringValue(key)) return false;
      Space();
      if (!Take(':')) return Fail("':' expected");
      Value value;
      if (!AnyValue(value, 0)) return false;
      out[key.text] = std::move(value);
      Space();
      if (Take('}')) return End();
      if (!Take(',')) return Fail("',' or '}' expected");
    }
  }

  const std::string& Error() const { return m_error; }

 private:
  bool End() {
    Space();
    return m_pos == m_text.size() || Fail("text after the object");
  }
  bool Fail(const char* why) {
    if (m_error.empty()) m_error = std::string(why) + " at column " + std::to_string(m_pos + 1);
    return false;
  }
  void Space() {
    while (m_pos < m_text.size() && (m_text[m_pos] == ' ' || m_text[m_pos] == '\t' || m_text[m_pos] == '\r'))
      ++m_pos;
  }
  bool Take(char c) {
    if (m_pos < m_text.size() && m_text[m_pos] == c) {
      ++m_pos;
      return true;
    }
    return false;
  }
  bool Word(std::string_view word) {
    if (m_text.substr(m_pos, word.size()) != word) return false;
    m_pos += word.size();
    return true;
  }

  bool AnyValue(Value& value, int depth) {
    Space();
    if (m_pos >= m_text.size()) return Fail("value expected");
    const char c = m_text[m_pos];
    if (c == '"') return StringValue(value);
    if (c == '[') {
      // Arrays hold strings and numbers; nesting is not part of the format.
      if (depth > 0) return Fail("nested array");
      ++m_pos;
      value.type = Value::Array;
      Space();
      if (Take(']')) return true;
      for (;;) {
        Value item;
        if (!AnyValue(item, depth + 1)) return false;
        value.items.push_back(std::move(item));
        Space();
        if (Take(']')) return true;
        if (!Take(',')) return Fail("',' or ']' expected");
      }
    }
    if (Word("true") || Word("false")) {
      value.type = Value::Bool;
      value.flag = m_text[m_pos - 1] == 'e' && m_text[m_pos - 2] == 'u';
      return true;
    }
    if (Word("null")) return true;
    if (c == '-' || (c >= '0' && c <= '9')) {
      const char* first = m_text.data() + m_pos;
      const char* last = m_text.data() + m_text.size();
      auto [end, ec] = std::from_chars(first, last, value.number);
      if (ec != std::errc() || (end < last && (*end == '.' || *end == 'e' || *end == 'E')))
        return Fail("not an integer");
      m_pos += static_cast<std::size_t>(end - first);
      value.type = Value::Number;
      return true;
    }
    return Fail("unexpected character");
  }

  bool StringValue(Value& value) {
    if (!Take('"')) return Fail("string expected");
    value.type = Value::String;
    while (m_pos < m_text.size()) {
      const char c = m_text[m_pos++];
      if (c == '"') return true;
      if (static_cast<unsigned char>(c) < 0x20) return Fail("control character in a string");
      if (c != '\\') {
        value.text += c;
        continue;
      }
      if (m_pos >= m_text.size()) break;
      const char e = m_text[m_pos++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          value.text += e;
          break;
        case 'n':
          value.text += '\n';
          break;
        case 't':
          value.text += '\t';
          break;
        case 'r':
          value.text += '\r';
          break;
        case 'b':
          value.text += '\b';
          break;
        case 'f':
          value.text += '\f';
          break;
        case 'u': {
          unsigned unit = 0;
          if (m_pos + 4 > m_text.size()) return Fail("short \\u escape");
          auto [end, ec] = std::from_chars(m_text.data() + m_pos, m_text.data() + m_pos + 4, unit, 16);
          if (ec != std::errc() || end != m_text.data() + m_pos + 4) return Fail("bad \\u escape");
          m_pos += 4;
          // Bytes are written as \u00XX; a wider character is kept as UTF-8.
          if (unit < 0x100) {
            value.text += static_cast<char>(unit);
          } else if (unit < 0x800) {
            value.text += static_cast<char>(0xC0 | (unit >> 6));
            value.text += static_cast<char>(0x80 | (unit & 0x3F));
          } else {
            value.text += static_cast<char>(0xE0 | (unit >> 12));
            value.text += static_cast<char>(0x80 | ((unit >> 6) & 0x3F));
            value.text += static_cast<char>(0x80 | (unit & 0x3F));
          }
          break;
        }
        default:
          return Fail("bad escape");
      }
    }
    return Fail("unterminated string");
  }

  std::string_view m_text;
  std::size_t m_pos = 0;
  std::string m_error;
};

}  // namespace

std::string Hex16(std::uint16_t value) {
  std::string out(4, '0');
  for (int i = 3; i >= 0; --i, value >>= 4) out[static_cast<std::size_t>(i)] = kHexDigits[value & 0xF];
  return out;
}

std::string HexBytes(const std::uint8_t* data, std::size_t len) {
  std::string out;
  out.reserve(len * 2);
  for (std::size_t i = 0; i < len; ++i) {
    out += kHexDigits[data[i] >> 4];
    out += kHexDigits[data[i] & 0xF];
  }
  return out;
}

bool ParseHexBytes(std::string_view text, std::vector<std::uint8_t>& out) {
  if (text.size() % 2) return false;
  out.clear();
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    unsigned v = 0;
    auto [end, ec] = std::from_chars(text.data() + i, text.data() + i + 2, v, 16);
    if (ec != std::errc() || end != text.data() + i + 2) return false;
    out.push_back(static_cast<std::uint8_t>(v));
  }
  return true;
}

bool StatusFromName(std::string_view name, HidStatus& status) {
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
  std::string out = "{";
  if (e.kind == kHeader) {
    Field(out, "schema", e.schema);
    Field(out, "kind", e.kind);
    Field(out, "program", e.program);
    Field(out, "version", e.version);
    Field(out, "system", e.system);
    out += '}';
    return out;
  }
  if (e.t >= 0) Field(out, "t", e.t);
  Field(out, "kind", e.kind);
  if (e.handle > 0) Field(out, "handle", e.handle);
  if (!e.path.empty() || e.kind == kOpen || e.kind == kLock || e.kind == kPathAttributes ||
      e.kind == kPathDetails || e.kind == kInterface)
    Field(out, "path", e.path);
  if (e.kind == kEnumerate) {
    Key(out, "paths");
    out += '[';
    for (std::size_t i = 0; i < e.paths.size(); ++i) {
      if (i) out += ',';
      AppendString(out, e.paths[i]);
    }
    out += ']';
  }
  if (e.report >= 0) {
    Field(out, "report", e.report);
    Field(out, "length", static_cast<std::int64_t>(e.length));
  }
  if (e.kind == kSet) Field(out, "sent", HexBytes(e.sent.data(), e.sent.size()));
  if (!e.status.empty()) Field(out, "status", e.status);
  if (e.kind == kGet && !e.received.empty())
    Field(out, "received", HexBytes(e.received.data(), e.received.size()));
  if (e.hasAttributes) {
    Field(out, "vid", Hex16(e.attributes.vendorId));
    Field(out, "pid", Hex16(e.attributes.productId));
    Field(out, "version", Hex16(e.attributes.version));
  }
  if (e.hasDetails) {
    Field(out, "serial", e.details.serial);
    Field(out, "port", e.details.port);
    Key(out, "feature_reports");
    if (!e.details.reportsKnown) {
      out += "null";
    } else {
      out += '[';
      for (std::size_t i = 0; i < e.details.featureReports.size(); ++i) {
        if (i) out += ',';
        out += std::to_string(e.details.featureReports[i]);
      }
      out += ']';
    }
  }
  if (e.us >= 0) Field(out, "us", e.us);
  out += '}';
  return out;
}

bool ParseEvent(std::string_view line, Event& e, std::string& error) {
  std::map<std::string, Value> fields;
  Reader reader(line);
  if (!reader.Object(fields)) {
    error = reader.Error();
    return false;
  }
  e = Event{};
  auto text = [&](const char* name, std::string& out) {
    auto it = fields.find(name);
    if (it == fields.end() || it->second.type == Value::Null) return true;
    if (it->second.type != Value::String) return (error = std::string(name) + " is not a string"), false;
    out = it->second.text;
    return true;
  };
  auto number = [&](const char* name, std::int64_t& out, std::int64_t min, std::int64_t max) {
    auto it = fields.find(name);
    if (it == fields.end()) return true;
    if (it->second.type != Value::Number || it->second.number < min || it->second.number > max)
      return (error = std::string(name) + " is not a number from " + std::to_string(min) + " to " +
                      std::to_string(max)),
             false;
    out = it->second.number;
    return true;
  };
  auto hex16 = [&](const char* name, std::uint16_t& out) {
    std::string s;
    std::vector<std::uint8_t> bytes;
    if (!text(name, s)) return false;
    if (s.size() != 4 || !ParseHexBytes(s, bytes))
      return (error = std::string(name) + " is not 4 hex digits"), false;
    out = static_cast<std::uint16_t>(bytes[0] << 8 | bytes[1]);
    return true;
  };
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
    if (!number("schema", n, 0, 1000000)) return false;
    e.schema = static_cast<int>(n);
    return text("program", e.program) && text("version", e.version) && text("system", e.system);
  }
  if (!number("t", e.t, -1, INT64_MAX) || !number("us", e.us, -1, INT64_MAX)) return false;
  n = 0;
  if (!number("handle", n, 0, INT32_MAX)) return false;
  e.handle = static_cast<int>(n);
  if (!text("path", e.path) || !text("status", e.status)) return false;
  HidStatus status;
  if (!e.status.empty() && !StatusFromName(e.status, status))
    return (error = "unknown status " + e.status), false;
  if (auto it = fields.find("paths"); it != fields.end()) {
    if (it->second.type != Value::Array) return (error = "paths is not an array"), false;
    for (const Value& item : it->second.items) {
      if (item.type != Value::String) return (error = "paths holds a non-string"), false;
      e.paths.push_back(item.text);
    }
  }
  n = -1;
  if (!number("report", n, -1, 255)) return false;
  e.report = static_cast<int>(n);
  n = 0;
  if (!number("length", n, 0, 1 << 16)) return false;
  e.length = static_cast<std::size_t>(n);
  if (!bytes("sent", e.sent) || !bytes("received", e.received)) return false;
  if (fields.count("vid")) {
    e.hasAttributes = true;
    if (!hex16("vid", e.attributes.vendorId) || !hex16("pid", e.attributes.productId) ||
        !hex16("version", e.attributes.version))
      return false;
  }
  if (fields.count("feature_reports") || fields.count("serial")) {
    e.hasDetails = true;
    if (!text("serial", e.details.serial) || !text("port", e.details.port)) return false;
    auto it = fields.find("feature_reports");
    if (it != fields.end() && it->second.type == Value::Array) {
      e.details.reportsKnown = true;
      for (const Value& item : it->second.items) {
        if (item.type != Value::Number || item.number < 0 || item.number > 255)
          return (error = "feature_reports holds something other than a report ID"), false;
        e.details.featureReports.push_back(static_cast<std::uint8_t>(item.number));
      }
    } else if (it != fields.end() && it->second.type != Value::Null) {
      return (error = "feature_reports is neither an array nor null"), false;
    }
  }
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
