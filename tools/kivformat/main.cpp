// kivformat: a developer tool for tests and benchmarks. Writes a new, empty Kiv UDF, FAT32 or
// exFAT volume through the engine's writers to an image file (through a simulated disk over the
// image, so no device is needed) or, with --backend=linux, to a real device node, and prints
// what it laid out.
//
//   kivformat udf   TARGET (--size BYTES | --last-lba N) [--page-group G] [--erase-block E] [--label TEXT]
//   kivformat fat32 TARGET --size BYTES [--sector-size S] [--label TEXT] [--first-lba F | --card MODEL ...]
//   kivformat exfat TARGET --size BYTES [--sector-size S] [--label TEXT]
//
// The Kiv UDF volume is written as a quick format of the card would write it: the anchors of a
// volume already in the target are read first (the new volume takes the next serial number)
// and cleared first.
//
// Exit status: 0 written, 1 the engine refused or failed (its message is printed), 2 bad usage.
#include "engine/Command.h"
#include "engine/DriveCtrl.h"
#include "engine/FormatData.h"
#include "engine/KIV_FAT_DATA.h"
#include "engine/KivBuilderFactory.h"
#include "engine/KivUtilityException.h"
#include "engine/LayoutDump.h"
#include "engine/TextConversion.h"
#include "engine/exFatData.h"
#include "platform/Machine.h"
#include "platform/linux/LinuxMachine.h"
#include "platform/sim/SimMachine.h"

#include <cerrno>
#include <chrono>
#include <cctype>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

namespace k = kivutill;

constexpr std::uint32_t kCardPageBytes = 2048;
constexpr const char* kProductId = "kivformat";
constexpr std::uint8_t kFormatImplementationSuffix = 0x11;

const char* const kUsage =
    "usage: kivformat FORMAT TARGET [options]\n"
    "\n"
    "FORMAT\n"
    "  udf     Kiv UDF card volume (2048-byte sectors)\n"
    "  fat32   FAT32: a whole disk (MBR, partition at sector 2048), one volume (--first-lba),\n"
    "          or a Kiv card's fixed layout (--card)\n"
    "  exfat   exFAT on a whole disk (MBR, partition at 2 MiB)\n"
    "\n"
    "TARGET    the image file (created sparse at exactly --size when missing), or the device node\n"
    "          with --backend=linux\n"
    "\n"
    "options\n"
    "  --size BYTES        size of the image, the card or the disk; suffixes K, M, G, T (powers of\n"
    "                      1024); with --backend=linux the device's size when omitted\n"
    "  --last-lba N        udf: the card's last logical block address instead of --size\n"
    "  --page-group G      udf, fat32 --card: page-group size in sectors (default 64)\n"
    "  --erase-block E     udf, fat32 --card: erase-block size in sectors (default 4096)\n"
    "  --sector-size S     fat32, exfat: 512, 1024, 2048 or 4096 (default 512; 2048 with --card)\n"
    "  --label TEXT        volume label (UTF-8); udf without a label: \"QUELN yyyymmdd_hhmmss\"\n"
    "  --first-lba F       fat32: format one volume that starts at sector F of its disk\n"
    "  --card MODEL        fat32: the card form for a card of model MODEL\n"
    "  --backend=sim|linux sim (default): the image through a simulated disk; linux: the real node\n"
    "  --dump              print the layout\n"
    "  --stats             print the bytes written, the write calls and the wall time\n"
    "  --fsync             flush the target before the time is taken\n"
    "  --help              this text\n";

class UsageError : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Options {
    std::string format;
    std::string target;
    std::optional<std::uint64_t> size;
    std::optional<std::uint64_t> lastLBA;
    std::optional<std::uint64_t> pageGroup;
    std::optional<std::uint64_t> eraseBlock;
    std::optional<std::uint64_t> sectorSize;
    std::optional<std::string> label;
    std::optional<std::uint64_t> firstLBA;
    std::optional<std::string> cardModel;
    std::string backend = "sim";
    bool dump = false;
    bool stats = false;
    bool fsync = false;
};

