#pragma once
// The metadata bitmap file entry (area 8, file type 252): one short_ad for the metadata bitmap
// body (area 11).
#include "engine/udf/build/MetadataDescriptorData.h"

namespace kivutill {

class MBFEDescriptorData : public MetadataDescriptorData {
public:
    using MetadataDescriptorData::MetadataDescriptorData;

    // Zeroes the first 216 bytes of buffer itself, then builds the entry.
    bool makeData(std::uint8_t* buffer) override;
};

} // namespace kivutill
