/*
 * Carries sector transfers and control requests to a card driver through a user-client connection.
 * open() turns a path into a disk name, finds the driver client that serves this disk and sends
 * the driver's open call; only when that succeeds is the connection kept in m_connection.
 * transfer() and the requests that control() knows need that connection, and close() sends the
 * driver's close call before releasing it. The disk name survives close(), so open() with a null
 * path can connect to the same disk again.
 */
#include "engine/device/KivUserClientLink.h"

#include "engine/base/UtilityLog.h"
#include "platform/Machine.h"
#include "platform/Records.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>

// Device-level traces (category 0), written only by the logging face.
#define LINK_LOG(level, ...)                                          \
    do {                                                              \
        if (m_logging) ::kivutill::logOut().level(0, __VA_ARGS__);    \
    } while (0)

namespace kivutill {

namespace {

// BSD clients of the card drivers that carry the Kiv user client.
constexpr std::array<const char*, 4> kKivClientClasses = {
    "IOBSDClient4Express",
    "IOBSDClient4VoskExpress",
    "IOBSDClient4KR41",
    "IOBSDClient4Vosk",
};

bool isKivClientClass(const std::string& name) {
    return std::any_of(kKivClientClasses.begin(), kKivClientClasses.end(),
                       [&](const char* c) { return name == c; });
}

} // namespace

KivUserClientLink::KivUserClientLink(bool logging) : m_logging(logging) {}

// close() returns at once when there is no connection, so an earlier explicit close does no harm.
KivUserClientLink::~KivUserClientLink() { close(); }

std::string KivUserClientLink::bsdNameFromPath(const std::string& path) {
    // Four is the length of "disk"; a shorter path can hold neither that nor "/dev/".
    if (path.size() < 4) return {};
    // Everything from the last "disk" on is kept, so "/dev/rdisk4s1" and "/dev/disk4s1" both give
    // "disk4s1".
    const std::size_t at = path.rfind("disk");
    if (at != std::string::npos) return path.substr(at);
    // Linux node names carry no "disk": the node's own name is the disk's name.
    static constexpr char kDev[] = "/dev/";
    if (path.compare(0, sizeof(kDev) - 1, kDev) == 0) {
        // "/dev/sdb1" gives "sdb1", while "/dev/" alone gives an empty name, which open() rejects.
        const std::string base = path.substr(path.rfind('/') + 1);
        if (!base.empty()) return base;
    }
    return {};
}

// Searches from the client upwards: its class must be in the list above, its parent must be one of
// the IOMedia services, and the parent's "BSD Name" must equal m_bsdName. The first client that
// passes is returned; 0 means none did.
platform::ServiceHandle KivUserClientLink::findClient() {
    platform::UserClients& clients = platform::machine().userClients();
    const std::vector<platform::ServiceHandle> media = clients.services("IOMedia");
    for (platform::ServiceHandle client : clients.services("IOMediaBSDClient")) {
        const std::string cls = clients.className(client);
        if (!isKivClientClass(cls)) continue;
        LINK_LOG(debug, "isSupportBSDClient: find BSDClient %s", cls.c_str());
        const platform::ServiceHandle parent = clients.parent(client);
        if (parent == 0 || std::find(media.begin(), media.end(), parent) == media.end()) continue;
        const std::optional<std::string> name = clients.stringProperty(parent, "BSD Name");
        if (!name || *name != m_bsdName) continue;
        LINK_LOG(debug, "isTargetMedia: find BSD Name %s", name->c_str());
        return client;
    }
    LINK_LOG(debug, "getKivBSDClient not find %s", m_bsdName.c_str());
    return 0;
}

bool KivUserClientLink::open(const char* path, bool write) {
    // Any earlier connection is given up before the new path is even looked at, so a failed open()
    // leaves the link closed.
    close();
    LINK_LOG(debug, "XDevice:Open %s", path ? path : "(null)");
    if (path) {
        std::string name = bsdNameFromPath(path);
        if (name.empty()) {
            LINK_LOG(debug, "invalid target %s", path);
            return false;
        }
        // Stored only once the path has given a usable name, so an invalid path keeps the previous
        // one. It is stored before the search, so a later open() with a null path can retry a disk
        // that was not found this time.
        m_bsdName = std::move(name);
    } else if (m_bsdName.empty()) {
        return false;
    }

    const platform::ServiceHandle service = findClient();
    if (service == 0) return false;

    LINK_LOG(debug, "call getport");
    std::unique_ptr<platform::UserClientConnection> connection;
    const int opened = platform::machine().userClients().open(service, 0, connection);
    // The pointer is tested as well as the code, because the call below dereferences it.
    if (opened != platform::kReturnSuccess || !connection) {
        LINK_LOG(debug, "cannot getPort %x", static_cast<unsigned>(opened));
        return false;
    }
    LINK_LOG(debug, "success getPort");

    // The single input of the driver's open call: 1 asks for write access, 0 for none.
    const std::uint64_t writeAccess = write ? 1 : 0;
    LINK_LOG(debug, "openUserClient 0x%x %lld", static_cast<unsigned>(service),
             static_cast<long long>(writeAccess));
    std::uint32_t outCount = 0;
    const int result = connection->callScalar(kIOMediaUserClient4Kiv_Open, &writeAccess, 1, nullptr, &outCount);
    if (result != platform::kReturnSuccess) {
        LINK_LOG(error, "<%s> <IOConnectCallScalarMethod> <kIOMediaUserClient4Kiv_Open returned 0x%08x>",
                 "kern_return_t openUserClient(io_connect_t, bool)", static_cast<unsigned>(result));
        return false;  // the connection closes as it goes out of scope
    }
    // Kept only after the driver has accepted the open call, so close() sends its counterpart just
    // for a connection that was really opened.
    m_connection = std::move(connection);
    return true;
}

void KivUserClientLink::close() {
    if (!m_connection) return;
    std::uint32_t outCount = 0;
    // A failure here is only logged; the connection is released all the same, and that comes last
    // because this call still goes through it.
    const int result = m_connection->callScalar(kIOMediaUserClient4Kiv_Close, nullptr, 0, nullptr, &outCount);
    if (result != platform::kReturnSuccess) {
        LINK_LOG(error, "<%s> <IOConnectCallScalarMethod> <kIOMediaUserClient4Kiv_Close returned 0x%08x>",
                 "kern_return_t closeUserClient(io_connect_t)", static_cast<unsigned>(result));
    }
    m_connection.reset();
}

bool KivUserClientLink::transfer(bool write, std::uint32_t sectorSize, std::uint64_t start, std::uint32_t count,
                                 void* buffer, std::uint64_t byteLength, std::uint64_t& done) {
    // Cleared before the checks, so a failed transfer reports no bytes moved.
    done = 0;
    if (!m_connection) return false;
    // This is 2^32, the number of sectors a 32-bit sector number can address. A range may end
    // exactly there: start 0xFFFFFFFF passes with a count of 1 but not with 2.
    constexpr std::uint64_t kSectorLimit = std::uint64_t{std::numeric_limits<std::uint32_t>::max()} + 1;
    // Widened before multiplying: 8388608 sectors of 512 bytes are 4294967296 bytes, which would
    // wrap to 0 in 32 bits.
    const std::uint64_t needed = std::uint64_t{count} * sectorSize;
    // The buffer length must fit the record's 32-bit field and cover the whole request; a null
    // buffer is accepted only when there are no bytes to move.
    if (start + count > kSectorLimit || byteLength > std::numeric_limits<std::uint32_t>::max() ||
        byteLength < needed || (buffer == nullptr && needed != 0)) {
        // The record has 32-bit fields: a wrapped sector number would move the wrong sectors.
        LINK_LOG(error, "%s: transfer out of range (start=%llu count=%u length=%llu)",
                 write ? "writeSector" : "readSector", static_cast<unsigned long long>(start), count,
                 static_cast<unsigned long long>(byteLength));
        // Set after the logging, which could itself change errno. The other failure exits of this
        // method assign no errno value.
        errno = EINVAL;
        return false;
    }

    platform::kiv_read_sector_t in{};
    in.startSector = static_cast<std::uint32_t>(start);
    in.sectorCount = count;
    in.sectorSize = sectorSize;
    in.bufferLength = static_cast<std::uint32_t>(byteLength);
    // The record carries the buffer's address as an integer, not the data, so the buffer must stay
    // valid throughout the call.
    in.buffer = reinterpret_cast<std::uint64_t>(buffer);
    in.bytesDone = 0;
    platform::kiv_read_sector_t out = in;
    std::size_t outSize = sizeof(out);
    const std::uint32_t selector = write ? kIOMediaUserClient4Kiv_WriteSector : kIOMediaUserClient4Kiv_ReadSector;
    const int result = m_connection->callStruct(selector, &in, sizeof(in), &out, &outSize);
    if (result != platform::kReturnSuccess) {
        if (write)
            LINK_LOG(error, "<%s> <IOConnectCallStructMethod> <kIOMediaUserClient4Kiv_WriteSector returned 0x%08x>",
                     "kern_return_t writeSectorUserClient(io_connect_t, kiv_read_sector_t *)",
                     static_cast<unsigned>(result));
        else
            LINK_LOG(error, "<%s> <IOConnectCallStructMethod> <kIOMediaUserClient4Kiv_ReadSector returned 0x%08x>",
                     "kern_return_t readSectorUserClient(io_connect_t, kiv_read_sector_t *)",
                     static_cast<unsigned>(result));
        return false;
    }
    // The count is used only when a full record came back; a shorter answer counts as 0 bytes. The
    // method still returns true then, so callers have to compare done with the amount they asked
    // for.
    done = outSize == sizeof(out) ? out.bytesDone : 0;
    if (write)
        LINK_LOG(debug, "W startSector %llu sectorNum %u actualdByte %llu", static_cast<unsigned long long>(start),
                 count, static_cast<unsigned long long>(done));
    else
        LINK_LOG(debug, "R startSector %llu sectorNum %u actualByte %llu", static_cast<unsigned long long>(start),
                 count, static_cast<unsigned long long>(done));
    return true;
}

bool KivUserClientLink::control(std::uint64_t request, void* arg) {
    LINK_LOG(debug, "IOControl cmd=0x%llx", static_cast<unsigned long long>(request));
    if (request == platform::SCIOCCOMMAND) {
        if (!arg || !m_connection) return false;
        platform::scsireq_t in{};
        // The request is copied because arg also receives the answer, which keeps input and output
        // apart during the call. arg must point to a complete, writable scsireq_t.
        std::memcpy(&in, arg, sizeof(in));
        std::size_t outSize = sizeof(platform::scsireq_t);
        const int result =
            m_connection->callStruct(kIOMediaUserClient4Kiv_SendSCSICommand, &in, sizeof(in), arg, &outSize);
        if (result != platform::kReturnSuccess) {
            LINK_LOG(error, "<%s> <IOConnectCallStructMethod> <kIOMediaUserClient4Kiv_SendSCSICommand returned 0x%08x>",
                     "kern_return_t sendSCSICommand(io_connect_t, scsireq_t *)", static_cast<unsigned>(result));
            return false;
        }
        return true;
    }
    if (request == platform::KIVFSIOC_GETMOUNTINFO) {
        // Unlike the SCSI request above, this one also sets errno on failure, so a caller can tell
        // an unsupported request from an I/O error.
        if (!arg || !m_connection) {
            errno = EIO;
            return false;
        }
        std::size_t outSize = sizeof(platform::mountinfo_t);
        const int result =
            m_connection->callStruct(kIOMediaUserClient4Kiv_getMountInfo, nullptr, 0, arg, &outSize);
        if (result != platform::kReturnSuccess) {
            LINK_LOG(error, "<%s> <IOConnectCallScalarMethod> <kIOMediaUserClient4Kiv_getMountInfo returned 0x%08x>",
                     "kern_return_t getMountInfoUserClient(io_connect_t, mountinfo_t *)",
                     static_cast<unsigned>(result));
            // A driver without a card file system to ask says so, as a node's ENOTTY does.
            errno = result == platform::kReturnUnsupported ? ENOTTY : EIO;
            return false;
        }
        return true;
    }
    // Any other request fails here without a call to the driver, and no errno value is assigned
    // for it.
    return false;
}

} // namespace kivutill
