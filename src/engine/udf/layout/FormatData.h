#pragma once
// Layout model of a Kiv card's UDF 2.50 volume: from the card geometry (page size P, page-group
// size G, erase-block size E, last logical block address N) it places every area of the volume,
// owns the builder of each area, keeps the used sectors of the volume, the physical partition
// and the metadata partition, and holds the volume-wide identifiers and the volume label.
//
// The partition and the metadata structures are aligned to erase blocks: the first erase block
// holds the volume structures, the partition starts at sector E, the space bitmap and the
// metadata entries, the metadata file body, the mirror entry and the mirror body each start an
// erase block of their own.
//
// Concurrency: the identifiers and the label are class-wide, so only one volume is laid out at a
// time in a process. FormatData takes no lock: every caller is an engine operation that holds the
// engine lock.
#include "engine/udf/layout/DescriptorDataBase.h"
#include "engine/udf/layout/DescriptorEnum.h"
#include "engine/udf/layout/DescriptorFactory.h"
#include "engine/udf/layout/Location.h"
#include "engine/udf/layout/VolumeSpaces.h"
#include "engine/base/UdfTimestamp.h"
#include "engine/scsi/CardGeometry.h"
#include "engine/udf/ondisk/UdfTypes.h"

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kivutill {

class FormatData : public VolumeSpaces {
public:
    // Where one area lies: its length in bytes and its absolute first sector.
    struct DescritorPos {
        std::uint32_t ulLength = 0;
        std::uint32_t ulStart = 0;
    };

    // A partition's place: first volume sector and length in sectors (a partition can be longer
    // than a 32-bit byte count).
    struct PartitionPos {
        std::uint32_t ulSectors = 0;
        std::uint32_t ulStart = 0;
    };

    // The card geometry and the default places that follow from it (32-bit arithmetic; every
    // place is an absolute volume sector).
    class SizeDataKiv {
    public:
        // pageSize P in bytes, eraseBlockSectors E, lastLBA N. E may be 0 while the geometry is
        // still unknown (a repair learns it from the volume); the computations below need E != 0
        // (programming error otherwise).
        SizeDataKiv(std::uint16_t pageSize, std::uint32_t eraseBlockSectors, std::uint32_t lastLBA);
        virtual ~SizeDataKiv();
        SizeDataKiv(const SizeDataKiv&) = default;
        SizeDataKiv& operator=(const SizeDataKiv&) = default;

        std::uint16_t getPageSize() const { return m_usPageSize; }
        std::uint32_t getEBSize() const { return m_ulEB_sect; }
        std::uint32_t getLastLBA() const { return m_ulLastLBA; }
        void setEBSize(std::uint32_t eraseBlockSectors) { m_ulEB_sect = eraseBlockSectors; }

        // PTN: the card in whole erase blocks less the first and the last one.
        std::uint32_t getPTN_sects() const;
        // BM: bytes of the space bitmap of the partition (24-byte header, one bit a sector).
        std::uint32_t getUSB_bytes() const;
        // B: sectors of that bitmap.
        std::uint32_t getUSB_sects() const;
        // R: B rounded up to whole erase blocks.
        std::uint32_t getUSB_alignedSects() const;
        std::uint32_t getDefaultLocationMFFE() const;        // E + R
        std::uint32_t getDefaultLocationMBFE() const;        // E + R + 1
        std::uint32_t getDefaultLocationMBB() const;         // E + R + 2
        std::uint32_t getDefaultLocationMFB() const;         // 2E + R
        std::uint32_t getDefaultLocationMFFEMirror() const;  // 3E + R
        std::uint32_t getDefaultLocationMFBMirror() const;   // 4E + R
        // Bytes of the metadata bitmap body of a one-erase-block metadata file.
        std::uint32_t getMBB_bytes() const;

    private:
        std::uint16_t m_usPageSize;
        std::uint32_t m_ulEB_sect;
        std::uint32_t m_ulLastLBA;
    };

    // pageSize P, eraseBlockSectors E (a multiple of pageGroupSectors G), lastLBA N: validated
    // by the caller with the isValid* checks (E = G = 0 is accepted for a repair that learns
    // them later through setPGEB). productId: the product identification text recorded in the
    // application identifier. implementationSuffix: the product identifier byte of the
    // implementation identifier (0x11 card format, 0x12 repair). defaultLabel: set the label to
    // "QUELN yyyymmdd_hhmmss" of the recording time. builders: the makers of the area builders.
    // recordingTime: the time every descriptor records; the current time of the process clock
    // when absent.
    FormatData(std::uint16_t pageSize, std::uint32_t eraseBlockSectors, std::uint16_t pageGroupSectors,
               std::uint32_t lastLBA, const std::string& productId, std::uint8_t implementationSuffix,
               bool defaultLabel, DescriptorFactory builders = {},
               std::optional<UdfTimestamp> recordingTime = std::nullopt);
    virtual ~FormatData();
    FormatData(const FormatData&) = delete;
    FormatData& operator=(const FormatData&) = delete;

    // ---- Areas ----------------------------------------------------------------------------
    // Sizes the volume space (N + 1 sectors, emptied) and places the system area, the zero
    // sector, the recognition sequence and the three anchors; registers all but the zero sector.
    void init();
    // Places the partition and the metadata partition, then the volume descriptor sequences, the
    // integrity sequence and every metadata area of a fresh format; registers them; marks blocks
    // 0-2 of the metadata partition used (file set descriptor, terminator, root directory).
    void initDescData();
    // The repair's variant: the metadata partition has metadataSectors blocks; places and
    // registers the sequences, the integrity sequence, the metadata entries and the space bitmap.
    void initDescDataRepair(std::uint32_t metadataSectors);
    // Places and registers the metadata bitmap body for metadataSectors bits.
    void initMBBODY(std::uint32_t metadataSectors);

    // Stores builder under kind (a previous builder of kind is destroyed); null removes it.
    void setDescriptorData(DescriptorEnum kind, std::unique_ptr<DescriptorDataBase> builder);
    // The builder of kind, or null.
    DescriptorDataBase* getDescriptorData(DescriptorEnum kind) const;
    // Destroys every builder, empties the three spaces and resets the file and directory counts.
    void clearDescData();

    // The placement of kind.
    const DescritorPos& getPos(DescriptorEnum kind) const { return m_pos[toIndex(kind)]; }
    // pos = {count sectors, starting at sector}.
    void setPosBySector(DescritorPos& pos, std::uint32_t sector, std::uint32_t count) const;
    std::uint32_t getSectorLen(const DescritorPos& pos) const;
    // {sector length, start}.
    std::pair<std::uint32_t, std::uint32_t> getSectorData(const DescritorPos& pos) const;
    // The partition reference every area kind is recorded in by default.
    static std::uint16_t defaultReference(DescriptorEnum kind);

    // ---- Used space ---------------------------------------------------------------------
    // Registers the builder's area [getLocation(), + getSectorLength()) in its space.
    std::uint32_t inputLocation(const DescriptorDataBase& descriptor);
    // Registers [start, start + sectors) of the space of reference (a block of that space).
    // Answers the Location::check code (0 = registered).
    std::uint32_t inputLocation(std::uint32_t start, std::uint32_t sectors, std::uint16_t reference);
    std::uint32_t mergeLocation(const Location& location, std::uint16_t reference);
    std::uint32_t checkLocation(const Location& location, std::uint16_t reference);
    // Empties the space of reference and sets its size in sectors.
    void setLocationSize(std::uint16_t reference, std::uint32_t size);
    const Location& getLocationList(std::uint16_t reference) const;
    // Clears the used blocks of the physical (which 0) or metadata (which 1) partition in an
    // all-ones bitmap of bits bits; answers how many it cleared.
    std::uint32_t makeBitmap(std::uint8_t* buffer, std::uint32_t bits, std::uint16_t which);
    // The same for bytes [firstByte, firstByte + byteCount) of the bitmap, which start at window
    // (Location::makeBitmap).
    std::uint32_t makeBitmap(std::uint8_t* window, std::uint32_t bits, std::uint16_t which, std::uint64_t firstByte,
                             std::uint64_t byteCount);
    // End of the last used range of the space of reference; 0 when nothing is used.
    std::uint32_t getUsedSize(std::uint16_t reference) const;
    // The unallocated extents of the volume, in P-byte blocks.
    const std::vector<UDF_EXTENT_ADR>& getVecAD() const;

    // Allocates ceil(bytes / P) blocks in the physical partition: tries the allocation cursor
    // and then each erase block after it; the cursor ends one erase block after the place found.
    // sector receives the block (relative to the partition). False when the search runs past
    // the end of the partition.
    bool getArea(std::uint32_t bytes, std::uint32_t& sector);
    std::uint32_t getAllocationCursor() const { return m_ulAllocCursor; }
    void setAllocationCursor(std::uint32_t block) { m_ulAllocCursor = block; }

    // ---- Geometry and counters ----------------------------------------------------------
    std::uint32_t getPageSize() const override { return m_ulPageSize; }
    std::uint16_t getPGSize() const { return m_usPG_sect; }
    std::uint32_t getEBSize() const { return m_sizeData.getEBSize(); }
    std::uint32_t getLastLBA() const { return m_sizeData.getLastLBA(); }
    const SizeDataKiv& getSizeData() const { return m_sizeData; }
    // Replaces G and E (a repair learns them from the volume): the default places, the
    // metadata alignment unit and the geometry words of the application identifier follow.
    void setPGEB(std::uint16_t pageGroupSectors, std::uint32_t eraseBlockSectors);

    const PartitionPos& getPartitionPos() const { return m_partition; }
    const PartitionPos& getMetadataPartitionPos() const { return m_metadataPartition; }
    // First volume sector of the address space of reference (0 for the volume).
    std::uint32_t getSpaceStart(std::uint16_t reference) const override;

    std::uint16_t getSerialNo() const { return m_usSerialNo; }
    void setSerialNo(std::uint16_t serial) { m_usSerialNo = serial; }
    std::uint64_t getUniqueID() const { return m_ullUniqueID; }
    void setUniqueID(std::uint64_t id) { m_ullUniqueID = id; }
    const UdfTimestamp& getRecordingTime() const { return m_recordingTime; }

    std::uint32_t getNumberOfFiles() const { return m_ulFiles; }
    std::uint32_t getNumberOfDirectories() const { return m_ulDirectories; }
    void setNumberOfFiles(std::uint32_t n) { m_ulFiles = n; }
    void setNumberOfDirectories(std::uint32_t n) { m_ulDirectories = n; }
    void addFile() { ++m_ulFiles; }
    void addDirectory() { ++m_ulDirectories; }

    // Free blocks of the physical (which 0) or metadata (which 1) partition.
    std::uint32_t getFreeSpace(std::uint16_t which) const;
    void setFreeSpace(std::uint16_t which, std::uint32_t blocks);
    std::uint32_t getMetadataAlignmentUnit() const { return m_ulMetadataAlignment; }
    std::uint32_t getMetadataBitmapBits() const { return m_ulMetadataBits; }
    // The metadata partition's size: its free space, the bitmap bit count and its length.
    void setMetadataSectors(std::uint32_t sectors);

    // Classification of an ICB file type for the repair: 4 -> 1 (directory); 5, 8, 12, 249 -> 0
    // (file-like); 13 -> 2 (stream directory); anything else -> 3 (not handled).
    static int checkFileType(std::uint8_t fileType);

    // ---- Volume label (class-wide) -------------------------------------------------------
    // UDF form. Null or empty: clears the label and answers false. Otherwise validates the
    // label (UTF-8) and stores it as a 128-byte dstring (8-bit when ASCII, else 16-bit), true.
    // Raises 0x500001 for a leading '.', a control character, one of " * / : < > ? \ |, or a
    // label too long (64 bytes or more of ASCII, more than 63 UTF-16 units), and 0x220001
    // when the text is not UTF-8. A failing call leaves the previous label.
    static bool setVolumeLabel(const char* label);
    // FAT form: the same rules with + , . ; = [ ] also refused, a leading space refused instead
    // of a leading '.'; the label is kept as bytes 1.. of FI_VOLUME_ID (ASCII or CP932) with the
    // last byte = count + 1; more than 11 bytes raise 0x500001; a character CP932 cannot
    // represent raises 0x220001 (none is stored as "?").
    static bool setFatVolumeLabel(const char* label);
    // Copies a whole 128-byte dstring into the label.
    static void setVolumeID(const std::uint8_t* dstring128);
    // The FAT form of the label: bytes 1.. of FI_VOLUME_ID, (last byte - 1) of them, at most
    // 11; empty when no label is set.
    static std::string getFatVolumeLabel();

    // ---- Geometry validity --------------------------------------------------------------
    // The card geometries this layout is built for: the card's own rules (CardGeometry.h).
    static constexpr bool isValidPageSize(std::uint32_t pageSize) { return CardGeometry::isValidPageSize(pageSize); }
    static constexpr bool isValidPGSize(std::uint32_t pageSize, std::uint32_t pageGroupSectors) {
        return CardGeometry::isValidPGSize(pageSize, pageGroupSectors);
    }
    static constexpr bool isValidEBSize(std::uint32_t pageSize, std::uint32_t eraseBlockSectors) {
        return CardGeometry::isValidEBSize(pageSize, eraseBlockSectors);
    }
    static constexpr bool isValidNSize(std::uint32_t pageSize, std::uint64_t lastLBA) {
        return CardGeometry::isValidNSize(pageSize, lastLBA);
    }

    // ---- Identifiers (class-wide) --------------------------------------------------------
    // platform::kEngineUdfImplementationId ("*Tavo QUELN RBTQ"), suffix 03 01 00 00 00 s 88 01
    // (s: the constructor's suffix byte).
    static const UdfEntityId& FI_IMPLEMENTATION_ID;
    // "*Tavo " + product identification from byte 1 (23 bytes at most), G at bytes 24-25 and
    // E / G at bytes 26-27 (little-endian); rebuilt by each constructor.
    static const UdfEntityId& FI_APPLICATION_ID;
    static const UdfEntityId FI_DOMAIN_ID;           // "*OSTA UDF Compliant", UDF 2.50
    static const UdfEntityId FI_PARTITION_TYPE_ID;   // "*UDF Metadata Partition", UDF 2.50, OS 3/1
    static const UdfEntityId FI_PARTITION_CONTENTS;  // "+NSR03"
    static const UdfEntityId FI_IUVD_IMPL_ID;        // "*UDF LV Info", UDF 2.50, OS 3/1
    // Volume structure descriptors of the recognition sequence (2048 bytes each).
    static const std::array<std::uint8_t, 2048> FI_BEA01;
    static const std::array<std::uint8_t, 2048> FI_NSR03;
    static const std::array<std::uint8_t, 2048> FI_TEA01;
    // The volume label as a 128-byte dstring; all zero when there is no label.
    static const std::array<std::uint8_t, 128>& FI_VOLUME_ID;
    static constexpr const char FI_PVD_VOLUME_ID[] = "Tavo QUELN";
    static constexpr const char FI_VOLUME_SET_ID[] = "QUELN   ";
    static constexpr const char FI_FILE_SET_ID[] = "QUELN";
    static constexpr const char FI_CHARACTER_SET[] = "OSTA Compressed Unicode";

private:
    // (Re)computes the default placement of every area from the geometry.
    void computePlacements();
    // Makes the builder of kind at its placement with reference (if a maker is set) and
    // registers the area in the space of reference; answers the registration code.
    std::uint32_t placeArea(DescriptorEnum kind, std::uint16_t reference);
    void placePartitionAndBitmapAreas(std::uint32_t metadataSectors);
    Location& locationFor(std::uint16_t reference);
    const Location& locationFor(std::uint16_t reference) const;
    void rebuildApplicationId(const std::string& productId);
    void updateApplicationIdGeometry();

    std::map<DescriptorEnum, std::unique_ptr<DescriptorDataBase>> m_descriptors;
    DescriptorFactory m_builders;
    std::uint32_t m_ulPageSize;
    std::uint16_t m_usPG_sect;
    SizeDataKiv m_sizeData;
    Location m_volume;    // reference 65535
    Location m_physical;  // reference 0
    Location m_metadata;  // reference 1
    std::uint16_t m_usSerialNo = 1;
    std::uint64_t m_ullUniqueID = 16;
    UdfTimestamp m_recordingTime;
    std::uint32_t m_ulFiles = 0;
    std::uint32_t m_ulDirectories = 0;
    std::uint32_t m_ulFreeSpace[2] = {0, 0};  // physical, metadata
    std::uint32_t m_ulMetadataAlignment;
    std::uint32_t m_ulMetadataBits = 0;
    std::array<DescritorPos, kDescriptorEnumCount> m_pos{};
    PartitionPos m_partition;
    PartitionPos m_metadataPartition;
    std::uint32_t m_ulAllocCursor = 0;
};

} // namespace kivutill
