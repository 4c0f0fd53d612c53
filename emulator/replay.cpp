/*
 * Turns the text of a recording into interfaces with their opens and exchanges, then answers live
 * requests from one interface's exchanges. ParseRecording reads the lines once, following each
 * handle from its open line to its close line, so that an exchange lands on the right interface
 * and open. A ReplayScript copies one interface's data and serves it through Answer, either in
 * strict order or, when loose, by matching kind. Requests and verdict readers share its state
 * under m_mutex; the methods ending in Locked expect the caller to hold it. Strict replay checks
 * an open's identity once, so SetInterface has to come before the first Answer.
 */
#include "emulator/replay.h"

#include <algorithm>
#include <cstdint>
#include <map>

#include "platform/hid_recording.h"
#include "platform/text.h"

namespace emu {

namespace rec = platform::recording;

namespace {

Outcome OutcomeOf(const std::string& status) {
  if (status == "ok") return Outcome::Ok;
  if (status == "gone") return Outcome::Gone;
  if (status == "timed_out") return Outcome::TimedOut;
  // A refusal, and what a hidraw node cannot give back as such (busy, no
  // access, a short reply): the program sees a refused report.
  return Outcome::Refused;
}

// A set is printed from its recorded bytes through DescribeRequest, so the expected and came texts
// of a verdict have the same form. A get has no sent bytes here, so its text is built from the
// report and length fields.
std::string Describe(const RecordedExchange& ex) {
  if (ex.direction == Direction::Set) return DescribeRequest(ex.direction, ex.sent.data(), ex.length);
  return "get report=" + std::to_string(ex.report) + " length=" + std::to_string(ex.length);
}

// Fills what `e` knows of an identity and `id` does not yet.
void Learn(RecordedIdentity& id, const rec::Event& e) {
  // The first event to bring a group of fields wins; later ones change nothing. IDs and details
  // are filled independently, so they may come from two different events.
  if (e.hasAttributes && !id.hasIds) {
    id.hasIds = true;
    id.vendorId = e.attributes.vendorId;
    id.productId = e.attributes.productId;
    id.version = e.attributes.version;
  }
  if (e.hasDetails && !id.hasDetails) {
    id.hasDetails = true;
    id.serial = e.details.serial;
    id.port = e.details.port;
  }
}

std::string Hex4(std::uint16_t v) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out(4, '0');
  // Fills from the last digit backwards, which keeps leading zeros: 0x0100 gives "0100". The shift
  // promotes v to int, hence the cast back.
  for (int i = 3; i >= 0; --i, v = static_cast<std::uint16_t>(v >> 4))
    out[static_cast<std::size_t>(i)] = kDigits[v & 15];
  return out;
}

}  // namespace

std::string RecordedIdentity::Brief() const {
  if (!hasDetails) return "serial and port unknown";
  return "serial " + (serial.empty() ? std::string("-") : serial) + ", port " +
         (port.empty() ? std::string("-") : port);
}

std::string RecordedIdentity::Full() const {
  std::string ids =
      hasIds ? Hex4(vendorId) + ":" + Hex4(productId) + " version " + Hex4(version) : "IDs unknown";
  return ids + ", " + Brief();
}

bool RecordedInterface::IsController() const {
  return !exchanges.empty() || (hasDetails && !details.featureReports.empty()) || foundBusy;
}

std::string DescribeRequest(Direction direction, const std::uint8_t* buf, std::size_t len) {
  std::string text = direction == Direction::Get ? "get" : "set";
  // A null or empty buffer reads as report 0, the same rule Answer uses when it matches.
  text += " report=" + std::to_string(buf && len ? buf[0] : 0);
  text += " length=" + std::to_string(len);
  if (direction == Direction::Set && buf) text += " sent=" + rec::HexBytes(buf, len);
  return text;
}

