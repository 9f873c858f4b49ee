#pragma once
// A storage disk's identity and health as its ATA sectors tell them: decoding of the IDENTIFY
// DEVICE sector and of the SMART READ DATA / READ THRESHOLDS sectors, the 12-byte commands
// that ask a bridge for them, the health evaluation over the drive-health threshold table, the
// raw values kept for the warning texts, and the pass-through reading over a command channel.
// Pure functions and one interface; the storage disk supplies the channel, the model text and
// the table. No state, any thread.
//
// Health values: 100 good, 5 warning, 0 bad, -1 no data; for the direct-attribute models the
// raw value of one attribute instead.
#include "model/smart/ZAR1jsonPaser.h"

#include <QByteArray>
#include <QMap>
#include <QString>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace StorageSmart {

// Every sector these commands move is 512 bytes.
inline constexpr std::size_t kSectorBytes = 512;
using Sector = std::array<std::uint8_t, kSectorBytes>;

// The attribute and threshold tables begin at byte 2 of their sector: at most 30 entries of 12
// bytes; an entry with id 0 ends a table.
inline constexpr std::size_t kTableOffset = 2;
inline constexpr std::size_t kEntryBytes = 12;
inline constexpr std::size_t kMaxEntries = 30;

// --- IDENTIFY DEVICE ---------------------------------------------------------------------

// The texts of an IDENTIFY DEVICE sector: each field's 16-bit words with their two bytes
// swapped (ATA string order), read as Latin-1 and trimmed of white space.
struct IdentifyTexts {
    QString serialNumber;  // bytes 20-39
    QString firmwareName;  // bytes 46-49 (the first 4 of the 8 firmware characters)
    QString modelName;     // bytes 54-93
};
// nullopt when the sector is shorter than 512 bytes.
std::optional<IdentifyTexts> decodeIdentify(std::span<const std::uint8_t> sector);
// One ATA string field: length bytes from offset, word bytes swapped, trimmed (NUL bytes count
// as padding: a zeroed sector names nothing). Bytes past the
// end of the sector are not read (the text ends there).
QString ataString(std::span<const std::uint8_t> sector, std::size_t offset, std::size_t length);

// --- SMART READ DATA / READ THRESHOLDS -----------------------------------------------------

struct SmartAttribute {
    std::uint8_t id = 0;
    std::uint16_t flags = 0;  // little-endian in the sector
    std::uint8_t value = 0;   // current normalised value
    std::uint8_t worst = 0;   // worst normalised value (the one the evaluation judges)
    std::array<std::uint8_t, 6> raw{};  // as stored, least significant byte first
    // The 48-bit raw value.
    std::uint64_t rawValue() const;
    bool operator==(const SmartAttribute&) const = default;
};

struct SmartThreshold {
    std::uint8_t id = 0;
    std::uint8_t threshold = 0;
    bool operator==(const SmartThreshold&) const = default;
};

// The table part of a sector (from byte 2); empty when the sector is shorter.
std::span<const std::uint8_t> smartTable(std::span<const std::uint8_t> sector);
// The entries of a table (from byte 2) in order, up to the ending id 0, at most 30, each whole
// inside the given bytes.
std::vector<SmartAttribute> decodeSmartAttributes(std::span<const std::uint8_t> table);
std::vector<SmartThreshold> decodeSmartThresholds(std::span<const std::uint8_t> table);

// --- Commands ----------------------------------------------------------------------------

// How the disk's bridge takes ATA commands: ATA PASS-THROUGH(12) (USB bridges) or the bridges'
// vendor command 0xDF (FireWire and Thunderbolt bridges).
enum class SmartTransport { AtaPassThrough12, BridgeVendor };
enum class AtaRequest { IdentifyDevice, SmartReadData, SmartReadThresholds };
using Cdb = std::array<std::uint8_t, 12>;
// The 12-byte command for one request; each reads one 512-byte sector from the device.
Cdb commandFor(SmartTransport transport, AtaRequest request);

// What a pass-through reading sends through: one connection to the disk's pass-through driver.
class SmartCommandChannel {
public:
    virtual ~SmartCommandChannel() = default;
    // Opens the connection; 0 on success, else the failure code.
    virtual std::uint32_t open() = 0;
    // Sends one command reading 512 bytes into sector; 0 on success, else the failure code.
    virtual std::uint32_t sendCommand(const Cdb& cdb, Sector& sector) = 0;
    // Closes an opened connection.
    virtual void close() = 0;
};

// --- Warning texts and raw values ------------------------------------------------------------

// Attribute id -> localisation key of its warning text; a zero row ends the table.
struct HddWarningCheck {
    std::uint8_t id;
    const char* key;
};
extern const HddWarningCheck HDD_WARNING_CHECKS[];

// The key of an attribute's warning text (191 "ST1-44", 192 "ST1-43"); a null text when none.
QString getSmartWarningMessageKey(std::uint32_t attributeId);

// One member disk's raw values: key 1 byte (the attribute id), value the 6 raw bytes.
using SmartRawValueDictionary = QMap<QByteArray, QByteArray>;
// Empties dictionary, then stores id -> raw bytes for every entry of the table (from byte 2)
// whose id has a warning text, up to the ending id 0.
void setSMARTRawValues(std::span<const std::uint8_t> table, SmartRawValueDictionary& dictionary);

// YES when the product identification marks a solid-state model ("QTR-S" at its start).
bool IsSSD(const QString& productID);

// --- Evaluation --------------------------------------------------------------------------------

// The health of a disk from its attribute and threshold tables (each from byte 2), judged
// against the limits of the table's longest model-name prefix of modelName, else "Others",
// else none (table null: none). With isThnderBolt, reaching attribute 231 answers its raw low
// 32 bits at once. V1 limits are judged on the worst value normalised against the attribute's
// threshold ((worst - t) * 100 / (100 - t); -1.0 for t = 100); for a threshold above 100 that
// formula's sign turns over, so such an attribute is bad when worst <= t and good otherwise.
// V2 limits are judged on the 48-bit raw value. -1 when the first id is 0 or no attribute has
// limits.
std::int64_t HDDSMARTValueCheck(std::span<const std::uint8_t> data, std::span<const std::uint8_t> thresholds,
                                bool isThnderBolt, const QString& modelName, const ThresholdTable* table);

// The enclosure's value folded with one more member's: a member without data (-1) counts as
// bad (0); otherwise the lower value. Start with result -1.
std::int64_t foldMemberSmartValue(std::int64_t result, std::int64_t memberValue);

// --- Pass-through reading --------------------------------------------------------------------

// What the pass-through reading needs to know of the disk.
struct SmartDiskFacts {
    QString modelName;  // the model text read from the drive
    QString productID;  // the bridge's product identification
    SmartTransport transport = SmartTransport::AtaPassThrough12;
};

// The attribute read directly (raw value) for a model text: 231 for "Phison" and "TAVO" at its
// start; 0 when none applies.
std::uint8_t directAttributeFor(const QString& modelName);

// SMART through the pass-through driver. Without a model text -1. A solid-state product whose
// model has no direct attribute gives 0 without opening the channel. Otherwise reads the data
// sector (and, for a full evaluation, the threshold sector), stores the raw values in
// rawValues, and answers the direct attribute's raw low 32 bits (-1 when absent) or the
// evaluation. A failed open or command is logged and gives -1; an opened channel is always
// closed.
std::int64_t UsbSMARTValue(const SmartDiskFacts& disk, SmartCommandChannel& channel, const ThresholdTable* table,
                           SmartRawValueDictionary& rawValues);

} // namespace StorageSmart
