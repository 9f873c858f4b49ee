/*
 * Runs device queries, formats and repairs, each inside guarded(), which holds the engine lock and
 * gives foreign exceptions the engine's own type. A query opens the device through a short-lived
 * Inspection, while a format or repair builds its own FormatterImpl or RepairerImpl and hands it
 * the installed callback. What outlives a call is the callback pointer, the driver service, the
 * cancel flag and the decisions of a failed repair. Results are therefore read after the
 * operation, and before the next one resets them.
 */
#include "engine/format/KivUtilityImpl.h"

#include "engine/scsi/BsaicInformation.h"
#include "engine/drive/DriveCtrl.h"
#include "engine/base/EngineLock.h"
#include "engine/base/EngineUtil.h"
#include "engine/format/FormatterImpl.h"
#include "engine/udf/check/KivVolumeStatus.h"
#include "engine/udf/repair/RepairerImpl.h"
#include "engine/base/UtilityLog.h"
#include "engine/device/FileSystemType.h"

#include <exception>
#include <limits>

namespace kivutill {

namespace {

// Action and code word given to failures that are not engine failures.
struct Wrap {
    std::uint8_t action;
    std::uint16_t code;
};
constexpr Wrap kNoWrap{0, 0};
constexpr Wrap kDiskWrap{3, 30};
constexpr Wrap kVolumeWrap{5, 60};

// Runs work under the engine lock; whatever escapes it leaves as a KivUtilityException.
template <class Work>
auto guarded(Wrap wrap, Work&& work) -> decltype(work()) {
    // Declared outside the try block, so the lock is still held while a handler builds the
    // replacement exception, and is released as the function is left.
    EngineLock lock;
    try {
        // Returning the call's result also compiles when work gives void, so one template serves
        // the queries and the formats.
        return work();
    } catch (const KivUtilityException&) {
        // Handlers are tried in order. This one stands first so that the broader ones below cannot
        // replace an engine failure's code, action and code word.
        throw;
    } catch (const std::exception& e) {
        // The precision limits the copied text to 512 bytes, however long what() is.
        KIV_THROW_EX(KIV_ERR_STD_EXCEPTION, wrap.action, wrap.code, "std::exception %.512s", e.what());
    } catch (...) {
        KIV_THROW_EX(KIV_ERR_UNKNOWN_EXCEPTION, wrap.action, wrap.code, "Unknown exception");
    }
}

// A drive controller opened read-only and classified (no failure for kinds it cannot serve).
class Inspection {
public:
    Inspection(const std::string& path, bool isPexa) : m_drive(path, isPexa, 0) {
        logOut().debug(1, "open");
        // The kind asked for next is thrown away. The call is there so that a device that cannot
        // be classified raises now, before a caller puts its question.
        m_drive.open(false);
        (void)m_drive.getKind(false);
    }
    // Inspection objects live inside the guarded lambda, so the drive is closed before the engine
    // lock is released, also when a question raises.
    ~Inspection() {
        logOut().debug(1, "close");
        m_drive.close();
    }
    // A copy would close the same drive a second time.
    Inspection(const Inspection&) = delete;
    Inspection& operator=(const Inspection&) = delete;
    DriveCtrl& drive() { return m_drive; }

private:
    DriveCtrl m_drive;
};

} // namespace

// The callback starts at defaultCallBack and setCallback replaces null with it, so the operations
// pass m_callback on without testing it.
KivUtilityImpl::KivUtilityImpl(std::uint64_t driverExtensionService)
    : m_callback(&defaultCallBack), m_driverExtensionService(driverExtensionService) {
    // isRepairable asks the mount information; where no card file system answers, the engine
    // checks the volume itself.
    installKivVolumeStatusReader();
}

KivUtilityImpl::~KivUtilityImpl() {
    logOut().information(1, "Destractor       %s", "virtual kivutill::KivUtilityImpl::~KivUtilityImpl()");
}

void KivUtilityImpl::getInformation(const std::string& path, bool isPexa, BsaicInformation& info) {
    guarded(kNoWrap, [&] {
        Inspection inspection(path, isPexa);
        // Must run before the drive is asked, because it would overwrite the answers. With isPexa
        // true the caller's own values stay in these fields until then.
        if (!isPexa) {
            info.vendorByte = std::numeric_limits<std::uint16_t>::max();
            info.vendorWord = std::numeric_limits<std::uint32_t>::max();
            info.vendorValue = std::numeric_limits<std::uint64_t>::max();
            info.capacity = -1;
        }
        logOut().debug(1, "getInformation start");
        inspection.drive().getInformation(info);
        logOut().debug(1, "getInformation end");
        // Starts as unknown, so a defined value is stored even if the lookup leaves it untouched.
        FileSystem type = FS_UNKNOWN;
        getFileSystemType(path, type);
        info.fileSystem = static_cast<std::uint32_t>(type);
    });
}

bool KivUtilityImpl::isFormattable(const std::string& path, bool isPexa, FileSystem type) {
    (void)type;
    return guarded(kNoWrap, [&] {
        // Built outside the inner try: a failure to open or classify reaches the caller, while a
        // failed question becomes false.
        Inspection inspection(path, isPexa);
        logOut().debug(1, "isFormattable start");
        bool formattable = false;
        // Takes engine failures only; other exceptions pass through to guarded() and are raised,
        // not answered with false.
        try {
            formattable = inspection.drive().isFormattable();
        } catch (const KivUtilityException& e) {
            // A device that does not answer the questions is one we cannot format.
            logOut().warning(1, "isFormattable: %s", e.what());
        }
        logOut().debug(1, "isFormattable end:%s", formattable ? "true" : "false");
        return formattable;
    });
}

bool KivUtilityImpl::isRepairable(const std::string& path, bool isPexa) {
    return guarded(kNoWrap, [&] {
        Inspection inspection(path, isPexa);
        logOut().debug(1, "isRepairable start");
        bool repairable = false;
        try {
            // Zeroed scratch for the call, dropped afterwards; just the yes or no leaves this
            // method.
            mountinfo_t info{};
            repairable = inspection.drive().isRepairable(info, nullptr);
        } catch (const KivUtilityException& e) {
            logOut().warning(1, "isRepairable: %s", e.what());
        }
        logOut().debug(1, "isRepairable end:%s", repairable ? "true" : "false");
        return repairable;
    });
}

void KivUtilityImpl::setCallback(quelnkiv::ProcessCallback* callback) {
    m_callback = callback ? callback : &defaultCallBack;
}

void KivUtilityImpl::doFormat(const std::string& path, bool physicalFormat, const char* label, FileSystem type) {
    guarded(kNoWrap, [&] {
        // This path passes the driver service on, where the disk and volume formats pass 0. It
        // also leaves m_cancel alone, so isTaskCanceled() keeps the answer of an earlier
        // operation.
        FormatterImpl formatter(m_driverExtensionService);
        formatter.Format(path, physicalFormat, label, type, m_callback);
    });
}

void KivUtilityImpl::doFormatDisk(const std::string& path, bool zeroFill, const char* label, FileSystem type,
                                  std::uint64_t sectorSize, std::uint64_t lastLBA) {
    guarded(kDiskWrap, [&] {
        // Cleared before the work starts. If FormatDisk raises, the query after it is skipped and
        // the flag stays false.
        m_cancel = false;
        FormatterImpl formatter(0);
        formatter.FormatDisk(path, zeroFill, label, type, m_callback, sectorSize, lastLBA);
        if (formatter.IsTaskCanceled()) m_cancel = true;
    });
}

// Differs from the overload above in the label type alone. A bare nullptr label fits both
// overloads and does not compile, so a caller without a label has to cast it.
void KivUtilityImpl::doFormatDisk(const std::string& path, bool zeroFill, const UTF16StringInformation* label,
                                  FileSystem type, std::uint64_t sectorSize, std::uint64_t lastLBA) {
    guarded(kDiskWrap, [&] {
        m_cancel = false;
        FormatterImpl formatter(0);
        formatter.FormatDisk(path, zeroFill, label, type, m_callback, sectorSize, lastLBA);
        if (formatter.IsTaskCanceled()) m_cancel = true;
    });
}

void KivUtilityImpl::doFormatVolume(const std::string& path, bool zeroFill, const char* label, FileSystem type,
                                    std::uint64_t sectorSize, std::uint64_t startLBA, std::uint64_t lastLBA) {
    guarded(kVolumeWrap, [&] {
        m_cancel = false;
        FormatterImpl formatter(0);
        formatter.FormatVolume(path, zeroFill, label, type, m_callback, sectorSize, startLBA, lastLBA);
        if (formatter.IsTaskCanceled()) m_cancel = true;
    });
}

RepairReport KivUtilityImpl::doRepair(const std::string& path) {
    return guarded(kNoWrap, [&] {
        m_cancel = false;
        // Emptied first, so after a successful repair repairDecisions() is empty and the decisions
        // are in the returned report.
        m_repairDecided = RepairReport{};
        RepairerImpl repairer;
        RepairReport report;
        try {
            report = repairer.Repair(path, m_callback);
        } catch (...) {
            // The decisions live in the local repairer and must be copied out before unwinding
            // destroys it. The rethrow then lets guarded() translate the failure as usual.
            m_repairDecided = repairer.decided();
            throw;
        }
        m_cancel = repairer.cancelled();
        return report;
    });
}

} // namespace kivutill
