// fwupgrade-report: a line report over the run journals.
#include <chrono>
#include <exception>
#include <iostream>

#include "platform/atomic_file.h"
#include "report/database.h"
#include "report/figures.h"
#include "report/options.h"
#include "report/render.h"
#include "report/store.h"

// Exit status 2 means the command line was refused, 1 that reading, computing or writing failed,
// and 0 that the report or the help text was printed.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const auto parsed = report::ParseOptions(args);
  // The error is tested before help, so --help beside an unknown option still ends with status 2.
  if (!parsed.error.empty()) {
    std::cerr << "fwupgrade-report: " << parsed.error << "\n(fwupgrade-report --help says more)\n";
    return 2;
  }
  const report::Options& o = parsed.options;
  if (o.help) {
    std::cout << report::HelpText();
    return 0;
  }
  try {
    report::Store store;
    if (!o.db.empty()) {
      std::string error;
      if (!report::LoadDatabase(store, o.db, o, error)) {
        std::cerr << "fwupgrade-report: cannot read " << error << "\n";
        return 1;
      }
    }
    for (const auto& j : o.journals) {
      std::string error;
      if (!store.LoadFile(j, error)) {
        std::cerr << "fwupgrade-report: cannot read " << error << "\n";
        return 1;
      }
    }
    // --now replaces the system clock, which makes the judgement of boards in flight repeatable
    // over the same records.
    const auto now = o.nowMs ? *o.nowMs
                             : std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count();
    // Runs are built once all the input is loaded and before Compute, whose queries read them.
    store.BuildRuns(now);
    const auto figures = report::Compute(store, o);
    const report::Source source{o, store.Records(), store.malformed()};
    // The page comes in addition to the format on standard output and is written first; if that
    // fails, nothing is printed there.
    if (!o.htmlFile.empty()) {
      // Replaced whole through a temporary file of its own, so a reader
      // never sees half a page and no planted name is written through.
      if (!platform::ReplaceFileContents(o.htmlFile, report::Html(figures, source))) {
        std::cerr << "fwupgrade-report: cannot write " << o.htmlFile << "\n";
        return 1;
      }
    }
    switch (o.format) {
      case report::Format::Text:
        std::cout << report::Text(figures, source);
        break;
      case report::Format::Csv:
        std::cout << report::Csv(figures, source);
        break;
      case report::Format::Json:
        std::cout << report::Json(figures, source);
        break;
    }
    // Flushing first brings a failed write, say to a full disk, into the stream's state while the
    // exit status can still tell of it.
    std::cout.flush();
    return std::cout ? 0 : 1;
  } catch (const std::exception& e) {
    std::cerr << "fwupgrade-report: " << e.what() << "\n";
    return 1;
  }
}
