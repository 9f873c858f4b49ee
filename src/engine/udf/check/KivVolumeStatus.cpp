#include "engine/udf/check/KivVolumeStatus.h"

#include "engine/udf/check/DescriptorRead.h"
#include "engine/drive/DriveCtrl.h"
#include "engine/base/KivUtilityException.h"
#include "engine/udf/ondisk/UdfEntityId.h"
#include "engine/udf/ondisk/UdfRecordCodec.h"
#include "engine/base/UtilityLog.h"
#include "platform/Machine.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace kivutill {

namespace {

// The Kiv card's page size, the volume's logical block size.
constexpr std::uint32_t kSectorSize = 2048;
constexpr std::uint32_t kFirstAnchor = 256;
// Sectors read as one piece: the runs read here are short, so one sector per piece suits any
// transport.
constexpr std::uint16_t kReadPieceSectors = 1;
// Bound of a volume descriptor sequence read (ECMA-167 asks for at least 16 sectors).
constexpr std::uint32_t kMaxSequenceSectors = 256;

// The volume recognition sequence: one descriptor per sector from byte 32768, read this far.
constexpr std::uint32_t kFirstVolumeStructure = 32768 / kSectorSize;
constexpr std::uint32_t kMaxVolumeStructures = 16;
constexpr std::string_view kUdfNSR02 = "NSR02";
// Offset of the boot signature (55 AA) in a master boot record or a boot sector.
constexpr std::size_t kBootSignatureAt = 510;

constexpr std::uint8_t kFileTypeDirectory = 4;
constexpr std::uint8_t kFileTypeMetadata = 250;
constexpr std::uint8_t kFileTypeMetadataMirror = 251;
constexpr std::uint16_t kMetadataPartitionReference = 1;
// Suffix bytes of the integrity descriptor's implementation identifier whose bit 7 tells that
// a format (2) or a repair (3) of this engine left the volume open.
constexpr std::array<std::size_t, 2> kOpenBitSuffixBytes = {2, 3};

using Span = std::span<const std::uint8_t>;

std::uint16_t tagId(Span sector) { return static_cast<std::uint16_t>(sector[0] | sector[1] << 8); }

std::uint32_t sectorsOf(std::uint32_t bytes) { return bytes / kSectorSize + (bytes % kSectorSize != 0 ? 1 : 0); }

// The parts of one volume descriptor sequence a mount needs.
struct Sequence {
    UDF_EXTENT_ADR extent{};
    bool valid = false;
    UdfPD pd{};
    UdfLVDRecord lvd{};
};

// The status of a volume whose structures were all read: a problem text, or none when sound.
using Problem = const char*;

class Reader {
public:
    Reader(DriveCtrl& drive, std::uint64_t lastSector) : m_drive(drive), m_last(lastSector) {}

    bool failed() const { return m_failed; }

    // Whether count sectors from location lie on the medium.
    bool onMedium(std::uint64_t location, std::uint64_t count) const {
        return count > 0 && location <= m_last && count - 1 <= m_last - location;
    }

