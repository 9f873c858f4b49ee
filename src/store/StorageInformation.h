#pragma once
// A registered storage drive (one or more member disks) with the text encodings it stores:
//   serialNumber    the members' serials joined by "|" in the order added ("S1|S2"), no escaping
//   smartRawValues  one SMART block per member, joined by "|", block i for serial i
//   SMART block     "kk=vvvvvvvvvvvv" pairs (hex of the attribute id bytes and the raw-value
//                   bytes) joined by ","; the empty dictionary is the empty text
//   hex             two lower-case digits per byte, nothing between
#include "store/ManagedObject.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

using StoreBytes = std::vector<std::uint8_t>;
// SMART raw values of one disk: attribute id bytes to raw-value bytes.
using SmartRawValues = std::map<StoreBytes, StoreBytes>;

// What a storage disk tells about itself, as `setDiskData` and `setEncodedSmartRawValues` take
// it (the disk objects live in a higher layer).
struct StorageDiskData {
    std::string modelName;        // modelNameQTR
    std::string seriesName;
    std::string raidMode;
    std::string serialNumber;
    std::optional<std::string> serialNumber2;
    std::string rewritingLifeText; // the health text of the drive's SMART value
    SmartRawValues smartRawValues;
    SmartRawValues smartRawValues2;
};

class StorageInformation : public ManagedObject {
public:
    static constexpr const char* kEntity = "StorageInformation";
    using ManagedObject::ManagedObject;

    // The serial list split at "|"; nullopt when serialNumber is NULL.
    std::optional<std::vector<std::string>> serials() const;
    // Appends a serial unless it is already an element.
    void addSerial(const std::string& serial);
    // Whether any of the serials is an element of the list (false for none given).
    bool hasSerial(const std::vector<std::string>& serials) const;

    // modelName, series, raidMode, the serial(s), latestMediaInfo = now, newRewritingLife.
    void setDiskData(const StorageDiskData& disk, StoreClock::time_point now = StoreClock::now());
    // Stores the disk's SMART values under its serial, and its second disk's under the second.
    void setEncodedSmartRawValues(const StorageDiskData& disk);
    // Stores one block at the serial's position, padding missing positions with empty blocks;
    // nothing changes for a serial that is not in the list.
    void setEncodedSmartRawValues(const SmartRawValues& values, const std::string& serial);
    // The block of the serial, decoded; nullopt when the serial is not in the list or no block
    // is stored at its position.
    std::optional<SmartRawValues> decodeSmartRawValuesAtSerial(const std::string& serial) const;

    static std::string encodeSmartRawValues(const SmartRawValues& values);
    // A malformed pair (no "=", more than one "=", a digit pair that is not hex) is skipped; a
    // later equal key replaces an earlier one.
    static SmartRawValues decodeSmartRawValues(const std::string& text);

    static std::string stringFromData(const StoreBytes& bytes);
    // Pairs of hex digits (either case) to bytes; a last single character is ignored, a text
    // shorter than 2 gives no bytes. nullopt when a pair is not hex.
    static std::optional<StoreBytes> dataFromString(const std::string& text);
};