// A decimal count with an optional binary suffix (K, M, G, T; "KiB" and the like also read).
std::uint64_t parseCount(const std::string& name, const std::string& text, bool suffixes) {
    std::size_t at = 0;
    while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])))
        ++at;
    if (at == 0 || at > 20)
        throw UsageError(name + ": \"" + text + "\" is not a number");
    errno = 0;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text.substr(0, at).c_str(), &end, 10);
    if (errno == ERANGE)
        throw UsageError(name + ": \"" + text + "\" is too large");
    std::string suffix = text.substr(at);
    for (char& c : suffix)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    unsigned shift = 0;
    if (!suffix.empty()) {
        if (!suffixes)
            throw UsageError(name + ": \"" + text + "\" is not a number");
        if (suffix == "K" || suffix == "KIB")
            shift = 10;
        else if (suffix == "M" || suffix == "MIB")
            shift = 20;
        else if (suffix == "G" || suffix == "GIB")
            shift = 30;
        else if (suffix == "T" || suffix == "TIB")
            shift = 40;
        else
            throw UsageError(name + ": unknown suffix \"" + text.substr(at) + "\" (K, M, G or T)");
    }
    if (shift != 0 && value > (~0ull >> shift))
        throw UsageError(name + ": \"" + text + "\" is too large");
    return static_cast<std::uint64_t>(value) << shift;
}

Options parseArguments(int argc, char** argv) {
    Options o;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        std::string value;
        bool hasValue = false;
        if (arg.rfind("--", 0) == 0) {
            if (const std::size_t eq = arg.find('='); eq != std::string::npos) {
                value = arg.substr(eq + 1);
                arg = arg.substr(0, eq);
                hasValue = true;
            }
        } else {
            positional.push_back(arg);
            continue;
        }
        auto takeValue = [&]() -> std::string {
            if (hasValue)
                return value;
            if (i + 1 >= argc)
                throw UsageError(arg + " needs a value");
            return argv[++i];
        };
        auto noValue = [&] {
            if (hasValue)
                throw UsageError(arg + " takes no value");
        };
        if (arg == "--help") {
            std::fputs(kUsage, stdout);
            std::exit(0);
        } else if (arg == "--size") {
            o.size = parseCount(arg, takeValue(), true);
        } else if (arg == "--last-lba") {
            o.lastLBA = parseCount(arg, takeValue(), false);
        } else if (arg == "--page-group") {
            o.pageGroup = parseCount(arg, takeValue(), false);
        } else if (arg == "--erase-block") {
            o.eraseBlock = parseCount(arg, takeValue(), false);
        } else if (arg == "--sector-size") {
            o.sectorSize = parseCount(arg, takeValue(), false);
        } else if (arg == "--label") {
            o.label = takeValue();
        } else if (arg == "--first-lba") {
            o.firstLBA = parseCount(arg, takeValue(), false);
        } else if (arg == "--card") {
            o.cardModel = takeValue();
        } else if (arg == "--backend") {
            o.backend = takeValue();
            if (o.backend != "sim" && o.backend != "linux")
                throw UsageError("--backend: \"" + o.backend + "\" is neither sim nor linux");
        } else if (arg == "--dump") {
            noValue();
            o.dump = true;
        } else if (arg == "--stats") {
            noValue();
            o.stats = true;
        } else if (arg == "--fsync") {
            noValue();
            o.fsync = true;
        } else {
            throw UsageError("unknown option " + arg);
        }
    }
    if (positional.size() != 2)
        throw UsageError(positional.empty() ? "no format given" : positional.size() == 1 ? "no target given"
                                                                                         : "too many arguments");
    o.format = positional[0];
    o.target = positional[1];
    if (o.format != "udf" && o.format != "fat32" && o.format != "exfat")
        throw UsageError("unknown format \"" + o.format + "\" (udf, fat32 or exfat)");
    if (o.target.empty())
        throw UsageError("the target is empty");

    auto refuseFor = [&](bool given, const char* option, const char* formats) {
        if (given)
            throw UsageError(std::string(option) + " is for " + formats + " only");
    };
    const bool udf = o.format == "udf";
    const bool fat = o.format == "fat32";
    refuseFor(!udf && o.lastLBA.has_value(), "--last-lba", "udf");
    const bool cardGeometry = udf || (fat && o.cardModel);
    refuseFor(!cardGeometry && o.pageGroup.has_value(), "--page-group", "udf and fat32 --card");
    refuseFor(!cardGeometry && o.eraseBlock.has_value(), "--erase-block", "udf and fat32 --card");
    refuseFor(udf && o.sectorSize.has_value(), "--sector-size", "fat32 and exfat (udf sectors are 2048 bytes)");
    refuseFor(!fat && o.firstLBA.has_value(), "--first-lba", "fat32");
    refuseFor(!fat && o.cardModel.has_value(), "--card", "fat32");
    if (o.firstLBA && o.cardModel)
        throw UsageError("--first-lba and --card exclude each other");
    if (o.size && o.lastLBA)
        throw UsageError("--size and --last-lba exclude each other");
    if (o.size && *o.size == 0)
        throw UsageError("--size: the size is 0");
    if (o.backend == "sim" && !o.size && !o.lastLBA)
        throw UsageError(udf ? "--size or --last-lba is needed" : "--size is needed");
    return o;
}

