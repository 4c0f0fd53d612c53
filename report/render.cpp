/*
 * Turns the computed Figures and their Source into one string per output form: a terminal summary,
 * CSV tables, a JSON object or an HTML page. None of these functions reads a file, prints or
 * changes the figures, and they can be called in any order. Text taken from records or options
 * goes through a step of its own form on the way out: Printable or Quoted for the terminal,
 * CsvField for CSV, HtmlText for the page, JsonObject for JSON. Small helpers such as Fixed,
 * Percent and UtcTime are shared, so a change to one shows in several forms.
 */
#include "report/render.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>

#include "platform/json.h"
#include "platform/text.h"
#include "report/database.h"

namespace report {

namespace {

std::string Fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

// 19 of 20 gives "95.0 %". A whole of 0 has no rate, so a dash stands in place of a division by
// zero.
std::string Percent(std::int64_t part, std::int64_t whole) {
  return whole ? Fixed(100.0 * static_cast<double>(part) / static_cast<double>(whole), 1) + " %" : "-";
}

// Four decimals would show 0.00004 as 0.0000, so values below 0.001 use scientific form: 4.00e-05.
std::string Pval(double p) {
  char buf[32];
  std::snprintf(buf, sizeof buf, p < 0.001 ? "%.2e" : "%.4f", p);
  return buf;
}

// Widths are counted with TextColumns, not in bytes, so that columns line up for text beyond
// ASCII. A string already wider than w is returned whole, not cut.
std::string Pad(const std::string& s, std::size_t w) {
  const std::size_t cols = platform::TextColumns(s);
  return cols >= w ? s : s + std::string(w - cols, ' ');
}

std::string WindowText(const Options& o) {
  std::string w = o.sinceMs ? "from " + UtcTime(*o.sinceMs) : "from the first record";
  w += o.untilMs ? " until " + UtcTime(*o.untilMs) : " to the last";
  return w;
}

// The result begins with a space, also for none, so callers write "filters:" without one.
std::string FilterText(const Options& o) {
  std::string f;
  auto add = [&](const std::string& k, const std::optional<std::string>& v) {
    if (v) f += " " + k + "=" + platform::Quoted(*v);
  };
  add("station", o.station);
  add("slot", o.slot);
  add("serial", o.serial);
  for (const auto& [k, v] : o.tags) f += " tag " + k + "=" + platform::Quoted(v);
  return f.empty() ? " none" : f;
}

void YieldTable(std::ostringstream& out, const std::string& title, const std::vector<Yield>& rows) {
  std::size_t w = title.size();
  // Measured on the Printable form because that is what the rows print.
  for (const auto& r : rows) w = std::max(w, platform::TextColumns(platform::Printable(r.key)));
  out << "\n" << Pad(title, w) << "  attempted  passed  failed  skipped  half-written  yield\n";
  for (const auto& r : rows) {
    // Room for five 64-bit numbers of at most 20 characters plus 12 spaces, 112 in all. The field
    // widths equal the lengths of the heading's words, so both lines have to change together.
    char nums[128];
    std::snprintf(nums, sizeof nums, "  %9lld  %6lld  %6lld  %7lld  %12lld  ", (long long)r.attempted,
                  (long long)r.passed, (long long)r.failed, (long long)r.skipped, (long long)r.halfWritten);
    out << Pad(platform::Printable(r.key), w) << nums << Percent(r.passed, r.attempted) << "\n";
  }
}

// "N records of 2 journal(s)" or "N records from the database ...".
std::string RecordsText(const Source& s) {
  // A filled db marks the database as the source here and in the functions below. The connection
  // string is printed as given, which relies on ParseOptions having put it through
  // DatabaseRefusal; another way of filling db needs the same step.
  if (!s.options.db.empty()) {
    return std::to_string(s.records) + " records from the database " + s.options.db + " (table " +
           kDatabaseTable + ")";
  }
  return std::to_string(s.records) + " records of " + std::to_string(s.options.journals.size()) +
         " journal(s)";
}

std::string TrustText(const Source& s) { return s.options.db.empty() ? JournalTrust() : DatabaseTrust(); }

}  // namespace

// The reverse of DaysFromCivil, with the day count split back into era, year from March, month and
// day. Day 0 becomes 719468, then era 4 and doe 135080, yoe 369, doy 306, mp 10: day 1, month 1
// and, after the step for January and February, year 1970.
std::string UtcTime(std::int64_t ms) {
  // Plain division would round toward zero, so times before 1970 are rounded down by hand. For ms
  // = -1 secs is -1 and milli 999, days is -1 and rem 86399: 1969-12-31T23:59:59.999Z.
  std::int64_t secs = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
  const int milli = static_cast<int>(ms - secs * 1000);
  std::int64_t days = secs >= 0 ? secs / 86400 : -((-secs + 86399) / 86400);
  std::int64_t rem = secs - days * 86400;
  // civil_from_days
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(days - era * 146097);
  // The terms take out the leap days gathered so far before dividing by 365; the last one keeps
  // the era's final day, doe 146096, in year 399 and not in 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  // mp counts from March as 0, so 10 and 11 are January and February and belong to the next
  // calendar year.
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02d:%02d:%02d.%03dZ", (long long)y, m, d,
                (int)(rem / 3600), (int)(rem % 3600 / 60), (int)(rem % 60), milli);
  return buf;
}

