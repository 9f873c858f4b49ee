// Reallocation and rewriting of the metadata files of a Kiv UDF volume under repair, and the
// writing of one layout area.
#include "engine/udf/write/Command.h"

#include "engine/base/EngineUtil.h"
#include "engine/base/UtilityLog.h"
#include "engine/drive/DriveCtrl.h"
#include "engine/udf/check/MFFERepairDescriptorData.h"
#include "engine/udf/layout/DescriptorDataBase.h"
#include "engine/udf/layout/FormatData.h"
#include "engine/udf/repair/RepairBytes.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace kivutill {

namespace rb = repairbytes;

namespace {

constexpr std::uint8_t kFileTypeMetadata = 250;
constexpr std::uint8_t kFileTypeMetadataMirror = 251;

// One extent of the working list: placed (a block of the physical partition) or not yet.
struct Piece {
    // While placed is false the location is a placeholder of 0, and only the length counts.
    UDF_EXTENT_ADR extent{};
    bool placed = true;
};

} // namespace

// Collects the extents as pieces, registers or places each one, then writes them back to list.
// available, newSize and the running total are in blocks, while extent lengths are in bytes.
// newSize goes in as the size wanted and comes out as the size reached, which can be larger or
// smaller. True means that an extent was moved or added, so descriptors made from the old list no
// longer match.
bool Command::alocateMetadata(ResultMFE& list, std::uint32_t available, std::uint32_t& newSize,
                              std::uint32_t defaultBody, const char* name) {
    FormatData& layout = *m_pFormatData;
    const std::uint32_t blockSize = layout.getPageSize();
    const std::uint32_t eraseBlock = layout.getEBSize();
    // With an erase block of 0 the splitting loops below would take 0 blocks each round and never
    // end.
    if (eraseBlock == 0) KIV_THROW(KIV_ERR_INTERNAL_REPAIR_INVARIANT, "Internal error: %.256s", "erase block of 0");

    std::vector<Piece> pieces;
    bool changed = false;
    std::uint64_t total = 0;  // blocks
    auto unplaced = [&](std::uint64_t blocks) {
        while (blocks > 0) {
            // 1000 blocks with an erase block of 512 become pieces of 512 and 488, so that each
            // can be placed on its own.
            const std::uint64_t n = std::min<std::uint64_t>(blocks, eraseBlock);
            pieces.push_back({UDF_EXTENT_ADR{static_cast<std::uint32_t>(n * blockSize), 0}, false});
            blocks -= n;
        }
    };

    // 1. Keep what registers; a later extent in conflict becomes pieces placed anew.
    for (std::size_t i = 0; i < list.size() && total < newSize; ++i) {
        // Extents are taken whole until the wanted size is reached. For a newSize of 100, a list
        // of 64, 64 and 64 blocks gives the first two (total 128), and the third is neither
        // registered nor kept.
        const UDF_EXTENT_ADR& extent = list[i];
        const std::uint64_t blocks = rb::blocksOf(udfExtentBytes(extent.length), blockSize);
        const std::uint32_t code =
            layout.inputLocation(extent.location, static_cast<std::uint32_t>(blocks), DescriptorDataBase::kPhysicalPartition);
        if (code == 0) {
            pieces.push_back({extent, true});
        } else if (i == 0) {
            // The first extent is never moved: a conflict there raises an error, while later ones
            // are only logged and placed anew.
            KIV_THROW(KIV_ERR_REPAIR_METADATA_OVERLAP, "%.128s Metadata Area duplicated LBN=0x%X length=0x%X", name,
                      static_cast<std::uint32_t>(extent.location), static_cast<std::uint32_t>(extent.length));
        } else {
            logOut().warning(1, "%.128s Metadata Area[%u] duplicated LBN=0x%X length=0x%X", name,
                             static_cast<unsigned>(i), static_cast<std::uint32_t>(extent.location),
                             static_cast<std::uint32_t>(extent.length));
            unplaced(blocks);
            changed = true;
        }
        total += blocks;
    }

    // 2. Grow up to the available size in erase-block pieces.
    while (total < newSize && total < available) {
        // The last piece is cut to what is available, not to newSize. With total 100, newSize 700,
        // available 900 and an erase block of 512, the pieces are 512 and 288 and the total ends
        // at 900; with 600 available, one piece of 500 ends the growth short of newSize.
        const std::uint64_t n = std::min<std::uint64_t>(available - total, eraseBlock);
        unplaced(n);
        total += n;
        changed = true;
    }
    newSize = static_cast<std::uint32_t>(std::min<std::uint64_t>(total, 0xFFFFFFFFu));

    // 3.
    if (!changed) {
        // The list is rebuilt here too, since extents beyond the wanted size were left out of the
        // pieces.
        list.clear();
        for (const Piece& p : pieces) list.push_back(p.extent);
        return false;
    }

    // 4. The first piece goes to the file's default body, the others where the area search
    // finds room from the allocation cursor.
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        // Placing waits until the kept extents are registered, so a new piece is not put on blocks
        // that a later extent of the old list still holds. The first piece can be unplaced only
        // when the list came in empty, because a conflict on an existing first extent has already
        // thrown.
        Piece& p = pieces[i];
        if (p.placed) continue;
        if (i == 0) {
            const std::uint32_t blocks = static_cast<std::uint32_t>(rb::blocksOf(p.extent.length, blockSize));
            if (layout.inputLocation(defaultBody, blocks, DescriptorDataBase::kPhysicalPartition) != 0)
                KIV_THROW(KIV_ERR_REPAIR_METADATA_OVERLAP, "%.128s Metadata Area duplicated LBN=0x%X length=0x%X", name,
                          defaultBody, static_cast<std::uint32_t>(p.extent.length));
            p.extent.location = defaultBody;
        } else {
            std::uint32_t block = 0;
            if (!layout.getArea(p.extent.length, block))
                KIV_THROW(KIV_ERR_METADATA_ALLOCATE, "Error: %.128s Metadata area can not alocate", name);
            p.extent.location = block;
        }
        p.placed = true;
    }

    // 5. Pieces that follow each other are one extent (while its length stays recordable).
    list.clear();
    for (const Piece& p : pieces) {
        const std::uint32_t location = p.extent.location;
        const std::uint32_t length = p.extent.length;
        logOut().information(1, "%.128s Metadata alloc LBN=0x%X length=0x%X", name, location, length);
        if (!list.empty()) {
            UDF_EXTENT_ADR& last = list.back();
            const std::uint64_t end = std::uint64_t{last.location} + rb::blocksOf(last.length, blockSize);
            const std::uint64_t merged = std::uint64_t{last.length} + length;
            // Pieces are joined only in list order, which keeps the file's block order. An extent
            // length has 30 bits, so 1 MiB pieces in a row join up to 1023 MiB, and the next one
            // starts a new extent.
            if (end == location && merged <= kUdfExtentLengthMask) {
                last.length = static_cast<std::uint32_t>(merged);
                logOut().information(1, "%.128s Metadata alloc area merged LBN=0x%X length=0x%X", name,
                                     static_cast<std::uint32_t>(last.location), static_cast<std::uint32_t>(last.length));
                continue;
            }
        }
        list.push_back(p.extent);
    }
    return true;
}

