// The registry key of a controller's device parameters: the key path is
// derived from the HID interface path, opened with full access below a root
// and closed again.
#pragma once

#include <string>

#include "platform/registry.h"

class CRegistryOp {
 public:
  CRegistryOp() = default;
  // Does not close an open key: its user calls Close first.
  virtual ~CRegistryOp() = default;
  CRegistryOp(const CRegistryOp&) = delete;
  CRegistryOp& operator=(const CRegistryOp&) = delete;

  // m_strKeyPath = "System\CurrentControlSet\Enum\HID\" + segment 1 + "\" +
  // segment 2 + "\Device Parameters", the segments being the second and
  // third '#'-separated fields of `path` (the search for '#' starts at
  // index 1 and walks whole characters of the process code page).
  void SetDevicePath(const std::string& path);
  // Closes any open key, then opens m_strKeyPath below `root` with
  // KEY_ALL_ACCESS. True when the key was opened.
  bool Open(platform::RegRoot root);
  // True when an open key was closed successfully; no key is open after.
  bool Close();

  platform::RegKey m_hKey = 0;
  std::string m_strKeyPath;
};
