// The station's gate before any packet: its version policy ([Policy]
// Older=refuse, Same=skip in fwupgrade.ini) and its list of approved images
// ([Policy] ApprovedImages=FILE). Both are off unless the station's
// settings turn them on.
//
// Versions: report 2 of the controller and the image's info header each
// give a major.minor version and a BCD date (and builds that are shown,
// never compared: they are counted differently). The image is older, the
// same or newer than the board by major.minor, then by the date; a version
// or date that is not valid BCD (a blank board reads 0xFF) cannot be
// compared, and then the policy lets the write go on.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "firmware/info_header.h"
#include "flow/outcome.h"

namespace flow {

struct FirmwareVersion {
  bool readable = false;  // version and date are valid BCD (and not 0.0)
  int major = 0, minor = 0;
  int year = 0, month = 0, day = 0;  // year after 2000
  // "3.0 (2010-07-27)"; "unreadable (version byte FF, date FF FF FF)"
  // when not readable.
  std::string text;
};

// The board's version from report 2 as it answered (ID first: bytes 1 to
// 3 day, month, year, byte 4 major and minor in its nibbles).
FirmwareVersion BoardVersion(std::span<const std::uint8_t, 8> report2);
// The image's version from its info header.
FirmwareVersion ImageVersion(const FirmwareInfo& info);

enum class VersionOrder { Older, Same, Newer, NotComparable };  // the image against the board

VersionOrder CompareVersions(const FirmwareVersion& image, const FirmwareVersion& board);
// "older", "same", "newer", "not_comparable": the record's words.
const char* VersionOrderName(VersionOrder order);

struct VersionPolicy {
  bool refuseOlder = false;  // [Policy] Older=refuse
  bool skipSame = false;     // [Policy] Same=skip
  bool allowOlder = false;   // --allow-older: refuseOlder off for this run
  bool reinstall = false;    // --reinstall: skipSame off for this run
};

enum class VersionDecision { Write, Refuse, Skip };

VersionDecision DecideVersion(const VersionPolicy& policy, VersionOrder order);
// "write", "refuse", "skip".
const char* VersionDecisionName(VersionDecision decision);

// The approved images: SHA-256 digests in lower case.
struct ApprovedList {
  bool usable = false;
  std::vector<std::string> digests;
  std::string problem;  // why it is not usable, naming the file and the line
};

// Parses the list's text: one digest (64 hex digits, either case) a line,
// `#` starting a comment, blank lines and surrounding blanks ignored.
// `name` is the file's name in the problem ("FILE line 3: ...").
ApprovedList ParseApprovedList(const std::string& text, const std::string& name);

// Reads and parses the list at `path`. `rootOnly`: an installed station,
// whose list must be root's and writable by nobody else, with its folders
// (platform/who.h); a list anyone else could change is refused.
ApprovedList ReadApprovedList(const std::string& path, bool rootOnly);

bool IsApproved(const ApprovedList& list, const std::string& sha256);

// The boards a fixture may write (fwupgrade-cli --serials FILE): one USB
// serial a line, `#` starting a comment, blank lines and surrounding blanks
// ignored. False, with `problem` naming the file, when it cannot be read.
bool ReadSerialList(const std::string& path, std::vector<std::string>& serials, std::string& problem);

// The gate of the approved list for the image whose loaded bytes have
// `sha256` (the bytes that are written): passes when `listPath` is empty
// (no list set) or the list names the digest; NotApproved when it does
// not; ApprovedListRefused when the list cannot be used. The list is read
// again at every call, so an edit takes effect at the next run.
Outcome CheckApprovedImage(const std::string& listPath, bool rootOnly, const std::string& sha256);

}  // namespace flow
