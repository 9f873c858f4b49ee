#include "model/storage/StorageFormatRunner.h"

#include "model/base/ModelLog.h"

#include "engine/base/KivUtilityException.h"
#include "engine/exfat/exFatData.h"
#include "engine/hfsplus/HfsPlusData.h"
#include "platform/Clock.h"
#include "platform/DiskNaming.h"
#include "platform/DiskSession.h"
#include "platform/Machine.h"

#include <QString>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <stdexcept>
#include <vector>

namespace {

constexpr std::chrono::seconds kUnmountLimit{20};
constexpr std::size_t kZeroWriteBytes = 1u << 20;
// The areas a former partitioning may leave at either end of a disk (MBR and primary GPT at
// the start, the backup GPT at the end) are cleared before a new table is written.
constexpr std::uint64_t kTableAreaBytes = 1u << 20;
// sfdisk's partition types of an exFAT partition.
constexpr char kMbrExFatType[] = "7";
constexpr char kGptBasicDataType[] = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7";
// ... and of a Mac OS Extended one.
constexpr char kMbrHfsType[] = "af";
constexpr char kGptHfsType[] = "48465300-0000-11AA-AA11-00306543ECAC";

void logLine(const std::string& text) { ModelLog::write(QString::fromStdString(text)); }

// Unmounts every volume of node (of its whole disk when whole). A volume that was not mounted
// is no refusal; a node disk arbitration does not know has nothing mounted.
bool unmountVolumes(const std::string& node, bool whole) {
    platform::DiskSession session;
    const auto disk = session.diskFromBsdName(node);
    if (!disk) return true;
    const auto answer = session.unmountAndWait(
        *disk, whole ? platform::kDiskUnmountOptionWhole : platform::kDiskUnmountOptionDefault, kUnmountLimit);
    if (answer.succeeded() || (answer.answered && platform::isNotMountedDissenter(answer.dissenter))) return true;
    logLine("unmount of " + node + " refused");
    return false;
}

// Whether node is a whole disk (a node the topology does not know counts as one).
bool isWholeDisk(const std::string& node) {
    const auto whole = platform::topology().wholeDisk(node);
    return !whole || *whole == node;
}

// A node opened for writing, exclusively: refused while it or one of its partitions is
// mounted or held, so nothing is written under a file system in use.
class NodeFile {
public:
    explicit NodeFile(const std::string& node)
        : m_fd(platform::nodes().open(node.c_str(), O_RDWR | O_EXCL | O_CLOEXEC)) {}
    ~NodeFile() {
        if (m_fd >= 0) platform::nodes().close(m_fd);
    }
    NodeFile(const NodeFile&) = delete;
    NodeFile& operator=(const NodeFile&) = delete;
    int fd() const { return m_fd; }
    // Opened, and its size in bytes and logical block size read.
    bool sized(std::uint64_t& bytes, std::uint32_t& blockSize) const {
        return m_fd >= 0 && platform::nodes().getSize(m_fd, bytes, blockSize) == 0;
    }

private:
    int m_fd;
};

bool writeAll(int fd, const std::uint8_t* data, std::uint64_t len, std::uint64_t offset) {
    while (len > 0) {
        const ssize_t n = platform::nodes().pwrite(fd, data, static_cast<std::size_t>(len), offset);
        if (n <= 0) return false;
        data += n;
        len -= static_cast<std::uint64_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return true;
}

// Makes [offset, offset + len) read back as zeros: a zero range, or zeros written where the
// node cannot zero a range (the buffer of zeros is made only then).
bool zeroBytes(int fd, std::uint64_t offset, std::uint64_t len) {
    while (len > 0) {
        const auto part = static_cast<std::size_t>(std::min<std::uint64_t>(len, PlatformFormatRunner::kZeroRangeBytes));
        const ssize_t n = platform::nodes().zeroRange(fd, offset, part);
        if (n > 0) {
            offset += static_cast<std::uint64_t>(n);
            len -= static_cast<std::uint64_t>(n);
            continue;
        }
        if (n == 0 || (errno != EOPNOTSUPP && errno != EINVAL && errno != ENOTTY)) return false;
        static const std::vector<std::uint8_t> zeros(kZeroWriteBytes, 0);
        for (std::size_t done = 0; done < part; done += kZeroWriteBytes) {
            const std::size_t chunk = std::min(kZeroWriteBytes, part - done);
            if (!writeAll(fd, zeros.data(), chunk, offset + done)) return false;
        }
        offset += part;
        len -= part;
    }
    return true;
}

// Clears the table areas at both ends of a disk of bytes open at fd (see kTableAreaBytes).
// Not flushed here: the step's one flush (ours, or the table tool's) comes after its table.
bool clearTableAreas(int fd, std::uint64_t bytes) {
    const std::uint64_t head = std::min(bytes, kTableAreaBytes);
    const std::uint64_t tail = std::min(bytes - head, kTableAreaBytes);
    return zeroBytes(fd, 0, head) && zeroBytes(fd, bytes - tail, tail);
}

bool clearTableAreas(const std::string& node) {
    NodeFile file(node);
    std::uint64_t bytes = 0;
    std::uint32_t block = 0;
    return file.sized(bytes, block) && clearTableAreas(file.fd(), bytes);
}

// Writes an area image's sectors to the node open at fd: data by writes, zeros as zero ranges.
kivutill::AreaSink nodeSink(int fd, std::uint32_t sectorSize) {
    kivutill::AreaSink sink;
    sink.data = [fd, sectorSize](std::uint64_t start, std::uint32_t count, const std::uint8_t* data) {
        if (!writeAll(fd, data, std::uint64_t{count} * sectorSize, start * sectorSize))
            throw std::runtime_error("write error");
    };
    sink.zeros = [fd, sectorSize](std::uint64_t start, std::uint32_t count) {
        if (!zeroBytes(fd, start * sectorSize, std::uint64_t{count} * sectorSize))
            throw std::runtime_error("write error");
    };
    return sink;
}

std::string bareName(const std::string& node) { return node.rfind("/dev/", 0) == 0 ? node.substr(5) : node; }

// An empty MBR (no partition, a new disk identifier) over table areas cleared as for sfdisk;
// written here, as the table tool would write it, without starting the tool: one open of the
// disk, one flush at the end.
int writeEmptyMbr(const std::string& disk) {
    NodeFile file(disk);
    std::uint64_t bytes = 0;
    std::uint32_t block = 0;
    if (!file.sized(bytes, block) || block < 512) {
        logLine("cannot clear the partition table areas of " + disk);
        return 1;
    }
    if (!clearTableAreas(file.fd(), bytes)) {
        logLine("cannot clear the partition table areas of " + disk);
        return 1;
    }
    std::vector<std::uint8_t> mbr(block, 0);
    std::random_device random;
    const std::uint32_t id = random();
    for (int i = 0; i < 4; ++i) mbr[440 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(id >> (8 * i));
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
    if (!writeAll(file.fd(), mbr.data(), mbr.size(), 0) || platform::nodes().flush(file.fd()) != 0) {
        logLine("cannot write the master boot record of " + disk);
        return 1;
    }
    return 0;
}

// Whether an MBR partition can reach the end of the disk at node (its 32-bit fields count at
// most 2^32 blocks); a disk it cannot describe is refused, logged, before anything is written,
// rather than given a partition that leaves the rest of the disk unused.
bool mbrDescribes(const std::string& node) {
    std::uint64_t bytes = 0;
    std::uint32_t block = 0;
    const int fd = platform::nodes().open(node.c_str(), O_RDONLY | O_CLOEXEC);
    const bool sized = fd >= 0 && platform::nodes().getSize(fd, bytes, block) == 0 && block != 0;
    if (fd >= 0) platform::nodes().close(fd);
    if (!sized) {
        logLine("partitionDisk: cannot read the size of " + node);
        return false;
    }
    if (bytes / block <= (1ull << 32)) return true;
    logLine("partitionDisk: an MBR cannot describe " + node + " (" + std::to_string(bytes / block) +
            " blocks); GPT is needed");
    return false;
}

// Whether the file system's layout takes the one partition the table tool makes on the disk at
// node (from 1 MiB to at most the disk's end; at least 2 MiB less than the disk): checked before
// the table is written, so that a refused layout leaves the old table as it was.
bool volumeFitsDisk(const std::string& fileSystem, const std::string& node) {
    std::uint64_t bytes = 0;
    std::uint32_t block = 0;
    const int fd = platform::nodes().open(node.c_str(), O_RDONLY | O_CLOEXEC);
    const bool sized = fd >= 0 && platform::nodes().getSize(fd, bytes, block) == 0 && block != 0;
    if (fd >= 0) platform::nodes().close(fd);
    constexpr std::uint64_t kSlack = 2u << 20;
    if (!sized || bytes <= kSlack) {
        logLine("partitionDisk: " + node + " is too small for a partition");
        return false;
    }
    try {
        for (const std::uint64_t partition : {bytes - kSlack, bytes / block * block}) {
            if (fileSystem == "JHFS+") {
                const kivutill::HfsPlusData probe(block, partition / block * block, u"x", 0, 0, 0);
            } else {
                const std::uint32_t unit = kivutill::exFatData::kUnitBytes / block;
                const kivutill::exFatData probe(kivutill::exFatData::VolumeOnly{}, block, unit,
                                                partition / kivutill::exFatData::kUnitBytes, 0, 0, nullptr);
            }
        }
    } catch (const std::exception& e) {
        logLine("partitionDisk: " + fileSystem + " does not fit " + node + ": " + e.what());
        return false;
    }
    return true;
}

int writeTable(const std::string& disk, const std::string& script) {
    if (!clearTableAreas(disk)) {
        logLine("cannot clear the partition table areas of " + disk);
        return 1;
    }
    const int status = platform::systemTools().writePartitionTable(disk, script);
    if (status != 0) logLine("sfdisk on " + disk + " answered " + std::to_string(status));
    return status == 0 ? 0 : (status < 0 ? 1 : status);
}

} // namespace

std::shared_ptr<StorageFormatRunner> StorageFormatRunner::machineRunner() {
    return std::make_shared<PlatformFormatRunner>();
}

int PlatformFormatRunner::run(const Argv& argv, const CancelCheck& cancelled) {
    if (argv.empty()) return 1;
    const std::string& verb = argv[0];
    if (verb == "zeroDisk" && argv.size() == 2) {
        if (!unmountVolumes(argv[1], isWholeDisk(argv[1]))) return 1;
        return zeroNode(argv[1], cancelled);
    }
    if (verb == "partitionDisk" && argv.size() == 6 && argv[2] == "MBR" && argv[5] == "0") {
        if (!unmountVolumes(argv[1], true)) return 1;
        return writeEmptyMbr(argv[1]);
    }
    // One partition over the disk: "partitionDisk" disk "1" scheme fs label "100%", or without
    // the count as the ordinary disk's Mac OS Extended step has it.
    const bool onePartition = verb == "partitionDisk" && ((argv.size() == 7 && argv[2] == "1") ||
                                                          (argv.size() == 6 && argv[3] != "Free Space"));
    if (onePartition) {
        const std::size_t at = argv.size() == 7 ? 3 : 2;
        const std::string& disk = argv[1];
        const std::string& scheme = argv[at];
        const std::string& fs = argv[at + 1];
        const std::string& label = argv[at + 2];
        const bool gpt = scheme == "GPT";
        if (!writes(fs) || (!gpt && scheme != "MBR")) {
            logLine("partitionDisk: no tool of this system writes " + fs + " in " + scheme);
            return 1;
        }
        if (!gpt && !mbrDescribes(disk)) return 1;
        if (!volumeFitsDisk(fs, disk)) return 1;
        if (!unmountVolumes(disk, true)) return 1;
        const bool hfs = fs == "JHFS+";
        const std::string script = gpt ? std::string("label: gpt\n,,") + (hfs ? kGptHfsType : kGptBasicDataType) + "\n"
                                       : std::string("label: dos\n,,") + (hfs ? kMbrHfsType : kMbrExFatType) + "\n";
        if (const int status = writeTable(disk, script); status != 0) return status;
        const std::string partition = "/dev/" + platform::partitionName(bareName(disk), 1);
        return writeVolume(fs, partition, label);
    }
    if (verb == "eraseVolume" && argv.size() == 4) {
        if (!writes(argv[1])) {
            logLine("eraseVolume: no tool of this system writes " + argv[1]);
            return 1;
        }
        if (!unmountVolumes(argv[3], false)) return 1;
        return writeVolume(argv[1], argv[3], argv[2]);
    }
    logLine("unknown format step " + verb);
    return 1;
}

int PlatformFormatRunner::writeVolume(const std::string& fileSystem, const std::string& node,
                                      const std::string& label) {
    const QString text = QString::fromStdString(label);
    // Mac OS Extended keeps its names decomposed.
    if (fileSystem == "JHFS+") return writeHfsPlusVolume(node, text.normalized(QString::NormalizationForm_D).toStdU16String());
    return writeExFatVolume(node, text.toStdU16String());
}

int PlatformFormatRunner::writeHfsPlusVolume(const std::string& node, const std::u16string& label) {
    NodeFile file(node);
    std::uint64_t bytes = 0;
    std::uint32_t sectorSize = 0;
    if (!file.sized(bytes, sectorSize) || sectorSize == 0) {
        logLine("Mac OS Extended: cannot open " + node);
        return 1;
    }
    try {
        const platform::Clock& clock = platform::clock();
        const auto now = clock.wallNow();
        std::random_device random;
        const std::uint64_t uuid = (std::uint64_t{random()} << 32) | random();
        kivutill::HfsPlusData image(sectorSize, bytes / sectorSize * sectorSize,
                                    label.substr(0, kivutill::HfsPlusData::kMaxLabelCharacters),
                                    std::chrono::system_clock::to_time_t(now),
                                    static_cast<std::int32_t>(clock.utcOffsetSeconds(now)), uuid);
        if (!image.initData()) {
            logLine("Mac OS Extended: not enough memory");
            return 1;
        }
        image.Format(nodeSink(file.fd(), sectorSize));
    } catch (const std::exception& e) {
        logLine("Mac OS Extended on " + node + ": " + e.what());
        return 1;
    }
    return platform::nodes().flush(file.fd()) == 0 ? 0 : 1;
}

int PlatformFormatRunner::zeroNode(const std::string& node, const CancelCheck& cancelled) {
    NodeFile file(node);
    std::uint64_t bytes = 0;
    std::uint32_t block = 0;
    if (!file.sized(bytes, block)) {
        logLine("zeroDisk: cannot open " + node);
        return 1;
    }
    for (std::uint64_t offset = 0; offset < bytes; offset += kZeroRangeBytes) {
        if (cancelled && cancelled()) {
            logLine("zeroDisk: cancelled");
            return 1;
        }
        if (!zeroBytes(file.fd(), offset, std::min<std::uint64_t>(kZeroRangeBytes, bytes - offset))) {
            logLine("zeroDisk: write error on " + node);
            return 1;
        }
    }
    return platform::nodes().flush(file.fd()) == 0 ? 0 : 1;
}

int PlatformFormatRunner::writeExFatVolume(const std::string& node, const std::u16string& label) {
    NodeFile file(node);
    std::uint64_t bytes = 0;
    std::uint32_t sectorSize = 0;
    if (!file.sized(bytes, sectorSize) || sectorSize == 0 || kivutill::exFatData::kUnitBytes % sectorSize != 0) {
        logLine("exFAT: cannot open " + node);
        return 1;
    }
    const std::u16string name = label.substr(0, kivutill::exFatData::kMaxLabelCharacters);
    std::vector<std::uint8_t> labelBytes;
    for (char16_t c : name) {
        labelBytes.push_back(static_cast<std::uint8_t>(c & 0xFF));
        labelBytes.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    try {
        // The node is the partition: the volume alone, from its sector 0, of any size the
        // partition table could describe.
        const std::uint32_t unitSectors = kivutill::exFatData::kUnitBytes / sectorSize;
        kivutill::exFatData image(kivutill::exFatData::VolumeOnly{}, sectorSize, unitSectors,
                                  bytes / kivutill::exFatData::kUnitBytes, static_cast<std::uint32_t>(name.size()),
                                  static_cast<std::uint32_t>(labelBytes.size()), labelBytes.data());
        if (!image.initData()) {
            logLine("exFAT: not enough memory");
            return 1;
        }
        image.Format(nodeSink(file.fd(), sectorSize));
    } catch (const std::exception& e) {
        logLine("exFAT on " + node + ": " + e.what());
        return 1;
    }
    return platform::nodes().flush(file.fd()) == 0 ? 0 : 1;
}
