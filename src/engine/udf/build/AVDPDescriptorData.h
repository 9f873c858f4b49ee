#pragma once
// Anchor volume descriptor pointer (areas 2, 3 and 4): points at the main and the reserve volume
// descriptor sequence (areas 5 and 6) of the layout.
#include "engine/udf/build/DescriptorData.h"
#include "engine/udf/ondisk/DescriptorKinds.h"

namespace kivutill {

class AVDPDescriptorData : public DescriptorData<AVDPDescriptor> {
public:
    // index: 0, 1 or 2 for the anchors at 256, N - 256 and N; it plays no part in the bytes.
    AVDPDescriptorData(FormatData* layout, std::uint32_t location, std::uint32_t length, std::uint16_t reference,
                       int index);

    bool make(std::uint8_t* buffer) override;
    int getIndex() const { return m_nIndex; }

private:
    int m_nIndex;
};

} // namespace kivutill
