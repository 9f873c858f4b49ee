/*
 * Keeps the list of areas and replays it in order to a plain writer function, a drive or a sink.
 * The three vectors run in parallel: one index gives an area, its log name and its data runs, so
 * they must grow and be cleared together.
 */
#include "engine/diskimage/AreaImage.h"

#include "engine/base/UtilityLog.h"

#include <utility>

namespace kivutill {

void AreaImage::clear() {
    m_areas.clear();
    m_names.clear();
    m_dataRuns.clear();
}

// Only the pointers to name and buffer are stored, so both must stay valid until the writes are
// done.
void AreaImage::add(std::uint32_t kind, const char* name, std::uint64_t firstSector, std::uint32_t sectorCount,
                    const std::uint8_t* buffer, std::vector<FatDataRun> dataRuns) {
    m_areas.push_back({kind, firstSector, sectorCount, buffer});
    m_names.push_back(name);
    m_dataRuns.push_back(std::move(dataRuns));
}

std::uint64_t AreaImage::bytes(std::uint32_t sectorSize) const {
    std::uint64_t total = 0;
    for (const Area& area : m_areas)
        total += std::uint64_t{area.sectorCount} * sectorSize;
    return total;
}

template <typename WriteArea>
void AreaImage::eachArea(const WriteArea& writeArea) const {
    for (std::size_t i = 0; i < m_areas.size(); ++i) {
        try {
            writeArea(i);
        } catch (...) {
            const Area& area = m_areas[i];
            logOut().error(1, "%s: writing the %s failed (%u sectors from sector %llu)", m_imageName, m_names[i],
                           area.sectorCount, static_cast<unsigned long long>(area.firstSector));
            throw;
        }
    }
}

// Ignores the data runs and hands over whole buffers, zeros included.
void AreaImage::writeAreas(const SectorWriter& write, std::uint32_t sectorSize,
                           std::uint32_t sectorsPerTransfer) const {
    eachArea([&](std::size_t i) {
        write(sectorSize, sectorsPerTransfer, m_areas[i].firstSector, m_areas[i].sectorCount, m_areas[i].buffer);
    });
}

void AreaImage::write(DriveCtrl& drive, std::uint32_t sectorSize, std::uint32_t sectorsPerTransfer) const {
    // One writer serves all areas, so its staging buffer is reused from one to the next.
    FatAreaWriter writer(drive, sectorSize, sectorsPerTransfer);
    eachArea([&](std::size_t i) {
        writer.write(m_areas[i].firstSector, m_areas[i].sectorCount, m_areas[i].buffer, m_dataRuns[i]);
    });
}

void AreaImage::write(const AreaSink& sink, std::uint32_t sectorSize, std::uint32_t sectorsPerTransfer) const {
    FatAreaWriter writer(sink, sectorSize, sectorsPerTransfer);
    eachArea([&](std::size_t i) {
        writer.write(m_areas[i].firstSector, m_areas[i].sectorCount, m_areas[i].buffer, m_dataRuns[i]);
    });
}

} // namespace kivutill
