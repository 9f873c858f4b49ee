#pragma once
// The area image the FAT32 and exFAT writers (KIV_FAT_DATA, exFatData) lay out first and then
// write: the list of areas a new file system consists of, each a run of sectors with the
// buffer its bytes come from and the parts of that buffer that may hold anything but zeros.
// The areas are written in list order, one named step each; the first failure ends the
// sequence, is logged with the area's name and propagates unchanged.
//
// The buffers belong to the writer that adds them and must outlive the writes.
#include "engine/diskimage/FatAreaWriter.h"
#include "engine/drive/DriveCtrl.h"

#include <cstdint>
#include <functional>
#include <vector>

namespace kivutill {

// DriveCtrl::writeSector's shape: writes count sectors of sectorSize bytes from buffer at
// sector start of the target, in transfers of sectorsPerTransfer sectors; raises on failure.
using SectorWriter = std::function<void(std::uint32_t sectorSize, std::uint32_t sectorsPerTransfer,
                                        std::uint64_t start, std::uint32_t count, const void* buffer)>;

class AreaImage {
public:
    // One area to write: sectors [firstSector, firstSector + sectorCount) of the target, from
    // buffer (sectorCount sectors). kind: the writer's own area kind.
    struct Area {
        std::uint32_t kind = 0;
        std::uint64_t firstSector = 0;
        std::uint32_t sectorCount = 0;
        const std::uint8_t* buffer = nullptr;
    };

    // imageName: how log lines name the image ("FAT32 image").
    explicit AreaImage(const char* imageName) : m_imageName(imageName) {}

    void clear();
    // Appends an area. name: how log lines name it (static text). dataRuns: the sectors of
    // buffer that may hold non-zero bytes (FatDataRun); all others are written as zeros.
    void add(std::uint32_t kind, const char* name, std::uint64_t firstSector, std::uint32_t sectorCount,
             const std::uint8_t* buffer, std::vector<FatDataRun> dataRuns);

    const std::vector<Area>& areas() const { return m_areas; }
    // Sum of the areas' bytes at sectorSize bytes a sector.
    std::uint64_t bytes(std::uint32_t sectorSize) const;

    // Writes each area with one call of write, the whole buffer, in list order.
    void writeAreas(const SectorWriter& write, std::uint32_t sectorSize, std::uint32_t sectorsPerTransfer) const;
    // Puts the same bytes on drive in the same order, in large writes and zero ranges
    // (FatAreaWriter).
    void write(DriveCtrl& drive, std::uint32_t sectorSize, std::uint32_t sectorsPerTransfer) const;
    // The same calls through sink.
    void write(const AreaSink& sink, std::uint32_t sectorSize, std::uint32_t sectorsPerTransfer) const;

private:
    // Runs writeArea(index) for each area in order; logs the failing area's name and rethrows.
    template <typename WriteArea>
    void eachArea(const WriteArea& writeArea) const;

    const char* m_imageName;
    std::vector<Area> m_areas;
    std::vector<const char*> m_names;                 // one an area
    std::vector<std::vector<FatDataRun>> m_dataRuns;  // one list an area
};

} // namespace kivutill
