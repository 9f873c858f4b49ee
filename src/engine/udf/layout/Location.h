#pragma once
// The used sectors of one address space of a Kiv UDF volume (the whole volume, the physical
// partition or the metadata partition): an ordered set of disjoint half-open ranges, the size of
// the space, and the free extents between the ranges. The ranges are kept in a balanced tree
// keyed by their start, so a check or a registration costs O(log n) and merging a set of k
// ranges into one of n ranges O(k log n): the repair's directory walk registers the blocks of
// every file and merges each directory's set into its parent's.
#include "engine/udf/ondisk/UdfTypes.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <iterator>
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
    Location(const Location&) = default;
    Location& operator=(const Location&) = default;
    // Moving leaves the source empty with no size.
    Location(Location&& other) noexcept;
    Location& operator=(Location&& other) noexcept;
    // Exchanges the contents (ranges, size, used count, cache) in O(1): a caller merges the
    // smaller of two sets into the larger by swapping them first.
    void swap(Location& other) noexcept;
    friend void swap(Location& a, Location& b) noexcept { a.swap(b); }

    // Sets the size (sectors) of an empty space that has no size yet. Programming error otherwise.
    void setSize(std::uint32_t sectors);
    std::uint32_t getSize() const { return m_ulSize; }
    // Sum of the lengths of the registered ranges.
    std::uint32_t getUsed() const { return m_ulUsed; }
    // End of the last registered range; 0 when nothing is registered.
    std::uint32_t getUsedEnd() const;
    // The registered ranges in ascending order (a view of const sectorRange; has size()).
    class RangeView;
    RangeView ranges() const;
    bool empty() const { return m_ranges.empty(); }

    // Whether range could be registered: 0, or kOverlap and/or kPastSize. Touching ranges (one's
    // end is the other's start) do not overlap. An empty range [s, s) overlaps only a registered
    // range that holds sector s.
    std::uint32_t check(const sectorRange& range) const;
    // Registers range: 0, or the check code and nothing changes. An empty range registers
    // nothing. The free-extent cache is dropped in either case.
    std::uint32_t input(const sectorRange& range);
    // The first nonzero check code of other's ranges against this space, else 0.
    std::uint32_t checkLoc(const Location& other) const;
    // Registers every range of other (checkLoc first: a nonzero code is answered and nothing
    // changes). A range of other that touches a range of this set is joined to it; ranges of
    // other that touch each other stay separate. Raises 0x8000000000000005 "Internal Error:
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

    // Empties the set, the cache and the used count, and forgets the size.
    void clear();

private:
    friend struct LocationTestAccess;  // builds inconsistent sets to test the internal guard

    using Map = std::map<std::uint32_t, sectorRange>;  // key: the range's start

    // The check code of range, computed from the set's ordering; next receives the first range
    // that starts after range.start (where a new range would go before).
    std::uint32_t check(const sectorRange& range, Map::const_iterator& next) const;
    // The first range whose end is at or after sector (end() when none).
    Map::iterator firstEndingAtOrAfter(std::uint32_t sector);
    void dropCache() const;

    Map m_ranges;
    std::uint32_t m_ulSize = 0;
    std::uint32_t m_ulUsed = 0;
    mutable std::vector<UDF_EXTENT_ADR> m_usdCache;
    mutable std::uint32_t m_usdBlockBytes = 0;  // block size of the cache; 0 = no cache
};

// The registered ranges of a Location in ascending order, valid while it is not changed.
// Written out rather than a standard range adaptor, which not every supported compiler and
// library pair accepts.
class Location::RangeView {
public:
    class iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = sectorRange;
        using difference_type = std::ptrdiff_t;
        using pointer = const sectorRange*;
        using reference = const sectorRange&;

        iterator() = default;
        explicit iterator(Map::const_iterator at) : m_at(at) {}
        reference operator*() const { return m_at->second; }
        pointer operator->() const { return &m_at->second; }
        iterator& operator++() {
            ++m_at;
            return *this;
        }
        iterator operator++(int) {
            iterator before = *this;
            ++m_at;
            return before;
        }
        bool operator==(const iterator&) const = default;

    private:
        Map::const_iterator m_at;
    };

    explicit RangeView(const Map& ranges) : m_ranges(&ranges) {}
    iterator begin() const { return iterator(m_ranges->begin()); }
    iterator end() const { return iterator(m_ranges->end()); }
    std::size_t size() const { return m_ranges->size(); }
    bool empty() const { return m_ranges->empty(); }

private:
    const Map* m_ranges;
};

inline Location::RangeView Location::ranges() const { return RangeView(m_ranges); }

} // namespace kivutill
