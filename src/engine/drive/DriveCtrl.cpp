/*
 * Ties one device's names, open handle and command set together for a single operation. The
 * constructor derives two names: the block name serves topology, unmount and mount, the raw name
 * is what open uses. getKind then picks the command set held in m_command, and the capacity,
 * inquiry, media and format methods raise an error until it has made one. Sector reads, writes and
 * zeroing go straight to m_device and need no command set. Failures surface in two ways: the
 * command methods throw, while the mount and mount information methods return false.
 */
#include "engine/drive/DriveCtrl.h"

#include "engine/scsi/BsaicInformation.h"
#include "engine/scsi/CardGeometry.h"
#include "engine/device/CDisk.h"
#include "engine/device/DevicePath.h"
#include "engine/base/EngineUtil.h"
#include "engine/base/ProcessCallback.h"
#include "engine/device/SCSIDext.h"
#include "engine/scsi/SptiCtrlBase.h"
#include "engine/scsi/SptiCtrlCam.h"
#include "engine/scsi/SptiCtrlCommon.h"
#include "engine/scsi/SptiCtrlKR41.h"
#include "engine/scsi/SptiCtrlPCI.h"
#include "engine/scsi/SptiCtrlPCIDK.h"
#include "engine/scsi/SptiCtrlPexa.h"
#include "engine/base/UtilityLog.h"
#include "platform/Clock.h"
#include "platform/Machine.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

