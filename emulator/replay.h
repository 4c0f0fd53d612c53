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

struct RecordedExchange {
  Direction direction = Direction::Get;
  std::uint8_t report = 0;
  std::size_t length = 0;
  std::vector<std::uint8_t> sent;      // a set's report
  Outcome outcome = Outcome::Ok;       // statuses the emulator cannot give read as Refused
  std::vector<std::uint8_t> received;  // a get's reply when it succeeded
  int line = 0;                        // in the recording, from 1
};

struct RecordedInterface {
  std::string path;  // as the program saw it
  bool hasAttributes = false;
  platform::HidAttributes attributes;
  bool hasDetails = false;
  platform::HidDetails details;
  bool opened = false;       // some open succeeded
  bool refusedOpen = false;  // opens were refused (no access) and none succeeded
  bool foundBusy = false;    // another program held it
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

  ScriptedAnswer Answer(Direction direction, const std::uint8_t* buf, std::size_t len) override;

  struct Verdict {
    bool diverged = false;  // strict: a request differed, or came after the end
    std::size_t index = 0;  // of the first that differed
    int line = 0;           // its recorded line; 0 past the end
    std::string expected, came;
    std::size_t used = 0;     // requests answered as recorded
    std::size_t total = 0;    // exchanges recorded
    std::size_t refused = 0;  // loose: requests with no recorded exchange
  };
  Verdict Result() const;

  // One report field set: "replay=match exchanges=412/412", or
  // "replay=mismatch index=I line=L expected="..." came="..."", or
  // "replay=short exchanges=100/412" (strict, fewer requests than
  // recorded), or "replay=loose answered=N refused=N".
  std::string ReportFields() const;

 private:
  mutable std::mutex m_mutex;
  const std::vector<RecordedExchange> m_exchanges;
  const bool m_loose;
  std::size_t m_next = 0;           // strict: the next expected exchange
  std::vector<std::size_t> m_turn;  // loose: per exchange, how often its kind was answered
  Verdict m_verdict;
};

}  // namespace emu
