// The repair of a Kiv UDF volume: reading and choosing its structures, the on-memory metadata
// image, and the rewrite of the metadata side in its fixed order.
#include "engine/udf/write/Command.h"

#include "engine/base/EngineUtil.h"
#include "engine/base/KivUtilityException.h"
#include "engine/base/ProcessCallback.h"
#include "engine/base/UtilityLog.h"
#include "engine/drive/DriveCtrl.h"
#include "engine/udf/build/LVIDDescriptorData.h"
#include "engine/udf/build/MFB_FSDDescriptorData.h"
#include "engine/udf/check/DescriptorRead.h"
#include "engine/udf/layout/FormatData.h"
#include "engine/udf/ondisk/DescriptorKinds.h"
#include "engine/udf/repair/MasterSequence.h"
#include "engine/udf/repair/MetadataReader.h"
#include "engine/udf/repair/DirectoryTree.h"
#include "engine/udf/repair/RepairBytes.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kivutill {

namespace rb = repairbytes;

namespace {

using E = DescriptorEnum;

void report(unsigned percent) { (void)gProgressRepair.progress(percent); }

[[noreturn]] void internalError(const char* what) {
    KIV_THROW(KIV_ERR_INTERNAL_REPAIR_INVARIANT, "Internal error: %.256s", what);
}

// The implementation identifier of a volume written by this engine: the identifier field of
// the layout's implementation identifier ("*Tavo QUELN RBTQ" and zero bytes).
constexpr std::size_t kIdentifierBytes = 23;

// Fields of the integrity descriptor of a two-partition volume: its implementation use starts at
// byte 96 with an entity identifier whose suffix carries the versions and product identifier.
constexpr std::size_t kLvidIdentifier = 97;
constexpr std::size_t kLvidFormatVersion = 122;
constexpr std::size_t kLvidRepairVersion = 123;
constexpr std::size_t kLvidProductId = 125;

// Fields of the file set descriptor.
constexpr std::size_t kFsdVolumeId = 112;
constexpr std::size_t kFsdRootIcb = 400;
constexpr std::size_t kFsdRootIcbReference = 408;
constexpr std::size_t kFsdStreamIcb = 464;

// The first anchor, the reserve sequence's location in it, and the distance from there to the
// volume's last anchor in this layout.
constexpr std::uint32_t kFirstAnchor = 256;
constexpr std::size_t kAnchorReserveLocation = 28;
constexpr std::uint64_t kReserveToLastAnchor = 255;

constexpr std::uint8_t kFileTypeMetadata = 250;
constexpr std::uint8_t kFileTypeMetadataMirror = 251;
constexpr std::uint16_t kMetadataReference = 1;
// The smallest metadata partition: file set descriptor, terminator and root directory.
constexpr std::uint32_t kMinimumMetadataBlocks = 3;

// A digest of bytes (a whole number of 8-byte words), continued from h: it tells a repair whether
// the metadata it reads is what a check walked.
std::uint64_t metadataDigest(const std::uint8_t* bytes, std::size_t size, std::uint64_t h) {
    for (std::size_t at = 0; at + 8 <= size; at += 8) {
        std::uint64_t w = 0;
        std::memcpy(&w, bytes + at, 8);
        h = (h ^ w) * 0x100000001B3ULL;
        h ^= h >> 29;
    }
    return h;
}

UdfLongAd longAdAt(const std::uint8_t* bytes) {
    UdfLongAd ad;
    std::memcpy(&ad, bytes, sizeof ad);
    return ad;
}

} // namespace

// ---- checks of the volume structures ------------------------------------------------------

void Command::checkVDS(std::uint32_t location, std::uint32_t length, bool usePVD, ResultVDS& result) {
    // Before the page-group size is known (it may come from this very sequence), one sector is
    // one read.
    const std::uint16_t group = m_pFormatData->getPGSize() != 0 ? m_pFormatData->getPGSize() : 1;
    scanMasterSequence(*m_pDriveCtrl, m_pFormatData->getPageSize(), group, location, length, usePVD, result);
}

bool Command::checkMetadataFE(std::uint32_t block, ResultMFE& list, std::uint8_t* entry, std::uint32_t blockSize) {
    list.clear();
    const FormatData& layout = *m_pFormatData;
    const std::uint64_t partitionStart = layout.getEBSize();
    const std::uint64_t partitionLength = layout.getSizeData().getPTN_sects();
    std::vector<std::uint8_t> sector(blockSize);
    std::uint32_t bytesRead = 0;
    if (std::uint64_t{block} >= partitionLength ||
        !m_pDriveCtrl->readSector(blockSize, layout.getPGSize(), partitionStart + block, 1, sector.data(), bytesRead,
                                  true) ||
        bytesRead != blockSize) {
        logOut().error(1, "MetadataFE read error LBN=0x%X", block);
        return false;
    }
    const std::uint8_t* b = sector.data();
    if (!EXFEDescriptor(nullptr, blockSize).CheckDescriptor(b)) {
        logOut().error(1, "MetadataFE Descriptor error LBN=0x%X", block);
        return false;
    }
    const unsigned fileType = b[rb::kEfeFileType];
    if (fileType != kFileTypeMetadata && fileType != kFileTypeMetadataMirror) {
        logOut().error(1, "MetadataFE ICBTag FileType %u expected:250 or 251 LBN=0x%X", fileType, block);
        return false;
    }
    // The recorded lengths must keep the descriptors inside the block, and every extent must be
    // a recorded extent of the partition.
    const std::uint64_t lengthOfEA = rb::le32(b, rb::kEfeLengthOfEA);
    const std::uint64_t lengthOfAD = rb::le32(b, rb::kEfeLengthOfAD);
    if (rb::kEfeData + lengthOfEA + lengthOfAD > blockSize) {
        logOut().error(1, "MetadataFE Allocation Descriptors error L_EA=0x%llX L_AD=0x%llX LBN=0x%X",
                       static_cast<unsigned long long>(lengthOfEA), static_cast<unsigned long long>(lengthOfAD), block);
        return false;
    }
    ResultMFE found;
    const std::uint64_t first = rb::kEfeData + lengthOfEA;
    for (std::uint64_t at = first; at + 8 <= first + lengthOfAD; at += 8) {
        const std::uint32_t length = rb::le32(b, static_cast<std::size_t>(at));
        const std::uint32_t location = rb::le32(b, static_cast<std::size_t>(at + 4));
        if (udfExtentType(length) != 0 ||
            std::uint64_t{location} + rb::blocksOf(udfExtentBytes(length), blockSize) > partitionLength) {
            logOut().error(1, "MetadataFE Allocation Descriptor error (Location:0x%08X Length:0x%08X) LBN=0x%X",
                           location, length, block);
            return false;
        }
        found.push_back(UDF_EXTENT_ADR{length, location});
    }
    list = std::move(found);
    std::memcpy(entry, b, blockSize);
    return true;
}

