#pragma once
// An extended file entry (ECMA-167 4/14.17) built from the properties of the entry kind.
#include "engine/udf/build/DescriptorData.h"
#include "engine/udf/ondisk/DescriptorKinds.h"

#include <cstdint>

namespace kivutill {

class EXFEDescriptorData : public DescriptorData<EXFEDescriptor> {
public:
    using DescriptorData::DescriptorData;

    // First addAllocDesc at buffer + 216, whose answer is L_AD; only then the properties, so
    // that a kind may compute them while writing its descriptors (a directory counts its links
    // and its length there). The area must hold the entry and its descriptors.
    bool make(std::uint8_t* buffer) override;

    virtual std::uint8_t getFileType() const = 0;
    // ICB tag flags: the allocation descriptor type.
    virtual std::uint16_t getFlags() const = 0;
    virtual std::uint32_t getPermissions() const = 0;
    virtual std::uint16_t getFileLinkCnt() const = 0;
    virtual std::uint64_t getInfoLen() const = 0;
    virtual std::uint64_t getObjectSize() const = 0;
    virtual std::uint64_t getLogicalBlocksRecorded() const = 0;
    virtual std::uint64_t getUniqueId() const = 0;
    // Writes the allocation descriptors (or the embedded data) at data; answers their length
    // in bytes.
    virtual std::uint32_t addAllocDesc(std::uint8_t* data) = 0;
};

} // namespace kivutill
