// The looks a backend keeps per path (platform/path_lookups.h), with a
// look-up double that counts its calls: discovery's examinations run side
// by side, and each interface must still be looked up in the system's list
// once for the run, whichever thread asks first and however many ask.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/path_lookups.h"

namespace {

struct Facts {
  std::string syspath;
  bool complete = true;
};

// The look-up double: counts the looks per path; a look of a path in
// `incomplete` finds less than it should (as a sysfs read that misses).
class CountingLookUp {
 public:
  Facts operator()(const std::string& path) {
    std::lock_guard<std::mutex> guard(m_mutex);
    ++m_looks[path];
    return {"/sys/" + path, !m_incomplete.contains(path)};
  }
  int Looks(const std::string& path) {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_looks[path];
  }
  void SetIncomplete(const std::string& path) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_incomplete[path] = true;
  }

 private:
  std::mutex m_mutex;
  std::map<std::string, int> m_looks;
  std::map<std::string, bool> m_incomplete;
};

std::string PathOf(int i) { return "hidraw" + std::to_string(i); }

TEST(PathLookupsTest, EveryPathIsLookedUpOnceWhateverTheThreadsAsking) {
  platform::PathLookups<Facts> lookups;
  CountingLookUp double_;
  const auto lookUp = [&](const std::string& p) { return double_(p); };
  const auto complete = [](const Facts& f) { return f.complete; };
  constexpr int kPaths = 48;
  constexpr int kThreads = 8;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread asks for every path three times, starting elsewhere.
      for (int round = 0; round < 3; ++round) {
        for (int k = 0; k < kPaths; ++k) {
          const std::string path = PathOf((k + t * 6) % kPaths);
          if (lookups.Get(path, lookUp, complete).syspath != "/sys/" + path) ++wrong;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  for (int i = 0; i < kPaths; ++i) EXPECT_EQ(double_.Looks(PathOf(i)), 1) << PathOf(i);
}

TEST(PathLookupsTest, ForgottenIncompleteAndRelistedLooksAreMadeAgain) {
  platform::PathLookups<Facts> lookups;
  CountingLookUp double_;
  const auto lookUp = [&](const std::string& p) { return double_(p); };
  const auto complete = [](const Facts& f) { return f.complete; };
  for (const char* path : {"a", "b", "c", "d"}) lookups.Get(path, lookUp, complete);

  struct Step {
    const char* name;
    std::function<void()> change;
    std::map<std::string, int> looksAfter;  // after one more Get of each path
  };
  const std::vector<Step> steps = {
      {"nothing changed", [] {}, {{"a", 1}, {"b", 1}, {"c", 1}, {"d", 1}}},
      {"one path forgotten", [&] { lookups.Forget("b"); }, {{"a", 1}, {"b", 2}, {"c", 1}, {"d", 1}}},
      {"a new list keeps a and b only",
       [&] { lookups.Retain([](const std::string& p, const Facts&) { return p == "a" || p == "b"; }); },
       {{"a", 1}, {"b", 2}, {"c", 2}, {"d", 2}}},
      {"every path forgotten", [&] { lookups.Forget(""); }, {{"a", 2}, {"b", 3}, {"c", 3}, {"d", 3}}},
      // A look that missed is not kept: each caller looks again until one
      // finds it all.
      {"d's looks miss",
       [&] {
         double_.SetIncomplete("d");
         lookups.Forget("d");
       },
       {{"a", 2}, {"b", 3}, {"c", 3}, {"d", 4}}},
      {"d's looks still miss", [] {}, {{"a", 2}, {"b", 3}, {"c", 3}, {"d", 5}}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    for (const auto& [path, looks] : step.looksAfter) {
      lookups.Get(path, lookUp, complete);
      EXPECT_EQ(double_.Looks(path), looks) << path;
    }
  }
}

}  // namespace
