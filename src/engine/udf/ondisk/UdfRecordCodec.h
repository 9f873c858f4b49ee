#pragma once
// Encoders and decoders of the UDF descriptors the engine records on a Kiv card.
//
// Encoders write the body of one descriptor (everything after the 16-byte tag) from the values
// the volume layout supplies, and apply the fixed field values of the card format; the tag is
// written last by writeUdfTag (DescriptorBase::MakeDescriptor), once the body is complete. The
// descriptor buffer must be zero-filled beforehand: fields not named here stay as they are.
// An encoder answers false, writing nothing, when the descriptor would not fit the buffer or
// the values break a rule of the format.
//
// Decoders take the bytes of one descriptor area read from a medium and trust none of its
// lengths: they check the tag (identifier, checksum, CRC length within the area, CRC) and
// every recorded length against the area before reading past the fixed part. Views (spans) in
// a decoded record point into the decoded buffer and live as long as it does.
#include "engine/udf/ondisk/UdfEntityId.h"
#include "engine/udf/ondisk/UdfRecords.h"
#include "engine/udf/ondisk/UdfTypes.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kivutill {

using UdfDstring128 = std::array<std::uint8_t, 128>;

// ---- Tag --------------------------------------------------------------------------------

// The descriptor CRC length of ECMA-167 3/7.2.5 that the kind tagId gets, from the fields of
// its finished body. None for an unknown kind, for a body too short to hold the fields the
// rule reads, or when the length exceeds 65535 or the buffer (16 + length bytes).
std::optional<std::uint16_t> udfCrcLengthRule(std::uint16_t tagId, std::span<const std::uint8_t> descriptor);

// Fills the tag of descriptor: identifier, version 3, serial, CRC length, location, the CRC of
// the crcLength bytes after the tag, and last the checksum. False (nothing written) when the
// buffer is shorter than 16 + crcLength.
bool writeUdfTag(std::span<std::uint8_t> descriptor, std::uint16_t tagId, std::uint16_t serial,
                 std::uint32_t location, std::uint16_t crcLength);

enum class UdfTagError {
    None,
    Truncated,  // fewer than 16 bytes
    TagId,      // stored identifier differs from the expected one
    Checksum,   // stored checksum differs from the computed one
    CrcLength,  // 16 + CRC length exceeds the descriptor size or the buffer
    Crc,        // stored CRC differs from the one computed over the CRC length
};

struct UdfTagStatus {
    UdfTagError error = UdfTagError::None;
    std::uint32_t stored = 0;    // the recorded value that failed (CRC length: 16 + length)
    std::uint32_t expected = 0;  // the expected or computed value (CRC length: the size)
    explicit operator bool() const { return error == UdfTagError::None; }
};

// The tag tests of a descriptor read from a medium, in this order: identifier, checksum (bytes
// 0-3 and 5-15), 16 + recorded CRC length within descriptorSize and the buffer, CRC over the
// recorded length. Version, serial number and location are not tested.
UdfTagStatus inspectUdfTag(std::span<const std::uint8_t> descriptor, std::uint16_t expectedTagId,
                           std::uint32_t descriptorSize);

// ---- Encoders ---------------------------------------------------------------------------

struct UdfAVDPFields {
    UDF_EXTENT_ADR mainSequence;     // byte length, absolute first sector
    UDF_EXTENT_ADR reserveSequence;  // byte length, absolute first sector
};
bool encodeAVDP(const UdfAVDPFields& f, std::span<std::uint8_t> descriptor);

struct UdfPVDFields {
    std::uint32_t sequenceNumber = 0;
    std::string_view volumeIdentifier;  // 8-bit text, dstring[32]
    std::string_view volumeSetName;     // 8 characters after the packed time (padded with spaces)
    UdfEntityId applicationId;
    UdfTimestamp recordingTime;
    UdfEntityId implementationId;
};
bool encodePVD(const UdfPVDFields& f, std::span<std::uint8_t> descriptor);
// The volume set identifier text: MakeUniqueTimeVal(time) as 8 upper-case hexadecimal digits,
// then name left-justified in exactly 8 characters (16 characters in all).
std::string udfVolumeSetIdentifier(const UdfTimestamp& time, std::string_view name);

