#pragma once
// One partition of a storage disk, as the disk's volume list and the format dialog hold it.
// Only what the drive object needs today: the object's identity (a volume is found by the
// object, not by its name) and the name the lists show.
#include <QString>

class StorageVolume {
public:
    virtual ~StorageVolume() = default;
    // The name the volume lists show.
    virtual QString getDisplayName() const = 0;
};