// Works on a private copy of one whole block, so entry stays unchanged and the same bytes can
// serve for both files. File type, descriptors and sizes are set first, and sealing comes last.
void Command::writeMFFEData(const std::uint8_t* entry, bool isMain, const ResultMFE& list) {
    FormatData& layout = *m_pFormatData;
    const std::uint32_t blockSize = layout.getPageSize();
    std::vector<std::uint8_t> buffer(entry, entry + blockSize);
    std::uint8_t* b = buffer.data();

    b[rb::kEfeFileType] = isMain ? kFileTypeMetadata : kFileTypeMetadataMirror;
    // The descriptors go after the extended attributes, and all of them must fit the block.
    const std::uint64_t first = rb::kEfeData + std::uint64_t{rb::le32(b, rb::kEfeLengthOfEA)};
    const std::uint64_t adBytes = 8 * std::uint64_t{list.size()};
    // Checked before any descriptor is stored, as the loop below writes 8 bytes per extent without
    // a bound of its own; 64 extents need 512 bytes after the attributes.
    if (first + adBytes > blockSize)
        KIV_THROW(KIV_ERR_METADATA_ALLOCATE, "Error: %.128s Metadata area can not alocate", isMain ? "Main" : "Mirror");
    rb::put<std::uint32_t>(b, rb::kEfeLengthOfAD, static_cast<std::uint32_t>(adBytes));
    std::uint64_t bytes = 0;
    std::uint64_t blocks = 0;
    std::size_t at = static_cast<std::size_t>(first);
    for (const UDF_EXTENT_ADR& extent : list) {
        rb::put<std::uint32_t>(b, at, extent.length);
        rb::put<std::uint32_t>(b, at + 4, extent.location);
        at += 8;
        bytes += udfExtentBytes(extent.length);
        blocks += rb::blocksOf(udfExtentBytes(extent.length), blockSize);
    }
    rb::put<std::uint64_t>(b, rb::kEfeInformationLength, bytes);
    rb::put<std::uint64_t>(b, rb::kEfeObjectSize, bytes);
    rb::put<std::uint64_t>(b, rb::kEfeLogicalBlocksRecorded, blocks);
    // Clears what a longer old descriptor list left behind the new one.
    std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(at), buffer.end(), std::uint8_t{0});

    const DescriptorDataBase& area = descriptorData(isMain ? DescriptorEnum::MFFE : DescriptorEnum::MFFE_MIRROR);
    MFFERepairDescriptorData repair(m_pFormatData, area.getAbsoluteLocation(), blockSize, area.getPartitionReference());
    // Runs on the finished bytes, since a later change would no longer match the seal. A failure
    // throws before anything is written to the drive.
    if (!repair.makeData(b))
        KIV_THROW(KIV_ERR_INTERNAL_REPAIR_INVARIANT, "Internal error: %.256s", "metadata file entry not sealed");
    m_pDriveCtrl->writeSector(blockSize, layout.getPGSize(), area.getAbsoluteLocation(), 1, b);
}

