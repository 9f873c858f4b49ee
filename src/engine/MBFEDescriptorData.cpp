/*
 * Builds the metadata bitmap's file entry: it clears the header area, takes length and location
 * from the layout's MBB descriptor, and leaves the encoding to MetadataDescriptorData::makeData.
 */
#include "engine/MBFEDescriptorData.h"

#include "engine/DescriptorBuilderUtil.h"
#include "engine/UdfRecordCodec.h"

#include <cstring>

namespace kivutill {

namespace {
constexpr std::uint32_t kMetadataBitmapFileType = 252;
} // namespace

bool MBFEDescriptorData::makeData(std::uint8_t* buffer) {
    KIV_ASSERT(buffer != nullptr && m_ulLength >= kUdfEfeDataOffset);
    std::memset(buffer, 0, kUdfEfeDataOffset);
    const DescriptorDataBase& body = requireDescriptorData(*m_pFormatData, DescriptorEnum::MBB);
    // These fields are set before the base call, which builds the entry.
    m_ulFileType = kMetadataBitmapFileType;
    m_ulBodyLength = body.getLength();
    m_ulBodyBlock = body.getLocation();
    return MetadataDescriptorData::makeData(buffer);
}

} // namespace kivutill
