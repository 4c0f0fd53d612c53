// The testbeds of an integration test program go below a folder of its
// own, made at the start and removed at the end. GLib reads TMPDIR once,
// so it is one folder for every test of the program.
#pragma once

#include <ftw.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <utility>
#include <vector>

namespace fwtest {

class TempDirEnvironment : public ::testing::Environment {
 public:
  // The folder is TMPDIR/<prefix>.XXXXXX ("fw-hid-test").
  explicit TempDirEnvironment(std::string prefix) : m_prefix(std::move(prefix)) {}

  void SetUp() override {
    const char* base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/" + m_prefix + ".XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back(0);
    ASSERT_NE(mkdtemp(buf.data()), nullptr);
    m_dir = buf.data();
    setenv("TMPDIR", m_dir.c_str(), 1);
  }
  void TearDown() override {
    if (!m_dir.empty())
      nftw(
          m_dir.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); }, 16,
          FTW_DEPTH | FTW_PHYS);
  }

 private:
  std::string m_prefix;
  std::string m_dir;
};

}  // namespace fwtest
