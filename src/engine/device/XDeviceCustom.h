#pragma once
// The card driver's BSD-client user client for programs outside the engine: the protocol of
// XDevice without logging and without sector writes.
#include "engine/device/KivUserClientLink.h"

#include <cstdint>

namespace kivutill {

class XDeviceCustom {
public:
    XDeviceCustom() = default;
    ~XDeviceCustom() = default;
    XDeviceCustom(const XDeviceCustom&) = delete;
    XDeviceCustom& operator=(const XDeviceCustom&) = delete;

    bool Open(const char* path, bool write);
    void Close();
    bool IsOpened() const;
    bool readSector(std::uint32_t sectorSize, std::uint64_t start, std::uint32_t count, void* buffer,
                    std::uint64_t byteLength, std::uint64_t& done);
    // SCIOCCOMMAND and KIVFSIOC_GETMOUNTINFO as XDevice; anything else answers false.
    bool IOControl(std::uint32_t request, void* arg);

private:
    KivUserClientLink m_link{false};
};

} // namespace kivutill
