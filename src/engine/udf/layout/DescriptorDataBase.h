#pragma once
// One area of a Kiv UDF volume as its layout holds it: its place (absolute first sector, length
// in bytes, partition reference) and how to make its bytes. The layout (FormatData) owns one per
// area kind; the builders of this engine derive from DescriptorBuilder (udf/build), which also
// gives them the layout's values. An area sees its layout only through VolumeSpaces.
#include "engine/udf/layout/VolumeSpaces.h"
#include "engine/udf/ondisk/IfCommon.h"

#include <cstdint>

namespace kivutill {

class DescriptorDataBase : public virtual IfCommon {
public:
    // Partition references: the physical partition, the metadata partition, none (the volume).
    static constexpr std::uint16_t kPhysicalPartition = 0;
    static constexpr std::uint16_t kMetadataPartition = 1;
    static constexpr std::uint16_t kVolume = 65535;

    // layout: not owned, outlives the area. location: absolute first sector of the area.
    // length: bytes, at least the 16 bytes of a descriptor tag (programming error otherwise).
    // reference: one of the three above (programming error otherwise).
    DescriptorDataBase(const VolumeSpaces* layout, std::uint32_t location, std::uint32_t length,
                       std::uint16_t reference);
    ~DescriptorDataBase() override;
    DescriptorDataBase(const DescriptorDataBase&) = default;
    DescriptorDataBase& operator=(const DescriptorDataBase&) = default;

    // location minus the first sector of the partition (reference 0: the partition start;
    // reference 1: the first sector of the metadata file body); the location itself for 65535.
    std::uint32_t getLocation() const override;
    // Writes the whole area into buffer (getSectorLength() sectors, zeroed by the caller; of an
    // area whose data sectors are fewer, only getDataSectorLength() sectors are needed).
    virtual bool makeData(std::uint8_t* buffer) = 0;
    // The sectors from the area's start that makeData writes; every sector after them is zero.
    // The whole area unless the area says otherwise.
    virtual std::uint32_t getDataSectorLength() const;
    // Whether the area can be made a piece at a time (makeSectors), so that its writer never
    // holds all of it.
    virtual bool isStreamed() const;
    // Of an area that isStreamed (a programming error for any other): writes sectors [first,
    // first + count) of the area, tag included, into buffer (count sectors, zeroed by the
    // caller). The pieces of one making of the area are asked for in order from its first
    // sector; together they hold the bytes of makeData, with the same effects on the layout.
    virtual bool makeSectors(std::uint8_t* buffer, std::uint32_t first, std::uint32_t count);
    // Tests bytes read from the medium; the base accepts.
    virtual bool checkData(const std::uint8_t* buffer);

    // The area's length in sectors of the layout, rounded up.
    std::uint32_t getSectorLength() const;

    std::uint32_t getAbsoluteLocation() const { return m_ulLocation; }
    std::uint32_t getLength() const { return m_ulLength; }
    std::uint16_t getPartitionReference() const { return m_usPartitionRef; }

protected:
    const VolumeSpaces* m_pSpaces;
    std::uint32_t m_ulLocation;
    std::uint32_t m_ulLength;
    std::uint16_t m_usPartitionRef;
};

} // namespace kivutill
