// Which controllers an attempt is for: the selection step before any
// attempt, over what discovery found. Criteria pick controllers; each
// selector names one (by path, USB serial or USB port), and an empty list
// takes the only one (or with `first` the first of several) or, for `all`,
// every one. The refusal rules live here too: no controller, one that
// cannot be opened, a controller named twice, several when one was wanted.
//
// To add a selector: a Selector::Kind, its case in Matches and
// SelectorOption, and the option that fills it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "device/device.h"
#include "flow/outcome.h"
#include "flow/steps.h"

namespace flow {

// How many accepted controllers discovery fills in; beyond it the
// selection says where it stopped.
inline constexpr int kMaxControllers = 256;

struct Selector {
  enum class Kind {
    Path,    // the interface's path (--device)
    Serial,  // the USB serial number string (--serial)
    Port,    // the USB port it is plugged in (--port), as HidDetails names it
  };
  Kind kind = Kind::Path;
  std::string value;  // as the operator gave it (also the label of an unmatched choice)
};

// "--device", "--serial", "--port": the option that fills the kind.
const char* SelectorOption(Selector::Kind kind);

// Whether `d` is the controller `selector` names. A path matches the
// controller's own path, or the same after symbolic links are followed (a
// udev SYMLINK such as /dev/touch0 -> hidraw3). `exact`: only the first form.
// A serial matches exactly, a port without regard to the case of ASCII
// letters (Windows' "PCI(1400)-1.2"); both are the system's device list's
// (IHid::GetPathDetails), read without a transfer.
bool Matches(const Selector& selector, const CDevice& d, bool exact);

struct SelectionRequest {
  std::vector<Selector> selectors;
  bool first = false;  // several and no selector: the first
  bool all = false;    // no selector: every one
  // Where discovery puts its records, and how many it fills in: the
  // window's one record (g_Device, 1); null: the selection's own, of
  // kMaxControllers.
  CDevice* records = nullptr;
  int maximum = kMaxControllers;
};

struct Choice {
  CDevice* device = nullptr;                   // null: the selector matched no controller
  std::string wanted;                          // the selector's value ("" when none named it)
  Selector::Kind kind = Selector::Kind::Path;  // what named it
};

struct Selection {
  // What discovery found (the records the choices point into).
  std::unique_ptr<CDevice[]> owned;
  CDevice* records = nullptr;
  int maximum = kMaxControllers;
  int count = 0;
  bool Truncated() const { return count >= maximum; }
  // Accepted controllers this user may not open, where they were looked for.
  std::vector<Inaccessible> inaccessible;

  std::vector<Choice> choices;  // in the order the request names them, or discovery's
  Outcome refusal;              // not passed: the run ends with it, nothing chosen
  bool several = false;         // several found and one wanted: the caller lists them
  // A serial or port that several controllers have: the command line
  // cannot be followed, and the caller refuses it (exit 2, nothing logged
  // or sent). One that none has is a choice without a device, as a path
  // with no controller there is.
  Selector ambiguous;                      // the selector that matched several
  std::vector<const CDevice*> candidates;  // the controllers it matches
};

// How an attempt for a choice that matched no controller ends:
// NoController, saying what was asked for and how many there are (the
// message), and the option with its value (the detail: the path alone for
// --device).
Outcome NoControllerOutcome(const Choice& choice, const Selection& s);

// How an attempt on a controller that is there but cannot be opened ends:
// Inaccessible with its status and what to do (the detail).
Outcome InaccessibleOutcome(const Inaccessible& n);

// Finds the accepted controllers and chooses among them by `request`.
Selection Select(const SelectionRequest& request);

}  // namespace flow
