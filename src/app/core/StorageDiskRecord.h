#pragma once
// The one way the program turns a storage disk into what the library record takes
// (StorageInformation::setDiskData and setEncodedSmartRawValues): the store knows no disk
// objects, and the disk knows no store.
#include "model/smart/StorageSmart.h"
#include "store/StorageInformation.h"

#include <cstdint>

class StorageDisk;

// The disk's product model name, series, RAID mode, its one or two member serials, its members'
// SMART raw values, and the health text of driveSmartValue (the SMART value of the drive that
// holds the disk: "Good", "Warning", "Bad" or "-").
StorageDiskData storageDiskData(const StorageDisk& disk, std::int64_t driveSmartValue);

// A member's raw values (id byte -> raw bytes) as the record stores them.
SmartRawValues storeSmartRawValues(const StorageSmart::SmartRawValueDictionary& values);
