#pragma once
// A connection to the card driver's BSD-client user client of one disk. XDevice and
// XDeviceCustom are two faces of it: XDevice logs every step, XDeviceCustom logs nothing.
#include "platform/UserClients.h"

#include <cstdint>
#include <memory>
#include <string>

namespace kivutill {

// Methods of the card driver's BSD-client user client.
enum : std::uint32_t {
    kIOMediaUserClient4Kiv_Open = 0,            // scalar in: write access (0 or 1)
    kIOMediaUserClient4Kiv_Close = 1,           // no arguments
    kIOMediaUserClient4Kiv_SendSCSICommand = 2, // struct: scsireq_t in and out
    kIOMediaUserClient4Kiv_ReadSector = 3,      // struct: kiv_read_sector_t in and out
    kIOMediaUserClient4Kiv_WriteSector = 4,     // struct: kiv_read_sector_t in and out
    kIOMediaUserClient4Kiv_getMountInfo = 5,    // struct out: mountinfo_t
};

class KivUserClientLink {
public:
    explicit KivUserClientLink(bool logging);
    ~KivUserClientLink();
    KivUserClientLink(const KivUserClientLink&) = delete;
    KivUserClientLink& operator=(const KivUserClientLink&) = delete;

    // Closes, then connects to the user client of the disk that path names (null: the disk
    // of the previous open) and opens it for reading or writing. True when connected.
    bool open(const char* path, bool write);
    void close();
    bool isOpen() const { return m_connection != nullptr; }

    // One sector transfer (method 3 or 4). start and count are sectors; the driver's record
    // carries 32-bit sector numbers, so a range reaching past 2^32 sectors is refused, as is
    // a buffer shorter than count * sectorSize. done: bytes the driver moved.
    bool transfer(bool write, std::uint32_t sectorSize, std::uint64_t start, std::uint32_t count, void* buffer,
                  std::uint64_t byteLength, std::uint64_t& done);
    // SCIOCCOMMAND (method 2) and KIVFSIOC_GETMOUNTINFO (method 5); anything else fails.
    bool control(std::uint64_t request, void* arg);

    const std::string& bsdName() const { return m_bsdName; }

    // The disk name the driver knows a node path by: the text from the last "disk" to the
    // end ("/dev/rdisk12s1" -> "disk12s1"); for a node under /dev/ without "disk" (Linux
    // names such as "/dev/sdb") its base name. Empty when the path names no disk.
    static std::string bsdNameFromPath(const std::string& path);

private:
    platform::ServiceHandle findClient();

    bool m_logging;
    std::unique_ptr<platform::UserClientConnection> m_connection;
    std::string m_bsdName;
};

} // namespace kivutill
