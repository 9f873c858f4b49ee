/*
 * Finds where a numbered partition lies on a disk by reading the MBR, the chain of extended boot
 * records or the GPT, and answers in inclusive block addresses. A lookup by number starts in
 * topLevel, which reads block 0 and then picks a primary slot, logicalPartition or gptPartition.
 * Table reads use explicit byte offsets, so they don't depend on the descriptor's position; the
 * descriptor-based lookups also seek first, and a failed seek is only logged. Those lookups answer
 * 0 for "not found", the others an empty optional. volumeFormatBounds additionally demands that
 * the table agrees with the extent the system reports for the volume.
 */
#include "model/storage/StorageUtility.h"

#include "model/base/ModelLog.h"

#include "engine/device/DevicePath.h"
#include "engine/device/OpenDev.h"
#include "platform/ByteOrder.h"
#include "platform/Machine.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <limits>
#include <set>
#include <vector>

namespace {

// Stays 512 on disks with larger blocks: the record's address is scaled by the real block size,
// but only its first 512 bytes are read.
constexpr std::size_t kRecordBytes = 512;       // an MBR or EBR, and what is read of a GPT header
constexpr std::size_t kEntriesAt = 446;         // the four 16-byte MBR entries
constexpr std::size_t kEntryBytes = 16;
constexpr std::uint8_t kProtectiveType = 0xEE;  // the GPT's protective entry
// Numbers 1 to 4 belong to the MBR slots even when those are empty, so the first logical partition
// is 5 whatever the number of primaries.
constexpr std::uint32_t kFirstLogical = 5;
// Longer chains are malformed; the system reads no more partitions than this either.
constexpr std::size_t kMaxChainRecords = 256;

constexpr char kGptSignature[] = "EFI PART";
constexpr std::uint32_t kGptHeaderMinBytes = 92;
// Also the number of bytes read of an entry. A GPT with larger entries changes only the distance
// between entries, not what is read of each.
constexpr std::uint32_t kGptEntryMinBytes = 128;

using Bounds = StorageUtility::Bounds;
using Record = std::array<std::uint8_t, kRecordBytes>;
// Positions a descriptor at an LBA before a record is read there; false: "seek error" is
// logged and the read is tried anyway (it does not depend on the position). Null: no seek.
using SeekCheck = std::function<bool(std::uint64_t lba)>;

void log(const QString& line) { ModelLog::write(line); }

// DOS, LBA and Linux extended partitions: the system follows a chain behind each.
bool isExtended(std::uint8_t type) { return type == 0x05 || type == 0x0F || type == 0x85; }

// The parts of a 16-byte entry the lookup needs. A count of 0 marks the slot as empty, whatever
// its type says.
struct MbrEntry {
    std::uint8_t type = 0;
    std::uint32_t firstLBA = 0;  // relative to the record holding the entry (links: to the extended start)
    std::uint32_t count = 0;
};

// slot must be 0 to 3. Slot 2, for example, begins at 446 + 2 * 16 = 478, and slot 3 ends at 510,
// where the signature starts.
MbrEntry entryOf(const Record& r, int slot) {
    const std::uint8_t* e = r.data() + kEntriesAt + static_cast<std::size_t>(slot) * kEntryBytes;
    return {e[4], platform::le32(e + 8), platform::le32(e + 12)};
}

// Byte offset of lba in blocks of blockSize; false on overflow.
bool byteOffset(std::uint64_t lba, std::uint32_t blockSize, std::uint64_t& offset) {
    // Divides before multiplying, since a wrapped product would point at a wrong but valid-looking
    // place on the disk. blockSize must not be 0.
    if (lba > std::numeric_limits<std::uint64_t>::max() / blockSize) return false;
    offset = lba * blockSize;
    return true;
}

// Reads one table record at lba; a short read is logged with prefix ("" or "\t").
bool readRecord(const StorageUtility::ByteReader& read, std::uint64_t lba, std::uint32_t blockSize, Record& r,
                const char* prefix) {
    std::uint64_t offset = 0;
    // An address whose byte offset overflows is reported as a read error too, without a read being
    // tried.
    if (!byteOffset(lba, blockSize, offset) ||
        read(r.data(), r.size(), offset) != static_cast<ssize_t>(r.size())) {
        log(QString::fromLatin1(prefix) + QStringLiteral("read error"));
        return false;
    }
    // A missing signature is only logged: the record still counts as read and its entries are
    // used.
    if (r[510] != 0x55 || r[511] != 0xAA)
        log(QString::fromLatin1(prefix) + QStringLiteral("this is not MBR partion info!!"));
    return true;
}

// Turns a start and a count into inclusive bounds. With base 2048, firstLBA 63 and count 1000 the
// result is 2111 to 3110. The sum is made in 64 bits, so base plus a 32-bit field does not wrap at
// 2^32.
std::optional<Bounds> extentOf(std::uint64_t base, const MbrEntry& e) {
    const std::uint64_t first = base + e.firstLBA;
    if (e.count == 0 || first == 0) return std::nullopt;  // LBA 0 holds the MBR itself
    return Bounds{first, first + e.count - 1};
}

// Logical partition `wanted` (5, 6, ...) of the extended partition of extSize blocks starting
// at extStart: each record of the chain holds data entries (relative to the record) and at most
// one link (relative to extStart). `next` is the number the next data entry takes. Numbered as
// the system numbers them: every entry with a size that is no link is a partition, whatever
// its type, except that the third and fourth slots, which often hold leftovers, count only when
// their entry lies inside the record's own region and inside the extended partition.
std::optional<Bounds> logicalPartition(const StorageUtility::ByteReader& read, const SeekCheck& seek,
                                       std::uint32_t blockSize, std::uint64_t extStart, std::uint64_t extSize,
                                       std::uint32_t wanted, std::uint32_t& next) {
    std::set<std::uint64_t> visited;
    std::uint64_t record = extStart;
    std::uint64_t recordSize = extSize;  // the region the record describes
    // The set both limits the chain's length and detects a loop: insert reports false for a record
    // already visited. Either way the walk ends at the log line after the loop.
    while (visited.size() < kMaxChainRecords && visited.insert(record).second) {
        if (seek && !seek(record)) log(QStringLiteral("seek error"));
        Record r;
        if (!readRecord(read, record, blockSize, r, "\t")) return std::nullopt;
        std::optional<MbrEntry> link;
        for (int slot = 0; slot < 4; ++slot) {
            const MbrEntry e = entryOf(r, slot);
            if (e.count == 0) continue;
            // A link takes no partition number, and the first one in slot order wins. Links of
            // size 0 were skipped above, so they are never followed.
            if (isExtended(e.type)) {
                if (!link) link = e;
                continue;
            }
            const std::uint64_t first = record + e.firstLBA;
            // The first test is relative to the record and the other two are absolute. firstLBA is
            // widened before count is added, since two 32-bit values could wrap and let a leftover
            // entry pass.
            if (slot >= 2 && (std::uint64_t{e.firstLBA} + e.count > recordSize || first < extStart ||
                              first + e.count > extStart + extSize))
                continue;
            // next advances for each counted entry, wanted or not, and is the caller's variable,
            // so numbering carries on through the following records and into a further extended
            // partition.
            if (next++ == wanted) return extentOf(record, e);
        }
        if (!link || link->firstLBA == 0) return std::nullopt;
        // Links count from the extended partition's start, not from the current record. With
        // extStart 2048, a link of 1063 in the first record leads to 3111; a link of 3000 found
        // there leads to 5048, not 6111.
        record = extStart + link->firstLBA;
        // From the second record on, the region is the size given by the link that led there, so
        // leftovers are judged against that part alone.
        recordSize = link->count;
    }
    log(QStringLiteral("\textended boot record chain loops at LBA %1").arg(record));
    return std::nullopt;
}

// Entry `wanted` of the GPT whose header is at LBA 1.
std::optional<Bounds> gptPartition(const StorageUtility::ByteReader& read, const SeekCheck& seek,
                                   std::uint32_t blockSize, std::uint32_t wanted) {
    if (seek && !seek(1)) log(QStringLiteral("seek error"));
    Record header;
    // The offset equals blockSize because the header is in block 1: byte 512 or 4096, for example.
    if (read(header.data(), header.size(), blockSize) != static_cast<ssize_t>(header.size())) {
        log(QStringLiteral("read error"));
        return std::nullopt;
    }
    const std::uint32_t headerBytes = platform::le32(header.data() + 12);
    // headerBytes comes from the disk and sets how many bytes the checksum covers, so it must be
    // limited to the 512-byte buffer before crc32 runs over it.
    if (std::memcmp(header.data(), kGptSignature, 8) != 0 || headerBytes < kGptHeaderMinBytes ||
        headerBytes > header.size() || headerBytes > blockSize) {
        log(QStringLiteral("GPT header error"));
        return std::nullopt;
    }
    // The stored checksum was computed with its own field as zero, so the four bytes at 16 are
    // cleared in a copy; the original keeps the value to compare with.
    Record zeroedCrc = header;
    std::memset(zeroedCrc.data() + 16, 0, 4);
    const auto crc = static_cast<std::uint32_t>(::crc32(::crc32(0, nullptr, 0), zeroedCrc.data(), headerBytes));
    const std::uint64_t entryLBA = platform::le64(header.data() + 72);
    const std::uint32_t entryCount = platform::le32(header.data() + 80);
    const std::uint32_t entryBytes = platform::le32(header.data() + 84);
    // The header must name block 1 as its own address, which a backup header copied here would
    // not. Entries can't start before block 2, as blocks 0 and 1 hold the MBR and this header.
    if (crc != platform::le32(header.data() + 16) || platform::le64(header.data() + 24) != 1 || entryLBA < 2 ||
        entryBytes < kGptEntryMinBytes || entryBytes % 8 != 0) {
        log(QStringLiteral("GPT header error"));
        return std::nullopt;
    }
    // Entries are numbered from 1. Refusing 0 here also keeps wanted - 1 below from wrapping.
    if (wanted == 0 || wanted > entryCount) return std::nullopt;
    std::uint64_t offset = 0;
    // Entry 3 with 128-byte entries is 256 bytes into the array; with the array at block 2 of a
    // 512-byte-block disk it is read at 1024 + 256 = 1280.
    const std::uint64_t within = std::uint64_t{wanted - 1} * entryBytes;
    // entryLBA comes from the disk, so both the multiplication and the later addition are checked
    // for overflow.
    if (!byteOffset(entryLBA, blockSize, offset) || offset > std::numeric_limits<std::uint64_t>::max() - within)
        return std::nullopt;
    std::array<std::uint8_t, kGptEntryMinBytes> entry{};
    if (read(entry.data(), entry.size(), offset + within) != static_cast<ssize_t>(entry.size())) {
        log(QStringLiteral("read error"));
        return std::nullopt;
    }
    // An unused entry has the zero type; a used one lies after the tables.
    const bool unused = std::all_of(entry.begin(), entry.begin() + 16, [](std::uint8_t b) { return b == 0; });
    const std::uint64_t first = platform::le64(entry.data() + 32);
    const std::uint64_t last = platform::le64(entry.data() + 40);
    // The last block is inclusive, so first == last is a valid partition of one block.
    if (unused || first < 2 || last < first) return std::nullopt;
    return Bounds{first, last};
}

// A descriptor of platform::nodes(), closed on every path.
class Node {
public:
    // A failed open leaves the descriptor negative, and then there is nothing to close.
    ~Node() {
        if (m_fd >= 0) platform::nodes().close(m_fd);
    }
    // Opens path read only, else its raw form; logs each failure.
    bool open(const QString& path) {
        const std::string plain = path.toStdString();
        m_fd = kivutill::openDev(plain.c_str(), O_RDONLY | O_CLOEXEC);
        if (m_fd >= 0) return true;
        log(QStringLiteral("device file open error. (%1)").arg(path));
        const std::string raw = kivutill::RawDevicePathFromDevicePath(plain);
        // With no different raw form to try, the first failure is final.
        if (raw.empty() || raw == plain) return false;
        m_fd = kivutill::openDev(raw.c_str(), O_RDONLY | O_CLOEXEC);
        if (m_fd >= 0) return true;
        log(QStringLiteral("device file open error. (%1)").arg(QString::fromStdString(raw)));
        return false;
    }
    // The logical block size and the size in bytes; logged when unknown.
    bool size(std::uint32_t& blockSize, std::uint64_t& bytes) const {
        // getSize takes the byte count before the block size, the reverse of this method's
        // parameters. A block size of 0 counts as a failure, so callers may divide by it after
        // success.
        if (platform::nodes().getSize(m_fd, bytes, blockSize) != 0 || blockSize == 0) {
            log(QStringLiteral("Block size error\n"));
            return false;
        }
        return true;
    }
    int fd() const { return m_fd; }

private:
    int m_fd = -1;
};

// The returned function holds the bare descriptor number, so it must not be used once the Node
// that owns the descriptor is gone.
SeekCheck seekOf(int fd, std::uint32_t blockSize) {
    return [fd, blockSize](std::uint64_t lba) { return StorageUtility::SeekFD(fd, lba, blockSize); };
}

// Reads at a given offset and, like seekOf, does not keep the descriptor open.
StorageUtility::ByteReader readerOf(int fd) {
    return [fd](void* buffer, std::size_t len, std::uint64_t offset) {
        return platform::nodes().pread(fd, buffer, len, offset);
    };
}

std::optional<Bounds> boundsOfDevicePath(const QString& devicePath, std::uint32_t partitionNumber,
                                         std::uint32_t* blockSizeOut = nullptr) {
    Node node;
    std::uint32_t blockSize = 0;
    std::uint64_t bytes = 0;
    if (!node.open(devicePath) || !node.size(blockSize, bytes)) return std::nullopt;
    // Set before the lookup, so the caller gets the block size even when the partition is not
    // found.
    if (blockSizeOut) *blockSizeOut = blockSize;
    return StorageUtility::partitionBounds(readerOf(node.fd()), blockSize, partitionNumber);
}

} // namespace

