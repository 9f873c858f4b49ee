#include "engine/udf/layout/Location.h"

#include "engine/base/EngineUtil.h"
#include "engine/base/KivAssert.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace kivutill {

namespace {

// extent_ad lengths must stay below 2^30 bytes (ECMA-167 3/7.1).
constexpr std::uint32_t kMaxExtentBytes = (1u << 30) - 1u;

void appendFree(std::vector<UDF_EXTENT_ADR>& out, std::uint32_t start, std::uint32_t sectors,
                std::uint32_t blockBytes) {
    const std::uint32_t maxSectors = kMaxExtentBytes / blockBytes;
    while (sectors > 0) {
        const std::uint32_t piece = sectors < maxSectors ? sectors : maxSectors;
        UDF_EXTENT_ADR extent;
        extent.length = piece * blockBytes;
        extent.location = start;
        out.push_back(extent);
        start += piece;
        sectors -= piece;
    }
}

} // namespace

Location::Location(Location&& other) noexcept
    : m_ranges(std::move(other.m_ranges)), m_ulSize(other.m_ulSize), m_ulUsed(other.m_ulUsed),
      m_usdCache(std::move(other.m_usdCache)), m_usdBlockBytes(other.m_usdBlockBytes) {
    other.clear();
}

Location& Location::operator=(Location&& other) noexcept {
    if (this != &other) {
        Location moved(std::move(other));
        swap(moved);
    }
    return *this;
}

void Location::swap(Location& other) noexcept {
    using std::swap;
    swap(m_ranges, other.m_ranges);
    swap(m_ulSize, other.m_ulSize);
    swap(m_ulUsed, other.m_ulUsed);
    swap(m_usdCache, other.m_usdCache);
    swap(m_usdBlockBytes, other.m_usdBlockBytes);
}

void Location::setSize(std::uint32_t sectors) {
    KIV_ASSERT(m_ulSize == 0 && m_ranges.empty());
    m_ulSize = sectors;
}

std::uint32_t Location::getUsedEnd() const { return m_ranges.empty() ? 0 : m_ranges.rbegin()->second.end; }

void Location::dropCache() const {
    m_usdCache.clear();
    m_usdBlockBytes = 0;
}

std::uint32_t Location::check(const sectorRange& range, Map::const_iterator& next) const {
    KIV_ASSERT(range.start <= range.end);
    std::uint32_t code = range.end > m_ulSize ? kPastSize : 0;
    // The registered ranges are disjoint and ordered, so only the last one that starts at or
    // before range.start can hold that sector, and only the first one that starts after it can
    // begin inside range.
    next = m_ranges.upper_bound(range.start);
    if (next != m_ranges.begin() && range.start < std::prev(next)->second.end)
        return code | kOverlap;
    if (next != m_ranges.end() && range.end > next->second.start)
        code |= kOverlap;
    return code;
}

std::uint32_t Location::check(const sectorRange& range) const {
    Map::const_iterator unused;
    return check(range, unused);
}

std::uint32_t Location::input(const sectorRange& range) {
    dropCache();
    Map::const_iterator next;
    if (const std::uint32_t code = check(range, next))
        return code;
    if (range.start == range.end)
        return 0;
    m_ranges.emplace_hint(next, range.start, range);
    m_ulUsed += range.end - range.start;
    return 0;
}

std::uint32_t Location::checkLoc(const Location& other) const {
    for (const sectorRange& range : other.ranges())
        if (const std::uint32_t code = check(range))
            return code;
    return 0;
}

Location::Map::iterator Location::firstEndingAtOrAfter(std::uint32_t sector) {
    auto it = m_ranges.upper_bound(sector);
    if (it != m_ranges.begin() && std::prev(it)->second.end >= sector)
        --it;
    return it;
}

