#pragma once
// The extended file entry of one of the metadata files (UDF 2.50 2.2.13): one short_ad for its
// body, every permission, no links, unique ID 0.
#include "engine/udf/build/EXFEDescriptorData.h"

#include <cstdint>

namespace kivutill {

class MetadataDescriptorData : public EXFEDescriptorData {
public:
    using EXFEDescriptorData::EXFEDescriptorData;

    std::uint8_t getFileType() const override { return static_cast<std::uint8_t>(m_ulFileType & 0xFF); }
    std::uint16_t getFlags() const override;
    std::uint32_t getPermissions() const override;
    std::uint16_t getFileLinkCnt() const override { return 0; }
    std::uint64_t getInfoLen() const override { return m_ulBodyLength; }
    std::uint64_t getObjectSize() const override { return m_ulBodyLength; }
    // The body's length in whole sectors.
    std::uint64_t getLogicalBlocksRecorded() const override;
    std::uint64_t getUniqueId() const override { return 0; }
    // One short_ad {body length, body block}: 8 bytes.
    std::uint32_t addAllocDesc(std::uint8_t* data) override;

protected:
    std::uint32_t m_ulFileType = 0;
    std::uint32_t m_ulBodyLength = 0;  // bytes
    std::uint32_t m_ulBodyBlock = 0;   // relative to the physical partition
};

} // namespace kivutill
