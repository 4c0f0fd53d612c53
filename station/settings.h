// The settings file (g_strIniPath): where the firmware image comes from,
// and for a station, the slots of its fixture and the tags of its runs.
// Every call reads the file again; the window reads each once per run.
#pragma once

#include <string>
#include <vector>

#include "station/tags.h"

// "LoadFWFromResource" in section "FW_Upgrade" of the settings file
// (g_strIniPath), 1 when the file, the section or the key is missing. Nonzero
// selects the image stored in the program, zero an image file the operator
// picks. Reads the file on every call; the window calls it once per run.
unsigned ReadImageSourceSetting();

// `name` as it stands when it is a whole path, else beside `file` (a name
// a settings file gives, such as [Policy] Gate= or [Fixture] Image=).
std::string BesideFile(const std::string& file, const std::string& name);

// "RecordFile" in section "FW_Upgrade": where the window records every HID
// call of its run (platform/hid_recorder.h); empty when the key is missing
// or empty, and then nothing is recorded. A relative name is taken beside
// the settings file.
std::string ReadRecordFileSetting();

// One slot of a fixture: the USB port a board is plugged in and the label
// an operator reads on the fixture.
struct SlotEntry {
  std::string port;  // as the programs show it: "1-1.2" (Linux), "PCI(1400)-1.2" (Windows)
  std::string slot;  // "A1"
};

struct StationSettings {
  // Section "Slots": one PORT=LABEL line per slot ("1-1.2=A1"). A label is
  // 1 to kMaxSlotLabel bytes with no control character.
  std::vector<SlotEntry> slotMap;
  // Section "Station": every KEY=VALUE becomes a tag of each run, the key
  // in lower case ("Station=L3-07" and "Operator=jdoe" give the tags
  // station and operator); the window has no options, so this is where
  // its tags come from.
  RunTags tags;
  // Section "Policy", off unless set: "Older=refuse" refuses an image
  // older than the board, "Same=skip" leaves a board alone that has the
  // image's version already (each also "write", the default), and
  // "ApprovedImages=FILE" names the list of the images that may be
  // written (a relative name is taken beside the settings file).
  bool refuseOlder = false;
  bool skipSame = false;
  std::string approvedImages;
  // "Gate=PROGRAM": the program fwupgrade-cli --watch asks about each board
  // before its write (flow/gate.h); a relative name is taken beside the
  // settings file. The whole value is one program's path, no arguments.
  std::string gate;
  // The lines of the sections that were left out, and why, for a warning.
  std::vector<std::string> ignored;
};

inline constexpr std::size_t kMaxSlotLabel = 64;

// The settings file of the station: fwupgrade.ini in the folder of this
// program's own settings file (g_strIniPath), which is the window's
// settings file beside it. Both programs keep a fixture's slots and the
// station's tags there, so one file describes the station; empty while
// g_strIniPath is.
std::string StationSettingsPath();

// Sections "Slots", "Station" and "Policy" of `file`; empty when it has neither (or
// there is none).
StationSettings ReadStationSettings(const std::string& file);

// The slot label of `port` (ports compared without regard to the case of
// ASCII letters, as the settings file compares keys); empty when the map
// has none or `port` is empty.
std::string SlotOfPort(const std::vector<SlotEntry>& slotMap, const std::string& port);
