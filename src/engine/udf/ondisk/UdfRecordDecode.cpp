// Decoders of descriptors read from a medium. No recorded length is trusted: each one is
// checked against the area before anything beyond the fixed part is read.
#include "engine/udf/ondisk/UdfRecordCodec.h"

#include <cstring>

namespace kivutill {

namespace {

// Copies instead of casting the pointer, because the bytes of an area need not be aligned for T.
// It checks no bounds: the caller must already know that offset + sizeof(T) lies inside bytes.
template <typename T>
T copyOut(std::span<const std::uint8_t> bytes, std::size_t offset = 0) {
    T value;
    std::memcpy(&value, bytes.data() + offset, sizeof(T));
    return value;
}

// The fixed part of a descriptor of kind tagId whose tag passes the tests, the area's size
// being the descriptor size.
template <typename T>
std::optional<T> readFixed(std::span<const std::uint8_t> area, std::uint16_t tagId) {
    // Tested apart from the tag: the tag tests only prove that the CRC length fits, and that
    // length may cover less than T.
    if (area.size() < sizeof(T))
        return std::nullopt;
    // Clamped because the descriptor size is a 32-bit value; a plain cast would turn an area of
    // 0x100000010 bytes into 16.
    const auto size = static_cast<std::uint32_t>(std::min<std::size_t>(area.size(), 0xFFFFFFFFu));
    if (!inspectUdfTag(area, tagId, size))
        return std::nullopt;
    return copyOut<T>(area);
}

// end is 64 bits wide so that a sum of recorded 32-bit lengths cannot wrap to a small value and
// pass.
bool fits(std::span<const std::uint8_t> area, std::uint64_t end) { return end <= area.size(); }

template <typename Ad>
std::optional<std::vector<Ad>> decodeAds(std::span<const std::uint8_t> bytes) {
    // A partial descriptor at the end fails the whole list: 20 bytes of 8-byte descriptors leave 4
    // over. An empty list is valid and gives an empty vector, not none.
    if (bytes.size() % sizeof(Ad) != 0)
        return std::nullopt;
    std::vector<Ad> ads(bytes.size() / sizeof(Ad));
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!ads.empty())
        std::memcpy(ads.data(), bytes.data(), bytes.size());
    return ads;
}

} // namespace

std::optional<UdfAVDP> decodeAVDP(std::span<const std::uint8_t> area) { return readFixed<UdfAVDP>(area, kUdfTagAVDP); }
std::optional<UdfPVD> decodePVD(std::span<const std::uint8_t> area) { return readFixed<UdfPVD>(area, kUdfTagPVD); }
std::optional<UdfIUVD> decodeIUVD(std::span<const std::uint8_t> area) { return readFixed<UdfIUVD>(area, kUdfTagIUVD); }
std::optional<UdfPD> decodePD(std::span<const std::uint8_t> area) { return readFixed<UdfPD>(area, kUdfTagPD); }
std::optional<UdfTD> decodeTD(std::span<const std::uint8_t> area) { return readFixed<UdfTD>(area, kUdfTagTD); }
std::optional<UdfFSD> decodeFSD(std::span<const std::uint8_t> area) { return readFixed<UdfFSD>(area, kUdfTagFSD); }

