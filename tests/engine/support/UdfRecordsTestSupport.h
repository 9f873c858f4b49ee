#pragma once
// Helpers of the UDF record tests: expected descriptors are written byte by byte from the
// ECMA-167 / UDF 2.50 field tables with the small writer below, and sealed with a bit-by-bit
// CRC that shares nothing with the engine's table-driven one.
#include "engine/udf/ondisk/DescriptorKinds.h"
#include "engine/udf/ondisk/IfDescriptor.h"
#include "engine/base/UdfTimestamp.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace udfrecordstest {

using Bytes = std::vector<std::uint8_t>;

// CRC-CCITT (x^16 + x^12 + x^5 + 1), initial 0, bit by bit.
inline std::uint16_t referenceCrc(std::span<const std::uint8_t> bytes) {
    unsigned crc = 0;
    for (const std::uint8_t b : bytes) {
        crc ^= unsigned{b} << 8;
        for (int i = 0; i < 8; ++i)
            crc = (crc & 0x8000u) ? ((crc << 1) ^ 0x1021u) & 0xFFFFu : (crc << 1) & 0xFFFFu;
    }
    return static_cast<std::uint16_t>(crc);
}

// A zero-filled buffer written at byte offsets, little-endian.
class Writer {
public:
    explicit Writer(std::size_t size) : bytes(size, 0) {}
    Writer& u8(std::size_t at, unsigned v) {
        bytes.at(at) = static_cast<std::uint8_t>(v);
        return *this;
    }
    Writer& u16(std::size_t at, unsigned v) { return u8(at, v & 0xFF).u8(at + 1, (v >> 8) & 0xFF); }
    Writer& u32(std::size_t at, std::uint32_t v) { return u16(at, v & 0xFFFF).u16(at + 2, v >> 16); }
    Writer& u64(std::size_t at, std::uint64_t v) {
        return u32(at, static_cast<std::uint32_t>(v)).u32(at + 4, static_cast<std::uint32_t>(v >> 32));
    }
    Writer& text(std::size_t at, std::string_view s) {
        for (std::size_t i = 0; i < s.size(); ++i)
            u8(at + i, static_cast<unsigned char>(s[i]));
        return *this;
    }
    Writer& raw(std::size_t at, std::initializer_list<unsigned> values) {
        std::size_t i = 0;
        for (const unsigned v : values)
            u8(at + i++, v);
        return *this;
    }
    Writer& fill(std::size_t at, std::size_t count, unsigned v) {
        for (std::size_t i = 0; i < count; ++i)
            u8(at + i, v);
        return *this;
    }
    // An 8-bit dstring of n bytes at `at`.
    Writer& dstring8(std::size_t at, std::size_t n, std::string_view s) {
        u8(at, 8).text(at + 1, s);
        return u8(at + n - 1, static_cast<unsigned>(s.size() + 1));
    }
    // CS0 "OSTA Compressed Unicode".
    Writer& osta(std::size_t at) { return u8(at, 0).text(at + 1, "OSTA Compressed Unicode"); }
    // regid: flags, identifier, 8 suffix bytes.
    Writer& regid(std::size_t at, std::string_view id, std::initializer_list<unsigned> suffix, unsigned flags = 0) {
        u8(at, flags).text(at + 1, id);
        return raw(at + 24, suffix);
    }
    // The test's timestamp: local time 2024-01-31 12:34:56, UTC+09:00.
    Writer& stamp(std::size_t at) { return raw(at, {0x1C, 0x12, 0xE8, 0x07, 1, 31, 12, 34, 56, 0, 0, 0}); }
    // The tag: identifier, version 3, serial, CRC length, location, CRC, checksum last.
    Writer& seal(unsigned tagId, unsigned serial, std::uint32_t location, unsigned crcLength) {
        u16(0, tagId).u16(2, 3).u8(4, 0).u8(5, 0).u16(6, serial).u16(10, crcLength).u32(12, location);
        u16(8, referenceCrc(std::span<const std::uint8_t>(bytes).subspan(16, crcLength)));
        return reseal();
    }
    // Recomputes CRC (over the recorded CRC length) and checksum after a field was changed.
    Writer& reseal() {
        const unsigned crcLength = unsigned{bytes[10]} | unsigned{bytes[11]} << 8;
        if (16 + crcLength <= bytes.size())
            u16(8, referenceCrc(std::span<const std::uint8_t>(bytes).subspan(16, crcLength)));
        return fixChecksum();
    }
    Writer& fixChecksum() {
        unsigned sum = 0;
        for (std::size_t i = 0; i < 16; ++i)
            if (i != 4)
                sum += bytes[i];
        return u8(4, sum & 0xFF);
    }

    Bytes bytes;
};

inline kivutill::UdfTimestamp testStamp() {
    kivutill::UdfTimestamp ts;
    ts.typeAndTimezone = 0x121C;  // type 1, +540 minutes
    ts.year = 2024;
    ts.month = 1;
    ts.day = 31;
    ts.hour = 12;
    ts.minute = 34;
    ts.second = 56;
    return ts;
}

// A descriptor owner with a fixed serial and location whose body is written by a callback.
class TestOwner final : public kivutill::IfDescriptor {
public:
    TestOwner(std::uint16_t serial, std::uint32_t location, bool accept = true)
        : m_serial(serial), m_location(location), m_accept(accept) {}
    std::uint32_t getLocation() const override { return m_location; }
    bool make(std::uint8_t*) override { return true; }
    bool check(const std::uint8_t*) override {
        ++checks;
        return m_accept;
    }
    std::uint16_t getSerialNo() const override { return m_serial; }
    int checks = 0;

private:
    std::uint16_t m_serial;
    std::uint32_t m_location;
    bool m_accept;
};

// Seals the tag of a descriptor body with the kind's rule, as the builders do.
template <typename Kind>
bool makeTag(std::span<std::uint8_t> descriptor, std::uint16_t serial, std::uint32_t location) {
    TestOwner owner(serial, location);
    Kind kind(&owner, static_cast<std::uint32_t>(descriptor.size()));
    return kind.MakeDescriptor(descriptor);
}

// Offsets and values of the first differing bytes, for readable failures.
inline std::string firstDifferences(const Bytes& actual, const Bytes& expected) {
    std::string out;
    if (actual.size() != expected.size())
        out += "size " + std::to_string(actual.size()) + " vs " + std::to_string(expected.size()) + "; ";
    int shown = 0;
    for (std::size_t i = 0; i < std::min(actual.size(), expected.size()) && shown < 12; ++i) {
        if (actual[i] != expected[i]) {
            char line[64];
            std::snprintf(line, sizeof line, "@%zu: %02X vs %02X; ", i, actual[i], expected[i]);
            out += line;
            ++shown;
        }
    }
    return out;
}

#define EXPECT_BYTES_EQ(actual, expected) \
    EXPECT_TRUE((actual) == (expected)) << ::udfrecordstest::firstDifferences((actual), (expected))

} // namespace udfrecordstest
