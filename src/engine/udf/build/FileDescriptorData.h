#pragma once
// A file's extended file entry (file type 5) with one long_ad for its data in the physical
// partition.
#include "engine/udf/build/MFFE_EFEDescriptorData.h"

#include <cstdint>

namespace kivutill {

class FileDescriptorData : public MFFE_EFEDescriptorData {
public:
    // block: the data's first block in the physical partition; fileLength: its length in bytes.
    FileDescriptorData(FormatData* layout, std::uint32_t location, std::uint32_t length, std::uint16_t reference,
                       std::uint64_t uniqueId, std::uint32_t block, std::uint32_t fileLength);

    std::uint8_t getFileType() const override { return 5; }
    std::uint16_t getFlags() const override;
    // Read, write, change-attribute and delete for owner, group and other; no execute.
    std::uint32_t getPermissions() const override { return 0x7BDE; }
    std::uint16_t getFileLinkCnt() const override { return 1; }
    std::uint64_t getInfoLen() const override { return m_ulFileLength; }
    std::uint64_t getObjectSize() const override { return m_ulFileLength; }
    // The data's length in whole sectors.
    std::uint64_t getLogicalBlocksRecorded() const override;
    std::uint64_t getUniqueId() const override { return m_ullUniqueID; }
    // One long_ad {length, block, partition reference 0}: 16 bytes.
    std::uint32_t addAllocDesc(std::uint8_t* data) override;
    bool isDir() const override { return false; }

private:
    std::uint32_t m_ulFileLength;  // bytes
    std::uint32_t m_ulBlock;
    std::uint64_t m_ullUniqueID;
};

} // namespace kivutill