void Command::checkMetadataFEExtent(const ResultMFE& list, std::uint32_t expectedFirst, std::uint32_t& size) {
    const FormatData& layout = *m_pFormatData;
    const std::uint32_t blockSize = layout.getPageSize();
    const std::uint32_t eraseBlock = layout.getEBSize();
    const FormatData::SizeDataKiv& geometry = layout.getSizeData();
    // The file extent area follows the mirror body; as a partition block it is one erase block
    // less.
    const std::uint64_t fileExtentArea = std::uint64_t{geometry.getDefaultLocationMFBMirror()} + eraseBlock - eraseBlock;
    const std::uint64_t partitionLength = geometry.getPTN_sects();
    size = 0;
    if (list.empty()) KIV_THROW(KIV_ERR_REPAIR_METADATA_NO_AD, "Error: Invalid Metadata FE no Allocation Descriptors");
    const UDF_EXTENT_ADR& head = list.front();
    if (head.location != expectedFirst)
        KIV_THROW(KIV_ERR_REPAIR_METADATA_AD_LOCATION,
                  "Error: Invalid Metadata FE 1st Allocation Descriptor Location(=0x%08X) not 0x%08X",
                  static_cast<std::uint32_t>(head.location), expectedFirst);
    const std::uint64_t limit = std::uint64_t{eraseBlock} * blockSize;
    if (head.length > limit)
        KIV_THROW(KIV_ERR_REPAIR_METADATA_AD_LENGTH,
                  "Error: Invalid Metadata FE 1st Allocation Descriptor Length(=0x%08X) over 0x%08X",
                  static_cast<std::uint32_t>(head.length), static_cast<std::uint32_t>(limit));
    std::uint64_t total = rb::blocksOf(udfExtentBytes(head.length), blockSize);
    for (std::size_t i = 1; i < list.size(); ++i) {
        const UDF_EXTENT_ADR& extent = list[i];
        const std::uint64_t blocks = rb::blocksOf(udfExtentBytes(extent.length), blockSize);
        // Extents that add up to more than the partition cannot all be the metadata file's.
        if (extent.location < fileExtentArea || std::uint64_t{extent.location} + blocks > partitionLength ||
            total + blocks > partitionLength)
            KIV_THROW(KIV_ERR_REPAIR_METADATA_AD_RANGE,
                      "Error: Invalid Metadata FE Allocation Descriptor (Location:0x%08X Length:0x%08X) out of File "
                      "Extent Area",
                      static_cast<std::uint32_t>(extent.location), static_cast<std::uint32_t>(extent.length));
        total += blocks;
    }
    // Within one partition of 32-bit block numbers the total fits 32 bits.
    size = static_cast<std::uint32_t>(std::min<std::uint64_t>(total, 0xFFFFFFFFu));
}

bool Command::checkFSD(const UdfLongAd& fsd, const std::uint8_t* image, std::uint32_t imageBlocks) {
    const std::uint32_t blockSize = m_pFormatData->getPageSize();
    const std::uint32_t block = fsd.extentLocation.logicalBlockNumber;
    // The descriptor and its terminator must lie in the image.
    if (std::uint64_t{block} + 2 > imageBlocks) {
        logOut().error(1, "FSD Descriptor error LBN=0x%X", block);
        return false;
    }
    const std::uint8_t* at = image + std::uint64_t{block} * blockSize;
    if (!FSDDescriptor(nullptr, blockSize).CheckDescriptor(at)) {
        logOut().error(1, "FSD Descriptor error LBN=0x%X", block);
        return false;
    }
    if (!TDDescriptor(nullptr, blockSize).CheckDescriptor(at + blockSize)) {
        logOut().error(1, "FSD's TD Descriptor error LBN=0x%X", block + 1);
        return false;
    }
    const unsigned reference = rb::le16(at, kFsdRootIcbReference);
    if (reference != kMetadataReference) {
        logOut().error(1, "FSD Root Directory ICB's Partition Reference Number %u expected:1 LBN=0x%X", reference,
                       block);
        return false;
    }
    return true;
}

// ---- the repair -----------------------------------------------------------------------------

namespace {

// The repair's progress relay emptied while a check runs, and given back after it.
class QuietRelay {
public:
    QuietRelay() : m_saved(gProgressRepair.get()) { gProgressRepair.set(nullptr); }
    ~QuietRelay() { gProgressRepair.set(m_saved); }
    QuietRelay(const QuietRelay&) = delete;
    QuietRelay& operator=(const QuietRelay&) = delete;

private:
    quelnkiv::ProcessCallback* m_saved;
};

} // namespace

