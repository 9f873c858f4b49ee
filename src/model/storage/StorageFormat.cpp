// The formats of a whole storage disk and of one of its volumes, and the control they share
// (delegate, progress, result, cancel).
#include "model/storage/FormatProcessCallback.h"
#include "model/base/ModelLog.h"
#include "model/storage/StorageDisk.h"
#include "model/storage/StorageFormatRunner.h"
#include "model/storage/StorageUtility.h"
#include "model/storage/StorageVolume.h"

#include "engine/base/KivUtilityException.h"
#include "engine/format/KivUtility.h"
#include "platform/DiskNaming.h"
#include "platform/Machine.h"

#include <cstdio>
#include <exception>
#include <string>
#include <utility>

namespace {

constexpr std::uint64_t kTwoTiB = 0x20000000000ULL;
constexpr std::uint64_t kEngineSector = 512;
constexpr int kDone = 0;
constexpr int kVolumeTooLarge = 2;
constexpr int kDiskTooLarge = 4;
constexpr int kCancelled = 9;
constexpr int kToolFailed = 10;
constexpr int kNoBounds = -9991;
constexpr int kDiskEngineFailed = 30;
constexpr int kVolumeEngineFailed = 60;
constexpr int kPartitionRuns = 10;

QString labelOrUntitled(const QString& label) { return label.isEmpty() ? QStringLiteral("Untitled") : label; }

// What a format shares between the disk and the volume: the owner's monitor, cancel flag and
// callback slot, its runner, and its log name.
struct FormatScope {
    std::mutex& monitor;
    const std::atomic<bool>& cancelFlag;
    FormatProcessCallback*& slot;
    StorageFormatRunner& runner;
    const char* logName;  // "DiskFormat" / "VolumeFormat"
    int engineFailure;    // the result of a failure that carries no code word of its own

