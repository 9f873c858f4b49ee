#pragma once
// One command descriptor block of the card command set, built in one place for every way a
// command reaches a card (the device node's pass-through request, the driver extension's
// request). A block is up to 16 bytes; `length` of them are sent, the rest are 0. Multi-byte
// fields are big-endian (T10 SPC/SBC; the vendor block likewise).
#include <cstdint>

namespace kivutill {

struct CardCdb {
    std::uint8_t bytes[16] = {};
    std::uint8_t length = 0;

    // Sub-codes of the card vendor command 0xFB (bytes 2-3).
    static constexpr std::uint16_t kSubBlank = 0x0004;
    static constexpr std::uint16_t kSubMediaInformation = 0x0008;
    static constexpr std::uint16_t kSubReadResponseRegister = 0x000F;
    static constexpr std::uint16_t kSubErase = 0x0019;
    static constexpr std::uint16_t kSubGetProgress = 0x0020;
    static constexpr std::uint16_t kSubExpireBit = 0xCC04;

    // Whole answers: the standard INQUIRY data, the READ CAPACITY(10) data and one page of
    // the vendor set's data-in commands.
    static constexpr std::uint8_t kInquiryLength = 36;
    static constexpr std::uint32_t kReadCapacityLength = 8;
    static constexpr std::uint32_t kVendorPageBytes = 2048;

    // INQUIRY (12h), standard data: allocation length in byte 4.
    static CardCdb inquiry(std::uint8_t allocation, std::uint8_t cdbLength);
    // READ CAPACITY(10) (25h), 10 bytes.
    static CardCdb readCapacity10();
    // MODE SENSE(10) (5Ah) of page `page & 0x3F`, current values; allocation length in 7-8.
    static CardCdb modeSense10(std::uint8_t page, std::uint16_t allocation, std::uint8_t cdbLength);
    // TEST UNIT READY (00h): all zeros.
    static CardCdb testUnitReady(std::uint8_t cdbLength);
    // READ(10) (28h) or WRITE(10) (2Ah): block address in 2-5, block count in 7-8.
    static CardCdb transfer10(bool write, std::uint32_t lba, std::uint16_t blocks);
    // Card vendor command, 12 bytes: FB 00 <subCode BE16> <flag> <address low 32 bits BE32>
    // <count BE16> 00.
    static CardCdb vendor(std::uint16_t subCode, std::uint8_t flag, std::uint64_t address, std::uint16_t count);
};

} // namespace kivutill