std::string Text(const Figures& f, const Source& s) {
  std::ostringstream out;
  out << "fwupgrade-report: " << platform::Printable(RecordsText(s)) << ", " << WindowText(s.options)
      << "; filters:" << FilterText(s.options) << "\n";
  out << "Source: " << TrustText(s) << "\n";
  if (s.malformed.count) {
    out << "Malformed lines skipped: " << s.malformed.count << "\n";
    for (const auto& m : s.malformed.first) out << "  " << platform::Printable(m) << "\n";
  }
  const Yield& t = f.total;
  out << "\nBoards attempted " << t.attempted << ": passed " << t.passed << ", failed " << t.failed
      << ", skipped " << t.skipped << ", half-written " << t.halfWritten << "; yield "
      << Percent(t.passed, t.attempted);
  if (f.inFlight) out << " (" << f.inFlight << " still in flight, not counted)";
  out << "\n";
  YieldTable(out, "Station", f.byStation);
  YieldTable(out, "Station / slot", f.bySlot);
  YieldTable(out, "Operator", f.byUser);
  YieldTable(out, "Hour (local)", f.byHour);
  YieldTable(out, "Image", f.byImage);

  out << "\nFailures by error code\n";
  if (f.pareto.empty()) out << "  none\n";
  for (const auto& e : f.pareto) {
    out << "  " << Pad(platform::Printable(e.error), 22) << " " << e.count << "  (cumulative "
        << Fixed(e.cumulativePercent, 1) << " %)\n";
  }
  out << "\nWhere writes broke (\"packet N of M\", tenths of the image): " << f.breaksTotal << " writes\n";
  for (const auto& b : f.breaks) {
    if (f.breaksTotal) {
      out << "  " << Pad(std::to_string(b.fromPercent) + "-" + std::to_string(b.toPercent) + " %", 9) << " "
          << b.count << "\n";
    }
  }
  out << "\nSlots that fail more than the rest of their station (Fisher's exact test, one-sided, Holm over "
      << f.slots.size() << " slots, alpha " << Fixed(kAlpha, 2) << ")\n";
  bool any = false;
  // Unflagged slots are skipped, yet the heading counts them, because Holm's correction depends on
  // how many slots were compared.
  for (const auto& sl : f.slots) {
    if (!sl.flagged) continue;
    any = true;
    out << "  FLAGGED " << platform::Printable(sl.station) << " / " << platform::Printable(sl.slot) << ": "
        << sl.fails << " of " << sl.attempts << " failed (" << Percent(sl.fails, sl.attempts) << ") against "
        << sl.restFails << " of " << sl.restAttempts << " (" << Percent(sl.restFails, sl.restAttempts)
        << "), p " << Pval(sl.p) << ", Holm " << Pval(sl.pHolm) << "\n";
  }
  if (!any) out << "  none flagged\n";

  out << "\nFirmware before -> after, per image\n";
  for (const auto& fw : f.firmware) {
    // The image is cut to its first 12 characters here and in Html; Csv and Json carry it whole. A
    // shorter string is left as it is.
    out << "  " << platform::Printable(fw.image.substr(0, 12)) << " " << platform::Printable(fw.before)
        << " -> " << platform::Printable(fw.imageFirmware) << ": " << fw.runs << " runs, " << fw.passed
        << " passed\n";
  }
  out << "Boards still on an older version: " << f.older.size() << "\n";
  // The terminal shows the first few; CSV, JSON and the page list all.
  constexpr std::size_t kOlderShown = 20;
  for (std::size_t i = 0; i < f.older.size() && i < kOlderShown; ++i) {
    const auto& b = f.older[i];
    out << "  " << platform::Printable(b.serial) << " (" << platform::Printable(b.product)
        << "): " << platform::Printable(b.current) << ", newest " << platform::Printable(b.newest) << "\n";
  }
  if (f.older.size() > kOlderShown)
    out << "  ... and " << f.older.size() - kOlderShown << " more (--csv, --json)\n";
  out << "\nThroughput: ";
  // One optional is tested for four: passedPerHour, firstMs and lastMs are read unchecked, so
  // Compute has to set them whenever it sets attemptedPerHour.
  if (f.attemptedPerHour) {
    out << Fixed(*f.passedPerHour, 1) << " boards passed per hour, " << Fixed(*f.attemptedPerHour, 1)
        << " attempted, " << UtcTime(*f.firstMs) << " to " << UtcTime(*f.lastMs) << "\n";
  } else {
    out << "- (the runs span less than a minute)\n";
  }
  out << "Write durations: ";
  // With no writes, min, median and max may still hold their default 0, which would read as
  // measured times.
  if (f.writes.count) {
    out << f.writes.count << " writes, min " << Fixed(f.writes.min, 3) << " s, median "
        << Fixed(f.writes.median, 3) << " s, max " << Fixed(f.writes.max, 3) << " s\n";
  } else {
    out << "none\n";
  }
  return out.str();
}

