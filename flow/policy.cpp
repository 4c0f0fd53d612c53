#include "flow/policy.h"

#include <algorithm>
#include <cstdio>
#include <tuple>

#include "platform/atomic_file.h"
#include "platform/who.h"

namespace flow {

namespace {

bool ValidBcd(std::uint8_t b) { return (b >> 4) <= 9 && (b & 0x0F) <= 9; }
int Decoded(std::uint8_t b) { return (b >> 4) * 10 + (b & 0x0F); }

// Version byte (major, minor nibbles) and the date's day, month, year.
FirmwareVersion VersionOf(std::uint8_t version, std::uint8_t day, std::uint8_t month, std::uint8_t year) {
  FirmwareVersion v;
  v.major = version >> 4;
  v.minor = version & 0x0F;
  v.readable = version != 0 && ValidBcd(version) && ValidBcd(day) && ValidBcd(month) && ValidBcd(year);
  if (v.readable) {
    v.day = Decoded(day);
    v.month = Decoded(month);
    v.year = Decoded(year);
    v.readable = v.month >= 1 && v.month <= 12 && v.day >= 1 && v.day <= 31;
  }
  char text[80];
  if (v.readable) {
    std::snprintf(text, sizeof text, "%d.%d (20%02d-%02d-%02d)", v.major, v.minor, v.year, v.month, v.day);
  } else {
    std::snprintf(text, sizeof text, "unreadable (version byte %02X, date %02X %02X %02X)", unsigned{version},
                  unsigned{day}, unsigned{month}, unsigned{year});
  }
  v.text = text;
  return v;
}

constexpr std::size_t kMaxListBytes = 1 << 20;

}  // namespace

FirmwareVersion BoardVersion(std::span<const std::uint8_t, 8> report2) {
  return VersionOf(report2[4], report2[1], report2[2], report2[3]);
}

FirmwareVersion ImageVersion(const FirmwareInfo& info) {
  return VersionOf(info.bytes[7], info.bytes[1], info.bytes[2], info.bytes[3]);
}

VersionOrder CompareVersions(const FirmwareVersion& image, const FirmwareVersion& board) {
  if (!image.readable || !board.readable) return VersionOrder::NotComparable;
  const auto key = [](const FirmwareVersion& v) {
    return std::make_tuple(v.major, v.minor, v.year, v.month, v.day);
  };
  if (key(image) < key(board)) return VersionOrder::Older;
  if (key(board) < key(image)) return VersionOrder::Newer;
  return VersionOrder::Same;
}

const char* VersionOrderName(VersionOrder order) {
  switch (order) {
    case VersionOrder::Older:
      return "older";
    case VersionOrder::Same:
      return "same";
    case VersionOrder::Newer:
      return "newer";
    case VersionOrder::NotComparable:
      break;
  }
  return "not_comparable";
}

VersionDecision DecideVersion(const VersionPolicy& policy, VersionOrder order) {
  if (order == VersionOrder::Older && policy.refuseOlder && !policy.allowOlder)
    return VersionDecision::Refuse;
  if (order == VersionOrder::Same && policy.skipSame && !policy.reinstall) return VersionDecision::Skip;
  return VersionDecision::Write;
}

const char* VersionDecisionName(VersionDecision decision) {
  switch (decision) {
    case VersionDecision::Refuse:
      return "refuse";
    case VersionDecision::Skip:
      return "skip";
    case VersionDecision::Write:
      break;
  }
  return "write";
}

ApprovedList ParseApprovedList(const std::string& text, const std::string& name) {
  ApprovedList list;
  std::size_t start = 0;
  for (int number = 1; start <= text.size(); ++number) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    if (const std::size_t hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    const std::size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos) {
      if (end == text.size()) break;
      continue;
    }
    line = line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
    const bool digest = line.size() == 64 && std::all_of(line.begin(), line.end(), [](char c) {
                          return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
                        });
    if (!digest) {
      list.problem = name + " line " + std::to_string(number) +
                     ": not a SHA-256 digest (64 hexadecimal digits, then at most a # comment)";
      list.digests.clear();
      return list;
    }
    for (char& c : line)
      if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    list.digests.push_back(line);
    if (end == text.size()) break;
  }
  list.usable = true;
  return list;
}

ApprovedList ReadApprovedList(const std::string& path, bool rootOnly) {
  ApprovedList list;
  if (rootOnly) {
    const std::string problem = platform::RootOnlyProblem(path);
    if (!problem.empty()) {
      list.problem = "the approved list " + path + " is refused: " + problem;
      return list;
    }
  }
  std::string text;
  switch (platform::ReadWholeFile(path, text, platform::Links::kFollow)) {
    case platform::FileReadStatus::kOk:
      break;
    case platform::FileReadStatus::kMissing:
      list.problem = "the approved list " + path + " does not exist";
      return list;
    case platform::FileReadStatus::kError:
      list.problem = "the approved list " + path + " cannot be read";
      return list;
  }
  if (text.size() > kMaxListBytes) {
    list.problem = "the approved list " + path + " is larger than 1 MiB";
    return list;
  }
  return ParseApprovedList(text, path);
}

bool IsApproved(const ApprovedList& list, const std::string& sha256) {
  if (!list.usable) return false;
  std::string wanted = sha256;
  for (char& c : wanted)
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  return std::find(list.digests.begin(), list.digests.end(), wanted) != list.digests.end();
}

bool ReadSerialList(const std::string& path, std::vector<std::string>& serials, std::string& problem) {
  serials.clear();
  std::string text;
  if (platform::ReadWholeFile(path, text, platform::Links::kFollow) != platform::FileReadStatus::kOk ||
      text.size() > kMaxListBytes) {
    problem = "the list of serials " + path + " cannot be read";
    return false;
  }
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    if (const std::size_t hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    const std::size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos) continue;
    serials.push_back(line.substr(first, line.find_last_not_of(" \t\r") - first + 1));
  }
  return true;
}

Outcome CheckApprovedImage(const std::string& listPath, bool rootOnly, const std::string& sha256) {
  Outcome outcome;
  if (listPath.empty()) return outcome;
  const ApprovedList list = ReadApprovedList(listPath, rootOnly);
  if (!list.usable) {
    outcome.failure = Failure::ApprovedListRefused;
    outcome.detail = list.problem;
  } else if (!IsApproved(list, sha256)) {
    outcome.failure = Failure::NotApproved;
    outcome.detail = "not approved: SHA-256 " + sha256 + " is not in " + listPath;
  }
  return outcome;
}

}  // namespace flow