bool ParseRecording(std::string_view text, Recording& out, std::string& error) {
  // The result is reset first, and after a failure it holds whatever was read before the bad line.
  out = Recording{};
  // The maps hold indices, not pointers, because out.interfaces moves its elements when it grows.
  std::map<std::string, std::size_t> byPath;
  // Holds open handles only. It is filled and erased together with openOfHandle, so a handle found
  // here has an entry there too.
  std::map<int, std::size_t> byHandle;
  std::map<int, std::size_t> openOfHandle;  // index into the interface's opens
  std::vector<bool> lineIdentity;           // the identity is the interface line's
  // Finds the interface of a path or appends a new one, keeping lineIdentity the same length as
  // out.interfaces. The reference lasts only until a later call adds another interface.
  auto interfaceOf = [&](const std::string& path) -> RecordedInterface& {
    auto [it, added] = byPath.emplace(path, out.interfaces.size());
    if (added) {
      out.interfaces.emplace_back();
      out.interfaces.back().path = path;
      lineIdentity.push_back(false);
    }
    return out.interfaces[it->second];
  };
  int lineNumber = 0;
  bool header = false;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // A last line without a newline ends at the end of the text; start then passes the size and
    // the loop stops.
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    // Blank lines are counted too, so the numbers in errors and verdicts are those of the text
    // itself.
    ++lineNumber;
    if (line.find_first_not_of(" \t\r") == std::string_view::npos) continue;
    const std::string at = "line " + std::to_string(lineNumber) + ": ";
    rec::Event e;
    std::string why;
    if (!rec::ParseEvent(line, e, why)) {
      error = at + why;
      return false;
    }
    if (!header) {
      if (e.kind != rec::kHeader) {
        error = at + "a recording starts with its \"recording\" line";
        return false;
      }
      if (e.schema < 1 || e.schema > rec::kSchema) {
        error = at + "schema " + std::to_string(e.schema) + " (this program reads 1 to " +
                std::to_string(rec::kSchema) + ")";
        return false;
      }
      header = true;
      out.schema = e.schema;
      out.program = e.program;
      out.version = e.version;
      out.system = e.system;
      continue;
    }
    const bool ok = e.status == "ok";
    if (e.kind == rec::kEnumerate) {
      // Called only to create the entries, which fixes the interfaces in the order they were
      // listed.
      for (const std::string& path : e.paths) interfaceOf(path);
    } else if (e.kind == rec::kPathAttributes || e.kind == rec::kPathDetails || e.kind == rec::kInterface) {
      RecordedInterface& i = interfaceOf(e.path);
      const std::size_t index = byPath[e.path];
      // The first interface line discards what earlier path events taught about the identity, even
      // fields it does not bring itself. Later interface lines only fill gaps. The attributes and
      // details below are kept apart from this and stay as first seen.
      if (e.kind == rec::kInterface && !lineIdentity[index]) {
        lineIdentity[index] = true;
        i.identity = RecordedIdentity{};
      }
      Learn(i.identity, e);
      if (e.hasAttributes && !i.hasAttributes) {
        i.hasAttributes = true;
        i.attributes = e.attributes;
      }
      if (e.hasDetails && !i.hasDetails) {
        i.hasDetails = true;
        i.details = e.details;
      }
    } else if (e.kind == rec::kLock) {
      RecordedInterface& i = interfaceOf(e.path);
      i.foundBusy = i.foundBusy || e.status == "busy";
    } else if (e.kind == rec::kOpen) {
      RecordedInterface& i = interfaceOf(e.path);
      if (ok && e.handle > 0) {
        i.opened = true;
        // A success clears an earlier refusal, and a refusal after a success is not noted, so
        // opened and refusedOpen are never both true.
        i.refusedOpen = false;
        byHandle[e.handle] = byPath[e.path];
        // Taken before the push_back, so the size is the index of the open about to be added. A
        // handle number used again after a close now points to the new open.
        openOfHandle[e.handle] = i.opens.size();
        i.opens.push_back(RecordedOpen{lineNumber, {}});
      } else if (e.status == "no_access" && !i.opened) {
        i.refusedOpen = true;
      }
    } else if (e.kind == rec::kAttributes || e.kind == rec::kDetails) {
      auto it = byHandle.find(e.handle);
      // Unlike a report, a query on an unknown handle is skipped rather than failing the parse.
      if (it == byHandle.end() || !ok) continue;
      RecordedInterface& i = out.interfaces[it->second];
      Learn(i.opens[openOfHandle[e.handle]].identity, e);
      Learn(i.identity, e);
      if (e.hasAttributes && !i.hasAttributes) {
        i.hasAttributes = true;
        i.attributes = e.attributes;
      }
      if (e.hasDetails && !i.hasDetails) {
        i.hasDetails = true;
        i.details = e.details;
      }
    } else if (e.kind == rec::kGet || e.kind == rec::kSet) {
      auto it = byHandle.find(e.handle);
      if (it == byHandle.end()) {
        error = at + "a report on handle " + std::to_string(e.handle) + ", which no open line gave";
        return false;
      }
      RecordedExchange ex;
      ex.direction = e.kind == rec::kGet ? Direction::Get : Direction::Set;
      ex.report = static_cast<std::uint8_t>(e.report);
      ex.length = e.length;
      ex.sent = std::move(e.sent);
      ex.outcome = OutcomeOf(e.status);
      ex.received = std::move(e.received);
      ex.line = lineNumber;
      ex.open = openOfHandle[e.handle];
      // Answer hands received out as the whole reply, so a successful get must hold exactly length
      // bytes: length 8 with 7 bytes received fails here.
      if (ex.direction == Direction::Get && ex.outcome == Outcome::Ok && ex.received.size() != ex.length) {
        error = at + "a get that succeeded without its reply";
        return false;
      }
      out.interfaces[it->second].exchanges.push_back(std::move(ex));
    } else if (e.kind == rec::kClose) {
      // From here a report on this handle is an error until another open line gives the number
      // again.
      byHandle.erase(e.handle);
      openOfHandle.erase(e.handle);
    }
    // unlock, and kinds a later minor version adds, tell the replay nothing.
  }
  if (!header) {
    error = "an empty recording";
    return false;
  }
  return true;
}

