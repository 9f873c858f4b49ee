#pragma once
// The Vandrel RAID drive's operations over its sector-encoded command channel
// (VandrelCommand.h): the identify check, the RAID mode, the two member disks' identities and
// their SMART health. The storage disk forwards to these, handing in what they need of it.
//
// Every operation opens the disk's whole-disk node "/dev/<bsdName>" read-only with
// kivutill::openDev ("openDev Error <path>" when that fails), sends its commands and closes
// the node. Commands are sent only to the RAID drive (storage type 2): for any other disk an
// operation answers as for a node that cannot be opened, without opening anything.
//
// One operation at a time per enclosure: an operation holds its enclosure's lock from the
// open to the close, so the commands of two threads (a refresh on the main thread and a
// format's worker) never interleave on the channel. The lock is named by
// VandrelTarget::enclosureKey; every disk of one enclosure must hand in the same key (the
// disk's category gives the tree path of the drive's USB device entry, which both disks of a
// JBOD pair share), an empty key stands for the node path. Any thread.
#include "model/smart/StorageSmart.h"
#include "model/smart/ZAR1jsonPaser.h"

#include <QString>
#include <QStringList>

#include <array>
#include <cstdint>
#include <optional>
#include <span>

// What the operations need of the disk.
struct VandrelTarget {
    QString bsdName;       // the whole disk's node name ("sdb")
    int storageType = 0;   // the disk's storage type: 2 for the RAID drive
    QString enclosureKey;  // names the enclosure's lock; empty: the node path
};

// The member identities as the disk keeps them. Null texts are not yet set.
struct VandrelDiskInfo {
    QStringList serialNumbers;  // one entry per member read; "" for an unreadable serial
    QString firmwareName;
    QString modelName;
};

namespace VandrelOperations {

// The member texts of one IDENTIFY DEVICE page (the first 128 bytes of the sector): the last
// 10 serial characters (bytes 30-39), the first 4 firmware characters (46-49) and the first
// 20 model characters (54-73), each word's bytes swapped and spaces dropped.
struct MemberIdentity {
    QString serialNumber;
    QString firmwareName;
    QString modelName;
};
// nullopt when the page is shorter than 128 bytes or any character of the three fields is
// outside 0x20..0x7E.
std::optional<MemberIdentity> decodeMemberIdentity(std::span<const std::uint8_t> page);

// The text of a mode read's code: 0 "JBOD", 1 or 15 "RAID 0", 2 "RAID 1", any other "-".
QString modeText(std::int8_t code);
// The mode of a mode read's reply sector (512 bytes): modeText of its code when its status is
// the mode read's (0x20), else an empty text.
QString modeOfReply(std::span<const std::uint8_t> reply);

// YES for 0x20 to 0x7E.
bool isAsciiChar(std::uint8_t c);

// The enclosure answers its identify check with status 0. A reply of another status logs
// "IDENTIFY Error".
bool IsVandrelOK(const VandrelTarget& disk);
// "JBOD", "RAID 0", "RAID 1", "-"; an empty text when the enclosure cannot be read.
QString VandrelMode(const VandrelTarget& disk);
// Reads member 0 and then member 1: a valid identity appends its serial to info's list and
// names firmware and model when they are still null; an invalid one appends "". A failing step
// is logged and skips to the next member. YES when the list then holds exactly two entries
// (also when the node cannot be opened).
bool GetVandrelDiskInfo(const VandrelTarget& disk, VandrelDiskInfo& info);
// Reads each member's SMART data and thresholds (4 pages each), stores its raw values at the
// member's index and folds the members' evaluations (StorageSmart::foldMemberSmartValue: a
// member without a value counts as bad). -1 when no member was evaluated or the node cannot
// be opened. modelName and table: as StorageSmart::HDDSMARTValueCheck takes them.
std::int64_t GetVandrelSMARTInfo(const VandrelTarget& disk, const QString& modelName, const ThresholdTable* table,
                                 std::array<StorageSmart::SmartRawValueDictionary, 2>& rawValues);

// The disk's RAID mode as shown: the read mode when it is not empty, else "-".
QString raidModeText(const QString& readMode);
// The RAID drive's health value by its read mode: nullopt in "JBOD" (each disk is read as an
// ordinary disk); otherwise GetVandrelSMARTInfo, forced to 0 when the mode shows as "-".
std::optional<std::int64_t> raidSMARTValue(const VandrelTarget& disk, const QString& readMode,
                                           const QString& modelName, const ThresholdTable* table,
                                           std::array<StorageSmart::SmartRawValueDictionary, 2>& rawValues);

} // namespace VandrelOperations
