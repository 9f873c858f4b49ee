#pragma once
// The used sectors of one address space of a Kiv UDF volume (the whole volume, the physical
// partition or the metadata partition): a sorted list of disjoint half-open ranges, the size of
// the space, and the free extents between the ranges.
#include "engine/udf/ondisk/UdfTypes.h"

#include <cstddef>
#include <cstdint>
#include <list>
#include <vector>

namespace kivutill {

class Location {
public:
    // Sectors [start, end) of the space.
    struct sectorRange {
        std::uint32_t start = 0;
        std::uint32_t end = 0;  // exclusive

        friend bool operator==(const sectorRange&, const sectorRange&) = default;
    };

    // Bits of the answer of check and input.
    static constexpr std::uint32_t kOverlap = 1;   // the range overlaps a registered one
    static constexpr std::uint32_t kPastSize = 2;  // the range ends beyond the size of the space

    Location() = default;

    // Sets the size (sectors) of an empty space that has no size yet. Programming error otherwise.
    void setSize(std::uint32_t sectors);
    std::uint32_t getSize() const { return m_ulSize; }
    // Sum of the lengths of the registered ranges.
    std::uint32_t getUsed() const { return m_ulUsed; }
    // End of the last registered range; 0 when nothing is registered.
    std::uint32_t getUsedEnd() const;
    const std::list<sectorRange>& ranges() const { return m_list; }
    bool empty() const { return m_list.empty(); }

    // Whether range could be registered: 0, or kOverlap and/or kPastSize. insertAt receives the
    // position where the range would go. Touching ranges (one's end is the other's start) do
    // not overlap. An empty range (start == end) overlaps nothing.
    std::uint32_t check(const sectorRange& range, std::list<sectorRange>::iterator& insertAt);
    std::uint32_t check(const sectorRange& range);
    // Registers range: 0, or the check code and nothing changes. An empty range registers
    // nothing. The free-extent cache is dropped in either case.
    std::uint32_t input(const sectorRange& range);
    // The first nonzero check code of other's ranges against this space, else 0.
    std::uint32_t checkLoc(const Location& other);
    // Registers every range of other (checkLoc first: a nonzero code is answered and nothing
    // changes). Ranges that touch are joined. Raises 0x8000000000000005 "Internal Error:
    // Location duplicated" if the walk meets an overlap that checkLoc did not report.
    std::uint32_t mergeLoc(const Location& other);

    // Clears, in a bitmap whose bits are all 1 (free), the bit of every registered sector (bit
    // s % 8 of byte s / 8) and answers how many it cleared. Every range must lie below bits and
    // every bit must still be set: programming errors otherwise.
    std::uint32_t makeBitmap(std::uint8_t* bitmap, std::uint32_t bits) const;
    // The same for bytes [firstByte, firstByte + byteCount) of the bitmap only, which start at
    // window: clears the bits of the registered sectors that fall in those bytes and answers how
    // many it cleared. The windows of one bitmap together clear what makeBitmap clears.
    std::uint32_t makeBitmap(std::uint8_t* window, std::uint32_t bits, std::uint64_t firstByte,
                             std::uint64_t byteCount) const;

    // The unallocated extents of the space in order, each {length in bytes = sectors *
    // blockBytes, first sector}; kept until the next change. An extent longer than an extent_ad
    // can record (ECMA-167 3/7.1: below 2^30 bytes) is split into several.
    const std::vector<UDF_EXTENT_ADR>& makeUSD(std::uint32_t blockBytes) const;
    void makeUSD(std::vector<UDF_EXTENT_ADR>& out, std::uint32_t blockBytes) const;

    // Empties the list, the cache and the used count, and forgets the size.
    void clear();

private:
    friend struct LocationTestAccess;  // builds inconsistent lists to test the internal guard

    std::list<sectorRange> m_list;
    std::uint32_t m_ulSize = 0;
    std::uint32_t m_ulUsed = 0;
    mutable std::vector<UDF_EXTENT_ADR> m_usdCache;
    mutable std::uint32_t m_usdBlockBytes = 0;  // block size of the cache; 0 = no cache
};

} // namespace kivutill
