// card_writers_bench fat32|exfat IMAGE SECTOR_BYTES ERASE_SECTORS ERASE_BLOCKS: runs the card
// object's own FAT32 or exFAT writer once on IMAGE (a card of the given geometry on the
// simulated machine; the image is created sparse when missing) and prints
// "<writer> <seconds> <writes> <bytes written>". Exit status 0 when the writer succeeded.
// bench/card_writers.sh sets it beside mkfs.fat and mkfs.exfat under hyperfine.
#include "model/cards/WqMedia.h"

#include "platform/Machine.h"
#include "platform/sim/SimMachine.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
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

} // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: card_writers_bench fat32|exfat IMAGE SECTOR_BYTES ERASE_SECTORS ERASE_BLOCKS\n");
        return 2;
    }
    const std::string writer = argv[1];
    const auto sectorBytes = static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10));
    const auto eraseSectors = static_cast<std::uint32_t>(std::strtoul(argv[4], nullptr, 10));
    const std::uint64_t eraseBlocks = std::strtoull(argv[5], nullptr, 10);

    platform::sim::SimMachine machine;
    platform::ScopedMachine scoped(machine);
    platform::sim::DiskSpec spec;
    spec.name = "sdb";
    spec.image = argv[2];
    spec.sizeBytes = std::uint64_t{sectorBytes} * eraseSectors * eraseBlocks;
    spec.blockSize = sectorBytes;
    spec.removable = true;
    platform::sim::SimDevice& disk = machine.addDisk(spec);
    BenchCard card(sectorBytes, eraseSectors, eraseBlocks);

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
    std::printf("%s %.4f %llu %llu\n", writer.c_str(), seconds, static_cast<unsigned long long>(writes),
                static_cast<unsigned long long>(bytes));
    return ok ? 0 : 1;
}
