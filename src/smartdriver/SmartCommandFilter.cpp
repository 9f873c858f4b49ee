#include "smartdriver/SmartCommandFilter.h"

namespace {

constexpr std::uint8_t kIdentify = 0xEC;
constexpr std::uint8_t kSmart = 0xB0;
constexpr std::uint8_t kSmartReadData = 0xD0;
constexpr std::uint8_t kSmartReadThresholds = 0xD1;
constexpr std::uint8_t kSmartLbaMid = 0x4F;
constexpr std::uint8_t kSmartLbaHigh = 0xC2;
constexpr std::uint8_t kPioDataIn = 0x08;       // protocol 4 (PIO data-in) in bits 1-4
constexpr std::uint8_t kInBlocksCount = 0x0E;   // T_DIR in, BYT_BLOK, length in the sector count

// The ATA register set of one command: identify with feature 0, or SMART with a read
// sub-command and its signature, one sector.
bool allowedAta(std::uint8_t command, std::uint8_t feature, std::uint8_t count, std::uint8_t mid, std::uint8_t high) {
    if (count != 1) return false;
    if (command == kIdentify) return feature == 0;
    if (command == kSmart)
        return (feature == kSmartReadData || feature == kSmartReadThresholds) && mid == kSmartLbaMid &&
               high == kSmartLbaHigh;
    return false;
}

bool allowed12(const std::uint8_t* c) {
    return c[0] == 0xA1 && c[1] == kPioDataIn && c[2] == kInBlocksCount && c[10] == 0 && c[11] == 0 &&
           allowedAta(c[9], c[3], c[4], c[6], c[7]);
}

bool allowed16(const std::uint8_t* c) {
    // Not extended: the high bytes of feature, count and LBA are zero.
    return c[0] == 0x85 && c[1] == kPioDataIn && c[2] == kInBlocksCount && c[3] == 0 && c[5] == 0 && c[7] == 0 &&
           c[9] == 0 && c[11] == 0 && c[15] == 0 && allowedAta(c[14], c[4], c[6], c[10], c[12]);
}

// DF 10 00 02 00 <D0|D1> 01 01 4F C2 00 <EC|B0>: identify with D0 only.
bool allowedVendor(const std::uint8_t* c) {
    if (c[0] != 0xDF || c[1] != 0x10 || c[2] != 0x00 || c[3] != 0x02 || c[4] != 0x00 || c[6] != 0x01 ||
        c[7] != 0x01 || c[8] != kSmartLbaMid || c[9] != kSmartLbaHigh || c[10] != 0x00)
        return false;
    if (c[11] == kIdentify) return c[5] == kSmartReadData;
    return c[11] == kSmart && (c[5] == kSmartReadData || c[5] == kSmartReadThresholds);
}

} // namespace

bool isAllowedSmartCommand(const std::uint8_t* cdb, std::size_t cdbLength, std::uint32_t transferLength) {
    if (!cdb || transferLength != kSmartSectorBytes) return false;
    if (cdbLength == 12) return allowed12(cdb) || allowedVendor(cdb);
    if (cdbLength == 16) return allowed16(cdb);
    return false;
}