struct UdfIUVDFields {
    std::uint32_t sequenceNumber = 1;
    UdfEntityId lvInfoId;  // "*UDF LV Info" with its UDF suffix
    UdfDstring128 volumeIdentifier{};
    UdfEntityId implementationId;
};
bool encodeIUVD(const UdfIUVDFields& f, std::span<std::uint8_t> descriptor);

struct UdfPDFields {
    std::uint32_t sequenceNumber = 2;
    UdfEntityId partitionContents;  // "+NSR03"
    std::uint32_t bitmapBytes = 0;  // unallocated space bitmap area length in bytes
    std::uint32_t bitmapBlock = 0;  // its block relative to the partition start
    std::uint32_t sectorSize = 0;   // the bitmap length is recorded rounded up to whole sectors
    std::uint32_t partitionStart = 0;
    std::uint32_t partitionLength = 0;  // sectors
    UdfEntityId implementationId;
};
bool encodePD(const UdfPDFields& f, std::span<std::uint8_t> descriptor);

struct UdfLVDFields {
    std::uint32_t sequenceNumber = 3;
    UdfDstring128 volumeIdentifier{};
    std::uint32_t sectorSize = 0;  // logical block size
    UdfEntityId domainId;          // recorded with the soft write-protect domain flag
    UdfEntityId implementationId;
    UDF_EXTENT_ADR integritySequence;  // byte length, absolute first sector
    UdfEntityId partitionTypeId;       // "*UDF Metadata Partition"
    std::uint32_t metadataFileBlock = 0;   // blocks relative to the partition start
    std::uint32_t metadataMirrorBlock = 0;
    std::uint32_t metadataBitmapBlock = 0;
    std::uint32_t allocationUnitSize = 0;  // sectors
    std::uint16_t alignmentUnitSize = 0;   // erase-block size in sectors; must not be 0
};
bool encodeLVD(const UdfLVDFields& f, std::span<std::uint8_t> descriptor);

struct UdfUSDFields {
    std::uint32_t sequenceNumber = 4;
    std::vector<UDF_EXTENT_ADR> extents;  // byte length, absolute sector; in order
};
// Also false when 24 + 8 x extents exceeds the buffer (one sector).
bool encodeUSD(const UdfUSDFields& f, std::span<std::uint8_t> descriptor);

struct UdfLVIDFields {
    UdfTimestamp recordingTime;
    bool open = true;         // integrity type 0 and the open bit, else type 1 and the bit clear
    bool writtenByFormat = true;  // the open bit is in implementation suffix byte 2, else byte 3
    std::uint64_t uniqueId = 0;
    std::array<std::uint32_t, 2> freeSpace{};  // physical partition, metadata partition
    // Partition lengths in blocks: the physical partition, and the metadata partition already
    // rounded up to a multiple of the metadata alignment unit.
    std::array<std::uint32_t, 2> size{};
    UdfEntityId implementationId;
    std::uint32_t numberOfFiles = 0;
    std::uint32_t numberOfDirectories = 0;
};
inline constexpr std::uint32_t kUdfLvidImplementationUseLength = 122;
inline constexpr std::uint8_t kUdfLvidOpenBit = 0x80;
bool encodeLVID(const UdfLVIDFields& f, std::span<std::uint8_t> descriptor);

struct UdfFSDFields {
    UdfTimestamp recordingTime;
    UdfDstring128 volumeIdentifier{};
    std::string_view fileSetIdentifier;  // 8-bit text, dstring[32]
    std::uint32_t rootLength = 0;        // bytes
    std::uint32_t rootBlock = 0;         // block in the metadata partition
    std::uint64_t rootUniqueId = 0;
    UdfEntityId domainId;  // recorded as given (domain flags 0)
};
inline constexpr std::uint16_t kUdfMetadataPartitionReference = 1;
bool encodeFSD(const UdfFSDFields& f, std::span<std::uint8_t> descriptor);