// Without opens or a name, no identity is ever checked and the verdict's open stays 0. m_exchanges
// is declared before m_turn, so m_turn is sized from the list already moved in.
ReplayScript::ReplayScript(std::vector<RecordedExchange> exchanges, bool loose)
    : m_exchanges(std::move(exchanges)), m_loose(loose), m_turn(m_exchanges.size(), 0) {
  m_verdict.total = m_exchanges.size();
}

ReplayScript::ReplayScript(const RecordedInterface& recorded, std::string name, bool loose)
    : m_exchanges(recorded.exchanges),
      m_loose(loose),
      m_name(std::move(name)),
      m_recorded(recorded.identity),
      m_opens(recorded.opens),
      m_actual(recorded.identity),
      m_turn(m_exchanges.size(), 0) {
  m_verdict.total = m_exchanges.size();
  m_verdict.opens = m_opens.size();
}

void ReplayScript::SetInterface(const RecordedIdentity& actual, bool portCarried) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_actual = actual;
  m_portCarried = portCarried;
}

std::string ReplayScript::IdentityFaultLocked(std::size_t open) const {
  // What the program found on that open; what it did not look at there is
  // the interface line's.
  RecordedIdentity expected = open < m_opens.size() ? m_opens[open].identity : RecordedIdentity{};
  if (!expected.hasIds && m_recorded.hasIds) {
    expected.hasIds = true;
    expected.vendorId = m_recorded.vendorId;
    expected.productId = m_recorded.productId;
    expected.version = m_recorded.version;
  }
  if (!expected.hasDetails && m_recorded.hasDetails) {
    expected.hasDetails = true;
    expected.serial = m_recorded.serial;
    expected.port = m_recorded.port;
  }
  // A group of fields is compared only when both sides know it; an unknown one cannot cause a
  // fault.
  const bool idsDiffer = expected.hasIds && m_actual.hasIds &&
                         (expected.vendorId != m_actual.vendorId ||
                          expected.productId != m_actual.productId || expected.version != m_actual.version);
  const bool detailsDiffer =
      expected.hasDetails && m_actual.hasDetails &&
      (expected.serial != m_actual.serial || (m_portCarried && expected.port != m_actual.port));
  if (!idsDiffer && !detailsDiffer) return "";
  return "the recording's open found " + expected.Full() + ", the request came to " + m_actual.Full();
}

void ReplayScript::DivergeLocked(std::size_t index, int line, std::string expected, std::string came,
                                 bool pairing) {
  m_verdict.diverged = true;
  m_verdict.pairing = pairing;
  m_verdict.index = index;
  m_verdict.line = line;
  m_verdict.expected = std::move(expected);
  m_verdict.came = std::move(came);
  // Past the end there is no exchange to ask, so the last one's open is named. With two exchanges,
  // both of open 1 (from 0), index 2 reports open 2.
  const std::size_t open = index < m_exchanges.size() ? m_exchanges[index].open
                                                      : (m_exchanges.empty() ? 0 : m_exchanges.back().open);
  m_verdict.open = m_opens.empty() ? 0 : open + 1;
  std::string who = m_name.empty() ? std::string("the interface") : m_name;
  if (!m_name.empty()) who += " (" + m_recorded.Brief() + ")";
  if (m_verdict.open)
    who += ", open " + std::to_string(m_verdict.open) + " of " + std::to_string(m_opens.size());
  // The pairing sentence leaves out the request; it stays in m_verdict.came for ReportFields.
  m_verdict.text = who + (pairing ? ": a pairing fault: " + m_verdict.expected
                                  : ": expected " + m_verdict.expected + ", came " + m_verdict.came);
}

