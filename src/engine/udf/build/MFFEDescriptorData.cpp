/*
 * Points the metadata file's entry, or the mirror's, at the matching body. One flag picks both the
 * body and the file type, so the two kinds of entry cannot mix them up.
 */
#include "engine/udf/build/MFFEDescriptorData.h"

#include "engine/udf/build/DescriptorBuilderUtil.h"

namespace kivutill {

namespace {
constexpr std::uint32_t kMetadataFileType = 250;
constexpr std::uint32_t kMetadataMirrorFileType = 251;
} // namespace

MFFEDescriptorData::MFFEDescriptorData(FormatData* layout, std::uint32_t location, std::uint32_t length,
                                       std::uint16_t reference, std::uint8_t mirror)
    : MetadataDescriptorData(layout, location, length, reference), m_ucMirror(mirror) {}

bool MFFEDescriptorData::makeData(std::uint8_t* buffer) {
    const DescriptorDataBase& body =
        requireDescriptorData(*m_pFormatData, m_ucMirror ? DescriptorEnum::MFB_MIRROR : DescriptorEnum::MFB);
    // Must precede the base call, since the entry's type, length and block are taken from these
    // fields.
    m_ulFileType = m_ucMirror ? kMetadataMirrorFileType : kMetadataFileType;
    m_ulBodyLength = body.getLength();
    m_ulBodyBlock = body.getLocation();
    return MetadataDescriptorData::makeData(buffer);
}

} // namespace kivutill
