#pragma once
// Little-endian fields of descriptors read from a card, by byte offset, and the repair's
// internal-error raise. Callers check that the offset lies inside the buffer.
#include "engine/udf/ondisk/UdfTypes.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kivutill::repairbytes {

template <typename T>
T get(const std::uint8_t* buffer, std::size_t offset) {
    UdfLe<T> value;
    std::memcpy(&value, buffer + offset, sizeof value);
    return value.get();
}

template <typename T>
void put(std::uint8_t* buffer, std::size_t offset, T value) {
    const UdfLe<T> recorded(value);
    std::memcpy(buffer + offset, &recorded, sizeof recorded);
}

inline std::uint16_t le16(const std::uint8_t* b, std::size_t at) { return get<std::uint16_t>(b, at); }
inline std::uint32_t le32(const std::uint8_t* b, std::size_t at) { return get<std::uint32_t>(b, at); }

// Whole blocks of blockSize bytes that hold bytes (64-bit: no wrap-around).
constexpr std::uint64_t blocksOf(std::uint64_t bytes, std::uint32_t blockSize) {
    return bytes / blockSize + (bytes % blockSize != 0 ? 1u : 0u);
}

// Fields of an extended file entry (ECMA-167 4/14.17).
inline constexpr std::size_t kEfeFileType = 27;        // ICB tag file type
inline constexpr std::size_t kEfeLinkCount = 48;
inline constexpr std::size_t kEfeInformationLength = 56;
inline constexpr std::size_t kEfeObjectSize = 64;
inline constexpr std::size_t kEfeLogicalBlocksRecorded = 72;
inline constexpr std::size_t kEfeLengthOfEA = 208;
inline constexpr std::size_t kEfeLengthOfAD = 212;
inline constexpr std::size_t kEfeData = 216;

} // namespace kivutill::repairbytes
