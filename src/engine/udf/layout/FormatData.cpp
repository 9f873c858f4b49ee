/*
 * Works out where the areas of a Kiv UDF volume lie from the page size, erase block size and last
 * sector, and records which sectors are used. The constructor or setPGEB fills the position table;
 * init then sets up the volume space, and initDescData or initDescDataRepair sets the partitions
 * before placing areas in them, because placing subtracts the partition's start. Placing an area
 * asks the factory for its builder and enters its range in one of three used-space lists: volume,
 * physical or metadata. The implementation, application and volume identifiers are process-wide,
 * so layouts alive together share them.
 */
#include "engine/udf/layout/FormatData.h"

#include "engine/base/EngineUtil.h"
#include "engine/base/KivAssert.h"
#include "engine/base/TextConversion.h"
#include "engine/udf/ondisk/UdfEntityId.h"
#include "engine/udf/ondisk/UdfStrings.h"
#include "platform/Records.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

namespace kivutill {

namespace {

constexpr std::uint16_t kVolumeRef = DescriptorDataBase::kVolume;
constexpr std::uint16_t kPhysicalRef = DescriptorDataBase::kPhysicalPartition;
constexpr std::uint16_t kMetadataRef = DescriptorDataBase::kMetadataPartition;

// Rounds up without adding divisor - 1 first, which could wrap for values near 2^32. 4097 / 2048
// gives 2 plus 1 for the remainder.
constexpr std::uint32_t ceilDiv(std::uint32_t value, std::uint32_t divisor) {
    return value / divisor + (value % divisor != 0 ? 1u : 0u);
}

// The class-wide identifiers that change at run time; published read-only through the
// FormatData::FI_* references below.
// The identifier text is platform's (Records.h): its volume-kind probe recognises our volumes
// by it, and platform cannot include the engine.
UdfEntityId s_implementationId =
    makeEntityId(platform::kEngineUdfImplementationId, UdfIdSuffix{0x03, 0x01, 0, 0, 0, 0, 0x88, 0x01});
// Both start blank. Each new layout rewrites the application identifier, while the volume
// identifier keeps its last value until a label is set or a layout is made with a default label.
UdfEntityId s_applicationId;
std::array<std::uint8_t, 128> s_volumeId{};

constexpr std::size_t kImplementationSuffixByte = 5;

// Copies exactly five characters, so the literal's closing NUL is left out; the bytes after the
// version stay zero.
std::array<std::uint8_t, 2048> volumeStructureDescriptor(const char identifier[5]) {
    std::array<std::uint8_t, 2048> vsd{};
    vsd[0] = 0;  // structure type
    std::memcpy(vsd.data() + 1, identifier, 5);
    vsd[6] = 1;  // structure version
    return vsd;
}

// Label characters refused by every form (below 0x80: control characters and these), and
// those the FAT form refuses in addition.
constexpr const char kUdfForbidden[] = "\"*/:<>?\\|";
constexpr const char kFatForbidden[] = "\"*+,./:;<=>?[\\]|";

// Validates the bytes below 0x80 of label; answers whether every byte is below 0x80.
bool checkLabelCharacters(const char* label, const char* forbidden) {
    // A byte from 0x80 up belongs to a non-ASCII character and is not judged here; it only clears
    // the flag. The scan goes on, so a forbidden ASCII character after it is still refused.
    bool ascii = true;
    for (const char* p = label; *p; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (c >= 0x80) {
            ascii = false;
            continue;
        }
        if (c < 0x20 || c == 0x7F)
            KIV_THROW(KIV_ERR_VOLUME_LABEL, "Error: Volume Label include bad charcter 0x%02x (%.256s)", c, label);
        // strchr also matches the terminating NUL of its string, but the loop has ended before c
        // can be 0.
        if (std::strchr(forbidden, c))
            KIV_THROW(KIV_ERR_VOLUME_LABEL, "Error: Volume Label include bad charcter '%c' (%.256s)", c, label);
    }
    return ascii;
}

[[noreturn]] void labelTooLong(const char* label) {
    KIV_THROW(KIV_ERR_VOLUME_LABEL, "Error: Volume Label too long (%.256s)", label);
}

} // namespace

// These are references, not copies: a reader sees the value as it is at the time of reading,
// including changes made by a later layout or label.
const UdfEntityId& FormatData::FI_IMPLEMENTATION_ID = s_implementationId;
const UdfEntityId& FormatData::FI_APPLICATION_ID = s_applicationId;
const std::array<std::uint8_t, 128>& FormatData::FI_VOLUME_ID = s_volumeId;
const UdfEntityId FormatData::FI_DOMAIN_ID = makeEntityId(kUdfDomainIdentifier, udfDomainSuffix(kUdfRevision, 0));
const UdfEntityId FormatData::FI_PARTITION_TYPE_ID =
    makeEntityId(kUdfMetadataPartitionIdentifier, udfIdentifierSuffix(kUdfRevision, 3, 1));
const UdfEntityId FormatData::FI_PARTITION_CONTENTS = makeEntityId(kUdfNsr03Identifier);
const UdfEntityId FormatData::FI_IUVD_IMPL_ID = makeEntityId(kUdfLvInfoIdentifier, udfIdentifierSuffix(kUdfRevision, 3, 1));
const std::array<std::uint8_t, 2048> FormatData::FI_BEA01 = volumeStructureDescriptor("BEA01");
const std::array<std::uint8_t, 2048> FormatData::FI_NSR03 = volumeStructureDescriptor("NSR03");
const std::array<std::uint8_t, 2048> FormatData::FI_TEA01 = volumeStructureDescriptor("TEA01");

// ---- SizeDataKiv ------------------------------------------------------------------------

FormatData::SizeDataKiv::SizeDataKiv(std::uint16_t pageSize, std::uint32_t eraseBlockSectors, std::uint32_t lastLBA)
    : m_usPageSize(pageSize), m_ulEB_sect(eraseBlockSectors), m_ulLastLBA(lastLBA) {}

FormatData::SizeDataKiv::~SizeDataKiv() = default;

// Drops the incomplete erase block at the end, then one erase block before the partition and one
// after it. With last sector 99999 and 1024-sector erase blocks: 100000 - 672 - 2048 = 97280
// sectors, from 1024 up to 98303.
std::uint32_t FormatData::SizeDataKiv::getPTN_sects() const {
    KIV_ASSERT(m_ulEB_sect);
    const std::uint32_t sectors = m_ulLastLBA + 1;
    return sectors - sectors % m_ulEB_sect - 2 * m_ulEB_sect;
}

// One bit per partition sector after a 24-byte header (16-byte tag, bit count, byte count). 97280
// sectors need 12160 + 24 = 12184 bytes.
std::uint32_t FormatData::SizeDataKiv::getUSB_bytes() const { return ceilDiv(getPTN_sects(), 8) + 24; }

// The 23 is the 24-byte header less the 1 of rounding up, so this equals getUSB_bytes() in whole
// pages: (12160 + 2048 + 23) / 2048 = 6.
std::uint32_t FormatData::SizeDataKiv::getUSB_sects() const {
    return (ceilDiv(getPTN_sects(), 8) + m_usPageSize + 23) / m_usPageSize;
}

std::uint32_t FormatData::SizeDataKiv::getUSB_alignedSects() const {
    const std::uint32_t e = m_ulEB_sect;
    const std::uint32_t b = getUSB_sects();
    // x is the offset of the bitmap's last sector within its erase block. For e = 1024 and b = 6,
    // x = 5 and the result is 1024 - 5 + 6 - 1 = 1024; for b = 1025, x = 0 and it is 2048.
    const std::uint32_t x = (e + b - 1) % e;
    return e - x + b - 1;  // = e * ceil(b / e)
}

// The partition starts one erase block into the volume with the space bitmap, so the metadata file
// entry takes the first erase block after that bitmap. The bitmap file's entry and body follow it
// in the same erase block, and the body and the two mirror areas each begin a later one.
std::uint32_t FormatData::SizeDataKiv::getDefaultLocationMFFE() const {
    return m_ulEB_sect + getUSB_alignedSects();
}
std::uint32_t FormatData::SizeDataKiv::getDefaultLocationMBFE() const { return getDefaultLocationMFFE() + 1; }
std::uint32_t FormatData::SizeDataKiv::getDefaultLocationMBB() const { return getDefaultLocationMFFE() + 2; }
std::uint32_t FormatData::SizeDataKiv::getDefaultLocationMFB() const {
    return 2 * m_ulEB_sect + getUSB_alignedSects();
}
std::uint32_t FormatData::SizeDataKiv::getDefaultLocationMFFEMirror() const {
    return 3 * m_ulEB_sect + getUSB_alignedSects();
}
std::uint32_t FormatData::SizeDataKiv::getDefaultLocationMFBMirror() const {
    return 4 * m_ulEB_sect + getUSB_alignedSects();
}

std::uint32_t FormatData::SizeDataKiv::getMBB_bytes() const {
    KIV_ASSERT(m_ulEB_sect);
    // The metadata partition is one erase block by default, and its bitmap has one bit per sector:
    // 1024 sectors give 128 + 24 = 152 bytes. initMBBODY replaces this length when the partition
    // has another size.
    const std::uint32_t bytes = m_ulEB_sect * m_usPageSize;
    return ((bytes + m_usPageSize - 1) / m_usPageSize + 7) / 8 + 24;
}

// ---- Construction -----------------------------------------------------------------------

FormatData::FormatData(std::uint16_t pageSize, std::uint32_t eraseBlockSectors, std::uint16_t pageGroupSectors,
                       std::uint32_t lastLBA, const std::string& productId, std::uint8_t implementationSuffix,
                       bool defaultLabel, DescriptorFactory builders, std::optional<UdfTimestamp> recordingTime)
    : m_builders(std::move(builders)),
      m_ulPageSize(pageSize),
      m_usPG_sect(pageGroupSectors),
      m_sizeData(pageSize, eraseBlockSectors, lastLBA),
      m_recordingTime(recordingTime ? *recordingTime : CalcCurrentTimeStamp()),
      m_ulMetadataAlignment(eraseBlockSectors) {
    KIV_ASSERT(pageSize != 0);
    // The sector count is lastLBA + 1 in 32 bits, which would wrap to 0 for this value.
    KIV_ASSERT(lastLBA != 0xFFFFFFFFu);
    // ulEB_sect % usPG_sect == 0; both 0 while a repair does not know them yet.
    KIV_ASSERT(pageGroupSectors ? eraseBlockSectors % pageGroupSectors == 0 : eraseBlockSectors == 0);

    // Changes the one suffix byte for the whole process; the other suffix bytes keep their initial
    // values.
    s_implementationId.suffix[kImplementationSuffixByte] = implementationSuffix;
    rebuildApplicationId(productId);
    computePlacements();

    // Without a default label the volume identifier is left alone, so a label set before this
    // layout was made stays in force.
    if (defaultLabel) {
        const UdfTimestamp& t = m_recordingTime;
        char text[64];
        std::snprintf(text, sizeof text, "QUELN %04hu%02u%02u_%02u%02u%02u", t.year, unsigned{t.month},
                      unsigned{t.day}, unsigned{t.hour}, unsigned{t.minute}, unsigned{t.second});
        std::array<std::uint8_t, 128> id{};
        SetDstring(std::span<std::uint8_t>(id), std::string_view(text));
        s_volumeId = id;
    }
}

FormatData::~FormatData() = default;

void FormatData::rebuildApplicationId(const std::string& productId) {
    // Starting from a blank identifier keeps the tail of a longer, earlier product name from
    // showing through. A name too long for the field is cut.
    s_applicationId = UdfEntityId{};
    const std::string text = "*Tavo " + productId;
    std::memcpy(s_applicationId.identifier, text.data(), std::min(text.size(), sizeof s_applicationId.identifier));
    // The reset above also cleared the suffix, so the geometry has to be written again.
    updateApplicationIdGeometry();
}

void FormatData::updateApplicationIdGeometry() {
    const std::uint16_t pg = m_usPG_sect;
    // While the page group is unknown (0) the count is 0 as well, which avoids dividing by zero.
    const auto ebInGroups = static_cast<std::uint16_t>(pg ? m_sizeData.getEBSize() / pg : 0);
    std::uint8_t* suffix = s_applicationId.suffix;
    // Both values are stored low byte first. Groups of 16 sectors in a 1024-sector erase block
    // give 10 00 40 00, then four zero bytes.
    suffix[0] = static_cast<std::uint8_t>(pg & 0xFF);
    suffix[1] = static_cast<std::uint8_t>(pg >> 8);
    suffix[2] = static_cast<std::uint8_t>(ebInGroups & 0xFF);
    suffix[3] = static_cast<std::uint8_t>(ebInGroups >> 8);
    suffix[4] = suffix[5] = suffix[6] = suffix[7] = 0;
}

void FormatData::computePlacements() {
    using E = DescriptorEnum;
    // The anchors and descriptor sequences are placed from the two ends of the medium. With n =
    // 99999 and 2048-byte pages, the second anchor is at 99743, the reserve sequence fills 99744
    // to 99775 and the last anchor is at 99999; at the front, the recognition sequence starts at
    // 16 and the main sequence fills 257 to 288.
    const std::uint32_t n = m_sizeData.getLastLBA();
    auto set = [this](E kind, std::uint32_t start, std::uint32_t bytes) {
        m_pos[toIndex(kind)] = DescritorPos{bytes, start};
    };
    const std::uint32_t p = m_ulPageSize;
    set(E::LSN0, 0, 16 * p);
    set(E::NO_LVID, 511, p);
    set(E::VRS, 32768 / p, 4 * p);
    set(E::AVDP_256, 256, p);
    set(E::AVDP_N_256, n - 256, p);
    set(E::AVDP_N, n, p);
    set(E::MVDS, 257, 65536);
    set(E::RVDS, n - 255, 65536);
    set(E::LVID, 384, 4 * p);

    const std::uint32_t e = m_sizeData.getEBSize();
    // Returning here also keeps the size methods below from dividing by a zero erase block. The
    // zeros wipe positions left from an earlier geometry.
    if (e == 0) {  // geometry not known yet: no partition areas
        for (E kind : {E::MBFE, E::MFFE, E::MFFE_MIRROR, E::MBB, E::MFB, E::MFB_MIRROR, E::USB})
            set(kind, 0, 0);
        return;
    }
    // With n = 99999, 1024-sector erase blocks and 2048-byte pages: space bitmap at 1024, metadata
    // file entry at 2048, bitmap entry at 2049, bitmap body at 2050, metadata body at 3072, mirror
    // entry at 4096 and mirror body at 5120.
    const SizeDataKiv& size = m_sizeData;
    set(E::MBFE, size.getDefaultLocationMBFE(), p);
    set(E::MFFE, size.getDefaultLocationMFFE(), p);
    set(E::MFFE_MIRROR, size.getDefaultLocationMFFEMirror(), p);
    set(E::MBB, size.getDefaultLocationMBB(), size.getMBB_bytes());
    set(E::MFB, size.getDefaultLocationMFB(), e * p);
    set(E::MFB_MIRROR, size.getDefaultLocationMFBMirror(), e * p);
    set(E::USB, e, size.getUSB_bytes());
}

// Recomputes the whole position table, so a bitmap length set by initMBBODY returns to its
// default. Ranges already entered in the used-space lists do not move; call this before the
// partition areas are placed.
void FormatData::setPGEB(std::uint16_t pageGroupSectors, std::uint32_t eraseBlockSectors) {
    KIV_ASSERT(pageGroupSectors ? eraseBlockSectors % pageGroupSectors == 0 : eraseBlockSectors == 0);
    m_usPG_sect = pageGroupSectors;
    m_sizeData.setEBSize(eraseBlockSectors);
    m_ulMetadataAlignment = eraseBlockSectors;
    updateApplicationIdGeometry();
    computePlacements();
}

// ---- Areas ------------------------------------------------------------------------------

std::uint16_t FormatData::defaultReference(DescriptorEnum kind) {
    // The metadata file bodies count as physical too: the metadata partition lies inside the body,
    // so the body itself is addressed from the physical partition.
    switch (kind) {
    case DescriptorEnum::MBFE:
    case DescriptorEnum::MFFE:
    case DescriptorEnum::MFFE_MIRROR:
    case DescriptorEnum::MBB:
    case DescriptorEnum::MFB:
    case DescriptorEnum::MFB_MIRROR:
    case DescriptorEnum::USB:
        return kPhysicalRef;
    default:
        return kVolumeRef;
    }
}

// The builder receives the absolute sector, while the used-space list takes the one relative to
// the partition: a bitmap at 1024 in a partition starting at 1024 is entered from 0. The area is
// entered even when the factory makes no builder. Returns the code of inputLocation.
std::uint32_t FormatData::placeArea(DescriptorEnum kind, std::uint16_t reference) {
    const DescritorPos& pos = m_pos[toIndex(kind)];
    if (auto builder = m_builders.make(*this, DescriptorArea{kind, pos.ulStart, pos.ulLength, reference}))
        setDescriptorData(kind, std::move(builder));
    return inputLocation(pos.ulStart - getSpaceStart(reference), getSectorLen(pos), reference);
}

void FormatData::init() {
    using E = DescriptorEnum;
    // Clears the volume's used list, so init has to run before initDescData or initDescDataRepair
    // adds the partition and the descriptor sequences to it.
    setLocationSize(kVolumeRef, m_sizeData.getLastLBA() + 1);
    for (E kind : {E::LSN0, E::NO_LVID, E::VRS, E::AVDP_256, E::AVDP_N_256, E::AVDP_N}) {
        if (kind == E::NO_LVID) {
            // The zero sector is written, but it is not a used area of the volume.
            const DescritorPos& pos = m_pos[toIndex(kind)];
            if (auto builder = m_builders.make(*this, DescriptorArea{kind, pos.ulStart, pos.ulLength, kVolumeRef}))
                setDescriptorData(kind, std::move(builder));
            continue;
        }
        placeArea(kind, kVolumeRef);
    }
}

void FormatData::placePartitionAndBitmapAreas(std::uint32_t metadataSectors) {
    const std::uint32_t e = m_sizeData.getEBSize();
    const std::uint32_t ptn = m_sizeData.getPTN_sects();
    // The starts must be set before an area is placed in either partition, since placeArea
    // subtracts them. The metadata start is read from the position table, which must already hold
    // the metadata body's final place.
    m_partition = PartitionPos{ptn, e};
    setLocationSize(kPhysicalRef, ptn);
    m_metadataPartition = PartitionPos{metadataSectors, m_pos[toIndex(DescriptorEnum::MFB)].ulStart};
    setLocationSize(kMetadataRef, metadataSectors);
    // Enters the whole physical partition as used in the volume space, so a volume area reaching
    // into it is checked against it.
    inputLocation(e, ptn, kVolumeRef);
}

void FormatData::initDescData() {
    using E = DescriptorEnum;
    // A new volume's metadata partition is as long as the metadata body, one erase block.
    const std::uint32_t metadataSectors = getSectorLen(m_pos[toIndex(E::MFB)]);
    placePartitionAndBitmapAreas(metadataSectors);
    for (E kind : {E::MVDS, E::RVDS, E::LVID})
        placeArea(kind, kVolumeRef);
    for (E kind : {E::MBFE, E::MFFE, E::MFFE_MIRROR, E::MBB, E::USB, E::MFB})
        placeArea(kind, kPhysicalRef);
    setMetadataSectors(metadataSectors);
    placeArea(E::MFB_MIRROR, kPhysicalRef);
    // File set descriptor, its terminator and the root directory.
    inputLocation(0, 3, kMetadataRef);
}

void FormatData::initDescDataRepair(std::uint32_t metadataSectors) {
    using E = DescriptorEnum;
    // The size comes from the caller, not from the position table. The metadata bitmap body is
    // left to initMBBODY; the two metadata bodies and the first metadata sectors are not entered
    // here, and the metadata counters keep their values.
    placePartitionAndBitmapAreas(metadataSectors);
    for (E kind : {E::MVDS, E::RVDS, E::LVID})
        placeArea(kind, kVolumeRef);
    for (E kind : {E::MBFE, E::MFFE, E::MFFE_MIRROR, E::USB})
        placeArea(kind, kPhysicalRef);
}

void FormatData::initMBBODY(std::uint32_t metadataSectors) {
    // Sized from the real metadata partition: 3001 sectors need 376 + 24 = 400 bytes. The length
    // must be set before placeArea reads it, and the partition start must already be known.
    m_pos[toIndex(DescriptorEnum::MBB)].ulLength = ceilDiv(metadataSectors, 8) + 24;
    placeArea(DescriptorEnum::MBB, kPhysicalRef);
}

void FormatData::setDescriptorData(DescriptorEnum kind, std::unique_ptr<DescriptorDataBase> builder) {
    // Replacing or erasing destroys the former builder, so pointers from getDescriptorData for
    // that kind end here.
    if (builder)
        m_descriptors[kind] = std::move(builder);
    else
        m_descriptors.erase(kind);
}

DescriptorDataBase* FormatData::getDescriptorData(DescriptorEnum kind) const {
    auto it = m_descriptors.find(kind);
    return it == m_descriptors.end() ? nullptr : it->second.get();
}

void FormatData::clearDescData() {
    // Drops builders, used ranges and the file and directory counts. The position table, partition
    // places, free-space counts and allocation cursor stay.
    m_descriptors.clear();
    m_volume.clear();
    m_physical.clear();
    m_metadata.clear();
    m_ulFiles = 0;
    m_ulDirectories = 0;
}

void FormatData::setPosBySector(DescritorPos& pos, std::uint32_t sector, std::uint32_t count) const {
    pos.ulStart = sector;
    // The byte length is 32 bits wide, so with 2048-byte pages count must stay below 2097152.
    pos.ulLength = count * m_ulPageSize;
}

std::uint32_t FormatData::getSectorLen(const DescritorPos& pos) const { return ceilDiv(pos.ulLength, m_ulPageSize); }

std::pair<std::uint32_t, std::uint32_t> FormatData::getSectorData(const DescritorPos& pos) const {
    return {getSectorLen(pos), pos.ulStart};
}

// ---- Used space -------------------------------------------------------------------------

Location& FormatData::locationFor(std::uint16_t reference) {
    // as_const selects the const overload, without which this would call itself. The cast is valid
    // because this object is not const.
    return const_cast<Location&>(std::as_const(*this).locationFor(reference));
}

const Location& FormatData::locationFor(std::uint16_t reference) const {
    switch (reference) {
    case kVolumeRef:
        return m_volume;
    case kPhysicalRef:
        return m_physical;
    case kMetadataRef:
        return m_metadata;
    default:
        KIV_ASSERT(reference == kVolumeRef || reference == kPhysicalRef || reference == kMetadataRef);
        std::abort();
    }
}

std::uint32_t FormatData::getSpaceStart(std::uint16_t reference) const {
    switch (reference) {
    case kVolumeRef:
        return 0;
    case kPhysicalRef:
        return m_partition.ulStart;
    case kMetadataRef:
        return m_metadataPartition.ulStart;
    default:
        KIV_ASSERT(reference == kVolumeRef || reference == kPhysicalRef || reference == kMetadataRef);
        std::abort();
    }
}

const Location& FormatData::getLocationList(std::uint16_t reference) const { return locationFor(reference); }

std::uint32_t FormatData::inputLocation(const DescriptorDataBase& descriptor) {
    return inputLocation(descriptor.getLocation(), descriptor.getSectorLength(), descriptor.getPartitionReference());
}

std::uint32_t FormatData::inputLocation(std::uint32_t start, std::uint32_t sectors, std::uint16_t reference) {
    Location& location = locationFor(reference);
    // The end is exclusive and summed in 64 bits, since start 0xFFFFFFF0 with 0x20 sectors would
    // wrap to 0x10 and look like a valid range. Such a range goes to check, cut at the 32-bit
    // limit, instead of input.
    const std::uint64_t end = std::uint64_t{start} + sectors;
    if (end > 0xFFFFFFFFull)  // beyond any space; report the overlap part as well
        return location.check(Location::sectorRange{start, 0xFFFFFFFFu}) | Location::kPastSize;
    return location.input(Location::sectorRange{start, static_cast<std::uint32_t>(end)});
}

std::uint32_t FormatData::mergeLocation(const Location& location, std::uint16_t reference) {
    return locationFor(reference).mergeLoc(location);
}

std::uint32_t FormatData::checkLocation(const Location& location, std::uint16_t reference) {
    return locationFor(reference).checkLoc(location);
}

void FormatData::setLocationSize(std::uint16_t reference, std::uint32_t size) {
    Location& location = locationFor(reference);
    location.clear();
    location.setSize(size);
}

std::uint32_t FormatData::makeBitmap(std::uint8_t* buffer, std::uint32_t bits, std::uint16_t which) {
    // Widened before rounding up, because bits + 7 could wrap in 32 bits; 97281 bits take 12161
    // bytes.
    return makeBitmap(buffer, bits, which, 0, (std::uint64_t{bits} + 7) / 8);
}

std::uint32_t FormatData::makeBitmap(std::uint8_t* window, std::uint32_t bits, std::uint16_t which,
                                     std::uint64_t firstByte, std::uint64_t byteCount) {
    // The window holds only byteCount bytes of the bitmap from firstByte on, so a large bitmap can
    // be made in pieces. The volume space has no bitmap of its own.
    KIV_ASSERT(which == kPhysicalRef || which == kMetadataRef);
    return locationFor(which).makeBitmap(window, bits, firstByte, byteCount);
}

std::uint32_t FormatData::getUsedSize(std::uint16_t reference) const { return locationFor(reference).getUsedEnd(); }

const std::vector<UDF_EXTENT_ADR>& FormatData::getVecAD() const { return m_volume.makeUSD(m_ulPageSize); }

bool FormatData::getArea(std::uint32_t bytes, std::uint32_t& sector) {
    const std::uint32_t e = m_sizeData.getEBSize();
    // With a zero step the cursor would never move and the loop might not end.
    KIV_ASSERT(e != 0);
    const std::uint32_t sectors = ceilDiv(bytes, m_ulPageSize);
    for (;;) {
        // Tries one erase block boundary after another, counted from the partition's start, and so
        // is the sector handed back. A start counts as free only when the code is 0.
        const std::uint32_t code = inputLocation(m_ulAllocCursor, sectors, kPhysicalRef);
        // Leaves the cursor in place, so a later, smaller request can still try this position.
        if (code & Location::kPastSize)
            return false;
        const std::uint32_t tried = m_ulAllocCursor;
        // Moves on by one erase block only, even after an area longer than that; the next call
        // then steps over the rest of it through the overlap codes.
        m_ulAllocCursor += e;
        if (code == 0) {
            sector = tried;
            return true;
        }
    }
}

// ---- Counters ---------------------------------------------------------------------------

std::uint32_t FormatData::getFreeSpace(std::uint16_t which) const {
    // The reference is also the index into the two counts, so the volume's 65535 must not get past
    // this point.
    KIV_ASSERT(which == kPhysicalRef || which == kMetadataRef);
    return m_ulFreeSpace[which];
}

void FormatData::setFreeSpace(std::uint16_t which, std::uint32_t blocks) {
    KIV_ASSERT(which == kPhysicalRef || which == kMetadataRef);
    m_ulFreeSpace[which] = blocks;
}

void FormatData::setMetadataSectors(std::uint32_t sectors) {
    // The free count, the bitmap's bit count and the partition size change together so that they
    // describe the same partition.
    m_ulFreeSpace[kMetadataRef] = sectors;
    m_ulMetadataBits = sectors;
    m_metadataPartition.ulSectors = sectors;
}

int FormatData::checkFileType(std::uint8_t fileType) {
    switch (fileType) {
    case 4:
        return 1;
    case 5:
    case 8:
    case 12:
    case 249:
        return 0;
    case 13:
        return 2;
    // Types not listed above, 0 included, fall into class 3.
    default:
        return 3;
    }
}

// ---- Volume label -----------------------------------------------------------------------

bool FormatData::setVolumeLabel(const char* label) {
    // An empty or null label clears the identifier and is reported as false, not thrown as an
    // error.
    if (!label || !*label) {
        s_volumeId.fill(0);
        return false;
    }
    if (label[0] == '.')
        KIV_THROW(KIV_ERR_VOLUME_LABEL, "Error: Volume Label start '.' (%.256s)", label);
    const bool ascii = checkLabelCharacters(label, kUdfForbidden);

    // Built in a local copy and stored only at the end, so a refused label leaves the former one
    // in place.
    std::array<std::uint8_t, 128> id{};
    if (ascii) {
        const std::string_view text(label);
        if (text.size() >= 64)
            labelTooLong(label);
        SetDstring(std::span<std::uint8_t>(id), text);
    } else {
        const std::string utf16 = convertText(label, "UTF-16LE");
        // 63 units are 126 bytes; with the leading compression byte and the length byte they fill
        // the 128-byte field exactly. A character outside the basic plane counts as two units.
        if (utf16.size() > 126)  // more than 63 UTF-16 units
            labelTooLong(label);
        std::u16string units(utf16.size() / 2, u'\0');
        // Joins each pair low byte first: 42 30 becomes 0x3042. The casts keep bytes from 0x80 up
        // from being sign-extended.
        for (std::size_t i = 0; i < units.size(); ++i)
            units[i] = static_cast<char16_t>(static_cast<unsigned char>(utf16[2 * i]) |
                                             static_cast<unsigned char>(utf16[2 * i + 1]) << 8);
        SetDstring(std::span<std::uint8_t>(id), std::u16string_view(units));
    }
    s_volumeId = id;
    return true;
}

bool FormatData::setFatVolumeLabel(const char* label) {
    if (!label || !*label) {
        s_volumeId.fill(0);
        return false;
    }
    // A FAT label is padded with spaces; one that begins with a space is not a valid name.
    if (label[0] == ' ')
        KIV_THROW(KIV_ERR_VOLUME_LABEL, "Error: Volume Label include bad charcter '%c' (%.256s)", label[0], label);
    const bool ascii = checkLabelCharacters(label, kFatForbidden);

    std::array<std::uint8_t, 128> id{};
    if (ascii) {
        SetDstring(std::span<std::uint8_t>(id), std::string_view(label));
    } else {
        const std::string cp932 = convertText(label, "CP932//TRANSLIT");
        // The cap keeps the copy clear of the length byte at 127. It cannot let a cut label
        // through, since the length test below refuses it.
        const std::size_t count = std::min<std::size_t>(cp932.size(), 126);
        std::memcpy(id.data() + 1, cp932.data(), count);
        // Counts the text and the byte before it, which stays 0 here: 11 text bytes give 12, the
        // most that passes the test below.
        id[127] = static_cast<std::uint8_t>(count + 1);
    }
    if (id[127] >= 13)  // more than 11 label bytes
        labelTooLong(label);
    s_volumeId = id;
    return true;
}

// Takes the field as it was recorded, without the label checks; the caller must supply all 128
// bytes.
void FormatData::setVolumeID(const std::uint8_t* dstring128) { std::memcpy(s_volumeId.data(), dstring128, 128); }

std::string FormatData::getFatVolumeLabel() {
    const std::uint8_t lengthByte = s_volumeId[127];
    // An unset label ends here, since subtracting 1 from 0 below would wrap to a huge count.
    if (lengthByte == 0)
        return {};
    // Byte 0 is skipped without being read, and the text comes back as stored, not converted. A
    // length byte of 12 gives 11 bytes; longer labels are cut to 11.
    const std::size_t count = std::min<std::size_t>(lengthByte - 1u, 11);
    return std::string(reinterpret_cast<const char*>(s_volumeId.data() + 1), count);
}

} // namespace kivutill
