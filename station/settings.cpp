#include "station/settings.h"

#include <algorithm>

#include "platform/mbcs.h"
#include "platform/path.h"
#include "platform/profile.h"
#include "station/paths.h"

namespace {

constexpr char kStationSettingsName[] = "fwupgrade.ini";

bool EqualNoCase(const std::string& a, const std::string& b) {
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

std::string Lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

std::string BesideFile(const std::string& file, const std::string& name) {
  const std::string_view separators = platform::PathSeparators();
  const bool drive = separators.find('\\') != std::string_view::npos && name.size() > 1 && name[1] == ':';
  if (separators.find(name[0]) != std::string_view::npos || drive) return name;
  const int slash = platform::FindLastPathSeparator(file);
  return slash < 0 ? name : file.substr(0, static_cast<std::size_t>(slash) + 1) + name;
}

unsigned ReadImageSourceSetting() {
  return platform::GetSystemPrivateProfileInt("FW_Upgrade", "LoadFWFromResource", 1, g_strIniPath);
}

std::string ReadRecordFileSetting() {
  std::string name = platform::GetPrivateProfileString("FW_Upgrade", "RecordFile", "", g_strIniPath);
  if (name.empty()) return name;
  return BesideFile(g_strIniPath, name);
}

std::string StationSettingsPath() {
  // Without a separator both searches give -1, and the + 1 below turns that into an empty folder
  // part, leaving the bare file name.
  const int separator =
      std::max(platform::FindLastChar(g_strIniPath, '/'), platform::FindLastChar(g_strIniPath, '\\'));
  if (g_strIniPath.empty()) return std::string();
  return g_strIniPath.substr(0, static_cast<std::size_t>(separator + 1)) + kStationSettingsName;
}

StationSettings ReadStationSettings(const std::string& file) {
  StationSettings settings;
  for (const platform::ProfileEntry& e : platform::GetPrivateProfileSection("Slots", file)) {
    const bool printable = std::none_of(e.value.begin(), e.value.end(), [](char c) {
      return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
    });
    if (e.value.empty() || e.value.size() > kMaxSlotLabel || !printable) {
      settings.ignored.push_back("[Slots] " + e.key + ": a slot label is 1 to " +
                                 std::to_string(kMaxSlotLabel) + " printable bytes");
      continue;
    }
    settings.slotMap.push_back({e.key, e.value});
  }
  // One label on two ports would show two boards as one: both are left out,
  // named, and the station's operator fixes the map.
  std::vector<SlotEntry> unique;
  for (const SlotEntry& s : settings.slotMap) {
    bool shared = false;
    for (const SlotEntry& other : settings.slotMap) {
      if (&other == &s || other.slot != s.slot) continue;
      shared = true;
      if (&other > &s)
        settings.ignored.push_back("[Slots] " + s.port + " and " + other.port + ": one slot label (" +
                                   s.slot + ") on two ports");
    }
    if (!shared) unique.push_back(s);
  }
  settings.slotMap = std::move(unique);
  for (const platform::ProfileEntry& e : platform::GetPrivateProfileSection("Station", file)) {
    const std::string key = Lower(e.key);
    const std::string problem = TagProblem(key, e.value);
    if (!problem.empty()) {
      settings.ignored.push_back("[Station] " + e.key + ": " + problem);
      continue;
    }
    // Keys compare without case (the profile reader gives a key's first
    // entry only); tags past the cap are left out, named.
    RunTags tags = MergeTags(settings.tags, {{key, e.value}});
    const std::string over = TagsProblem(tags);
    if (!over.empty()) {
      settings.ignored.push_back("[Station] " + e.key + ": " + over);
      continue;
    }
    settings.tags = std::move(tags);
  }
  for (const platform::ProfileEntry& e : platform::GetPrivateProfileSection("Policy", file)) {
    const std::string key = Lower(e.key), value = Lower(e.value);
    if (key == "older" && (value == "refuse" || value == "write")) {
      settings.refuseOlder = value == "refuse";
    } else if (key == "same" && (value == "skip" || value == "write")) {
      settings.skipSame = value == "skip";
    } else if (key == "approvedimages" && !e.value.empty()) {
      settings.approvedImages = BesideFile(file, e.value);
    } else if (key == "gate" && !e.value.empty()) {
      settings.gate = BesideFile(file, e.value);
    } else if (key == "gate") {
      settings.ignored.push_back("[Policy] " + e.key + ": needs a program");
    } else if (key == "older" || key == "same") {
      settings.ignored.push_back("[Policy] " + e.key + ": takes " +
                                 (key == "older" ? "refuse or write" : "skip or write"));
    } else if (key == "approvedimages") {
      settings.ignored.push_back("[Policy] " + e.key + ": needs a file name");
    } else {
      settings.ignored.push_back("[Policy] " + e.key + ": not a policy (Older, Same, ApprovedImages, Gate)");
    }
  }
  return settings;
}

std::string SlotOfPort(const std::vector<SlotEntry>& slotMap, const std::string& port) {
  if (port.empty()) return std::string();
  // The first match wins when a port is listed twice.
  for (const SlotEntry& s : slotMap) {
    if (EqualNoCase(s.port, port)) return s.slot;
  }
  return std::string();
}