namespace {

// The lookup's top level over the MBR: primaries by slot, logical partitions through
// logical(extStart, extSize, next), a GPT disk through gpt().
template <typename Logical, typename Gpt>
std::optional<Bounds> topLevel(const StorageUtility::ByteReader& read, const SeekCheck& seek, std::uint32_t blockSize,
                               std::uint32_t partitionNumber, const Logical& logical, const Gpt& gpt) {
    // A block smaller than a record would make block 1 overlap the MBR's 512 bytes. The check also
    // rules out the zero that byteOffset can't divide by.
    if (blockSize < kRecordBytes || partitionNumber == 0) return std::nullopt;
    if (seek && !seek(0)) log(QStringLiteral("seek error"));
    Record mbr;
    if (!readRecord(read, 0, blockSize, mbr, "")) return std::nullopt;
    std::array<MbrEntry, 4> entries;
    for (int slot = 0; slot < 4; ++slot) entries[static_cast<std::size_t>(slot)] = entryOf(mbr, slot);
    // All four slots are searched before any is used as a primary: one protective entry in any of
    // them makes partitionNumber an index into the GPT instead.
    for (const MbrEntry& e : entries)
        if (e.type == kProtectiveType && e.count != 0) return gpt();
    if (partitionNumber < kFirstLogical) {
        const MbrEntry& e = entries[partitionNumber - 1];
        if (isExtended(e.type)) return std::nullopt;  // a container, not a partition
        return extentOf(0, e);
    }
    // One counter serves all extended partitions, taken in slot order: if the first holds 5 and 6,
    // the second starts at 7.
    std::uint32_t next = kFirstLogical;
    for (const MbrEntry& e : entries) {
        if (e.count == 0 || !isExtended(e.type) || e.firstLBA == 0) continue;
        if (auto found = logical(std::uint64_t{e.firstLBA}, std::uint64_t{e.count}, next)) return found;
        // The counter has passed the wanted number, so a later extended partition could only hold
        // higher ones.
        if (next > partitionNumber) return std::nullopt;
    }
    return std::nullopt;
}

// Partition partitionNumber on the descriptor through the named helpers; first or last LBA.
std::uint64_t lookupOnDescriptor(int fd, std::uint32_t partitionNumber, std::uint32_t blockSize, bool last) {
    // The helpers return a single address, so it is put in both ends of the Bounds and the choice
    // at the end yields it either way. 0 can mean "not found" because extentOf refuses a start of
    // 0 and gptPartition one below 2.
    const auto found = topLevel(
        readerOf(fd), seekOf(fd, blockSize), blockSize, partitionNumber,
        [&](std::uint64_t extStart, std::uint64_t extSize, std::uint32_t& next) -> std::optional<Bounds> {
            const std::uint64_t lba =
                last ? StorageUtility::LastLBAWithFileDescriptor(fd, blockSize, extStart, extSize, partitionNumber, next)
                     : StorageUtility::StartLBAWithFileDescriptor(fd, blockSize, extStart, extSize, partitionNumber, next);
            if (lba == 0) return std::nullopt;
            return Bounds{lba, lba};
        },
        [&]() -> std::optional<Bounds> {
            const std::uint64_t lba =
                last ? StorageUtility::lastLBAFromGPTPartitionOfFileDescriptor(fd, blockSize, partitionNumber)
                     : StorageUtility::startLBAFromGPTPartitionOfFileDescriptor(fd, blockSize, partitionNumber);
            if (lba == 0) return std::nullopt;
            return Bounds{lba, lba};
        });
    if (!found) return 0;
    return last ? found->lastLBA : found->firstLBA;
}

} // namespace