    // count sectors from location; none (and failed() from then on) when they cannot be read.
    std::optional<std::vector<std::uint8_t>> read(std::uint64_t location, std::uint32_t count) {
        if (m_failed || location > std::numeric_limits<std::uint32_t>::max()) {
            m_failed = true;
            return std::nullopt;
        }
        DescriptorRead run(&m_drive, kSectorSize, kReadPieceSectors, static_cast<std::uint32_t>(location), count);
        if (!run.read(true)) {
            logOut().warning(1, "KivVolumeStatus: cannot read %u sectors at %llu", count,
                             static_cast<unsigned long long>(location));
            m_failed = true;
            return std::nullopt;
        }
        return std::vector<std::uint8_t>(run.getBuffer(), run.getBuffer() + run.getLength());
    }

private:
    DriveCtrl& m_drive;
    std::uint64_t m_last;
    bool m_failed = false;
};

template <typename T>
bool locatedAt(const T& descriptor, std::uint64_t location) {
    return descriptor.tag.tagLocation == location;
}

// The first sector of the medium ends with the 55 AA signature of a master boot record or of
// another file system's boot sector. A Kiv volume's system area is zero; a FAT32 or exFAT format
// puts one there and may leave anchors of a former Kiv volume behind at the end of the medium.
// None when the sector cannot be read.
std::optional<bool> startsWithBootRecord(Reader& reader) {
    const auto bytes = reader.read(0, 1);
    if (!bytes) return std::nullopt;
    return (*bytes)[kBootSignatureAt] == 0x55 && (*bytes)[kBootSignatureAt + 1] == 0xAA;
}

// Whether the sectors from 16 hold a UDF volume recognition sequence: an extended area
// ("BEA01") naming an NSR descriptor ("NSR02" or "NSR03") before it ends. None when the sectors
// cannot be read.
std::optional<bool> hasUdfRecognitionSequence(Reader& reader) {
    const auto bytes = reader.read(kFirstVolumeStructure, kMaxVolumeStructures);
    if (!bytes) return std::nullopt;
    bool extendedArea = false;
    for (std::uint32_t i = 0; i < kMaxVolumeStructures; ++i) {
        const auto id = decodeVolumeStructure(Span(*bytes).subspan(std::size_t{i} * kSectorSize, kSectorSize));
        if (!id) break;  // the sequence ends at the first sector that is no volume structure
        if (*id == kUdfBEA01) extendedArea = true;
        else if (*id == kUdfTEA01) extendedArea = false;
        else if (extendedArea && (*id == kUdfNSR03 || *id == kUdfNSR02)) return true;
    }
    return false;
}

// The anchor at sector; none when it is not a valid anchor (read failures mark the reader).
std::optional<UdfAVDP> readAnchor(Reader& reader, std::uint64_t sector) {
    const auto bytes = reader.read(sector, 1);
    if (!bytes) return std::nullopt;
    const auto avdp = decodeAVDP(*bytes);
    if (!avdp || !locatedAt(*avdp, sector)) return std::nullopt;
    return avdp;
}

// Walks a sequence: every descriptor up to the terminating one (or the extent's end) must pass
// its checks, and the five descriptors a Kiv volume records must all be there.
Sequence readSequence(Reader& reader, const UDF_EXTENT_ADR& extent) {
    Sequence s;
    s.extent = extent;
    const std::uint32_t count = sectorsOf(extent.length);
    if (count == 0 || count > kMaxSequenceSectors || !reader.onMedium(extent.location, count)) return s;
    const auto bytes = reader.read(extent.location, count);
    if (!bytes) return s;

    bool pvd = false, iuvd = false, pd = false, lvd = false, usd = false;
    for (std::uint32_t i = 0; i < count; ++i) {
        const Span sector = Span(*bytes).subspan(std::size_t{i} * kSectorSize, kSectorSize);
        const std::uint64_t location = std::uint64_t{extent.location} + i;
        bool ok = false;
        switch (tagId(sector)) {
        case kUdfTagPVD:
            if (const auto d = decodePVD(sector)) ok = pvd = locatedAt(*d, location);
            break;
        case kUdfTagIUVD:
            if (const auto d = decodeIUVD(sector)) ok = iuvd = locatedAt(*d, location);
            break;
        case kUdfTagPD:
            if (const auto d = decodePD(sector); d && locatedAt(*d, location)) {
                s.pd = *d;
                ok = pd = true;
            }
            break;
        case kUdfTagLVD:
            if (auto d = decodeLVD(sector); d && locatedAt(d->header, location)) {
                s.lvd = std::move(*d);
                ok = lvd = true;
            }
            break;
        case kUdfTagUSD:
            if (const auto d = decodeUSD(sector)) ok = usd = locatedAt(d->header, location);
            break;
        case kUdfTagTD:
            if (const auto d = decodeTD(sector); d && locatedAt(*d, location)) {
                s.valid = pvd && iuvd && pd && lvd && usd;
                return s;
            }
            return s;
        default:
            break;
        }
        if (!ok) return s;
    }
    s.valid = pvd && iuvd && pd && lvd && usd;
    return s;
}

bool sameExtent(const UDF_EXTENT_ADR& a, const UDF_EXTENT_ADR& b) {
    return a.length == b.length && a.location == b.location;
}

bool isEngineId(const UdfEntityId& id) {
    const std::string_view engine = platform::kEngineUdfImplementationId;
    return entityIdText(id) == engine;
}

// The metadata partition's blocks, as the extents of its metadata file entry place them in the
// physical partition.
class MetadataMap {
public:
    explicit MetadataMap(std::vector<UdfShortAd> extents) : m_extents(std::move(extents)) {}
    // The physical-partition block of metadata block `block`; none beyond the recorded extents.
    std::optional<std::uint32_t> physical(std::uint32_t block) const {
        for (const UdfShortAd& ad : m_extents) {
            const std::uint32_t length = udfExtentBytes(ad.extentLength);
            if (length == 0) break;
            const std::uint32_t blocks = sectorsOf(length);
            if (udfExtentType(ad.extentLength) != 0) return std::nullopt;  // not recorded
            if (block < blocks) return static_cast<std::uint32_t>(ad.extentPosition + block);
            block -= blocks;
        }
        return std::nullopt;
    }

private:
    std::vector<UdfShortAd> m_extents;
};

// Checks the volume that the master sequence describes.
class VolumeCheck {
public:
    VolumeCheck(Reader& reader, const Sequence& master) : m_reader(reader), m_master(master) {}

