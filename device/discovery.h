// Finding attached controllers among the system's present HID interfaces.
#pragma once

#include <cstdint>
#include <string>

#include "device/device.h"
#include "models/models.h"

// The match rule: the vendor of row 0 with any product, otherwise an exact
// (vendor, product) row.
bool IsControllerID(std::uint16_t vendorId, std::uint16_t productId);

// Walks the present HID interfaces in the system's order, opening each one
// briefly (OpenPathToQuery) for its attributes, and writes each accepted one
// (path, vendor, product, version; nothing else) into records[0],
// records[1], ... One record per USB device (by port, else serial): of a
// device's interfaces the first that declares the protocol's feature
// reports 2, 3, 7 and 13 is taken (a touch interface of the same device
// is passed by); where none of them declares them all, or the system cannot
// say, the first accepted interface. An interface whose device lock
// another program holds is not opened at all (its writer may be between
// two packets): it is recorded from the system's device list when that
// names an accepted controller. Otherwise the lock is held while the
// interface is open.
// Stops once `maximum` records are filled; the count is tested only after an
// interface was examined. Returns the number of records written, 0 when
// records is null or maximum is below 1.
int FindControllers(CDevice* records, int maximum);

// The one interface at `path`, examined as FindControllers examines each:
// true with `record` filled (path, vendor, product, version) when it is
// the interface FindControllers would record for its device (one that
// declares the protocol's reports, or the device's only accepted one). For
// an interface that has just been plugged in.
bool FindControllerAt(const std::string& path, CDevice& record);
