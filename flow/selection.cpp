#include "flow/selection.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "device/discovery.h"

namespace flow {

namespace {

// A path with the symbolic links of its last component followed. Only
// readlink is used: realpath-based canonicalisation aborts under
// umockdev's preload (double free in 0.17.16).
std::string Resolved(const std::string& path) {
  std::filesystem::path current(path);
  for (int hop = 0; hop < 8; ++hop) {
    std::error_code error;
    if (!std::filesystem::is_symlink(current, error) || error) break;
    const std::filesystem::path target = std::filesystem::read_symlink(current, error);
    if (error) break;
    current = target.is_absolute() ? target : current.parent_path() / target;
  }
  return current.lexically_normal().string();
}

bool PathMatches(const std::string& wanted, const std::string& path, bool exact) {
  if (exact) return path == wanted;
  return Resolved(path) == Resolved(wanted);
}

// The first record `selector` names: exact matches before resolved ones.
CDevice* Find(const Selector& selector, Selection& s) {
  for (bool exact : {true, false}) {
    for (int i = 0; i < s.count; ++i) {
      if (Matches(selector, s.records[i], exact)) return &s.records[i];
    }
  }
  return nullptr;
}

bool SamePort(const std::string& a, const std::string& b) {
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  return !a.empty() && a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

// Nothing chosen: a controller that is there but cannot be opened is not
// "no controller", the station must learn what to fix.
Outcome NothingChosen(Selection& s) {
  s.inaccessible = FindInaccessibleControllers();
  if (!s.inaccessible.empty()) return InaccessibleOutcome(s.inaccessible.front());
  Outcome none;
  none.failure = Failure::NoController;
  return none;
}

}  // namespace

Outcome InaccessibleOutcome(const Inaccessible& n) {
  Outcome outcome;
  outcome.failure = Failure::Inaccessible;
  outcome.status = n.status;
  outcome.detail = n.path + ": " + AccessAdvice(n.status);
  return outcome;
}

const char* SelectorOption(Selector::Kind kind) {
  switch (kind) {
    case Selector::Kind::Path:
      return "--device";
    case Selector::Kind::Serial:
      return "--serial";
    case Selector::Kind::Port:
      return "--port";
  }
  return "";
}

bool Matches(const Selector& selector, const CDevice& d, bool exact) {
  switch (selector.kind) {
    case Selector::Kind::Path:
      return PathMatches(selector.value, d.m_strDevicePath, exact);
    case Selector::Kind::Serial:
    case Selector::Kind::Port: {
      platform::HidDetails details;
      if (!platform::Hid().GetPathDetails(d.m_strDevicePath, details)) return false;
      return selector.kind == Selector::Kind::Serial
                 ? !details.serial.empty() && details.serial == selector.value
                 : SamePort(details.port, selector.value);
    }
  }
  return false;
}

namespace {

// Whether the interface at `path` may be one a selector of the request
// names, from its path or what the system's list says of it, without
// opening it.
bool MayBeNamed(const SelectionRequest& request, const std::string& path) {
  CDevice probe;
  probe.m_strDevicePath = path;
  return std::any_of(request.selectors.begin(), request.selectors.end(),
                     [&](const Selector& selector) { return Matches(selector, probe, false); });
}

// The choices of a request with selectors over what discovery found in `s`.
// `narrowed`: `s` holds only the interfaces the selectors may name, and
// false is returned, with `s` to be dropped, wherever the answer would
// depend on the others (a selector that matched nothing: its refusal
// counts what is there and looks for controllers this user may not open).
bool ChooseNamed(const SelectionRequest& request, Selection& s, bool narrowed) {
  // One wanted: whether it is there but cannot be opened is part of the
  // answer, so those are looked for as well.
  if (!request.all && !narrowed) s.inaccessible = FindInaccessibleControllers();
  for (const Selector& selector : request.selectors) {
    CDevice* device = nullptr;
    if (selector.kind == Selector::Kind::Path) {
      device = Find(selector, s);
      if (!device && narrowed) return false;
    } else {
      // A board's serial or a fixture's port names exactly one controller,
      // or the command line cannot be followed.
      std::vector<const CDevice*> hits;
      for (int i = 0; i < s.count; ++i) {
        if (Matches(selector, s.records[i], true)) hits.push_back(&s.records[i]);
      }
      if (hits.size() > 1) {
        s.choices.clear();
        s.several = true;
        s.ambiguous = selector;
        s.candidates = hits;
        return true;
      }
      if (hits.empty()) {
        if (narrowed) return false;
        // There, but not to be opened: the station must learn what to fix.
        if (request.all && s.inaccessible.empty()) s.inaccessible = FindInaccessibleControllers();
        for (const Inaccessible& n : s.inaccessible) {
          CDevice probe;
          probe.m_strDevicePath = n.path;
          if (Matches(selector, probe, true)) {
            s.choices.clear();
            s.refusal = InaccessibleOutcome(n);
            return true;
          }
        }
      } else {
        device = &s.records[hits.front() - s.records];
      }
    }
    for (const Choice& earlier : s.choices) {
      if (device && earlier.device == device) {
        s.choices.clear();
        s.refusal.failure = Failure::Usage;
        s.refusal.message = std::string(SelectorOption(selector.kind)) + " " + selector.value +
                            " names a controller given before";
        s.refusal.detail = selector.value;
        return true;
      }
    }
    s.choices.push_back({device, selector.value, selector.kind});
  }
  if (request.all) return true;  // an unmatched one ends as its own attempt

  // One wanted: a controller at that path that cannot be opened says why.
  const Choice one = s.choices.front();
  if (!one.device) {
    s.choices.clear();
    for (const Inaccessible& n : s.inaccessible) {
      if (one.kind == Selector::Kind::Path &&
          (n.path == one.wanted || Resolved(n.path) == Resolved(one.wanted))) {
        s.refusal = InaccessibleOutcome(n);
        return true;
      }
    }
    s.refusal = NoControllerOutcome(one, s);
  }
  return true;
}

}  // namespace

Selection Select(const SelectionRequest& request) {
  if (!request.selectors.empty()) {
    // The controllers named are looked for among the interfaces they may
    // be; the others are neither locked nor opened (a station running a
    // program per slot would otherwise have each look at every slot).
    Selection narrowed;
    narrowed.owned = std::make_unique<CDevice[]>(kMaxControllers);
    narrowed.records = narrowed.owned.get();
    narrowed.count = FindControllersAmong(narrowed.records, kMaxControllers,
                                          [&](const std::string& path) { return MayBeNamed(request, path); });
    if (narrowed.count >= 0 && ChooseNamed(request, narrowed, true)) return narrowed;
  }

  Selection s;
  if (request.records) {
    s.records = request.records;
    s.maximum = request.maximum;
  } else {
    s.owned = std::make_unique<CDevice[]>(kMaxControllers);
    s.records = s.owned.get();
  }
  s.count = FindControllers(s.records, s.maximum);
  if (request.selectors.empty()) {
    if (s.count == 0) {
      s.refusal = NothingChosen(s);
    } else if (request.all) {
      for (int i = 0; i < s.count; ++i) s.choices.push_back({&s.records[i], ""});
    } else if (s.count > 1 && !request.first) {
      // Flashing "whichever came first" on a fixture of several boards is
      // a guess: the caller says which there are and lets the station choose.
      s.several = true;
    } else {
      s.choices.push_back({&s.records[0], ""});
    }
    return s;
  }
  ChooseNamed(request, s, false);
  return s;
}

Outcome NoControllerOutcome(const Choice& choice, const Selection& s) {
  Outcome none;
  none.failure = Failure::NoController;
  std::string asked;
  switch (choice.kind) {
    case Selector::Kind::Path:
      asked = "at " + choice.wanted;
      none.detail = choice.wanted;
      break;
    case Selector::Kind::Serial:
    case Selector::Kind::Port:
      asked = std::string("has USB ") + (choice.kind == Selector::Kind::Serial ? "serial " : "port ") +
              choice.wanted;
      none.detail = std::string(SelectorOption(choice.kind)) + " " + choice.wanted;
      break;
  }
  none.message = "No accepted controller " + asked + " (" + std::to_string(s.count) + " found" +
                 (s.Truncated() ? ", the first " + std::to_string(s.maximum) + " looked at" : "") +
                 "; see --list)";
  return none;
}

}  // namespace flow
