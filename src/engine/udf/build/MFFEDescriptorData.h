#pragma once
// The metadata file entry (area 9, file type 250) or the metadata mirror file entry (area 10,
// file type 251): one short_ad for the metadata file body (area 12) or its mirror (area 13).
#include "engine/udf/build/MetadataDescriptorData.h"

#include <cstdint>

namespace kivutill {

class MFFEDescriptorData : public MetadataDescriptorData {
public:
    // mirror: 0 for the metadata file, 1 for the mirror.
    MFFEDescriptorData(FormatData* layout, std::uint32_t location, std::uint32_t length, std::uint16_t reference,
                       std::uint8_t mirror);

    bool makeData(std::uint8_t* buffer) override;
    bool isMirror() const { return m_ucMirror != 0; }

private:
    std::uint8_t m_ucMirror;
};

} // namespace kivutill
