/*
 * Turns a drive's SMART sectors into one health number, from the 12-byte command to the verdict.
 * UsbSMARTValue runs the whole path: it opens the channel, reads the sectors, skips their leading
 * bytes with smartTable, keeps the raw values for the warning texts and passes the tables to
 * HDDSMARTValueCheck. Table walks go through forEachEntry, so decoding, lookup and evaluation
 * agree on where a table ends. Limits come from the caller as a ThresholdTable, and nothing is
 * kept between calls.
 */
#include "model/smart/StorageSmart.h"

#include "model/base/ModelLog.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace StorageSmart {

namespace {

constexpr std::uint8_t kThunderboltDirectId = 231;

// Each entry whole inside the bytes, at most 30, up to the ending id 0.
template <typename Visit>
void forEachEntry(std::span<const std::uint8_t> table, Visit visit) {
    // A sector leaves 510 bytes after the table offset, room for 42 entries, so the size check
    // alone is not enough: the count stops the walk after 30 * 12 = 360 bytes, before later sector
    // data is taken for attributes.
    for (std::size_t i = 0; i < kMaxEntries; ++i) {
        const std::size_t at = i * kEntryBytes;
        if (at + kEntryBytes > table.size()) return;
        const auto entry = table.subspan(at, kEntryBytes);
        if (entry[0] == 0) return;
        // A visitor answers false to stop; the searches rely on this to let the first entry win
        // when an id occurs twice.
        if (!visit(entry)) return;
    }
}

SmartAttribute attributeAt(std::span<const std::uint8_t> entry) {
    SmartAttribute a;
    a.id = entry[0];
    a.flags = static_cast<std::uint16_t>(entry[1] | (entry[2] << 8));
    a.value = entry[3];
    a.worst = entry[4];
    // The raw value is entry bytes 5 to 10; byte 11 is not used.
    std::copy_n(entry.begin() + 5, a.raw.size(), a.raw.begin());
    return a;
}

// The threshold of the first threshold entry with this id; 0 when none.
std::uint8_t thresholdOf(std::span<const std::uint8_t> thresholds, std::uint8_t id) {
    // A missing entry and a stored threshold of 0 look the same to the caller; with 0, judgeV1
    // compares the worst value itself, as (worst - 0) * 100 / 100 = worst.
    std::uint8_t found = 0;
    forEachEntry(thresholds, [&](std::span<const std::uint8_t> entry) {
        if (entry[0] != id) return true;
        found = entry[1];
        return false;
    });
    return found;
}

// The result points into list, so it holds only while that list lives unchanged. Of several
// entries with one id the first is taken.
const ThresholdEntry* limitFor(const std::vector<ThresholdEntry>& list, std::uint8_t id) {
    // The table's ids are compared as 16-bit numbers.
    const auto it = std::find_if(list.begin(), list.end(),
                                 [id](const ThresholdEntry& e) { return static_cast<std::uint16_t>(e.id) == id; });
    return it == list.end() ? nullptr : &*it;
}

// A V2 limit as an unsigned 64-bit integer: fractions dropped, below 0 -> 0, beyond the range
// -> the largest value (a double's conversion is undefined outside the range).
std::uint64_t unsignedLimit(double limit) {
    // Written as a negation so that NaN, which fails every comparison, also gives 0.
    if (!(limit > 0)) return 0;
    // The bound is 2^64, which a double holds exactly; the largest 64-bit integer would be rounded
    // up to it. Below it the cast is defined, so 12.9 gives 12.
    if (limit >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(limit);
}

enum class Verdict { Bad, Warning, Good };

// Lower is worse here. Worst 60 with threshold 50 normalises to 10 * 100 / 50 = 20; limits of bad
// 10 and warning 30 then give Warning. A value equal to a limit still passes it.
Verdict judgeV1(const ThresholdEntry& limit, std::uint8_t worst, std::uint8_t threshold) {
    if (threshold > 100) return worst <= threshold ? Verdict::Bad : Verdict::Good;
    // At 100 the divisor would be zero. The -1.0 used instead lies below any limit of 0 or more,
    // so such a bad limit gives Bad.
    const double normalised = threshold == 100
                                  ? -1.0
                                  : (static_cast<double>(worst) - threshold) * 100.0 / (100.0 - threshold);
    if (limit.bad > normalised) return Verdict::Bad;
    if (limit.warning > normalised) return Verdict::Warning;
    return Verdict::Good;
}

// Higher is worse here, and the two limits differ at the edge: with bad 10 and warning 5, a raw
// value of 4 is Good, 5 to 10 is Warning and 11 is Bad.
Verdict judgeV2(const ThresholdEntry& limit, std::uint64_t raw) {
    if (unsignedLimit(limit.bad) < raw) return Verdict::Bad;
    if (unsignedLimit(limit.warning) <= raw) return Verdict::Warning;
    return Verdict::Good;
}

void logCommandFailure(std::uint32_t code) {
    ModelLog::write(QString::asprintf("IOConnectCallStructMethod(READ SMART Command) error = 0x%08x\n", code));
}

} // namespace

// --- IDENTIFY DEVICE ---------------------------------------------------------------------

QString ataString(std::span<const std::uint8_t> sector, std::size_t offset, std::size_t length) {
    QByteArray text;
    // Works in whole byte pairs: an odd length loses its last byte, and a pair cut by the sector's
    // end is dropped. Stored bytes "BA" come out as "AB".
    for (std::size_t i = 0; i + 1 < length && offset + i + 1 < sector.size(); i += 2) {
        text.append(static_cast<char>(sector[offset + i + 1]));
        text.append(static_cast<char>(sector[offset + i]));
    }
    // A drive pads its texts with spaces; NUL bytes are a sector that carried no data (a
    // command that ended without moving any), never characters of a name.
    text.replace('\0', ' ');
    // Trimming must follow the NUL replacement, since a NUL is not white space and would survive
    // it.
    return QString::fromLatin1(text).trimmed();
}

std::optional<IdentifyTexts> decodeIdentify(std::span<const std::uint8_t> sector) {
    if (sector.size() < kSectorBytes) return std::nullopt;
    return IdentifyTexts{ataString(sector, 20, 20), ataString(sector, 46, 4), ataString(sector, 54, 40)};
}

// --- SMART READ DATA / READ THRESHOLDS -----------------------------------------------------

std::uint64_t SmartAttribute::rawValue() const {
    std::uint64_t v = 0;
    // Runs from the last byte down, because the first is the least significant: raw bytes 0x10
    // 0x27 followed by zeros give 0x2710, which is 10000.
    for (std::size_t i = raw.size(); i-- > 0;) v = (v << 8) | raw[i];
    return v;
}

std::span<const std::uint8_t> smartTable(std::span<const std::uint8_t> sector) {
    // The result is a view, so the sector must outlive it. The size test is needed because subspan
    // past the end is undefined.
    return sector.size() < kTableOffset ? std::span<const std::uint8_t>{} : sector.subspan(kTableOffset);
}

std::vector<SmartAttribute> decodeSmartAttributes(std::span<const std::uint8_t> table) {
    std::vector<SmartAttribute> out;
    forEachEntry(table, [&](std::span<const std::uint8_t> entry) {
        out.push_back(attributeAt(entry));
        return true;
    });
    return out;
}

std::vector<SmartThreshold> decodeSmartThresholds(std::span<const std::uint8_t> table) {
    std::vector<SmartThreshold> out;
    forEachEntry(table, [&](std::span<const std::uint8_t> entry) {
        out.push_back({entry[0], entry[1]});
        return true;
    });
    return out;
}

// --- Commands ----------------------------------------------------------------------------

Cdb commandFor(SmartTransport transport, AtaRequest request) {
    if (transport == SmartTransport::AtaPassThrough12) {
        // ATA PASS-THROUGH(12): PIO data-in, transfer direction in, length in sectors (1);
        // features, count, LBA low/mid/high, device, command.
        switch (request) {
        case AtaRequest::IdentifyDevice: return {0xA1, 0x08, 0x0E, 0x00, 0x01, 0x00, 0x00, 0x00, 0xA0, 0xEC, 0x00, 0x00};
        case AtaRequest::SmartReadData: return {0xA1, 0x08, 0x0E, 0xD0, 0x01, 0x01, 0x4F, 0xC2, 0x00, 0xB0, 0x00, 0x00};
        case AtaRequest::SmartReadThresholds:
            return {0xA1, 0x08, 0x0E, 0xD1, 0x01, 0x01, 0x4F, 0xC2, 0x00, 0xB0, 0x00, 0x00};
        }
    }
    // The bridges' vendor form: byte 5 carries the features (the SMART sub-command), byte 11
    // the ATA command.
    switch (request) {
    // IDENTIFY and SMART READ DATA share their first eleven bytes in this form; only byte 11 tells
    // them apart.
    case AtaRequest::IdentifyDevice: return {0xDF, 0x10, 0x00, 0x02, 0x00, 0xD0, 0x01, 0x01, 0x4F, 0xC2, 0x00, 0xEC};
    case AtaRequest::SmartReadData: return {0xDF, 0x10, 0x00, 0x02, 0x00, 0xD0, 0x01, 0x01, 0x4F, 0xC2, 0x00, 0xB0};
    case AtaRequest::SmartReadThresholds:
        return {0xDF, 0x10, 0x00, 0x02, 0x00, 0xD1, 0x01, 0x01, 0x4F, 0xC2, 0x00, 0xB0};
    }
    return {};
}

// --- Warning texts and raw values ------------------------------------------------------------

const HddWarningCheck HDD_WARNING_CHECKS[] = {{191, "ST1-44"}, {192, "ST1-43"}, {0, nullptr}};

QString getSmartWarningMessageKey(std::uint32_t attributeId) {
    if (attributeId == 191) return QStringLiteral("ST1-44");
    for (const HddWarningCheck* row = HDD_WARNING_CHECKS; row->id != 0; ++row)
        if (row->id == attributeId) return QString::fromLatin1(row->key);
    // This must be a null text, not merely an empty one: setSMARTRawValues tests isNull to decide
    // what to keep.
    return {};
}

void setSMARTRawValues(std::span<const std::uint8_t> table, SmartRawValueDictionary& dictionary) {
    dictionary.clear();
    forEachEntry(table, [&](std::span<const std::uint8_t> entry) {
        // The bytes are copied, so the dictionary may outlive the sector. For a repeated id the
        // last entry stays, unlike in the searches, where the first wins.
        if (!getSmartWarningMessageKey(entry[0]).isNull())
            dictionary.insert(QByteArray(1, static_cast<char>(entry[0])),
                              QByteArray(reinterpret_cast<const char*>(entry.data() + 5), 6));
        return true;
    });
}

bool IsSSD(const QString& productID) { return productID.startsWith(QLatin1String("QTR-S")); }

// --- Evaluation --------------------------------------------------------------------------------

std::int64_t HDDSMARTValueCheck(std::span<const std::uint8_t> data, std::span<const std::uint8_t> thresholds,
                                bool isThnderBolt, const QString& modelName, const ThresholdTable* table) {
    // Gives limits something to refer to when no lists apply, so the walk below still runs and can
    // reach the direct attribute.
    static const ThresholdLists kNone;
    const ThresholdLists* found = table ? ZAR1jsonPaser::thresholdsForModel(*table, modelName) : nullptr;
    const ThresholdLists& limits = found ? *found : kNone;

    if (data.size() < kEntryBytes || data[0] == 0) return -1;
    std::int64_t state = -1;
    std::optional<std::int64_t> result;
    // Bad fills result, which ends the walk. Warning overwrites state, while Good only replaces
    // the initial -1, so a later Good cannot hide a warning: Good, Warning, Good gives 100, 5, 5.
    const auto apply = [&](Verdict verdict) {
        if (verdict == Verdict::Bad) result = 0;
        else if (verdict == Verdict::Warning) state = 5;
        else if (state == -1) state = 100;
    };
    forEachEntry(data, [&](std::span<const std::uint8_t> entry) {
        const SmartAttribute attribute = attributeAt(entry);
        // Comes before the limits, so those for this id are not applied. An earlier attribute
        // judged Bad has already ended the walk with 0.
        if (isThnderBolt && attribute.id == kThunderboltDirectId) {
            // The mask keeps the answer between 0 and 4294967295, so it cannot be mistaken for -1.
            result = static_cast<std::int64_t>(attribute.rawValue() & 0xFFFFFFFFu);
            return false;
        }
        if (const ThresholdEntry* v1 = limitFor(limits.V1, attribute.id)) {
            apply(judgeV1(*v1, attribute.worst, thresholdOf(thresholds, attribute.id)));
            // An id may stand in both lists and is then judged by both, unless V1 already settled
            // it as Bad.
            if (result) return false;
        }
        if (const ThresholdEntry* v2 = limitFor(limits.V2, attribute.id)) {
            apply(judgeV2(*v2, attribute.rawValue()));
            if (result) return false;
        }
        return true;
    });
    return result.value_or(state);
}

// Members giving 100, 5 and -1 fold from -1 to 100, then 5, then 0.
std::int64_t foldMemberSmartValue(std::int64_t result, std::int64_t memberValue) {
    if (memberValue == -1) return 0;
    return (result == -1 || memberValue <= result) ? memberValue : result;
}

// --- Pass-through reading --------------------------------------------------------------------

std::uint8_t directAttributeFor(const QString& modelName) {
    static const struct {
        const char* prefix;
        std::uint8_t id;
    } kDirect[] = {{"Phison", 231}, {"TAVO", 231}};
    for (const auto& row : kDirect)
        if (modelName.startsWith(QLatin1String(row.prefix))) return row.id;
    return 0;
}

std::int64_t UsbSMARTValue(const SmartDiskFacts& disk, SmartCommandChannel& channel, const ThresholdTable* table,
                           SmartRawValueDictionary& rawValues) {
    // The returns before setSMARTRawValues leave rawValues as the caller passed it.
    if (disk.modelName.isEmpty()) return -1;
    const std::uint8_t directId = directAttributeFor(disk.modelName);
    // The direct attribute is looked up first, so a solid-state product whose drive has one is
    // still read.
    if (directId == 0 && IsSSD(disk.productID)) return 0;

    if (const std::uint32_t rc = channel.open(); rc != 0) {
        ModelLog::write(QString::asprintf("IOServiceOpen() error = 0x%08x\n", rc));
        return -1;
    }
    // Declared only after open succeeded, so a failed open is not closed, while every later return
    // closes the channel.
    struct Closer {
        SmartCommandChannel& channel;
        ~Closer() { channel.close(); }
    } closer{channel};

    // Starts zeroed: if a command succeeds but leaves the buffer alone, the first id is 0 and the
    // table counts as empty.
    Sector data{};
    if (const std::uint32_t rc = channel.sendCommand(commandFor(disk.transport, AtaRequest::SmartReadData), data);
        rc != 0) {
        logCommandFailure(rc);
        return -1;
    }
    Sector thresholds{};
    // A direct attribute is reported without being judged, so its thresholds are not requested.
    if (directId == 0) {
        const std::uint32_t rc =
            channel.sendCommand(commandFor(disk.transport, AtaRequest::SmartReadThresholds), thresholds);
        if (rc != 0) {
            logCommandFailure(rc);
            return -1;
        }
    }
    const auto dataTable = smartTable(data);
    setSMARTRawValues(dataTable, rawValues);
    // With false for isThnderBolt, attribute 231 is judged by its limits here like any other.
    if (directId == 0) return HDDSMARTValueCheck(dataTable, smartTable(thresholds), false, disk.modelName, table);

    std::int64_t value = -1;
    forEachEntry(dataTable, [&](std::span<const std::uint8_t> entry) {
        if (entry[0] != directId) return true;
        value = static_cast<std::int64_t>(attributeAt(entry).rawValue() & 0xFFFFFFFFu);
        return false;
    });
    return value;
}

} // namespace StorageSmart
