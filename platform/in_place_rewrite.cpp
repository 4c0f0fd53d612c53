#include "platform/in_place_rewrite.h"

#include <cstdint>
#include <cstdio>
#include <optional>
#include <utility>
#include <vector>

#include "platform/atomic_file.h"

namespace platform {

namespace {

constexpr std::string_view kCopyMagic = "fwupgrade-rewrite 1";

std::function<void(RewriteStage)>& StageHook() {
  static std::function<void(RewriteStage)> hook;
  return hook;
}

void Reached(RewriteStage stage) {
  if (StageHook()) StageHook()(stage);
}

// FNV-1a, 64 bits: enough to tell a copy cut short or left with blocks of
// zeros by a power cut from a whole one.
std::uint64_t Checksum(std::string_view identity, std::string_view old, std::string_view contents) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (const std::string_view part : {identity, std::string_view("\n", 1), old, contents}) {
    for (const char c : part) {
      h ^= static_cast<unsigned char>(c);
      h *= 0x100000001b3ULL;
    }
  }
  return h;
}

std::string Hex64(std::uint64_t v) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(v));
  return text;
}

// "fwupgrade-rewrite 1 IDENTITY OLD_SIZE NEW_SIZE CHECKSUM\n" + old + new.
std::string FormatCopy(std::string_view identity, std::string_view old, std::string_view contents) {
  std::string out(kCopyMagic);
  out.append(" ").append(identity);
  out.append(" ").append(std::to_string(old.size()));
  out.append(" ").append(std::to_string(contents.size()));
  out.append(" ").append(Hex64(Checksum(identity, old, contents))).append("\n");
  out.reserve(out.size() + old.size() + contents.size());
  out.append(old).append(contents);
  return out;
}

struct Copy {
  std::string identity;
  std::string_view old;
  std::string_view contents;
};

std::optional<unsigned long long> Decimal(std::string_view text) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  unsigned long long v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned long long>(c - '0');
  }
  return v;
}

// The copy in `text`, or nothing when it is not one whole copy.
std::optional<Copy> ParseCopy(std::string_view text) {
  const std::size_t eol = text.find('\n');
  if (eol == text.npos || !text.starts_with(kCopyMagic)) return std::nullopt;
  std::string_view header = text.substr(kCopyMagic.size(), eol - kCopyMagic.size());
  std::vector<std::string_view> fields;
  while (!header.empty()) {
    if (header.front() != ' ') return std::nullopt;
    header.remove_prefix(1);
    const std::size_t space = header.find(' ');
    fields.push_back(header.substr(0, space));
    header = space == header.npos ? std::string_view() : header.substr(space);
  }
  if (fields.size() != 4 || fields[0].empty()) return std::nullopt;
  const std::optional<unsigned long long> oldSize = Decimal(fields[1]);
  const std::optional<unsigned long long> newSize = Decimal(fields[2]);
  const std::string_view body = text.substr(eol + 1);
  if (!oldSize || !newSize || *oldSize > body.size() || body.size() - *oldSize != *newSize)
    return std::nullopt;
  Copy copy{std::string(fields[0]), body.substr(0, static_cast<std::size_t>(*oldSize)),
            body.substr(static_cast<std::size_t>(*oldSize))};
  if (fields[3] != Hex64(Checksum(copy.identity, copy.old, copy.contents))) return std::nullopt;
  return copy;
}

// Empties the copy: no rewrite is under way. A copy that cannot be emptied
// is finished again by the next writer, which writes the same contents.
void ClearCopy(const std::string& copyPath) {
  std::string text;
  if (ReadWholeFile(copyPath, text, Links::kAsForWriting, 1) == FileReadStatus::kOk && !text.empty())
    WriteFileInPlace(copyPath, std::string_view());
}

}  // namespace

std::string RewriteCopyOf(const std::string& file) { return file + ".rewrite"; }

void SetRewriteStageHook(std::function<void(RewriteStage)> hook) { StageHook() = std::move(hook); }

bool RewriteInPlace(const std::string& file, std::string_view old, std::string_view contents) {
  try {
    std::string identity = FileIdentityOf(file);
    if (identity.empty()) {
      // A new file has nothing a crash could lose: made empty, then
      // written like any other.
      if (!WriteFileInPlace(file, std::nullopt, true)) return false;
      identity = FileIdentityOf(file);
      if (identity.empty()) return false;
      old = std::string_view();
    } else if (!WriteFileInPlace(file, std::nullopt)) {
      return false;  // a file we may not write: no copy is left for it
    }
    const std::string copyPath = RewriteCopyOf(file);
    if (!WriteFileInPlace(copyPath, std::nullopt, true)) {
      // No copy can be made here at all: in place without one.
      return WriteFileInPlace(file, contents);
    }
    if (!WriteFileInPlace(copyPath, FormatCopy(identity, old, contents))) {
      ClearCopy(copyPath);
      return false;  // the file is untouched
    }
    Reached(RewriteStage::kCopyWritten);
    if (!WriteFileInPlace(file, contents)) {
      if (WriteFileInPlace(file, old)) ClearCopy(copyPath);
      return false;
    }
    Reached(RewriteStage::kFileWritten);
    ClearCopy(copyPath);
    return true;
  } catch (...) {  // out of memory for the copy
    return false;
  }
}

RewriteRecovery FinishInterruptedRewrite(const std::string& file) {
  try {
    const std::string copyPath = RewriteCopyOf(file);
    std::string text;
    if (ReadWholeFile(copyPath, text) != FileReadStatus::kOk || text.empty())
      return RewriteRecovery::kNothing;
    const std::optional<Copy> copy = ParseCopy(text);
    if (!copy) {
      // Cut short while it was written: the file was not touched yet.
      ClearCopy(copyPath);
      return RewriteRecovery::kDiscarded;
    }
    std::string now;
    const bool same = FileIdentityOf(file) == copy->identity &&
                      ReadWholeFile(file, now) == FileReadStatus::kOk &&
                      (now == copy->old || copy->contents.starts_with(now));
    if (!same) {
      ClearCopy(copyPath);
      return RewriteRecovery::kDiscarded;
    }
    if (now != copy->contents && !WriteFileInPlace(file, copy->contents)) return RewriteRecovery::kFailed;
    ClearCopy(copyPath);
    return RewriteRecovery::kFinished;
  } catch (...) {  // out of memory
    return RewriteRecovery::kFailed;
  }
}

}  // namespace platform