void Command::writeMFBodyData(const std::uint8_t* image, const ResultMFE& list) {
    const FormatData& layout = *m_pFormatData;
    const std::uint32_t blockSize = layout.getPageSize();
    // The image is read and written in whole blocks per extent, so that an extent of a partial
    // last block leaves the next extent's data where it was read from.
    std::uint64_t total = 0;
    for (const UDF_EXTENT_ADR& extent : list) total += rb::blocksOf(udfExtentBytes(extent.length), blockSize);
    // Tested before the first write, so a list too long for the image neither reads past its end
    // nor leaves a half-written file.
    if (total > m_ulImageBlocks)
        KIV_THROW(KIV_ERR_INTERNAL_REPAIR_INVARIANT, "Internal error: %.256s", "metadata file longer than its image");
    const std::uint64_t partitionStart = layout.getPartitionPos().ulStart;
    std::uint64_t position = 0;
    for (const UDF_EXTENT_ADR& extent : list) {
        const std::uint64_t blocks = rb::blocksOf(udfExtentBytes(extent.length), blockSize);
        // The source runs on through the image while the target follows each extent. Extents of 3
        // and 5 blocks take image blocks 0 to 2 and 3 to 7, wherever they lie on the card.
        m_pDriveCtrl->writeSector(blockSize, layout.getPGSize(), partitionStart + extent.location,
                                  static_cast<std::uint32_t>(blocks), image + position * blockSize);
        position += blocks;
    }
}

// A streamed area is made and written in parts, so a failure midway leaves the earlier parts on
// the card. Any other area is made whole first, and a failure there writes nothing.
void Command::writeData(DescriptorEnum kind) {
    const FormatData& layout = *m_pFormatData;
    const std::uint32_t blockSize = layout.getPageSize();
    const std::uint32_t group = layout.getPGSize();
    DescriptorDataBase& area = descriptorData(kind);
    const std::uint32_t sectors = area.getSectorLength();
    const auto failed = [kind] {
        KIV_THROW(KIV_ERR_INTERNAL_REPAIR_INVARIANT, "Internal error: %.256s", descriptorEnumName(kind));
    };
    if (area.isStreamed()) {
        // A bitmap can be megabytes long: made and written a page group's part at a time.
        std::vector<std::uint8_t> piece(std::size_t{group} * blockSize);
        for (std::uint32_t first = 0; first < sectors; first += group) {
            // The last part may be short: 150 sectors in groups of 64 are written as 64, 64 and
            // 22.
            const std::uint32_t count = std::min(group, sectors - first);
            // The buffer is reused, so it is cleared to keep one part's bytes out of the next.
            std::fill(piece.begin(), piece.end(), std::uint8_t{0});
            if (!area.makeSectors(piece.data(), first, count)) failed();
            m_pDriveCtrl->writeSector(blockSize, group, std::uint64_t{area.getAbsoluteLocation()} + first, count,
                                      piece.data());
        }
        return;
    }
    std::vector<std::uint8_t> buffer(std::size_t{sectors} * blockSize + 15);
    if (!area.makeData(buffer.data())) failed();
    m_pDriveCtrl->writeSector(blockSize, group, area.getAbsoluteLocation(), sectors, buffer.data());
}

} // namespace kivutill