    bool cancelled() const { return cancelFlag.load(); }
    StorageFormatRunner::CancelCheck cancelCheck() const {
        return [this] { return cancelled(); };
    }
    int run(StorageFormatRunner::Argv argv, bool cancellable = false) const {
        return runner.run(argv, cancellable ? cancelCheck() : StorageFormatRunner::CancelCheck());
    }
};

// Makes callback reachable by Cancel for as long as it lives; a cancel that came before the
// callback was installed is passed on to it.
class InstalledCallback {
public:
    InstalledCallback(const FormatScope& scope, FormatProcessCallback& callback) : m_scope(scope) {
        std::lock_guard<std::mutex> lock(m_scope.monitor);
        m_scope.slot = &callback;
        if (m_scope.cancelFlag.load()) callback.setCancel();
    }
    ~InstalledCallback() {
        std::lock_guard<std::mutex> lock(m_scope.monitor);
        m_scope.slot = nullptr;
    }
    InstalledCallback(const InstalledCallback&) = delete;
    InstalledCallback& operator=(const InstalledCallback&) = delete;

private:
    const FormatScope& m_scope;
};

// One engine format through a fresh facade with callback: 9 when the engine reports it
// cancelled, else 0; an engine failure logs its two lines and answers its code word.
template <typename Format>
int engineCall(const FormatScope& scope, FormatProcessCallback& callback, Format&& format) {
    InstalledCallback installed(scope, callback);
    kivutill::KivUtility utility(nullptr);
    utility.setCallback(&callback);
    try {
        format(utility);
    } catch (kivutill::KivUtilityException& e) {
        char line[160];
        std::snprintf(line, sizeof line, "%s Error code:0x%016llx  gldAction:%u  gldCode:%u\n", scope.logName,
                      static_cast<unsigned long long>(e.code()), static_cast<unsigned>(e.gldAction()),
                      static_cast<unsigned>(e.gldCode()));
        ModelLog::write(QString::fromLatin1(line));
        std::snprintf(line, sizeof line, "%s Error gldFormatedCode:%s\n", scope.logName, e.gldFormatedCode());
        ModelLog::write(QString::fromLatin1(line));
        // A failure must never read as "done".
        return e.gldCode() != 0 ? static_cast<int>(e.gldCode()) : scope.engineFailure;
    }
    return utility.isTaskCanceled() ? kCancelled : kDone;
}

// The sector size the engine writes a whole disk in: the disk's logical block size (4096 on a
// 4Kn disk, whose file system must count in its sectors), 512 when it cannot be read.
std::uint64_t engineSector(const StorageUtility::DiskGeometry& disk) {
    return disk.blockSize != 0 ? disk.blockSize : kEngineSector;
}

// The last LBA of a disk of size bytes in sectors of sector bytes; 0 (the engine reads the
// geometry itself) when the size is unknown.
std::uint64_t engineLastLBA(std::uint64_t size, std::uint64_t sector) { return size >= sector ? size / sector - 1 : 0; }

// Runs body, a format's steps; any failure but the engine's (handled inside) becomes
// failureCode, logged. Answers the result to send.
template <typename Body>
int guarded(const FormatScope& scope, Body&& body) {
    try {
        return body();
    } catch (const std::exception& e) {
        ModelLog::write(QStringLiteral("%1 Error: %2").arg(QLatin1String(scope.logName), QString::fromUtf8(e.what())));
    } catch (...) {
        ModelLog::write(QStringLiteral("%1 Error: unknown exception").arg(QLatin1String(scope.logName)));
    }
    return scope.engineFailure;
}

int formatWholeDisk(const FormatScope& scope, StorageDisk& disk, StorageFormatType type, bool isFull) {
    const QString label = labelOrUntitled(disk.volumeLabel());
    const std::string labelText = label.toStdString();
    const std::string path = disk.devicePath().toStdString();
    const StorageUtility::DiskGeometry geometry = StorageUtility::diskGeometryOfDevicePath(disk.devicePath());
    const std::uint64_t size = geometry.bytes;

    // No tool of ours writes Mac OS Extended: refused before anything is written.
    if (type == StorageFormatType::MacOSExtendedJournaled && !scope.runner.writes("JHFS+")) return kToolFailed;

    if (disk.storageType() == 2) {
        // The RAID drive is formatted by the tool only; FAT32 is not one of its formats.
        if (type == StorageFormatType::FAT32) return kToolFailed;
        if (isFull && scope.run({"zeroDisk", path}, true) != 0 && !scope.cancelled()) return kToolFailed;
        const char* scheme = size > kTwoTiB ? "GPT" : "MBR";
        const char* fs = type == StorageFormatType::ExFAT ? "exfat" : "JHFS+";
        return scope.run({"partitionDisk", path, "1", scheme, fs, labelText, "100%"}) == 0 ? kDone : kToolFailed;
    }

    if (type != StorageFormatType::MacOSExtendedJournaled && size > kTwoTiB) return kDiskTooLarge;
    const std::uint64_t sector = engineSector(geometry);
    FormatProcessCallback callback(&disk);
    switch (type) {
    case StorageFormatType::ExFAT: {
        if (scope.run({"partitionDisk", path, "MBR", "Free Space", "%noformat%", "0"}) != 0) return kToolFailed;
        const std::u16string units = label.toStdU16String();
        kivutill::UTF16StringInformation text;
        text.text = units.c_str();
        text.characterLength = static_cast<std::uint32_t>(units.size());
        text.byteLength = static_cast<std::uint32_t>(units.size() * sizeof(char16_t));
        return engineCall(scope, callback, [&](kivutill::KivUtility& u) {
            u.doFormatDisk(path, isFull, &text, kivutill::FS_EXFAT, sector, engineLastLBA(size, sector));
        });
    }
    case StorageFormatType::FAT32:
        return engineCall(scope, callback, [&](kivutill::KivUtility& u) {
            u.doFormatDisk(path, isFull, labelText.c_str(), kivutill::FS_FAT32, sector, engineLastLBA(size, sector));
        });
    case StorageFormatType::MacOSExtendedJournaled: {
        // The facade and callback exist only so that Cancel reaches this format.
        InstalledCallback installed(scope, callback);
        if (isFull) {
            const std::string slice = "/dev/" + platform::partitionName(
                                                    path.rfind("/dev/", 0) == 0 ? path.substr(5) : path, 1);
            if (scope.run({"zeroDisk", slice}, true) != 0 && !scope.cancelled()) return kToolFailed;
        }
        int status = 1;
        for (int runs = 0; runs < kPartitionRuns && status != 0; ++runs)
            status = scope.run({"partitionDisk", path, "MBR", "JHFS+", labelText, "100%"});
        return status == 0 ? kDone : kToolFailed;
    }
    }
    return kToolFailed;
}

int formatVolume(const FormatScope& scope, StorageVolume& volume, StorageFormatType type, bool isFull) {
    const QString label = labelOrUntitled(volume.volumeLabel());
    const std::string labelText = label.toStdString();
    const std::string path = volume.devicePath().toStdString();

    if (type == StorageFormatType::MacOSExtendedJournaled && !scope.runner.writes("JHFS+")) return kToolFailed;

    if (type != StorageFormatType::FAT32) {
        if (isFull && scope.run({"zeroDisk", path}, true) != 0) return scope.cancelled() ? kCancelled : kToolFailed;
        const char* fs = type == StorageFormatType::ExFAT ? "exfat" : "JHFS+";
        return scope.run({"eraseVolume", fs, labelText, path}) == 0 ? kDone : kToolFailed;
    }

    QString diskPath = volume.diskDevicePath();
    if (diskPath.isEmpty()) {
        if (const auto whole = platform::topology().wholeDisk(path)) diskPath = QString::fromStdString(*whole);
    }
    if (StorageUtility::diskSizeOfDevicePath(diskPath) > kTwoTiB) return kVolumeTooLarge;
    const auto id = volume.getPartitionID();
    const auto bounds = id > 0 ? StorageUtility::volumeFormatBounds(volume.devicePath(), diskPath,
                                                                     static_cast<std::uint32_t>(id))
                               : std::nullopt;
    if (!bounds || bounds->bounds.firstLBA == 0 || bounds->bounds.lastLBA == 0) return kNoBounds;
    FormatProcessCallback callback(&volume);
    return engineCall(scope, callback, [&](kivutill::KivUtility& u) {
        u.doFormatVolume(path, isFull, labelText.c_str(), kivutill::FS_FAT32, bounds->blockSize,
                         bounds->bounds.firstLBA, bounds->bounds.lastLBA);
    });
}

} // namespace

