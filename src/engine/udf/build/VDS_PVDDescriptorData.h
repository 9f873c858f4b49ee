#pragma once
// Primary volume descriptor of a volume descriptor sequence: the layout's identifiers and
// recording time.
#include "engine/udf/build/DescriptorData.h"
#include "engine/udf/ondisk/DescriptorKinds.h"

namespace kivutill {

class VDS_PVDDescriptorData : public DescriptorData<PVDDescriptor> {
public:
    // sequenceNumber: the volume descriptor sequence number recorded in the descriptor.
    VDS_PVDDescriptorData(FormatData* layout, std::uint32_t location, std::uint32_t length, std::uint16_t reference,
                          std::uint32_t sequenceNumber);

    bool make(std::uint8_t* buffer) override;
    std::uint32_t getSequenceNumber() const { return m_ulVolDescSeqNum; }

private:
    std::uint32_t m_ulVolDescSeqNum;
};

} // namespace kivutill
