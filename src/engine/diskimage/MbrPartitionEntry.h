#pragma once
// One primary partition entry of a master boot record (16 bytes at offset 446 + 16 n of
// sector 0), as the FAT32 and exFAT disk images record their one partition. The CHS fields
// use the 255-head, 63-sector translation; readers that address by LBA ignore them, but their
// bytes are part of the image, so each image keeps its own way of recording an address beyond
// cylinder 1023.
#include <array>
#include <cstdint>

namespace kivutill {

struct MbrPartitionEntry {
    // How an address from cylinder 1024 on is recorded.
    enum class ChsOverflow {
        Marker,   // FE FF FF: cylinder 1023, head 254, sector 63
        Clamped,  // cylinder 1023; head and sector clamped to 255 and 63 (FF FF FF far out)
    };

    // The three CHS bytes of lba: head; sector (bits 0-5) with cylinder bits 8-9 (bits 6-7);
    // cylinder bits 0-7.
    static std::array<std::uint8_t, 3> chsAddress(std::uint64_t lba, ChsOverflow overflow);

    std::uint8_t status = 0x00;  // 0x80: the boot partition
    std::array<std::uint8_t, 3> firstChs{};
    std::uint8_t type = 0x00;  // 0x0C FAT32 (LBA), 0x07 exFAT
    std::array<std::uint8_t, 3> lastChs{};
    std::uint32_t firstSector = 0;
    std::uint32_t sectorCount = 0;

    // Writes the entry as the first of the partition table of sector (at least 512 bytes),
    // and the boot signature 55 AA at bytes 510 and 511. The other bytes are left as they are.
    void writeAsFirstEntry(std::uint8_t* sector) const;
};

} // namespace kivutill