// ---- Control --------------------------------------------------------------------------------

void StorageFormatControl::SetDelegate(StorageFormatDelegate* delegate) {
    std::lock_guard<std::mutex> lock(m_monitor);
    m_delegate = delegate;
}

StorageFormatDelegate* StorageFormatControl::delegate() const {
    std::lock_guard<std::mutex> lock(m_monitor);
    return m_delegate;
}

void StorageFormatControl::NotifyProgress(int percent) {
    if (StorageFormatDelegate* d = delegate()) d->NotifyProgress(percent);
}

void StorageFormatControl::SendFinishCondition(int result) {
    if (StorageFormatDelegate* d = delegate()) d->FormatDidFinished(result);
}

void StorageFormatControl::Cancel() {
    {
        std::lock_guard<std::mutex> lock(m_monitor);
        OperationLock::cancelled(m_isCancel, m_cancelState);
        if (m_formatUtility) m_formatUtility->setCancel();
    }
    // Returns only once a running format has ended.
    std::lock_guard<std::recursive_mutex> wait(m_lockObject);
}

std::size_t StorageFormatControl::formatsStarting() const {
    std::lock_guard<std::mutex> lock(m_monitor);
    return m_cancelState.starting;
}

void StorageFormatControl::setFormatRunner(std::shared_ptr<StorageFormatRunner> runner) {
    m_formatRunner = std::move(runner);
}

// ---- Disk and volume ------------------------------------------------------------------------

void StorageDisk::execFormat(StorageFormatType type, bool isFull) {
    const OperationLock held = beginFormat();
    const auto runner = formatRunner() ? formatRunner() : StorageFormatRunner::machineRunner();
    const FormatScope scope{monitor(), cancelFlag(), formatUtility(), *runner, "DiskFormat", kDiskEngineFailed};
    SendFinishCondition(guarded(scope, [&] { return formatWholeDisk(scope, *this, type, isFull); }));
}

void StorageVolume::execFormat(StorageFormatType type, bool isFull) {
    const OperationLock held = beginFormat();
    const auto runner = formatRunner() ? formatRunner() : StorageFormatRunner::machineRunner();
    const FormatScope scope{monitor(), cancelFlag(), formatUtility(), *runner, "VolumeFormat", kVolumeEngineFailed};
    SendFinishCondition(guarded(scope, [&] { return formatVolume(scope, *this, type, isFull); }));
}
