/*
 * Builds the logical volume descriptor, which ties the volume together by recording where other
 * areas lie. The make method looks up their builders in the layout and copies positions and the
 * integrity length from them, so those builders must be in the layout, with their final places,
 * before it runs. The fields are gathered first and encoded into the buffer in one step.
 */
#include "engine/udf/build/VDS_LVDDescriptorData.h"

#include "engine/udf/build/DescriptorBuilderUtil.h"
#include "engine/udf/ondisk/UdfRecordCodec.h"

namespace kivutill {

VDS_LVDDescriptorData::VDS_LVDDescriptorData(FormatData* layout, std::uint32_t location, std::uint32_t length,
                                             std::uint16_t reference, std::uint32_t sequenceNumber)
    : DescriptorData(layout, location, length, reference), m_ulVolDescSeqNum(sequenceNumber) {}

bool VDS_LVDDescriptorData::make(std::uint8_t* buffer) {
    const FormatData& layout = *m_pFormatData;
    const DescriptorDataBase& integrity = requireDescriptorData(layout, DescriptorEnum::LVID);
    const DescriptorDataBase& metadataFile = requireDescriptorData(layout, DescriptorEnum::MFFE);
    const DescriptorDataBase& metadataMirror = requireDescriptorData(layout, DescriptorEnum::MFFE_MIRROR);
    const DescriptorDataBase& metadataBitmap = requireDescriptorData(layout, DescriptorEnum::MBFE);
    // The alignment unit is recorded as a u16 (UDF 2.50 2.2.10); a layout has E in 1024-32768.
    const std::uint32_t eraseBlock = layout.getEBSize();
    // Keeps the cast to u16 below lossless: 32768 fits, while 65536 would be recorded as 0.
    KIV_ASSERT(eraseBlock != 0 && eraseBlock <= 0xFFFFu);

    UdfLVDFields fields;
    fields.sequenceNumber = m_ulVolDescSeqNum;
    fields.volumeIdentifier = FormatData::FI_VOLUME_ID;
    fields.sectorSize = layout.getPageSize();
    fields.domainId = FormatData::FI_DOMAIN_ID;
    fields.implementationId = FormatData::FI_IMPLEMENTATION_ID;
    fields.integritySequence.length = integrity.getLength();
    fields.integritySequence.location = integrity.getLocation();
    fields.partitionTypeId = FormatData::FI_PARTITION_TYPE_ID;
    // KivVolumeStatus reads the integrity location as an absolute sector, but the metadata file
    // and mirror locations as blocks counted from the partition start. They are copied
    // unconverted, so their builders must hold them in that form.
    fields.metadataFileBlock = metadataFile.getLocation();
    fields.metadataMirrorBlock = metadataMirror.getLocation();
    fields.metadataBitmapBlock = metadataBitmap.getLocation();
    fields.allocationUnitSize = layout.getMetadataAlignmentUnit();
    fields.alignmentUnitSize = static_cast<std::uint16_t>(eraseBlock);
    const bool encoded = encodeLVD(fields, areaBytes(buffer, m_ulLength));
    KIV_ASSERT(encoded);
    return true;
}

} // namespace kivutill
