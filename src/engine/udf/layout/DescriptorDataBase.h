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
    // Writes the whole area into buffer (getSectorLength() sectors, zeroed by the caller).
    virtual bool makeData(std::uint8_t* buffer) = 0;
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