// Needs no descriptor, only a reader, so the same lookup works over any source of bytes. The empty
// SeekCheck skips the seeks.
std::optional<Bounds> StorageUtility::partitionBounds(const ByteReader& read, std::uint32_t blockSize,
                                                      std::uint32_t partitionNumber) {
    const SeekCheck noSeek;
    return topLevel(
        read, noSeek, blockSize, partitionNumber,
        [&](std::uint64_t extStart, std::uint64_t extSize, std::uint32_t& next) {
            return logicalPartition(read, noSeek, blockSize, extStart, extSize, partitionNumber, next);
        },
        [&]() { return gptPartition(read, noSeek, blockSize, partitionNumber); });
}

bool StorageUtility::SeekFD(int fd, std::uint64_t offsetLBA, std::uint32_t blockSize) {
    std::uint64_t offset = 0;
    // The offset is unsigned but seek takes a signed one, so values above INT64_MAX are refused
    // before the cast could turn them negative.
    if (!byteOffset(offsetLBA, blockSize, offset) || offset > static_cast<std::uint64_t>(INT64_MAX)) return false;
    return platform::nodes().seek(fd, static_cast<std::int64_t>(offset), SEEK_SET) == static_cast<std::int64_t>(offset);
}

// checkedPartitionID is read and updated: it enters as the number of this chain's first data entry
// and leaves advanced by the entries counted. Pass 5 for a disk's first extended partition.
std::uint64_t StorageUtility::StartLBAWithFileDescriptor(int fd, std::uint32_t blockSize, std::uint64_t extendBaseLBA,
                                                         std::uint64_t extendSectorCount, std::uint32_t partitionNumber,
                                                         std::uint32_t& checkedPartitionID) {
    const auto b = logicalPartition(readerOf(fd), seekOf(fd, blockSize), blockSize, extendBaseLBA, extendSectorCount,
                                    partitionNumber, checkedPartitionID);
    return b ? b->firstLBA : 0;
}

