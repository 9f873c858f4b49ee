// Func_Class: volume queries through the disk-arbitration service and the mount table.
#include "model/utility/Func_Class.h"

#include "model/base/ModelLog.h"

#include "platform/Clock.h"
#include "platform/DiskSession.h"
#include "platform/Machine.h"
#include "platform/VolumeSpace.h"

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>

namespace {

// The failure texts of one operation: session, disk (with the name) and description.
struct Messages {
    const char* session;
    const char* disk;  // may hold one "%s" for the name
    const char* description;
};

constexpr Messages kVolumeName{"volumeNameWithBSDPath : DASessionCreate() error",
                               "volumeNameWithBSDPath :  DADiskCreateFromBSDName() error  (BSD Name = %s)", nullptr};
constexpr Messages kVolumeNameOf{"volumeNameWithBSDPath : DASessionCreate() error",
                                 "volumeNameWithBSDPath :  DADiskCreateFromBSDName() error  (BSD Name = %s)",
                                 "volumeNameWithBSDPath : DADiskCopyDescription error"};
constexpr Messages kFilesystem{"DASessionCreate failed", "DADiskCreateFromBSDName failed", "DADiskCopyDescription failed"};
constexpr Messages kPartitionTable{"isPartitionTableVolume : DASessionCreate() error",
                                   "isPartitionTableVolume :  DADiskCreateFromBSDName() error  (BSD Name = %s)",
                                   "isPartitionTableVolume : DADiskCopyDescription error"};
constexpr Messages kIsMounting{"IsMountingVolumeAtPath : DASessionCreate() error",
                               "IsMountingVolumeAtPath :  DADiskCreateFromBSDName() error  (BSD Name = %s)",
                               "IsMountingVolumeAtPath : DADiskCopyDescription error"};

// What was last logged of each disk: a failure is logged when the disk's state changes to it,
// not again at every poll that finds it the same (a card without a volume is asked every half
// second). A disk that is described again clears its state, so its next failure is logged.
// Kept per machine; "" stands for no disk (no session, no name).
class LoggedStates {
public:
    static LoggedStates& instance() {
        static LoggedStates states;
        return states;
    }
    // Whether line is news for the disk (and remembers it).
    bool changed(const QString& disk, const QString& line) {
        std::lock_guard<std::mutex> lock(m_mutex);
        follow();
        return m_lines[disk].insert(line).second;
    }
    void described(const QString& disk) {
        std::lock_guard<std::mutex> lock(m_mutex);
        follow();
        m_lines.erase(disk);
    }

private:
    void follow() {
        const platform::Machine* now = nullptr;
        try {
            now = &platform::machine();
        } catch (const std::exception&) {
        }
        if (now == m_machine) return;
        m_machine = now;
        m_lines.clear();
    }
    std::mutex m_mutex;
    const platform::Machine* m_machine = nullptr;
    std::map<QString, std::set<QString>> m_lines;
};

QString diskKey(const QString& bsdName) {
    return bsdName.startsWith(QLatin1String("/dev/")) ? bsdName.mid(5) : bsdName;
}

void logIf(const char* text, const QString& name = QString()) {
    if (!text) return;
    QString line = QString::fromLatin1(text);
    line.replace(QLatin1String("%s"), name);
    if (LoggedStates::instance().changed(diskKey(name), line)) ModelLog::write(line);
}

// A failure about the disk named bsdName whose text names no disk.
void logAbout(const QString& bsdName, const char* text) {
    if (text && LoggedStates::instance().changed(diskKey(bsdName), QString::fromLatin1(text)))
        ModelLog::write(QString::fromLatin1(text));
}

// A session of its own with the process machine's service; null (logged) when there is none.
std::unique_ptr<platform::DiskSession> openSession(const Messages& m) {
    try {
        return std::make_unique<platform::DiskSession>();
    } catch (const std::exception&) {
        logIf(m.session);
        return nullptr;
    }
}

// The description of the disk named bsdName ("sdb1" or "/dev/sdb1"); nullopt (logged) on failure.
std::optional<platform::DiskDescription> describe(const QString& bsdName, const Messages& m) {
    const auto session = openSession(m);
    if (!session) return std::nullopt;
    const auto disk = bsdName.isEmpty() ? std::nullopt : session->diskFromBsdName(bsdName.toStdString());
    if (!disk) {
        logIf(m.disk, bsdName);
        return std::nullopt;
    }
    auto description = session->copyDescription(*disk);
    if (!description)
        logAbout(bsdName, m.description);
    else
        LoggedStates::instance().described(diskKey(bsdName));
    return description;
}

QString filesystemOf(const platform::DiskDescription& d) {
    if (d.volumeKind) return QString::fromStdString(*d.volumeKind);
    if (d.mediaContent && (*d.mediaContent == "FDisk_partition_scheme" || *d.mediaContent == "GUID_partition_scheme"))
        return QStringLiteral("msdos");
    return QStringLiteral("-");
}

} // namespace

