/*
 * Builds command descriptor blocks for the card. Each factory starts from block(), which returns a
 * zeroed block with opcode and length set, and then writes just the fields its command needs, so
 * the bytes it leaves alone stay zero. Multi-byte fields go through the putBE helpers.
 */
#include "engine/device/CardCdb.h"

namespace kivutill {

namespace {

constexpr std::uint8_t kTransfer10Length = 10;
constexpr std::uint8_t kVendorLength = 12;

// Shifts give the same bytes on any host: 0x0019 is stored as 00 19.
void putBE16(std::uint8_t* at, std::uint16_t value) {
    at[0] = static_cast<std::uint8_t>(value >> 8);
    at[1] = static_cast<std::uint8_t>(value & 0xFF);
}

void putBE32(std::uint8_t* at, std::uint32_t value) {
    putBE16(at, static_cast<std::uint16_t>(value >> 16));
    putBE16(at + 2, static_cast<std::uint16_t>(value & 0xFFFF));
}

CardCdb block(std::uint8_t opcode, std::uint8_t length) {
    CardCdb cdb;
    cdb.bytes[0] = opcode;
    cdb.length = length;
    return cdb;
}

} // namespace

CardCdb CardCdb::inquiry(std::uint8_t allocation, std::uint8_t cdbLength) {
    CardCdb cdb = block(0x12, cdbLength);
    cdb.bytes[4] = allocation;
    return cdb;
}

CardCdb CardCdb::readCapacity10() { return block(0x25, 10); }

CardCdb CardCdb::modeSense10(std::uint8_t page, std::uint16_t allocation, std::uint8_t cdbLength) {
    CardCdb cdb = block(0x5A, cdbLength);
    // The top two bits of this byte select which kind of values is returned, so a page of 0x45
    // goes out as 0x05.
    cdb.bytes[2] = static_cast<std::uint8_t>(page & 0x3F);
    putBE16(&cdb.bytes[7], allocation);
    return cdb;
}

CardCdb CardCdb::testUnitReady(std::uint8_t cdbLength) { return block(0x00, cdbLength); }

CardCdb CardCdb::transfer10(bool write, std::uint32_t lba, std::uint16_t blocks) {
    CardCdb cdb = block(write ? 0x2A : 0x28, kTransfer10Length);
    putBE32(&cdb.bytes[2], lba);
    putBE16(&cdb.bytes[7], blocks);
    return cdb;
}

CardCdb CardCdb::vendor(std::uint16_t subCode, std::uint8_t flag, std::uint64_t address, std::uint16_t count) {
    CardCdb cdb = block(0xFB, kVendorLength);
    putBE16(&cdb.bytes[2], subCode);
    cdb.bytes[4] = flag;
    // Higher address bits are dropped silently: 0x100000010 goes out as 00 00 00 10.
    putBE32(&cdb.bytes[5], static_cast<std::uint32_t>(address & 0xFFFFFFFFU));
    putBE16(&cdb.bytes[9], count);
    return cdb;
}

} // namespace kivutill