// Walks the chain again from its first record and advances checkedPartitionID in the same way, so
// a call for the other end needs the counter at its earlier value.
std::uint64_t StorageUtility::LastLBAWithFileDescriptor(int fd, std::uint32_t blockSize, std::uint64_t extendBaseLBA,
                                                        std::uint64_t extendSectorCount, std::uint32_t partitionNumber,
                                                        std::uint32_t& checkedPartitionID) {
    const auto b = logicalPartition(readerOf(fd), seekOf(fd, blockSize), blockSize, extendBaseLBA, extendSectorCount,
                                    partitionNumber, checkedPartitionID);
    return b ? b->lastLBA : 0;
}

// Goes straight to the header in block 1 without looking at the MBR, so the caller must already
// know the disk has a GPT.
std::uint64_t StorageUtility::startLBAFromGPTPartitionOfFileDescriptor(int fd, std::uint32_t blockSize,
                                                                       std::uint32_t partitionID) {
    const auto b = gptPartition(readerOf(fd), seekOf(fd, blockSize), blockSize, partitionID);
    return b ? b->firstLBA : 0;
}

std::uint64_t StorageUtility::lastLBAFromGPTPartitionOfFileDescriptor(int fd, std::uint32_t blockSize,
                                                                      std::uint32_t partitionID) {
    const auto b = gptPartition(readerOf(fd), seekOf(fd, blockSize), blockSize, partitionID);
    return b ? b->lastLBA : 0;
}

