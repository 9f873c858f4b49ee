#include "engine/format/FormatterImpl.h"

#include "engine/scsi/BsaicInformation.h"
#include "engine/device/CDisk.h"
#include "engine/udf/write/Command.h"
#include "engine/drive/DriveCtrl.h"
#include "engine/base/EngineLock.h"
#include "engine/base/EngineUtil.h"
#include "engine/udf/layout/FormatData.h"
#include "engine/fat/KIV_FAT_DATA.h"
#include "engine/udf/build/KivBuilderFactory.h"
#include "engine/udf/check/KivVolumeStatus.h"
#include "engine/base/UtilityLog.h"
#include "engine/exfat/exFatData.h"
#include "platform/DiskArbitration.h"
#include "platform/Machine.h"
#include "platform/SystemTools.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <functional>
#include <limits>
#include <string>

namespace kivutill {

namespace {

// The product identifier byte of the implementation identifier of a card format.
constexpr std::uint8_t kFormatImplementationSuffix = 0x11;
// Labels handed to the system erase tool are cut to this many bytes.
constexpr std::size_t kEraseToolLabelBytes = 127;

// A report whose answer is not consulted.
void report(unsigned percent) { (void)gProgressFormat.progress(percent); }
// A report whose answer is consulted: false when the caller asks to stop.
bool ask(unsigned percent) { return gProgressFormat.progress(percent); }

// The entry point's callback in the format relay for the entry point's run.
class RelayScope {
public:
    explicit RelayScope(quelnkiv::ProcessCallback* callback) : m_previous(gProgressFormat.get()) {
        gProgressFormat.set(callback);
    }
    ~RelayScope() { gProgressFormat.set(m_previous); }
    RelayScope(const RelayScope&) = delete;
    RelayScope& operator=(const RelayScope&) = delete;

private:
    quelnkiv::ProcessCallback* m_previous;
};

struct StepCode {
    std::uint8_t action;
    std::uint16_t code;
};

// Action and code word of each step of a disk or volume flow.
struct StorageCodes {
    StepCode open;
    StepCode kind;
    StepCode read;       // capacity or information
    StepCode write;      // zero-fill and image writing
    StepCode parameter;  // parameter and memory errors (code 3)
    StepCode unmount;    // unmount errors (code 3)
    const char* unmountText;
    const char* zeroFillStartText;  // logged as the zero-fill starts
};

constexpr StorageCodes kDiskCodes{{2, 10}, {2, 20}, {2, 20}, {3, 30}, {3, 30}, {2, 40}, "Error: Unmount Disk",
                                  "doPart1Format strat"};
constexpr StorageCodes kVolumeCodes{{4, 50}, {4, 20}, {2, 20}, {5, 60}, {5, 60}, {4, 40}, "Error: Unmount Volume",
                                    "doPart1Format start"};
// Logged as the first partition of a card or a whole disk is mounted after its format.
constexpr char kMountFirstPartitionText[] = "mountFAT diskXs1";

// Runs step; an engine failure is raised again as a copy carrying the step's action and code
// word.
template <class Step>
void recoded(StepCode code, Step&& step) {
    try {
        step();
    } catch (const KivUtilityException& e) {
        throw KivUtilityException(e, code.action, code.code);
    }
}

[[noreturn]] void parameterError(const StorageCodes& codes) {
    KIV_THROW_EX(KIV_ERR_NO_MEMORY, codes.parameter.action, codes.parameter.code, "Error: Parameter Error");
}

[[noreturn]] void memoryError(const StorageCodes& codes) {
    KIV_THROW_EX(KIV_ERR_NO_MEMORY, codes.parameter.action, codes.parameter.code, "Error: Not enough memory");
}

// After a failure past the unmount: the device is closed and mounted again; a mount that
// fails is only logged, the failure that brought us here is what the caller gets.
void mountInCatch(DriveCtrl& drive) noexcept {
    drive.close();
    logOut().information(1, "mount in catch");
    try {
        double timeout = FormatMountTimeout;
        if (!drive.mount(nullptr, timeout)) logOut().error(1, "mount error");
    } catch (...) {
        logOut().error(1, "mount error");
    }
}

// The label as the FAT flows record it: upper case, byte by byte in the C locale. A null
// label is no label.
std::string upperCased(const char* label) {
    std::string text = label ? label : "";
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

std::uint16_t nextSerialNumber(const ReasultRead& read) {
    if (!read.bValid) {
        logOut().information(1, "new Serial No=1");
        return 1;
    }
    logOut().information(1, "get Serial No=%u", static_cast<unsigned>(read.usSerialNo));
    // A volume whose serial number is 0 keeps it; otherwise the next one, wrapping at 16 bits.
    if (read.usSerialNo == 0) return 0;
    return static_cast<std::uint16_t>(read.usSerialNo + 1);
}

// What the card checks of both card flows (after the write open, in their fixed order) found:
// the card's geometry and model name.
struct CheckedCard {
    std::uint16_t pageSize = 0;
    std::uint32_t eraseBlockSectors = 0;
    std::uint16_t pageGroupSectors = 0;
    std::string modelName;
};

CheckedCard checkCard(DriveCtrl& drive, bool physical) {
    bool exists = false;
    drive.checkMediaExist(exists);
    if (!exists) KIV_THROW(KIV_ERR_MEDIA_NOT_EXIST, "Error: Media not exist");

    CheckedCard g;
    bool isKiv = false;
    bool writeProtect = false;
    drive.getModeSense10(isKiv, writeProtect, g.pageSize, g.eraseBlockSectors, g.pageGroupSectors, &g.modelName);
    logOut().information(1, "getModeSense10 isKiv=%s isWP=%s PageSize=%hu PG=%hu EB=%u", isKiv ? "true" : "false",
                         writeProtect ? "true" : "false", g.pageSize, g.pageGroupSectors, g.eraseBlockSectors);
    if (!physical) report(15);

    if (!isKiv) KIV_THROW(KIV_ERR_MEDIA_NOT_KIV, "Error: Media is not Kiv (ModelName=%.512s)", g.modelName.c_str());
    if (writeProtect) KIV_THROW(KIV_ERR_WRITE_PROTECTED, "Error: Media is write protected");
    if (!FormatData::isValidPageSize(g.pageSize))
        KIV_THROW(KIV_ERR_PAGE_SIZE, "Error: Invalid Page Size %hu bytes", g.pageSize);
    if (!FormatData::isValidPGSize(g.pageSize, g.pageGroupSectors))
        KIV_THROW(KIV_ERR_PAGE_GROUP_SIZE, "Error: Invalid Page Group Size %hu sectors", g.pageGroupSectors);
    if (!FormatData::isValidEBSize(g.pageSize, g.eraseBlockSectors))
        KIV_THROW(KIV_ERR_ERASE_BLOCK_SIZE, "Error: Invalid Erase Block Size %u sectors", g.eraseBlockSectors);
    return g;
}

void checkLastAddress(std::uint16_t pageSize, std::uint64_t lastLBA) {
    logOut().information(1, "Last Logical Block Address=%llu", static_cast<unsigned long long>(lastLBA));
    if (!FormatData::isValidNSize(pageSize, lastLBA))
        KIV_THROW(KIV_ERR_LAST_LBA, "Error: Invalid Last Logical Block Address %llu",
                  static_cast<unsigned long long>(lastLBA));
}

// Unmount of a disk or volume before it is written.
void unmountStorage(DriveCtrl& drive, const StorageCodes& codes) {
    logOut().information(1, "unmount");
    double timeout = FormatUnmountTimeout;
    if (!drive.unmount(timeout))
        KIV_THROW_EX(KIV_ERR_NO_MEMORY, codes.unmount.action, codes.unmount.code, "%s", codes.unmountText);
}

void openStorageForWriting(DriveCtrl& drive, const StorageCodes& codes) {
    logOut().information(1, "open");
    recoded(codes.open, [&] { drive.open(true); });
    recoded(codes.kind, [&] { (void)drive.getKind(true); });
}

// The zero-fill of sectors [0, lastLBA] of the opened target; true when the caller cancelled
// during it.
bool runZeroFill(DriveCtrl& drive, std::uint64_t lastLBA, std::uint64_t sectorSize, const StorageCodes& codes) {
    logOut().information(1, "%s", codes.zeroFillStartText);
    recoded(codes.write, [&] { drive.doPart1Format(0, lastLBA, sectorSize); });
    logOut().information(1, "doPart1Format end");
    return drive.isTaskCanceled();
}

// Reads the sector size and last address of a whole disk before it is unmounted (read-only,
// so a mounted disk can be asked).
void readDiskGeometry(DriveCtrl& drive, std::uint64_t& sectorSize, std::uint64_t& lastLBA) {
    recoded(kDiskCodes.open, [&] { drive.open(false); });
    recoded(kDiskCodes.kind, [&] { (void)drive.getKind(true); });
    recoded(kDiskCodes.read, [&] {
        const DriveCtrl::Capacity capacity = drive.readCapacity();
        sectorSize = capacity.blockLength;
        lastLBA = capacity.lastLBA;
    });
    drive.close();
}

// The sector size and the first and last address of a volume from the drive information:
// block size (512 when none), byte offset and byte length of the volume.
void readVolumeGeometry(DriveCtrl& drive, std::uint64_t& sectorSize, std::uint64_t& firstLBA,
                        std::uint64_t& lastLBA) {
    recoded(kVolumeCodes.open, [&] { drive.open(false); });
    recoded(kVolumeCodes.kind, [&] { (void)drive.getKind(true); });
    BsaicInformation info;
    recoded(kVolumeCodes.read, [&] { drive.getInformation(info); });
    drive.close();
    sectorSize = info.blockLength != 0 ? info.blockLength : 512;
    const std::uint64_t offset = info.volumeInfo[0];
    const std::uint64_t length = info.volumeInfo[1];
    firstLBA = offset / sectorSize;
    // A volume shorter than one sector has no last address (rather than one before its first).
    lastLBA = length >= sectorSize ? firstLBA + length / sectorSize - 1 : 0;
}

// Makes the system read the disk's new partition table before its first partition is mounted.
void rereadPartitionTable(const DriveCtrl& drive) {
    const int result = platform::machine().systemTools().rereadPartitionTable(drive.devicePath());
    if (result != 0)
        logOut().warning(1, "rereadPartitionTable error: devicePath=\"%s\" errno=%d", drive.devicePath().c_str(),
                         result);
}

void mountFirstPartition(DriveCtrl& drive, double timeout = FormatMountTimeout) {
    logOut().information(1, "%s", kMountFirstPartitionText);
    if (!drive.mountFAT(nullptr, timeout)) logOut().error(1, "mount error");
}

// A disk's new table is read again before its first partition is mounted, waiting at most
// timeout seconds for it.
void remountWholeDisk(DriveCtrl& drive, double timeout) {
    rereadPartitionTable(drive);
    mountFirstPartition(drive, timeout);
}

// How long the remount after a format waits: a zero-fill cancelled part way has wiped the
// medium's start, so the mount is still tried but not waited for (the caller's cancel would
// otherwise be held for the whole mount time-out).
double remountTimeout(bool wiped) { return wiped ? 0.0 : FormatMountTimeout; }

// The steps every disk and volume format shares once its image is built (and so its limits
// checked): unmount, open, optional zero-fill up to fillLastLBA, write, close, remount, with
// progress and cancel. A cancel answered once the image is written is ignored: a finished
// format is never reported as cancelled. remount is told whether a cancelled zero-fill wiped
// the medium. Answers whether the format was cancelled.
bool writeStorage(DriveCtrl& drive, const StorageCodes& codes, unsigned openedPercent, bool zeroFill,
                  std::uint64_t fillLastLBA, std::uint64_t sectorSize, const std::function<void()>& writeImage,
                  const std::function<void(bool wiped)>& remount) {
    unmountStorage(drive, codes);
    bool cancelled = false;
    try {
        openStorageForWriting(drive, codes);
        report(openedPercent);
        if (!zeroFill) {
            report(15);
            cancelled = !ask(30);
        }
        bool zeroed = false;
        if (zeroFill && !cancelled) {
            zeroed = true;
            cancelled = runZeroFill(drive, fillLastLBA, sectorSize, codes);
        }
        if (!cancelled) {
            writeImage();
            report(zeroFill ? 95 : 60);
        }
        logOut().information(1, "close");
        drive.close();
        remount(cancelled && zeroed);
    } catch (...) {
        mountInCatch(drive);
        throw;
    }
    if (cancelled) {
        drive.setTaskCancel(true);
        return true;
    }
    if (!zeroFill) report(80);
    report(100);
    return false;
}

} // namespace

FormatterImpl::FormatterImpl(std::uint64_t driverExtensionService) : m_driverExtensionService(driverExtensionService) {
    // The card format asks the mount information before and after it writes; where no card
    // file system answers, the engine checks the volume itself.
    installKivVolumeStatusReader();
}

FormatterImpl::~FormatterImpl() {
    logOut().information(1, "Destractor       %s", "virtual kivutill::FormatterImpl::~FormatterImpl()");
}

void FormatterImpl::Format(const std::string& path, bool physicalFormat, const char* label, FileSystem type,
                           quelnkiv::ProcessCallback* callback) {
    EngineLock lock;
    RelayScope relay(callback);
    report(0);
    switch (type) {
    case FS_KIV_UDF: FormatKivUDF(path, physicalFormat, label); return;
    case FS_FAT32: FormatFAT(path, physicalFormat, label); return;
    default: logOut().error(1, "UnSupported format"); return;
    }
}

void FormatterImpl::FormatDisk(const std::string& path, bool zeroFill, const char* label, FileSystem type,
                               quelnkiv::ProcessCallback* callback, std::uint64_t sectorSize, std::uint64_t lastLBA) {
    EngineLock lock;
    RelayScope relay(callback);
    report(0);
    if (type != FS_FAT32) {
        logOut().error(1, "UnSupported format");
        return;
    }
    FormatFATWithDisk(path, zeroFill, label, sectorSize, lastLBA);
}

void FormatterImpl::FormatDisk(const std::string& path, bool zeroFill, const UTF16StringInformation* label,
                               FileSystem type, quelnkiv::ProcessCallback* callback, std::uint64_t sectorSize,
                               std::uint64_t lastLBA) {
    EngineLock lock;
    RelayScope relay(callback);
    report(0);
    if (type != FS_EXFAT) {
        logOut().error(1, "UnSupported format");
        return;
    }
    FormatExFATWithDisk(path, zeroFill, label, sectorSize, lastLBA);
}

void FormatterImpl::FormatVolume(const std::string& path, bool zeroFill, const char* label, FileSystem type,
                                 quelnkiv::ProcessCallback* callback, std::uint64_t sectorSize,
                                 std::uint64_t firstLBA, std::uint64_t lastLBA) {
    EngineLock lock;
    RelayScope relay(callback);
    report(0);
    if (type != FS_FAT32) {
        logOut().error(1, "UnSupported format");
        return;
    }
    FormatFATWithVolume(path, zeroFill, label, sectorSize, firstLBA, lastLBA);
}

// ---- Kiv card as UDF ---------------------------------------------------------------------

struct FormatterImpl::KivUDFCard {
    CheckedCard geometry;
    std::uint64_t lastLBA = 0;
    std::string productId;
};

void FormatterImpl::FormatKivUDF(const std::string& path, bool physical, const char* label) {
    const bool hasLabel = FormatData::setVolumeLabel(label);
    DriveCtrl drive(path, false, m_driverExtensionService);

    const bool statusWasNonZero = ReadMountStatusBeforeUnmount(drive);
    UnmountCard(drive, statusWasNonZero);
    try {
        const KivUDFCard card = OpenAndCheckCard(drive, physical);
        WriteKivUDFVolume(drive, card, physical, hasLabel);
    } catch (...) {
        mountInCatch(drive);
        throw;
    }
    RemountCard(drive, physical);
    CheckFinalMountStatus(drive);
    report(100);
}

bool FormatterImpl::ReadMountStatusBeforeUnmount(DriveCtrl& drive) {
    // The card file system's view before the unmount: a volume it reports damaged may refuse
    // to unmount normally.
    logOut().information(1, "open for get mount info first");
    drive.open(false);
    bool statusWasNonZero = false;
    mountinfo_t info{};
    if (drive.getMountInformation(info)) {
        logOut().information(1, "MountStatus=0x%08X", static_cast<unsigned>(info.MountStatus));
        statusWasNonZero = info.MountStatus != platform::MOUNT_STATUS_NO_ERROR;
    } else {
        logOut().error(1, "ioctl error: KIVFSIOC_GETMOUNTINFO errno=%d", errno);
    }
    logOut().information(1, "close for get mount info first");
    drive.close();
    return statusWasNonZero;
}

void FormatterImpl::UnmountCard(DriveCtrl& drive, bool statusWasNonZero) {
    logOut().information(1, "unmount");
    double unmountTimeout = FormatUnmountTimeout;
    if (!drive.unmount(unmountTimeout)) {
        if (!statusWasNonZero) KIV_THROW(KIV_ERR_UNMOUNT, "unmount error");
        // A damaged volume may hold the card: force it off. A card that is still mounted is
        // never written, its file system could write its cached metadata over the new volume.
        logOut().error(1, "unmount error");
        double forcedTimeout = FormatUnmountTimeout;
        if (!drive.unmount(forcedTimeout, platform::kDiskUnmountOptionForce) && drive.isMounted())
            KIV_THROW(KIV_ERR_UNMOUNT, "unmount error: the card is still mounted (%.512s)", drive.devicePath().c_str());
    }
}

FormatterImpl::KivUDFCard FormatterImpl::OpenAndCheckCard(DriveCtrl& drive, bool physical) {
    logOut().information(1, "open");
    drive.open(true);
    (void)drive.getKind(true);
    if (physical) report(5);

    KivUDFCard card;
    card.geometry = checkCard(drive, physical);

    // The layout counts sectors of one page; a device that counts other blocks would give
    // a last address of another unit.
    const DriveCtrl::Capacity capacity = drive.readCapacity();
    const std::uint64_t blockLength = capacity.blockLength;
    const std::uint64_t lastLBA = capacity.lastLBA;
    if (blockLength != card.geometry.pageSize)
        KIV_THROW(KIV_ERR_LAST_LBA, "Error: Invalid Block Length %llu bytes (Last Logical Block Address %llu)",
                  static_cast<unsigned long long>(blockLength), static_cast<unsigned long long>(lastLBA));
    checkLastAddress(card.geometry.pageSize, lastLBA);
    card.lastLBA = lastLBA;

    drive.getProductId(card.productId);
    logOut().information(1, "getProductId=\"%s\"", card.productId.c_str());
    return card;
}

void FormatterImpl::WriteKivUDFVolume(DriveCtrl& drive, const KivUDFCard& card, bool physical, bool hasLabel) {
    const CheckedCard& g = card.geometry;
    FormatData layout(g.pageSize, g.eraseBlockSectors, g.pageGroupSectors, static_cast<std::uint32_t>(card.lastLBA),
                      card.productId, kFormatImplementationSuffix, !hasLabel, makeKivBuilderFactory());
    layout.init();
    Command command(&drive, &layout);
    ReasultRead read;
    command.readData(read);
    layout.setSerialNo(nextSerialNumber(read));
    layout.init();
    layout.initDescData();

    RunPhysicalFormat(command, physical);
    logOut().information(1, "cmd.doPart2Format strat");
    command.doPart2Format(physical, read);
    logOut().information(1, "cmd.doPart2Format end");
    report(physical ? 95 : 60);
}

void FormatterImpl::RunPhysicalFormat(Command& command, bool physical) {
    if (!physical) {
        report(30);
        return;
    }
    logOut().information(1, "cmd.doPart1Format strat");
    command.doPart1Format();
    logOut().information(1, "cmd.doPart1Format end");
}

void FormatterImpl::RemountCard(DriveCtrl& drive, bool physical) {
    logOut().information(1, "close");
    drive.close();
    logOut().information(1, "mount");
    double mountTimeout = FormatMountTimeout;
    if (!drive.mount(nullptr, mountTimeout)) KIV_THROW(KIV_ERR_MOUNT, "mount error");
    if (!physical) {
        report(75);
        report(90);
    }
}

void FormatterImpl::CheckFinalMountStatus(DriveCtrl& drive) {
    // The new volume must be one the card file system accepts.
    logOut().information(1, "open for get mount info last");
    drive.open(false);
    mountinfo_t info{};
    if (!drive.getMountInformation(info)) {
        const int err = errno;
        KIV_THROW(KIV_ERR_IOCTL_MOUNTINFO, "ioctl error: KIVFSIOC_GETMOUNTINFO errno=%d", err);
    }
    logOut().information(1, "MountStatus=0x%08X", static_cast<unsigned>(info.MountStatus));
    if (info.MountStatus != platform::MOUNT_STATUS_NO_ERROR)
        KIV_THROW(KIV_ERR_MOUNT_STATUS, "MountStatus error: 0x%08X", static_cast<unsigned>(info.MountStatus));
    logOut().information(1, "close");
    drive.close();
}

// ---- Kiv card as FAT32 -------------------------------------------------------------------

namespace {

// The FAT form of label that KIV_FAT_DATA records (ASCII or CP932, at most 11 bytes; empty for
// none), prepared by FormatData's label rules, which keep it as the class-wide label too.
// Raises as FormatData::setFatVolumeLabel does.
std::string fatVolumeLabel(const char* label) {
    return FormatData::setFatVolumeLabel(label) ? FormatData::getFatVolumeLabel() : std::string();
}

// The same for a disk or volume flow: a refused label carries the flow's action and code word,
// as its other errors do.
std::string storageFatLabel(const std::string& upper, const StorageCodes& codes) {
    std::string fatLabel;
    recoded(codes.parameter, [&] { fatLabel = fatVolumeLabel(upper.c_str()); });
    return fatLabel;
}

} // namespace

void FormatterImpl::FormatFAT(const std::string& path, bool physical, const char* label) {
    const std::string fatLabel = fatVolumeLabel(label);
    DriveCtrl drive(path, false, 0);

    // A write-protected card is refused before it is unmounted.
    {
        drive.open(false);
        (void)drive.getKind(false);
        bool isKiv = false;
        bool writeProtect = false;
        std::uint16_t pageSize = 0;
        std::uint32_t eraseBlockSectors = 0;
        std::uint16_t pageGroupSectors = 0;
        drive.getModeSense10(isKiv, writeProtect, pageSize, eraseBlockSectors, pageGroupSectors, nullptr);
        drive.close();
        if (writeProtect) KIV_THROW(KIV_ERR_WRITE_PROTECTED, "Error: Media is write protected");
    }

    logOut().information(1, "unmount");
    double unmountTimeout = FormatUnmountTimeout;
    if (!drive.unmount(unmountTimeout)) KIV_THROW(KIV_ERR_UNMOUNT, "unmount error");

    try {
        logOut().information(1, "open");
        drive.open(true);
        (void)drive.getKind(true);
        report(5);

        const CheckedCard g = checkCard(drive, physical);
        BsaicInformation information;
        drive.getInformation(information);
        std::uint64_t lastLBA = 0;
        drive.getN(lastLBA);
        checkLastAddress(g.pageSize, lastLBA);

        if (!physical) report(30);
        // The sector size as the card's capacity per addressed block (the last address is
        // valid, so it is far from 0).
        const std::uint64_t capacity = information.capacity > 0 ? static_cast<std::uint64_t>(information.capacity) : 0;
        const std::uint64_t sectorSize = capacity / lastLBA;
        KIV_FAT_DATA image(g.pageSize, g.eraseBlockSectors, g.pageGroupSectors,
                           sectorSize <= std::numeric_limits<std::uint32_t>::max()
                               ? static_cast<std::uint32_t>(sectorSize)
                               : 0,
                           lastLBA, g.modelName, fatLabel);

        if (physical) {
            logOut().information(1, "doPart1Format strat");
            drive.doPart1Format();
            logOut().information(1, "doPart1Format end");
        }
        if (!image.Initialize()) KIV_THROW(KIV_ERR_NO_MEMORY, "Error: Not enough memory");
        image.FormatVolume(drive);
        report(physical ? 95 : 60);
    } catch (...) {
        mountInCatch(drive);
        throw;
    }

    logOut().information(1, "close");
    drive.close();
    rereadPartitionTable(drive);
    mountFirstPartition(drive);
    if (!physical) report(80);
    report(100);
}

// ---- Whole disk as FAT32 -----------------------------------------------------------------

void FormatterImpl::FormatFATWithDisk(const std::string& path, bool zeroFill, const char* label,
                                      std::uint64_t sectorSize, std::uint64_t lastLBA) {
    m_cancel = false;
    const std::string upper = upperCased(label);
    const std::string fatLabel = storageFatLabel(upper, kDiskCodes);
    DriveCtrl drive(path, true, 0);

    // The layout's limits are checked before anything is unmounted or written.
    if (sectorSize == 0 || lastLBA == 0) readDiskGeometry(drive, sectorSize, lastLBA);
    if (sectorSize == 0 || lastLBA == 0 || sectorSize > std::numeric_limits<std::uint32_t>::max())
        parameterError(kDiskCodes);
    KIV_FAT_DATA image(KIV_FAT_DATA::TARGET_DISK, static_cast<std::uint32_t>(sectorSize), 0, lastLBA, fatLabel);

    m_cancel = writeStorage(
        drive, kDiskCodes, 5, zeroFill, lastLBA, sectorSize,
        [&] {
            if (!image.Initialize()) memoryError(kDiskCodes);
            recoded(kDiskCodes.write, [&] { image.FormatVolume(drive); });
        },
        [&](bool wiped) { remountWholeDisk(drive, remountTimeout(wiped)); });
}

// ---- Whole disk as exFAT -----------------------------------------------------------------

void FormatterImpl::FormatExFATWithDisk(const std::string& path, bool zeroFill, const UTF16StringInformation* label,
                                        std::uint64_t sectorSize, std::uint64_t lastLBA) {
    m_cancel = false;
    DriveCtrl drive(path, true, 0);

    if (sectorSize == 0 || lastLBA == 0) readDiskGeometry(drive, sectorSize, lastLBA);
    if (sectorSize == 0 || lastLBA == 0 || sectorSize > exFatData::kUnitBytes) parameterError(kDiskCodes);
    const auto s = static_cast<std::uint32_t>(sectorSize);
    const std::uint32_t unitSectors = exFatData::kUnitBytes / s;
    exFatData image(s, unitSectors, lastLBA / unitSectors, label ? label->characterLength : 0,
                    label ? label->byteLength : 0, label ? label->text : nullptr, lastLBA);

    m_cancel = writeStorage(
        drive, kDiskCodes, 5, zeroFill, lastLBA, sectorSize,
        [&] {
            if (!image.initData()) memoryError(kDiskCodes);
            recoded(kDiskCodes.write, [&] { image.Format(drive); });
        },
        [&](bool wiped) { remountWholeDisk(drive, remountTimeout(wiped)); });
}

// ---- One volume as FAT32 -----------------------------------------------------------------

void FormatterImpl::FormatFATWithVolume(const std::string& path, bool zeroFill, const char* label,
                                        std::uint64_t sectorSize, std::uint64_t firstLBA, std::uint64_t lastLBA) {
    m_cancel = false;
    const std::string upper = upperCased(label);
    const std::string fatLabel = storageFatLabel(upper, kVolumeCodes);
    report(10);
    DriveCtrl drive(path, true, 0);

    // The layout's limits are checked before the erase tool or the unmount touch the volume.
    if (sectorSize == 0 || firstLBA == 0 || lastLBA == 0) readVolumeGeometry(drive, sectorSize, firstLBA, lastLBA);
    if (sectorSize == 0 || firstLBA == 0 || lastLBA == 0 || sectorSize > std::numeric_limits<std::uint32_t>::max())
        parameterError(kVolumeCodes);
    KIV_FAT_DATA image(KIV_FAT_DATA::TARGET_VOLUME, static_cast<std::uint32_t>(sectorSize), firstLBA, lastLBA,
                       fatLabel);

    const int status =
        platform::machine().systemTools().eraseVolumeAsFat32(path, upper.substr(0, kEraseToolLabelBytes));
    if (status != 0) {
        // -1: the tool could not be started; any other status: it ran and failed.
        const int err = errno;
        logOut().error(1, status == -1 ? "fork error" : "diskutil error");
        logOut().debug(1, "erase tool: path=\"%s\" status=%d errno=%d", path.c_str(), status, status == -1 ? err : 0);
        KIV_THROW_EX(KIV_ERR_NO_MEMORY, 3, 30, "Error: update format system");
    }

    m_cancel = writeStorage(
        drive, kVolumeCodes, 10, zeroFill, lastLBA - firstLBA, sectorSize,
        [&] {
            if (!image.Initialize()) memoryError(kVolumeCodes);
            recoded(kVolumeCodes.write, [&] { image.FormatVolume(drive); });
        },
        [&](bool wiped) {
            logOut().information(1, "mountFAT %s", path.c_str());
            double timeout = remountTimeout(wiped);
            (void)CDisk::Mount(path, timeout, platform::kDiskMountOptionDefault);
        });
}

} // namespace kivutill
