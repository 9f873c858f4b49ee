#include "engine/udf/write/SectorMap.h"

#include "engine/drive/DriveCtrl.h"
#include "engine/base/EngineUtil.h"
#include "engine/udf/layout/FormatData.h"
#include "engine/base/KivAssert.h"

#include <algorithm>
#include <cstring>

namespace kivutill {

SectorMap::SectorMap(DriveCtrl* drive, const FormatData* layout)
    : m_pDriveCtrl(drive),
      m_pFormatData(layout),
      m_ulSectorSize(layout ? layout->getPageSize() : 0),
      m_ulPGSects(layout ? layout->getPGSize() : 0) {
    KIV_ASSERT(drive != nullptr);
    KIV_ASSERT(layout != nullptr);
    KIV_ASSERT(m_ulPGSects != 0);
    KIV_ASSERT(m_ulSectorSize != 0);
}

SectorMap::~SectorMap() { clear(); }

SectorMap::pageGroup& SectorMap::findPageGroup(std::uint32_t number) {
    pageGroup& group = m_pageGroups[number];
    if (!group.states) {
        group.states.reset(KIV_NEW std::uint32_t[m_ulPGSects]);
        std::fill_n(group.states.get(), m_ulPGSects, SECTOR_FREE);
    }
    return group;
}

std::list<SectorMap::mapArea>::iterator SectorMap::findArea(const std::uint8_t* buffer) {
    if (buffer == nullptr)
        return m_areas.end();
    return std::find_if(m_areas.begin(), m_areas.end(),
                        [buffer](const mapArea& area) { return area.buffer.get() == buffer; });
}

bool SectorMap::isAwaited(const pageGroup& group) const {
    const std::uint32_t* states = group.states.get();
    return std::any_of(states, states + m_ulPGSects,
                       [](std::uint32_t s) { return s == SECTOR_RESERVED || s == SECTOR_MAPPED; });
}

void SectorMap::reserve(std::uint32_t start, std::uint32_t count) {
    // 32-bit on purpose: a range that wraps (and an empty one) reserves nothing.
    if (static_cast<std::uint32_t>(start + count) <= start)
        return;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint32_t sector = start + i;
        pageGroup& group = findPageGroup(sector2pg(sector));
        std::uint32_t& state = group.states[sector2num(sector)];
        if (state != SECTOR_FREE)
            KIV_THROW(KIV_ERR_INTERNAL_RESERVE_USED, "Internal error: reserve area already used");
        state = SECTOR_RESERVED;
    }
}

std::uint8_t* SectorMap::map(std::uint32_t start, std::uint32_t count) { return map(start, count, count); }

std::uint8_t* SectorMap::map(std::uint32_t start, std::uint32_t count, std::uint32_t dataCount) {
    KIV_ASSERT(count == 0 || start <= 0xFFFFFFFFu - (count - 1));
    KIV_ASSERT(dataCount <= count);
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint32_t sector = start + i;
        findPageGroup(sector2pg(sector)).states[sector2num(sector)] = SECTOR_MAPPED;
    }
    const std::size_t bytes = std::size_t{dataCount} * m_ulSectorSize;
    mapArea area;
    area.buffer.reset(KIV_NEW std::uint8_t[bytes]);
    std::memset(area.buffer.get(), 0, bytes);
    area.start = start;
    area.count = count;
    area.dataCount = dataCount;
    m_areas.push_back(std::move(area));
    return m_areas.back().buffer.get();
}

bool SectorMap::holdsData(const Content& area, std::uint64_t first, std::uint64_t end) const {
    if (area.source)
        return true;
    const std::uint64_t dataEnd = std::min<std::uint64_t>(end, std::uint64_t{area.start} + area.dataCount);
    return first < dataEnd && !isAll0(area.buffer + (first - area.start) * m_ulSectorSize,
                                      static_cast<std::size_t>(dataEnd - first) * m_ulSectorSize);
}

void SectorMap::putArea(const Content& area, std::uint8_t* out, std::uint64_t first, std::uint64_t end) const {
    if (area.source) {
        (*area.source)(out, static_cast<std::uint32_t>(first - area.start), static_cast<std::uint32_t>(end - first));
        return;
    }
    const std::uint64_t dataEnd = std::min<std::uint64_t>(end, std::uint64_t{area.start} + area.dataCount);
    if (first < dataEnd)
        std::memcpy(out, area.buffer + (first - area.start) * m_ulSectorSize,
                    static_cast<std::size_t>(dataEnd - first) * m_ulSectorSize);
}