// Answers 0 both for a partition that is not there and for a table that could not be read; only
// the log tells them apart.
std::uint64_t StorageUtility::startLBAOfFileDescriptor(int fd, std::uint32_t partitionNumber, std::uint32_t blockSize) {
    return lookupOnDescriptor(fd, partitionNumber, blockSize, false);
}

std::uint64_t StorageUtility::lastLBAOfFileDescriptor(int fd, std::uint32_t partitionNumber, std::uint32_t blockSize) {
    return lookupOnDescriptor(fd, partitionNumber, blockSize, true);
}

StorageUtility::DiskGeometry StorageUtility::diskGeometryOfDevicePath(const QString& devicePath) {
    Node node;
    DiskGeometry g;
    // A failure returns a fresh object rather than g, which may already be partly filled.
    if (!node.open(devicePath) || !node.size(g.blockSize, g.bytes)) return {};
    if (g.bytes == 0) {
        log(QStringLiteral("Block count error\n"));
        return {};
    }
    return g;
}

std::uint64_t StorageUtility::diskSizeOfDevicePath(const QString& devicePath) {
    return diskGeometryOfDevicePath(devicePath).bytes;
}

// Opens the device for this one lookup and closes it on return. A device that can't be opened or
// sized gives 0, the same answer as a missing partition.
std::uint64_t StorageUtility::startLBAOfDevicePath(const QString& devicePath, std::uint32_t partitionNumber) {
    Node node;
    std::uint32_t blockSize = 0;
    std::uint64_t bytes = 0;
    if (!node.open(devicePath) || !node.size(blockSize, bytes)) return 0;
    return startLBAOfFileDescriptor(node.fd(), partitionNumber, blockSize);
}

