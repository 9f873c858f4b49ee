#pragma once
// The card driver's BSD-client user client of one disk: the route to a card when its device
// node cannot be opened. Every step is traced to the engine log (category 0).
#include "engine/device/KivUserClientLink.h"

#include <cstdint>

namespace kivutill {

class XDevice {
public:
    XDevice() = default;
    ~XDevice() = default;  // the link closes itself
    XDevice(const XDevice&) = delete;
    XDevice& operator=(const XDevice&) = delete;

    // path: a node path ("/dev/rdisk4", "/dev/sdb"); null reopens the disk of the last open.
    bool Open(const char* path, bool write);
    void Close();
    bool IsOpened() const;
    // Sector transfers through the driver; done: bytes moved. A closed link answers false.
    bool readSector(std::uint32_t sectorSize, std::uint64_t start, std::uint32_t count, void* buffer,
                    std::uint64_t byteLength, std::uint64_t& done);
    bool writeSector(std::uint32_t sectorSize, std::uint64_t start, std::uint32_t count, const void* buffer,
                     std::uint64_t byteLength, std::uint64_t& done);
    // SCIOCCOMMAND (scsireq_t) and KIVFSIOC_GETMOUNTINFO (mountinfo_t); anything else, or a
    // null arg, answers false.
    bool IOControl(std::uint64_t request, void* arg);

private:
    KivUserClientLink m_link{true};
};

} // namespace kivutill
