#pragma once
// Implementation use volume descriptor ("*UDF LV Info") of a volume descriptor sequence: the
// volume label and the layout's implementation identifier.
#include "engine/udf/build/DescriptorData.h"
#include "engine/udf/ondisk/DescriptorKinds.h"

namespace kivutill {

class VDS_IUVDDescriptorData : public DescriptorData<IUVDDescriptor> {
public:
    // sequenceNumber: the volume descriptor sequence number recorded in the descriptor.
    VDS_IUVDDescriptorData(FormatData* layout, std::uint32_t location, std::uint32_t length, std::uint16_t reference,
                          std::uint32_t sequenceNumber);

    bool make(std::uint8_t* buffer) override;
    std::uint32_t getSequenceNumber() const { return m_ulVolDescSeqNum; }

private:
    std::uint32_t m_ulVolDescSeqNum;
};

} // namespace kivutill