namespace kivutill {

namespace {

constexpr std::string_view kBsdDiskPrefix = "/dev/disk";
constexpr std::string_view kBsdRawDiskPrefix = "/dev/rdisk";
// Where the partition part of a BSD name is looked for: "/dev/disk" is 9 characters.
constexpr std::size_t kBsdUnitPosition = 9;

// Zero-fill: bytes per zeroed run, runs between two progress reports, and the percentages the
// fill spans (10 at its start, up to 90 at its end).
constexpr std::uint64_t kZeroFillBytes = 65536;
// With 64 KiB runs, 1024 of them put a progress report, and with it a chance to cancel, after
// every 64 MiB.
constexpr std::uint64_t kZeroFillReportEvery = 1024;
constexpr std::uint64_t kDefaultBlockSize = 512;
constexpr unsigned kZeroFillFirstPercent = 10;
constexpr std::uint64_t kZeroFillSpanPercent = 80;

// Poll interval while waiting for a disk's first partition node to appear.
constexpr std::chrono::milliseconds kPartitionPollInterval{100};

// The medium type isFormattable demands from the mode sense answer; another value rejects the
// medium whatever its geometry.
constexpr std::uint8_t kKivMediumType = 0x80;

bool startsWith(const std::string& text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// A BSD-style node: the prefix followed by a unit number ("/dev/disk5", "/dev/disk5s1"). Linux
// paths such as "/dev/disk/by-id/..." are not.
bool isBsdNode(const std::string& path, std::string_view prefix) {
    // The size test keeps the index in range for a path that is just the prefix. The cast is
    // needed because isdigit is undefined for a negative char, which a non-ASCII path byte can be.
    return startsWith(path, prefix) && path.size() > prefix.size() &&
           std::isdigit(static_cast<unsigned char>(path[prefix.size()])) != 0;
}

// A path to open as it stands: a block node the machine knows, or an existing file that is
// no folder (an image file, a node the topology does not know). Anything else is taken for a
// mount point.
bool isNodeOrFile(const std::string& path) {
    // The topology is asked first, so a block node it knows is accepted without a file lookup. A
    // path that does not exist has no kind and gives false, which sends the constructor down the
    // mount point branch.
    if (platform::topology().wholeDisk(path)) return true;
    const std::optional<platform::FileKind> kind = platform::hostFiles().kindOf(path);
    return kind && *kind != platform::FileKind::Directory;
}

// The whole disk of a mounted volume's device.
std::string wholeDiskOfVolume(const std::string& device) {
    if (isBsdNode(device, kBsdDiskPrefix)) {
        // The search starts behind the prefix because "disk" itself contains an s. "/dev/disk5s1"
        // has its slice at index 10 and is cut to "/dev/disk5"; "/dev/disk5" has none and is
        // returned whole.
        const std::size_t slice = device.find('s', kBsdUnitPosition);
        return slice == std::string::npos ? device : device.substr(0, slice);
    }
    // Names of other styles have no fixed partition suffix to cut, so the topology decides. A
    // device it does not know is taken to be the whole disk already.
    if (auto whole = platform::topology().wholeDisk(device)) return *whole;
    return device;
}

// Whether the mount table lists a volume on the node itself.
bool isNodeMounted(const std::string& node) {
    // An unreadable mount table gives false here, the same as not mounted, so isMounted deals with
    // that case before it asks.
    const auto volumes = platform::topology().mounts();
    if (!volumes) return false;
    return std::any_of(volumes->begin(), volumes->end(), [&](const platform::MountEntry& v) {
        // A volume counts when either its listed device or the device path worked out for a
        // user-space file system equals the node; comparing the listed device alone would miss the
        // latter.
        return v.device == node || getDevicePathForUserFS(v) == node;
    });
}

} // namespace

// The result is a string literal, so it stays valid and is not to be freed. isRepairable logs the
// number beside it, which keeps an "unknown" status identifiable.
const char* mountStatusName(std::uint32_t status) {
    switch (status) {
    case platform::MOUNT_STATUS_NO_ERROR: return "NO_ERROR";
    case platform::MOUNT_STATUS_INCONSISTED_VOLUME: return "INCONSISTED_VOLUME";
    case platform::MOUNT_STATUS_DRIVER_ERROR: return "DRIVER_ERROR";
    case platform::MOUNT_STATUS_DEVICE_ERROR: return "DEVICE_ERROR";
    default: return "unknown";
    }
}

// Names appear in table order, not in order of bit value, and a bit outside the table is left out
// without a trace. The caller therefore logs the raw word as well.
std::string writeProtectNames(std::uint32_t flags) {
    static constexpr struct {
        std::uint32_t flag;
        const char* name;
    } kNames[] = {
        {platform::WP_DEVICE_CONDITIONS, "DEVICE_CONDITIONS"},
        {platform::WP_DEVICE_SETTINGS, "DEVICE_SETTINGS"},
        {platform::WP_VOLUME_SETTINGS, "VOLUME_SETTINGS"},
        {platform::WP_DRIVER_RESTRICTION, "DRIVER_RESTRICTION"},
    };
    std::string text;
    for (const auto& n : kNames) {
        if ((flags & n.flag) == 0) continue;
        if (!text.empty()) text += " | ";
        text += n.name;
    }
    return text;
}

namespace {

// 10 + done * 80 / span percent, in 64 bits; a span of 0 counts as done.
unsigned zeroFillPercent(std::uint64_t done, std::uint64_t span) {
    // A span of 0 is a fill of one block or none. It yields 90 and keeps the divisions below from
    // dividing by zero.
    if (span == 0) return kZeroFillFirstPercent + static_cast<unsigned>(kZeroFillSpanPercent);
    done = std::min(done, span);
    // Multiplying first keeps the precision: 131072 done of 2097151 gives 10485760 / 2097151 = 5,
    // so 15 percent. When done * 80 would overflow, span is at least as large as done, so span /
    // 80 is far from zero and dividing by it loses next to nothing.
    const std::uint64_t scaled = done <= std::numeric_limits<std::uint64_t>::max() / kZeroFillSpanPercent
                                     ? done * kZeroFillSpanPercent / span
                                     : done / (span / kZeroFillSpanPercent);
    return kZeroFillFirstPercent + static_cast<unsigned>(scaled);
}

// One reader for the whole process, not one per controller. It is atomic because it may be
// installed on one thread while a controller on another looks it up; the release store pairs with
// the acquire load.
std::atomic<DriveCtrl::VolumeStatusReader> g_volumeStatusReader{nullptr};

[[noreturn]] void throwNoCommandObject() {
    // Reached when a method needs a command set but getKind has not run, or ended without making
    // one.
    KIV_THROW(KIV_ERR_INTERNAL_NO_SPTICTRL, "Internal error: m_pSptiCtrl is NULL");
}

} // namespace

DriveCtrl::DriveCtrl(const std::string& path, bool isPexa, std::uint64_t driverExtensionService)
    : m_isPexa(isPexa), m_driverExtensionService(driverExtensionService) {
    // The order of the tests matters: both BSD forms are recognised from the text alone, then
    // existing nodes and files, and what remains is resolved as a mount point. Only that last
    // branch replaces a partition by its whole disk; a partition node given directly is kept as it
    // is.
    if (isBsdNode(path, kBsdDiskPrefix)) {
        m_devicePath = path;
        m_rawDevicePath = RawDevicePathFromDevicePath(path);
    } else if (isBsdNode(path, kBsdRawDiskPrefix)) {
        // Swaps the prefix and keeps the rest, so "/dev/rdisk5" gives the block name "/dev/disk5"
        // for the mount calls, while the raw name stays as the caller wrote it.
        m_devicePath = std::string(kBsdDiskPrefix) + path.substr(kBsdRawDiskPrefix.size());
        m_rawDevicePath = path;
    } else if (isNodeOrFile(path)) {
        // Linux has no raw nodes: the block node is opened with raw semantics.
        m_devicePath = path;
        m_rawDevicePath = path;
    } else {
        m_devicePath = wholeDiskOfVolume(DeviceFilePathFromMountPath(path, false));
        m_rawDevicePath = RawDevicePathFromDevicePath(m_devicePath);
    }
    logOut().debug(1, "m_devicePath=\"%s\" m_rawDevicePath=\"%s\"", m_devicePath.c_str(), m_rawDevicePath.c_str());
    // m_common is handed the address of m_device. That address stays valid because the class
    // cannot be copied and m_device is declared before m_common, so it is destroyed after it.
    m_common.reset(KIV_NEW SptiCtrlCommon(&m_device, m_driverExtensionService));
}

DriveCtrl::~DriveCtrl() {
    // The command set was built on m_common, which was given the device, so it goes first, while
    // the device is still open.
    m_command.reset();
    m_device.Close();
}

void DriveCtrl::open(bool write) {
    // A write open is exclusive: nothing may be mounted from the device while it is written,
    // and nothing can mount it until it is closed.
    m_device.Open(m_rawDevicePath.c_str(), write, write);
}

void DriveCtrl::close() { m_device.Close(); }

// May be called again: the old command set is dropped first, so pointers returned earlier become
// invalid. The object keeps ownership of the returned one. When a format is refused by an
// exception, m_kind already holds the new kind but there is no command set.
SptiCtrlBase* DriveCtrl::getKind(bool forFormat) {
    m_command.reset();
    m_kind = static_cast<std::uint32_t>(m_common->checkKind(m_isPexa));
    std::string product, revision, vendor;
    switch (m_kind) {
    case KIND_MOLA_READER:
        logOut().debug(1, "USB_MOLA_Series");
        m_command.reset(KIV_NEW SptiCtrlKR41(m_common.get()));
        break;
    case KIND_PCIE_CARD:
        logOut().debug(1, "PCI_Express_Kiv");
        // The same card kind is driven through the driver extension when a service was given to
        // the constructor, otherwise through the other PCI command set.
        if (m_driverExtensionService != 0)
            m_command.reset(KIV_NEW SptiCtrlPCIDK(m_common.get()));
        else
            m_command.reset(KIV_NEW SptiCtrlPCI(m_common.get()));
        break;
    case KIND_CAMCORDER:
        logOut().debug(1, "QUELN_Series");
        if (forFormat) {
            // Asked through m_common because no command set exists yet at this point; the product
            // name is wanted for the error text.
            m_common->getInquily(product, revision, vendor);
            KIV_THROW(KIV_ERR_CAMCORDER, "Formatter not support QUELN (ProductID=\"%.128s\")", product.c_str());
        }
        m_command.reset(KIV_NEW SptiCtrlCam(m_common.get()));
        break;
    case KIND_PEXA:
        logOut().debug(1, "PEXA");
        m_command.reset(KIV_NEW SptiCtrlPexa(m_common.get()));
        break;
    default:
        logOut().debug(1, "Unknown");
        if (forFormat) {
            m_common->getInquily(product, revision, vendor);
            KIV_THROW(KIV_ERR_UNKNOWN_DEVICE, "UnKnown device driver (VendorID=\"%.128s\" ProductID=\"%.128s\")",
                      vendor.c_str(), product.c_str());
        }
        break;
    }
    return m_command.get();
}

// Three sources are possible, but a set service excludes the other two: a failure in the driver
// extension is final and does not fall back to the device request.
bool DriveCtrl::getMountInformation(mountinfo_t& info) {
    if (m_driverExtensionService != 0) {
        SCSIDext client;
        const int result = client.open(m_driverExtensionService);
        if (result != platform::kReturnSuccess) {
            logOut().warning(1, "IOServiceOpen() error = 0x%08x", static_cast<unsigned>(result));
            return false;
        }
        return client.getmntinfo(info);
    }
    if (m_device.IOControl(platform::KIVFSIOC_GETMOUNTINFO, &info)) return true;
    // Only ENOTTY means that nobody implements the request. Any other error comes from something
    // that did try to answer, so it is passed on instead of being hidden by the reader's result.
    if (errno != ENOTTY) return false;
    const VolumeStatusReader reader = volumeStatusReader();
    if (!reader) {
        logOut().error(1, "no card file system answers KIVFSIOC_GETMOUNTINFO and no volume status reader is installed");
        // Set after the log call, which may change errno, so that the caller sees the reason for
        // the failure.
        errno = ENOTTY;
        return false;
    }
    logOut().debug(1, "no card file system answers KIVFSIOC_GETMOUNTINFO: the volume is checked by the engine");
    // The reader receives this controller and must not ask it for the mount information again,
    // since that would lead back to this call.
    return reader(*this, info);
}

void DriveCtrl::setVolumeStatusReader(VolumeStatusReader reader) {
    g_volumeStatusReader.store(reader, std::memory_order_release);
}

DriveCtrl::VolumeStatusReader DriveCtrl::volumeStatusReader() {
    return g_volumeStatusReader.load(std::memory_order_acquire);
}

// A false result has two meanings, not repairable or not known; gotInformation separates them.
// info is meaningful only when the information was had.
bool DriveCtrl::isRepairable(mountinfo_t& info, bool* gotInformation) {
    if (gotInformation) *gotInformation = false;
    if (!getMountInformation(info)) {
        logOut().debug(1, "getMountInformation error");
        return false;
    }
    if (gotInformation) *gotInformation = true;

    char numbers[128];
    std::snprintf(numbers, sizeof(numbers), "(0x%08X) ", static_cast<unsigned>(info.MountStatus));
    std::string text = std::string("MountStatus=") + mountStatusName(info.MountStatus) + numbers;
    std::snprintf(numbers, sizeof(numbers), "(0x%08X)", static_cast<unsigned>(info.WriteProtectReasonFlags));
    text += "WriteProtectReasonFlags=" + writeProtectNames(info.WriteProtectReasonFlags) + numbers;
    std::snprintf(numbers, sizeof(numbers), " MasterVDSExtentLocation=0x%08x MasterVDSExtentLenth=0x%08x",
                  static_cast<unsigned>(info.MasterVDSExtentLocation), static_cast<unsigned>(info.MasterVDSExtentLength));
    text += numbers;
    logOut().information(1, "getMountInformation %s", text.c_str());

    // The mask removes the driver's own restriction before the test. Flags of 8 leave 0 and pass;
    // flags of 9 leave 1 and fail, even on an inconsistent volume.
    return info.MountStatus == platform::MOUNT_STATUS_INCONSISTED_VOLUME &&
           (info.WriteProtectReasonFlags & ~platform::WP_DRIVER_RESTRICTION) == 0;
}

bool DriveCtrl::isFormattable() {
    // The support test comes first so that a kind without the media page is never asked for it.
    // This is a plain false, not the exception getModeSense10 raises without a command set.
    if (!m_command || !m_command->isSupportCodePage20()) return false;

    bool isKiv = false;
    bool writeProtect = false;
    std::uint16_t pageSize = 0;
    std::uint32_t eraseBlockSectors = 0;
    std::uint16_t pageGroupSectors = 0;
    std::uint8_t vendorByte = 0;
    std::uint64_t vendorValue = 0;
    std::uint16_t vendorWord = 0;
    std::uint8_t mediumType = 0;
    m_command->getModeSense10(isKiv, writeProtect, pageSize, eraseBlockSectors, pageGroupSectors, vendorByte,
                              vendorValue, vendorWord, mediumType, nullptr);
    logOut().debug(1, "getModeSense10 isKiv=%s isWP=%s PageSize=%hu PG=%hu EB=%u MediumTypeCode=0x%X",
                   isKiv ? "true" : "false", writeProtect ? "true" : "false", pageSize, pageGroupSectors,
                   eraseBlockSectors, static_cast<unsigned>(mediumType));

    if (writeProtect || mediumType != kKivMediumType || !isKiv) return false;
    // The page size is checked on its own first, then passed on, since the page group and erase
    // block sizes are judged in relation to it.
    return CardGeometry::isValidPageSize(pageSize) && CardGeometry::isValidPGSize(pageSize, pageGroupSectors) &&
           CardGeometry::isValidEBSize(pageSize, eraseBlockSectors);
}

bool DriveCtrl::isSupportCodePage20() { return m_command && m_command->isSupportCodePage20(); }

// Forwards the query and drops the vendor fields and the medium type; isFormattable asks the
// command set directly because it needs the medium type.
void DriveCtrl::getModeSense10(bool& isKiv, bool& writeProtect, std::uint16_t& pageSize,
                               std::uint32_t& eraseBlockSectors, std::uint16_t& pageGroupSectors,
                               std::string* modelName) {
    if (!m_command) throwNoCommandObject();
    std::uint8_t vendorByte = 0;
    std::uint64_t vendorValue = 0;
    std::uint16_t vendorWord = 0;
    std::uint8_t mediumType = 0;
    m_command->getModeSense10(isKiv, writeProtect, pageSize, eraseBlockSectors, pageGroupSectors, vendorByte,
                              vendorValue, vendorWord, mediumType, modelName);
}

void DriveCtrl::checkMediaExist(bool& exists) {
    if (!m_command) throwNoCommandObject();
    m_command->checkMediaExist(exists);
}

// lastLBA is an address, not a count: a medium of 1000 blocks answers 999. The fill in
// doPart1Format takes its end in the same inclusive form.
DriveCtrl::Capacity DriveCtrl::readCapacity() {
    if (!m_command) throwNoCommandObject();
    Capacity capacity;
    m_command->getReadCapacity(capacity.lastLBA, capacity.blockLength);
    return capacity;
}

void DriveCtrl::getN(std::uint64_t& lastLBA) { lastLBA = readCapacity().lastLBA; }

void DriveCtrl::getProductId(std::string& product) {
    if (!m_command) throwNoCommandObject();
    std::string revision;
    m_command->getInquily(product, revision);
}

void DriveCtrl::getDiskInfo(std::string& product, std::string& revision, std::string& vendor) {
    if (!m_command) throwNoCommandObject();
    m_command->getInquily(product, revision, vendor);
}

// Does not throw without a command set: the kind is still filled in and the other fields stay as
// the caller left them.
void DriveCtrl::getInformation(BsaicInformation& info) {
    info.kind = m_kind;
    if (m_command) m_command->getInformation(info);
}

bool DriveCtrl::readSector(std::uint32_t sectorSize, std::uint16_t pageGroupSectors, std::uint64_t start,
                           std::uint32_t count, void* buffer, std::uint32_t& bytesRead, bool quiet) {
    logOut().debug(0, "DriveCtrl::readSector usPGSects %u ulStart %llu ulLen %u", static_cast<unsigned>(pageGroupSectors),
                   static_cast<unsigned long long>(start), count);
    return m_device.readSector(sectorSize, pageGroupSectors, start, count, buffer, bytesRead, quiet);
}

void DriveCtrl::writeSector(std::uint32_t sectorSize, std::uint32_t pageGroupSectors, std::uint64_t start,
                            std::uint32_t count, const void* buffer) {
    logOut().debug(0, "DriveCtrl::writeSector ulWriteSects %u ulStart %llu ulLen %u", pageGroupSectors,
                   static_cast<unsigned long long>(start), count);
    m_device.writeSector(sectorSize, pageGroupSectors, start, count, buffer);
}

void DriveCtrl::zeroSectors(std::uint32_t sectorSize, std::uint64_t start, std::uint32_t count) {
    logOut().debug(0, "DriveCtrl::zeroSectors ulStart %llu ulLen %u", static_cast<unsigned long long>(start), count);
    m_device.zeroSectors(sectorSize, start, count);
}

void DriveCtrl::doPart1Format() {
    if (!m_command) throwNoCommandObject();
    m_command->doPart1Format();
}

// Blocks until the range is zeroed or the progress callback declines to go on. Cancelling is not
// an error: the method returns normally with part of the range zeroed, and isTaskCanceled tells
// the two endings apart.
void DriveCtrl::doPart1Format(std::uint64_t startLBA, std::uint64_t lastLBA, std::uint64_t blockSize) {
    if (!m_command) throwNoCommandObject();
    // Clears a cancel left by an earlier run, which would otherwise make this one look cancelled.
    m_cancel = false;
    gProgressFormat.progress(kZeroFillFirstPercent);

    if (blockSize == 0) blockSize = kDefaultBlockSize;
    // A larger block would make bulk 0, and the loop would then never advance. The limit also
    // makes the narrowing to 32 bits below lossless.
    if (blockSize > kZeroFillBytes) KIV_THROW(KIV_ERR_WRITE, "write error: errno=%d", EINVAL);
    // 128 blocks of 512 bytes or 16 of 4096. A block size that does not divide 65536 rounds down,
    // making the runs slightly shorter.
    const std::uint64_t bulk = kZeroFillBytes / blockSize;
    logOut().debug(1, "PYSICAL FORMAT: blockSize=%lld  totalLBA=%lld   BulkWriteBlock=%lld\n",
                   static_cast<long long>(blockSize), static_cast<long long>(lastLBA), static_cast<long long>(bulk));

    const auto sectorSize = static_cast<std::uint32_t>(blockSize);
    // The distance between the first and last block, one less than their number, to match position
    // - startLBA in the progress calculation.
    const std::uint64_t span = lastLBA >= startLBA ? lastLBA - startLBA : 0;
    std::uint64_t position = startLBA;
    std::uint64_t writes = 0;
    // A reversed range writes nothing; entering the loop would make lastLBA - position wrap to a
    // huge count.
    bool finished = lastLBA < startLBA;
    while (!finished) {
        // Blocks left after position, less one: lastLBA + 1 would overflow at the top of the
        // address space.
        const std::uint64_t left = lastLBA - position;
        // For blocks 0 to 299 at 512 bytes the runs are 128, 128 and, with left at 43, 44. With
        // left exactly 128 a full run is written and one more block follows in the next pass.
        const std::uint64_t blocks = left >= bulk ? bulk : left + 1;
        m_device.zeroSectors(sectorSize, position, static_cast<std::uint32_t>(blocks));
        ++writes;
        // More blocks than left means the last block was included. Position stops at lastLBA
        // rather than one past it, which could wrap to 0.
        if (blocks > left) {
            finished = true;
            position = lastLBA;
        } else {
            position += blocks;
        }
        // Tested after the write, so a cancel takes effect between runs and never splits one. A
        // fill of fewer than 1024 runs reports nothing beyond the opening 10 percent.
        if (writes % kZeroFillReportEvery == 0 &&
            !gProgressFormat.progress(zeroFillPercent(position - startLBA, span))) {
            m_cancel = true;
            break;
        }
    }
    logOut().debug(1, "    endPos=%lld   writeCount=%ld\n", static_cast<long long>(position), static_cast<long>(writes));
}

bool DriveCtrl::unmount(double& timeout, std::uint32_t options) {
    // Without the mount table neither the mounted partitions nor the outcome can be known.
    if (!platform::topology().mounts()) {
        // Logging may change errno, so the value is saved before it and restored for the caller.
        const int err = errno;
        logOut().error(1, "unmount error: the mount table cannot be read (errno=%d)", err);
        errno = err;
        return false;
    }
    std::vector<std::string> partitions;
    // Partitions go before the whole device. A refusal is only logged here, so the remaining
    // partitions are still tried; the list read again below decides the result.
    GetPartitionFromDevicePath(m_devicePath, partitions);
    for (const std::string& partition : partitions) {
        logOut().debug(1, "unmount partitionPath=\"%s\"", partition.c_str());
        if (!CDisk::Unmount(partition, timeout, options))
            logOut().error(1, "Error unmount partitionPath=\"%s\"", partition.c_str());
    }
    // Nothing may be written under a mounted file system: a partition that stayed mounted
    // fails the whole unmount.
    GetPartitionFromDevicePath(m_devicePath, partitions);
    if (!partitions.empty()) {
        for (const std::string& partition : partitions)
            logOut().error(1, "unmount error: still mounted partitionPath=\"%s\"", partition.c_str());
        return false;
    }

    logOut().debug(1, "unmount devicePath=\"%s\"", m_devicePath.c_str());
    if (!CDisk::Unmount(m_devicePath, timeout, options)) return false;
    // Success reported by the unmount call is not taken as proof; the mount table is consulted
    // again for a volume that sits directly on the device without a partition.
    if (isNodeMounted(m_devicePath)) {
        logOut().error(1, "unmount error: still mounted devicePath=\"%s\"", m_devicePath.c_str());
        return false;
    }
    return true;
}

bool DriveCtrl::isMounted() {
    // Not knowing counts as mounted, so a caller that guards a write with this method holds back.
    if (!platform::topology().mounts()) return true;
    std::vector<std::string> partitions;
    GetPartitionFromDevicePath(m_devicePath, partitions);
    return !partitions.empty() || isNodeMounted(m_devicePath);
}

bool DriveCtrl::mount(const std::vector<std::string>* arguments, double& timeout,
                      std::optional<platform::Dissenter>* refusal) {
    logOut().debug(1, "mount devicePath=\"%s\"", m_devicePath.c_str());
    return CDisk::Mount(m_devicePath, arguments, timeout, platform::kDiskMountOptionDefault, refusal);
}

bool DriveCtrl::mountFAT(const std::vector<std::string>* arguments, double& timeout) {
    logOut().debug(1, "mountFAT devicePath=\"%s\"", m_devicePath.c_str());
    std::string partition;
    if (isBsdNode(m_devicePath, kBsdDiskPrefix)) {
        // On BSD names the first slice follows from the disk's name, so it is built without
        // waiting; elsewhere the partition node has to be looked up and may not exist yet.
        partition = m_devicePath + "s1";
    } else {
        const std::optional<std::string> first = awaitFirstPartition(diskWaitOf(timeout));
        if (!first) {
            logOut().error(1, "mountFAT error: no first partition of devicePath=\"%s\"", m_devicePath.c_str());
            return false;
        }
        partition = *first;
    }
    return CDisk::Mount(partition, arguments, timeout, platform::kDiskMountOptionDefault);
}

std::optional<std::string> DriveCtrl::awaitFirstPartition(std::chrono::nanoseconds wait) {
    platform::Clock& clock = platform::clock();
    const auto deadline = clock.now() + wait;
    for (;;) {
        // The node must be known to the disk-arbitration service as well, which learns of it
        // after the kernel does.
        auto first = platform::topology().firstPartition(m_devicePath);
        // Both must know the node before it is returned, because the mount that follows goes
        // through disk arbitration. Until then the node is looked up afresh in each pass.
        if (first && platform::diskArbitration().describe(platform::DiskArbitration::bsdNameOf(*first))) return first;
        const auto now = clock.now();
        // The deadline is tested after the lookup, so even a wait of 0 gets one try. The sleep is
        // cut to the time left: a wait of 250 ms looks at about 0, 100, 200 and 250 ms, then gives
        // up.
        if (now >= deadline) return std::nullopt;
        clock.sleepFor(std::min<std::chrono::nanoseconds>(kPartitionPollInterval, deadline - now));
    }
}

} // namespace kivutill
