// The card object's own FAT32 and exFAT writers: they write the whole file-system skeleton to
// the card's raw node, the master boot record last, so that a run that ends early leaves the
// old partition table in place. Their layouts are in CardFsLayout.
#include "model/cards/WqMedia.h"

#include "model/cards/CardFsLayout.h"
#include "model/base/ModelLog.h"

#include "engine/device/OpenDev.h"
#include "platform/Clock.h"
#include "platform/DiskNaming.h"
#include "platform/Machine.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <limits>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// How a writer's step ended.
enum class Step { Go, Failed, Cancelled };

// Progress of each step after the preparation.
constexpr int kOpenedProgress = 30;
constexpr int kStepProgress = 10;
// The FAT32 zero fill writes 65536 bytes at a time, advancing 32 sectors (pieces overlap on
// sectors under 2048 bytes; on larger sectors they advance by the piece instead). The exFAT
// writer's pieces follow each other.
constexpr std::uint32_t kFat32ZeroAdvanceSectors = 32;
constexpr std::uint32_t kContiguous = std::numeric_limits<std::uint32_t>::max();
constexpr char kBaseFormatLabel[] = "UNTITLED";

void log(const QString& line) { ModelLog::write(line); }

// The node of partition 1 of a disk: "sdb" -> "/dev/sdb1", "mmcblk0" -> "/dev/mmcblk0p1".
std::string firstPartitionNode(const QString& bsd) { return "/dev/" + platform::partitionName(bsd.toStdString(), 1); }

// The card's raw node, closed on every path.
class RawNode {
public:
    RawNode() = default;
    ~RawNode() {
        if (m_fd >= 0) platform::nodes().close(m_fd);
    }
    RawNode(const RawNode&) = delete;
    RawNode& operator=(const RawNode&) = delete;

    bool open(const QString& path) {
        m_fd = kivutill::openDev(path.toLocal8Bit().constData(), O_RDWR | O_CLOEXEC);
        return m_fd >= 0;
    }
    int fd() const { return m_fd; }

private:
    int m_fd = -1;
};

// The writers' steps on one card: the preparation both share, their writes, their progress
// and cancel checks.
class WriterRun {
public:
    WriterRun(WqMedia& media, const char* name, std::uint32_t sectorSize)
        : m_media(media), m_name(name), m_sectorSize(sectorSize) {}

    // Opens the raw node, reports 30, unmounts the card, reports 10.
    Step prepare() {
        if (m_media.BSDName().isEmpty()) return fail(QStringLiteral("no BSD name"));
        const QString raw = m_media.rawDeviceFilePath();
        if (raw.isEmpty()) return fail(QStringLiteral("no raw device path"));
        if (!m_node.open(raw))
            return fail(QStringLiteral("openDev(%1) error %2").arg(raw, QString::fromLocal8Bit(std::strerror(errno))));
        if (const Step s = progress(kOpenedProgress); s != Step::Go) return s;
        if (!m_media.unmountMyDisk()) return fail(QStringLiteral("unmount error"));
        return progress(kStepProgress);
    }

    Step write(const std::vector<std::uint8_t>& bytes, std::uint64_t sector) {
        return write(bytes.data(), bytes.size(), sector);
    }

    Step write(const std::uint8_t* bytes, std::size_t size, std::uint64_t sector) {
        if (m_media.WriteData(bytes, sector, size, m_node.fd())) return Step::Go;
        return fail(QStringLiteral("write error at sector %1 (%2 bytes)").arg(sector).arg(size));
    }

    // Writes count sectors from first that are zero but for pieces (in order, not
    // overlapping): the pieces' sectors written, the sectors between them zeroed.
    Step writePieces(std::uint64_t first, std::uint64_t count, const std::vector<cardfs::ExFatHeapPiece>& pieces) {
        std::uint64_t at = 0;
        for (const cardfs::ExFatHeapPiece& piece : pieces) {
            if (const Step s = zero(first + at, piece.sector - at, kContiguousRun); s != Step::Go) return s;
            if (const Step s = write(piece.bytes, first + piece.sector); s != Step::Go) return s;
            at = piece.sector + piece.bytes.size() / m_sectorSize;
        }
        return zero(first + at, count - at, kContiguousRun);
    }

    // Zeroes count sectors from first: one zero range of the node where it has them (the
    // medium's own zeroing, nothing moved), else writes of at most 65536 bytes, each starting
    // advanceSectors after the one before (at most one piece on, so that nothing is left out).
    Step zero(std::uint64_t first, std::uint64_t count, std::uint64_t advanceSectors) {
        if (count == 0) return Step::Go;
        switch (zeroRange(first, count)) {
        case Zeroed::Done:
            return Step::Go;
        case Zeroed::Failed:
            return fail(QStringLiteral("zero error at sector %1 (%2 sectors)").arg(first).arg(count));
        case Zeroed::Unsupported:
            break;
        }
        const std::size_t piece = cardfs::kZeroPieceBytes;
        if (m_zeros.size() < piece) m_zeros.assign(piece, 0);
        const std::uint64_t advance = std::min<std::uint64_t>(advanceSectors, piece / m_sectorSize);
        for (std::uint64_t done = 0; done < count; done += advance) {
            const std::uint64_t left = count - done;
            const std::size_t size =
                left * m_sectorSize <= piece ? static_cast<std::size_t>(left * m_sectorSize) : piece;
            if (const Step s = write(m_zeros.data(), size, first + done); s != Step::Go) return s;
        }
        return Step::Go;
    }