    Problem run() {
        const UdfLVDHeader& lvd = m_master.lvd.header;
        if (lvd.logicalBlockSize != kSectorSize) return "logical block size is not 2048";
        m_partitionStart = m_master.pd.partitionStartingLocation;
        m_partitionLength = m_master.pd.partitionLength;
        if (!m_reader.onMedium(m_partitionStart, m_partitionLength)) return "partition outside the medium";

        if (lvd.fileSetDescriptorLocation.extentLocation.partitionReferenceNumber != kMetadataPartitionReference ||
            m_master.lvd.maps.size() <= kMetadataPartitionReference)
            return "file set descriptor not in the metadata partition";
        const UdfPartitionMap& map = m_master.lvd.maps[kMetadataPartitionReference];
        if (map.type != 2 || entityIdText(map.type2.partitionTypeIdentifier) != kUdfMetadataPartitionIdentifier ||
            map.type2.partitionNumber != m_master.pd.partitionNumber)
            return "no metadata partition map";
        const UdfMetadataPartitionMap& metadata = map.type2;

        // After a read failure the answer is the reader's, whatever was found so far.
        if (Problem p = checkIntegrity(lvd.integritySequenceExtent); p || m_reader.failed()) return p;
        std::optional<MetadataMap> main;
        if (Problem p = checkMetadataEntry(metadata.metadataFileLocation, kFileTypeMetadata, main);
            p || m_reader.failed())
            return p;
        std::optional<MetadataMap> mirror;
        if (Problem p = checkMetadataEntry(metadata.metadataMirrorFileLocation, kFileTypeMetadataMirror, mirror);
            p || m_reader.failed())
            return p;
        return checkFileSet(*main, lvd.fileSetDescriptorLocation.extentLocation.logicalBlockNumber);
    }

private:
    // One block of the physical partition; none when it is outside it or unreadable.
    std::optional<std::vector<std::uint8_t>> readBlock(std::uint64_t block) {
        if (block >= m_partitionLength) return std::nullopt;
        return m_reader.read(m_partitionStart + block, 1);
    }

    Problem checkIntegrity(const UDF_EXTENT_ADR& extent) {
        if (sectorsOf(extent.length) == 0 || !m_reader.onMedium(extent.location, 1)) return "no integrity sequence";
        const auto bytes = m_reader.read(extent.location, 1);
        if (!bytes) return nullptr;
        const auto lvid = decodeLVID(*bytes);
        if (!lvid || !locatedAt(lvid->header, extent.location)) return "integrity descriptor damaged";
        if (lvid->header.integrityType != kUdfIntegrityClose) return "integrity descriptor open";
        if (lvid->udfImplementationUse && isEngineId(lvid->udfImplementationUse->implementationId)) {
            const auto& suffix = lvid->udfImplementationUse->implementationId.suffix;
            for (const std::size_t i : kOpenBitSuffixBytes)
                if ((suffix[i] & kUdfLvidOpenBit) != 0) return "integrity descriptor open";
        }
        return nullptr;
    }

    Problem checkMetadataEntry(std::uint32_t block, std::uint8_t fileType, std::optional<MetadataMap>& out) {
        const auto bytes = readBlock(block);
        if (!bytes) return m_reader.failed() ? nullptr : "metadata file entry outside the partition";
        const auto entry = decodeEXFE(*bytes);
        if (!entry || !locatedAt(entry->header, block) || entry->header.icbTag.fileType != fileType ||
            (entry->header.icbTag.flags & 0x7) != kUdfAdShort)
            return fileType == kFileTypeMetadata ? "metadata file entry damaged" : "metadata mirror file entry damaged";
        auto extents = decodeShortAds(entry->allocationDescriptors);
        if (!extents || extents->empty()) return "metadata file without extents";
        out.emplace(std::move(*extents));
        return nullptr;
    }

