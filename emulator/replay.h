// Replay of a recording (platform/hid_recording.h): the interfaces a
// program saw, and for each the exchanges it made, answered again with the
// recorded replies and statuses.
//
// Strict replay takes each interface's exchanges in the recorded order and
// compares every request with the next one recorded: direction, report ID,
// length and, for a set, every byte sent (a get sends only its report ID).
// The first request that differs is refused (EPIPE), and so is every later
// one: the controller's state after a different request is unknown. The
// verdict names the exchange: its index on the interface (from 0), its line
// in the recording, what was recorded and what came.
//
// Order is kept per interface, not across them: with --all each controller
// has a worker of its own, and the order between workers is the system's.
//
// An interface is known by its identity (VID, PID, version, serial, port)
// as the recording's interface line holds them; the emulated controller
// gets all of it, and requests reach the script of the recorded interface
// with the identity of the node they came to, whatever place the system
// lists it at. Each of the program's recorded opens names the identity it
// found; a request of an open whose identity is not the interface's is a
// pairing fault (the wrong recorded controller answering), told apart from
// a difference on the wire. A verdict reads "hid1 (serial S, port P), open
// 2 of 2: expected ..., came ...".
//
// Loose replay answers a request with the next recorded exchange of the
// same direction, report ID and length, whatever came before it, starting
// over at the first when they run out; a request with no such exchange is
// refused. It reuses a recording with another program or another image.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "emulator/controller_model.h"
#include "platform/hid.h"

namespace emu {

// Who an interface is. Fields a recording lacks stay unknown (has*).
struct RecordedIdentity {
  bool hasIds = false;
  std::uint16_t vendorId = 0, productId = 0, version = 0;
  bool hasDetails = false;
  std::string serial, port;

  // "serial S, port P" ("-" for an empty one).
  std::string Brief() const;
  // "5a3c:7c60 version 0100, serial S, port P".
  std::string Full() const;
};

// One of the program's recorded opens of an interface.
struct RecordedOpen {
  int line = 0;               // its open line, from 1
  RecordedIdentity identity;  // what the program learnt on that handle
};

struct RecordedExchange {
  Direction direction = Direction::Get;
  std::uint8_t report = 0;
  std::size_t length = 0;
  std::vector<std::uint8_t> sent;      // a set's report
  Outcome outcome = Outcome::Ok;       // statuses the emulator cannot give read as Refused
  std::vector<std::uint8_t> received;  // a get's reply when it succeeded
  int line = 0;                        // in the recording, from 1
  std::size_t open = 0;                // index of its open in RecordedInterface::opens
};

struct RecordedInterface {
  std::string path;  // as the program saw it
  bool hasAttributes = false;
  platform::HidAttributes attributes;
  bool hasDetails = false;
  platform::HidDetails details;
  bool opened = false;              // some open succeeded
  bool refusedOpen = false;         // opens were refused (no access) and none succeeded
  bool foundBusy = false;           // another program held it
  RecordedIdentity identity;        // the interface line's, else the first learnt
  std::vector<RecordedOpen> opens;  // the successful opens, in order
  std::vector<RecordedExchange> exchanges;

  // Whether a controller (a model answering reports) stands behind it: it
  // exchanged reports, declared feature reports, or was found busy (and so
  // never looked at). Otherwise it is a foreign interface that refuses all.
  bool IsController() const;
};

struct Recording {
  int schema = 0;
  std::string program, version, system;
  std::vector<RecordedInterface> interfaces;  // in the order the program first saw them
};

// Reads a whole recording. False with `error` naming the line when a line
// is not of the format, the schema is newer than this program reads, or a
// report goes to a handle that was never opened.
bool ParseRecording(std::string_view text, Recording& out, std::string& error);

// "set report=13 length=40 sent=0d00..." / "get report=2 length=8".
std::string DescribeRequest(Direction direction, const std::uint8_t* buf, std::size_t len);

// Answers one interface's requests from its recorded exchanges.
class ReplayScript final : public IAnswerSource {
 public:
  ReplayScript(std::vector<RecordedExchange> exchanges, bool loose);
  // Interface `name` ("hid1") of a recording, with its identity and opens.
  ReplayScript(const RecordedInterface& recorded, std::string name, bool loose);

  // The identity of the emulated interface this script answers; its port
  // is compared only with `portCarried` (the emulator could give it the
  // recorded one). Until called, the recorded identity.
  void SetInterface(const RecordedIdentity& actual, bool portCarried);
  const RecordedIdentity& Recorded() const { return m_recorded; }

  ScriptedAnswer Answer(Direction direction, const std::uint8_t* buf, std::size_t len) override;

  struct Verdict {
    bool diverged = false;  // strict: a request differed, or came after the end
    std::size_t index = 0;  // of the first that differed
    int line = 0;           // its recorded line; 0 past the end
    std::string expected, came;
    std::size_t used = 0;     // requests answered as recorded
    std::size_t total = 0;    // exchanges recorded
    std::size_t refused = 0;  // loose: requests with no recorded exchange
    bool pairing = false;     // strict: the open's identity is not the interface's
    std::size_t open = 0;     // of the exchange that differed, from 1 (0: opens unknown)
    std::size_t opens = 0;    // recorded opens
    std::string text;         // the verdict as a sentence; empty while it matches
  };
  Verdict Result() const;

  // One report field set: "replay=match exchanges=412/412", or
  // "replay=mismatch index=I line=L expected="..." came="..."", or
  // "replay=short exchanges=100/412" (strict, fewer requests than
  // recorded), or "replay=loose answered=N refused=N"; a pairing fault
  // is "replay=pairing index=I line=L ...". Where the opens are known,
  // open=K/N follows.
  std::string ReportFields() const;

 private:
  void DivergeLocked(std::size_t index, int line, std::string expected, std::string came, bool pairing);
  // The identity fault of open `open` with the interface, or "".
  std::string IdentityFaultLocked(std::size_t open) const;

  mutable std::mutex m_mutex;
  const std::vector<RecordedExchange> m_exchanges;
  const bool m_loose;
  const std::string m_name;
  const RecordedIdentity m_recorded;
  const std::vector<RecordedOpen> m_opens;
  RecordedIdentity m_actual;
  bool m_portCarried = true;
  std::size_t m_checkedOpens = 0;   // opens whose identity was checked
  std::size_t m_next = 0;           // strict: the next expected exchange
  std::vector<std::size_t> m_turn;  // loose: per exchange, how often its kind was answered
  Verdict m_verdict;
};

}  // namespace emu
