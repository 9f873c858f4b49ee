// Encoders of the descriptor bodies: the field values of the Kiv card's UDF 2.50 volume.
#include "engine/base/EngineUtil.h"
#include "engine/udf/ondisk/UdfRecordCodec.h"
#include "engine/udf/ondisk/UdfStrings.h"

#include <cstdio>
#include <cstring>

namespace kivutill {

namespace {

// Copies a whole record, or nothing when it does not fit. Subtracting offset after the first test
// avoids the wrap that offset + sizeof(T) could have.
template <typename T>
bool put(const T& record, std::span<std::uint8_t> out, std::size_t offset = 0) {
    if (out.size() < offset || out.size() - offset < sizeof(T))
        return false;
    std::memcpy(out.data() + offset, &record, sizeof(T));
    return true;
}

// ICB address of a file entry: long_ad whose implementation use holds the UDF flags (0) and the
// low 32 bits of the entry's unique ID (UDF 2.50 2.3.4.3).
UdfLongAd icbAddress(std::uint32_t length, std::uint32_t block, std::uint16_t partitionReference,
                     std::uint64_t uniqueId) {
    UdfLongAd ad;
    ad.extentLength = length;
    ad.extentLocation.logicalBlockNumber = block;
    ad.extentLocation.partitionReferenceNumber = partitionReference;
    const Le32 uid = static_cast<std::uint32_t>(uniqueId & 0xFFFFFFFFu);
    // Starts at byte 2, behind the two flag bytes. Only the low half is kept: unique ID
    // 0x100000010 is recorded as 0x10.
    std::memcpy(ad.implementationUse + 2, &uid, sizeof uid);
    return ad;
}

} // namespace

bool encodeAVDP(const UdfAVDPFields& f, std::span<std::uint8_t> descriptor) {
    UdfAVDP avdp;
    avdp.mainVolumeDescriptorSequenceExtent = f.mainSequence;
    avdp.reserveVolumeDescriptorSequenceExtent = f.reserveSequence;
    // The record begins with its tag, so put covers bytes 0 to 15 as well. This is why the tag
    // must be written after the encoder has run: an earlier one would be overwritten.
    return put(avdp, descriptor);
}

std::string udfVolumeSetIdentifier(const UdfTimestamp& time, std::string_view name) {
    // The copy supplies the terminating zero that the %s conversion may look for and a string_view
    // does not promise.
    const std::string text(name.substr(0, 8));
    char buffer[17];
    // Eight digits, eight characters and the terminator fill the 17 bytes. A time value of 0x1A2B
    // with the name "KIV" gives "00001A2BKIV" followed by five spaces.
    std::snprintf(buffer, sizeof buffer, "%08X%-8.8s", static_cast<unsigned>(MakeUniqueTimeVal(time)), text.c_str());
    return buffer;
}

bool encodePVD(const UdfPVDFields& f, std::span<std::uint8_t> descriptor) {
    UdfPVD pvd;
    pvd.volumeDescriptorSequenceNumber = f.sequenceNumber;
    pvd.primaryVolumeDescriptorNumber = 0;
    SetDstring(pvd.volumeIdentifier, f.volumeIdentifier);
    // The volume set has one member: this is volume 1 of at most 1.
    pvd.volumeSequenceNumber = 1;
    pvd.maximumVolumeSequenceNumber = 1;
    pvd.interchangeLevel = 2;
    pvd.maximumInterchangeLevel = 2;
    pvd.characterSetList = 1;
    pvd.maximumCharacterSetList = 1;
    // The temporary string lives until the end of this statement, so the view stays valid during
    // the call. The same time is recorded below, which keeps the set identifier and the recording
    // date in step.
    SetDstring(pvd.volumeSetIdentifier, std::string_view(udfVolumeSetIdentifier(f.recordingTime, f.volumeSetName)));
    pvd.descriptorCharacterSet = ostaCharset();
    pvd.explanatoryCharacterSet = ostaCharset();
    pvd.applicationIdentifier = f.applicationId;
    pvd.recordingDateAndTime = f.recordingTime;
    pvd.implementationIdentifier = f.implementationId;
    return put(pvd, descriptor);
}

bool encodeIUVD(const UdfIUVDFields& f, std::span<std::uint8_t> descriptor) {
    UdfIUVD iuvd;
    iuvd.volumeDescriptorSequenceNumber = f.sequenceNumber;
    // Two identifiers that are easy to swap: lvInfoId names the kind of descriptor, while
    // implementationId goes to the separate field set below.
    iuvd.implementationIdentifier = f.lvInfoId;
    iuvd.lviCharset = ostaCharset();
    // The 128 bytes are an already encoded dstring and are copied as they stand; passing them
    // through SetDstring would encode them twice.
    std::memcpy(iuvd.logicalVolumeIdentifier, f.volumeIdentifier.data(), sizeof iuvd.logicalVolumeIdentifier);
    iuvd.implementationId = f.implementationId;
    return put(iuvd, descriptor);
}

bool encodePD(const UdfPDFields& f, std::span<std::uint8_t> descriptor) {
    // The rounding below divides by the sector size.
    if (f.sectorSize == 0)
        return false;
    // Rounds up in 64 bits: 5000 bytes with 2048-byte sectors take 3 sectors, so 6144 is recorded.
    const std::uint64_t rounded = (std::uint64_t{f.bitmapBytes} + f.sectorSize - 1) / f.sectorSize * f.sectorSize;
    // Rounding can push the length past what an extent can state, since ECMA-167 keeps the extent
    // type in the top two bits of the length field.
    if (rounded > udfExtentBytes(0xFFFFFFFFu))
        return false;
    UdfPD pd;
    pd.volumeDescriptorSequenceNumber = f.sequenceNumber;
    pd.partitionFlags = 1;  // space allocated
    pd.partitionNumber = 0;
    pd.partitionContents = f.partitionContents;
    pd.unallocatedSpaceBitmap.extentLength = static_cast<std::uint32_t>(rounded);
    pd.unallocatedSpaceBitmap.extentPosition = f.bitmapBlock;
    pd.accessType = 4;  // overwritable
    pd.partitionStartingLocation = f.partitionStart;
    pd.partitionLength = f.partitionLength;
    pd.implementationIdentifier = f.implementationId;
    return put(pd, descriptor);
}

bool encodeLVD(const UdfLVDFields& f, std::span<std::uint8_t> descriptor) {
    // The upper limit keeps twice the sector size, recorded below as the file set extent length,
    // within 32 bits.
    if (f.alignmentUnitSize == 0 || f.sectorSize == 0 || f.sectorSize > 0x7FFFFFFFu)
        return false;
    UdfLVDHeader lvd;
    lvd.volumeDescriptorSequenceNumber = f.sequenceNumber;
    lvd.descriptorCharacterSet = ostaCharset();
    std::memcpy(lvd.logicalVolumeIdentifier, f.volumeIdentifier.data(), sizeof lvd.logicalVolumeIdentifier);
    lvd.logicalBlockSize = f.sectorSize;
    lvd.domainIdentifier = f.domainId;
    // Replaces the flag byte in the record's copy only, whatever flags the caller supplied;
    // encodeFSD records its identifier unchanged.
    lvd.domainIdentifier.suffix[2] = kUdfDomainSoftWriteProtect;
    // The file set descriptor and its terminating descriptor, block 0 of the metadata partition.
    lvd.fileSetDescriptorLocation.extentLength = 2 * f.sectorSize;
    lvd.fileSetDescriptorLocation.extentLocation.logicalBlockNumber = 0;
    lvd.fileSetDescriptorLocation.extentLocation.partitionReferenceNumber = kUdfMetadataPartitionReference;
    // 6 + 64 = 70 bytes. This and the count of 2 must match the maps written at the end, because
    // decodeLVD rejects a table that its maps do not fill exactly.
    lvd.mapTableLength = sizeof(UdfType1PartitionMap) + sizeof(UdfMetadataPartitionMap);
    lvd.numberOfPartitionMaps = 2;
    lvd.implementationIdentifier = f.implementationId;
    lvd.integritySequenceExtent = f.integritySequence;

    // A map's position in the table is its partition reference number. The physical map comes
    // first as 0 and the metadata map second as 1, which is the value of
    // kUdfMetadataPartitionReference; changing the order would redirect the file set and ICB
    // addresses.
    UdfType1PartitionMap physical;
    physical.volumeSequenceNumber = 1;
    physical.partitionNumber = 0;

    UdfMetadataPartitionMap metadata;
    metadata.partitionTypeIdentifier = f.partitionTypeId;
    metadata.volumeSequenceNumber = 1;
    // The same partition number as in the physical map: the metadata partition lies inside that
    // partition, and its file locations are blocks relative to the start of it.
    metadata.partitionNumber = 0;
    metadata.metadataFileLocation = f.metadataFileBlock;
    metadata.metadataMirrorFileLocation = f.metadataMirrorBlock;
    metadata.metadataBitmapFileLocation = f.metadataBitmapBlock;
    metadata.allocationUnitSize = f.allocationUnitSize;
    metadata.alignmentUnitSize = f.alignmentUnitSize;
    metadata.flags = 1;  // duplicate metadata

    // The total is tested before the first copy, so a short buffer is left untouched rather than
    // holding a header without its maps.
    constexpr std::size_t total = sizeof lvd + sizeof physical + sizeof metadata;
    if (descriptor.size() < total)
        return false;
    return put(lvd, descriptor) && put(physical, descriptor, sizeof lvd) &&
           put(metadata, descriptor, sizeof lvd + sizeof physical);
}

bool encodeUSD(const UdfUSDFields& f, std::span<std::uint8_t> descriptor) {
    // The header and one 8-byte entry per extent: three extents need 24 + 24 = 48 bytes.
    const std::uint64_t total = sizeof(UdfUSDHeader) + std::uint64_t{sizeof(UDF_EXTENT_ADR)} * f.extents.size();
    if (total > descriptor.size())
        return false;
    UdfUSDHeader usd;
    usd.volumeDescriptorSequenceNumber = f.sequenceNumber;
    usd.numberOfAllocationDescriptors = static_cast<std::uint32_t>(f.extents.size());
    // The result can be ignored, as the test above already covers the header.
    put(usd, descriptor);
    std::memcpy(descriptor.data() + sizeof usd, f.extents.data(), f.extents.size() * sizeof(UDF_EXTENT_ADR));
    return true;
}

bool encodeLVID(const UdfLVIDFields& f, std::span<std::uint8_t> descriptor) {
    constexpr std::size_t tables = sizeof(UdfLVIDHeader);
    // Two tables with two 4-byte entries each put the implementation use 16 bytes after the
    // header.
    constexpr std::size_t implUse = tables + 4 * sizeof(Le32);
    if (descriptor.size() < implUse + kUdfLvidImplementationUseLength)
        return false;
    UdfLVIDHeader lvid;
    lvid.recordingDateAndTime = f.recordingTime;
    lvid.integrityType = f.open ? kUdfIntegrityOpen : kUdfIntegrityClose;
    lvid.uniqueId = f.uniqueId;
    lvid.numberOfPartitions = 2;
    lvid.lengthOfImplementationUse = kUdfLvidImplementationUseLength;

    // The order on the medium: both free space values, then both sizes, as decodeLVID reads them.
    const Le32 values[4] = {f.freeSpace[0], f.freeSpace[1], f.size[0], f.size[1]};

    UdfLVIDImplementationUse use;
    use.implementationId = f.implementationId;
    // Suffix byte 2 is the format-version byte, byte 3 the repair-version byte; bit 7 of the one
    // that matches the writer tells that the volume is open.
    std::uint8_t& flagged = use.implementationId.suffix[f.writtenByFormat ? 2 : 3];
    // Clearing before setting lets the same identifier serve for opening and closing, and keeps
    // the low seven bits: 0x01 becomes 0x81 when open, and 0x81 becomes 0x01 when closed. The
    // other suffix byte is recorded as supplied, including its bit 7.
    flagged = static_cast<std::uint8_t>((flagged & ~kUdfLvidOpenBit) | (f.open ? kUdfLvidOpenBit : 0));
    use.numberOfFiles = f.numberOfFiles;
    use.numberOfDirectories = f.numberOfDirectories;
    use.minimumUdfReadRevision = kUdfRevision;
    use.minimumUdfWriteRevision = kUdfRevision;
    use.maximumUdfWriteRevision = kUdfRevision;

    put(lvid, descriptor);
    std::memcpy(descriptor.data() + tables, values, sizeof values);
    put(use, descriptor, implUse);
    // Clears the rest of the 122 recorded bytes, 76 after the 46-byte fixed part, so that no old
    // buffer content ends up in the descriptor.
    std::memset(descriptor.data() + implUse + sizeof use, 0, kUdfLvidImplementationUseLength - sizeof use);
    return true;
}

bool encodeFSD(const UdfFSDFields& f, std::span<std::uint8_t> descriptor) {
    UdfFSD fsd;
    fsd.recordingDateAndTime = f.recordingTime;
    fsd.interchangeLevel = 3;
    fsd.maximumInterchangeLevel = 3;
    fsd.characterSetList = 1;
    fsd.maximumCharacterSetList = 1;
    fsd.fileSetNumber = 0;
    fsd.fileSetDescriptorNumber = 0;
    fsd.logicalVolumeIdentifierCharacterSet = ostaCharset();
    std::memcpy(fsd.logicalVolumeIdentifier, f.volumeIdentifier.data(), sizeof fsd.logicalVolumeIdentifier);
    fsd.fileSetCharacterSet = ostaCharset();
    SetDstring(fsd.fileSetIdentifier, f.fileSetIdentifier);
    // The address refers to the metadata partition, so rootBlock is counted from its start and not
    // from the physical partition.
    fsd.rootDirectoryIcb = icbAddress(f.rootLength, f.rootBlock, kUdfMetadataPartitionReference, f.rootUniqueId);
    fsd.domainIdentifier = f.domainId;
    return put(fsd, descriptor);
}

bool encodeEXFE(const UdfEXFEFields& f, std::span<std::uint8_t> descriptor) {
    // Covers the list that the caller has already placed behind the fixed part. The final put
    // writes only the first 216 bytes and leaves that list as it is.
    if (std::uint64_t{kUdfEfeDataOffset} + f.lengthOfAllocationDescriptors > descriptor.size())
        return false;
    UdfEXFEHeader efe;
    efe.icbTag.priorRecordedNumberOfDirectEntries = 0;
    // Strategy 4 with at most one entry: the ICB consists of this single direct entry.
    efe.icbTag.strategyType = 4;
    efe.icbTag.maximumNumberOfEntries = 1;
    efe.icbTag.fileType = f.fileType;
    efe.icbTag.flags = f.adType;
    // All ones in uid and gid is the UDF value for an owner or group that is not specified.
    efe.uid = 0xFFFFFFFFu;
    efe.gid = 0xFFFFFFFFu;
    efe.permissions = f.permissions;
    efe.fileLinkCount = f.linkCount;
    efe.informationLength = f.informationLength;
    efe.objectSize = f.informationLength;
    efe.logicalBlocksRecorded = f.logicalBlocksRecorded;
    efe.accessDateAndTime = f.time;
    efe.modificationDateAndTime = f.time;
    efe.creationDateAndTime = f.time;
    efe.attributeDateAndTime = f.time;
    efe.checkpoint = 1;
    efe.implementationIdentifier = f.implementationId;
    efe.uniqueId = f.uniqueId;
    // Has to stay 0 while the caller writes its descriptors at offset 216, because readers look
    // for them after the extended attributes.
    efe.lengthOfExtendedAttributes = 0;
    efe.lengthOfAllocationDescriptors = f.lengthOfAllocationDescriptors;
    return put(efe, descriptor);
}

std::uint32_t writeShortAd(std::span<std::uint8_t> out, std::uint32_t length, std::uint32_t position) {
    UdfShortAd ad;
    ad.extentLength = length;
    ad.extentPosition = position;
    // The answer is the step to the next descriptor in the list; 0 means there was no room and
    // nothing was written.
    return put(ad, out) ? sizeof ad : 0;
}

std::uint32_t writeLongAd(std::span<std::uint8_t> out, std::uint32_t length, std::uint32_t block,
                          std::uint16_t partitionReference) {
    // The block counts within the partition that partitionReference selects; a short descriptor
    // has no such field.
    UdfLongAd ad;
    ad.extentLength = length;
    ad.extentLocation.logicalBlockNumber = block;
    ad.extentLocation.partitionReferenceNumber = partitionReference;
    return put(ad, out) ? sizeof ad : 0;
}

std::uint32_t encodeFID(const UdfFIDFields& f, std::span<std::uint8_t> descriptor) {
    // The recorded length is one byte and includes the compression identifier, so 254 characters
    // give the maximum of 255. A name supplied for the parent entry does not count.
    if (!f.parent && (f.name.empty() || f.name.size() > 254))
        return 0;
    // The extra byte is the compression identifier: "abc" gives 4, and 38 + 4 = 42 is padded to a
    // descriptor of 44 bytes.
    const std::uint8_t lengthOfFileIdentifier = f.parent ? 0 : static_cast<std::uint8_t>(f.name.size() + 1);
    const std::uint32_t length = udfFidLength(lengthOfFileIdentifier);
    if (descriptor.size() < length)
        return 0;
    UdfFIDHeader fid;
    fid.fileVersionNumber = 1;
    // The parent entry gets the directory bit even when the caller left directory false.
    fid.fileCharacteristics = static_cast<std::uint8_t>((f.directory || f.parent ? kUdfFidDirectory : 0) |
                                                        (f.parent ? kUdfFidParent : 0));
    fid.lengthOfFileIdentifier = lengthOfFileIdentifier;
    fid.icb = icbAddress(f.icbLength, f.icbBlock, kUdfMetadataPartitionReference, f.uniqueId);
    fid.lengthOfImplementationUse = 0;
    put(fid, descriptor);
    const std::span<std::uint8_t> rest = descriptor.subspan(sizeof fid, length - sizeof fid);
    // Zeroes the padding as well, which could otherwise keep old bytes of a reused directory
    // buffer. It has to come before the name is stored, or it would erase it.
    std::fill(rest.begin(), rest.end(), std::uint8_t{0});
    SetDchar(rest.first(lengthOfFileIdentifier), f.name);
    return length;
}

bool encodeSBD(std::uint32_t numberOfBits, std::uint32_t numberOfBytes, std::span<std::uint8_t> descriptor) {
    // The size of the bitmap is tested first because encodeSBDHeader checks room for the header
    // alone and would write it before the bitmap was found not to fit.
    if (sizeof(UdfSBDHeader) + std::uint64_t{numberOfBytes} > descriptor.size() ||
        !encodeSBDHeader(numberOfBits, numberOfBytes, descriptor))
        return false;
    // Bits beyond numberOfBits are set too: with 9 bits in 2 bytes, bits 9 to 15 also read as
    // free, so users of the bitmap must stop at numberOfBits.
    std::memset(descriptor.data() + sizeof(UdfSBDHeader), 0xFF, numberOfBytes);
    return true;
}

bool encodeSBDHeader(std::uint32_t numberOfBits, std::uint32_t numberOfBytes, std::span<std::uint8_t> header) {
    // Tested in 64 bits so that the + 7 cannot wrap; a longer bitmap than needed is allowed.
    if (numberOfBytes < (std::uint64_t{numberOfBits} + 7) / 8)
        return false;
    UdfSBDHeader sbd;
    sbd.numberOfBits = numberOfBits;
    sbd.numberOfBytes = numberOfBytes;
    return put(sbd, header);
}

bool encodeVolumeStructure(std::string_view identifier, std::span<std::uint8_t> sector) {
    UdfVolumeStructureDescriptor vsd;
    // Exactly five characters are needed: a shorter identifier is refused, not padded, and a
    // longer one is not cut.
    if (identifier.size() != sizeof vsd.standardIdentifier)
        return false;
    vsd.structureType = 0;
    std::memcpy(vsd.standardIdentifier, identifier.data(), identifier.size());
    vsd.structureVersion = 1;
    // Needs room for the whole structure and overwrites all of it, not just the seven leading
    // bytes that decodeVolumeStructure reads. No tag is added to this kind.
    return put(vsd, sector);
}

} // namespace kivutill
