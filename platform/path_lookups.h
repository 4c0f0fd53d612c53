// What a backend looked up of each device path, kept for the run: the
// first caller of a path looks it up (the look is the backend's, a
// function given to Get), every later caller of the path, on any thread,
// gets that look. Callers of one path at the same moment wait for the one
// look under way rather than making their own. The system's device list
// (hid.h: IHid::ForgetLookups) is the use.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace platform {

template <class Facts>
class PathLookups {
 public:
  // The look of `path`: the one kept, else lookUp(path), kept when
  // complete(look) holds (a look that found less than it should may have
  // missed under load, and the next caller looks again).
  Facts Get(const std::string& path, const std::function<Facts(const std::string&)>& lookUp,
            const std::function<bool(const Facts&)>& complete) {
    std::shared_ptr<Entry> entry;
    {
      std::lock_guard<std::mutex> guard(m_mutex);
      std::shared_ptr<Entry>& slot = m_entries[path];
      if (!slot) slot = std::make_shared<Entry>();
      entry = slot;
    }
    std::lock_guard<std::mutex> guard(entry->mutex);
    if (entry->done) return entry->facts;
    Facts facts = lookUp(path);
    if (complete(facts)) {
      entry->facts = facts;
      entry->done = true;
    }
    return facts;
  }

  // Drops the look of `path`; every path's when it is empty. A look under
  // way still answers the callers already waiting for it.
  void Forget(const std::string& path) {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (path.empty())
      m_entries.clear();
    else
      m_entries.erase(path);
  }

  // Keeps only the finished looks for which keep(path, facts) holds (and
  // those under way).
  void Retain(const std::function<bool(const std::string&, const Facts&)>& keep) {
    std::lock_guard<std::mutex> guard(m_mutex);
    for (auto it = m_entries.begin(); it != m_entries.end();) {
      bool drop = false;
      {
        std::unique_lock<std::mutex> entryGuard(it->second->mutex, std::try_to_lock);
        drop = entryGuard.owns_lock() && it->second->done && !keep(it->first, it->second->facts);
      }
      it = drop ? m_entries.erase(it) : std::next(it);
    }
  }

 private:
  struct Entry {
    std::mutex mutex;
    bool done = false;
    Facts facts{};
  };
  std::mutex m_mutex;
  std::map<std::string, std::shared_ptr<Entry>> m_entries;
};

}  // namespace platform