RepairReport Command::doRepair(const platform::mountinfo_t& info, bool geometryFromDevice, WalkedTree* walked) {
    repairVolume(info, geometryFromDevice, nullptr, walked && walked->valid ? walked : nullptr);
    return m_report;
}

std::vector<std::string> Command::checkRepair(const platform::mountinfo_t& info, bool geometryFromDevice,
                                              WalkedTree* walked) {
    QuietRelay quiet;
    std::vector<std::string> findings;
    repairVolume(info, geometryFromDevice, &findings, walked);
    return findings;
}

bool Command::areaOnMediumMatches(DescriptorEnum kind) {
    const FormatData& layout = *m_pFormatData;
    const std::uint32_t blockSize = layout.getPageSize();
    const std::uint16_t group = layout.getPGSize();
    DescriptorDataBase& area = descriptorData(kind);
    const std::uint32_t sectors = area.getSectorLength();
    const std::uint64_t location = area.getAbsoluteLocation();
    const auto failed = [kind] {
        KIV_THROW(KIV_ERR_INTERNAL_REPAIR_INVARIANT, "Internal error: %.256s", descriptorEnumName(kind));
    };
    // A page group's part at a time, as writeData makes it.
    std::vector<std::uint8_t> made(std::size_t{group} * blockSize + 15);
    std::vector<std::uint8_t> whole;
    if (!area.isStreamed()) {
        whole.resize(std::size_t{sectors} * blockSize + 15);
        if (!area.makeData(whole.data())) failed();
    }
    std::vector<std::uint8_t> recorded(std::size_t{group} * blockSize);
    for (std::uint32_t first = 0; first < sectors; first += group) {
        const std::uint32_t count = std::min<std::uint32_t>(group, sectors - first);
        const std::size_t bytes = std::size_t{count} * blockSize;
        const std::uint8_t* expected = nullptr;
        if (area.isStreamed()) {
            std::fill(made.begin(), made.end(), std::uint8_t{0});
            if (!area.makeSectors(made.data(), first, count)) failed();
            expected = made.data();
        } else {
            expected = whole.data() + std::size_t{first} * blockSize;
        }
        std::uint32_t bytesRead = 0;
        if (!m_pDriveCtrl->readSector(blockSize, group, location + first, count, recorded.data(), bytesRead, true) ||
            bytesRead != bytes || std::memcmp(recorded.data(), expected, bytes) != 0)
            return false;
    }
    return true;
}

bool Command::mirrorMatches(MetadataReader& mirror, const std::uint8_t* image, std::uint32_t primaryBlocks,
                            std::uint32_t mirrorBlocks) {
    if (mirrorBlocks != primaryBlocks) return false;
    const std::uint32_t blockSize = m_pFormatData->getPageSize();
    // A run of blocks at a time: the mirror is never held whole beside the image.
    constexpr std::uint32_t kRunBlocks = 256;
    std::vector<std::uint8_t> run(std::size_t{kRunBlocks} * blockSize);
    for (std::uint32_t block = 0; block < primaryBlocks; block += kRunBlocks) {
        const std::uint32_t count = std::min(kRunBlocks, primaryBlocks - block);
        const std::size_t bytes = std::size_t{count} * blockSize;
        if (!mirror.copyDataImpl(run.data(), block, static_cast<std::uint32_t>(bytes)) ||
            std::memcmp(run.data(), image + std::size_t{block} * blockSize, bytes) != 0)
            return false;
    }
    return true;
}

void Command::refuseSmallerDevice(const ResultVDS& vds) {
    const FormatData& layout = *m_pFormatData;
    const std::uint32_t blockSize = layout.getPageSize();
    const std::uint64_t deviceSectors = std::uint64_t{layout.getLastLBA()} + 1;
    // The volume's end as it records it: its partition, and its last anchor, which lies 255
    // sectors after the start of the reserve sequence that the first anchor names.
    std::uint64_t partitionEnd = 0;
    if (vds.ulPartitionLength != 0) partitionEnd = std::uint64_t{vds.ulPartitionStart} + vds.ulPartitionLength;
    std::uint64_t volumeSectors = partitionEnd;
    std::vector<std::uint8_t> anchor(blockSize);
    std::uint32_t bytesRead = 0;
    if (m_pDriveCtrl->readSector(blockSize, layout.getPGSize(), kFirstAnchor, 1, anchor.data(), bytesRead, true) &&
        bytesRead == blockSize && AVDPDescriptor(nullptr, blockSize).CheckDescriptor(anchor.data()))
        volumeSectors = std::max<std::uint64_t>(volumeSectors,
                                                std::uint64_t{rb::le32(anchor.data(), kAnchorReserveLocation)} +
                                                    kReserveToLastAnchor + 1);
    // A partition longer than the one the layout makes of this device would be rebuilt shorter,
    // with the structures that follow it laid over its end (over users' files).
    // (The layout's partition starts one erase block into the volume.)
    const std::uint64_t layoutPartitionEnd = std::uint64_t{layout.getEBSize()} + layout.getSizeData().getPTN_sects();
    if (volumeSectors > deviceSectors || partitionEnd > layoutPartitionEnd)
        KIV_THROW(KIV_ERR_REPAIR_DEVICE_SMALLER,
                  "Error: Device smaller than the volume (device %llu sectors, volume %llu sectors of %u bytes)",
                  static_cast<unsigned long long>(deviceSectors),
                  static_cast<unsigned long long>(std::max(volumeSectors, partitionEnd)), blockSize);
}

