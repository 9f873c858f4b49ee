/*
 * Walks a volume descriptor sequence one sector at a time and turns the winning descriptors into
 * the layout numbers a repair starts from. Each sector is sorted by its tag identifier, validated
 * by the matching descriptor class and offered to a Kept slot, where the serial number decides
 * whether it replaces the one held. Fields go to the result only after the walk, because a later
 * sector may still win.
 */
#include "engine/udf/repair/MasterSequence.h"

#include "engine/base/EngineUtil.h"
#include "engine/base/UtilityLog.h"
#include "engine/drive/DriveCtrl.h"
#include "engine/udf/ondisk/DescriptorKinds.h"
#include "engine/udf/repair/RepairBytes.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

namespace kivutill {

namespace {

using repairbytes::le16;
using repairbytes::le32;

// The length of the volume descriptor sequence areas of a Kiv volume.
constexpr std::uint32_t kSequenceAreaBytes = 65536;

// Fields of the descriptors read here.
constexpr std::size_t kTagSerial = 6;
constexpr std::size_t kPvdPageGroup = 368;        // application identifier suffix, u16
constexpr std::size_t kPvdEraseBlockGroups = 370;  // u16, in page groups
constexpr std::size_t kLvdFileSet = 248;          // long_ad
constexpr std::size_t kLvdIntegrityLength = 432;
constexpr std::size_t kLvdIntegrityLocation = 436;
// The partition maps begin at byte 440 of the descriptor, a 6-byte type 1 map comes first, and the
// field lies 40 bytes into the metadata map: 440 + 6 + 40 = 486. The offset holds only for that
// order of maps.
constexpr std::size_t kLvdMetadataFile = 486;     // in the metadata partition map
constexpr std::size_t kLvdMetadataMirror = 490;
constexpr std::size_t kPdPartitionStart = 188;
constexpr std::size_t kPdPartitionLength = 192;

// The descriptor of one kind kept from the sequence.
struct Kept {
    std::optional<std::vector<std::uint8_t>> sector;
    std::uint16_t serial = 0;

    // A later valid descriptor replaces the kept one unless the kept one's serial is greater.
    void offer(const std::uint8_t* bytes, std::size_t size) {
        const std::uint16_t s = le16(bytes, kTagSerial);
        if (sector && serial > s) return;
        // The caller's read buffer is overwritten by the next sector, so the slot takes its own
        // copy. Serials 3, 5, 5, 4 in that order leave the second 5 here.
        sector.emplace(bytes, bytes + size);
        serial = s;
    }
};

} // namespace

void scanMasterSequence(DriveCtrl& drive, std::uint32_t sectorSize, std::uint16_t readGroup, std::uint32_t location,
                        std::uint32_t length, bool usePVD, ResultVDS& result) {
    const std::uint64_t wanted = repairbytes::blocksOf(length, sectorSize);
    if (wanted == 0) KIV_THROW(KIV_ERR_REPAIR_NO_LVD, "Error: Valid LVD is not exist in master VDS");
    // A length read from the medium never makes the walk longer than the sequence's area.
    const auto count = static_cast<std::uint32_t>(std::min<std::uint64_t>(wanted, kSequenceAreaBytes / sectorSize));

    std::vector<std::uint8_t> sector(sectorSize);
    Kept lvd;
    Kept pvd;
    Kept pd;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint64_t at = std::uint64_t{location} + i;
        std::uint32_t bytesRead = 0;
        // A failed or short read may leave an earlier sector's bytes in the buffer, so the sector
        // is skipped before its tag is looked at.
        if (!drive.readSector(sectorSize, readGroup, at, 1, sector.data(), bytesRead, true) ||
            bytesRead != sectorSize)
            continue;
        const std::uint16_t tagId = le16(sector.data(), 0);
        logOut().debug(1, "VDS[%u] TagID=%u", i, unsigned{tagId});
        if (tagId == kUdfTagTD) {
            // A terminator that fails its check does not end the loop; the sectors after it still
            // count.
            if (TDDescriptor(nullptr, sectorSize).CheckDescriptor(sector.data())) break;
        } else if (tagId == kUdfTagLVD) {
            if (LVDDescriptor(nullptr, sectorSize).CheckDescriptor(sector.data())) lvd.offer(sector.data(), sectorSize);
        } else if (tagId == kUdfTagPD) {
            if (PDDescriptor(nullptr, sectorSize).CheckDescriptor(sector.data())) pd.offer(sector.data(), sectorSize);
        } else if (tagId == kUdfTagPVD && usePVD) {
            if (PVDDescriptor(nullptr, sectorSize).CheckDescriptor(sector.data())) pvd.offer(sector.data(), sectorSize);
        }
    }

    // Both missing-descriptor errors are raised before the first write to result, so a failed call
    // leaves it unchanged.
    if (!lvd.sector) KIV_THROW(KIV_ERR_REPAIR_NO_LVD, "Error: Valid LVD is not exist in master VDS");
    if (usePVD) {
        if (!pvd.sector) KIV_THROW(KIV_ERR_REPAIR_NO_PVD, "Error: Valid PVD is not exist in master VDS");
        const std::uint8_t* p = pvd.sector->data();
        result.usPG_sect = le16(p, kPvdPageGroup);
        // The erase block is recorded in page groups: 128 groups of 32 sectors give 4096 sectors.
        result.ulEB_sect = std::uint32_t{le16(p, kPvdEraseBlockGroups)} * result.usPG_sect;
    }
    const std::uint8_t* l = lvd.sector->data();
    std::memcpy(&result.fsd, l + kLvdFileSet, sizeof result.fsd);
    result.ulMetadataLocation = le32(l, kLvdMetadataFile);
    result.ulMirrorLocation = le32(l, kLvdMetadataMirror);
    result.ulIntegrityLength = le32(l, kLvdIntegrityLength);
    result.ulIntegrityLocation = le32(l, kLvdIntegrityLocation);
    result.usSerialNo = lvd.serial;
    // A missing partition descriptor is no error: the two partition fields then keep what the
    // caller had in them.
    if (pd.sector) {
        result.ulPartitionStart = le32(pd.sector->data(), kPdPartitionStart);
        result.ulPartitionLength = le32(pd.sector->data(), kPdPartitionLength);
    }
}

} // namespace kivutill
