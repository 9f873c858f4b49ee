/*
 * Forwards to a link built with logging off, offering reads and control requests but no sector
 * writes.
 */
#include "engine/device/XDeviceCustom.h"

namespace kivutill {

bool XDeviceCustom::Open(const char* path, bool write) { return m_link.open(path, write); }

void XDeviceCustom::Close() { m_link.close(); }

bool XDeviceCustom::IsOpened() const { return m_link.isOpen(); }

bool XDeviceCustom::readSector(std::uint32_t sectorSize, std::uint64_t start, std::uint32_t count, void* buffer,
                               std::uint64_t byteLength, std::uint64_t& done) {
    return m_link.transfer(false, sectorSize, start, count, buffer, byteLength, done);
}

// The unsigned 32-bit request is widened with zeros, so a code with its top bit set keeps its
// value.
bool XDeviceCustom::IOControl(std::uint32_t request, void* arg) { return m_link.control(request, arg); }

} // namespace kivutill
