/*
 * Copies a disk's values into plain store types, turning Qt strings into UTF-8 and SMART entries
 * into byte strings. storageDiskData() builds the whole record and uses storeSmartRawValues() for
 * each member.
 */
#include "app/core/StorageDiskRecord.h"

#include "model/storage/StorageDisk.h"
#include "model/utility/Func_Class.h"

SmartRawValues storeSmartRawValues(const StorageSmart::SmartRawValueDictionary& values) {
    SmartRawValues out;
    for (auto it = values.cbegin(); it != values.cend(); ++it)
        out[StoreBytes(it.key().begin(), it.key().end())] = StoreBytes(it.value().begin(), it.value().end());
    return out;
}

StorageDiskData storageDiskData(const StorageDisk& disk, std::int64_t driveSmartValue) {
    StorageDiskData data;
    data.modelName = disk.modelNameQTR().toStdString();
    data.seriesName = disk.seriesName().toStdString();
    data.raidMode = disk.raidMode().toStdString();
    data.serialNumber = disk.serialNumber().toStdString();
    // A null serial means there is no second member. The field then stays unset, and the check
    // below skips that member's SMART values too.
    if (const QString second = disk.serialNumber2(); !second.isNull()) data.serialNumber2 = second.toStdString();
    data.rewritingLifeText = Func_Class::getStorageRewritingLifeString(driveSmartValue).toStdString();
    data.smartRawValues = storeSmartRawValues(disk.smartRawValues());
    if (data.serialNumber2) data.smartRawValues2 = storeSmartRawValues(disk.smartRawValues2());
    return data;
}
