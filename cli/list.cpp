// --list: every accepted controller, identified under its lock and released
// at once (a controller another program is writing is shown busy and sent
// nothing), up to 16 at a time, from its identity reports alone (nothing
// listed comes from the configuration block, so it is not read), and the accepted ones this user may not
// open, with what to do; each with its USB serial, port and fixture slot,
// in the system's order.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "cli/commands.h"
#include "cli/report.h"
#include "device/device.h"
#include "flow/record.h"
#include "flow/survey.h"
#include "platform/hid_recorder.h"

namespace cli {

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
  const flow::Survey survey = flow::SurveyControllers();
  const CDevice* records = survey.records.get();
  const int count = survey.count;
  const std::vector<flow::Inaccessible>& inaccessible = survey.inaccessible;
  const std::vector<flow::StartResult>& starts = survey.starts;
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