// ---- Target -------------------------------------------------------------------------------

// Device nodes that count the writes reaching the medium and pass everything on.
class CountingNodes final : public platform::DeviceNodes {
public:
    explicit CountingNodes(platform::DeviceNodes& base) : m_base(base) {}

    std::uint64_t bytes = 0;
    std::uint64_t calls = 0;

    int open(const char* path, int flags) override { return m_base.open(path, flags); }
    int adopt(int fd, const char* path) override { return m_base.adopt(fd, path); }
    int close(int fd) override { return m_base.close(fd); }
    std::int64_t seek(int fd, std::int64_t offset, int whence) override { return m_base.seek(fd, offset, whence); }
    ssize_t read(int fd, void* buf, std::size_t len) override { return m_base.read(fd, buf, len); }
    ssize_t write(int fd, const void* buf, std::size_t len) override { return count(m_base.write(fd, buf, len)); }
    ssize_t pread(int fd, void* buf, std::size_t len, std::uint64_t offset) override {
        return m_base.pread(fd, buf, len, offset);
    }
    ssize_t pwrite(int fd, const void* buf, std::size_t len, std::uint64_t offset) override {
        return count(m_base.pwrite(fd, buf, len, offset));
    }
    int ioctl(int fd, std::uint64_t request, void* arg) override { return m_base.ioctl(fd, request, arg); }
    int getSize(int fd, std::uint64_t& size, std::uint32_t& blockSize) override {
        return m_base.getSize(fd, size, blockSize);
    }
    int flush(int fd) override { return m_base.flush(fd); }

private:
    ssize_t count(ssize_t moved) {
        ++calls;
        if (moved > 0)
            bytes += static_cast<std::uint64_t>(moved);
        return moved;
    }
    platform::DeviceNodes& m_base;
};

// A machine that is base with counted device nodes.
class CountingMachine final : public platform::Machine {
public:
    explicit CountingMachine(platform::Machine& base) : m_base(base), m_nodes(base.nodes()) {}
    const char* backendName() const override { return m_base.backendName(); }
    platform::DeviceNodes& nodes() override { return m_nodes; }
    platform::BlockTopology& topology() override { return m_base.topology(); }
    platform::UserClients& userClients() override { return m_base.userClients(); }
    platform::HelperLauncher& helperLauncher() override { return m_base.helperLauncher(); }
    platform::Drivers& drivers() override { return m_base.drivers(); }
    platform::DiskArbitration& diskArbitration() override { return m_base.diskArbitration(); }
    platform::SystemTools& systemTools() override { return m_base.systemTools(); }
    const CountingNodes& counted() const { return m_nodes; }

private:
    platform::Machine& m_base;
    CountingNodes m_nodes;
};

// The target prepared for the chosen backend: the machine installed (its device writes
// counted), the node to open, the bytes available.
class Target {
public:
    Target(const Options& o, std::uint64_t sizeBytes, std::uint32_t blockSize) {
        if (o.backend == "sim") {
            prepareImage(o.target, sizeBytes);
            auto sim = std::make_unique<platform::sim::SimMachine>();
            platform::sim::DiskSpec spec;
            spec.name = "sdb";
            spec.image = o.target;
            spec.sizeBytes = sizeBytes;
            spec.blockSize = blockSize;
            sim->addDisk(spec);
            m_base = std::move(sim);
            m_node = "/dev/sdb";
        } else {
            m_base = std::make_unique<platform::linuxhost::LinuxMachine>();
            m_node = o.target;
        }
        m_counting = std::make_unique<CountingMachine>(*m_base);
        m_scoped = std::make_unique<platform::ScopedMachine>(*m_counting);
        m_bytes = o.backend == "sim" ? sizeBytes : deviceBytes(o.target);
    }
    const std::string& node() const { return m_node; }
    std::uint64_t bytes() const { return m_bytes; }
    const CountingNodes& counted() const { return m_counting->counted(); }

