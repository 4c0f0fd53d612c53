// --list: every accepted controller, identified under its lock and released
// at once (a controller another program is writing is shown busy and sent
// nothing), up to 16 at a time, from its identity reports alone (nothing
// listed comes from the configuration block, so it is not read), and the accepted ones this user may not
// open, with what to do; each with its USB serial, port and fixture slot,
// in the system's order.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "cli/commands.h"
#include "cli/report.h"
#include "device/device.h"
#include "device/discovery.h"
#include "flow/record.h"
#include "flow/selection.h"
#include "flow/steps.h"
#include "platform/hid_recorder.h"

namespace cli {

namespace {

// How many controllers a listing identifies at once: each identification
// is mostly waiting on its controller, so a fixture of 48 takes about three
// identifications' time, and a listing never opens more than this many
// controllers together.
constexpr int kListAtOnce = 16;

// Identifies records[0..count) on up to kListAtOnce threads, each
// controller under its own lock from before its first report to its close,
// released at once (a listing writes nothing). The results in the records'
// order. Where no thread can be had, the rest are identified on this one.
std::vector<flow::StartResult> IdentifyAll(CDevice* records, int count) {
  std::vector<flow::StartResult> starts(static_cast<std::size_t>(count));
  std::atomic<int> next{0};
  auto work = [&] {
    for (int i; (i = next.fetch_add(1)) < count;) {
      flow::ControllerLock lock;
      starts[static_cast<std::size_t>(i)] = flow::IdentifyController(records[i], lock, false, false);
    }
  };
  std::vector<std::thread> threads;
  for (int t = 1; t < std::min(count, kListAtOnce); ++t) {
    try {
      threads.emplace_back(work);
    } catch (const std::system_error&) {
      break;
    }
  }
  work();
  for (std::thread& t : threads) t.join();
  return starts;
}

}  // namespace

int ListControllers(const CliOptions& options, const Streams& io) {
  // No result line: a listing writes nothing, and a signal simply ends it
  // (exit 1). Whoever claims the output first prints the one JSON object.
  std::atomic<bool> claimed{false};
  SignalWatch watch(
      [io, &options, &claimed](platform::StopSignal signal) {
        if (!claimed.exchange(true) && options.json) {
          const std::string name = platform::SignalName(signal);
          fw::JsonObject o;
          o.String("result", "fail")
              .Int("exit_code", flow::ExitStatusOf(flow::Error::Interrupted))
              .String("message", "Interrupted by " + name + " before the listing ended")
              .String("error", flow::CodeOf(flow::Error::Interrupted))
              .String("detail", name);
          Put(io.out, Document(o).Text() + "\n");
        }
        std::fflush(io.out);
        platform::FlushHidRecording();
        std::_Exit(flow::ExitStatusOf(flow::Error::Interrupted));
      },
      io.err);
  const StationSettings station = StationOf(io.err);
  auto records = std::make_unique<CDevice[]>(flow::kMaxControllers);
  const int count = FindControllers(records.get(), flow::kMaxControllers);
  const std::vector<flow::Inaccessible> inaccessible = flow::FindInaccessibleControllers();
  const std::vector<flow::StartResult> starts = IdentifyAll(records.get(), count);
  std::vector<RunController> found;
  std::string lockNotes;  // what keeps the locks that could not be taken
  for (int i = 0; i < count; ++i) {
    const flow::StartResult& start = starts[static_cast<std::size_t>(i)];
    found.push_back(flow::ControllerOf(records[i], &start, &station.slotMap));
    if (start.outcome.failure == flow::Failure::LockFailed)
      lockNotes += Printable(records[i].m_strDevicePath) + ": " + Printable(start.lockProblem) + "\n";
  }
  for (const flow::Inaccessible& n : inaccessible)
    found.push_back(flow::ListedControllerOf(n, &station.slotMap));
  std::string text = ListText(found);
  if (count >= flow::kMaxControllers) text += StoppedNote();
  text += lockNotes;
  for (const flow::Inaccessible& n : inaccessible)
    text += Printable(n.path) + ": " + flow::AccessAdvice(n.status) + "\n";
  if (claimed.exchange(true))
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));  // a stop signal is ending the process
  if (options.json) {
    Put(io.err, text);
    Put(io.out, Document(fw::JsonObject().Int("exit_code", 0).Members(ListJson(found))).Text() + "\n");
  } else {
    Put(io.out, text);
  }
  return 0;
}

}  // namespace cli
