// Byte-exact descriptors of every record family, written from the ECMA-167 / UDF 2.50 field
// tables, and their decode round trips. Geometry of the examples: 2048-byte sectors, erase
// block 4096 sectors, partition 31252480 sectors from sector 4096.
#include "engine/support/UdfRecordsTestSupport.h"

#include "engine/udf/ondisk/DescriptorKinds.h"
#include "engine/udf/ondisk/UdfEntityId.h"
#include "engine/udf/ondisk/UdfRecordCodec.h"
#include "engine/udf/ondisk/UdfStrings.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace kivutill;
using udfrecordstest::Bytes;
using udfrecordstest::makeTag;
using udfrecordstest::testStamp;
using udfrecordstest::Writer;

namespace {

// Fills field structures, encodes them into a buffer, adds the tag and compares the whole buffer
// with one composed by hand. The expected bytes come from a Writer that is given literal offsets,
// so a wrong offset in an encoder cannot cancel itself out; the decoder then reads the encoder's
// bytes back. The order matters: data behind a fixed part first, then the encoder, and the tag
// last because its CRC covers the rest. The final test covers input that the encoders must refuse.
constexpr std::uint32_t kSector = 2048;

// Builds the identifier through the suffix helper, while implementationIdAt writes the same suffix
// as literal bytes. Comparing the two checks the helper as well.
UdfEntityId implementationId() {
    return makeEntityId("*Tavo QUELN RBTQ", udfImplementationSuffix(3, 1, {0, 0, 0, 0x11, 0x88, 0x01}));
}
// The identifier takes 32 bytes with its suffix in the last 8, so byte2 and byte3 land at at + 26
// and at + 27. They are parameters because encodeLVID sets bits there; the other descriptors keep
// them at 0.
Writer& implementationIdAt(Writer& w, std::size_t at, unsigned byte2 = 0, unsigned byte3 = 0) {
    return w.regid(at, "*Tavo QUELN RBTQ", {3, 1, byte2, byte3, 0, 0x11, 0x88, 0x01});
}
UdfEntityId applicationId() { return makeEntityId("*Tavo TESTCARD", {0x40, 0, 0x40, 0}); }
UdfDstring128 volumeId() {
    UdfDstring128 id{};
    SetDstring(id, std::string_view("CARD"));
    return id;
}

// Compares raw memory, so it also covers reserved fields that no named check looks at.
bool sameBytes(const void* a, const void* b, std::size_t n) { return std::memcmp(a, b, n) == 0; }

TEST(UdfVolumeDescriptorsTest, AnchorPointer) {
    Bytes actual(kSector, 0);
    // Extents are given as length, then location. 65536 bytes are 32 sectors, so the first
    // sequence covers sectors 257 to 288.
    ASSERT_TRUE(encodeAVDP({{65536, 257}, {65536, 31262464}}, actual));
    ASSERT_TRUE(makeTag<AVDPDescriptor>(actual, 1, 256));

    Writer expected(kSector);
    // The arguments of seal are the tag identifier, serial number, location and CRC length. 496 is
    // a 512-byte descriptor without its 16-byte tag.
    expected.u32(16, 65536).u32(20, 257).u32(24, 65536).u32(28, 31262464).seal(2, 1, 256, 496);
    EXPECT_BYTES_EQ(actual, expected.bytes);

    const auto avdp = decodeAVDP(actual);
    ASSERT_TRUE(avdp);
    EXPECT_EQ(avdp->mainVolumeDescriptorSequenceExtent.location, 257u);
    EXPECT_EQ(avdp->reserveVolumeDescriptorSequenceExtent.location, 31262464u);
    EXPECT_EQ(avdp->tag.tagLocation, 256u);
    // The decoded structure has the recorded layout, byte for byte, including the tag. A member
    // added or reordered in UdfAVDP would break this.
    EXPECT_TRUE(sameBytes(&*avdp, actual.data(), sizeof(UdfAVDP)));
}

TEST(UdfVolumeDescriptorsTest, PrimaryVolumeDescriptor) {
    UdfPVDFields f;
    f.sequenceNumber = 0;
    f.volumeIdentifier = "Tavo QUELN";
    // The trailing spaces belong to the name and must survive into the recorded string.
    f.volumeSetName = "QUELN   ";
    f.applicationId = applicationId();
    f.recordingTime = testStamp();
    f.implementationId = implementationId();
    Bytes actual(kSector, 0);
    ASSERT_TRUE(encodePVD(f, actual));
    ASSERT_TRUE(makeTag<PVDDescriptor>(actual, 1, 257));

    Writer expected(kSector);
    expected.dstring8(24, 32, "Tavo QUELN").u16(56, 1).u16(58, 1).u16(60, 2).u16(62, 2).u32(64, 1).u32(68, 1);
    // The encoder puts eight characters in front of the name it was given, so the recorded set
    // identifier is longer than volumeSetName.
    expected.dstring8(72, 128, "583F645CQUELN   ").osta(200).osta(264);
    expected.regid(344, "*Tavo TESTCARD", {0x40, 0, 0x40, 0}).stamp(376);
    implementationIdAt(expected, 388).seal(1, 1, 257, 496);
    EXPECT_BYTES_EQ(actual, expected.bytes);

    const auto pvd = decodePVD(actual);
    ASSERT_TRUE(pvd);
    EXPECT_EQ(decodeDstring(pvd->volumeIdentifier), u"Tavo QUELN");
    EXPECT_EQ(pvd->recordingDateAndTime.year, 2024);
    EXPECT_EQ(pvd->interchangeLevel, 2);
    EXPECT_TRUE(isOstaCharset(pvd->descriptorCharacterSet));
}

TEST(UdfVolumeDescriptorsTest, ImplementationUseVolumeDescriptor) {
    UdfIUVDFields f;
    // The revision ends up as the bytes 0x50, 0x02, that is 0x0250 with the low byte first.
    f.lvInfoId = makeEntityId(kUdfLvInfoIdentifier, udfIdentifierSuffix(kUdfRevision, 3, 1));
    f.volumeIdentifier = volumeId();
    f.implementationId = implementationId();
    Bytes actual(kSector, 0);
    ASSERT_TRUE(encodeIUVD(f, actual));
    ASSERT_TRUE(makeTag<IUVDDescriptor>(actual, 1, 258));

    Writer expected(kSector);
    expected.u32(16, 1).regid(20, "*UDF LV Info", {0x50, 0x02, 3, 1}).osta(52).dstring8(116, 128, "CARD");
    implementationIdAt(expected, 352).seal(4, 1, 258, 496);
    EXPECT_BYTES_EQ(actual, expected.bytes);

    const auto iuvd = decodeIUVD(actual);
    ASSERT_TRUE(iuvd);
    EXPECT_EQ(decodeDstring(iuvd->logicalVolumeIdentifier), u"CARD");
    EXPECT_EQ(entityIdText(iuvd->implementationIdentifier), "*UDF LV Info");
}

TEST(UdfVolumeDescriptorsTest, PartitionDescriptor) {
    UdfPDFields f;
    f.partitionContents = makeEntityId(kUdfNsr03Identifier);
    // The value is the 24-byte bitmap header plus one bit for each sector of the partition: 24 +
    // 31252480 / 8 = 3906584. That is a little over 1907 sectors, hence 1908.
    f.bitmapBytes = 3906584;  // recorded rounded up to 1908 sectors
    f.bitmapBlock = 0;
    f.sectorSize = kSector;
    f.partitionStart = 4096;
    f.partitionLength = 31252480;
    f.implementationId = implementationId();
    Bytes actual(kSector, 0);
    ASSERT_TRUE(encodePD(f, actual));
    ASSERT_TRUE(makeTag<PDDescriptor>(actual, 1, 259));

    Writer expected(kSector);
    expected.u32(16, 2).u16(20, 1).u16(22, 0).regid(24, "+NSR03", {}).u32(64, 1908 * 2048).u32(68, 0);
    expected.u32(184, 4).u32(188, 4096).u32(192, 31252480);
    implementationIdAt(expected, 196).seal(5, 1, 259, 496);
    EXPECT_BYTES_EQ(actual, expected.bytes);

    const auto pd = decodePD(actual);
    ASSERT_TRUE(pd);
    EXPECT_EQ(pd->unallocatedSpaceBitmap.extentLength, 1908u * 2048u);
    EXPECT_EQ(pd->partitionLength, 31252480u);
}

// Shared by the byte-exact test and the refusal test, which changes one field of it at a time.
UdfLVDFields lvdFields() {
    UdfLVDFields f;
    f.volumeIdentifier = volumeId();
    f.sectorSize = kSector;
    // Passes 0 as the domain flags. The soft write-protect bit expected in the descriptor is thus
    // added by encodeLVD and does not come from here.
    f.domainId = makeEntityId(kUdfDomainIdentifier, udfDomainSuffix(kUdfRevision, 0));
    f.implementationId = implementationId();
    f.integritySequence = {4 * kSector, 384};
    f.partitionTypeId = makeEntityId(kUdfMetadataPartitionIdentifier, udfIdentifierSuffix(kUdfRevision, 3, 1));
    // The three file locations are blocks within the partition. The metadata file entries tested
    // further down are tagged with these same numbers.
    f.metadataFileBlock = 4096;
    f.metadataMirrorBlock = 12288;
    f.metadataBitmapBlock = 4097;
    f.allocationUnitSize = 4096;
    f.alignmentUnitSize = 4096;
    return f;
}

TEST(UdfVolumeDescriptorsTest, LogicalVolumeDescriptorWithMetadataPartitionMap) {
    Bytes actual(kSector, 0);
    ASSERT_TRUE(encodeLVD(lvdFields(), actual));
    ASSERT_TRUE(makeTag<LVDDescriptor>(actual, 1, 260));

    Writer expected(kSector);
    expected.u32(16, 3).osta(20).dstring8(84, 128, "CARD").u32(212, 2048);
    expected.regid(216, "*OSTA UDF Compliant", {0x50, 0x02, 0x02});  // soft write-protect at 242
    // 70 is the length of the map table: 6 bytes for the type 1 map and 64 for the metadata map.
    // The 2 behind it counts the maps.
    expected.u32(248, 4096).u32(252, 0).u16(256, 1).u32(264, 70).u32(268, 2);
    implementationIdAt(expected, 272).u32(432, 8192).u32(436, 384);
    expected.raw(440, {1, 6, 1, 0, 0, 0});
    // The second map follows the first without a gap, at 440 + 6 = 446.
    expected.raw(446, {2, 64, 0, 0}).regid(450, "*UDF Metadata Partition", {0x50, 0x02, 3, 1});
    expected.u16(482, 1).u16(484, 0).u32(486, 4096).u32(490, 12288).u32(494, 4097).u32(498, 4096);
    // The CRC stops at the end of the maps, not at the end of the sector: 440 + 70 - 16 = 494.
    expected.u16(502, 4096).u8(504, 1).seal(6, 1, 260, 494);
    EXPECT_BYTES_EQ(actual, expected.bytes);

    const auto lvd = decodeLVD(actual);
    ASSERT_TRUE(lvd);
    ASSERT_EQ(lvd->maps.size(), 2u);
    EXPECT_EQ(lvd->maps[0].type, 1);
    EXPECT_EQ(lvd->maps[1].type, 2);
    EXPECT_EQ(entityIdText(lvd->maps[1].type2.partitionTypeIdentifier), "*UDF Metadata Partition");
    EXPECT_EQ(lvd->maps[1].type2.metadataMirrorFileLocation, 12288u);
    // The file set is addressed through the second map, so its partition reference is 1, an index
    // into the map table, while both maps name partition number 0.
    EXPECT_EQ(lvd->header.fileSetDescriptorLocation.extentLocation.partitionReferenceNumber, 1);
    EXPECT_EQ(lvd->header.domainIdentifier.suffix[2], kUdfDomainSoftWriteProtect);
}

TEST(UdfVolumeDescriptorsTest, UnallocatedSpaceDescriptor) {
    // The five free extents of the example volume (first sector, sectors).
    const std::uint32_t runs[5][2] = {
        {20, 236}, {289, 95}, {388, 3708}, {31256576, 5887}, {31262496, 223}};
    UdfUSDFields f;
    Writer expected(kSector);
    expected.u32(16, 4).u32(20, 5);
    for (std::size_t i = 0; i < 5; ++i) {
        // The table gives the first sector and a count, whereas an extent holds a length in bytes
        // and then its location, so the two values change places and the count is scaled.
        f.extents.push_back({runs[i][1] * kSector, runs[i][0]});
        expected.u32(24 + 8 * i, runs[i][1] * kSector).u32(28 + 8 * i, runs[i][0]);
    }
    // 8 bytes of sequence number and count plus 5 extents of 8 bytes give 48.
    expected.seal(7, 1, 261, 48);
    Bytes actual(kSector, 0);
    ASSERT_TRUE(encodeUSD(f, actual));
    ASSERT_TRUE(makeTag<USDDescriptor>(actual, 1, 261));
    EXPECT_BYTES_EQ(actual, expected.bytes);

    const auto usd = decodeUSD(actual);
    ASSERT_TRUE(usd);
    ASSERT_EQ(usd->extents.size(), 5u);
    EXPECT_EQ(usd->extents[3].location, 31256576u);
    EXPECT_EQ(usd->extents[3].length, 5887u * kSector);
}

// The integrity type is 0 while open and 1 when closed. An open descriptor also carries a mark in
// the implementation suffix, the top bit of byte 2 for a format and of byte 3 for a repair, so a
// reader can tell which operation was interrupted.
TEST(UdfIntegrityDescriptorTest, OpenAndCloseByFormatAndRepair) {
    struct Case {
        const char* name;
        bool open;
        bool byFormat;
        unsigned integrityType;
        unsigned byte122;  // implementation suffix byte 2
        unsigned byte123;  // implementation suffix byte 3
    };
    const Case cases[] = {
        {"format, being written", true, true, 0, 0x80, 0},
        {"format, finished", false, true, 1, 0, 0},
        {"repair, being written", true, false, 0, 0, 0x80},
        {"repair, finished", false, false, 1, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UdfLVIDFields f;
        f.recordingTime = testStamp();
        f.open = c.open;
        f.writtenByFormat = c.byFormat;
        f.uniqueId = 16;
        // The first entry belongs to the main partition, the second to the metadata partition, in
        // the order of the partition maps.
        f.freeSpace = {31242236, 4093};
        f.size = {31252480, 4096};
        f.implementationId = implementationId();
        f.numberOfFiles = 0;
        f.numberOfDirectories = 1;
        Bytes actual(kSector, 0);
        ASSERT_TRUE(encodeLVID(f, actual));
        ASSERT_TRUE(makeTag<LVIDDescriptor>(actual, 1, 384));

        Writer expected(kSector);
        // The 2 at offset 72 is the number of partitions. Each of the two tables then takes 8
        // bytes from offset 80, which puts the implementation use at 96; its recorded length is
        // 122.
        expected.stamp(16).u32(28, c.integrityType).u64(40, 16).u32(72, 2).u32(76, 122);
        expected.u32(80, 31242236).u32(84, 4093).u32(88, 31252480).u32(92, 4096);
        // Suffix bytes 2 and 3 are at 96 + 24 + 2 = 122 and 123, which is where the case fields
        // get their names.
        implementationIdAt(expected, 96, c.byte122, c.byte123).u32(128, 0).u32(132, 1);
        // The CRC reaches the end of the implementation use: 96 + 122 - 16 = 202.
        expected.u16(136, 0x0250).u16(138, 0x0250).u16(140, 0x0250).seal(9, 1, 384, 202);
        EXPECT_BYTES_EQ(actual, expected.bytes);

        const auto lvid = decodeLVID(actual);
        ASSERT_TRUE(lvid);
        EXPECT_EQ(lvid->freeSpaceTable, (std::vector<std::uint32_t>{31242236, 4093}));
        EXPECT_EQ(lvid->sizeTable, (std::vector<std::uint32_t>{31252480, 4096}));
        ASSERT_TRUE(lvid->udfImplementationUse);
        EXPECT_EQ(lvid->udfImplementationUse->numberOfDirectories, 1u);
        EXPECT_EQ(lvid->implementationUse.size(), 122u);
    }
}

// The suffix starts with bits already set, to show that the encoder changes one bit and does not
// overwrite the byte. Closing turns 0x85 into 0x05. Opening for a repair leaves 0x85 as it is and
// turns 0x7F into 0xFF.
TEST(UdfIntegrityDescriptorTest, OpenBitKeepsTheOtherBitsOfTheSuffixByte) {
    UdfLVIDFields f;
    f.implementationId = makeEntityId("*Tavo QUELN RBTQ", {3, 1, 0x85, 0x7F});
    f.open = false;
    Bytes closed(kSector, 0);
    ASSERT_TRUE(encodeLVID(f, closed));
    EXPECT_EQ(closed[122], 0x05);
    EXPECT_EQ(closed[123], 0x7F);
    f.writtenByFormat = false;
    f.open = true;
    // A second cleared buffer, so that nothing recorded by the first encode can make the checks
    // below pass.
    Bytes open(kSector, 0);
    ASSERT_TRUE(encodeLVID(f, open));
    EXPECT_EQ(open[122], 0x85);
    EXPECT_EQ(open[123], 0xFF);
}

TEST(UdfFileSetDescriptorTest, FileSetDescriptor) {
    UdfFSDFields f;
    f.recordingTime = testStamp();
    f.volumeIdentifier = volumeId();
    f.fileSetIdentifier = "QUELN";
    f.rootLength = kSector;
    f.rootBlock = 2;
    f.rootUniqueId = 0;
    f.domainId = makeEntityId(kUdfDomainIdentifier, udfDomainSuffix(kUdfRevision, 0));
    Bytes actual(kSector, 0);
    ASSERT_TRUE(encodeFSD(f, actual));
    ASSERT_TRUE(makeTag<FSDDescriptor>(actual, 1, 0));

    Writer expected(kSector);
    expected.stamp(16).u16(28, 3).u16(30, 3).u32(32, 1).u32(36, 1).osta(48).dstring8(112, 128, "CARD").osta(240);
    // The root entry is recorded as a long descriptor: length 2048, block 2, and partition
    // reference 1, the metadata map.
    expected.dstring8(304, 32, "QUELN").u32(400, 2048).u32(404, 2).u16(408, 1);
    // The third suffix byte stays 0 here: unlike encodeLVD, encodeFSD does not add the soft
    // write-protect bit.
    expected.regid(416, "*OSTA UDF Compliant", {0x50, 0x02}).seal(256, 1, 0, 496);
    EXPECT_BYTES_EQ(actual, expected.bytes);

    const auto fsd = decodeFSD(actual);
    ASSERT_TRUE(fsd);
    EXPECT_EQ(fsd->rootDirectoryIcb.extentLocation.logicalBlockNumber, 2u);
    EXPECT_EQ(decodeDstring(fsd->fileSetIdentifier), u"QUELN");
}

// Describes a file whose body is one extent. The caller has to write that short descriptor into
// the data area itself; this function just announces its 8 bytes.
UdfEXFEFields metadataEntry(std::uint8_t fileType, std::uint32_t bodyBytes) {
    UdfEXFEFields f;
    f.fileType = fileType;
    f.adType = kUdfAdShort;
    f.permissions = 0x7FFF;
    f.linkCount = 0;
    f.informationLength = bodyBytes;
    // Rounds up to whole blocks: 536 bytes count as (536 + 2047) / 2048 = 1 block.
    f.logicalBlocksRecorded = (bodyBytes + kSector - 1) / kSector;
    f.time = testStamp();
    f.implementationId = implementationId();
    f.uniqueId = 0;
    f.lengthOfAllocationDescriptors = 8;
    return f;
}

// The fixed part of an extended file entry as the field table gives it.
Writer& efeFixedPart(Writer& w, unsigned fileType, unsigned flags, unsigned permissions, unsigned links,
                     std::uint64_t length, std::uint64_t blocks, std::uint64_t uniqueId, std::uint32_t adLength) {
    // The low bits of the flags at offset 34 give the form of the allocation descriptors: 0 for
    // short, 1 for long and 3 for data embedded in the entry.
    w.u32(16, 0).u16(20, 4).u16(22, 0).u16(24, 1).u8(27, fileType).u16(34, flags);
    w.u32(36, 0xFFFFFFFF).u32(40, 0xFFFFFFFF).u32(44, permissions).u16(48, links);
    // The length is recorded twice, as information length and as object size, which are equal for
    // files without further streams.
    w.u64(56, length).u64(64, length).u64(72, blocks);
    w.stamp(80).stamp(92).stamp(104).stamp(116).u32(128, 1);
    implementationIdAt(w, 168).u64(200, uniqueId).u32(208, 0).u32(212, adLength);
    return w;
}

TEST(UdfFileEntryTest, MetadataFileEntries) {
    struct Case {
        const char* name;
        std::uint8_t fileType;
        std::uint32_t bodyBytes;
        std::uint32_t bodyBlock;
        std::uint32_t location;
    };
    // The 536 bytes of the bitmap file are a 24-byte header and 4096 / 8 = 512 bytes of bits, one
    // for each sector of the metadata file. The mirror has the same size as the metadata file.
    const Case cases[] = {
        {"metadata file", 250, 4096 * kSector, 8192, 4096},
        {"metadata mirror file", 251, 4096 * kSector, 16384, 12288},
        {"metadata bitmap file", 252, 536, 4098, 4097},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes actual(kSector, 0);
        // Goes in before the entry is encoded: encodeEXFE does not touch the data area, and the
        // tag needs the bytes in place for its CRC.
        ASSERT_EQ(writeShortAd(std::span<std::uint8_t>(actual).subspan(kUdfEfeDataOffset), c.bodyBytes, c.bodyBlock),
                  8u);
        ASSERT_TRUE(encodeEXFE(metadataEntry(c.fileType, c.bodyBytes), actual));
        ASSERT_TRUE(makeTag<EXFEDescriptor>(actual, 1, c.location));

        Writer expected(kSector);
        efeFixedPart(expected, c.fileType, 0, 0x7FFF, 0, c.bodyBytes, (c.bodyBytes + 2047) / 2048, 0, 8);
        // The CRC covers the fixed part and one short descriptor: 216 + 8 - 16 = 208.
        expected.u32(216, c.bodyBytes).u32(220, c.bodyBlock).seal(266, 1, c.location, 208);
        EXPECT_BYTES_EQ(actual, expected.bytes);

        const auto efe = decodeEXFE(actual);
        ASSERT_TRUE(efe);
        const auto ads = decodeShortAds(efe->allocationDescriptors);
        ASSERT_TRUE(ads);
        ASSERT_EQ(ads->size(), 1u);
        EXPECT_EQ((*ads)[0].extentPosition, c.bodyBlock);
        EXPECT_EQ(efe->header.icbTag.fileType, c.fileType);
    }
}

// The directory's content lies inside its own file entry, so one tagged descriptor is nested in
// another. The inner one must be complete, tag included, before the outer tag is made, because the
// outer CRC runs over it.
TEST(UdfFileEntryTest, RootDirectoryWithItsParentEntry) {
    Bytes actual(kSector, 0);
    const std::span<std::uint8_t> data = std::span<std::uint8_t>(actual).subspan(kUdfEfeDataOffset);
    UdfFIDFields parent;
    parent.parent = true;
    parent.icbLength = kSector;
    parent.icbBlock = 2;
    parent.uniqueId = 0;
    // A parent entry has no name: 38 fixed bytes are padded to 40. A return value of 0 would mean
    // refusal.
    const std::uint32_t fidLength = encodeFID(parent, data);
    ASSERT_EQ(fidLength, 40u);
    // Tagged with location 2, the block of the enclosing file entry, as the identifier has no
    // block of its own. The span is cut to the entry's length.
    ASSERT_TRUE(makeTag<FIDDescriptor>(data.first(fidLength), 1, 2));

    UdfEXFEFields f;
    f.fileType = 4;
    f.adType = kUdfAdEmbedded;
    f.permissions = 0x7FFF;
    f.linkCount = 1;
    f.informationLength = fidLength;
    // No block is recorded outside the entry, since the data is embedded; the allocation
    // descriptor length then holds the size of that data.
    f.logicalBlocksRecorded = 0;
    f.time = testStamp();
    f.implementationId = implementationId();
    f.uniqueId = 0;
    f.lengthOfAllocationDescriptors = fidLength;
    ASSERT_TRUE(encodeEXFE(f, actual));
    ASSERT_TRUE(makeTag<EXFEDescriptor>(actual, 1, 2));

    Writer fid(40);
    // 0x0A combines the directory bit 0x02 and the parent bit 0x08. The parent's block is 2, the
    // root itself, because the root is its own parent.
    fid.u16(16, 1).u8(18, 0x0A).u8(19, 0).u32(20, 2048).u32(24, 2).u16(28, 1).u16(30, 0).u32(32, 0).u16(36, 0);
    fid.seal(257, 1, 2, 24);
    Writer expected(kSector);
    efeFixedPart(expected, 4, 3, 0x7FFF, 1, 40, 0, 0, 40);
    std::copy(fid.bytes.begin(), fid.bytes.end(), expected.bytes.begin() + 216);
    // 216 + 40 - 16 = 240, so the outer CRC includes the nested identifier.
    expected.seal(266, 1, 2, 240);
    EXPECT_BYTES_EQ(actual, expected.bytes);

    const auto efe = decodeEXFE(actual);
    ASSERT_TRUE(efe);
    // For embedded data the field holds file content instead of allocation descriptors, so it can
    // go straight to the identifier decoder.
    const auto decoded = decodeFID(efe->allocationDescriptors);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->length, 40u);
    EXPECT_EQ(decoded->header.fileCharacteristics, kUdfFidDirectory | kUdfFidParent);
    EXPECT_TRUE(decoded->fileIdentifier.empty());
}

TEST(UdfFileEntryTest, FileEntryWithOneLongAd) {
    Bytes actual(kSector, 0);
    ASSERT_EQ(writeLongAd(std::span<std::uint8_t>(actual).subspan(kUdfEfeDataOffset), 5000, 20480, 0), 16u);
    UdfEXFEFields f;
    f.fileType = 5;
    f.adType = kUdfAdLong;
    f.permissions = 0x7BDE;
    f.linkCount = 1;
    f.informationLength = 5000;
    f.logicalBlocksRecorded = 1;
    f.time = testStamp();
    f.implementationId = implementationId();
    f.uniqueId = 17;
    f.lengthOfAllocationDescriptors = 16;
    ASSERT_TRUE(encodeEXFE(f, actual));
    ASSERT_TRUE(makeTag<EXFEDescriptor>(actual, 1, 3));

    Writer expected(kSector);
    // A long descriptor takes 16 bytes and adds the partition reference at offset 224, which is 0
    // here: the file's data lies in the main partition, not in the metadata partition.
    efeFixedPart(expected, 5, 1, 0x7BDE, 1, 5000, 1, 17, 16).u32(216, 5000).u32(220, 20480).u16(224, 0);
    expected.seal(266, 1, 3, 216);
    EXPECT_BYTES_EQ(actual, expected.bytes);

    const auto efe = decodeEXFE(actual);
    ASSERT_TRUE(efe);
    const auto ads = decodeLongAds(efe->allocationDescriptors);
    ASSERT_TRUE(ads);
    ASSERT_EQ(ads->size(), 1u);
    EXPECT_EQ((*ads)[0].extentLocation.logicalBlockNumber, 20480u);
    EXPECT_FALSE(decodeShortAds(Bytes(12, 0)));  // not a whole number of descriptors
}

// The identifier length includes one compression byte before the characters, and the entry is
// padded to a multiple of 4. For "abc" this gives 38 + 4 = 42, padded to 44, while "Photo2024"
// needs exactly 38 + 10 = 48. The CRC length is the padded length less the 16-byte tag.
TEST(UdfFileIdentifierTest, NamedEntries) {
    struct Case {
        std::string name;
        bool directory;
        unsigned lengthOfFileIdentifier;
        std::uint32_t length;
        unsigned crcLength;
    };
    const Case cases[] = {
        {"Photo2024", true, 10, 48, 32},
        {"a", false, 2, 40, 24},
        {"abc", false, 4, 44, 28},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UdfFIDFields f;
        f.directory = c.directory;
        f.icbLength = kSector;
        f.icbBlock = 7;
        f.uniqueId = 0x100000021ull;  // only the low 32 bits are recorded
        f.name = c.name;
        Bytes actual(64, 0xEE);  // padding is written, whatever was there
        ASSERT_EQ(encodeFID(f, actual), c.length);
        // The tag is made over the entry's own bytes; the rest of the 64-byte buffer still holds
        // the fill value and is cut off next.
        ASSERT_TRUE(makeTag<FIDDescriptor>(std::span<std::uint8_t>(actual).first(c.length), 1, 2));
        actual.resize(c.length);

        Writer expected(c.length);
        expected.u16(16, 1).u8(18, c.directory ? 2 : 0).u8(19, c.lengthOfFileIdentifier);
        expected.u32(20, 2048).u32(24, 7).u16(28, 1).u32(32, 0x21).u8(38, 8).text(39, c.name);
        expected.seal(257, 1, 2, c.crcLength);
        EXPECT_BYTES_EQ(actual, expected.bytes);

        const auto fid = decodeFID(actual);
        ASSERT_TRUE(fid);
        EXPECT_EQ(fid->length, c.length);
        // Widening character by character gives the right UTF-16 text because the names are plain
        // ASCII.
        EXPECT_EQ(ostaUncompress(fid->fileIdentifier), std::u16string(c.name.begin(), c.name.end()));
    }
}

TEST(UdfSpaceBitmapTest, HeaderAndFreeBits) {
    Bytes actual(kSector, 0);
    ASSERT_TRUE(encodeSBD(20, 3, actual));
    ASSERT_TRUE(makeTag<SBDDescriptor>(actual, 1, 0));
    Writer expected(kSector);
    // 20 bits need 3 bytes, and the encoder sets all 24 bits in them; a set bit means a free
    // block. The CRC length of 8 covers the two counts at offsets 16 and 20.
    expected.u32(16, 20).u32(20, 3).fill(24, 3, 0xFF).seal(264, 1, 0, 8);
    EXPECT_BYTES_EQ(actual, expected.bytes);

    const auto sbd = decodeSBD(actual);
    ASSERT_TRUE(sbd);
    EXPECT_EQ(sbd->bitmap.size(), 3u);
    // The CRC covers the header only: the bitmap may change without a new tag.
    actual[30] = 0x12;
    EXPECT_TRUE(decodeSBD(actual));
}

TEST(UdfVolumeRecognitionTest, ThreeStructureDescriptors) {
    for (const std::string_view id : {kUdfBEA01, kUdfNSR03, kUdfTEA01}) {
        // The fill value shows that the encoder clears the rest of the sector itself. These
        // structures carry no tag, so makeTag is not called.
        Bytes actual(kSector, 0xEE);
        ASSERT_TRUE(encodeVolumeStructure(id, actual));
        Writer expected(kSector);
        expected.u8(0, 0).text(1, id).u8(6, 1);
        EXPECT_BYTES_EQ(actual, expected.bytes);
        EXPECT_EQ(decodeVolumeStructure(actual), std::string(id));
    }
    Bytes sector(kSector, 0);
    // An identifier must have five characters; this one has four.
    EXPECT_FALSE(encodeVolumeStructure("NSR0", sector));
    EXPECT_FALSE(encodeVolumeStructure("BEA01", std::span<std::uint8_t>(sector).first(100)));
    // The type and the identifier are valid, so the refusal is due to the version, 2 instead of 1.
    EXPECT_FALSE(decodeVolumeStructure(Writer(kSector).u8(0, 0).text(1, "BEA01").u8(6, 2).bytes));
}

TEST(UdfEncoderTest, RefusesWhatTheFormatForbids) {
    Bytes sector(kSector, 0);
    std::span<std::uint8_t> s(sector);

    UdfUSDFields usd;
    usd.extents.assign(253, {2048, 100});  // 24 + 8 x 253 = 2048: fits exactly
    EXPECT_TRUE(encodeUSD(usd, s));
    usd.extents.push_back({2048, 100});
    // The successful call has filled the sector. It is cleared so that the comparison below can
    // show that a refused call writes nothing.
    std::fill(sector.begin(), sector.end(), 0);
    EXPECT_FALSE(encodeUSD(usd, s));
    EXPECT_EQ(sector, Bytes(kSector, 0));

    UdfLVDFields lvd = lvdFields();
    lvd.alignmentUnitSize = 0;
    EXPECT_FALSE(encodeLVD(lvd, s));
    // The descriptor with its two maps needs 440 + 70 = 510 bytes, one more than offered.
    EXPECT_FALSE(encodeLVD(lvdFields(), s.first(509)));

    UdfFIDFields fid;
    fid.name = "";
    EXPECT_EQ(encodeFID(fid, s), 0u);  // a named entry needs a name
    fid.name = std::string_view("abcdefghij");
    EXPECT_EQ(encodeFID(fid, s.first(51)), 0u);  // 52 bytes needed
    // With the compression byte the identifier would take 256 bytes, which its one-byte length
    // field cannot hold.
    const std::string tooLong(255, 'n');
    fid.name = tooLong;
    EXPECT_EQ(encodeFID(fid, s), 0u);

    UdfEXFEFields efe;
    // One byte too long: 216 + 1833 = 2049.
    efe.lengthOfAllocationDescriptors = kSector - 215;
    EXPECT_FALSE(encodeEXFE(efe, s));

    EXPECT_FALSE(encodeSBD(17, 2, s));                // fewer bytes than ceil(bits / 8)
    EXPECT_FALSE(encodeSBD(8 * 2025, 2025, s));       // bitmap past the buffer
    // The largest bitmap that fits: 24 + 2024 = 2048.
    EXPECT_TRUE(encodeSBD(8 * 2024, 2024, s));

    UdfPDFields pd;
    // The bitmap length is rounded up to whole sectors, which is impossible with a sector size of
    // 0.
    pd.sectorSize = 0;
    EXPECT_FALSE(encodePD(pd, s));
    // The last two buffers are one byte short: the integrity descriptor needs 96 + 122 = 218 bytes
    // and the anchor 512.
    EXPECT_FALSE(encodeLVID({}, s.first(217)));
    EXPECT_FALSE(encodeAVDP({}, s.first(511)));
}

} // namespace
