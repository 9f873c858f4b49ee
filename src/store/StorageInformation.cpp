/*
 * Packs a drive's serials and SMART readings into flat text attributes and unpacks them again.
 * Position links the two lists: a serial's index in serialNumber selects its block in
 * smartRawValues, so serials are appended here and not reordered. A block is stored just for a
 * serial already in the list, so for a new disk setDiskData has to run before
 * setEncodedSmartRawValues. Reading goes the same way: find the serial's index, split the blocks,
 * decode the one at that index.
 */
#include "store/StorageInformation.h"

#include <algorithm>

namespace {

// Gives one element more than there are separators and keeps empty ones: "a||b" becomes "a", "",
// "b", and an empty text becomes one empty element. The block list depends on this, because
// dropping an empty block would move later blocks to the wrong serial.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        const auto at = text.find(separator, start);
        out.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) return out;
        start = at + 1;
    }
}

std::string join(const std::vector<std::string>& parts, char separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += separator;
        out += parts[i];
    }
    return out;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

} // namespace

std::optional<std::vector<std::string>> StorageInformation::serials() const {
    const auto list = text("serialNumber");
    if (!list) return std::nullopt;
    return split(*list, '|');
}

// Compares whole elements, so "S1" is still added when the list holds "S12". Appending leaves the
// indexes of earlier serials, and so their SMART blocks, as they were.
void StorageInformation::addSerial(const std::string& serial) {
    const auto list = text("serialNumber");
    if (list) {
        const auto present = split(*list, '|');
        if (std::find(present.begin(), present.end(), serial) != present.end()) return;
    }
    std::string updated = list.value_or(std::string());
    // A NULL or empty list gets no separator; a leading one would create an empty first element
    // and put the serial at index 1.
    if (!updated.empty()) updated += '|';
    setText("serialNumber", updated + serial);
}

bool StorageInformation::hasSerial(const std::vector<std::string>& wanted) const {
    const auto present = serials();
    if (!present) return false;
    return std::any_of(wanted.begin(), wanted.end(), [&](const std::string& s) {
        return std::find(present->begin(), present->end(), s) != present->end();
    });
}

void StorageInformation::setDiskData(const StorageDiskData& disk, StoreClock::time_point now) {
    setText("modelName", disk.modelName);
    setText("series", disk.seriesName);
    setText("raidMode", disk.raidMode);
    // On a record without serials this order gives the first disk index 0 and the second index 1.
    // Serials already in the list keep their place.
    addSerial(disk.serialNumber);
    if (disk.serialNumber2) addSerial(*disk.serialNumber2);
    setDate("latestMediaInfo", now);
    setText("newRewritingLife", disk.rewritingLifeText);
}

void StorageInformation::setEncodedSmartRawValues(const StorageDiskData& disk) {
    setEncodedSmartRawValues(disk.smartRawValues, disk.serialNumber);
    if (disk.serialNumber2) setEncodedSmartRawValues(disk.smartRawValues2, *disk.serialNumber2);
}

// Reads the whole block text, replaces one block and writes everything back, so the other members'
// blocks survive.
void StorageInformation::setEncodedSmartRawValues(const SmartRawValues& values, const std::string& serial) {
    const auto list = serials();
    if (!list) return;
    const auto at = std::find(list->begin(), list->end(), serial);
    if (at == list->end()) return;
    const auto position = static_cast<std::size_t>(at - list->begin());
    const auto stored = text("smartRawValues");
    std::vector<std::string> blocks = stored ? split(*stored, '|') : std::vector<std::string>();
    // With the list "S1|S2" and no blocks stored, a block for S2 has position 1: the vector grows
    // to two and the text starts with "|". S1 then decodes to an empty map, not to nullopt.
    if (blocks.size() <= position) blocks.resize(position + 1);
    blocks[position] = encodeSmartRawValues(values);
    setText("smartRawValues", join(blocks, '|'));
}

std::optional<SmartRawValues> StorageInformation::decodeSmartRawValuesAtSerial(const std::string& serial) const {
    const auto list = serials();
    if (!list) return std::nullopt;
    const auto at = std::find(list->begin(), list->end(), serial);
    if (at == list->end()) return std::nullopt;
    const auto position = static_cast<std::size_t>(at - list->begin());
    const auto stored = text("smartRawValues");
    if (!stored) return std::nullopt;
    const auto blocks = split(*stored, '|');
    if (position >= blocks.size()) return std::nullopt;
    return decodeSmartRawValues(blocks[position]);
}

// The map iterates in key order, so equal values give equal text. The id byte 05 with the raw
// bytes 10 00 becomes "05=1000".
std::string StorageInformation::encodeSmartRawValues(const SmartRawValues& values) {
    std::vector<std::string> pairs;
    for (const auto& [id, raw] : values) pairs.push_back(stringFromData(id) + "=" + stringFromData(raw));
    return join(pairs, ',');
}

SmartRawValues StorageInformation::decodeSmartRawValues(const std::string& text) {
    SmartRawValues out;
    if (text.empty()) return out;
    for (const auto& piece : split(text, ',')) {
        if (piece.empty()) continue;
        const auto parts = split(piece, '=');
        if (parts.size() != 2) continue;
        auto id = dataFromString(parts[0]);
        auto raw = dataFromString(parts[1]);
        // Both halves must decode before the map is touched, so a bad value cannot replace a good
        // earlier one.
        if (!id || !raw) continue;
        out[std::move(*id)] = std::move(*raw);
    }
    return out;
}

std::string StorageInformation::stringFromData(const StoreBytes& bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (auto b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 0x0f];
    }
    return out;
}

std::optional<StoreBytes> StorageInformation::dataFromString(const std::string& text) {
    StoreBytes out;
    // The bound is written as an addition because size() - 2 would wrap to a huge number for texts
    // shorter than two characters.
    for (std::size_t i = 0; i + 2 <= text.size(); i += 2) {
        const int high = hexDigit(text[i]);
        const int low = hexDigit(text[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        // The first digit is the high half, matching stringFromData: "5a" gives 5 * 16 + 10 = 90.
        // The largest pair, "ff", gives 255 and still fits the byte.
        out.push_back(static_cast<std::uint8_t>(high * 16 + low));
    }
    return out;
}