    // Puts the writes on the medium and has the system read the new partition table.
    Step settle() {
        if (platform::nodes().flush(m_node.fd()) != 0)
            return fail(QStringLiteral("flush error %1").arg(QString::fromLocal8Bit(std::strerror(errno))));
        const std::string disk = "/dev/" + m_media.BSDName().toStdString();
        if (const int err = platform::systemTools().rereadPartitionTable(disk); err != 0)
            log(QStringLiteral("%1: rereadPartitionTable(%2) error %3")
                    .arg(QLatin1String(m_name), QString::fromStdString(disk))
                    .arg(err));
        return Step::Go;
    }

    Step progress(int increment) {
        m_media.NotifyProgress(increment);
        return m_media.IsCanceled() ? Step::Cancelled : Step::Go;
    }

    Step fail(const QString& why) {
        log(QStringLiteral("%1: %2").arg(QLatin1String(m_name), why));
        return Step::Failed;
    }

private:
    static constexpr std::uint64_t kContiguousRun = std::numeric_limits<std::uint32_t>::max();
    enum class Zeroed { Done, Failed, Unsupported };

    // Zero ranges over [first, first + count); Unsupported when the node has none (then
    // nothing was zeroed: a node refuses its first range or none).
    Zeroed zeroRange(std::uint64_t first, std::uint64_t count) {
        if (!m_zeroRanges) return Zeroed::Unsupported;
        std::uint64_t offset = first * m_sectorSize;
        std::uint64_t left = count * m_sectorSize;
        bool any = false;
        while (left > 0) {
            const auto part = static_cast<std::size_t>(std::min<std::uint64_t>(left, kZeroRangeBytes));
            const ssize_t n = platform::nodes().zeroRange(m_node.fd(), offset, part);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && !any && (errno == EOPNOTSUPP || errno == EINVAL || errno == ENOTTY)) {
                m_zeroRanges = false;
                return Zeroed::Unsupported;
            }
            if (n <= 0) return Zeroed::Failed;
            any = true;
            offset += static_cast<std::uint64_t>(n);
            left -= static_cast<std::uint64_t>(n);
        }
        return Zeroed::Done;
    }

    // One zero range at most (a cancel or failure is seen between them).
    static constexpr std::uint64_t kZeroRangeBytes = 256u << 20;

    WqMedia& m_media;
    const char* m_name;
    std::uint32_t m_sectorSize;
    RawNode m_node;
    std::vector<std::uint8_t> m_zeros;
    bool m_zeroRanges = true;
};

// Ends a writer: one finish text unless it was cancelled.
bool finish(WqMedia& media, Step ending, int index) {
    if (ending == Step::Cancelled) return false;
    const bool done = ending == Step::Go;
    media.sendFinish(done, index);
    return done;
}

