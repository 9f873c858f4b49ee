#pragma once
// The file set descriptor at block 0 of the metadata partition: the layout's time, label and
// identifiers and the address of the root directory's entry.
#include "engine/udf/build/DescriptorData.h"
#include "engine/udf/ondisk/DescriptorKinds.h"

#include <cstdint>

namespace kivutill {

class MFB_FSDDescriptorData : public DescriptorData<FSDDescriptor> {
public:
    // rootBlock: the root directory entry's block in the metadata partition; rootLength: its
    // byte length; rootUniqueId: its unique ID (the low 32 bits are recorded).
    MFB_FSDDescriptorData(FormatData* layout, std::uint32_t location, std::uint32_t length, std::uint16_t reference,
                          std::uint32_t rootBlock, std::uint32_t rootLength, std::uint64_t rootUniqueId);

    bool make(std::uint8_t* buffer) override;

private:
    std::uint32_t m_ulRootBlock;
    std::uint32_t m_ulRootLength;
    std::uint64_t m_ullRootUniqueID;
};

} // namespace kivutill
