#pragma once
// Logical volume descriptor of a volume descriptor sequence: the volume label, the integrity
// sequence (area 7) and the metadata partition map (areas 9, 10 and 8).
#include "engine/udf/build/DescriptorData.h"
#include "engine/udf/ondisk/DescriptorKinds.h"

namespace kivutill {

class VDS_LVDDescriptorData : public DescriptorData<LVDDescriptor> {
public:
    // sequenceNumber: the volume descriptor sequence number recorded in the descriptor.
    VDS_LVDDescriptorData(FormatData* layout, std::uint32_t location, std::uint32_t length, std::uint16_t reference,
                          std::uint32_t sequenceNumber);

    bool make(std::uint8_t* buffer) override;
    std::uint32_t getSequenceNumber() const { return m_ulVolDescSeqNum; }

private:
    std::uint32_t m_ulVolDescSeqNum;
};

} // namespace kivutill
