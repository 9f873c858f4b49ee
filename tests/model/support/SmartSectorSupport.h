#pragma once
// Builders of the ATA sectors a storage disk reads (IDENTIFY DEVICE, SMART READ DATA and READ
// THRESHOLDS), written the way a drive fills them: ATA strings with each word's bytes swapped,
// 12-byte table entries from byte 2, the checksum byte at 511.
#include "model/smart/StorageSmart.h"

#include <cstdint>
#include <string>
#include <vector>

namespace smarttest {

struct Attr {
    std::uint8_t id;
    std::uint8_t worst;
    std::uint64_t raw = 0;  // 48 bits, stored least significant byte first
    std::uint8_t value = 100;
    std::uint16_t flags = 0x0033;
};
struct Thr {
    std::uint8_t id;
    std::uint8_t threshold;
};

inline void sealChecksum(StorageSmart::Sector& s) {
    std::uint8_t sum = 0;
    for (std::size_t i = 0; i + 1 < s.size(); ++i) sum = static_cast<std::uint8_t>(sum + s[i]);
    s[511] = static_cast<std::uint8_t>(0x100 - sum);
}

inline StorageSmart::Sector dataSector(const std::vector<Attr>& attrs) {
    StorageSmart::Sector s{};
    s[0] = 0x10;  // revision
    for (std::size_t i = 0; i < attrs.size() && i < 30; ++i) {
        std::uint8_t* e = s.data() + 2 + 12 * i;
        e[0] = attrs[i].id;
        e[1] = static_cast<std::uint8_t>(attrs[i].flags);
        e[2] = static_cast<std::uint8_t>(attrs[i].flags >> 8);
        e[3] = attrs[i].value;
        e[4] = attrs[i].worst;
        for (int b = 0; b < 6; ++b) e[5 + b] = static_cast<std::uint8_t>(attrs[i].raw >> (8 * b));
    }
    sealChecksum(s);
    return s;
}

inline StorageSmart::Sector thresholdSector(const std::vector<Thr>& thrs) {
    StorageSmart::Sector s{};
    s[0] = 0x10;
    for (std::size_t i = 0; i < thrs.size() && i < 30; ++i) {
        s[2 + 12 * i] = thrs[i].id;
        s[3 + 12 * i] = thrs[i].threshold;
    }
    sealChecksum(s);
    return s;
}

// Writes text, space-padded to length, as an ATA string at offset.
inline void putAtaString(StorageSmart::Sector& s, std::size_t offset, std::size_t length, const std::string& text) {
    std::string padded = text;
    padded.resize(length, ' ');
    for (std::size_t i = 0; i + 1 < length; i += 2) {
        s[offset + i] = static_cast<std::uint8_t>(padded[i + 1]);
        s[offset + i + 1] = static_cast<std::uint8_t>(padded[i]);
    }
}

// An IDENTIFY DEVICE sector with the three texts (firmware: all 8 characters) and SMART
// supported and enabled (words 82 and 85, bit 0).
inline StorageSmart::Sector identifySector(const std::string& serial, const std::string& firmware,
                                           const std::string& model) {
    StorageSmart::Sector s{};
    s[0] = 0x40;  // fixed (non-removable) device
    putAtaString(s, 20, 20, serial);
    putAtaString(s, 46, 8, firmware);
    putAtaString(s, 54, 40, model);
    s[164] = 0x01;
    s[170] = 0x01;
    s[510] = 0xA5;  // checksum validity indicator
    sealChecksum(s);
    return s;
}

} // namespace smarttest
