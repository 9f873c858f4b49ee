#include "engine/udf/repair/RepairerImpl.h"

#include "engine/base/EngineUtil.h"
#include "engine/base/KivUtilityException.h"
#include "engine/base/ProcessCallback.h"
#include "engine/base/UtilityLog.h"
#include "engine/drive/DriveCtrl.h"
#include "engine/udf/build/KivBuilderFactory.h"
#include "engine/udf/check/KivVolumeStatus.h"
#include "engine/udf/layout/FormatData.h"
#include "engine/udf/repair/MasterSequence.h"
#include "engine/udf/write/Command.h"

#include <cerrno>
#include <optional>
#include <string>

namespace kivutill {

namespace {

// The product identifier byte of the implementation identifier of every descriptor a repair
// rebuilds.
constexpr std::uint8_t kRepairImplementationSuffix = 0x12;
// The page size of a card that does not tell its geometry.
constexpr std::uint16_t kDefaultPageSize = 2048;

// The caller's callback in the repair relay for the repair's run; empty again on every exit.
class RepairRelay {
public:
    explicit RepairRelay(quelnkiv::ProcessCallback* callback) { gProgressRepair.set(callback); }
    ~RepairRelay() { gProgressRepair.set(nullptr); }
    RepairRelay(const RepairRelay&) = delete;
    RepairRelay& operator=(const RepairRelay&) = delete;
};

// After a failure past the unmount: the device is closed and the volume mounted again; a mount
// that fails is only logged, the failure that brought us here is what the caller gets.
void mountInCatch(DriveCtrl& drive) noexcept {
    try {
        logOut().information(1, "close");
        drive.close();
        logOut().information(1, "mount in catch");
        double timeout = RepairMountTimeout;
        if (!drive.mount(nullptr, timeout)) logOut().warning(1, "mount error");
    } catch (...) {
        logOut().warning(1, "mount error");
    }
}

// The card's geometry as the repair builds its layout from it.
struct Geometry {
    std::uint16_t pageSize = kDefaultPageSize;
    std::uint16_t pageGroup = 0;
    std::uint32_t eraseBlock = 0;
    std::uint64_t lastLBA = 0;
    std::string productId;
};

void checkPageGroup(std::uint16_t pageSize, std::uint16_t pageGroup) {
    if (!FormatData::isValidPGSize(pageSize, pageGroup))
        KIV_THROW(KIV_ERR_PAGE_GROUP_SIZE, "Error: Invalid Page Group Size %hu sectors", pageGroup);
}

void checkEraseBlock(std::uint16_t pageSize, std::uint32_t eraseBlock) {
    if (!FormatData::isValidEBSize(pageSize, eraseBlock))
        KIV_THROW(KIV_ERR_ERASE_BLOCK_SIZE, "Error: Invalid Erase Block Size %u sectors", eraseBlock);
}

// Makes the device's command set. A node that takes no SCSI commands at all (a loop device, an
// image) is repaired by its node alone: it gets none.
void classify(DriveCtrl& drive) {
    try {
        (void)drive.getKind(false);
    } catch (const KivUtilityException& e) {
        if (e.code() != KIV_ERR_IOCTL_SCSI) throw;
        logOut().warning(1, "the device takes no card commands: no command set");
    }
}

// The medium's last block address and block length: READ CAPACITY's answer when the device
// has a command set, else the node's own size (a disk or loop device holding a card's volume),
// which must be whole blocks.
DriveCtrl::Capacity capacityOf(DriveCtrl& drive) {
    if (drive.hasCommandSet()) return drive.readCapacity();
    std::uint64_t bytes = 0;
    std::uint32_t blockSize = 0;
    if (!drive.device().getSize(bytes, blockSize)) {
        const int err = errno;
        KIV_THROW(KIV_ERR_LAST_LBA, "Error: Invalid Last Logical Block Address (the size of \"%.512s\" cannot be had, errno=%d)",
                  drive.rawDevicePath().c_str(), err);
    }
    if (blockSize == 0 || bytes < blockSize || bytes % blockSize != 0)
        KIV_THROW(KIV_ERR_LAST_LBA, "Error: Invalid Size %llu bytes (Block Length %u bytes)",
                  static_cast<unsigned long long>(bytes), blockSize);
    return DriveCtrl::Capacity{bytes / blockSize - 1, blockSize};
}

// Steps 5 to 7: the geometry of the card opened for writing. A card without the media page
// records its page-group and erase-block sizes in the volume's primary volume descriptor: they
// are read (one sector at a time) and validated before any layout is built from them.
Geometry measure(DriveCtrl& drive, bool page20, const mountinfo_t& info) {
    Geometry g;
    if (page20) {
        bool isKiv = false;
        bool writeProtect = false;
        drive.getModeSense10(isKiv, writeProtect, g.pageSize, g.eraseBlock, g.pageGroup, nullptr);
        logOut().information(1, "getModeSense10 PageSize=%hu PG=%hu EB=%u", g.pageSize, g.pageGroup, g.eraseBlock);
        if (!FormatData::isValidPageSize(g.pageSize))
            KIV_THROW(KIV_ERR_PAGE_SIZE, "Error: Invalid Page Size %hu bytes", g.pageSize);
        checkPageGroup(g.pageSize, g.pageGroup);
        checkEraseBlock(g.pageSize, g.eraseBlock);
    }

    // The layout counts sectors of one page; a device that counts other blocks would give
    // addresses of another unit.
    const DriveCtrl::Capacity capacity = capacityOf(drive);
    if (capacity.blockLength != g.pageSize)
        KIV_THROW(KIV_ERR_LAST_LBA, "Error: Invalid Block Length %llu bytes (Last Logical Block Address %llu)",
                  static_cast<unsigned long long>(capacity.blockLength),
                  static_cast<unsigned long long>(capacity.lastLBA));
    g.lastLBA = capacity.lastLBA;
    logOut().information(1, "Last Logical Block Address=%llu", static_cast<unsigned long long>(g.lastLBA));
    if (!FormatData::isValidNSize(g.pageSize, g.lastLBA))
        KIV_THROW(KIV_ERR_LAST_LBA, "Error: Invalid Last Logical Block Address %llu",
                  static_cast<unsigned long long>(g.lastLBA));

    // A device without a command set has no product identification to record.
    if (drive.hasCommandSet()) drive.getProductId(g.productId);
    logOut().information(1, "getProductId=\"%s\"", g.productId.c_str());

    if (!page20) {
        ResultVDS vds;
        scanMasterSequence(drive, g.pageSize, 1, info.MasterVDSExtentLocation, info.MasterVDSExtentLength, true, vds);
        checkPageGroup(g.pageSize, vds.usPG_sect);
        checkEraseBlock(g.pageSize, vds.ulEB_sect);
        g.pageGroup = vds.usPG_sect;
        g.eraseBlock = vds.ulEB_sect;
    }
    return g;
}

// The layout and volume command of the repair, built for the card's measured geometry.
struct RepairSetup {
    RepairSetup(DriveCtrl& drive, bool page20, const mountinfo_t& info)
        : geometry(measure(drive, page20, info)),
          layout(geometry.pageSize, geometry.eraseBlock, geometry.pageGroup,
                 static_cast<std::uint32_t>(geometry.lastLBA), geometry.productId, kRepairImplementationSuffix, false,
                 makeKivBuilderFactory()),
          command(&drive, &layout) {}
    Geometry geometry;
    FormatData layout;
    Command command;
};

} // namespace

std::vector<std::string> RepairerImpl::findDamage(DriveCtrl& drive, const mountinfo_t& info, WalkedTree* walked) {
    const bool page20 = drive.isSupportCodePage20();
    logOut().information(1, "check of the volume as the repair reads it (nothing is written)");
    RepairSetup setup(drive, page20, info);
    std::vector<std::string> damage = setup.command.checkRepair(info, page20, walked);
    logOut().information(1, "check of the volume end: %zu findings", damage.size());
    return damage;
}

RepairerImpl::RepairerImpl() {
    // The mount information is asked before and after the repair; where no card file system
    // answers, the engine checks the volume itself.
    installKivVolumeStatusReader();
}

RepairReport RepairerImpl::Repair(const std::string& path, quelnkiv::ProcessCallback* callback) {
    if (!callback) callback = &defaultCallBack;
    m_cancelled = false;
    m_decided = RepairReport{};
    // 1.
    RepairRelay relay(callback);
    (void)callback->progress(0);

    // 2.
    DriveCtrl drive(path, false, 0);
    logOut().information(1, "open");
    drive.open(false);
    classify(drive);
    mountinfo_t info{};
    bool gotInformation = false;
    // The check's walk of a volume whose mount status is sound, taken by the repair that follows
    // (the tree is walked once).
    WalkedTree walked;
    if (!drive.isRepairable(info, &gotInformation)) {
        // Mount information that calls the volume sound reads only its top-level structures:
        // damage below them (the directory tree, the bitmaps) is looked for the way the repair
        // reads the volume, and mended when found.
        const bool soundAndWritable = gotInformation && info.MountStatus == platform::MOUNT_STATUS_NO_ERROR &&
                                      (info.WriteProtectReasonFlags & ~platform::WP_DRIVER_RESTRICTION) == 0;
        bool damaged = false;
        bool checked = false;
        if (soundAndWritable) {
            try {
                damaged = !findDamage(drive, info, &walked).empty();
                checked = true;
            } catch (const KivUtilityException& e) {
                // Damage the repair cannot mend either: the volume is not repairable.
                logOut().warning(1, "the check of the volume failed: %.512s", e.what());
            }
        }
        if (damaged) {
            logOut().information(1, "the volume's mount status is sound but the check found damage: it is repaired");
        } else if (soundAndWritable && checked) {
            // A sound volume: nothing is unmounted or written.
            logOut().information(1, "nothing to repair: the volume is sound");
            logOut().information(1, "close");
            drive.close();
            (void)gProgressRepair.progress(100);
            RepairReport nothing;
            nothing.nothingToRepair = true;
            return nothing;
        } else if (gotInformation) {
            KIV_THROW(KIV_ERR_NOT_REPAIRABLE, "Error: Not Repairable MountStatus=0x%08X WriteProtectReasonFlags=0x%08X",
                      info.MountStatus, info.WriteProtectReasonFlags);
        } else {
            KIV_THROW(KIV_ERR_NOT_REPAIRABLE, "Error: Not Repairable(getMountInformation error)");
        }
    }
    const bool page20 = drive.isSupportCodePage20();

    // 3. A volume that is still mounted is never written under.
    logOut().information(1, "close");
    drive.close();
    logOut().information(1, "unmount");
    double unmountTimeout = RepairUnmountTimeout;
    if (!drive.unmount(unmountTimeout)) {
        logOut().warning(1, "unmount error");
        if (drive.isMounted()) KIV_THROW(KIV_ERR_UNMOUNT, "unmount error");
    }

    // 4-8.
    RepairReport report;
    try {
        logOut().information(1, "open");
        drive.open(true);
        RepairSetup setup(drive, page20, info);
        logOut().information(1, "cmd.doRepair strat");
        try {
            report = setup.command.doRepair(info, page20, &walked);
        } catch (...) {
            m_decided = setup.command.decidedReport();
            throw;
        }
        logOut().information(1, "cmd.doRepair end");
        m_cancelled = drive.isTaskCanceled();
    } catch (...) {
        mountInCatch(drive);
        throw;
    }
    if (m_cancelled) {
        // Stopped before any write: the volume is mounted again as it was; its status is the
        // one it had.
        logOut().information(1, "close");
        drive.close();
        logOut().information(1, "mount");
        double timeout = RepairMountTimeout;
        if (!drive.mount(nullptr, timeout)) logOut().warning(1, "mount error");
        return RepairReport{};
    }

    // 9.
    logOut().information(1, "close");
    drive.close();
    logOut().information(1, "mount");
    double mountTimeout = RepairMountTimeout;
    std::optional<platform::Dissenter> refusal;
    if (!drive.mount(nullptr, mountTimeout, &refusal)) {
        // A system that cannot mount volumes of this kind at all (no UDF driver) leaves the
        // repaired volume unmounted, as it found it: the mount status below still judges the
        // volume. Every other refusal is a failed remount.
        if (!refusal || refusal->status != platform::kDiskStatusUnsupported) KIV_THROW(KIV_ERR_MOUNT, "mount error");
        logOut().warning(1, "mount error: the volume cannot be mounted on this system (%.512s)",
                         refusal->text.value_or("").c_str());
    }

    // 10.
    logOut().information(1, "open for get mount info");
    drive.open(false);
    mountinfo_t after{};
    if (!drive.getMountInformation(after)) {
        const int err = errno;
        KIV_THROW(KIV_ERR_IOCTL_MOUNTINFO, "ioctl error: KIVFSIOC_GETMOUNTINFO errno=%d", err);
    }
    logOut().information(1, "MountStatus=0x%08X", after.MountStatus);
    if (after.MountStatus != platform::MOUNT_STATUS_NO_ERROR)
        KIV_THROW(KIV_ERR_MOUNT_STATUS, "MountStatus error: 0x%08X", after.MountStatus);

    // 11.
    logOut().information(1, "close");
    drive.close();
    (void)gProgressRepair.progress(100);
    return report;
}

} // namespace kivutill