// A leading =, +, -, @, tab or carriage return can make a spreadsheet run the field as a formula,
// so an apostrophe goes in front. That changes the value (-3 becomes '-3), so numeric columns are
// written without this function and a program reading the file must expect it.
std::string CsvField(std::string_view text) {
  std::string v(text);
  if (!v.empty() &&
      (v[0] == '=' || v[0] == '+' || v[0] == '-' || v[0] == '@' || v[0] == '\t' || v[0] == '\r')) {
    v = "'" + v;
  }
  // Quoting comes after the apostrophe, which puts it inside the quotes: =1+1,2 becomes "'=1+1,2".
  // Inner quotes are doubled: a"b becomes "a""b".
  if (v.find_first_of(",\"\r\n") == std::string::npos) return v;
  std::string q = "\"";
  for (char c : v) {
    q += c;
    if (c == '"') q += '"';
  }
  return q + "\"";
}

// Several tables with different columns share one output; a blank line parts them, and the first
// column of each row names its table. Headings and rows are written by separate statements, so a
// new column has to go into both at the same place.
std::string Csv(const Figures& f, const Source& s) {
  std::ostringstream out;
  auto yield = [&](const std::string& table, const std::vector<Yield>& rows) {
    out << "table,key,attempted,passed,failed,skipped,half_written\n";
    for (const auto& r : rows) {
      out << table << "," << CsvField(r.key) << "," << r.attempted << "," << r.passed << "," << r.failed
          << "," << r.skipped << "," << r.halfWritten << "\n";
    }
    // The yield tables end with their blank line, so the next heading, the one for errors, starts
    // without a line break while the later ones begin with it.
    out << "\n";
  };
  yield("total", {f.total});
  yield("station", f.byStation);
  yield("slot", f.bySlot);
  yield("operator", f.byUser);
  yield("hour", f.byHour);
  yield("image", f.byImage);
  out << "table,error,count,cumulative_percent\n";
  for (const auto& e : f.pareto)
    out << "pareto," << CsvField(e.error) << "," << e.count << "," << Fixed(e.cumulativePercent, 1) << "\n";
  out << "\ntable,from_percent,to_percent,count\n";
  for (const auto& b : f.breaks)
    out << "break," << b.fromPercent << "," << b.toPercent << "," << b.count << "\n";
  out << "\ntable,station,slot,attempts,fails,rest_attempts,rest_fails,p,p_holm,flagged\n";
  // Slots that were compared but not flagged are listed too, unlike in Text.
  for (const auto& t : f.slots) {
    out << "slot_test," << CsvField(t.station) << "," << CsvField(t.slot) << "," << t.attempts << ","
        << t.fails << "," << t.restAttempts << "," << t.restFails << "," << Pval(t.p) << "," << Pval(t.pHolm)
        << "," << (t.flagged ? "yes" : "no") << "\n";
  }
  out << "\ntable,image_sha256,image_firmware,before,runs,passed\n";
  for (const auto& fw : f.firmware) {
    out << "firmware," << CsvField(fw.image) << "," << CsvField(fw.imageFirmware) << ","
        << CsvField(fw.before) << "," << fw.runs << "," << fw.passed << "\n";
  }
  out << "\ntable,serial,product,current,newest\n";
  for (const auto& b : f.older) {
    out << "older," << CsvField(b.serial) << "," << CsvField(b.product) << "," << CsvField(b.current) << ","
        << CsvField(b.newest) << "\n";
  }
  out << "\ntable,records,malformed,in_flight,passed_per_hour,writes,write_min_s,write_median_s,write_max_"
         "s\n";
  // A rate or duration that does not exist leaves its field empty; the commas stay, so the row
  // keeps its nine columns and empty is not taken for 0.
  out << "summary," << s.records << "," << s.malformed.count << "," << f.inFlight << ","
      << (f.passedPerHour ? Fixed(*f.passedPerHour, 2) : "") << "," << f.writes.count << ","
      << (f.writes.count ? Fixed(f.writes.min, 3) : "") << ","
      << (f.writes.count ? Fixed(f.writes.median, 3) : "") << ","
      << (f.writes.count ? Fixed(f.writes.max, 3) : "") << "\n";
  out << "\ntable,kind,database,trust\n";
  out << "source," << (s.options.db.empty() ? "journal" : "postgresql") << "," << CsvField(s.options.db)
      << "," << CsvField(TrustText(s)) << "\n";
  return out.str();
}

