#pragma once
// The engine's device: a card or disk node opened by descriptor (through openDev, which falls
// back to the privileged opening helper), or, when even that is refused, through the card
// driver's user client. Once an object has fallen back to the user client it stays in that
// mode: a later Open goes straight to the user client.
//
// Failures raise KivUtilityException: 0x12001 open, 0x12002 read, 0x12003 write, 0x12004
// seek, 0x8000000000000004 use before Open. Quiet operations log and answer false instead.
// Sector numbers and byte offsets are 64-bit.
#include "engine/device/XDevice.h"

#include <cstddef>
#include <cstdint>

namespace kivutill {

class CDevice {
public:
    enum Mode : std::uint32_t { kModeDescriptor = 0, kModeUserClient = 1 };

    CDevice() = default;
    // Opens path read-only at once.
    explicit CDevice(const char* path);
    ~CDevice();
    CDevice(const CDevice&) = delete;
    CDevice& operator=(const CDevice&) = delete;

    void Open(const char* path, bool write);
    // exclusive: the node is opened with O_EXCL, so the open is refused (EBUSY) while the node
    // or one of its partitions is mounted or held exclusively, and nothing mounts it while this
    // object holds it. A fallback to the user client is not exclusive.
    void Open(const char* path, bool write, bool exclusive);
    void Close();
    bool IsOpenned() const;
    // Whether a refused descriptor open may fall back to the user client.
    bool useUserClient() const { return !m_noFallback; }
    Mode mode() const { return m_mode; }

    // SCIOCCOMMAND (scsireq_t) or KIVFSIOC_GETMOUNTINFO (mountinfo_t). False (errno set) when
    // the request failed, including a pass-through whose transport failed (scsireq_t::retsts)
    // whatever its SCSI status byte says.
    bool IOControl(std::uint64_t request, void* arg);

    // The open node's size in bytes and its logical block size in bytes (a device's own measure
    // where no command set can tell its capacity). False (errno set) when the node cannot tell:
    // through the card driver's user client it never can (ENOTTY).
    bool getSize(std::uint64_t& bytes, std::uint32_t& blockSize);

    // Byte I/O of the descriptor mode. Seek positions from the start of the node.
    bool Seek(std::int64_t offset, bool quiet = false);
    bool Read(void* buffer, std::size_t length, int& done, bool quiet = false);
    void Write(const void* buffer, std::size_t length, int& done);

    // Sector I/O. pageGroupSectors must not be 0. Through the user client, transfers are
    // split at page-group boundaries into pieces of at most 64 sectors; by descriptor, reads
    // go in one piece and writes are split at page-group boundaries.
    bool readSector(std::uint32_t sectorSize, std::uint16_t pageGroupSectors, std::uint64_t start,
                    std::uint32_t count, void* buffer, std::uint32_t& bytesRead, bool quiet = false);
    void writeSector(std::uint32_t sectorSize, std::uint32_t pageGroupSectors, std::uint64_t start,
                     std::uint32_t count, const void* buffer);
    // Zeroes count sectors from start: the bytes writeSector of count zero sectors leaves on the
    // medium, raising what it raises (0x12003 with the device's errno or a short count, 0x12004
    // for a start past 64-bit offsets; 0x12003 with EINVAL for a sector size over 256 KiB). By
    // descriptor, one zero range of the device (DeviceNodes::zeroRange), whatever count is. Where
    // the device refuses zero ranges (then until the next Open), and through the user client,
    // writes of one shared zero block of 256 KiB instead, each inside one aligned window of the
    // block's size (through the user client of at most 64 sectors).
    void zeroSectors(std::uint32_t sectorSize, std::uint64_t start, std::uint32_t count);

private:
    void requireOpen() const;
    bool readSectorByUserClient(std::uint32_t sectorSize, std::uint32_t pageGroup, std::uint64_t start,
                                std::uint32_t count, void* buffer, std::uint32_t& bytesRead, bool quiet);
    void writeSectorByUserClient(std::uint32_t sectorSize, std::uint32_t pageGroup, std::uint64_t start,
                                 std::uint32_t count, const void* buffer);

    int m_fd = -1;  // -1: no descriptor
    XDevice m_userClient;
    bool m_noFallback = false;
    bool m_zeroRangesRefused = false;  // the descriptor's device refused a zero range
    Mode m_mode = kModeDescriptor;
};

} // namespace kivutill