std::optional<UdfLVDRecord> decodeLVD(std::span<const std::uint8_t> area) {
    const auto header = readFixed<UdfLVDHeader>(area, kUdfTagLVD);
    if (!header)
        return std::nullopt;
    const std::uint64_t end = sizeof(UdfLVDHeader) + std::uint64_t{header->mapTableLength};
    if (!fits(area, end))
        return std::nullopt;
    UdfLVDRecord record{*header, {}};
    std::size_t pos = sizeof(UdfLVDHeader);
    while (pos < end) {
        // The type and length bytes must both lie in the table before they are read, so one stray
        // byte at its end fails.
        if (end - pos < 2)
            return std::nullopt;
        UdfPartitionMap map;
        map.type = area[pos];
        const std::uint8_t length = area[pos + 1];
        // The exact lengths also guarantee progress: a recorded length of 0 would otherwise keep
        // pos in place forever. Measuring against end, not the area, keeps a map from running past
        // the table. A 70-byte table with both kinds is read at table offsets 0 and 6, then stops
        // at 70.
        if (map.type == 1 && length == sizeof(UdfType1PartitionMap) && end - pos >= length)
            map.type1 = copyOut<UdfType1PartitionMap>(area, pos);
        else if (map.type == 2 && length == sizeof(UdfMetadataPartitionMap) && end - pos >= length)
            map.type2 = copyOut<UdfMetadataPartitionMap>(area, pos);
        else
            return std::nullopt;
        record.maps.push_back(map);
        pos += length;
    }
    // The table length and the map count are recorded separately, so maps that fill the table can
    // still disagree with the count.
    if (record.maps.size() != header->numberOfPartitionMaps)
        return std::nullopt;
    return record;
}

std::optional<UdfUSDRecord> decodeUSD(std::span<const std::uint8_t> area) {
    const auto header = readFixed<UdfUSDHeader>(area, kUdfTagUSD);
    if (!header)
        return std::nullopt;
    const std::uint64_t bytes = std::uint64_t{sizeof(UDF_EXTENT_ADR)} * header->numberOfAllocationDescriptors;
    if (!fits(area, sizeof(UdfUSDHeader) + bytes))
        return std::nullopt;
    // bytes is a multiple of the entry size by construction, so decodeAds cannot answer none here
    // and the result is used untested.
    auto extents = decodeAds<UDF_EXTENT_ADR>(area.subspan(sizeof(UdfUSDHeader), static_cast<std::size_t>(bytes)));
    return UdfUSDRecord{*header, std::move(*extents)};
}

std::optional<UdfLVIDRecord> decodeLVID(std::span<const std::uint8_t> area) {
    const auto header = readFixed<UdfLVIDHeader>(area, kUdfTagLVID);
    if (!header)
        return std::nullopt;
    const std::uint64_t partitions = header->numberOfPartitions;
    // Two tables of 4-byte entries, one entry per partition in each, stand between the header and
    // the implementation use: 16 bytes for two partitions.
    const std::uint64_t implUseOffset = sizeof(UdfLVIDHeader) + 8 * partitions;
    if (!fits(area, implUseOffset + header->lengthOfImplementationUse))
        return std::nullopt;
    UdfLVIDRecord record;
    record.header = *header;
    const auto n = static_cast<std::size_t>(partitions);
    for (std::size_t i = 0; i < n; ++i) {
        // The whole free space table comes before the size table; they are not interleaved. With
        // two partitions, free space is at 0 and 4 and the sizes at 8 and 12 after the header.
        record.freeSpaceTable.push_back(copyOut<Le32>(area, sizeof(UdfLVIDHeader) + 4 * i));
        record.sizeTable.push_back(copyOut<Le32>(area, sizeof(UdfLVIDHeader) + 4 * (n + i)));
    }
    record.implementationUse = area.subspan(static_cast<std::size_t>(implUseOffset), header->lengthOfImplementationUse);
    // A shorter implementation use is no error: its raw bytes are still returned and only the
    // parsed form stays empty.
    if (record.implementationUse.size() >= sizeof(UdfLVIDImplementationUse))
        record.udfImplementationUse = copyOut<UdfLVIDImplementationUse>(record.implementationUse);
    return record;
}

