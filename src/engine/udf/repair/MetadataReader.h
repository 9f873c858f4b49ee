#pragma once
// Reads blocks of a Kiv UDF volume's metadata partition from the card through the secondary
// metadata file: the repair's second copy of every directory and file entry. Made only when the
// secondary metadata file entry is valid.
#include "engine/udf/write/Command.h"

#include <cstdint>
#include <vector>

namespace kivutill {

class DriveCtrl;
class FormatData;
struct FID_SAD;
struct FIDPtr;

class MetadataReader {
public:
    // drive, layout: not owned, outlive the reader. secondary: the secondary file's extents.
    MetadataReader(DriveCtrl* drive, FormatData* layout, ResultMFE secondary);

    // Copies length bytes of the metadata partition from block into dest (whole blocks are
    // read; dest holds at least length bytes). False when a read fails or the wanted blocks
    // lie beyond the secondary file.
    bool copyDataImpl(std::uint8_t* dest, std::uint32_t block, std::uint32_t length);
    // Image form: copies length bytes from block into image at block * block size (imageBlocks:
    // the image's size; a range beyond it answers false).
    bool copyData(std::uint8_t* image, std::uint32_t imageBlocks, std::uint32_t block, std::uint32_t length);

    // The directory-stream forms used by the tree check (defined with it).
    // Copies stream bytes [pos, pos + length) from the secondary into stream, through the
    // directory's extents list.
    bool copySAD(std::uint8_t* stream, std::uint32_t pos, std::uint32_t length, const std::vector<FID_SAD>& list);
    // Reads the FID at fid's stream position again from the secondary into stream (its head
    // first, then the length the head gives, stored in fid). False when a read fails.
    bool copyData(std::uint8_t* stream, std::uint32_t streamSize, FIDPtr& fid, const std::vector<FID_SAD>& list);

    const ResultMFE& secondary() const { return m_secondary; }
    // Whether anything was asked of the secondary file: the repaired image may then hold some
    // of its blocks, and its old contents are needed until the primary is rewritten whole.
    bool used() const { return m_used; }

private:
    DriveCtrl* m_pDriveCtrl;
    FormatData* m_pFormatData;
    ResultMFE m_secondary;
    bool m_used = false;
};

} // namespace kivutill
