/*
 * Writes the body of an extended file entry, taking what differs between kinds from overridable
 * getters. The data after the header is built first, then the header fields are collected and
 * encoded, and the object size is patched last.
 */
#include "engine/udf/build/EXFEDescriptorData.h"

#include "engine/udf/build/DescriptorBuilderUtil.h"
#include "engine/udf/ondisk/UdfRecordCodec.h"

#include <cstddef>
#include <cstring>

namespace kivutill {

bool EXFEDescriptorData::make(std::uint8_t* buffer) {
    KIV_ASSERT(m_ulLength >= kUdfEfeDataOffset);
    // Must precede the getters below: DirDescriptorData, for one, sets its link count and
    // information length while this call runs.
    const std::uint32_t lengthOfAllocationDescriptors = addAllocDesc(buffer + kUdfEfeDataOffset);

    UdfEXFEFields fields;
    fields.fileType = getFileType();
    fields.adType = getFlags();
    fields.permissions = getPermissions();
    fields.linkCount = getFileLinkCnt();
    fields.informationLength = getInfoLen();
    fields.logicalBlocksRecorded = getLogicalBlocksRecorded();
    fields.time = m_pFormatData->getRecordingTime();
    fields.implementationId = FormatData::FI_IMPLEMENTATION_ID;
    fields.uniqueId = getUniqueId();
    fields.lengthOfAllocationDescriptors = lengthOfAllocationDescriptors;
    const bool encoded = encodeEXFE(fields, areaBytes(buffer, m_ulLength));
    KIV_ASSERT(encoded);
    // The encoder records the information length as the object size too; a kind may differ.
    const Le64 objectSize = getObjectSize();
    // Has to follow encodeEXFE, which would otherwise overwrite the value; memcpy avoids any
    // alignment demand on the buffer.
    std::memcpy(buffer + offsetof(UdfEXFEHeader, objectSize), &objectSize, sizeof objectSize);
    return true;
}

} // namespace kivutill
