/*
 * Builds a directory's file identifiers directly inside its entry, after the fixed header. The
 * link count and total length are gathered during that pass, so their getters are meaningful only
 * afterwards.
 */
#include "engine/udf/build/DirDescriptorData.h"

#include "engine/udf/build/DescriptorBuilderUtil.h"
#include "engine/udf/ondisk/UdfRecordCodec.h"

namespace kivutill {

DirDescriptorData::DirDescriptorData(FormatData* layout, std::uint32_t location, std::uint32_t length,
                                     std::uint16_t reference, std::uint64_t uniqueId)
    : MFFE_EFEDescriptorData(layout, location, length, reference), m_ullUniqueID(uniqueId) {}

void DirDescriptorData::push_backFID(const FIDDescriptorData& fid) { m_vecFID.push_back(fid); }

std::uint16_t DirDescriptorData::getFlags() const { return kUdfAdEmbedded; }

std::uint32_t DirDescriptorData::addAllocDesc(std::uint8_t* data) {
    // Restarting from zero lets the same entry be built again without counting its identifiers
    // twice.
    m_usLinkCnt = 0;
    m_ulInfoLen = 0;
    KIV_ASSERT(m_ulLength >= kUdfEfeDataOffset);
    const std::uint32_t room = m_ulLength - kUdfEfeDataOffset;
    std::uint8_t* position = data;
    // Each length is checked against what is left before writing, so the subtraction cannot wrap.
    // With 300 bytes of room and 40 used, the next may take at most 260.
    for (FIDDescriptorData& fid : m_vecFID) {
        // Embedded identifiers must fit the entry's area.
        KIV_ASSERT(fid.getLength() <= room - m_ulInfoLen);
        if (fid.isDirectory())
            ++m_usLinkCnt;
        if (!fid.makeData(position))
            return 0;
        position += fid.getLength();
        m_ulInfoLen += fid.getLength();
    }
    return m_ulInfoLen;
}

} // namespace kivutill