// Extended file entry: the allocation descriptors or embedded data are already at offset 216
// (written first, see writeShortAd/writeLongAd); encodeEXFE then fills the fixed part.
struct UdfEXFEFields {
    std::uint8_t fileType = 0;
    std::uint16_t adType = 0;  // ICB tag flags: kUdfAd*
    std::uint32_t permissions = 0;
    std::uint16_t linkCount = 0;
    std::uint64_t informationLength = 0;  // also the object size
    std::uint64_t logicalBlocksRecorded = 0;
    UdfTimestamp time;  // access, modification, creation and attribute time
    UdfEntityId implementationId;
    std::uint64_t uniqueId = 0;
    std::uint32_t lengthOfAllocationDescriptors = 0;
};
inline constexpr std::uint32_t kUdfEfeDataOffset = sizeof(UdfEXFEHeader);
// Also false when 216 + L_AD exceeds the buffer.
bool encodeEXFE(const UdfEXFEFields& f, std::span<std::uint8_t> descriptor);
// One allocation descriptor at out[0]; false when out is too short. Answer: bytes written.
std::uint32_t writeShortAd(std::span<std::uint8_t> out, std::uint32_t length, std::uint32_t position);
std::uint32_t writeLongAd(std::span<std::uint8_t> out, std::uint32_t length, std::uint32_t block,
                          std::uint16_t partitionReference);

// File identifier descriptor.
struct UdfFIDFields {
    bool parent = false;     // the parent entry: L_FI 0, characteristics directory + parent
    bool directory = false;  // the named entry is a directory
    std::uint32_t icbLength = 0;  // the named entry's byte length
    std::uint32_t icbBlock = 0;   // its block in the metadata partition
    std::uint64_t uniqueId = 0;   // its unique ID (the low 32 bits are recorded)
    std::string_view name;        // 8-bit d-characters; not empty unless parent
};
// Recorded length of a file identifier descriptor: 38 + L_IU + L_FI rounded up to 4.
constexpr std::uint32_t udfFidLength(std::uint32_t lengthOfFileIdentifier, std::uint32_t lengthOfImplementationUse = 0) {
    return (38u + lengthOfFileIdentifier + lengthOfImplementationUse + 3u) & ~3u;
}
// Writes the body; answers the descriptor's length (0 when it fails: empty name of a named
// entry, name longer than 254 bytes, or a buffer shorter than the descriptor).
std::uint32_t encodeFID(const UdfFIDFields& f, std::span<std::uint8_t> descriptor);

// Space bitmap descriptor: header and a bitmap of numberOfBytes bytes set to 0xFF (every block
// free); the used blocks are cleared afterwards by the layout. False when numberOfBytes is
// below ceil(numberOfBits / 8) or 24 + numberOfBytes exceeds the buffer.
bool encodeSBD(std::uint32_t numberOfBits, std::uint32_t numberOfBytes, std::span<std::uint8_t> descriptor);
// Its 24-byte header alone, for a bitmap made a piece at a time. False when numberOfBytes is
// below ceil(numberOfBits / 8) or the buffer is shorter than the header.
bool encodeSBDHeader(std::uint32_t numberOfBits, std::uint32_t numberOfBytes, std::span<std::uint8_t> header);

// Volume structure descriptor (structure type 0, version 1) with a 5-character standard
// identifier ("BEA01", "NSR03", "TEA01"), written over one whole 2048-byte sector.
inline constexpr std::string_view kUdfBEA01 = "BEA01";
inline constexpr std::string_view kUdfNSR03 = "NSR03";
inline constexpr std::string_view kUdfTEA01 = "TEA01";
bool encodeVolumeStructure(std::string_view identifier, std::span<std::uint8_t> sector);