void Command::repairVolume(const platform::mountinfo_t& info, bool geometryFromDevice,
                           std::vector<std::string>* findings, WalkedTree* walked) {
    FormatData& layout = *m_pFormatData;
    const std::uint32_t blockSize = layout.getPageSize();
    // What a check found (nothing is noted by a repair).
    const auto found = [findings](const char* what) {
        if (findings) {
            logOut().information(1, "check: %s", what);
            findings->emplace_back(what);
        }
    };

    // 1. The master sequence.
    report(10);
    logOut().information(1, "checkVDS start MasterVDSExtentLocation=0x%08X MasterVDSExtentLength=0x%08X",
                         info.MasterVDSExtentLocation, info.MasterVDSExtentLength);
    ResultVDS vds;
    checkVDS(info.MasterVDSExtentLocation, info.MasterVDSExtentLength, !geometryFromDevice, vds);

    // 2. The geometry the volume records, when the card does not tell it.
    if (!geometryFromDevice) {
        if (!FormatData::isValidPGSize(blockSize, vds.usPG_sect))
            KIV_THROW(KIV_ERR_PAGE_GROUP_SIZE, "Error: Invalid Page Group Size %hu sectors", vds.usPG_sect);
        if (!FormatData::isValidEBSize(blockSize, vds.ulEB_sect))
            KIV_THROW(KIV_ERR_ERASE_BLOCK_SIZE, "Error: Invalid Erase Block Size %u sectors", vds.ulEB_sect);
        // The sector map reads its page-group size when the command is made: the layout must
        // already have been built with these sizes.
        if (vds.usPG_sect != layout.getPGSize() || vds.ulEB_sect != layout.getEBSize())
            internalError("geometry of the volume differs from the layout's");
        layout.setPGEB(vds.usPG_sect, vds.ulEB_sect);
    }
    const std::uint32_t eraseBlock = layout.getEBSize();
    if (eraseBlock == 0 || layout.getPGSize() == 0) internalError("layout without geometry");
    refuseSmallerDevice(vds);

    // 3.
    const unsigned fsdReference = vds.fsd.extentLocation.partitionReferenceNumber;
    if (fsdReference != kMetadataReference)
        KIV_THROW(KIV_ERR_REPAIR_FSD_PARTITION, "Error: FSD is not in Metadata Partition (Partition Reference Number=%u)",
                  fsdReference);
    layout.setSerialNo(vds.usSerialNo);
    report(15);

    // 4. Which metadata file is the primary one. Default places are partition blocks.
    const FormatData::SizeDataKiv& geometry = layout.getSizeData();
    const std::uint32_t defaultMain = geometry.getDefaultLocationMFFE() - eraseBlock;
    const std::uint32_t defaultMirror = geometry.getDefaultLocationMFFEMirror() - eraseBlock;
    const std::uint32_t bodyMain = geometry.getDefaultLocationMFB() - eraseBlock;
    const std::uint32_t bodyMirror = geometry.getDefaultLocationMFBMirror() - eraseBlock;
    const std::uint32_t fileExtentArea = bodyMirror + eraseBlock;
    const std::uint32_t m = vds.ulMetadataLocation;
    const std::uint32_t r = vds.ulMirrorLocation;
    logOut().information(1, "Metadata File Location=0x%X Metadata Mirror File Location=0x%X", m, r);
    bool primaryIsMain = true;
    if (m == r) {
        if (m == defaultMirror)
            primaryIsMain = false;
        else if (m != defaultMain)
            KIV_THROW(KIV_ERR_REPAIR_METADATA_LOCATION,
                      "Error: Invalid Metadata File Location & Metadata Mirror File Location(0x%08X)", m);
    } else if (m == defaultMirror && r == defaultMain) {
        primaryIsMain = false;
    } else if (m != defaultMain || r != defaultMirror) {
        KIV_THROW(KIV_ERR_REPAIR_METADATA_LOCATION,
                  "Error: Invalid Metadata File Location(0x%08X) and/or Metadata Mirror File Location(0x%08X)", m, r);
    }
    const std::uint32_t primaryBlock = primaryIsMain ? defaultMain : defaultMirror;
    const std::uint32_t secondaryBlock = primaryIsMain ? defaultMirror : defaultMain;
    logOut().information(1, "Primary Metadata File Location=0x%X Secondary Metadata File Location=0x%X", primaryBlock,
                         secondaryBlock);
    report(20);

    // 5. The integrity descriptor: one written elsewhere is kept to be saved.
    logOut().information(1, "LVID location=0x%X length=0x%X", vds.ulIntegrityLocation, vds.ulIntegrityLength);
    bool foreignLVID = false;
    std::vector<std::uint8_t> savedLVID;
    {
        // The extent is read no further than the integrity area of the layout; a length of 0
        // reads nothing.
        const DescriptorDataBase* area = layout.getDescriptorData(E::LVID);
        const std::uint64_t areaSectors = area ? area->getSectorLength() : 1;
        const auto sectors = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(rb::blocksOf(vds.ulIntegrityLength, blockSize), areaSectors));
        std::optional<DescriptorRead> run;
        if (sectors > 0) run.emplace(m_pDriveCtrl, blockSize, layout.getPGSize(), vds.ulIntegrityLocation, sectors);
        if (run && run->read(true)) {
            const std::uint8_t* lvid = run->getBuffer();
            LVIDDescriptorData check(m_pFormatData, vds.ulIntegrityLocation, blockSize, DescriptorDataBase::kVolume);
            if (!check.checkData(lvid)) {
                logOut().warning(1, "Invalid LVID");
                found("integrity descriptor damaged");
            } else {
                const unsigned formatVersion = lvid[kLvidFormatVersion];
                const unsigned repairVersion = lvid[kLvidRepairVersion];
                logOut().information(1, "LVID Identifier=\"%.23s\" FS Format Version=0x%02X FS Repair Version=0x%02X",
                                     reinterpret_cast<const char*>(lvid + kLvidIdentifier), formatVersion,
                                     repairVersion);
                if (std::memcmp(lvid + kLvidIdentifier, FormatData::FI_IMPLEMENTATION_ID.identifier,
                                kIdentifierBytes) == 0) {
                    if (((formatVersion | repairVersion) & 0x7F) != 0)
                        KIV_THROW(KIV_ERR_REPAIR_VERSION,
                                  "Error: Unsupported FS Format Version(0x%02X) and/or FS Repair Version(0x%02X)",
                                  formatVersion, repairVersion);
                    const unsigned product = lvid[kLvidProductId];
                    if (((formatVersion | repairVersion) & 0x80) != 0 && product != 0x10 && product != 0x11 &&
                        product != 0x12)
                        KIV_THROW(KIV_ERR_REPAIR_PRODUCT_ID, "Error: Unsupported Product Identifier(0x%02X)", product);
                } else {
                    foreignLVID = true;
                    savedLVID.assign(lvid, lvid + blockSize);
                }
            }
        }
    }
    report(25);

    // 6. Both metadata file entries.
    std::vector<std::uint8_t> primaryEntry(blockSize);
    std::vector<std::uint8_t> secondaryEntry(blockSize);
    ResultMFE primaryList;
    ResultMFE secondaryList;
    logOut().information(1, "primary checkMetadataFE start");
    const bool primaryValid = checkMetadataFE(primaryBlock, primaryList, primaryEntry.data(), blockSize);
    logOut().information(1, "secondary checkMetadataFE start");
    bool secondaryValid = checkMetadataFE(secondaryBlock, secondaryList, secondaryEntry.data(), blockSize);
    if (!primaryValid && !secondaryValid)
        KIV_THROW(KIV_ERR_REPAIR_METADATA_FE, "Error: Invalid Primary Metadata FE & Secondary Metadata FE");
    if (!primaryValid) {
        logOut().information(1, "Primary Metadata FE error, Secondary promoted to Primary");
        found("primary metadata file entry damaged");
        primaryList = std::move(secondaryList);
        secondaryList.clear();
        secondaryValid = false;
        primaryEntry = secondaryEntry;
        primaryIsMain = !primaryIsMain;
    } else if (!secondaryValid) {
        found("secondary metadata file entry damaged");
    }
    if (!secondaryValid) secondaryList.clear();
    report(30);

    // 7. Sizes.
    const std::uint32_t primaryBody = primaryIsMain ? bodyMain : bodyMirror;
    const std::uint32_t secondaryBody = primaryIsMain ? bodyMirror : bodyMain;
    std::uint32_t primarySize = 0;
    logOut().information(1, "primary checkMetadataFEExtent start");
    checkMetadataFEExtent(primaryList, primaryBody, primarySize);
    // A metadata partition must hold the file set descriptor, its terminator and the root.
    if (primarySize < kMinimumMetadataBlocks)
        KIV_THROW(KIV_ERR_REPAIR_METADATA_AD_LENGTH, "Error: Invalid Metadata FE size(=0x%08X blocks) under 0x%08X",
                  primarySize, kMinimumMetadataBlocks);
    std::uint32_t onMemorySize = primarySize;
    std::uint32_t secondarySize = 0;
    if (secondaryValid) {
        logOut().information(1, "secondary checkMetadataFEExtent start");
        // The secondary file's extents are only ever read from: ones that break the layout's
        // rules (its first extent away from its body, extents outside the file extent area)
        // make it a bad secondary, never used and rewritten from the primary, as a secondary
        // entry that fails its check.
        try {
            checkMetadataFEExtent(secondaryList, secondaryBody, secondarySize);
        } catch (const KivUtilityException& e) {
            logOut().warning(1, "Secondary Metadata FE extents error, not used: %.512s", e.what());
            found("secondary metadata file extents misplaced");
            secondaryValid = false;
            secondaryList.clear();
            secondarySize = 0;
        }
        if (secondarySize > primarySize) {
            logOut().information(1, "Secondary Metadata size(0x%X) larger than Primary size(0x%X)", secondarySize,
                                 primarySize);
            onMemorySize = secondarySize;
        }
    }
    logOut().information(1, "On memory Metadata size=0x%X", onMemorySize);
    std::optional<MetadataReader> reader;
    if (secondaryValid) reader.emplace(m_pDriveCtrl, m_pFormatData, secondaryList);
    MetadataReader* secondary = reader ? &*reader : nullptr;
    report(35);

    // 8. The on-memory image of the metadata partition, read through the primary file; the
    // blocks past the primary's size start as zero.
    // The digest covers what the walk depends on besides the layout: both metadata file entries,
    // the image's size and the primary's blocks as read.
    std::uint64_t digest = metadataDigest(primaryEntry.data(), primaryEntry.size(), 14695981039346656037ULL);
    digest = metadataDigest(secondaryEntry.data(), secondaryEntry.size(), digest + onMemorySize);
    std::uint64_t readDigest = digest;
    // A check's walk is taken when the primary reads the same: read in pieces for the digest
    // alone, so that the image is held once.
    bool adopted = false;
    if (walked) {
        std::vector<std::uint8_t> piece;
        std::uint64_t h = digest;
        for (const UDF_EXTENT_ADR& extent : primaryList) {
            const std::uint64_t blocks = rb::blocksOf(udfExtentBytes(extent.length), blockSize);
            for (std::uint64_t done = 0; done < blocks;) {
                const auto count = static_cast<std::uint32_t>(std::min<std::uint64_t>(blocks - done, eraseBlock));
                piece.assign(std::size_t{count} * blockSize, 0);
                std::uint32_t bytesRead = 0;
                (void)m_pDriveCtrl->readSector(blockSize, layout.getPGSize(),
                                               std::uint64_t{eraseBlock} + extent.location + done, count, piece.data(),
                                               bytesRead, false);
                h = metadataDigest(piece.data(), piece.size(), h);
                done += count;
            }
        }
        adopted = h == walked->digest && walked->image.size() == std::size_t{onMemorySize} * blockSize + 15;
        logOut().information(1, adopted ? "the check's walk of the tree is taken: the metadata reads the same"
                                        : "the metadata changed since the check: the tree is walked again");
    }
    std::vector<std::uint8_t> image;
    if (adopted)
        image = std::move(walked->image);
    else
        image.resize(static_cast<std::size_t>(std::uint64_t{onMemorySize} * blockSize + 15));
    const auto readImage = [&] {
        std::fill(image.begin(), image.end(), std::uint8_t{0});
        std::uint64_t position = 0;  // blocks
        for (const UDF_EXTENT_ADR& extent : primaryList) {
            const std::uint64_t blocks = rb::blocksOf(udfExtentBytes(extent.length), blockSize);
            logOut().information(1, "On memory Metadata read LBN=0x%X length=0x%X",
                                 static_cast<std::uint32_t>(extent.location), static_cast<std::uint32_t>(extent.length));
            std::uint32_t bytesRead = 0;
            (void)m_pDriveCtrl->readSector(blockSize, layout.getPGSize(), std::uint64_t{eraseBlock} + extent.location,
                                           static_cast<std::uint32_t>(blocks), image.data() + position * blockSize,
                                           bytesRead, false);
            position += blocks;
        }
        readDigest = metadataDigest(image.data(), position * blockSize, digest);
    };
    if (!adopted) readImage();
    m_ulImageBlocks = onMemorySize;
    report(40);

    // 9. The file set descriptor, from the secondary file when the primary's is bad.
    const UdfLongAd fsd = vds.fsd;
    const std::uint32_t fsdBlock = fsd.extentLocation.logicalBlockNumber;
    bool dirty = adopted && walked->dirty;
    bool fsdFromSecondary = false;
    logOut().information(1, "primary checkFSD start");
    if (!adopted && !checkFSD(fsd, image.data(), onMemorySize)) {
        if (!secondary) KIV_THROW(KIV_ERR_REPAIR_FSD, "Error: Invalid FSD Primary");
        dirty = true;
        fsdFromSecondary = true;
        found("file set descriptor damaged");
        (void)secondary->copyData(image.data(), onMemorySize, fsdBlock, 2 * blockSize);
        logOut().information(1, "secondary checkFSD start");
        if (!checkFSD(fsd, image.data(), onMemorySize))
            KIV_THROW(KIV_ERR_REPAIR_FSD, "Error: Invalid FSD Primary & Secondary");
    }
    std::uint8_t* fsdBytes = image.data() + std::uint64_t{fsdBlock} * blockSize;

    // 10. The layout of the repaired volume.
    FormatData::setVolumeID(fsdBytes + kFsdVolumeId);
    layout.init();
    layout.initDescDataRepair(onMemorySize);
    if (layout.inputLocation(fsdBlock, 2, DescriptorDataBase::kMetadataPartition) != 0)
        KIV_THROW(KIV_ERR_INTERNAL_FSD_TD_LOCATION, "Internal error: FSD+TD location error");
    report(50);

    // 11. The directory tree, walked once more when the root entry itself had to be read from
    // the secondary file, and re-sealed when only its tag is wrong in both. A walk that finds a
    // file whose data several others' data overlap (a cross link) is made again on the image as
    // read, that file refused and the others kept.
    const bool dirtyBeforeTree = dirty;
    const UdfLongAd root = longAdAt(fsdBytes + kFsdRootIcb);
    std::optional<ResultEFE> tree;
    std::set<std::uint32_t> suspects;
    int rootResult = 2;
    if (adopted) {
        tree.emplace(dirty, layout, onMemorySize, 50, 70);
        tree->p0 = std::move(walked->p0);
        tree->p1 = std::move(walked->p1);
        tree->files = walked->files;
        tree->directories = walked->directories;
        tree->uniqueId = walked->uniqueId;
        m_report = std::move(walked->report);
        walked->valid = false;
    }
    for (int attempt = 0; !adopted; ++attempt) {
        if (attempt > 0) {
            readImage();
            if (fsdFromSecondary)
                (void)secondary->copyData(image.data(), onMemorySize, fsdBlock, 2 * blockSize);
            dirty = dirtyBeforeTree;
        }
        for (int walk = 0; walk < 3; ++walk) {
            if (walk == 1 && (rootResult != 1 || !secondary)) continue;
            if (walk == 2 && rootResult != 1) break;
            if (walk == 1) {
                dirty = true;
                (void)secondary->copyData(image.data(), onMemorySize, root.extentLocation.logicalBlockNumber,
                                          udfExtentBytes(root.extentLength));
            }
            tree.emplace(dirty, layout, onMemorySize, 50, 70);
            tree->uniqueId = 16;
            tree->walk->suspects = suspects;
            if (walk == 2) tree->walk->resealBlock = root.extentLocation.logicalBlockNumber;
            Location loc;
            loc.setSize(onMemorySize);
            logOut().information(1, "Root Directory checkEFE start");
            rootResult = checkEFE(root, image.data(), secondary, *tree, loc);
            if (rootResult == 0) break;
        }
        if (rootResult != 0) KIV_THROW(KIV_ERR_REPAIR_ROOT, "Error: Root Directory EFE error");
        // A file met by several refused files, or by one and itself damaged, is the suspect.
        const TreeWalk& w = *tree->walk;
        bool more = false;
        for (const auto& [entry, met] : w.hits) {
            if ((met >= 2 || w.resealed.count(entry) != 0) && suspects.insert(entry).second) {
                logOut().warning(1, "EFE(LBN=0x%X) data overlapped by %u other files: the walk is made again without it",
                                 entry, met);
                more = true;
            }
        }
        if (!more || attempt >= 8) break;
    }
    const bool dirtyBeforeStreams = dirty;
    if (dirty && !dirtyBeforeTree) found("directory tree damaged");
    if (!adopted) {
        m_report = RepairReport{};
        m_report.entries = tree->walk->named;
    }
    if (findings) {
        // Each file or folder the repair would touch, by path.
        static const char* const kWould[] = {"remove", "re-seal", "shorten", "mend"};
        for (const RepairedEntry& e : m_report.entries) {
            std::string what = std::string("the repair would ") + kWould[static_cast<int>(e.action)] +
                               (e.directory ? " folder " : " ") + e.path;
            if (!e.reason.empty()) what += " (" + e.reason + ")";
            found(what.c_str());
        }
    }

    // 12. The system stream directory; a bad one is dropped from a remade file set descriptor.
    if (!adopted) {
        UdfLongAd stream = longAdAt(fsdBytes + kFsdStreamIcb);
        bool present = false;
        logOut().information(1, "System Stream Directory ICB checkICB start");
        const bool good = checkICB(stream, image.data(), secondary, *tree, present);
        std::memcpy(fsdBytes + kFsdStreamIcb, &stream, sizeof stream);
        if (!good) {
            logOut().information(1, "System Stream Directory ICB checkICB error FSD remake");
            std::fill(fsdBytes, fsdBytes + blockSize, std::uint8_t{0});
            const std::uint32_t rootUniqueId = rb::le32(root.implementationUse, 2);
            MFB_FSDDescriptorData remake(m_pFormatData, layout.getMetadataPartitionPos().ulStart + fsdBlock, blockSize,
                                         DescriptorDataBase::kMetadataPartition, root.extentLocation.logicalBlockNumber,
                                         root.extentLength, rootUniqueId);
            if (!remake.makeData(fsdBytes)) internalError("file set descriptor not remade");
            dirty = true;
        }
        if (dirty && !dirtyBeforeStreams) found("system stream directory damaged");
    }

    // A check keeps its walk for the repair that follows it when it found damage.
    std::optional<WalkedTree> keep;
    if (findings && walked) {
        keep.emplace();
        keep->digest = readDigest;
        keep->p0 = tree->p0;
        keep->p1 = tree->p1;
        keep->files = tree->files;
        keep->directories = tree->directories;
        keep->uniqueId = tree->uniqueId;
        keep->dirty = dirty;
        keep->secondaryUsed = secondary && secondary->used();
        keep->report = m_report;
    }

    // 13. What the walk found in use becomes the layout's.
    if (layout.mergeLocation(tree->p0, DescriptorDataBase::kPhysicalPartition) != 0 ||
        layout.mergeLocation(tree->p1, DescriptorDataBase::kMetadataPartition) != 0)
        KIV_THROW(KIV_ERR_INTERNAL_LOCATION_DUPLICATED, "Internal Error: Location duplicated");
    layout.setNumberOfFiles(tree->files);
    layout.setNumberOfDirectories(tree->directories);
    report(70);

    // 14. The metadata files' new extents.
    std::uint32_t newSize = primarySize;
    std::uint32_t available = primarySize;
    if (!dirty) {
        logOut().information(1, "dirty flag OFF");
    } else {
        logOut().information(1, "dirty flag ON");
        newSize = layout.getUsedSize(DescriptorDataBase::kMetadataPartition);
        if (newSize == 0) KIV_THROW(KIV_ERR_INTERNAL_NO_METADATA, "Internal error: No Metadata");
        available = onMemorySize;
    }
    layout.setAllocationCursor(fileExtentArea);
    if (alocateMetadata(primaryList, available, newSize, primaryBody, "Primary")) {
        dirty = true;
        found("metadata file extents re-placed");
    }
    layout.setMetadataSectors(newSize);
    std::uint32_t secondaryNewSize = newSize;
    (void)alocateMetadata(secondaryList, newSize, secondaryNewSize, secondaryBody, "Secondary");
    // The mirror describes exactly the blocks of the metadata file: its last kept extent ends
    // at the primary's final size.
    {
        ResultMFE trimmed;
        std::uint64_t kept = 0;
        for (UDF_EXTENT_ADR extent : secondaryList) {
            if (kept >= newSize) break;
            const std::uint64_t blocks = rb::blocksOf(udfExtentBytes(extent.length), blockSize);
            if (kept + blocks > newSize)
                extent.length = static_cast<std::uint32_t>((newSize - kept) * blockSize);
            kept += std::min<std::uint64_t>(blocks, newSize - kept);
            trimmed.push_back(extent);
        }
        secondaryList = std::move(trimmed);
    }
    layout.initMBBODY(newSize);
    logOut().information(1, "Metadata Bitmap Descriptor Length=0x%X", layout.getPos(E::MBB).ulLength);
    // What the bitmaps will record must fit them: a layout that breaks it is not written.
    if (layout.getMetadataBitmapBits() != newSize ||
        layout.getUsedSize(DescriptorDataBase::kMetadataPartition) > newSize)
        internalError("metadata in use beyond the metadata file");
    if (layout.getUsedSize(DescriptorDataBase::kPhysicalPartition) > layout.getPartitionPos().ulSectors)
        internalError("blocks in use beyond the partition");
    // The last point a repair can stop at with the volume as it found it: a caller whose
    // callback answers false here (Ctrl-C during the read-only part) cancels it before any write.
    const bool goOn = gProgressRepair.progress(80);

    // A check writes nothing: the bitmaps the rewrite would write must be those recorded.
    if (findings) {
        if (!areaOnMediumMatches(E::MBB)) found("metadata bitmap differs from the blocks in use");
        if (!areaOnMediumMatches(E::USB)) found("space bitmap differs from the blocks in use");
        if (!areaOnMediumMatches(E::VRS)) found("volume recognition sequence damaged");
        // The mirror of a metadata file the walk left as it was must hold the same blocks (the
        // repair rewrites it from the primary); where the walk mended the primary, both copies
        // are rewritten anyway.
        if (secondary && !dirty && !mirrorMatches(*secondary, image.data(), primarySize, secondarySize))
            found("metadata mirror differs from the metadata file");
        m_ulImageBlocks = 0;
        if (keep && !findings->empty()) {
            keep->image = std::move(image);
            keep->valid = true;
            *walked = std::move(*keep);
        }
        return;
    }

    if (!goOn) {
        logOut().information(1, "repair cancelled before any write");
        m_pDriveCtrl->setTaskCancel(true);
        m_ulImageBlocks = 0;
        return;
    }

    // 15. The rewrite: the integrity descriptor is open from the first write to the last.
    const std::uint16_t group = layout.getPGSize();
    if (foreignLVID) {
        logOut().information(1, "LVID save to LSN=511");
        const DescriptorDataBase* saved = layout.getDescriptorData(E::NO_LVID);
        if (!saved)
            KIV_THROW(KIV_ERR_INTERNAL_NO_LVID, "Internal error: getDescriptorData(NO_LVID) is NULL");
        m_pDriveCtrl->writeSector(blockSize, group, saved->getAbsoluteLocation(), 1, savedLVID.data());
    }
    auto* integrity = dynamic_cast<LVIDDescriptorData*>(layout.getDescriptorData(E::LVID));
    if (!integrity) KIV_THROW(KIV_ERR_INTERNAL_NO_LVID, "Internal error: getDescriptorData(LVID) is NULL");
    const std::uint32_t lvidSectors = integrity->getSectorLength();
    std::vector<std::uint8_t> lvidBuffer(std::size_t{lvidSectors} * blockSize + 15);
    const std::uint64_t uniqueId = tree->uniqueId + 1;
    logOut().information(1, "LVIS(open) write");
    if (!integrity->makeData(lvidBuffer.data(), uniqueId, true, false)) internalError("integrity descriptor");
    m_pDriveCtrl->writeSector(blockSize, group, integrity->getAbsoluteLocation(), lvidSectors, lvidBuffer.data());

    // The two metadata copies are written one after the other, so that one of them is whole
    // and usable at every moment: a copy's entry is withdrawn (its block cleared) before its
    // body is written and sealed again only once the whole body is, so a repair that stops in
    // between leaves that copy without an entry, and the next repair reads the other one alone.
    // The copy written first is the one whose old contents nothing needs: the secondary, unless
    // the walk took blocks from it; then the primary goes first while the secondary keeps, whole,
    // what the image took. Both entries are made from the validated primary entry.
    struct CopyWrite {
        const char* name;
        bool isMain;
        const ResultMFE* list;
        bool body;
    };
    const CopyWrite primaryCopy{"Primary", primaryIsMain, &primaryList, dirty};
    const CopyWrite secondaryCopy{"Secondary", !primaryIsMain, &secondaryList, true};
    const bool secondaryNeeded = (secondary && secondary->used()) || (adopted && walked->secondaryUsed);
    const std::array<CopyWrite, 2> copies = secondaryNeeded ? std::array<CopyWrite, 2>{primaryCopy, secondaryCopy}
                                                            : std::array<CopyWrite, 2>{secondaryCopy, primaryCopy};
    const std::vector<std::uint8_t> noEntry(blockSize, 0);
    for (const CopyWrite& copy : copies) {
        if (copy.body) {
            logOut().information(1, "%s Metadata FE withdraw", copy.name);
            const DescriptorDataBase& area = descriptorData(copy.isMain ? E::MFFE : E::MFFE_MIRROR);
            m_pDriveCtrl->writeSector(blockSize, group, area.getAbsoluteLocation(), 1, noEntry.data());
            logOut().information(1, "%s Metadata write", copy.name);
            writeMFBodyData(image.data(), *copy.list);
        }
        logOut().information(1, "%s Metadata FE write", copy.name);
        writeMFFEData(primaryEntry.data(), copy.isMain, *copy.list);
    }
    logOut().information(1, "Metadata Bitmap FE write");
    writeData(E::MBFE);
    logOut().information(1, "Metadata Bitmap write");
    writeData(E::MBB);
    logOut().information(1, "USB write");
    writeData(E::USB);

    logOut().information(1, "MountFlags=0x%08X", info.MountFlags);
    const bool mainIsMaster = info.MountFlags == 0;
    logOut().information(1, mainIsMaster ? "Primary VDS is MVDS" : "Primary VDS is RVDS");
    logOut().information(1, "Secondary VDS write");
    writeData(mainIsMaster ? E::RVDS : E::MVDS);
    logOut().information(1, "Primary VDS write");
    writeData(mainIsMaster ? E::MVDS : E::RVDS);

    logOut().information(1, "N AVDP write");
    writeData(E::AVDP_N);
    logOut().information(1, "N-255 AVDP write");
    writeData(E::AVDP_N_256);
    logOut().information(1, "255 AVDP write");
    writeData(E::AVDP_256);
    logOut().information(1, "VRS write");
    writeData(E::VRS);

    logOut().information(1, "LVIS(close) write");
    std::fill(lvidBuffer.begin(), lvidBuffer.end(), std::uint8_t{0});
    if (!integrity->makeData(lvidBuffer.data(), uniqueId, false, false)) internalError("integrity descriptor");
    m_pDriveCtrl->writeSector(blockSize, group, integrity->getAbsoluteLocation(), lvidSectors, lvidBuffer.data());
    m_ulImageBlocks = 0;
    report(90);
}

} // namespace kivutill