std::optional<UdfFIDRecord> decodeFID(std::span<const std::uint8_t> area) {
    const auto header = readFixed<UdfFIDHeader>(area, kUdfTagFID);
    if (!header)
        return std::nullopt;
    // The padding counts too: a 5-byte identifier without implementation use gives 43, rounded up
    // to 44, and an area of 43 bytes fails.
    const std::uint32_t length = udfFidLength(header->lengthOfFileIdentifier, header->lengthOfImplementationUse);
    if (!fits(area, length))
        return std::nullopt;
    UdfFIDRecord record;
    record.header = *header;
    record.implementationUse = area.subspan(sizeof(UdfFIDHeader), header->lengthOfImplementationUse);
    record.fileIdentifier = area.subspan(sizeof(UdfFIDHeader) + header->lengthOfImplementationUse,
                                         header->lengthOfFileIdentifier);
    // Adding this to the descriptor's position in a directory's data gives the position of the
    // next one.
    record.length = length;
    return record;
}

std::optional<UdfEXFERecord> decodeEXFE(std::span<const std::uint8_t> area) {
    const auto header = readFixed<UdfEXFEHeader>(area, kUdfTagEXFE);
    if (!header)
        return std::nullopt;
    const std::uint64_t ea = header->lengthOfExtendedAttributes;
    const std::uint64_t ad = header->lengthOfAllocationDescriptors;
    // Both lengths were widened to 64 bits above, so their sum cannot wrap before the test.
    if (!fits(area, sizeof(UdfEXFEHeader) + ea + ad))
        return std::nullopt;
    UdfEXFERecord record;
    record.header = *header;
    record.extendedAttributes = area.subspan(sizeof(UdfEXFEHeader), static_cast<std::size_t>(ea));
    // The descriptors follow the extended attributes, so they start at offset 216 only when there
    // are none.
    record.allocationDescriptors =
        area.subspan(sizeof(UdfEXFEHeader) + static_cast<std::size_t>(ea), static_cast<std::size_t>(ad));
    return record;
}

std::optional<std::vector<UdfShortAd>> decodeShortAds(std::span<const std::uint8_t> bytes) {
    // The bytes do not tell short descriptors from long ones; the caller must choose the decoder
    // that suits the entry's ICB flags.
    return decodeAds<UdfShortAd>(bytes);
}

std::optional<std::vector<UdfLongAd>> decodeLongAds(std::span<const std::uint8_t> bytes) {
    return decodeAds<UdfLongAd>(bytes);
}

std::optional<UdfSBDRecord> decodeSBD(std::span<const std::uint8_t> area) {
    const auto header = readFixed<UdfSBDHeader>(area, kUdfTagSBD);
    if (!header)
        return std::nullopt;
    const std::uint64_t bytes = header->numberOfBytes;
    // Rounds up to whole bytes: 9 bits need 2. A longer bitmap is accepted. Widening first keeps
    // the + 7 from wrapping for counts near the 32-bit limit.
    if (bytes < (std::uint64_t{header->numberOfBits} + 7) / 8 || !fits(area, sizeof(UdfSBDHeader) + bytes))
        return std::nullopt;
    return UdfSBDRecord{*header, area.subspan(sizeof(UdfSBDHeader), static_cast<std::size_t>(bytes))};
}

std::optional<UdfAEDRecord> decodeAED(std::span<const std::uint8_t> area) {
    const auto header = readFixed<UdfAEDHeader>(area, kUdfTagAED);
    if (!header)
        return std::nullopt;
    const std::uint64_t bytes = header->lengthOfAllocationDescriptors;
    if (!fits(area, sizeof(UdfAEDHeader) + bytes))
        return std::nullopt;
    return UdfAEDRecord{*header, area.subspan(sizeof(UdfAEDHeader), static_cast<std::size_t>(bytes))};
}

std::optional<std::string> decodeVolumeStructure(std::span<const std::uint8_t> sector) {
    // This structure has no descriptor tag, so there is no checksum or CRC to test; the type at
    // byte 0 and the version at byte 6 are the only checks.
    constexpr std::size_t fixed = offsetof(UdfVolumeStructureDescriptor, structureData);
    if (sector.size() < fixed || sector[0] != 0 || sector[6] != 1)
        return std::nullopt;
    // The five characters are returned whatever they are; the caller has to compare them with the
    // identifier it expects.
    return std::string(sector.begin() + 1, sector.begin() + 6);
}

} // namespace kivutill