// ---- Decoders ---------------------------------------------------------------------------
// Each answers none when a check fails.

std::optional<UdfAVDP> decodeAVDP(std::span<const std::uint8_t> area);
std::optional<UdfPVD> decodePVD(std::span<const std::uint8_t> area);
std::optional<UdfIUVD> decodeIUVD(std::span<const std::uint8_t> area);
std::optional<UdfPD> decodePD(std::span<const std::uint8_t> area);
std::optional<UdfTD> decodeTD(std::span<const std::uint8_t> area);
std::optional<UdfFSD> decodeFSD(std::span<const std::uint8_t> area);

// One partition map of a logical volume descriptor: a type 1 map, or a 64-byte type 2 map
// (read in the metadata partition form; partitionTypeIdentifier tells which it is).
struct UdfPartitionMap {
    std::uint8_t type = 0;
    UdfType1PartitionMap type1;
    UdfMetadataPartitionMap type2;
};
struct UdfLVDRecord {
    UdfLVDHeader header;
    std::vector<UdfPartitionMap> maps;
};
// Also checks: the map table lies inside the area, every map is type 1 of length 6 or type 2
// of length 64, and the maps fill the table exactly and number numberOfPartitionMaps.
std::optional<UdfLVDRecord> decodeLVD(std::span<const std::uint8_t> area);

struct UdfUSDRecord {
    UdfUSDHeader header;
    std::vector<UDF_EXTENT_ADR> extents;
};
std::optional<UdfUSDRecord> decodeUSD(std::span<const std::uint8_t> area);

struct UdfLVIDRecord {
    UdfLVIDHeader header;
    std::vector<std::uint32_t> freeSpaceTable;
    std::vector<std::uint32_t> sizeTable;
    std::span<const std::uint8_t> implementationUse;
    std::optional<UdfLVIDImplementationUse> udfImplementationUse;  // when L_IU >= 46
};
std::optional<UdfLVIDRecord> decodeLVID(std::span<const std::uint8_t> area);

struct UdfFIDRecord {
    UdfFIDHeader header;
    std::span<const std::uint8_t> implementationUse;
    std::span<const std::uint8_t> fileIdentifier;  // d-characters, compression identifier first
    std::uint32_t length = 0;                      // recorded length including padding
};
// area starts at the descriptor and may run on (a directory's data): the descriptor, with its
// padding, must lie inside it.
std::optional<UdfFIDRecord> decodeFID(std::span<const std::uint8_t> area);

struct UdfEXFERecord {
    UdfEXFEHeader header;
    std::span<const std::uint8_t> extendedAttributes;
    std::span<const std::uint8_t> allocationDescriptors;  // or embedded data
};
std::optional<UdfEXFERecord> decodeEXFE(std::span<const std::uint8_t> area);
// Allocation descriptors of a recorded list; none when its length is not a whole number of
// descriptors.
std::optional<std::vector<UdfShortAd>> decodeShortAds(std::span<const std::uint8_t> bytes);
std::optional<std::vector<UdfLongAd>> decodeLongAds(std::span<const std::uint8_t> bytes);

struct UdfSBDRecord {
    UdfSBDHeader header;
    std::span<const std::uint8_t> bitmap;  // numberOfBytes bytes
};
// Also checks numberOfBytes >= ceil(numberOfBits / 8) and that the bitmap lies inside the area.
std::optional<UdfSBDRecord> decodeSBD(std::span<const std::uint8_t> area);

struct UdfAEDRecord {
    UdfAEDHeader header;
    std::span<const std::uint8_t> allocationDescriptors;
};
std::optional<UdfAEDRecord> decodeAED(std::span<const std::uint8_t> area);

// The standard identifier of a volume structure descriptor ("BEA01", ...): none when the
// sector is shorter than 7 bytes or the structure type is not 0 or the version not 1.
std::optional<std::string> decodeVolumeStructure(std::span<const std::uint8_t> sector);

} // namespace kivutill