// The exFAT volume serial number of the current local date and time.
std::uint32_t localSerial() {
    const platform::Clock& clock = platform::clock();
    const auto now = clock.wallNow();
    const std::time_t local = std::chrono::system_clock::to_time_t(now) + clock.utcOffsetSeconds(now);
    std::tm t{};
    ::gmtime_r(&local, &t);
    return cardfs::exFatVolumeSerial(t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
}

#define CARD_STEP(expr)                                 \
    do {                                                \
        if (const Step s_ = (expr); s_ != Step::Go) return s_; \
    } while (0)

Step writeFat32(WriterRun& run, const cardfs::Fat32Layout& l, const std::function<bool()>& repair) {
    CARD_STEP(run.prepare());
    const auto boot = cardfs::fat32BootSector(l);
    const auto fsInfo = cardfs::fat32FsInfo(l);
    CARD_STEP(run.write(boot, l.partitionStart));
    CARD_STEP(run.write(boot, l.partitionStart + 6));
    CARD_STEP(run.write(fsInfo, l.partitionStart + 1));
    CARD_STEP(run.write(fsInfo, l.partitionStart + 7));
    // The rest of the reserved area (FSInfo's free sectors 2-5 and everything after the backup
    // FSInfo up to the FAT) may hold a former file system's bytes.
    CARD_STEP(run.zero(std::uint64_t{l.partitionStart} + 2, 4, kFat32ZeroAdvanceSectors));
    if (l.fat1 > l.partitionStart + 8)
        CARD_STEP(run.zero(std::uint64_t{l.partitionStart} + 8, l.fat1 - l.partitionStart - 8, kFat32ZeroAdvanceSectors));
    CARD_STEP(run.progress(kStepProgress));

    const auto fatHead = cardfs::fat32FirstFatSector(l);
    for (const std::uint32_t fat : {l.fat1, l.fat2()}) {
        CARD_STEP(run.write(fatHead, fat));
        CARD_STEP(run.zero(std::uint64_t{fat} + 1, l.fatSectors - 1, kFat32ZeroAdvanceSectors));
        CARD_STEP(run.progress(kStepProgress));
    }
    CARD_STEP(run.zero(l.rootDirectory(), l.clusterSize, kFat32ZeroAdvanceSectors));
    CARD_STEP(run.progress(kStepProgress));

    CARD_STEP(run.write(cardfs::fat32Mbr(l), 0));
    CARD_STEP(run.settle());
    (void)repair();  // the file system is written; the check only tidies what it finds
    return run.progress(kStepProgress);
}

Step writeExFat(WriterRun& run, const cardfs::ExFatLayout& l) {
    CARD_STEP(run.prepare());
    const auto region = cardfs::exFatBootRegion(l, localSerial());
    CARD_STEP(run.write(region, l.startSector));
    CARD_STEP(run.write(region, std::uint64_t{l.startSector} + cardfs::kExFatBootRegionSectors));
    // Between the backup boot region and the FAT a former file system's bytes may remain.
    CARD_STEP(run.zero(std::uint64_t{l.startSector} + 2 * cardfs::kExFatBootRegionSectors,
                       l.fatOffset - 2 * cardfs::kExFatBootRegionSectors, kContiguous));
    CARD_STEP(run.progress(kStepProgress));

    const std::uint64_t fat = std::uint64_t{l.startSector} + l.fatOffset;
    CARD_STEP(run.write(cardfs::exFatFirstFatSector(l), fat));
    CARD_STEP(run.zero(fat + 1, l.fatLength - 1, kContiguous));
    CARD_STEP(run.progress(kStepProgress));
    CARD_STEP(run.zero(fat + l.fatLength, l.fatLength, kContiguous));
    CARD_STEP(run.progress(kStepProgress));

    CARD_STEP(run.writePieces(std::uint64_t{l.startSector} + l.clusterHeapOffset, l.heapHeadBytes / l.sectorSize,
                              cardfs::exFatHeapPieces(l)));
    CARD_STEP(run.progress(kStepProgress));

    CARD_STEP(run.write(cardfs::exFatMbr(l), 0));
    CARD_STEP(run.settle());
    return run.progress(kStepProgress);
}

#undef CARD_STEP

} // namespace

bool WqMedia::formatFat32WithIndex(int index) {
    std::string why;
    const auto layout = cardfs::fat32Layout(m_mediaSysInfo, why);
    if (!layout) {
        log(QStringLiteral("formatFat32WithIndex: geometry refused: %1").arg(QString::fromStdString(why)));
        return finish(*this, Step::Failed, index);
    }
    m_mediaSysInfo.reservedSector = layout->reserved;
    WriterRun run(*this, "formatFat32WithIndex", layout->sectorSize);
    return finish(*this, writeFat32(run, *layout, [this] { return fat32repair(); }), index);
}

bool WqMedia::formatExFATWithIndex(int index) {
    std::string why;
    const auto layout = cardfs::exFatLayout(m_mediaSysInfo, why);
    if (!layout) {
        log(QStringLiteral("formatExFATWithIndex: geometry refused: %1").arg(QString::fromStdString(why)));
        return finish(*this, Step::Failed, index);
    }
    m_mediaSysInfo.reservedSector = 32;
    WriterRun run(*this, "formatExFATWithIndex", layout->sectorSize);
    return finish(*this, writeExFat(run, *layout), index);
}

bool WqMedia::WriteData(const void* buffer, std::uint64_t sector, std::size_t size, int fd) {
    platform::DeviceNodes& nodes = platform::nodes();
    if (nodes.seek(fd, 0, SEEK_SET) < 0) log(QStringLiteral("seek error"));
    const std::uint64_t sectorSize = m_mediaSysInfo.SectorSize;
    if (sectorSize == 0 || sector > std::numeric_limits<std::uint64_t>::max() / sectorSize) return false;
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    const std::uint64_t offset = sector * sectorSize;
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = nodes.pwrite(fd, bytes + done, size - done, offset + done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool WqMedia::fat32repair() {
    const QString bsd = BSDName();
    if (bsd.isEmpty()) return false;
    return platform::systemTools().repairFat32Volume(firstPartitionNode(bsd)) == 0;
}

bool WqMedia::fat32BaseFormat() {
    const QString bsd = BSDName();
    if (bsd.isEmpty()) return false;
    platform::SystemTools& tools = platform::systemTools();
    if (tools.formatFat32Volume(firstPartitionNode(bsd), kBaseFormatLabel) == 0) return true;
    return tools.formatFat32Volume("/dev/" + bsd.toStdString(), kBaseFormatLabel) == 0;
}

std::uint32_t WqMedia::GetFat1Pos(const MEDIA_SYSTEM_INFO& info) { return cardfs::fat1Pos(info); }

std::uint32_t WqMedia::GetFatSize(const MEDIA_SYSTEM_INFO& info) { return cardfs::fatSize(info); }