    // The medium's size through the installed machine's nodes.
    static std::uint64_t deviceBytes(const std::string& path) {
        const int fd = platform::nodes().open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
        std::uint64_t bytes = 0;
        std::uint32_t blockSize = 0;
        const int rc = platform::nodes().getSize(fd, bytes, blockSize);
        const int err = errno;
        platform::nodes().close(fd);
        if (rc != 0)
            throw std::runtime_error("cannot read the size of " + path + ": " + std::strerror(err));
        return bytes;
    }

private:
    // A missing image is created sparse at exactly sizeBytes; an existing one must have that size
    // (a volume already in it is formatted over).
    static void prepareImage(const std::string& path, std::uint64_t sizeBytes) {
        struct stat st{};
        if (::stat(path.c_str(), &st) == 0) {
            if (!S_ISREG(st.st_mode))
                throw std::runtime_error(path + " is not a regular file (use --backend=linux for a device)");
            if (static_cast<std::uint64_t>(st.st_size) != sizeBytes)
                throw std::runtime_error(path + " exists with " + std::to_string(st.st_size) + " bytes, not " +
                                         std::to_string(sizeBytes) + "; remove it or give its size");
            return;
        }
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0)
            throw std::runtime_error("cannot create " + path + ": " + std::strerror(errno));
        if (::ftruncate(fd, static_cast<off_t>(sizeBytes)) != 0) {
            const int err = errno;
            ::close(fd);
            ::unlink(path.c_str());
            throw std::runtime_error("cannot size " + path + ": " + std::strerror(err));
        }
        ::close(fd);
    }

    std::unique_ptr<platform::Machine> m_base;
    std::unique_ptr<CountingMachine> m_counting;
    std::unique_ptr<platform::ScopedMachine> m_scoped;
    std::string m_node;
    std::uint64_t m_bytes = 0;
};

