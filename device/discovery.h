// Finding attached controllers among the system's present HID interfaces.
#pragma once

#include <cstdint>
#include <functional>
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
// Where `maximum` is no less than the number of interfaces (every one is
// examined), up to eight are examined at once, each once; what is recorded
// is decided in the system's order, so the records are in that order
// whatever order the examinations end in. Otherwise one after the other:
// it stops once `maximum` records are filled, and no interface past the
// one that filled them is opened.
// The count is tested only after an interface was examined.
// Returns the number of records written, 0 when records is null or maximum
// is below 1.
int FindControllers(CDevice* records, int maximum);

// FindControllers over the present interfaces `wanted` picks (by path, or
// by what the system's list says of it without opening it), for a run that
// names its controllers: the others are never opened or locked. The records
// are what FindControllers would record of the picked interfaces' devices,
// provided every interface of a picked one's device is picked too (the same
// port or serial picks them all). -1 where that cannot be told: a picked
// interface that does not declare the protocol's reports was recorded, and
// an interface left out may belong to its device; the caller then looks at
// every interface.
int FindControllersAmong(CDevice* records, int maximum,
                         const std::function<bool(const std::string&)>& wanted);

// The one interface at `path`, examined as FindControllers examines each:
// true with `record` filled (path, vendor, product, version) when it is
// the interface FindControllers would record for its device (one that
// declares the protocol's reports, or the device's only accepted one). For
// an interface that has just been plugged in.
bool FindControllerAt(const std::string& path, CDevice& record);
