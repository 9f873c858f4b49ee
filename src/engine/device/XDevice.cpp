/*
 * Passes each call straight to the one link object, which holds the connection and does the
 * checking. Open has to succeed before a transfer or control request can, and reads and writes
 * share one link call that differs only in its first argument.
 */
#include "engine/device/XDevice.h"

namespace kivutill {

bool XDevice::Open(const char* path, bool write) { return m_link.open(path, write); }

void XDevice::Close() { m_link.close(); }

bool XDevice::IsOpened() const { return m_link.isOpen(); }

bool XDevice::readSector(std::uint32_t sectorSize, std::uint64_t start, std::uint32_t count, void* buffer,
                         std::uint64_t byteLength, std::uint64_t& done) {
    return m_link.transfer(false, sectorSize, start, count, buffer, byteLength, done);
}

bool XDevice::writeSector(std::uint32_t sectorSize, std::uint64_t start, std::uint32_t count, const void* buffer,
                          std::uint64_t byteLength, std::uint64_t& done) {
    // The driver only reads from the buffer of a write.
    return m_link.transfer(true, sectorSize, start, count, const_cast<void*>(buffer), byteLength, done);
}

bool XDevice::IOControl(std::uint64_t request, void* arg) { return m_link.control(request, arg); }

} // namespace kivutill
