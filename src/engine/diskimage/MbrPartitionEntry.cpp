/*
 * Turns sector numbers into the packed cylinder, head and sector bytes of a partition entry and
 * stores that entry in a caller's sector. A caller gets both address triples from chsAddress, puts
 * them in the fields, then calls writeAsFirstEntry. Nothing is computed at write time, so the CHS
 * fields and the LBA fields agree only if the caller derived them from the same range.
 */
#include "engine/diskimage/MbrPartitionEntry.h"

#include "engine/diskimage/LittleEndian.h"

#include <algorithm>

namespace kivutill {

namespace {

constexpr std::uint64_t kHeads = 255;
constexpr std::uint64_t kSectorsPerTrack = 63;
constexpr std::uint64_t kCylinderSectors = kHeads * kSectorsPerTrack;  // 16065
constexpr std::uint64_t kMaxCylinder = 1023;

std::array<std::uint8_t, 3> chsBytes(std::uint64_t cylinder, std::uint64_t head, std::uint64_t sector) {
    return {static_cast<std::uint8_t>(head), static_cast<std::uint8_t>(sector + ((cylinder / 256) % 4) * 64),
            static_cast<std::uint8_t>(cylinder % 256)};
}

} // namespace

std::array<std::uint8_t, 3> MbrPartitionEntry::chsAddress(std::uint64_t lba, ChsOverflow overflow) {
    const std::uint64_t cylinder = lba / kCylinderSectors;
    if (cylinder <= kMaxCylinder)
        return chsBytes(cylinder, (lba / kSectorsPerTrack) % kHeads, lba % kSectorsPerTrack + 1);
    if (overflow == ChsOverflow::Marker)
        return {0xFE, 0xFF, 0xFF};
    // Past the last cylinder: the head counts on to 255, then the sector to 63.
    const std::uint64_t rest = lba - kMaxCylinder * kCylinderSectors;
    // LBA 16450560, the first of cylinder 1024, leaves rest 16065, so head is 255 and sector 1: FF
    // C1 FF. From 62 sectors further on it stays FF FF FF.
    const std::uint64_t head = rest < (kHeads + 1) * kSectorsPerTrack ? rest / kSectorsPerTrack : kHeads;
    const std::uint64_t sector =
        std::min<std::uint64_t>(lba - (kMaxCylinder * kHeads + head) * kSectorsPerTrack + 1, kSectorsPerTrack);
    return chsBytes(kMaxCylinder, head, sector);
}

void MbrPartitionEntry::writeAsFirstEntry(std::uint8_t* sector) const {
    std::uint8_t* entry = sector + 446;
    entry[0] = status;
    std::copy(firstChs.begin(), firstChs.end(), entry + 1);
    entry[4] = type;
    std::copy(lastChs.begin(), lastChs.end(), entry + 5);
    putLe32(entry + 8, firstSector);
    putLe32(entry + 12, sectorCount);
    sector[510] = 0x55;
    sector[511] = 0xAA;
}

} // namespace kivutill