ScriptedAnswer ReplayScript::Answer(Direction direction, const std::uint8_t* buf, std::size_t len) {
  std::lock_guard<std::mutex> lock(m_mutex);
  const std::uint8_t report = buf && len ? buf[0] : 0;
  auto answerWith = [&](const RecordedExchange& ex) {
    ScriptedAnswer a;
    a.outcome = ex.outcome;
    if (direction == Direction::Get && ex.outcome == Outcome::Ok) a.reply = ex.received;
    ++m_verdict.used;
    return a;
  };

  if (m_loose) {
    // The next of this kind after the one answered last, round and round.
    std::size_t pick = m_exchanges.size();
    std::size_t fewest = SIZE_MAX;
    // Picks the least answered match, the earliest on a tie: two matches A and B with turns 0 and
    // 0 give A, B, A. The bytes of a set are not compared here.
    for (std::size_t i = 0; i < m_exchanges.size(); ++i) {
      const RecordedExchange& ex = m_exchanges[i];
      if (ex.direction != direction || ex.report != report || ex.length != len) continue;
      if (m_turn[i] < fewest) {
        fewest = m_turn[i];
        pick = i;
      }
    }
    if (pick == m_exchanges.size()) {
      ++m_verdict.refused;
      return ScriptedAnswer{Outcome::Refused, {}};
    }
    ++m_turn[pick];
    return answerWith(m_exchanges[pick]);
  }

  // Refusing before anything is touched keeps the verdict on the first difference.
  if (m_verdict.diverged) return ScriptedAnswer{Outcome::Refused, {}};
  const std::string came = DescribeRequest(direction, buf, len);
  if (m_next >= m_exchanges.size()) {
    DivergeLocked(m_next, 0, "the end of the recording", came, false);
    return ScriptedAnswer{Outcome::Refused, {}};
  }
  const RecordedExchange& ex = m_exchanges[m_next];
  // The first request of each recorded open: is this the controller that
  // open found?
  for (; m_checkedOpens <= ex.open && m_checkedOpens < m_opens.size(); ++m_checkedOpens) {
    // Opens that made no request are passed over unchecked: if the first exchange belongs to open
    // 2, opens 0 and 1 are skipped and 2 is compared.
    if (m_checkedOpens != ex.open) continue;
    if (std::string fault = IdentityFaultLocked(ex.open); !fault.empty()) {
      DivergeLocked(m_next, ex.line, fault, came, true);
      return ScriptedAnswer{Outcome::Refused, {}};
    }
  }
  // For a get only the report ID and length count, since the rest of its buffer is no part of the
  // request.
  const bool same = ex.direction == direction && ex.report == report && ex.length == len &&
                    (direction == Direction::Get || (buf && std::equal(ex.sent.begin(), ex.sent.end(), buf)));
  if (!same) {
    DivergeLocked(m_next, ex.line, Describe(ex), came, false);
    return ScriptedAnswer{Outcome::Refused, {}};
  }
  ++m_next;
  return answerWith(ex);
}

ReplayScript::Verdict ReplayScript::Result() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_verdict;
}

std::string ReplayScript::ReportFields() const {
  // One snapshot keeps the counts consistent with each other. Result takes the mutex, so it must
  // not be held here.
  const Verdict v = Result();
  const std::string counts = std::to_string(v.used) + "/" + std::to_string(v.total);
  if (m_loose)
    return "replay=loose answered=" + std::to_string(v.used) + " refused=" + std::to_string(v.refused);
  const std::string open = v.open ? " open=" + std::to_string(v.open) + "/" + std::to_string(v.opens) : "";
  // Tested before diverged, because a pairing fault sets both flags.
  if (v.pairing)
    return "replay=pairing index=" + std::to_string(v.index) + " line=" + std::to_string(v.line) +
           " came=" + platform::Quoted(v.came) + " exchanges=" + counts + open;
  if (v.diverged)
    return "replay=mismatch index=" + std::to_string(v.index) + " line=" + std::to_string(v.line) +
           " expected=" + platform::Quoted(v.expected) + " came=" + platform::Quoted(v.came) +
           " exchanges=" + counts + open;
  if (v.used < v.total) return "replay=short exchanges=" + counts;
  return "replay=match exchanges=" + counts;
}

}  // namespace emu
