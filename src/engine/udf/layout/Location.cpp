#include "engine/udf/layout/Location.h"

#include "engine/base/EngineUtil.h"
#include "engine/base/KivAssert.h"

#include <algorithm>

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

void Location::setSize(std::uint32_t sectors) {
    KIV_ASSERT(m_ulSize == 0 && m_list.empty());
    m_ulSize = sectors;
}

std::uint32_t Location::getUsedEnd() const { return m_list.empty() ? 0 : m_list.back().end; }

std::uint32_t Location::check(const sectorRange& range, std::list<sectorRange>::iterator& insertAt) {
    KIV_ASSERT(range.start <= range.end);
    std::uint32_t code = range.end > m_ulSize ? kPastSize : 0;
    auto it = m_list.begin();
    while (it != m_list.end() && it->start <= range.start) {
        if (range.start < it->end) {
            insertAt = it;
            return code | kOverlap;
        }
        ++it;
    }
    if (it != m_list.end() && range.end > it->start)
        code |= kOverlap;
    insertAt = it;
    return code;
}

std::uint32_t Location::check(const sectorRange& range) {
    std::list<sectorRange>::iterator unused;
    return check(range, unused);
}

std::uint32_t Location::input(const sectorRange& range) {
    m_usdCache.clear();
    m_usdBlockBytes = 0;
    std::list<sectorRange>::iterator at;
    if (const std::uint32_t code = check(range, at))
        return code;
    if (range.start == range.end)
        return 0;
    m_list.insert(at, range);
    m_ulUsed += range.end - range.start;
    return 0;
}

std::uint32_t Location::checkLoc(const Location& other) {
    for (const sectorRange& range : other.m_list)
        if (const std::uint32_t code = check(range))
            return code;
    return 0;
}

std::uint32_t Location::mergeLoc(const Location& other) {
    if (const std::uint32_t code = checkLoc(other))
        return code;
    m_usdCache.clear();
    m_usdBlockBytes = 0;

    auto p = m_list.begin();
    for (const sectorRange& o : other.m_list) {
        for (;;) {
            if (p == m_list.end()) {
                m_list.push_back(o);
                break;
            }
            if (o.end < p->start) {
                m_list.insert(p, o);
                break;
            }
            if (o.end == p->start) {
                p->start = o.start;
                break;
            }
            if (p->end == o.start) {
                p->end = o.end;
                break;
            }
            if (o.start <= p->end)
                KIV_THROW(KIV_ERR_INTERNAL_LOCATION_DUPLICATED, "Internal Error: Location duplicated");
            ++p;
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
    for (const sectorRange& range : m_list) {
        KIV_ASSERT(range.start < bits);
        KIV_ASSERT(range.end - range.start <= bits - range.start);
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
    for (const sectorRange& range : m_list) {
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
    m_list.clear();
    m_ulSize = 0;
    m_ulUsed = 0;
    m_usdCache.clear();
    m_usdBlockBytes = 0;
}

} // namespace kivutill