namespace {

fw::JsonObject YieldJson(const Yield& y) {
  fw::JsonObject o;
  o.String("key", y.key)
      .Int("attempted", y.attempted)
      .Int("passed", y.passed)
      .Int("failed", y.failed)
      .Int("skipped", y.skipped)
      .Int("half_written", y.halfWritten);
  return o;
}

std::vector<fw::JsonObject> YieldsJson(const std::vector<Yield>& rows) {
  std::vector<fw::JsonObject> out;
  for (const auto& r : rows) out.push_back(YieldJson(r));
  return out;
}

// A missing time is written as null under its key, so a reader finds the key either way.
void OptionalTime(fw::JsonObject& o, std::string_view key, const std::optional<std::int64_t>& ms) {
  if (ms) {
    o.String(key, UtcTime(*ms));
  } else {
    o.Null(key);
  }
}

// null means the filter was not given; a filter given as an empty string comes out as "".
void OptionalString(fw::JsonObject& o, std::string_view key, const std::optional<std::string>& v) {
  if (v) {
    o.String(key, *v);
  } else {
    o.Null(key);
  }
}

}  // namespace

// The help text names doc/schema/report.schema.json for this object, so keys and types changed
// here have to be changed there. Yields carry their counts without a percentage, which a reader
// can work out as passed over attempted.
std::string Json(const Figures& f, const Source& s) {
  fw::JsonObject root;
  root.Int("schema", 1);
  std::vector<fw::JsonObject> journals;
  // Stays empty when the records came from the database, since ParseOptions refuses both sources
  // at once.
  for (const auto& j : s.options.journals) journals.push_back(fw::JsonObject().String("path", j));
  root.Array("journals", journals);
  fw::JsonObject source;
  source.String("kind", s.options.db.empty() ? "journal" : "postgresql");
  if (s.options.db.empty()) {
    source.Null("database");
  } else {
    source.String("database", s.options.db);
  }
  source.String("trust", TrustText(s));
  root.Object("source", source);
  fw::JsonObject window;
  OptionalTime(window, "since", s.options.sinceMs);
  OptionalTime(window, "until", s.options.untilMs);
  root.Object("window", window);
  fw::JsonObject filters;
  OptionalString(filters, "station", s.options.station);
  OptionalString(filters, "slot", s.options.slot);
  OptionalString(filters, "serial", s.options.serial);
  std::vector<fw::JsonObject> tags;
  // A list of pairs and not an object, because --tag may be repeated with the same key and JSON
  // readers commonly keep one value per name.
  for (const auto& [k, v] : s.options.tags)
    tags.push_back(fw::JsonObject().String("key", k).String("value", v));
  filters.Array("tags", tags);
  root.Object("filters", filters);
  root.Int("records", static_cast<std::int64_t>(s.records));
  std::vector<fw::JsonObject> first;
  for (const auto& m : s.malformed.first) first.push_back(fw::JsonObject().String("where", m));
  root.Object(
      "malformed",
      fw::JsonObject().Int("count", static_cast<std::int64_t>(s.malformed.count)).Array("first", first));
  root.Object("total", YieldJson(f.total));
  root.Int("in_flight", f.inFlight);
  root.Object("yield", fw::JsonObject()
                           .Array("station", YieldsJson(f.byStation))
                           .Array("slot", YieldsJson(f.bySlot))
                           .Array("operator", YieldsJson(f.byUser))
                           .Array("hour", YieldsJson(f.byHour))
                           .Array("image", YieldsJson(f.byImage)));
  std::vector<fw::JsonObject> pareto;
  for (const auto& e : f.pareto) {
    pareto.push_back(fw::JsonObject()
                         .String("error", e.error)
                         .Int("count", e.count)
                         .Number("cumulative_percent", e.cumulativePercent, 1));
  }
  root.Array("pareto", pareto);
  std::vector<fw::JsonObject> breaks;
  for (const auto& b : f.breaks) {
    breaks.push_back(fw::JsonObject()
                         .Int("from_percent", b.fromPercent)
                         .Int("to_percent", b.toPercent)
                         .Int("count", b.count));
  }
  root.Array("write_breaks", breaks);
  std::vector<fw::JsonObject> slots;
  for (const auto& t : f.slots) {
    fw::JsonObject o;
    o.String("station", t.station)
        .String("slot", t.slot)
        .Int("attempts", t.attempts)
        .Int("fails", t.fails)
        .Int("rest_attempts", t.restAttempts)
        .Int("rest_fails", t.restFails)
        .Number("p", t.p, 15)
        .Number("p_holm", t.pHolm, 15)
        .Bool("flagged", t.flagged);
    slots.push_back(o);
  }
  root.Object("slot_test", fw::JsonObject()
                               .String("test", "fisher_exact_one_sided")
                               .String("correction", "holm")
                               .Number("alpha", kAlpha, 2)
                               .Array("slots", slots));
  std::vector<fw::JsonObject> fws;
  for (const auto& x : f.firmware) {
    fws.push_back(fw::JsonObject()
                      .String("image_sha256", x.image)
                      .String("image_firmware", x.imageFirmware)
                      .String("before", x.before)
                      .Int("runs", x.runs)
                      .Int("passed", x.passed));
  }
  root.Array("firmware", fws);
  std::vector<fw::JsonObject> older;
  for (const auto& b : f.older) {
    older.push_back(fw::JsonObject()
                        .String("serial", b.serial)
                        .String("product", b.product)
                        .String("current", b.current)
                        .String("newest", b.newest));
  }
  root.Array("older_boards", older);
  fw::JsonObject tp;
  OptionalTime(tp, "first", f.firstMs);
  OptionalTime(tp, "last", f.lastMs);
  if (f.passedPerHour) {
    tp.Number("passed_per_hour", *f.passedPerHour, 3).Number("attempted_per_hour", *f.attemptedPerHour, 3);
  } else {
    tp.Null("passed_per_hour").Null("attempted_per_hour");
  }
  root.Object("throughput", tp);
  fw::JsonObject wd;
  wd.Int("count", f.writes.count);
  if (f.writes.count) {
    wd.Number("min_s", f.writes.min, 3)
        .Number("median_s", f.writes.median, 3)
        .Number("max_s", f.writes.max, 3);
  } else {
    wd.Null("min_s").Null("median_s").Null("max_s");
  }
  root.Object("write_durations", wd);
  return root.Text() + "\n";
}