    // The metadata block's descriptor bytes; none (problem set) when it cannot be placed.
    std::optional<std::vector<std::uint8_t>> readMetadata(const MetadataMap& map, std::uint32_t block,
                                                          Problem& problem) {
        const auto physical = map.physical(block);
        if (!physical) {
            problem = "metadata block outside the metadata file";
            return std::nullopt;
        }
        auto bytes = readBlock(*physical);
        if (!bytes && !m_reader.failed()) problem = "metadata block outside the partition";
        return bytes;
    }

    Problem checkFileSet(const MetadataMap& map, std::uint32_t fsdBlock) {
        Problem problem = nullptr;
        const auto fsdBytes = readMetadata(map, fsdBlock, problem);
        if (!fsdBytes) return problem;
        const auto fsd = decodeFSD(*fsdBytes);
        if (!fsd || !locatedAt(*fsd, fsdBlock)) return "file set descriptor damaged";
        const auto tdBytes = readMetadata(map, fsdBlock + 1, problem);
        if (!tdBytes) return problem;
        const auto td = decodeTD(*tdBytes);
        if (!td || !locatedAt(*td, fsdBlock + 1)) return "file set terminating descriptor damaged";

        const UdfLbAddr& root = fsd->rootDirectoryIcb.extentLocation;
        if (root.partitionReferenceNumber != kMetadataPartitionReference) return "root directory not in metadata";
        const auto rootBytes = readMetadata(map, root.logicalBlockNumber, problem);
        if (!rootBytes) return problem;
        const auto entry = decodeEXFE(*rootBytes);
        if (!entry || !locatedAt(entry->header, root.logicalBlockNumber) ||
            entry->header.icbTag.fileType != kFileTypeDirectory)
            return "root directory entry damaged";
        return nullptr;
    }

    Reader& m_reader;
    const Sequence& m_master;
    std::uint64_t m_partitionStart = 0;
    std::uint64_t m_partitionLength = 0;
};

// The last 2048-byte sector of the medium; none (errno set) when its size cannot be had.
std::optional<std::uint64_t> lastSector(DriveCtrl& drive) {
    std::uint64_t bytes = 0;
    if (drive.hasCommandSet()) {
        const DriveCtrl::Capacity capacity = drive.readCapacity();
        const std::uint64_t blockLength = capacity.blockLength;
        const std::uint64_t lastLBA = capacity.lastLBA;
        if (blockLength == 0 || lastLBA == std::numeric_limits<std::uint64_t>::max() ||
            lastLBA + 1 > std::numeric_limits<std::uint64_t>::max() / blockLength) {
            errno = EIO;
            return std::nullopt;
        }
        bytes = (lastLBA + 1) * blockLength;
    } else {
        std::uint32_t blockSize = 0;
        if (!drive.device().getSize(bytes, blockSize)) return std::nullopt;
    }
    if (bytes < kSectorSize) return std::uint64_t{0};
    return bytes / kSectorSize - 1;
}

// Whether the device or one of its partitions is mounted read-only.
bool mountedReadOnly(const DriveCtrl& drive) {
    const auto mounts = platform::topology().mounts();
    if (!mounts) return false;
    const std::string& device = drive.devicePath();
    return std::any_of(mounts->begin(), mounts->end(), [&](const platform::MountEntry& m) {
        if (!m.readOnly || m.device.empty()) return false;
        return m.device == device || platform::topology().wholeDisk(m.device) == device;
    });
}

} // namespace

