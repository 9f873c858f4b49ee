#pragma once
// A directory's extended file entry (file type 4) with its file identifier descriptors embedded
// in the entry (UDF 2.50 2.3.10).
#include "engine/udf/build/FIDDescriptorData.h"
#include "engine/udf/build/MFFE_EFEDescriptorData.h"

#include <cstdint>
#include <vector>

namespace kivutill {

class DirDescriptorData : public MFFE_EFEDescriptorData {
public:
    DirDescriptorData(FormatData* layout, std::uint32_t location, std::uint32_t length, std::uint16_t reference,
                      std::uint64_t uniqueId);

    // Appends a copy of fid; the identifiers are written in the order they were added.
    void push_backFID(const FIDDescriptorData& fid);
    const std::vector<FIDDescriptorData>& getFIDs() const { return m_vecFID; }

    std::uint8_t getFileType() const override { return 4; }
    std::uint16_t getFlags() const override;
    std::uint32_t getPermissions() const override { return 0x7FFF; }
    // The identifiers that name a directory, the parent entry included (known once built).
    std::uint16_t getFileLinkCnt() const override { return m_usLinkCnt; }
    // The identifiers' total length (known once built).
    std::uint64_t getInfoLen() const override { return m_ulInfoLen; }
    std::uint64_t getObjectSize() const override { return m_ulInfoLen; }
    std::uint64_t getLogicalBlocksRecorded() const override { return 0; }
    std::uint64_t getUniqueId() const override { return m_ullUniqueID; }
    // Builds every identifier back to back at data, counting the links and the length; answers
    // the length (0 at once when an identifier fails). The identifiers must fit the entry.
    std::uint32_t addAllocDesc(std::uint8_t* data) override;
    bool isDir() const override { return true; }

private:
    std::uint32_t m_ulInfoLen = 0;
    std::uint16_t m_usLinkCnt = 0;
    std::uint64_t m_ullUniqueID;
    std::vector<FIDDescriptorData> m_vecFID;
};

} // namespace kivutill
