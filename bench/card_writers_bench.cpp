// card_writers_bench fat32|exfat IMAGE SECTOR_BYTES ERASE_SECTORS ERASE_BLOCKS [RUNS]: runs the
// card object's own FAT32 or exFAT writer on IMAGE (a card of the given geometry on the
// simulated machine; the image is created sparse when missing) and prints
//   "<writer> <seconds> <writes> <bytes written> call_s=S flush_s=F flushes=N reread_s=R rereads=M"
// where seconds (and call_s, the same) is the writer's call (formatExFATWithIndex /
// formatFat32WithIndex) from its start to its return, its one fsync included; flush_s and reread_s are the parts of it spent in
// the node's flush (fdatasync) and in the system's re-read of the partition table (on this
// machine its libblkid probes of the disk and the new partition). With RUNS (default 1), the
// writer runs that many times in this process, each on a new sparse IMAGE on a new simulated
// machine (neither timed), one line per run. Exit status 0 when every run succeeded.
// bench/card_writers.sh sets it beside mkfs.fat and mkfs.exfat.
#include "model/cards/WqMedia.h"

#include "TimedMachine.h"
#include "platform/Machine.h"
#include "platform/sim/SimMachine.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

class BenchCard final : public WqMedia {
public:
    BenchCard(std::uint32_t sectorBytes, std::uint32_t eraseSectors, std::uint64_t eraseBlocks)
        : WqMedia({}, {}) {
        m_mediaSysInfo.SectorSize = sectorBytes;
        m_mediaSysInfo.EraseBlockSize = eraseSectors;
        m_mediaSysInfo.TotalCapacity = eraseBlocks;
        m_mediaSysInfo.SectorCount = std::uint64_t{eraseSectors} * eraseBlocks;
        m_mediaSysInfo.ClusterSize = 16;
    }
    QString BSDName() override { return QStringLiteral("sdb"); }
};

// One run on a machine of its own; false when the writer failed.
bool runOnce(const std::string& writer, const std::string& image, std::uint32_t sectorBytes,
             std::uint32_t eraseSectors, std::uint64_t eraseBlocks) {
    platform::sim::SimMachine machine;
    bench::TimedMachine timed(machine);
    platform::ScopedMachine scoped(timed);
    platform::sim::DiskSpec spec;
    spec.name = "sdb";
    spec.image = image;
    spec.sizeBytes = std::uint64_t{sectorBytes} * eraseSectors * eraseBlocks;
    spec.blockSize = sectorBytes;
    spec.removable = true;
    platform::sim::SimDevice& disk = machine.addDisk(spec);
    BenchCard card(sectorBytes, eraseSectors, eraseBlocks);
    timed.reset();

    const auto start = std::chrono::steady_clock::now();
    const bool ok = writer == "exfat" ? card.formatExFATWithIndex(0) : card.formatFat32WithIndex(0);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::uint64_t writes = 0;
    std::uint64_t bytes = 0;
    for (const auto& line : disk.log())
        if (line.wrote()) {
            ++writes;
            bytes += line.length;
        }
    const bench::CallTimes& t = timed.times();
    std::printf("%s %.4f %llu %llu call_s=%.4f flush_s=%.4f flushes=%d reread_s=%.4f rereads=%d\n", writer.c_str(),
                seconds, static_cast<unsigned long long>(writes), static_cast<unsigned long long>(bytes), seconds,
                t.flushSeconds, t.flushes, t.rereadSeconds, t.rereads);
    std::fflush(stdout);
    return ok;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 6 && argc != 7) {
        std::fprintf(stderr,
                     "usage: card_writers_bench fat32|exfat IMAGE SECTOR_BYTES ERASE_SECTORS ERASE_BLOCKS [RUNS]\n");
        return 2;
    }
    const std::string writer = argv[1];
    const std::string image = argv[2];
    const auto sectorBytes = static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10));
    const auto eraseSectors = static_cast<std::uint32_t>(std::strtoul(argv[4], nullptr, 10));
    const std::uint64_t eraseBlocks = std::strtoull(argv[5], nullptr, 10);
    const long runs = argc == 7 ? std::strtol(argv[6], nullptr, 10) : 1;
    if (runs < 1) {
        std::fprintf(stderr, "card_writers_bench: RUNS must be at least 1\n");
        return 2;
    }
    const std::uint64_t size = std::uint64_t{sectorBytes} * eraseSectors * eraseBlocks;
    bool ok = true;
    for (long run = 0; run < runs; ++run) {
        if (runs > 1) {
            // A new sparse image each time, as a fresh card would be.
            std::error_code ec;
            std::filesystem::remove(image, ec);
            if (FILE* f = std::fopen(image.c_str(), "w")) std::fclose(f);
            std::filesystem::resize_file(image, size, ec);
            if (ec) {
                std::fprintf(stderr, "card_writers_bench: cannot make %s: %s\n", image.c_str(), ec.message().c_str());
                return 1;
            }
        }
        ok = runOnce(writer, image, sectorBytes, eraseSectors, eraseBlocks) && ok;
    }
    return ok ? 0 : 1;
}