bool KivVolumeStatus::check(platform::mountinfo_t& info) {
    info = platform::mountinfo_t{};
    info.MountStatus = platform::MOUNT_STATUS_INCONSISTED_VOLUME;

    std::optional<std::uint64_t> last;
    try {
        if (m_drive.isSupportCodePage20()) {
            bool isKiv = false;
            bool writeProtect = false;
            std::uint16_t pageSize = 0;
            std::uint32_t eraseBlock = 0;
            std::uint16_t pageGroup = 0;
            m_drive.getModeSense10(isKiv, writeProtect, pageSize, eraseBlock, pageGroup, nullptr);
            if (writeProtect) info.WriteProtectReasonFlags |= platform::WP_DEVICE_CONDITIONS;
        }
        last = lastSector(m_drive);
    } catch (const KivUtilityException& e) {
        logOut().warning(1, "KivVolumeStatus: the device cannot be measured (code=0x%llX)",
                         static_cast<unsigned long long>(e.code()));
        errno = EIO;
        return false;
    }
    if (!last) {
        const int err = errno;
        logOut().warning(1, "KivVolumeStatus: the size of \"%s\" cannot be had (errno=%d)",
                         m_drive.rawDevicePath().c_str(), err);
        errno = err;
        return false;
    }
    if (mountedReadOnly(m_drive)) info.WriteProtectReasonFlags |= platform::WP_DRIVER_RESTRICTION;

    Reader reader(m_drive, *last);
    const auto fail = [] {
        errno = EIO;
        return false;
    };
    // No card file system would be mounted on the medium: the request is not supported there.
    const auto noKivVolume = [](const char* why) {
        logOut().information(1, "KivVolumeStatus: no Kiv UDF volume: %s", why);
        errno = ENOTTY;
        return false;
    };
    const auto answer = [&](Problem problem) {
        if (problem)
            logOut().information(1, "KivVolumeStatus: inconsistent volume: %s", problem);
        else
            info.MountStatus = platform::MOUNT_STATUS_NO_ERROR;
        logOut().debug(1, "KivVolumeStatus: MountStatus=0x%08X WriteProtectReasonFlags=0x%08X MountFlags=%u "
                          "MasterVDSExtentLocation=0x%08x MasterVDSExtentLength=0x%08x",
                       info.MountStatus, info.WriteProtectReasonFlags, info.MountFlags, info.MasterVDSExtentLocation,
                       info.MasterVDSExtentLength);
        return true;
    };

    // Three anchors apart from each other need a medium of more than 512 sectors.
    if (*last <= 2 * kFirstAnchor || *last > std::numeric_limits<std::uint32_t>::max())
        return noKivVolume("medium too small or too large for a UDF volume");
    const std::optional<bool> bootRecord = startsWithBootRecord(reader);
    if (!bootRecord) return fail();
    if (*bootRecord) return noKivVolume("the medium starts with a partition table or a boot sector");
    const std::array<std::uint64_t, 3> anchorSectors = {kFirstAnchor, *last - kFirstAnchor, *last};
    std::array<std::optional<UdfAVDP>, 3> anchors;
    for (std::size_t i = 0; i < anchors.size(); ++i) {
        anchors[i] = readAnchor(reader, anchorSectors[i]);
        if (reader.failed()) return fail();
    }
    const auto first = std::find_if(anchors.begin(), anchors.end(), [](const auto& a) { return a.has_value(); });
    if (first == anchors.end()) {
        const std::optional<bool> recognised = hasUdfRecognitionSequence(reader);
        if (!recognised) return fail();
        if (!*recognised) return noKivVolume("no anchor and no UDF recognition sequence");
        return answer("no anchor");
    }
    const UdfAVDP& anchor = **first;
    const bool anchorsAgree = std::all_of(anchors.begin(), anchors.end(), [&](const auto& a) {
        return a && sameExtent(a->mainVolumeDescriptorSequenceExtent, anchor.mainVolumeDescriptorSequenceExtent) &&
               sameExtent(a->reserveVolumeDescriptorSequenceExtent, anchor.reserveVolumeDescriptorSequenceExtent);
    });

    const Sequence main = readSequence(reader, anchor.mainVolumeDescriptorSequenceExtent);
    if (reader.failed()) return fail();
    const Sequence reserve = readSequence(reader, anchor.reserveVolumeDescriptorSequenceExtent);
    if (reader.failed()) return fail();

    const Sequence& master = main.valid || !reserve.valid ? main : reserve;
    info.MountFlags = &master == &reserve ? 1U : 0U;
    info.MasterVDSExtentLength = master.extent.length;
    info.MasterVDSExtentLocation = master.extent.location;
    if (!master.valid) return answer("no valid volume descriptor sequence");

    VolumeCheck volume(reader, master);
    const Problem problem = volume.run();
    if (reader.failed()) return fail();
    if (problem) return answer(problem);
    if (!main.valid) return answer("main volume descriptor sequence damaged");
    if (!reserve.valid) return answer("reserve volume descriptor sequence damaged");
    if (!anchorsAgree) return answer("anchors damaged or disagreeing");
    // A volume without its recognition sequence is refused by the system's UDF driver and by
    // udfinfo; the repair writes it again.
    const std::optional<bool> recognised = hasUdfRecognitionSequence(reader);
    if (!recognised) return fail();
    if (!*recognised) return answer("volume recognition sequence damaged");
    return answer(nullptr);
}

bool checkKivVolumeStatus(DriveCtrl& drive, platform::mountinfo_t& info) { return KivVolumeStatus(drive).check(info); }

void installKivVolumeStatusReader() { DriveCtrl::setVolumeStatusReader(&checkKivVolumeStatus); }

} // namespace kivutill
