#pragma once
// Recorded layouts of the ECMA-167 / UDF 2.50 descriptors the engine writes and reads. Each
// struct is the byte image of the fixed part of one descriptor (little-endian fields, no
// padding); variable parts (partition maps, allocation descriptors, identifiers, bitmaps)
// follow the fixed part in the descriptor. Field names follow ECMA-167.
#include "engine/udf/ondisk/UdfTypes.h"

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace kivutill {

// Anchor volume descriptor pointer, ECMA-167 3/10.2.
struct UdfAVDP {
    UDF_DESC_TAG tag;
    UDF_EXTENT_ADR mainVolumeDescriptorSequenceExtent;
    UDF_EXTENT_ADR reserveVolumeDescriptorSequenceExtent;
    std::uint8_t reserved[480]{};
};
static_assert(sizeof(UdfAVDP) == 512 && alignof(UdfAVDP) == 1);
static_assert(offsetof(UdfAVDP, mainVolumeDescriptorSequenceExtent) == 16);
static_assert(offsetof(UdfAVDP, reserveVolumeDescriptorSequenceExtent) == 24);

// Primary volume descriptor, ECMA-167 3/10.1.
struct UdfPVD {
    UDF_DESC_TAG tag;
    Le32 volumeDescriptorSequenceNumber;
    Le32 primaryVolumeDescriptorNumber;
    std::uint8_t volumeIdentifier[32]{};  // dstring
    Le16 volumeSequenceNumber;
    Le16 maximumVolumeSequenceNumber;
    Le16 interchangeLevel;
    Le16 maximumInterchangeLevel;
    Le32 characterSetList;
    Le32 maximumCharacterSetList;
    std::uint8_t volumeSetIdentifier[128]{};  // dstring
    UDF_CHARSET_SPEC descriptorCharacterSet;
    UDF_CHARSET_SPEC explanatoryCharacterSet;
    UDF_EXTENT_ADR volumeAbstract;
    UDF_EXTENT_ADR volumeCopyrightNotice;
    UdfEntityId applicationIdentifier;
    UdfTimestamp recordingDateAndTime;
    UdfEntityId implementationIdentifier;
    std::uint8_t implementationUse[64]{};
    Le32 predecessorVolumeDescriptorSequenceLocation;
    Le16 flags;
    std::uint8_t reserved[22]{};
};
static_assert(sizeof(UdfPVD) == 512);
static_assert(offsetof(UdfPVD, volumeIdentifier) == 24 && offsetof(UdfPVD, volumeSequenceNumber) == 56);
static_assert(offsetof(UdfPVD, characterSetList) == 64 && offsetof(UdfPVD, volumeSetIdentifier) == 72);
static_assert(offsetof(UdfPVD, descriptorCharacterSet) == 200 && offsetof(UdfPVD, explanatoryCharacterSet) == 264);
static_assert(offsetof(UdfPVD, applicationIdentifier) == 344 && offsetof(UdfPVD, recordingDateAndTime) == 376);
static_assert(offsetof(UdfPVD, implementationIdentifier) == 388 && offsetof(UdfPVD, flags) == 488);

// Implementation use volume descriptor, ECMA-167 3/10.4, with the UDF 2.50 2.2.7.2 logical
// volume information as its implementation use.
struct UdfIUVD {
    UDF_DESC_TAG tag;
    Le32 volumeDescriptorSequenceNumber;
    UdfEntityId implementationIdentifier;  // "*UDF LV Info"
    UDF_CHARSET_SPEC lviCharset;
    std::uint8_t logicalVolumeIdentifier[128]{};  // dstring
    std::uint8_t lvInfo1[36]{};
    std::uint8_t lvInfo2[36]{};
    std::uint8_t lvInfo3[36]{};
    UdfEntityId implementationId;
    std::uint8_t implementationUse[128]{};
};
static_assert(sizeof(UdfIUVD) == 512 && alignof(UdfIUVD) == 1);
static_assert(offsetof(UdfIUVD, implementationIdentifier) == 20 && offsetof(UdfIUVD, lviCharset) == 52);
static_assert(offsetof(UdfIUVD, logicalVolumeIdentifier) == 116 && offsetof(UdfIUVD, lvInfo1) == 244);
static_assert(offsetof(UdfIUVD, lvInfo3) == 316 && offsetof(UdfIUVD, implementationId) == 352);
static_assert(offsetof(UdfIUVD, implementationUse) == 384);

// Partition descriptor, ECMA-167 3/10.5, with the partition header descriptor (4/14.3) as its
// contents use.
struct UdfPD {
    UDF_DESC_TAG tag;
    Le32 volumeDescriptorSequenceNumber;
    Le16 partitionFlags;
    Le16 partitionNumber;
    UdfEntityId partitionContents;  // "+NSR03"
    UdfShortAd unallocatedSpaceTable;
    UdfShortAd unallocatedSpaceBitmap;
    UdfShortAd partitionIntegrityTable;
    UdfShortAd freedSpaceTable;
    UdfShortAd freedSpaceBitmap;
    std::uint8_t partitionHeaderReserved[88]{};
    Le32 accessType;
    Le32 partitionStartingLocation;
    Le32 partitionLength;
    UdfEntityId implementationIdentifier;
    std::uint8_t implementationUse[128]{};
    std::uint8_t reserved[156]{};
};
static_assert(sizeof(UdfPD) == 512 && alignof(UdfPD) == 1);
static_assert(offsetof(UdfPD, partitionContents) == 24 && offsetof(UdfPD, unallocatedSpaceTable) == 56);
static_assert(offsetof(UdfPD, unallocatedSpaceBitmap) == 64 && offsetof(UdfPD, freedSpaceBitmap) == 88);
static_assert(offsetof(UdfPD, accessType) == 184 && offsetof(UdfPD, partitionStartingLocation) == 188);
static_assert(offsetof(UdfPD, partitionLength) == 192 && offsetof(UdfPD, implementationIdentifier) == 196);

// Logical volume descriptor, ECMA-167 3/10.6, fixed part; the partition maps follow at 440.
struct UdfLVDHeader {
    UDF_DESC_TAG tag;
    Le32 volumeDescriptorSequenceNumber;
    UDF_CHARSET_SPEC descriptorCharacterSet;
    std::uint8_t logicalVolumeIdentifier[128]{};  // dstring
    Le32 logicalBlockSize;
    UdfEntityId domainIdentifier;
    UdfLongAd fileSetDescriptorLocation;  // logical volume contents use (UDF 2.2.4.4)
    Le32 mapTableLength;
    Le32 numberOfPartitionMaps;
    UdfEntityId implementationIdentifier;
    std::uint8_t implementationUse[128]{};
    UDF_EXTENT_ADR integritySequenceExtent;
};
static_assert(sizeof(UdfLVDHeader) == 440 && alignof(UdfLVDHeader) == 1);
static_assert(offsetof(UdfLVDHeader, descriptorCharacterSet) == 20);
static_assert(offsetof(UdfLVDHeader, logicalVolumeIdentifier) == 84 && offsetof(UdfLVDHeader, logicalBlockSize) == 212);
static_assert(offsetof(UdfLVDHeader, domainIdentifier) == 216);
static_assert(offsetof(UdfLVDHeader, fileSetDescriptorLocation) == 248);
static_assert(offsetof(UdfLVDHeader, mapTableLength) == 264 && offsetof(UdfLVDHeader, numberOfPartitionMaps) == 268);
static_assert(offsetof(UdfLVDHeader, implementationIdentifier) == 272);
static_assert(offsetof(UdfLVDHeader, integritySequenceExtent) == 432);

// Type 1 partition map, ECMA-167 3/10.7.2.
struct UdfType1PartitionMap {
    std::uint8_t partitionMapType = 1;
    std::uint8_t partitionMapLength = 6;
    Le16 volumeSequenceNumber;
    Le16 partitionNumber;
};
static_assert(sizeof(UdfType1PartitionMap) == 6 && alignof(UdfType1PartitionMap) == 1);

// Type 2 partition map in the metadata partition form of UDF 2.50 2.2.10 (64 bytes). Other
// type 2 maps share the first 36 bytes (type, length, reserved, partition type identifier).
struct UdfMetadataPartitionMap {
    std::uint8_t partitionMapType = 2;
    std::uint8_t partitionMapLength = 64;
    std::uint8_t reserved1[2]{};
    UdfEntityId partitionTypeIdentifier;  // "*UDF Metadata Partition"
    Le16 volumeSequenceNumber;
    Le16 partitionNumber;
    Le32 metadataFileLocation;
    Le32 metadataMirrorFileLocation;
    Le32 metadataBitmapFileLocation;
    Le32 allocationUnitSize;
    Le16 alignmentUnitSize;
    std::uint8_t flags = 0;  // bit 0: duplicate metadata
    std::uint8_t reserved2[5]{};
};
static_assert(sizeof(UdfMetadataPartitionMap) == 64 && alignof(UdfMetadataPartitionMap) == 1);
static_assert(offsetof(UdfMetadataPartitionMap, partitionTypeIdentifier) == 4);
static_assert(offsetof(UdfMetadataPartitionMap, volumeSequenceNumber) == 36);
static_assert(offsetof(UdfMetadataPartitionMap, metadataFileLocation) == 40);
static_assert(offsetof(UdfMetadataPartitionMap, allocationUnitSize) == 52);
static_assert(offsetof(UdfMetadataPartitionMap, alignmentUnitSize) == 56 && offsetof(UdfMetadataPartitionMap, flags) == 58);

// Unallocated space descriptor, ECMA-167 3/10.8, fixed part; extent_ad entries follow at 24.
struct UdfUSDHeader {
    UDF_DESC_TAG tag;
    Le32 volumeDescriptorSequenceNumber;
    Le32 numberOfAllocationDescriptors;
};
static_assert(sizeof(UdfUSDHeader) == 24 && alignof(UdfUSDHeader) == 1);

// Terminating descriptor, ECMA-167 3/10.9 and 4/14.2.
struct UdfTD {
    UDF_DESC_TAG tag;
    std::uint8_t reserved[496]{};
};
static_assert(sizeof(UdfTD) == 512 && alignof(UdfTD) == 1);

// Logical volume integrity descriptor, ECMA-167 3/10.10, fixed part; the free space table and
// size table (u32 per partition each) and the implementation use follow at 80.
struct UdfLVIDHeader {
    UDF_DESC_TAG tag;
    UdfTimestamp recordingDateAndTime;
    Le32 integrityType;  // 0 open, 1 close
    UDF_EXTENT_ADR nextIntegrityExtent;
    Le64 uniqueId;  // logical volume header descriptor (4/14.15)
    std::uint8_t logicalVolumeHeaderReserved[24]{};
    Le32 numberOfPartitions;
    Le32 lengthOfImplementationUse;
};
static_assert(sizeof(UdfLVIDHeader) == 80);
static_assert(offsetof(UdfLVIDHeader, recordingDateAndTime) == 16 && offsetof(UdfLVIDHeader, integrityType) == 28);
static_assert(offsetof(UdfLVIDHeader, nextIntegrityExtent) == 32 && offsetof(UdfLVIDHeader, uniqueId) == 40);
static_assert(offsetof(UdfLVIDHeader, numberOfPartitions) == 72);
static_assert(offsetof(UdfLVIDHeader, lengthOfImplementationUse) == 76);

inline constexpr std::uint32_t kUdfIntegrityOpen = 0;
inline constexpr std::uint32_t kUdfIntegrityClose = 1;

// Implementation use of the integrity descriptor, UDF 2.50 2.2.6.4 (fixed part, 46 bytes).
struct UdfLVIDImplementationUse {
    UdfEntityId implementationId;
    Le32 numberOfFiles;
    Le32 numberOfDirectories;
    Le16 minimumUdfReadRevision;
    Le16 minimumUdfWriteRevision;
    Le16 maximumUdfWriteRevision;
};
static_assert(sizeof(UdfLVIDImplementationUse) == 46 && alignof(UdfLVIDImplementationUse) == 1);
static_assert(offsetof(UdfLVIDImplementationUse, numberOfFiles) == 32);
static_assert(offsetof(UdfLVIDImplementationUse, minimumUdfReadRevision) == 40);

// File set descriptor, ECMA-167 4/14.1.
struct UdfFSD {
    UDF_DESC_TAG tag;
    UdfTimestamp recordingDateAndTime;
    Le16 interchangeLevel;
    Le16 maximumInterchangeLevel;
    Le32 characterSetList;
    Le32 maximumCharacterSetList;
    Le32 fileSetNumber;
    Le32 fileSetDescriptorNumber;
    UDF_CHARSET_SPEC logicalVolumeIdentifierCharacterSet;
    std::uint8_t logicalVolumeIdentifier[128]{};  // dstring
    UDF_CHARSET_SPEC fileSetCharacterSet;
    std::uint8_t fileSetIdentifier[32]{};        // dstring
    std::uint8_t copyrightFileIdentifier[32]{};  // dstring
    std::uint8_t abstractFileIdentifier[32]{};   // dstring
    UdfLongAd rootDirectoryIcb;
    UdfEntityId domainIdentifier;
    UdfLongAd nextExtent;
    UdfLongAd systemStreamDirectoryIcb;
    std::uint8_t reserved[32]{};
};
static_assert(sizeof(UdfFSD) == 512);
static_assert(offsetof(UdfFSD, recordingDateAndTime) == 16 && offsetof(UdfFSD, interchangeLevel) == 28);
static_assert(offsetof(UdfFSD, fileSetNumber) == 40 && offsetof(UdfFSD, logicalVolumeIdentifierCharacterSet) == 48);
static_assert(offsetof(UdfFSD, logicalVolumeIdentifier) == 112 && offsetof(UdfFSD, fileSetCharacterSet) == 240);
static_assert(offsetof(UdfFSD, fileSetIdentifier) == 304 && offsetof(UdfFSD, copyrightFileIdentifier) == 336);
static_assert(offsetof(UdfFSD, abstractFileIdentifier) == 368 && offsetof(UdfFSD, rootDirectoryIcb) == 400);
static_assert(offsetof(UdfFSD, domainIdentifier) == 416 && offsetof(UdfFSD, nextExtent) == 448);
static_assert(offsetof(UdfFSD, systemStreamDirectoryIcb) == 464 && offsetof(UdfFSD, reserved) == 480);

// File identifier descriptor, ECMA-167 4/14.4, fixed part; implementation use (L_IU bytes),
// file identifier (L_FI bytes) and zero padding to a multiple of 4 follow at 38.
struct UdfFIDHeader {
    UDF_DESC_TAG tag;
    Le16 fileVersionNumber;
    std::uint8_t fileCharacteristics = 0;
    std::uint8_t lengthOfFileIdentifier = 0;
    UdfLongAd icb;
    Le16 lengthOfImplementationUse;
};
static_assert(sizeof(UdfFIDHeader) == 38 && alignof(UdfFIDHeader) == 1);
static_assert(offsetof(UdfFIDHeader, fileCharacteristics) == 18 && offsetof(UdfFIDHeader, icb) == 20);
static_assert(offsetof(UdfFIDHeader, lengthOfImplementationUse) == 36);

// File characteristics bits (ECMA-167 4/14.4.3).
inline constexpr std::uint8_t kUdfFidHidden = 0x01;
inline constexpr std::uint8_t kUdfFidDirectory = 0x02;
inline constexpr std::uint8_t kUdfFidDeleted = 0x04;
inline constexpr std::uint8_t kUdfFidParent = 0x08;

// Allocation extent descriptor, ECMA-167 4/14.5, fixed part; descriptors follow at 24.
struct UdfAEDHeader {
    UDF_DESC_TAG tag;
    Le32 previousAllocationExtentLocation;
    Le32 lengthOfAllocationDescriptors;
};
static_assert(sizeof(UdfAEDHeader) == 24 && alignof(UdfAEDHeader) == 1);

// Space bitmap descriptor, ECMA-167 4/14.12, fixed part; the bitmap follows at 24.
struct UdfSBDHeader {
    UDF_DESC_TAG tag;
    Le32 numberOfBits;
    Le32 numberOfBytes;
};
static_assert(sizeof(UdfSBDHeader) == 24 && alignof(UdfSBDHeader) == 1);

// ICB tag, ECMA-167 4/14.6 (20 bytes).
struct UdfICBTag {
    Le32 priorRecordedNumberOfDirectEntries;
    Le16 strategyType;
    std::uint8_t strategyParameter[2]{};
    Le16 maximumNumberOfEntries;
    std::uint8_t reserved = 0;
    std::uint8_t fileType = 0;
    UdfLbAddr parentIcbLocation;
    Le16 flags;  // bits 0-2: allocation descriptor type
};
static_assert(sizeof(UdfICBTag) == 20 && alignof(UdfICBTag) == 1);
static_assert(offsetof(UdfICBTag, fileType) == 11 && offsetof(UdfICBTag, flags) == 18);

// Allocation descriptor types of the ICB tag flags (ECMA-167 4/14.6.8).
inline constexpr std::uint16_t kUdfAdShort = 0;
inline constexpr std::uint16_t kUdfAdLong = 1;
inline constexpr std::uint16_t kUdfAdExtended = 2;
inline constexpr std::uint16_t kUdfAdEmbedded = 3;

// Extended file entry, ECMA-167 4/14.17, fixed part; extended attributes (L_EA bytes) and
// allocation descriptors (L_AD bytes) follow at 216.
struct UdfEXFEHeader {
    UDF_DESC_TAG tag;
    UdfICBTag icbTag;
    Le32 uid;
    Le32 gid;
    Le32 permissions;
    Le16 fileLinkCount;
    std::uint8_t recordFormat = 0;
    std::uint8_t recordDisplayAttributes = 0;
    Le32 recordLength;
    Le64 informationLength;
    Le64 objectSize;
    Le64 logicalBlocksRecorded;
    UdfTimestamp accessDateAndTime;
    UdfTimestamp modificationDateAndTime;
    UdfTimestamp creationDateAndTime;
    UdfTimestamp attributeDateAndTime;
    Le32 checkpoint;
    Le32 reserved;
    UdfLongAd extendedAttributeIcb;
    UdfLongAd streamDirectoryIcb;
    UdfEntityId implementationIdentifier;
    Le64 uniqueId;
    Le32 lengthOfExtendedAttributes;
    Le32 lengthOfAllocationDescriptors;
};
static_assert(sizeof(UdfEXFEHeader) == 216);
static_assert(offsetof(UdfEXFEHeader, icbTag) == 16 && offsetof(UdfEXFEHeader, uid) == 36);
static_assert(offsetof(UdfEXFEHeader, permissions) == 44 && offsetof(UdfEXFEHeader, fileLinkCount) == 48);
static_assert(offsetof(UdfEXFEHeader, informationLength) == 56 && offsetof(UdfEXFEHeader, objectSize) == 64);
static_assert(offsetof(UdfEXFEHeader, logicalBlocksRecorded) == 72);
static_assert(offsetof(UdfEXFEHeader, accessDateAndTime) == 80 && offsetof(UdfEXFEHeader, attributeDateAndTime) == 116);
static_assert(offsetof(UdfEXFEHeader, checkpoint) == 128 && offsetof(UdfEXFEHeader, extendedAttributeIcb) == 136);
static_assert(offsetof(UdfEXFEHeader, streamDirectoryIcb) == 152);
static_assert(offsetof(UdfEXFEHeader, implementationIdentifier) == 168 && offsetof(UdfEXFEHeader, uniqueId) == 200);
static_assert(offsetof(UdfEXFEHeader, lengthOfExtendedAttributes) == 208);
static_assert(offsetof(UdfEXFEHeader, lengthOfAllocationDescriptors) == 212);

// Volume structure descriptor of the volume recognition sequence, ECMA-167 2/9.1 (one
// 2048-byte sector).
struct UdfVolumeStructureDescriptor {
    std::uint8_t structureType = 0;
    std::uint8_t standardIdentifier[5]{};
    std::uint8_t structureVersion = 0;
    std::uint8_t structureData[2041]{};
};
static_assert(sizeof(UdfVolumeStructureDescriptor) == 2048 && alignof(UdfVolumeStructureDescriptor) == 1);

static_assert(std::is_trivially_copyable_v<UdfPVD> && std::is_trivially_copyable_v<UdfEXFEHeader>);

} // namespace kivutill
