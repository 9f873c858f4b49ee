#pragma once
// The builder of one tagged descriptor of kind T (DescriptorKinds.h): the concrete builder writes
// the body (make), this class seals it with the tag of T (makeData) and tests a descriptor of
// that kind read from the medium (checkData).
#include "engine/udf/build/DescriptorBuilder.h"
#include "engine/udf/layout/FormatData.h"
#include "engine/udf/ondisk/IfDescriptor.h"

#include <cstdint>

namespace kivutill {

template <typename T>
class DescriptorData : public DescriptorBuilder, public IfDescriptor {
public:
    DescriptorData(FormatData* layout, std::uint32_t location, std::uint32_t length, std::uint16_t reference)
        : DescriptorBuilder(layout, location, length, reference) {}
    ~DescriptorData() override = default;
    DescriptorData(const DescriptorData&) = default;
    DescriptorData& operator=(const DescriptorData&) = default;

    std::uint32_t getLocation() const override { return DescriptorDataBase::getLocation(); }

    // make, then the tag of T over the area's length: the body is complete before its CRC
    // length, CRC and checksum are computed. False when make fails or the tag cannot be made.
    bool makeData(std::uint8_t* buffer) override {
        if (!make(buffer))
            return false;
        T descriptor(this, m_ulLength);
        return descriptor.MakeDescriptor(buffer);
    }
    // The tag and CRC tests of T with the area's length as the descriptor size.
    bool checkData(const std::uint8_t* buffer) override {
        T descriptor(this, m_ulLength);
        return descriptor.CheckDescriptor(buffer);
    }
    std::uint16_t getSerialNo() const override { return m_pFormatData->getSerialNo(); }
};

} // namespace kivutill
