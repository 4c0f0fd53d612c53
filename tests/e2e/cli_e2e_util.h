// Running fwupgrade-cli end to end: each test copies the program into a
// folder of its own (so its result log is its own, beside that copy) and
// runs it under fwupgrade-emulate with emulated hidraw controllers.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "report_fields.h"

namespace e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

inline std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::vector<unsigned char> ReadBytes(const fs::path& path) {
  const std::string text = ReadText(path);
  return {text.begin(), text.end()};
}

inline void WriteBytes(const fs::path& path, const std::vector<unsigned char>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// `text` as a Python string literal.
inline std::string PyString(const std::string& text) {
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\\' || c == '\'') quoted += '\\';
    quoted += c;
  }
  return quoted + "'";
}

// A started process with its output going to files.
struct Process {
  pid_t pid = -1;
  fs::path out, err;
};

inline Process Start(const std::vector<std::string>& argv, const fs::path& outFile, const fs::path& errFile) {
  Process p{-1, outFile, errFile};
  const pid_t pid = fork();
  if (pid == 0) {
    const int in = open("/dev/null", O_RDONLY);
    const int out = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    setpgid(0, 0);  // keep a terminal's Ctrl+C to the test runner out of it
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  p.pid = pid;
  return p;
}

// The exit code, or 128 + signal; -1 after `timeout` (the process is killed).
inline int Wait(const Process& p, std::chrono::seconds timeout = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  for (;;) {
    const pid_t r = waitpid(p.pid, &status, WNOHANG);
    if (r == p.pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(-p.pid, SIGKILL);
      waitpid(p.pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(5ms);
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}

// The first child of `parent` (the program fwupgrade-emulate started).
inline std::optional<pid_t> ChildOf(pid_t parent) {
  std::ifstream in("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children");
  long child = 0;
  if (in >> child) return static_cast<pid_t>(child);
  return std::nullopt;
}

// Waits (bounded) until `file` contains `text`.
inline bool WaitForText(const fs::path& file, const std::string& text, std::chrono::seconds timeout = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ReadText(file).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

struct Result {
  int code = -1;
  std::string out;     // fwupgrade-cli's stdout (the emulator is quiet)
  std::string err;     // its stderr
  std::string report;  // fwupgrade-emulate's report
  std::string log;     // fwupgrade-cli.log beside the copy
};

class CliE2eTest : public testing::Test {
 protected:
  void SetUp() override {
    m_cli = Env("FW_CLI");
    m_emulate = Env("FW_EMULATE");
    m_python = Env("FW_PYTHON3");
    ASSERT_FALSE(m_cli.empty() || m_emulate.empty()) << "FW_CLI and FW_EMULATE name the programs";
    std::string pattern = (fs::temp_directory_path() / "cli_e2e_XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    m_dir = pattern;
    // A copy, not a link: the log lies beside the executable as the system resolves it.
    fs::copy_file(m_cli, m_dir / "fwupgrade-cli");
    fs::permissions(m_dir / "fwupgrade-cli", fs::perms::owner_all);
  }
  void TearDown() override {
    ValidateJournal();
    if (!HasFailure()) fs::remove_all(m_dir);
  }

  // Every record the test's runs appended to the journal beside the copy
  // holds to doc/schema/journal-record.schema.json (python3-jsonschema).
  void ValidateJournal() {
    const fs::path journal = m_dir / "fwupgrade-runs.jsonl";
    const std::string schema = Env("FW_JOURNAL_SCHEMA");
    if (schema.empty() || !fs::exists(journal)) return;
    WriteBytes(m_dir / "validate.py", [] {
      const std::string s =
          "import json, sys\n"
          "import jsonschema\n"
          "v = jsonschema.Draft7Validator(json.load(open(sys.argv[1])))\n"
          "bad = 0\n"
          "for n, line in enumerate(open(sys.argv[2], encoding='ascii'), 1):\n"
          "    for e in v.iter_errors(json.loads(line)):\n"
          "        bad += 1\n"
          "        print('record %d: %s at %s' % (n, e.message, list(e.absolute_path)))\n"
          "sys.exit(1 if bad else 0)\n";
      return std::vector<unsigned char>(s.begin(), s.end());
    }());
    const Process p = Start({m_python, (m_dir / "validate.py").string(), schema, journal.string()},
                            m_dir / "validate_out.txt", m_dir / "validate_err.txt");
    EXPECT_EQ(Wait(p, 60s), 0) << "journal records against " << schema << ":\n"
                               << ReadText(m_dir / "validate_out.txt")
                               << ReadText(m_dir / "validate_err.txt");
  }

  // `script` run by /bin/sh under fwupgrade-emulate EMULATOR_ARGS, with CLI
  // standing for the copy of fwupgrade-cli.
  Result RunScript(const std::vector<std::string>& emulatorArgs, std::string script) {
    for (std::size_t at; (at = script.find("CLI")) != std::string::npos;)
      script.replace(at, 3, Cli().string());
    std::vector<std::string> argv{m_emulate,   "--quiet", "--report", (m_dir / "report.txt").string(),
                                  "--timeout", "120"};
    argv.insert(argv.end(), emulatorArgs.begin(), emulatorArgs.end());
    argv.insert(argv.end(), {"--", "/bin/sh", "-c", "cd " + m_dir.string() + " && " + script});
    return Collect(Start(argv, m_dir / "out.txt", m_dir / "err.txt"));
  }

  fs::path Cli() const { return m_dir / "fwupgrade-cli"; }
  fs::path Dir() const { return m_dir; }

  // fwupgrade-emulate EMULATOR_ARGS -- fwupgrade-cli CLI_ARGS, started.
  Process StartUnderEmulator(const std::vector<std::string>& emulatorArgs,
                             const std::vector<std::string>& cliArgs) {
    std::vector<std::string> argv{m_emulate,   "--quiet", "--report", (m_dir / "report.txt").string(),
                                  "--timeout", "120"};
    argv.insert(argv.end(), emulatorArgs.begin(), emulatorArgs.end());
    argv.push_back("--");
    argv.push_back(Cli().string());
    argv.insert(argv.end(), cliArgs.begin(), cliArgs.end());
    return Start(argv, m_dir / "out.txt", m_dir / "err.txt");
  }

  Result Collect(const Process& p) {
    Result r;
    r.code = Wait(p, 120s);
    r.out = ReadText(p.out);
    r.err = ReadText(p.err);
    r.report = ReadText(m_dir / "report.txt");
    r.log = ReadText(m_dir / "fwupgrade-cli.log");
    return r;
  }

  Result RunUnderEmulator(const std::vector<std::string>& emulatorArgs,
                          const std::vector<std::string>& cliArgs) {
    return Collect(StartUnderEmulator(emulatorArgs, cliArgs));
  }

  // The program alone, no emulator (usage errors, --help).
  Result RunAlone(const std::vector<std::string>& cliArgs) {
    std::vector<std::string> argv{Cli().string()};
    argv.insert(argv.end(), cliArgs.begin(), cliArgs.end());
    return Collect(Start(argv, m_dir / "out.txt", m_dir / "err.txt"));
  }

  // Validates `json` (one document, or an array of them) against
  // doc/schema/`schema`.schema.json, then runs `check` (Python statements
  // over `d`, the parsed JSON) against it; an empty string when both held,
  // else the complaint. `schema` empty: not one of fwupgrade-cli's
  // documents (the journal's records), only `check` runs.
  std::string CheckJson(const std::string& json, const std::string& check, const std::string& schema = "") {
    if (m_python.empty()) return "no python3 to check the JSON with";
    WriteBytes(m_dir / "doc.json", {json.begin(), json.end()});
    if (!schema.empty()) {
      const std::string contract = Env("FW_JSON_CONTRACT"), schemas = Env("FW_SCHEMA_DIR");
      if (contract.empty() || schemas.empty()) return "FW_JSON_CONTRACT and FW_SCHEMA_DIR name the schemas";
      const Process v = Start({m_python, contract, schemas, schema, (m_dir / "doc.json").string()},
                              m_dir / "schema_out.txt", m_dir / "schema_err.txt");
      if (Wait(v, 30s) != 0) return "schema " + schema + ": " + ReadText(m_dir / "schema_err.txt");
    }
    WriteBytes(m_dir / "check.py", [&] {
      const std::string s =
          "import json, sys\nd = json.load(open(sys.argv[1], encoding='ascii'))\n" + check + "\n";
      return std::vector<unsigned char>(s.begin(), s.end());
    }());
    const Process p = Start({m_python, (m_dir / "check.py").string(), (m_dir / "doc.json").string()},
                            m_dir / "py_out.txt", m_dir / "py_err.txt");
    const int code = Wait(p, 30s);
    return code == 0 ? "" : "python: " + ReadText(m_dir / "py_err.txt");
  }

  // Lines of the [Test_Log] section that hold `value` (" Pass" or " Fail").
  static int LogLines(const std::string& log, const std::string& value) {
    int n = 0;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.rfind("FW_Upgrade_", 0) == 0 && line.size() >= value.size() &&
          line.compare(line.size() - value.size(), value.size(), value) == 0)
        ++n;
    }
    return n;
  }

  // A field of fwupgrade-emulate's line for controller `index`, e.g.
  // "r13_ok", as the text it stands for (a quoted serial unescaped); "" when
  // there is no such line or field, and a failure when the line does not
  // read as key=value fields.
  static std::string ControllerField(const std::string& report, int index, const std::string& field) {
    std::istringstream in(report);
    const std::string head = "fwupgrade-emulate: controller " + std::to_string(index) + " ";
    for (std::string line; std::getline(in, line);) {
      if (line.rfind(head, 0) != 0) continue;
      std::map<std::string, std::string> fields;
      std::string error;
      if (!ParseReportFields(std::string_view(line).substr(head.size()), fields, error)) {
        ADD_FAILURE() << error;
        return "";
      }
      const auto it = fields.find(field);
      return it == fields.end() ? "" : it->second;
    }
    return "";
  }

  std::string m_cli, m_emulate, m_python;
  fs::path m_dir;
};

}  // namespace e2e
