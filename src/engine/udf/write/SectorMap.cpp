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

std::uint8_t* SectorMap::map(std::uint32_t start, std::uint32_t count) {
    KIV_ASSERT(count == 0 || start <= 0xFFFFFFFFu - (count - 1));
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint32_t sector = start + i;
        findPageGroup(sector2pg(sector)).states[sector2num(sector)] = SECTOR_MAPPED;
    }
    const std::size_t bytes = std::size_t{count} * m_ulSectorSize;
    mapArea area;
    area.buffer.reset(KIV_NEW std::uint8_t[bytes]);
    std::memset(area.buffer.get(), 0, bytes);
    area.start = start;
    area.count = count;
    m_areas.push_back(std::move(area));
    return m_areas.back().buffer.get();
}

void SectorMap::writeArea(const mapArea& area, bool keep) {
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
    // One page group at a time: its image is completed, written and, when nothing in it is
    // awaited any more, dropped before the next one is made, so an area costs at most its own
    // buffer and the images of the page groups still awaited.
    const std::size_t groupBytes = std::size_t{m_ulPGSects} * m_ulSectorSize;
    for (std::uint32_t number = sector2pg(area.start);; ++number) {
        pageGroup& group = findPageGroup(number);
        if (!group.image) {
            group.image.reset(KIV_NEW std::uint8_t[groupBytes]);
            std::memset(group.image.get(), 0, groupBytes);
            group.data = group.image.get();
        }
        const std::uint64_t groupStart = std::uint64_t{number} * m_ulPGSects;
        const std::uint64_t first = std::max<std::uint64_t>(groupStart, area.start);
        const std::uint64_t end = std::min<std::uint64_t>(groupStart + m_ulPGSects, std::uint64_t{last} + 1);
        std::memcpy(group.data + (first - groupStart) * m_ulSectorSize,
                    area.buffer.get() + (first - area.start) * m_ulSectorSize,
                    static_cast<std::size_t>(end - first) * m_ulSectorSize);

        // A card need not end on a page-group boundary: the last group's transfer stops at
        // the medium's last sector instead of running past it.
        const std::uint64_t mediumEnd = std::uint64_t{m_pFormatData->getLastLBA()} + 1;
        const auto sectors = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(m_ulPGSects, mediumEnd > groupStart ? mediumEnd - groupStart : 0));
        KIV_ASSERT(sectors != 0);
        m_pDriveCtrl->writeSector(m_ulSectorSize, m_ulPGSects, groupStart, sectors, group.data);
        if (!isAwaited(group))
            m_pageGroups.erase(number);
        if (number == sector2pg(last))
            break;
    }
}

void SectorMap::write(const std::uint8_t* buffer) {
    const auto it = findArea(buffer);
    if (it == m_areas.end())
        return;
    writeArea(*it, true);
}

void SectorMap::unMap(const std::uint8_t* buffer) {
    const auto it = findArea(buffer);
    if (it == m_areas.end())
        return;
    writeArea(*it, false);
    m_areas.erase(it);
}

void SectorMap::clear() {
    m_areas.clear();
    m_pageGroups.clear();
}

std::uint32_t SectorMap::getState(std::uint32_t sector) const {
    const auto it = m_pageGroups.find(sector2pg(sector));
    if (it == m_pageGroups.end() || !it->second.states)
        return SECTOR_FREE;
    return it->second.states[sector2num(sector)];
}

} // namespace kivutill
