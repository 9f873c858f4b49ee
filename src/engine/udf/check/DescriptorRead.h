#pragma once
// Reads a run of sectors that holds descriptors (an anchor, a sequence, an integrity extent)
// into a buffer of its own, for the builders' checks.
#include <cstddef>
#include <cstdint>
#include <memory>

namespace kivutill {

class DriveCtrl;

class DescriptorRead {
public:
    // drive: not owned, outlives the reader. count sectors of sectorSize bytes from location;
    // pageGroupSectors: the card's page-group size (not 0). The buffer is allocated here.
    DescriptorRead(DriveCtrl* drive, std::uint32_t sectorSize, std::uint16_t pageGroupSectors, std::uint32_t location,
                   std::uint32_t count);
    virtual ~DescriptorRead();
    DescriptorRead(const DescriptorRead&) = delete;
    DescriptorRead& operator=(const DescriptorRead&) = delete;

    // Reads the run into the buffer. quiet: a failed read is logged by the drive layer and
    // answered false instead of raising its error. A read that delivers fewer bytes than the
    // run also answers false.
    bool read(bool quiet);

    const std::uint8_t* getBuffer() const { return m_pBuffer.get(); }
    std::uint8_t* getBuffer() { return m_pBuffer.get(); }
    // count * sectorSize.
    std::size_t getLength() const { return m_nLength; }
    std::uint32_t getLocation() const { return m_ulLocation; }
    std::uint32_t getCount() const { return m_ulCount; }
    std::uint32_t getSectorSize() const { return m_ulSectorSize; }

private:
    DriveCtrl* m_pDriveCtrl;
    std::unique_ptr<std::uint8_t[]> m_pBuffer;
    std::size_t m_nLength;
    std::uint32_t m_ulLocation;
    std::uint32_t m_ulCount;
    std::uint32_t m_ulSectorSize;
    std::uint16_t m_usPGSects;
};

} // namespace kivutill