// Inclusive: the partition's size in blocks is this minus its start plus 1.
std::uint64_t StorageUtility::lastLBAOfDevicePath(const QString& devicePath, std::uint32_t partitionNumber) {
    Node node;
    std::uint32_t blockSize = 0;
    std::uint64_t bytes = 0;
    if (!node.open(devicePath) || !node.size(blockSize, bytes)) return 0;
    return lastLBAOfFileDescriptor(node.fd(), partitionNumber, blockSize);
}

// Compares two independent descriptions of the volume, the disk's table and the system's topology,
// and gives bounds only when they match exactly. A wrong partitionID or a table changed since the
// system read it ends in an empty result.
std::optional<StorageUtility::VolumeBounds> StorageUtility::volumeFormatBounds(const QString& volumeDevicePath,
                                                                               const QString& diskDevicePath,
                                                                               std::uint32_t partitionID) {
    std::uint32_t blockSize = 0;
    const auto bounds = boundsOfDevicePath(diskDevicePath, partitionID, &blockSize);
    if (!bounds) return std::nullopt;
    const auto extent = platform::topology().partitionExtent(volumeDevicePath.toStdString());
    if (!extent) {
        log(QStringLiteral("partition extent of %1 unknown: %2")
                .arg(volumeDevicePath, QString::fromLocal8Bit(std::strerror(errno))));
        return std::nullopt;
    }
    const std::uint64_t count = bounds->lastLBA - bounds->firstLBA + 1;
    // The remainders are tested first because division would round a misaligned extent into a
    // false match. On 512-byte blocks, start byte 1048576 and length 104857600 give block 2048 and
    // 204800 blocks, which matches table bounds 2048 to 206847. blockSize is not 0 here, since
    // bounds were found.
    if (extent->startByte % blockSize != 0 || extent->lengthBytes % blockSize != 0 ||
        extent->startByte / blockSize != bounds->firstLBA || extent->lengthBytes / blockSize != count) {
        log(QStringLiteral("partition %1 of %2 (LBA %3-%4) is not the extent of %5 (bytes %6+%7)")
                .arg(partitionID)
                .arg(diskDevicePath)
                .arg(bounds->firstLBA)
                .arg(bounds->lastLBA)
                .arg(volumeDevicePath)
                .arg(extent->startByte)
                .arg(extent->lengthBytes));
        return std::nullopt;
    }
    return VolumeBounds{*bounds, blockSize};
}
