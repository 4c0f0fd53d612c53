// The report's forms: the terminal summary, CSV tables, one JSON object
// (doc/schema/report.schema.json) and one self-contained HTML page.
#pragma once

#include <string>
#include <string_view>

#include "report/figures.h"
#include "report/options.h"
#include "report/store.h"

namespace report {

struct Source {
  const Options& options;
  std::size_t records;
  const Malformed& malformed;
};

std::string Text(const Figures& f, const Source& s);
std::string Csv(const Figures& f, const Source& s);
std::string Json(const Figures& f, const Source& s);
std::string Html(const Figures& f, const Source& s);

// Text from outside (a serial, a tag, a label) for HTML and SVG: the
// terminal's escapes for controls and bytes that are not UTF-8, then
// & < > " ' as character references.
std::string HtmlText(std::string_view text);
// One CSV field: quoted when it needs it, and a text that a spreadsheet
// would take for a formula (= + - @ first) led by a '.
std::string CsvField(std::string_view text);
// UTC milliseconds as the journal writes them.
std::string UtcTime(std::int64_t ms);

}  // namespace report
