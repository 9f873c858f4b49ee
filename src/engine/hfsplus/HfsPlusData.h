#pragma once
// The engine's Mac OS Extended (journaled) image of one volume: builds the structures of a new,
// empty HFS Plus volume with an empty journal in memory, as areas of the shared area image, and
// writes them to a volume target (a partition node, or an image that is the volume) from its
// sector 0. The volume holds the root folder, named by the label, and nothing else.
//
// Layout, in allocation blocks of 4096 bytes (doubled while the volume would count more than
// 2^32 - 1 of them): block 0 holds the boot blocks and the volume header at byte 1024; then the
// allocation file (one bit a block), the extents overflow file, the catalog file, the
// attributes file (each a B-tree of 4096-byte nodes, the catalog with its header node and one
// leaf of the root folder's two records, the others with their header node only), the journal
// info block and the journal (its header: an empty journal, start = end). B-tree nodes are
// 4096 bytes or one block where blocks are larger. The alternate volume
// header lies 1024 bytes before the end of the volume. Every structure's blocks, the first
// block and the block of the alternate header are marked in use; nothing else is.
//
// Every limit is checked by the constructor, before anything can be written (code 3, action
// 3, code word 30, "Error: Parameter Error"; a label over 255 UTF-16 units or holding a
// colon or a NUL: 0x500001 with the same action and code word). The primary volume header is
// written last, so a failure before leaves no volume a reader would take as one.
#include "engine/diskimage/AreaImage.h"
#include "engine/diskimage/SectorBuffer.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kivutill {

class HfsPlusData {
public:
    // B-tree nodes: 4096 bytes, or one allocation block where blocks are larger (readers
    // that find a leaf by its block do not look inside a block), at most 32 KiB.
    static constexpr std::uint32_t kNodeBytes = 4096;
    static constexpr std::uint32_t kMaxNodeBytes = 32768;
    static constexpr std::uint32_t kMaxLabelCharacters = 255;
    static constexpr std::uint64_t kVolumeHeaderOffset = 1024;
    // Seconds from 1904-01-01 (the format's epoch) to 1970-01-01.
    static constexpr std::uint64_t kEpochOffset = 2082844800;

    // Area kinds, in write order.
    enum AreaKind : std::uint32_t {
        AREA_ALLOCATION = 1,
        AREA_EXTENTS = 2,
        AREA_CATALOG = 3,
        AREA_ATTRIBUTES = 4,
        AREA_JOURNAL_INFO = 5,
        AREA_JOURNAL = 6,
        AREA_ALTERNATE_HEADER = 7,  // the last sectors of the volume
        AREA_HEADER = 8,            // block 0: boot blocks and the volume header
    };
    using Area = AreaImage::Area;

    // One fork's place: its first block and block count (every structure is one extent).
    struct Extent {
        std::uint32_t startBlock = 0;
        std::uint32_t blockCount = 0;
    };

    // sectorSize: 512, 1024, 2048 or 4096; volumeBytes: the volume's size (its last partial
    // block, if any, is left out of the block count). label: UTF-16 units (the caller's
    // normalisation is kept). createdUnix: the creation time, seconds since 1970 UTC;
    // utcOffset: the local time's offset in seconds (the volume header's creation date is
    // local time). uuid: the volume's 64-bit identifier (0: none).
    HfsPlusData(std::uint32_t sectorSize, std::uint64_t volumeBytes, const std::u16string& label,
                std::int64_t createdUnix, std::int32_t utcOffset, std::uint64_t uuid);
    ~HfsPlusData();
    HfsPlusData(const HfsPlusData&) = delete;
    HfsPlusData& operator=(const HfsPlusData&) = delete;

    // Builds every area's bytes. False when the buffers cannot be obtained.
    bool initData();
    // Writes the areas in order through sink (the primary volume header last); the first
    // failure ends the sequence and propagates.
    void Format(const AreaSink& sink) const;
    // The same through the drive controller (large writes and zero ranges).
    void Format(DriveCtrl& drive) const;

    const std::vector<Area>& areas() const { return m_image.areas(); }
    std::uint32_t sectorSize() const { return m_sectorSize; }
    std::uint32_t blockSize() const { return m_blockSize; }
    std::uint32_t nodeSize() const { return m_nodeSize; }
    std::uint32_t totalBlocks() const { return m_totalBlocks; }
    std::uint32_t freeBlocks() const { return m_freeBlocks; }
    Extent allocationFile() const { return m_allocation; }
    Extent extentsFile() const { return m_extents; }
    Extent catalogFile() const { return m_catalog; }
    Extent attributesFile() const { return m_attributes; }
    std::uint32_t journalInfoBlock() const { return m_journalInfo; }
    Extent journal() const { return m_journal; }

    // The journal header's checksum over its first 44 bytes (the checksum field zero).
    static std::uint32_t journalChecksum(const std::uint8_t* header, std::size_t bytes);

private:
    [[noreturn]] void refuse(const char* why) const;
    void makeVolumeHeader(std::uint8_t* header) const;
    void makeBTreeHeader(std::uint8_t* node, std::uint32_t totalNodes, std::uint32_t usedNodes,
                         std::uint16_t maxKeyLength, std::uint8_t keyCompareType, bool withRoot,
                         std::uint32_t leafRecords) const;
    void makeCatalogLeaf(std::uint8_t* node) const;
    void putOffsets(std::uint8_t* node, const std::vector<std::uint16_t>& offsets) const;
    void makeJournal();
    void markUsed(const Extent& e);

    std::uint32_t m_sectorSize;
    std::uint64_t m_volumeBytes;
    std::u16string m_label;
    std::uint32_t m_createdLocal = 0;  // format epoch
    std::uint32_t m_createdUtc = 0;
    std::uint64_t m_uuid = 0;

    std::uint32_t m_blockSize = 4096;
    std::uint32_t m_nodeSize = kNodeBytes;
    std::uint32_t m_totalBlocks = 0;
    std::uint32_t m_freeBlocks = 0;
    Extent m_allocation, m_extents, m_catalog, m_attributes, m_journal;
    std::uint32_t m_journalInfo = 0;

    SectorBuffer m_header;       // block 0
    SectorBuffer m_alternate;    // the volume's last 1024 bytes
    SectorBuffer m_bitmap;
    SectorBuffer m_extentsTree;  // its header node
    SectorBuffer m_catalogTree;  // header node and root leaf
    SectorBuffer m_attributesTree;
    SectorBuffer m_journalInfoBlock;
    SectorBuffer m_journalHeader;  // the journal's first block
    SectorBuffer m_zeros;          // sectors every zero-only area points at
    std::vector<FatDataRun> m_bitmapRuns;
    AreaImage m_image{"HFS Plus image"};
};

} // namespace kivutill
