#pragma once
// The engine's one way to a device for a format, check or repair: normalises the path, opens
// the node, classifies it and creates the kind's command set, answers geometry, capacity and
// mount state, moves sectors, runs the physical format or a disk zero-fill, and unmounts and
// mounts through disk arbitration.
//
// Sector numbers and byte offsets are 64-bit. Lives on one thread for one operation.
#include "engine/device/CDevice.h"
#include "engine/base/EngineTypes.h"
#include "platform/DiskArbitration.h"
#include "platform/Records.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kivutill {

class SptiCtrlCommon;
class SptiCtrlBase;
struct BsaicInformation;

using mountinfo_t = platform::mountinfo_t;

// Disk arbitration time-outs, seconds.
inline constexpr double FormatUnmountTimeout = 20.0;
inline constexpr double FormatMountTimeout = 20.0;
inline constexpr double RepairUnmountTimeout = 20.0;
inline constexpr double RepairMountTimeout = 180.0;

// The name of a MountStatus word ("NO_ERROR", "INCONSISTED_VOLUME", ..., "unknown") and the
// names of the bits set in a WriteProtectReasonFlags word ("DEVICE_CONDITIONS | ...", empty for
// none), as the engine logs the mount information.
const char* mountStatusName(std::uint32_t status);
std::string writeProtectNames(std::uint32_t flags);

class DriveCtrl {
public:
    // path: a device node ("/dev/sdb", "/dev/sdb1", "/dev/disk5", "/dev/rdisk5"), an image file,
    // or a mount point (a path in a mounted volume), whose whole disk is taken (raises 0x12005
    // when it cannot be examined). Nothing is opened. driverExtensionService: 0 for none.
    DriveCtrl(const std::string& path, bool isPexa, std::uint64_t driverExtensionService);
    ~DriveCtrl();
    DriveCtrl(const DriveCtrl&) = delete;
    DriveCtrl& operator=(const DriveCtrl&) = delete;

    const std::string& devicePath() const { return m_devicePath; }
    const std::string& rawDevicePath() const { return m_rawDevicePath; }

    // Opens the raw path; write opens are exclusive. Raises 0x12001.
    void open(bool write);
    void close();
    CDevice& device() { return m_device; }

    // Classifies the device and creates its command set (0x500002 camcorder / 0x500003
    // unknown when forFormat). Null for kind 0 when not for a format.
    SptiCtrlBase* getKind(bool forFormat);
    std::uint32_t kind() const { return m_kind; }
    // Whether getKind made a command set.
    bool hasCommandSet() const { return m_command != nullptr; }

    // The card file system's mount information: through the driver extension (method 4) when
    // a service is set, else the device's KIVFSIOC_GETMOUNTINFO (the device must be open). Where
    // no card file system answers that request (ENOTTY: Linux, a simulated card without a
    // scripted answer), the installed volume status reader works the information out from the
    // volume itself (errno ENOTTY when none is installed). False (errno set) when it cannot be
    // had.
    bool getMountInformation(mountinfo_t& info);

    // Works out a card volume's mount information from the volume itself, through drive (open);
    // false (errno set) when it cannot be had. The drive layer reads no volumes: the UDF check
    // (KivVolumeStatus.h) provides the reader, and the engine's entry points (KivUtilityImpl,
    // FormatterImpl) install it when they are made.
    using VolumeStatusReader = bool (*)(DriveCtrl& drive, mountinfo_t& info);
    // Installs reader for every drive controller of the process; null installs none. The same
    // reader may be installed any number of times, from any thread.
    static void setVolumeStatusReader(VolumeStatusReader reader);
    static VolumeStatusReader volumeStatusReader();
    // An inconsistent volume (0x80000001) with no write-protect reason but the driver's own
    // restriction (8). gotInformation, when given: whether the information could be had.
    bool isRepairable(mountinfo_t& info, bool* gotInformation);
    // A Kiv card medium (type 0x80), not write protected, of a geometry the layout accepts.
    // False without a command set or when its kind has no media page.
    bool isFormattable();
    bool isSupportCodePage20();
    void getModeSense10(bool& isKiv, bool& writeProtect, std::uint16_t& pageSize, std::uint32_t& eraseBlockSectors,
                        std::uint16_t& pageGroupSectors, std::string* modelName);
    void checkMediaExist(bool& exists);
    // READ CAPACITY's answer: the last logical block address and the length of a block in bytes.
    struct Capacity {
        std::uint64_t lastLBA = 0;
        std::uint64_t blockLength = 0;
    };
    [[nodiscard]] Capacity readCapacity();
    void getN(std::uint64_t& lastLBA);
    void getProductId(std::string& product);
    void getDiskInfo(std::string& product, std::string& revision, std::string& vendor);
    void getInformation(BsaicInformation& info);

    bool readSector(std::uint32_t sectorSize, std::uint16_t pageGroupSectors, std::uint64_t start, std::uint32_t count,
                    void* buffer, std::uint32_t& bytesRead, bool quiet);
    void writeSector(std::uint32_t sectorSize, std::uint32_t pageGroupSectors, std::uint64_t start, std::uint32_t count,
                     const void* buffer);
    // Zeroes count sectors from start, as writeSector of count zero sectors would (the same bytes
    // and error codes) but without moving them where the device can zero a range
    // (CDevice::zeroSectors).
    void zeroSectors(std::uint32_t sectorSize, std::uint64_t start, std::uint32_t count);

    // The card's physical format.
    void doPart1Format();
    // Zero-fill of a disk from startLBA to lastLBA inclusive, in zeroed runs of 64 KiB
    // (zeroSectors), with progress every 1024 runs and cancel.
    void doPart1Format(std::uint64_t startLBA, std::uint64_t lastLBA, std::uint64_t blockSize);

    bool isTaskCanceled() const { return m_cancel; }
    void setTaskCancel(bool cancel) { m_cancel = cancel; }

    // False when any partition or the whole device is still mounted afterwards, or when the
    // mount table cannot be read (nothing is asked then). options: the
    // disk-arbitration unmount options (0 the default; platform::kDiskUnmountOptionForce
    // unmounts even while files are open).
    bool unmount(double& timeout, std::uint32_t options = 0);
    // Whether a partition of the device or the device itself is mounted (true when the mount
    // table cannot be read).
    bool isMounted();
    // Mounts the device. arguments: mount arguments, none when null. timeout: seconds.
    // refusal, when given: the disk-arbitration service's dissenter of a refused mount.
    bool mount(const std::vector<std::string>* arguments, double& timeout,
               std::optional<platform::Dissenter>* refusal = nullptr);
    // Mounts the first partition ("/dev/disk5s1" of "/dev/disk5"; on Linux the topology's first
    // partition, waited for up to timeout after a new partition table, then mounted with the
    // same time-out).
    bool mountFAT(const std::vector<std::string>* arguments, double& timeout);

private:
    // The first partition node of the device, waiting up to `wait` (process clock) for the
    // kernel and the disk-arbitration service to know it (a partition table written just
    // before is re-read first).
    std::optional<std::string> awaitFirstPartition(std::chrono::nanoseconds wait);

    bool m_cancel = false;
    bool m_isPexa = false;
    std::string m_devicePath;
    CDevice m_device;
    std::string m_rawDevicePath;
    std::uint64_t m_driverExtensionService = 0;
    std::uint32_t m_kind = KIND_UNKNOWN;
    std::unique_ptr<SptiCtrlCommon> m_common;
    std::unique_ptr<SptiCtrlBase> m_command;
};

} // namespace kivutill