// Printable runs before the escaping, so it sees the text as it came and not the entities added
// here. One pass over the characters keeps the & of a new entity from being escaped again: a & b
// becomes a &amp; b. Both quote marks are replaced as well, which lets the result stand in an
// attribute value.
std::string HtmlText(std::string_view text) {
  const std::string p = platform::Printable(text);
  std::string out;
  out.reserve(p.size());
  for (char c : p) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

namespace {

// One row of a chart: value sets the length of the bar, in the unit of the scale passed with it,
// note is the text at its end, and mark picks the second colour.
struct Bar {
  std::string label;
  double value;
  std::string note;
  bool mark = false;
};

// Horizontal bars, one per row, drawn to the largest value (or `scale`).
std::string HorizontalBars(const std::string& title, const std::vector<Bar>& bars, double scale) {
  // Sizes in pixels: labels end left of x = 240, bars take up to 360, and the last 170 are for
  // notes. The height is 20 per row plus 30.
  const int rowH = 20, labelW = 240, barW = 360, noteW = 170;
  const int h = rowH * static_cast<int>(bars.size()) + 30;
  // scale is the least value the full width stands for, not a limit. With 100 a value of 95 is
  // drawn 342 wide; with 0 the largest value fills the width.
  double top = scale;
  for (const auto& b : bars) top = std::max(top, b.value);
  std::ostringstream o;
  o << "<svg role=\"img\" width=\"" << labelW + barW + noteW << "\" height=\"" << h << "\"><title>"
    << HtmlText(title) << "</title>";
  int y = 24;
  for (const auto& b : bars) {
    const double w = top > 0 ? b.value / top * barW : 0;
    o << "<text x=\"" << labelW - 6 << "\" y=\"" << y + 14 << "\" text-anchor=\"end\">" << HtmlText(b.label)
      << "</text><rect x=\"" << labelW << "\" y=\"" << y + 2 << "\" width=\"" << Fixed(w, 1) << "\" height=\""
      << rowH - 4 << "\" class=\"" << (b.mark ? "bar mark" : "bar") << "\"/><text x=\""
      << Fixed(labelW + w, 1) << "\" dx=\"4\" y=\"" << y + 14 << "\">" << HtmlText(b.note) << "</text>";
    y += rowH;
  }
  o << "</svg>";
  return o.str();
}

// Columns are scaled to the fullest bin, so heights compare bins within one page, not between
// pages; the count above each column gives the number.
std::string Histogram(const std::vector<PacketBin>& bins) {
  const int colW = 48, plotH = 160, w = colW * static_cast<int>(bins.size()) + 20, h = plotH + 50;
  std::int64_t top = 0;
  for (const auto& b : bins) top = std::max(top, b.count);
  std::ostringstream o;
  o << "<svg role=\"img\" width=\"" << w << "\" height=\"" << h << "\"><title>Where writes broke</title>";
  int x = 10;
  for (const auto& b : bins) {
    // Bins that are all empty give top 0 and flat columns in place of a division by zero.
    const double bh = top ? static_cast<double>(b.count) / static_cast<double>(top) * plotH : 0;
    // SVG's y grows downward, so a column starts at 10 + 160 - bh to stand on the line y = 170.
    // The fullest one starts at 10, with its count at 6 and the label at 188.
    o << "<rect x=\"" << x + 4 << "\" y=\"" << Fixed(10 + plotH - bh, 1) << "\" width=\"" << colW - 8
      << "\" height=\"" << Fixed(bh, 1) << "\" class=\"bar\"/><text x=\"" << x + colW / 2 << "\" y=\""
      << Fixed(6 + plotH - bh, 1) << "\" text-anchor=\"middle\">" << b.count << "</text><text x=\""
      << x + colW / 2 << "\" y=\"" << plotH + 28 << "\" text-anchor=\"middle\">" << b.fromPercent << "-"
      << b.toPercent << "%</text>";
    x += colW;
  }
  o << "</svg>";
  return o.str();
}

void HtmlYield(std::ostringstream& o, const std::string& title, const std::vector<Yield>& rows) {
  o << "<h3>" << HtmlText(title)
    << "</h3><table><tr><th></th><th>attempted</th><th>passed</th><th>failed</th>"
       "<th>skipped</th><th>half-written</th><th>yield</th></tr>";
  for (const auto& r : rows) {
    o << "<tr><td>" << HtmlText(r.key) << "</td><td>" << r.attempted << "</td><td>" << r.passed << "</td><td>"
      << r.failed << "</td><td>" << r.skipped << "</td><td>" << r.halfWritten << "</td><td>"
      << HtmlText(Percent(r.passed, r.attempted)) << "</td></tr>";
  }
  o << "</table>";
}

}  // namespace

// Styles and charts are written inline, so the page loads nothing else. Strings from records or
// options have to pass through HtmlText on the way in; what goes in bare is fixed text, numbers
// and formatted times.
std::string Html(const Figures& f, const Source& s) {
  std::ostringstream o;
  o << "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>fwupgrade line report</title>"
       "<style>body{font:13px sans-serif;margin:1.5em;color:#111}table{border-collapse:collapse;margin:.5em "
       "0}"
       "td,th{border:1px solid #bbb;padding:2px 6px;text-align:right}td:first-child{text-align:left}"
       "svg text{font:11px sans-serif;fill:#111}.bar{fill:#4a78b0}.mark{fill:#c0392b}.flag{color:#c0392b;"
       "font-weight:bold}section{page-break-inside:avoid}@media print{body{margin:0}}</style></head><body>\n";
  o << "<h1>fwupgrade line report</h1><p>" << HtmlText(RecordsText(s)) << ", "
    << HtmlText(WindowText(s.options)) << "; filters:" << HtmlText(FilterText(s.options))
    << "</p><p>Source: " << HtmlText(TrustText(s)) << "</p>";
  if (s.malformed.count) {
    o << "<p>Malformed lines skipped: " << s.malformed.count << "</p><ul>";
    for (const auto& m : s.malformed.first) o << "<li>" << HtmlText(m) << "</li>";
    o << "</ul>";
  }
  const Yield& t = f.total;
  o << "<section><h2>Yield</h2><p>Boards attempted " << t.attempted << ": passed " << t.passed << ", failed "
    << t.failed << ", skipped " << t.skipped << ", half-written " << t.halfWritten << "; yield "
    << HtmlText(Percent(t.passed, t.attempted))
    << (f.inFlight ? " (" + std::to_string(f.inFlight) + " still in flight)" : "") << "</p>";
  std::vector<Bar> slotBars;
  for (const auto& y : f.bySlot) {
    bool mark = false;
    // Slots are matched by the text of their key, so Compute must build bySlot keys as station, "
    // / ", slot. With another form no bar would be marked and nothing would report it.
    for (const auto& sl : f.slots) mark = mark || (sl.flagged && sl.station + " / " + sl.slot == y.key);
    const double pct =
        y.attempted ? 100.0 * static_cast<double>(y.passed) / static_cast<double>(y.attempted) : 0;
    slotBars.push_back({y.key, pct, Percent(y.passed, y.attempted) + (mark ? " flagged" : ""), mark});
  }
  // A scale of 100 makes the full width mean 100 %, even when the best slot stays below it.
  o << "<h3>Yield per slot</h3>" << HorizontalBars("Yield per slot", slotBars, 100);
  HtmlYield(o, "Station", f.byStation);
  HtmlYield(o, "Station / slot", f.bySlot);
  HtmlYield(o, "Operator", f.byUser);
  HtmlYield(o, "Hour (local)", f.byHour);
  HtmlYield(o, "Image", f.byImage);
  o << "</section><section><h2>Failures by error code</h2>";
  std::vector<Bar> pareto;
  for (const auto& e : f.pareto) {
    pareto.push_back({e.error, static_cast<double>(e.count),
                      std::to_string(e.count) + " (cum. " + Fixed(e.cumulativePercent, 1) + " %)"});
  }
  // Counts have no natural maximum, so the scale of 0 lets the largest one fill the width. Without
  // errors an empty chart is replaced by a word.
  o << (pareto.empty() ? "<p>none</p>" : HorizontalBars("Failures by error code", pareto, 0));
  o << "<h3>Where writes broke (packet N of M, tenths of the image): " << f.breaksTotal << " writes</h3>"
    << Histogram(f.breaks) << "</section>";
  o << "<section><h2>Suspect slots</h2><p>Each slot's failures against the rest of its station's: Fisher's "
       "exact "
       "test, one-sided, Holm's correction over "
    << f.slots.size() << " slots, alpha " << Fixed(kAlpha, 2)
    << ".</p><table><tr><th>station / slot</th><th>fails</th><th>attempts</th><th>rest fails</th><th>rest "
       "attempts</th><th>p</th><th>Holm</th><th></th></tr>";
  for (const auto& sl : f.slots) {
    o << "<tr" << (sl.flagged ? " class=\"flag\"" : "") << "><td>" << HtmlText(sl.station + " / " + sl.slot)
      << "</td><td>" << sl.fails << "</td><td>" << sl.attempts << "</td><td>" << sl.restFails << "</td><td>"
      << sl.restAttempts << "</td><td>" << Pval(sl.p) << "</td><td>" << Pval(sl.pHolm) << "</td><td>"
      << (sl.flagged ? "FLAGGED" : "") << "</td></tr>";
  }
  o << "</table></section><section><h2>Firmware</h2><table><tr><th>image</th><th>before</th><th>after</th>"
       "<th>runs</th><th>passed</th></tr>";
  for (const auto& x : f.firmware) {
    o << "<tr><td>" << HtmlText(x.image.substr(0, 12)) << "</td><td>" << HtmlText(x.before) << "</td><td>"
      << HtmlText(x.imageFirmware) << "</td><td>" << x.runs << "</td><td>" << x.passed << "</td></tr>";
  }
  o << "</table><h3>Boards still on an older version: " << f.older.size()
    << "</h3><table><tr><th>serial</th><th>product</th><th>now</th><th>newest</th></tr>";
  for (const auto& b : f.older) {
    o << "<tr><td>" << HtmlText(b.serial) << "</td><td>" << HtmlText(b.product) << "</td><td>"
      << HtmlText(b.current) << "</td><td>" << HtmlText(b.newest) << "</td></tr>";
  }
  o << "</table></section><section><h2>Throughput</h2><p>";
  // As in Text, one optional answers for all four; here it is passedPerHour that is tested, while
  // attemptedPerHour, firstMs and lastMs are read unchecked.
  if (f.passedPerHour) {
    o << Fixed(*f.passedPerHour, 1) << " boards passed per hour, " << Fixed(*f.attemptedPerHour, 1)
      << " attempted, " << UtcTime(*f.firstMs) << " to " << UtcTime(*f.lastMs);
  } else {
    o << "-";
  }
  o << "</p><p>Write durations: ";
  if (f.writes.count) {
    o << f.writes.count << " writes, min " << Fixed(f.writes.min, 3) << " s, median "
      << Fixed(f.writes.median, 3) << " s, max " << Fixed(f.writes.max, 3) << " s";
  } else {
    o << "none";
  }
  o << "</p></section></body></html>\n";
  return o.str();
}

}  // namespace report