std::uint8_t* SectorMap::groupBuffer() {
    if (!m_groupBuffer)
        m_groupBuffer.reset(KIV_NEW std::uint8_t[std::size_t{m_ulPGSects} * m_ulSectorSize]);
    return m_groupBuffer.get();
}

void SectorMap::writeArea(const Content& area, bool keep) {
    if (area.count == 0)
        return;
    const std::uint32_t last = area.start + (area.count - 1);
    // Every sector of the area carries its new state before the first transfer, so a failed
    // transfer leaves the whole area's states updated.
    if (!keep) {
        for (std::uint32_t sector = area.start;; ++sector) {
            findPageGroup(sector2pg(sector)).states[sector2num(sector)] = SECTOR_WRITTEN;
            if (sector == last)
                break;
        }
    }
    // One page group at a time. Its image is held only when the group is still awaited and not
    // all zero; otherwise it is made in the page-group buffer, or not at all when nothing in it
    // can be other than zero. A group that is not awaited any more is dropped after its
    // transfer.
    const std::size_t groupBytes = std::size_t{m_ulPGSects} * m_ulSectorSize;
    const std::uint64_t mediumEnd = std::uint64_t{m_pFormatData->getLastLBA()} + 1;
    for (std::uint32_t number = sector2pg(area.start);; ++number) {
        pageGroup& group = findPageGroup(number);
        const bool awaited = isAwaited(group);
        const std::uint64_t groupStart = std::uint64_t{number} * m_ulPGSects;
        const std::uint64_t first = std::max<std::uint64_t>(groupStart, area.start);
        const std::uint64_t end = std::min<std::uint64_t>(groupStart + m_ulPGSects, std::uint64_t{last} + 1);
        const std::size_t at = static_cast<std::size_t>(first - groupStart) * m_ulSectorSize;
        const std::size_t length = static_cast<std::size_t>(end - first) * m_ulSectorSize;

        std::uint8_t* image = group.data;
        if (!image && holdsData(area, first, end)) {
            if (awaited) {
                group.image.reset(KIV_NEW std::uint8_t[groupBytes]);
                group.data = group.image.get();
                image = group.data;
                std::memset(image, 0, groupBytes);
            } else {
                // Nothing else in the group holds a byte that is not zero.
                image = groupBuffer();
                std::memset(image, 0, at);
                std::memset(image + at + length, 0, groupBytes - at - length);
            }
        }
        if (image) {
            // The area's sectors as it has them now: an earlier area under them loses.
            std::memset(image + at, 0, length);
            putArea(area, image + at, first, end);
        }

        // A card need not end on a page-group boundary: the last group's transfer stops at
        // the medium's last sector instead of running past it.
        const auto sectors = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(m_ulPGSects, mediumEnd > groupStart ? mediumEnd - groupStart : 0));
        KIV_ASSERT(sectors != 0);
        if (image && isAll0(image, groupBytes)) {
            image = nullptr;
            group.image.reset();  // a held image that came back to zeros is not needed any more
            group.data = nullptr;
        }
        if (image)
            m_pDriveCtrl->writeSector(m_ulSectorSize, m_ulPGSects, groupStart, sectors, image);
        else
            m_pDriveCtrl->zeroSectors(m_ulSectorSize, groupStart, sectors);
        if (!awaited)
            m_pageGroups.erase(number);
        if (number == sector2pg(last))
            break;
    }
}

void SectorMap::write(const std::uint8_t* buffer) {
    const auto it = findArea(buffer);
    if (it == m_areas.end())
        return;
    writeArea({it->start, it->count, it->buffer.get(), it->dataCount, nullptr}, true);
}

void SectorMap::unMap(const std::uint8_t* buffer) {
    const auto it = findArea(buffer);
    if (it == m_areas.end())
        return;
    writeArea({it->start, it->count, it->buffer.get(), it->dataCount, nullptr}, false);
    m_areas.erase(it);
}

void SectorMap::stream(std::uint32_t start, std::uint32_t count, const SectorSource& source) {
    KIV_ASSERT(count == 0 || start <= 0xFFFFFFFFu - (count - 1));
    writeArea({start, count, nullptr, 0, &source}, false);
}

void SectorMap::clear() {
    m_areas.clear();
    m_pageGroups.clear();
    m_groupBuffer.reset();
}

std::uint32_t SectorMap::getState(std::uint32_t sector) const {
    const auto it = m_pageGroups.find(sector2pg(sector));
    if (it == m_pageGroups.end() || !it->second.states)
        return SECTOR_FREE;
    return it->second.states[sector2num(sector)];
}

} // namespace kivutill
