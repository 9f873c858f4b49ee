#pragma once
// The ATA commands a storage disk is asked for its identity and health, in the three forms the
// product sends them, and the sectors they answer. One place for the simulated disks, the ATA
// SMART service (AtaSmart.h) and the Linux side, so that what is sent and what is answered
// cannot drift apart.
//
// Each request reads one 512-byte sector from the device (PIO data-in):
//   IDENTIFY DEVICE            ATA command 0xEC
//   SMART READ DATA            ATA command 0xB0, features 0xD0, LBA mid 0x4F, LBA high 0xC2
//   SMART READ THRESHOLDS      ATA command 0xB0, features 0xD1, LBA mid 0x4F, LBA high 0xC2
//
// ATA PASS-THROUGH(12) 0xA1 (USB bridges): byte 1 protocol PIO data-in (4 << 1), byte 2
//   T_DIR=1, BYT_BLOK=1, T_LENGTH=2 (the count field) = 0x0E, then features, count, LBA
//   low/mid/high, device, command.
// The bridges' vendor command 0xDF (FireWire and Thunderbolt bridges): byte 5 the features,
//   byte 11 the ATA command (the identify request keeps 0xD0 in byte 5; the thresholds
//   request carries 0xD1 there).
// ATA PASS-THROUGH(16) 0x85 (a disk on an AHCI controller, libata's translation on Linux): byte
//   1 protocol PIO data-in (4 << 1), EXTEND 0; byte 2 0x0E as above; the 16-bit fields as
//   (high, low) byte pairs: features 3-4, count 5-6, LBA low 7-8, LBA mid 9-10, LBA high
//   11-12; device 13, command 14, control 15.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace platform::ata {

inline constexpr std::size_t kSectorBytes = 512;
using Sector = std::array<std::uint8_t, kSectorBytes>;

enum class Request { IdentifyDevice, SmartReadData, SmartReadThresholds };
enum class Form { PassThrough12, BridgeVendor, PassThrough16 };

using Cdb12 = std::array<std::uint8_t, 12>;
using Cdb16 = std::array<std::uint8_t, 16>;

inline constexpr Cdb12 kIdentify12 = {0xA1, 0x08, 0x0E, 0x00, 0x01, 0x00, 0x00, 0x00, 0xA0, 0xEC, 0x00, 0x00};
inline constexpr Cdb12 kSmartData12 = {0xA1, 0x08, 0x0E, 0xD0, 0x01, 0x01, 0x4F, 0xC2, 0x00, 0xB0, 0x00, 0x00};
inline constexpr Cdb12 kSmartThresholds12 = {0xA1, 0x08, 0x0E, 0xD1, 0x01, 0x01, 0x4F, 0xC2, 0x00, 0xB0, 0x00, 0x00};

inline constexpr Cdb12 kIdentifyVendor = {0xDF, 0x10, 0x00, 0x02, 0x00, 0xD0, 0x01, 0x01, 0x4F, 0xC2, 0x00, 0xEC};
inline constexpr Cdb12 kSmartDataVendor = {0xDF, 0x10, 0x00, 0x02, 0x00, 0xD0, 0x01, 0x01, 0x4F, 0xC2, 0x00, 0xB0};
inline constexpr Cdb12 kSmartThresholdsVendor = {0xDF, 0x10, 0x00, 0x02, 0x00, 0xD1,
                                                 0x01, 0x01, 0x4F, 0xC2, 0x00, 0xB0};

inline constexpr Cdb16 kIdentify16 = {0x85, 0x08, 0x0E, 0x00, 0x00, 0x00, 0x01, 0x00,
                                      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xEC, 0x00};
inline constexpr Cdb16 kSmartData16 = {0x85, 0x08, 0x0E, 0x00, 0xD0, 0x00, 0x01, 0x00,
                                       0x00, 0x00, 0x4F, 0x00, 0xC2, 0x00, 0xB0, 0x00};
inline constexpr Cdb16 kSmartThresholds16 = {0x85, 0x08, 0x0E, 0x00, 0xD1, 0x00, 0x01, 0x00,
                                             0x00, 0x00, 0x4F, 0x00, 0xC2, 0x00, 0xB0, 0x00};

// The command of one request in a 12-byte form (PassThrough12 or BridgeVendor).
constexpr const Cdb12& cdb12(Form form, Request request) {
    const bool vendor = form == Form::BridgeVendor;
    switch (request) {
    case Request::IdentifyDevice: return vendor ? kIdentifyVendor : kIdentify12;
    case Request::SmartReadData: return vendor ? kSmartDataVendor : kSmartData12;
    case Request::SmartReadThresholds: break;
    }
    return vendor ? kSmartThresholdsVendor : kSmartThresholds12;
}

constexpr const Cdb16& cdb16(Request request) {
    switch (request) {
    case Request::IdentifyDevice: return kIdentify16;
    case Request::SmartReadData: return kSmartData16;
    case Request::SmartReadThresholds: break;
    }
    return kSmartThresholds16;
}

