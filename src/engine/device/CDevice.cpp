/*
 * Carries out byte and sector I/O over one of two routes: a file descriptor driven through
 * platform::nodes(), or the card driver's user client. Open settles the route, and each I/O
 * operation first checks that something is open and then branches on the mode or the descriptor.
 * By descriptor, sector calls turn the start sector into a byte offset, seek there and transfer
 * from the shared file position; the user client is given sector numbers directly, in short
 * pieces. Zeroing asks the device for a zero range first and otherwise goes through writeSector
 * with a shared block of zeros.
 */
#include "engine/device/CDevice.h"

#include "engine/base/EngineUtil.h"
#include "engine/device/OpenDev.h"
#include "engine/base/UtilityLog.h"
#include "platform/Machine.h"
#include "platform/Records.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <limits>

namespace kivutill {

namespace {

// The card driver moves at most this many sectors per user-client call.
constexpr std::uint32_t kUserClientMaxSectors = 64;
// The driver's transfer record numbers sectors in 32 bits.
constexpr std::uint64_t kUserClientSectorLimit = std::uint64_t{1} << 32;

// The source of every zero the engine writes instead of zeroing a range: read-only in use
// (mutable so that it costs no room in the program file), aligned for direct I/O.
constexpr std::size_t kZeroBlockBytes = 256 * 1024;
alignas(4096) std::uint8_t g_zeroBlock[kZeroBlockBytes];

// The answers of a device that has no zero ranges (DeviceNodes::zeroRange).
bool refusesZeroRanges(int err) { return err == EOPNOTSUPP || err == EINVAL || err == ENOTTY; }

// Whether the driver can address every sector of the range; checked before any piece moves.
bool userClientReaches(std::uint64_t start, std::uint32_t count) {
    // Testing start first keeps the subtraction from wrapping. With start 4294967290 there is room
    // for 6 sectors, so a count of 6 passes and 7 does not.
    return start <= kUserClientSectorLimit && count <= kUserClientSectorLimit - start;
}

// errno of a pass-through whose transport failed.
int transportErrno(std::uint8_t retsts) {
    switch (retsts) {
    case platform::SCCMD_TIMEOUT: return ETIMEDOUT;
    case platform::SCCMD_BUSY: return EBUSY;
    default: return EIO;
    }
}

// Byte offset of a sector, or false when it does not fit a file offset.
bool sectorOffset(std::uint64_t sector, std::uint32_t sectorSize, std::int64_t& offset) {
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // Dividing the limit, rather than multiplying the sector, keeps the test itself from
    // overflowing. At 512 bytes per sector the last sector accepted is 18014398509481983. A sector
    // size of 0 skips the division and gives offset 0.
    if (sectorSize != 0 && sector > kMax / sectorSize) return false;
    offset = static_cast<std::int64_t>(sector * sectorSize);
    return true;
}

[[noreturn]] void throwBadPageGroup(std::uint32_t pageGroup) {
    KIV_THROW(KIV_ERR_PAGE_GROUP_SIZE, "Error: Invalid Page Group Size %hu sectors",
              static_cast<unsigned short>(pageGroup));
}

} // namespace

// If Open throws here, the destructor does not run; no descriptor is lost, because m_fd is set
// only once the open has succeeded.
CDevice::CDevice(const char* path) { Open(path, false); }

CDevice::~CDevice() { Close(); }

void CDevice::Open(const char* path, bool write) { Open(path, write, false); }

// Drops whatever was open, then opens by the route m_mode names. In descriptor mode a node refused
// with EACCES is tried again through the user client. m_mode changes only after that succeeds, so
// a failed fallback leaves the next Open free to try the descriptor again.
void CDevice::Open(const char* path, bool write, bool exclusive) {
    Close();
    // A refusal belongs to the device that was open before, so the new one is asked afresh.
    m_zeroRangesRefused = false;
    // A null pointer must not reach %s, so the messages show an empty path instead.
    const char* shown = path ? path : "";

    if (m_mode == kModeUserClient) {
        if (!m_userClient.Open(path, write))
            KIV_THROW(KIV_ERR_OPEN, "open userclient error: path=\"%.512s\" errno=%d", shown, EIO);
        return;
    }

    logOut().debug(1, "Open by descriptor");
    if (!path) KIV_THROW(KIV_ERR_OPEN, "open error: path=\"%.512s\" errno=%d", shown, EINVAL);
    // Close-on-exec: a child process started meanwhile (an erase tool, a helper) must not
    // inherit the node and keep it claimed.
    const int fd = openDev(path, (write ? O_RDWR : O_RDONLY) | (exclusive ? O_EXCL : 0) | O_CLOEXEC);
    if (fd >= 0) {
        m_fd = fd;
        return;
    }
    const int err = errno;
    // Only EACCES leads to the fallback. An EBUSY from an exclusive open, for one, is thrown, so a
    // node in use is not reached by the route that ignores exclusive.
    if (err == EACCES && !m_noFallback) {
        logOut().debug(1, "WARN: open by descriptor, try UserClient");
        if (!m_userClient.Open(path, write))
            KIV_THROW(KIV_ERR_OPEN, "open userclient error: path=\"%.512s\" errno=%d", shown, EACCES);
        m_mode = kModeUserClient;
        return;
    }
    KIV_THROW(KIV_ERR_OPEN, "open error: path=\"%.512s\" errno=%d", shown, err);
}

// Closes both routes whichever was in use, and resets the descriptor so that a second call does
// not close it again. m_mode is left alone, which is what keeps a fallen-back object on the user
// client.
void CDevice::Close() {
    if (m_fd >= 0) {
        platform::nodes().close(m_fd);
        m_fd = -1;
    }
    m_userClient.Close();
}

bool CDevice::IsOpenned() const { return m_fd >= 0 || m_userClient.IsOpened(); }

void CDevice::requireOpen() const {
    if (!IsOpenned()) KIV_THROW(KIV_ERR_INTERNAL_NOT_OPENED, "Internal error: CDevice is not opened");
}

bool CDevice::getSize(std::uint64_t& bytes, std::uint32_t& blockSize) {
    requireOpen();
    if (m_fd < 0) {
        errno = ENOTTY;
        return false;
    }
    return platform::nodes().getSize(m_fd, bytes, blockSize) == 0;
}

bool CDevice::IOControl(std::uint64_t request, void* arg) {
    requireOpen();
    // Shortened for the log lines only; the driver is given the full 64-bit request.
    const auto shownRequest = static_cast<unsigned>(request);
    if (m_mode == kModeUserClient) {
        if (!m_userClient.IOControl(request, arg)) {
            // Only a mount-information request "not supported" is told apart; every other
            // failure is an I/O error.
            const int err = request == platform::KIVFSIOC_GETMOUNTINFO && errno == ENOTTY ? ENOTTY : EIO;
            logOut().warning(1, "ioctl error: request=0x%08X", shownRequest);
            errno = err;
            return false;
        }
    } else if (platform::nodes().ioctl(m_fd, request, arg) == -1) {
        // Logging may change errno, so it is saved first and put back for the caller.
        const int err = errno;
        logOut().warning(1, "ioctl error: request=0x%08X errno=%d", shownRequest, err);
        errno = err;
        return false;
    }

    // A request that was accepted can still carry a command that failed in transport, so
    // pass-through requests of both routes are checked once more here.
    if (request == platform::SCIOCCOMMAND && arg) {
        // The command may never have reached the device (time-out, reset, host error): the
        // SCSI status byte of such a request says nothing.
        const auto* req = static_cast<const platform::scsireq_t*>(arg);
        if (platform::isTransportFailure(req->retsts)) {
            const int err = transportErrno(req->retsts);
            logOut().warning(1, "ioctl error: request=0x%08X transport failure retsts=%u error=%d", shownRequest,
                             static_cast<unsigned>(req->retsts), static_cast<int>(req->error));
            errno = err;
            return false;
        }
    }
    return true;
}

// Succeeds only when the reported position is exactly the one asked for. errno describes the
// failure only when the seek itself was refused, not when it landed elsewhere.
bool CDevice::Seek(std::int64_t offset, bool quiet) {
    requireOpen();
    std::int64_t result = -1;
    if (m_fd >= 0) {
        result = platform::nodes().seek(m_fd, offset, SEEK_SET);
    } else {
        errno = EOPNOTSUPP;  // the user client moves whole sectors only
    }
    if (result < 0) {
        const int err = errno;
        if (!quiet) KIV_THROW(KIV_ERR_SEEK, "lseek error: errno=%d", err);
        logOut().warning(1, "lseek error: errno=%d", err);
        errno = err;
        return false;
    }
    if (result != offset) {
        if (!quiet)
            KIV_THROW(KIV_ERR_SEEK, "lseek error: result not expected(%lld) (return=%lld)",
                      static_cast<long long>(offset), static_cast<long long>(result));
        logOut().warning(1, "lseek error: result not expected(%lld) (return=%lld)", static_cast<long long>(offset),
                         static_cast<long long>(result));
        return false;
    }
    return true;
}

// Makes a single read call and does not ask again for the rest, so a short count is a failure.
// done still holds what arrived: 4096 bytes asked with 1024 left on the node give done = 1024 and,
// when quiet, false.
bool CDevice::Read(void* buffer, std::size_t length, int& done, bool quiet) {
    requireOpen();
    done = 0;
    ssize_t n = -1;
    if (m_fd < 0) {
        errno = EOPNOTSUPP;
    } else if (length > static_cast<std::size_t>(INT_MAX)) {
        errno = EINVAL;  // done could not report it
    } else {
        n = platform::nodes().read(m_fd, buffer, length);
    }
    if (n < 0) {
        const int err = errno;
        if (!quiet) KIV_THROW(KIV_ERR_READ, "read error: errno=%d", err);
        logOut().warning(1, "read error: errno=%d", err);
        errno = err;
        return false;
    }
    done = static_cast<int>(n);
    if (static_cast<std::size_t>(n) < length) {
        if (!quiet) KIV_THROW(KIV_ERR_READ, "read error: read size is short (size=%d)", done);
        logOut().warning(1, "read error: read size is short (size=%d)", done);
        return false;
    }
    return true;
}

// Has no quiet form: every failure throws. done is set before the short-count throw, so a caller
// that catches it can see how much was written.
void CDevice::Write(const void* buffer, std::size_t length, int& done) {
    requireOpen();
    done = 0;
    ssize_t n = -1;
    if (m_fd < 0) {
        errno = EOPNOTSUPP;
    } else if (length > static_cast<std::size_t>(INT_MAX)) {
        errno = EINVAL;
    } else {
        n = platform::nodes().write(m_fd, buffer, length);
    }
    if (n < 0) {
        const int err = errno;
        KIV_THROW(KIV_ERR_WRITE, "write error: errno=%d", err);
    }
    done = static_cast<int>(n);
    if (static_cast<std::size_t>(n) < length)
        KIV_THROW(KIV_ERR_WRITE, "write error: writen size is short (size=%d)", done);
}

bool CDevice::readSector(std::uint32_t sectorSize, std::uint16_t pageGroupSectors, std::uint64_t start,
                         std::uint32_t count, void* buffer, std::uint32_t& bytesRead, bool quiet) {
    requireOpen();
    bytesRead = 0;
    if (m_mode == kModeUserClient)
        return readSectorByUserClient(sectorSize, pageGroupSectors, start, count, buffer, bytesRead, quiet);

    std::int64_t offset = 0;
    // A start sector whose offset cannot be expressed is reported as a seek failure, before the
    // file position is touched.
    if (!sectorOffset(start, sectorSize, offset)) {
        if (!quiet) KIV_THROW(KIV_ERR_SEEK, "lseek error: errno=%d", EOVERFLOW);
        logOut().warning(1, "lseek error: errno=%d", EOVERFLOW);
        return false;
    }
    if (!Seek(offset, quiet)) return false;
    int done = 0;
    // The count is widened before multiplying. In 32 bits, 8388608 sectors of 512 bytes would wrap
    // to 0 and pass for an empty read; widened, the length reaches the INT_MAX check in Read and
    // is refused.
    const bool ok = Read(buffer, std::size_t{count} * sectorSize, done, quiet);
    bytesRead = static_cast<std::uint32_t>(done);
    return ok;
}

// Splits the range so that no piece crosses a page-group boundary: start 10, count 100 and a group
// of 64 give pieces of 54 and 46 sectors. bytesRead is added to, not set, so it relies on
// readSector having cleared it. After a short piece it includes the bytes that did arrive.
bool CDevice::readSectorByUserClient(std::uint32_t sectorSize, std::uint32_t pageGroup, std::uint64_t start,
                                     std::uint32_t count, void* buffer, std::uint32_t& bytesRead, bool quiet) {
    if (pageGroup == 0) throwBadPageGroup(pageGroup);
    // Capped before the first piece is sized, so that no piece exceeds the driver's limit. A
    // larger power-of-two group such as 128 keeps its own boundaries, since they are multiples of
    // 64 too.
    if (pageGroup > kUserClientMaxSectors) {
        logOut().information(0, "usPGSects was changed %u -> %u", pageGroup, kUserClientMaxSectors);
        pageGroup = kUserClientMaxSectors;
    }
    if (!userClientReaches(start, count)) {
        if (!quiet) KIV_THROW(KIV_ERR_READ, "read error");
        logOut().error(1, "read error");
        return false;
    }
    auto* at = static_cast<std::uint8_t*>(buffer);
    std::uint64_t sector = start;
    std::uint32_t remaining = count;
    // The first piece runs to the next page-group boundary.
    std::uint32_t piece = std::min(static_cast<std::uint32_t>(pageGroup - start % pageGroup), remaining);
    while (remaining > 0) {
        const std::uint64_t bytes = std::uint64_t{piece} * sectorSize;
        std::uint64_t done = 0;
        if (!m_userClient.readSector(sectorSize, sector, piece, at, bytes, done)) {
            if (!quiet) KIV_THROW(KIV_ERR_READ, "read error");
            logOut().error(1, "read error");
            return false;
        }
        bytesRead += static_cast<std::uint32_t>(done);
        if (done < bytes) {
            if (!quiet)
                KIV_THROW(KIV_ERR_READ, "read error: read size is short (size=%d, actual=%lld)",
                          static_cast<int>(bytes), static_cast<long long>(done));
            logOut().error(1, "read error: read size is short (size=%d, actual=%lld)", static_cast<int>(bytes),
                           static_cast<long long>(done));
            return false;
        }
        at += bytes;
        sector += piece;
        remaining -= piece;
        // If sectors remain, the next one lies on a group boundary, so whole groups follow until
        // the last piece.
        piece = std::min(pageGroup, remaining);
    }
    return true;
}

void CDevice::writeSector(std::uint32_t sectorSize, std::uint32_t pageGroupSectors, std::uint64_t start,
                          std::uint32_t count, const void* buffer) {
    requireOpen();
    if (m_mode == kModeUserClient) {
        writeSectorByUserClient(sectorSize, pageGroupSectors, start, count, buffer);
        return;
    }
    // Checked before the modulo below, which would otherwise divide by zero. The user client route
    // makes the same check itself.
    if (pageGroupSectors == 0) throwBadPageGroup(pageGroupSectors);
    std::int64_t offset = 0;
    if (!sectorOffset(start, sectorSize, offset)) KIV_THROW(KIV_ERR_SEEK, "lseek error: errno=%d", EOVERFLOW);
    // Not quiet, so a failure throws and the result needs no test. One seek serves the whole
    // range, because each Write continues where the previous one left the file position.
    Seek(offset, false);

    const auto* at = static_cast<const std::uint8_t*>(buffer);
    std::uint32_t remaining = count;
    std::uint32_t piece = std::min(static_cast<std::uint32_t>(pageGroupSectors - start % pageGroupSectors), remaining);
    while (remaining > 0) {
        const std::size_t bytes = std::size_t{piece} * sectorSize;
        int done = 0;
        Write(at, bytes, done);
        at += bytes;
        remaining -= piece;
        piece = std::min(pageGroupSectors, remaining);
    }
}

// Splits and caps like readSectorByUserClient, but every failure throws. Pieces written before a
// failure stay on the medium.
void CDevice::writeSectorByUserClient(std::uint32_t sectorSize, std::uint32_t pageGroup, std::uint64_t start,
                                      std::uint32_t count, const void* buffer) {
    if (pageGroup == 0) throwBadPageGroup(pageGroup);
    if (pageGroup > kUserClientMaxSectors) {
        logOut().information(0, "ulWriteSects was changed %u -> %u", pageGroup, kUserClientMaxSectors);
        pageGroup = kUserClientMaxSectors;
    }
    if (!userClientReaches(start, count)) KIV_THROW(KIV_ERR_WRITE, "write error");
    const auto* at = static_cast<const std::uint8_t*>(buffer);
    // The user client keeps no file position here, so the sector number is advanced by hand along
    // with the buffer.
    std::uint64_t sector = start;
    std::uint32_t remaining = count;
    std::uint32_t piece = std::min(static_cast<std::uint32_t>(pageGroup - start % pageGroup), remaining);
    while (remaining > 0) {
        const std::uint64_t bytes = std::uint64_t{piece} * sectorSize;
        std::uint64_t done = 0;
        if (!m_userClient.writeSector(sectorSize, sector, piece, at, bytes, done))
            KIV_THROW(KIV_ERR_WRITE, "write error");
        if (done < bytes)
            KIV_THROW(KIV_ERR_WRITE, "write error: writen size is short (size=%d, actual=%lld)",
                      static_cast<int>(bytes), static_cast<long long>(done));
        at += bytes;
        sector += piece;
        remaining -= piece;
        piece = std::min(pageGroup, remaining);
    }
}

void CDevice::zeroSectors(std::uint32_t sectorSize, std::uint64_t start, std::uint32_t count) {
    requireOpen();
    if (count == 0) return;
    // A sector size of 0 would divide by zero below, and one larger than the zero block would make
    // the window 0 and break the modulo.
    if (sectorSize == 0 || sectorSize > kZeroBlockBytes) KIV_THROW(KIV_ERR_WRITE, "write error: errno=%d", EINVAL);
    if (m_mode == kModeDescriptor && !m_zeroRangesRefused) {
        std::int64_t offset = 0;
        if (!sectorOffset(start, sectorSize, offset)) KIV_THROW(KIV_ERR_SEEK, "lseek error: errno=%d", EOVERFLOW);
        const std::size_t bytes = std::size_t{count} * sectorSize;
        const ssize_t n = platform::nodes().zeroRange(m_fd, static_cast<std::uint64_t>(offset), bytes);
        // A range that was only partly zeroed counts as a write error, not as a refusal, so it
        // does not fall through to the writes below.
        if (n >= 0) {
            if (static_cast<std::size_t>(n) < bytes)
                KIV_THROW(KIV_ERR_WRITE, "write error: writen size is short (size=%lld)", static_cast<long long>(n));
            return;
        }
        const int err = errno;
        // Only the answers that mean the device has no zero ranges lead to the fallback; an error
        // such as EIO is raised at once.
        if (!refusesZeroRanges(err)) KIV_THROW(KIV_ERR_WRITE, "write error: errno=%d", err);
        logOut().debug(1, "zero range refused (errno=%d): zeros are written instead", err);
        // Spares later calls a request that this device has already turned down.
        m_zeroRangesRefused = true;
    }
    // Sectors that fit in the zero block: 512 at 512 bytes each, 64 at 4096 bytes.
    std::uint32_t window = static_cast<std::uint32_t>(kZeroBlockBytes / sectorSize);
    if (m_mode == kModeUserClient) window = std::min(window, kUserClientMaxSectors);
    while (count > 0) {
        // Pieces end on window boundaries. With a window of 512, start 1000 and count 600, they
        // are 24, 512 and 64 sectors.
        const std::uint32_t piece = std::min(static_cast<std::uint32_t>(window - start % window), count);
        // The window is passed as the page group. As the piece already stays inside one window,
        // writeSector does not split it further, and it never reads past the end of the zero
        // block.
        writeSector(sectorSize, window, start, piece, g_zeroBlock);
        start += piece;
        count -= piece;
    }
}

} // namespace kivutill