// Runs write on the drive opened for writing; flushes and reports the device writes and the
// wall time as asked.
template <typename Write>
void writeThrough(const Options& o, const Target& target, Write&& write) {
    const auto started = std::chrono::steady_clock::now();
    {
        k::DriveCtrl drive(target.node(), false, 0);
        drive.open(true);
        write(drive);
        drive.close();
    }
    if (o.fsync) {
        const int fd = ::open(o.target.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0 || ::fsync(fd) != 0) {
            const int err = errno;
            if (fd >= 0)
                ::close(fd);
            throw std::runtime_error("cannot flush " + o.target + ": " + std::strerror(err));
        }
        ::close(fd);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (o.stats)
        std::printf("written: %" PRIu64 " bytes in %" PRIu64 " write calls, %.3f s%s\n", target.counted().bytes,
                    target.counted().calls, seconds, o.fsync ? " (with fsync)" : "");
}

// The size to lay out: --size, else the device's.
std::uint64_t requestedBytes(const Options& o) {
    if (o.size)
        return *o.size;
    if (o.backend == "linux") {
        platform::linuxhost::LinuxMachine machine;
        platform::ScopedMachine scoped(machine);
        return Target::deviceBytes(o.target);
    }
    return 0;
}

void requireFits(const Target& target, std::uint64_t bytes) {
    if (bytes > target.bytes())
        throw std::runtime_error("the target holds " + std::to_string(target.bytes()) + " bytes, fewer than the " +
                                 std::to_string(bytes) + " asked");
}

// ---- Formats ------------------------------------------------------------------------------

int formatUdf(const Options& o) {
    const std::uint64_t pageGroup = o.pageGroup.value_or(64);
    const std::uint64_t eraseBlock = o.eraseBlock.value_or(4096);
    if (pageGroup > 0xFFFF || !k::FormatData::isValidPGSize(kCardPageBytes, static_cast<std::uint32_t>(pageGroup)))
        throw UsageError("--page-group: " + std::to_string(pageGroup) +
                         " sectors is not a page group of 32, 64, 128, 256 or 512 KiB (16, 32, 64, 128 or 256)");
    if (eraseBlock > 0xFFFFFFFF ||
        !k::FormatData::isValidEBSize(kCardPageBytes, static_cast<std::uint32_t>(eraseBlock)))
        throw UsageError("--erase-block: " + std::to_string(eraseBlock) +
                         " sectors is not an erase block of 2 to 64 MiB (1024, 2048, ... 32768)");
    if (eraseBlock % pageGroup != 0)
        throw UsageError("--erase-block is not a multiple of --page-group");

    std::uint64_t lastLBA = 0;
    if (o.lastLBA) {
        lastLBA = *o.lastLBA;
    } else {
        const std::uint64_t bytes = requestedBytes(o);
        if (bytes < 2 * kCardPageBytes)
            throw UsageError("--size: too small for a card");
        lastLBA = bytes / kCardPageBytes - 1;
    }
    if (!k::FormatData::isValidNSize(kCardPageBytes, lastLBA))
        throw UsageError("the card of " + std::to_string(lastLBA + 1) + " sectors (last LBA " + std::to_string(lastLBA) +
                         ") is outside 3 GiB to 2 TiB");
    const std::uint64_t bytes = o.size ? *o.size : (lastLBA + 1) * kCardPageBytes;

    // The label first: a refused label ends the run before the target is touched.
    const bool labelled = k::FormatData::setVolumeLabel(o.label ? o.label->c_str() : nullptr);
    k::FormatData layout(static_cast<std::uint16_t>(kCardPageBytes), static_cast<std::uint32_t>(eraseBlock),
                         static_cast<std::uint16_t>(pageGroup), static_cast<std::uint32_t>(lastLBA), kProductId,
                         kFormatImplementationSuffix, !labelled, k::makeKivBuilderFactory());
    layout.init();

    Target target(o, bytes, kCardPageBytes);
    requireFits(target, (lastLBA + 1) * kCardPageBytes);
    k::ReasultRead found;
    writeThrough(o, target, [&](k::DriveCtrl& drive) {
        k::Command command(&drive, &layout);
        command.readData(found);
        // The serial number after the volume found (0 stays 0); 1 on a target without one.
        const std::uint16_t serial =
            found.bValid ? (found.usSerialNo == 0 ? 0 : static_cast<std::uint16_t>(found.usSerialNo + 1)) : 1;
        layout.setSerialNo(serial);
        layout.init();
        layout.initDescData();
        command.doPart2Format(false, found);
    });
    std::printf("udf: %" PRIu64 " sectors of %u bytes, serial %u%s\n", lastLBA + 1, kCardPageBytes,
                unsigned{layout.getSerialNo()}, found.bValid ? " (a volume was found and replaced)" : "");
    if (o.dump)
        std::fputs(k::dumpLayout(layout).c_str(), stdout);
    return 0;
}

// The disk and volume flows record the label in upper case (byte by byte).
std::string upperCased(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

std::uint32_t diskSectorSize(const Options& o, std::uint32_t byDefault) {
    const std::uint64_t s = o.sectorSize.value_or(byDefault);
    if (s != 512 && s != 1024 && s != 2048 && s != 4096)
        throw UsageError("--sector-size: " + std::to_string(s) + " is not 512, 1024, 2048 or 4096");
    return static_cast<std::uint32_t>(s);
}

int formatFat32(const Options& o) {
    const bool card = o.cardModel.has_value();
    const std::uint32_t s = diskSectorSize(o, card ? kCardPageBytes : 512);
    const std::uint64_t bytes = requestedBytes(o);
    if (bytes < s)
        throw UsageError("--size: smaller than one sector");
    const std::uint64_t sectors = bytes / s;

    bool labelled = false;
    std::unique_ptr<k::KIV_FAT_DATA> image;
    if (card) {
        const std::uint64_t pageGroup = o.pageGroup.value_or(64);
        const std::uint64_t eraseBlock = o.eraseBlock.value_or(4096);
        if (pageGroup > 0xFFFF || eraseBlock > 0xFFFFFFFF)
            throw UsageError("--page-group or --erase-block out of range");
        labelled = k::FormatData::setFatVolumeLabel(o.label ? o.label->c_str() : nullptr);
        image = std::make_unique<k::KIV_FAT_DATA>(static_cast<std::uint16_t>(kCardPageBytes),
                                                  static_cast<std::uint32_t>(eraseBlock),
                                                  static_cast<std::uint16_t>(pageGroup), s, sectors - 1, *o.cardModel,
                                                  !labelled);
    } else {
        labelled = k::FormatData::setFatVolumeLabel(o.label ? upperCased(*o.label).c_str() : "");
        const std::uint64_t first = o.firstLBA.value_or(0);
        if (o.firstLBA && first > ~0ull - sectors)
            throw UsageError("--first-lba: the volume would end past 2^64 sectors");
        image = o.firstLBA ? std::make_unique<k::KIV_FAT_DATA>(k::KIV_FAT_DATA::TARGET_VOLUME, s, first,
                                                               first + sectors - 1, !labelled)
                           : std::make_unique<k::KIV_FAT_DATA>(k::KIV_FAT_DATA::TARGET_DISK, s, 0, sectors - 1,
                                                               !labelled);
    }
    if (!image->Initialize())
        throw std::runtime_error("Error: Not enough memory");

    Target target(o, bytes, s);
    requireFits(target, bytes);
    writeThrough(o, target, [&](k::DriveCtrl& drive) { image->FormatVolume(drive); });
    std::printf("fat32: %" PRIu64 " sectors of %u bytes, %s\n", sectors, s,
                card ? "card form" : o.firstLBA ? "volume form" : "disk form");
    if (o.dump) {
        std::printf("partition start %u, reserved %u, FAT %u sectors x 2, %u sectors a cluster, file system %u "
                    "sectors, %u clusters\n",
                    image->partitionStart(), image->reservedSectors(), image->fatSectors(), image->sectorsPerCluster(),
                    image->fileSystemSectors(), image->clusterCount());
        for (const auto& area : image->areas())
            std::printf("  area %u: sector %u, %u sectors\n", area.kind, area.firstSector, area.sectorCount);
        std::printf("bytes to write %" PRIu64 "\n", image->bytesToWrite());
    }
    return 0;
}

int formatExFat(const Options& o) {
    const std::uint32_t s = diskSectorSize(o, 512);
    const std::uint64_t bytes = requestedBytes(o);
    if (bytes < s)
        throw UsageError("--size: smaller than one sector");
    const std::uint64_t lastLBA = bytes / s - 1;
    const std::uint32_t unit = k::exFatData::kUnitBytes / s;
    const std::string label = o.label ? k::convertText(*o.label, "UTF-16LE") : std::string();
    k::exFatData image(s, unit, lastLBA / unit, static_cast<std::uint32_t>(label.size() / 2),
                       static_cast<std::uint32_t>(label.size()), label.data(), lastLBA);
    if (!image.initData() || !image.MakeData())
        throw std::runtime_error("Error: Not enough memory");

    Target target(o, bytes, s);
    requireFits(target, bytes);
    writeThrough(o, target, [&](k::DriveCtrl& drive) { image.Format(drive); });
    std::printf("exfat: %" PRIu64 " sectors of %u bytes\n", lastLBA + 1, s);
    if (o.dump) {
        std::printf("partition offset %u, volume length %u, FAT at %u (%u sectors), heap at %u, %u clusters\n",
                    image.PartitionOffset(), image.VolumeLength(), image.FatOffset(), image.FatLength(),
                    image.ClusterHeapOffset(), image.ClusterCount());
        for (const auto& area : image.areas())
            std::printf("  area %u: sector %" PRIu64 ", %u sectors\n", area.kind, area.firstSector, area.sectorCount);
        std::printf("bytes to write %" PRIu64 "\n", image.bytesToWrite());
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    try {
        options = parseArguments(argc, argv);
    } catch (const UsageError& e) {
        std::fprintf(stderr, "kivformat: %s\n\n%s", e.what(), kUsage);
        return 2;
    }
    try {
        if (options.format == "udf")
            return formatUdf(options);
        if (options.format == "fat32")
            return formatFat32(options);
        return formatExFat(options);
    } catch (const UsageError& e) {
        std::fprintf(stderr, "kivformat: %s\n", e.what());
        return 2;
    } catch (const k::KivUtilityException& e) {
        std::fprintf(stderr, "kivformat: %s (code 0x%" PRIX64 ")\n", e.what(), e.code());
        return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kivformat: %s\n", e.what());
        return 1;
    }
}