// The form and request a command is, when it is exactly one of the commands above.
struct Recognised {
    Form form;
    Request request;
};
inline std::optional<Recognised> recognise(const std::uint8_t* cdb, std::size_t length) {
    const auto same = [&](const auto& known) {
        if (length != known.size()) return false;
        for (std::size_t i = 0; i < known.size(); ++i)
            if (cdb[i] != known[i]) return false;
        return true;
    };
    for (const Request r : {Request::IdentifyDevice, Request::SmartReadData, Request::SmartReadThresholds}) {
        if (same(cdb12(Form::PassThrough12, r))) return Recognised{Form::PassThrough12, r};
        if (same(cdb12(Form::BridgeVendor, r))) return Recognised{Form::BridgeVendor, r};
        if (same(cdb16(r))) return Recognised{Form::PassThrough16, r};
    }
    return std::nullopt;
}

// --- Sectors -----------------------------------------------------------------------------

// IDENTIFY DEVICE text fields: byte offset and length (words 10-19, 23-26, 27-46).
inline constexpr std::size_t kSerialOffset = 20, kSerialBytes = 20;
inline constexpr std::size_t kFirmwareOffset = 46, kFirmwareBytes = 8;
inline constexpr std::size_t kModelOffset = 54, kModelBytes = 40;
// SMART tables: entries of 12 bytes from byte 2, at most 30.
inline constexpr std::size_t kTableOffset = 2, kEntryBytes = 12, kMaxEntries = 30;

// ATA text: space-padded to length (right-justified when asked, as drives give serials), each
// word's two bytes swapped. A longer text is cut.
inline void putText(Sector& s, std::size_t offset, std::size_t length, const std::string& text, bool rightJustified) {
    std::string padded = text.substr(0, length);
    if (rightJustified) padded.insert(0, length - padded.size(), ' ');
    padded.resize(length, ' ');
    for (std::size_t i = 0; i + 1 < length; i += 2) {
        s[offset + i] = static_cast<std::uint8_t>(padded[i + 1]);
        s[offset + i + 1] = static_cast<std::uint8_t>(padded[i]);
    }
}

// The checksum byte (511) that makes the sector's bytes sum to 0.
inline void seal(Sector& s) {
    std::uint8_t sum = 0;
    for (std::size_t i = 0; i + 1 < s.size(); ++i) sum = static_cast<std::uint8_t>(sum + s[i]);
    s[511] = static_cast<std::uint8_t>(0x100 - sum);
}

// An IDENTIFY DEVICE sector of a fixed disk with SMART supported and enabled (words 82 and 85,
// bit 0) and the integrity word's signature; sealed.
inline Sector identifySector(const std::string& model, const std::string& serial, const std::string& firmware) {
    Sector s{};
    s[0] = 0x40;  // fixed device
    putText(s, kSerialOffset, kSerialBytes, serial, true);
    putText(s, kFirmwareOffset, kFirmwareBytes, firmware, false);
    putText(s, kModelOffset, kModelBytes, model, false);
    s[164] = 0x01;
    s[170] = 0x01;
    s[510] = 0xA5;
    seal(s);
    return s;
}

// The IDENTIFY text at offset, byte-swapped back and with its spaces trimmed.
inline std::string readText(const Sector& s, std::size_t offset, std::size_t length) {
    std::string t;
    for (std::size_t i = 0; i + 1 < length; i += 2) {
        t.push_back(static_cast<char>(s[offset + i + 1]));
        t.push_back(static_cast<char>(s[offset + i]));
    }
    const auto first = t.find_first_not_of(' ');
    if (first == std::string::npos) return {};
    return t.substr(first, t.find_last_not_of(' ') - first + 1);
}

// Entry i of a SMART READ DATA table: id, flags 0x0033, current value, worst, 48-bit raw value
// least significant byte first. Seal the sector when its entries are in.
inline void putAttribute(Sector& s, std::size_t i, std::uint8_t id, std::uint8_t value, std::uint8_t worst,
                         std::uint64_t raw) {
    std::uint8_t* e = s.data() + kTableOffset + kEntryBytes * i;
    e[0] = id;
    e[1] = 0x33;
    e[3] = value;
    e[4] = worst;
    for (int b = 0; b < 6; ++b) e[5 + b] = static_cast<std::uint8_t>(raw >> (8 * b));
}

// Entry i of a SMART READ THRESHOLDS table.
inline void putThreshold(Sector& s, std::size_t i, std::uint8_t id, std::uint8_t threshold) {
    s[kTableOffset + kEntryBytes * i] = id;
    s[kTableOffset + kEntryBytes * i + 1] = threshold;
}

// What a disk answers to the three requests.
struct DiskSectors {
    Sector identify{};
    Sector smartData{};
    Sector smartThresholds{};

    const Sector& of(Request r) const {
        return r == Request::IdentifyDevice ? identify : r == Request::SmartReadData ? smartData : smartThresholds;
    }
};

} // namespace platform::ata
