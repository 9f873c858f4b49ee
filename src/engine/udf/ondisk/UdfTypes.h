#pragma once
// Basic recorded types of ECMA-167 (3rd edition) and OSTA UDF 2.50: little-endian integers,
// the descriptor tag, charspec, extent_ad, regid (entity identifier), lb_addr, short_ad and
// long_ad. Every type here has alignment 1 (apart from UdfTimestamp, alignment 2) and the exact
// recorded size, so a record is encoded by copying its bytes and decoded by copying them back
// after the length checks of UdfRecordCodec.h.
#include "engine/base/UdfTimestamp.h"

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace kivutill {

// An unsigned integer recorded little-endian, whatever the host order. Zero by default.
// Converts implicitly to and from T so that record fields read like plain integers;
// -Wconversion still flags a narrowing assignment at the call site.
template <typename T>
class UdfLe {
    static_assert(std::is_unsigned_v<T>);

public:
    constexpr UdfLe() = default;
    constexpr UdfLe(T value) { set(value); }  // NOLINT(google-explicit-constructor)
    constexpr operator T() const { return get(); }  // NOLINT(google-explicit-constructor)
    constexpr UdfLe& operator=(T value) {
        set(value);
        return *this;
    }
    constexpr T get() const {
        T value = 0;
        for (std::size_t i = sizeof(T); i-- > 0;)
            value = static_cast<T>(static_cast<T>(value << 8) | m_bytes[i]);
        return value;
    }
    constexpr void set(T value) {
        for (std::size_t i = 0; i < sizeof(T); ++i)
            m_bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }

private:
    std::uint8_t m_bytes[sizeof(T)]{};
};

using Le16 = UdfLe<std::uint16_t>;
using Le32 = UdfLe<std::uint32_t>;
using Le64 = UdfLe<std::uint64_t>;

static_assert(sizeof(Le16) == 2 && alignof(Le16) == 1);
static_assert(sizeof(Le32) == 4 && alignof(Le32) == 1);
static_assert(sizeof(Le64) == 8 && alignof(Le64) == 1);
static_assert(std::is_trivially_copyable_v<Le64>);

// Tag identifiers (ECMA-167 3/7.2.1 and 4/7.2.1) of the descriptors this engine records.
inline constexpr std::uint16_t kUdfTagPVD = 1;     // primary volume descriptor
inline constexpr std::uint16_t kUdfTagAVDP = 2;    // anchor volume descriptor pointer
inline constexpr std::uint16_t kUdfTagIUVD = 4;    // implementation use volume descriptor
inline constexpr std::uint16_t kUdfTagPD = 5;      // partition descriptor
inline constexpr std::uint16_t kUdfTagLVD = 6;     // logical volume descriptor
inline constexpr std::uint16_t kUdfTagUSD = 7;     // unallocated space descriptor
inline constexpr std::uint16_t kUdfTagTD = 8;      // terminating descriptor
inline constexpr std::uint16_t kUdfTagLVID = 9;    // logical volume integrity descriptor
inline constexpr std::uint16_t kUdfTagFSD = 256;   // file set descriptor
inline constexpr std::uint16_t kUdfTagFID = 257;   // file identifier descriptor
inline constexpr std::uint16_t kUdfTagAED = 258;   // allocation extent descriptor
inline constexpr std::uint16_t kUdfTagSBD = 264;   // space bitmap descriptor
inline constexpr std::uint16_t kUdfTagEXFE = 266;  // extended file entry

// Descriptor version recorded in every tag (ECMA-167 3rd edition).
inline constexpr std::uint16_t kUdfDescriptorVersion = 3;
// UDF revision 2.50 as recorded in suffixes and the integrity descriptor (BCD).
inline constexpr std::uint16_t kUdfRevision = 0x0250;

// Descriptor tag, ECMA-167 3/7.2 (16 bytes).
struct UDF_DESC_TAG {
    Le16 tagIdentifier;
    Le16 descriptorVersion;
    std::uint8_t tagChecksum = 0;  // sum of bytes 0-3 and 5-15, modulo 256
    std::uint8_t reserved = 0;
    Le16 tagSerialNumber;
    Le16 descriptorCRC;        // CRC of the descriptorCRCLength bytes after the tag
    Le16 descriptorCRCLength;
    Le32 tagLocation;
};
static_assert(sizeof(UDF_DESC_TAG) == 16 && alignof(UDF_DESC_TAG) == 1);
static_assert(offsetof(UDF_DESC_TAG, tagChecksum) == 4);
static_assert(offsetof(UDF_DESC_TAG, descriptorCRC) == 8);
static_assert(offsetof(UDF_DESC_TAG, tagLocation) == 12);

// Character set specification (charspec), ECMA-167 1/7.2.1 (64 bytes).
struct UDF_CHARSET_SPEC {
    std::uint8_t characterSetType = 0;  // 0 = CS0
    std::uint8_t characterSetInfo[63]{};
};
static_assert(sizeof(UDF_CHARSET_SPEC) == 64 && alignof(UDF_CHARSET_SPEC) == 1);

// Extent descriptor (extent_ad), ECMA-167 3/7.1: length in bytes, absolute sector.
struct UDF_EXTENT_ADR {
    Le32 length;
    Le32 location;
};
static_assert(sizeof(UDF_EXTENT_ADR) == 8 && alignof(UDF_EXTENT_ADR) == 1);

// Entity identifier (regid), ECMA-167 1/7.4 (32 bytes). The suffix forms of UDF 2.50 2.1.5.3
// are built by the functions of UdfEntityId.h.
struct UdfEntityId {
    std::uint8_t flags = 0;
    std::uint8_t identifier[23]{};
    std::uint8_t suffix[8]{};
};
static_assert(sizeof(UdfEntityId) == 32 && alignof(UdfEntityId) == 1);
static_assert(offsetof(UdfEntityId, suffix) == 24);

// Recorded address (lb_addr), ECMA-167 4/7.1 (6 bytes).
struct UdfLbAddr {
    Le32 logicalBlockNumber;
    Le16 partitionReferenceNumber;
};
static_assert(sizeof(UdfLbAddr) == 6 && alignof(UdfLbAddr) == 1);

// Extent length of an allocation descriptor: bits 0-29 the length in bytes, bits 30-31 the
// extent type (ECMA-167 4/14.14.1.1).
inline constexpr std::uint32_t kUdfExtentLengthMask = 0x3FFFFFFFu;
constexpr std::uint32_t udfExtentBytes(std::uint32_t extentLength) { return extentLength & kUdfExtentLengthMask; }
constexpr std::uint32_t udfExtentType(std::uint32_t extentLength) { return extentLength >> 30; }

// Short allocation descriptor (short_ad), ECMA-167 4/14.14.1 (8 bytes); position relative to
// the partition of the entry that holds it.
struct UdfShortAd {
    Le32 extentLength;
    Le32 extentPosition;
};
static_assert(sizeof(UdfShortAd) == 8 && alignof(UdfShortAd) == 1);

// Long allocation descriptor (long_ad), ECMA-167 4/14.14.2 (16 bytes). In an ICB address UDF
// puts flags (u16) and the low 32 bits of the unique ID (u32) into implementationUse.
struct UdfLongAd {
    Le32 extentLength;
    UdfLbAddr extentLocation;
    std::uint8_t implementationUse[6]{};
};
static_assert(sizeof(UdfLongAd) == 16 && alignof(UdfLongAd) == 1);
static_assert(offsetof(UdfLongAd, implementationUse) == 10);

// ECMA-167 1/7.3 timestamp: reused as recorded (12 bytes, even offsets only).
static_assert(sizeof(UdfTimestamp) == 12 && alignof(UdfTimestamp) <= 2);

} // namespace kivutill
