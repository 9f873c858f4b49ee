/*
 * Owns a zeroed buffer for one run of sectors, sized at construction, and fills it through the
 * drive when read is called.
 */
#include "engine/udf/check/DescriptorRead.h"

#include "engine/drive/DriveCtrl.h"
#include "engine/base/EngineUtil.h"
#include "engine/base/KivAssert.h"

#include <cstring>

namespace kivutill {

DescriptorRead::DescriptorRead(DriveCtrl* drive, std::uint32_t sectorSize, std::uint16_t pageGroupSectors,
                               std::uint32_t location, std::uint32_t count)
    : m_pDriveCtrl(drive),
      m_nLength(std::size_t{count} * sectorSize),
      m_ulLocation(location),
      m_ulCount(count),
      m_ulSectorSize(sectorSize),
      m_usPGSects(pageGroupSectors) {
    KIV_ASSERT(drive != nullptr);
    // One read transfers at most what a u32 byte count can report.
    KIV_ASSERT(m_nLength <= 0xFFFFFFFFu);
    // Allocated here and not in the initializer list: m_pBuffer is declared before m_nLength, so
    // it would be initialized before the length is set.
    m_pBuffer.reset(KIV_NEW std::uint8_t[m_nLength]);
    std::memset(m_pBuffer.get(), 0, m_nLength);
}

DescriptorRead::~DescriptorRead() = default;

bool DescriptorRead::read(bool quiet) {
    std::uint32_t bytesRead = 0;
    if (!m_pDriveCtrl->readSector(m_ulSectorSize, m_usPGSects, m_ulLocation, m_ulCount, m_pBuffer.get(), bytesRead,
                                  quiet))
        return false;
    // A short transfer may leave part of the run in the buffer, so callers must go by the result,
    // not by the contents.
    return bytesRead == m_nLength;
}

} // namespace kivutill
