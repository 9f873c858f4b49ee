/*
 * Encodes the file set descriptor, through which a reader finds the root directory. The root's
 * block and length are copied at construction, so they must be settled by then; the recording time
 * is read from the layout only when make runs.
 */
#include "engine/udf/build/MFB_FSDDescriptorData.h"

#include "engine/udf/build/DescriptorBuilderUtil.h"
#include "engine/udf/ondisk/UdfRecordCodec.h"

namespace kivutill {

MFB_FSDDescriptorData::MFB_FSDDescriptorData(FormatData* layout, std::uint32_t location, std::uint32_t length,
                                             std::uint16_t reference, std::uint32_t rootBlock,
                                             std::uint32_t rootLength, std::uint64_t rootUniqueId)
    : DescriptorData(layout, location, length, reference),
      m_ulRootBlock(rootBlock),
      m_ulRootLength(rootLength),
      m_ullRootUniqueID(rootUniqueId) {}

bool MFB_FSDDescriptorData::make(std::uint8_t* buffer) {
    UdfFSDFields fields;
    fields.recordingTime = m_pFormatData->getRecordingTime();
    fields.volumeIdentifier = FormatData::FI_VOLUME_ID;
    fields.fileSetIdentifier = FormatData::FI_FILE_SET_ID;
    fields.rootLength = m_ulRootLength;
    fields.rootBlock = m_ulRootBlock;
    fields.rootUniqueId = m_ullRootUniqueID;
    fields.domainId = FormatData::FI_DOMAIN_ID;
    // The whole area, m_ulLength bytes, is offered to the encoder; a refusal is an assertion, not
    // a false result.
    const bool encoded = encodeFSD(fields, areaBytes(buffer, m_ulLength));
    KIV_ASSERT(encoded);
    return true;
}

} // namespace kivutill