// The ranges of other are taken in order with a cursor p on this set that only moves forward,
// to the first range that ends at or after the new range's start; a range is joined to p when
// the two touch, else inserted on its own. The cursor jumps by a tree search instead of
// stepping, so a small set merges into a large one in O(k log n). Ranges inserted by this merge
// lie before the cursor and are never joined.
std::uint32_t Location::mergeLoc(const Location& other) {
    if (const std::uint32_t code = checkLoc(other))
        return code;
    dropCache();

    const auto duplicated = [] { KIV_THROW(KIV_ERR_INTERNAL_LOCATION_DUPLICATED, "Internal Error: Location duplicated"); };
    // Inserts o just before the cursor (its place in a consistent set).
    const auto insertApart = [&](Map::iterator cursor, const sectorRange& o) {
        const std::size_t before = m_ranges.size();
        m_ranges.emplace_hint(cursor, o.start, o);
        if (m_ranges.size() == before)
            duplicated();
    };

    auto p = m_ranges.begin();
    for (const sectorRange& o : other.ranges()) {
        while (p != m_ranges.end() && p->second.end < o.start) {
            const auto found = firstEndingAtOrAfter(o.start);
            // A consistent set finds a range after p; step otherwise so the cursor never goes back.
            p = (found == m_ranges.end() || found->first > p->first) ? found : std::next(p);
        }
        if (p == m_ranges.end() || o.end < p->second.start) {
            insertApart(p, o);
        } else if (o.end == p->second.start) {
            auto node = m_ranges.extract(p);
            node.key() = o.start;
            node.mapped().start = o.start;
            const auto inserted = m_ranges.insert(std::move(node));
            if (!inserted.inserted)
                duplicated();
            p = inserted.position;
        } else if (p->second.end == o.start) {
            p->second.end = o.end;
        } else {
            duplicated();  // o.start < p.end and o.end > p.start: an overlap checkLoc did not see
        }
        m_ulUsed += o.end - o.start;
    }
    return 0;
}

std::uint32_t Location::makeBitmap(std::uint8_t* bitmap, std::uint32_t bits) const {
    return makeBitmap(bitmap, bits, 0, (std::uint64_t{bits} + 7) / 8);
}

std::uint32_t Location::makeBitmap(std::uint8_t* window, std::uint32_t bits, std::uint64_t firstByte,
                                   std::uint64_t byteCount) const {
    static constexpr std::uint8_t kMask[8] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80};
    // The sectors whose bits lie in the window.
    const std::uint64_t low = firstByte * 8;
    const std::uint64_t high = std::min<std::uint64_t>((firstByte + byteCount) * 8, bits);
    std::uint32_t cleared = 0;
    if (m_ranges.empty())
        return cleared;
    // The last range ends furthest: when it lies below bits, every range does.
    const sectorRange& last = m_ranges.rbegin()->second;
    KIV_ASSERT(last.start < bits);
    KIV_ASSERT(last.end - last.start <= bits - last.start);
    // Only the ranges that reach into the window: from the first that ends after low.
    auto it = m_ranges.upper_bound(static_cast<std::uint32_t>(std::min<std::uint64_t>(low, bits)));
    if (it != m_ranges.begin() && std::prev(it)->second.end > low)
        --it;
    for (; it != m_ranges.end() && it->second.start < high; ++it) {
        const sectorRange& range = it->second;
        const std::uint64_t end = std::min<std::uint64_t>(range.end, high);
        for (std::uint64_t s = std::max<std::uint64_t>(range.start, low); s < end; ++s) {
            std::uint8_t& byte = window[s / 8 - firstByte];
            const std::uint8_t mask = kMask[s % 8];
            KIV_ASSERT((byte & mask) != 0);
            byte = static_cast<std::uint8_t>(byte & ~mask);
            ++cleared;
        }
    }
    return cleared;
}

const std::vector<UDF_EXTENT_ADR>& Location::makeUSD(std::uint32_t blockBytes) const {
    KIV_ASSERT(blockBytes != 0);
    if (m_usdBlockBytes == blockBytes)
        return m_usdCache;

    m_usdCache.clear();
    std::uint32_t prev = 0;
    for (const sectorRange& range : ranges()) {
        if (range.start >= m_ulSize)
            break;
        if (range.start != prev)
            appendFree(m_usdCache, prev, range.start - prev, blockBytes);
        prev = range.end;
        if (prev >= m_ulSize)
            break;
    }
    if (prev < m_ulSize)
        appendFree(m_usdCache, prev, m_ulSize - prev, blockBytes);
    m_usdBlockBytes = blockBytes;
    return m_usdCache;
}

void Location::makeUSD(std::vector<UDF_EXTENT_ADR>& out, std::uint32_t blockBytes) const { out = makeUSD(blockBytes); }

void Location::clear() {
    m_ranges.clear();
    m_ulSize = 0;
    m_ulUsed = 0;
    dropCache();
}

} // namespace kivutill
