/*
 * Points the metadata bitmap's file entry at its body. The body's builder must be in the layout,
 * but only its place and length are read.
 */
#include "engine/udf/build/MBFEDescriptorData.h"

#include "engine/udf/build/DescriptorBuilderUtil.h"
#include "engine/udf/ondisk/UdfRecordCodec.h"

#include <cstring>

namespace kivutill {

namespace {
constexpr std::uint32_t kMetadataBitmapFileType = 252;
} // namespace

bool MBFEDescriptorData::makeData(std::uint8_t* buffer) {
    KIV_ASSERT(buffer != nullptr && m_ulLength >= kUdfEfeDataOffset);
    std::memset(buffer, 0, kUdfEfeDataOffset);
    const DescriptorDataBase& body = requireDescriptorData(*m_pFormatData, DescriptorEnum::MBB);
    // Set before the base call, because the getters and addAllocDesc work from these fields.
    m_ulFileType = kMetadataBitmapFileType;
    m_ulBodyLength = body.getLength();
    m_ulBodyBlock = body.getLocation();
    return MetadataDescriptorData::makeData(buffer);
}

} // namespace kivutill
