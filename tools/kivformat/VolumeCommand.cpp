// volume: formats one partition of a disk as FAT32 through KivUtility::doFormatVolume, as the
// storage objects call it (sector size, first and last address of the volume given): the
// whole volume flow with the system erase step, unmount, optional zero-fill, writing and mount.
//
// With the sim backend the target is a disk image holding a partition table (MBR or GPT): it
// becomes the simulated disk /dev/sdb, whose table the simulated system reads, and partition
// --partition (default 1) is formatted. With --backend=linux the target is the partition's
// node; its place on the disk comes from sysfs.
#include "Commands.h"
#include "FacadeRun.h"
#include "LayoutLimits.h"
#include "Target.h"
#include "TargetGuard.h"

#include "backend/Backend.h"
#include "engine/format/KivUtility.h"
#include "platform/sim/SimMachine.h"

#include <blkid/blkid.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>

namespace kivformat {

namespace {

// A volume's place on its disk, in sectors of sectorSize bytes.
struct VolumeGeometry {
    std::uint32_t sectorSize = 512;
    std::uint64_t firstLBA = 0;
    std::uint64_t lastLBA = 0;
};

// Partition partNo of the table in the image, read by libblkid (which counts in 512-byte
// sectors).
VolumeGeometry imagePartition(const std::string& image, int partNo) {
    std::unique_ptr<blkid_struct_probe, void (*)(blkid_probe)> probe(blkid_new_probe_from_filename(image.c_str()),
                                                                      blkid_free_probe);
    if (!probe) throw std::runtime_error("cannot read " + image);
    blkid_probe_enable_superblocks(probe.get(), 0);
    blkid_probe_enable_partitions(probe.get(), 1);
    blkid_partlist list = blkid_probe_get_partitions(probe.get());
    if (!list) throw ArgumentError(image + " holds no partition table");
    for (int i = 0; i < blkid_partlist_numof_partitions(list); ++i) {
        blkid_partition part = blkid_partlist_get_partition(list, i);
        if (!part || blkid_partition_get_partno(part) != partNo) continue;
        const blkid_loff_t start = blkid_partition_get_start(part);
        const blkid_loff_t size = blkid_partition_get_size(part);
        if (start <= 0 || size <= 0) break;
        return {512, static_cast<std::uint64_t>(start), static_cast<std::uint64_t>(start + size - 1)};
    }
    throw ArgumentError(image + " has no partition " + std::to_string(partNo));
}

std::uint64_t readNumber(const std::filesystem::path& file) {
    std::ifstream in(file);
    unsigned long long value = 0;
    if (!(in >> value)) throw std::runtime_error("cannot read " + file.string());
    return value;
}

// The partition node's place from sysfs: start and size in 512-byte units, the disk's logical
// block size.
VolumeGeometry nodePartition(const std::string& node) {
    std::error_code ec;
    const std::filesystem::path real = std::filesystem::canonical(node, ec);
    if (ec) throw std::runtime_error("cannot find " + node + ": " + ec.message());
    const std::filesystem::path block = std::filesystem::path("/sys/class/block") / real.filename();
    if (!std::filesystem::exists(block / "partition"))
        throw ArgumentError(node + " is not a partition (give the partition's node, like /dev/sdb1)");
    const std::filesystem::path disk = std::filesystem::canonical(block, ec).parent_path();
    if (ec) throw std::runtime_error("cannot find the disk of " + node + ": " + ec.message());
    const std::uint64_t blockSize = readNumber(disk / "queue" / "logical_block_size");
    if (blockSize < 512 || blockSize % 512 != 0 || blockSize > UINT32_MAX)
        throw std::runtime_error("the disk of " + node + " has blocks of " + std::to_string(blockSize) + " bytes");
    const std::uint64_t start = readNumber(block / "start") * 512 / blockSize;
    const std::uint64_t sectors = readNumber(block / "size") * 512 / blockSize;
    if (sectors == 0) throw ArgumentError(node + " is empty");
    return {static_cast<std::uint32_t>(blockSize), start, start + sectors - 1};
}

} // namespace

int runVolume(const Arguments& a) {
    std::set<std::string> allowed = {"--partition", "--zero-fill", "--label", "--backend", "--force"};
    allowed.insert(std::begin(kFacadeOptions), std::end(kFacadeOptions));
    a.allowOnly("volume", allowed);
    if (a.positional.size() != 2)
        throw UsageError(a.positional.size() == 1 ? "no target given" : "too many arguments");
    const std::string target = a.positional[1];
    if (target.empty()) throw UsageError("the target is empty");
    const std::string backend = readBackend(a);
    const auto partition = a.count("--partition", false);
    if (partition && backend == "linux")
        throw UsageError("--partition is for the sim backend (with linux, give the partition's node)");
    if (partition && (*partition == 0 || *partition > 128)) throw UsageError("--partition: 1 to 128");
    const bool zeroFill = a.flag("--zero-fill");
    const std::string label = a.value("--label").value_or("");
    const FacadeOptions options = readFacadeOptions(a);

    return inEngineErrorReport([&] {
        guardTarget(backend, target, a.flag("--force"), 0);
        const std::unique_ptr<platform::Machine> base = backend::makeMachine(backend);
        std::string node;
        VolumeGeometry g;
        if (auto* sim = dynamic_cast<platform::sim::SimMachine*>(base.get())) {
            const auto bytes = imageSize(target);
            if (!bytes) throw ArgumentError("no image " + target + " (a disk image with a partition table)");
            const int partNo = static_cast<int>(partition.value_or(1));
            g = imagePartition(target, partNo);
            platform::sim::DiskSpec spec;
            spec.name = "sdb";
            spec.image = target;
            spec.sizeBytes = *bytes;
            pinSimImage(spec);
            sim->addDisk(spec);
            // The simulated system reads the image's table, as a kernel reads a new disk's.
            if (const int err = sim->systemTools().rereadPartitionTable("/dev/sdb"); err != 0)
                throw std::runtime_error("the simulated system cannot read the partition table of " + target +
                                         " (errno " + std::to_string(err) + ")");
            node = "/dev/sdb" + std::to_string(partNo);
        } else {
            g = nodePartition(target);
            node = target;
        }
        refuseBelowMinimum(Layout::Fat32Volume, g.sectorSize, g.firstLBA,
                           (g.lastLBA - g.firstLBA + 1) * g.sectorSize);
        InstalledMachine installed(*base);
        const int status = runThroughFacade(options, installed.counted(), target, true, [&](kivutill::KivUtility& facade) {
            facade.doFormatVolume(node, zeroFill, label.c_str(), kivutill::FS_FAT32, g.sectorSize, g.firstLBA,
                                  g.lastLBA);
        });
        const std::string named = backend == "sim" ? "partition " + std::to_string(partition.value_or(1)) +
                                                         " of the disk image " + target + " (as the simulated " +
                                                         node + ")"
                                                   : "volume " + node;
        if (status == 0)
            std::printf("%s: FAT32, sectors %" PRIu64 " to %" PRIu64 " of %u bytes%s\n", named.c_str(), g.firstLBA,
                        g.lastLBA, g.sectorSize, zeroFill ? ", zero-filled" : "");
        return status;
    });
}

} // namespace kivformat