QString Func_Class::volumeNameWithBSDPath(const QString& bsdName) {
    const auto d = describe(bsdName, kVolumeName);
    // The service hands the mount point over as a path, decoded from the mount table once; it
    // is not decoded again (a "%25" in a folder name stays).
    if (!d || !d->volumePath) return {};
    return QString::fromStdString(*d->volumePath);
}

QString Func_Class::VolumeNameOfBSDPath(const QString& bsdName) {
    const auto d = describe(bsdName, kVolumeNameOf);
    if (!d) return {};
    if (d->volumeName) return QString::fromStdString(*d->volumeName);
    if (d->volumePath) {
        QString path = QString::fromStdString(*d->volumePath);
        while (path.size() > 1 && path.endsWith(QLatin1Char('/'))) path.chop(1);
        return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
    }
    return {};
}

QString Func_Class::filesystemWithBSDPath(const QString& bsdName) {
    const auto d = describe(bsdName, kFilesystem);
    return d ? filesystemOf(*d) : QStringLiteral("-");
}

QString Func_Class::filesystemWithURL(const QUrl& volumeUrl) {
    const QString path = volumeUrl.isLocalFile() ? volumeUrl.toLocalFile() : QString();
    std::optional<platform::MountEntry> mount;
    try {
        if (!path.isEmpty()) mount = platform::topology().mountOf(path.toStdString());
    } catch (const std::exception&) {
        logIf(kFilesystem.session);
        return QStringLiteral("-");
    }
    if (!mount || mount->device.empty()) {
        logIf(kFilesystem.disk);
        return QStringLiteral("-");
    }
    return filesystemWithBSDPath(QString::fromStdString(mount->device));
}

std::int32_t Func_Class::isPartitionTableVolume(const QString& bsdName) {
    const auto d = describe(bsdName, kPartitionTable);
    if (!d || !d->mediaContent) return -1;
    const std::string& content = *d->mediaContent;
    if (content == "C12A7328-F81F-11D2-BA4B-00A0C93EC93B"      // EFI system partition
        || content == "E3C9E316-0B5C-4DB8-817D-F92DF00215AE"   // Microsoft reserved partition
        || content == "Apple_partition_map")
        return 0;
    return 1;
}

bool Func_Class::IsMountingVolumeAtPath(const QString& bsdName) {
    constexpr int kAttempts = 12;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        const auto d = describe(bsdName, kIsMounting);
        if (!d) return false;
        // Once per wait: the disk's state is "not mounted yet" until it is found mounted.
        const QString state = diskKey(bsdName) + QStringLiteral(" mount");
        if (d->volumePath) {
            LoggedStates::instance().described(state);
            return true;
        }
        const QString line = QStringLiteral("Wait mount voluem %1").arg(bsdName);
        if (LoggedStates::instance().changed(state, line)) ModelLog::write(line);
        platform::clock().sleepFor(std::chrono::seconds(1));
    }
    return false;
}

bool Func_Class::UnmountWithBSDPath(const QString&) { return false; }

std::uint64_t Func_Class::freeSizeWithVolumeName(const QString& path) {
    if (path.isEmpty()) return 0;
    // The machine answers for its volumes (a simulated card's for its medium); the host's
    // statvfs when no machine is installed.
    std::optional<platform::VolumeSpace> space;
    try {
        space = platform::volumeSpace(path.toStdString());
    } catch (const std::logic_error&) {
        space = platform::hostVolumeSpace(path.toStdString());
    }
    return space ? space->availableBytes : 0;
}
