/*
 * Holds what cards and readers have in common: text getters that turn null into empty, the
 * remaining-life figure, cancelling, a search of the device tree, and mounting or unmounting the
 * whole disk. The disk calls and the device path start from the virtual BSDName(), so a derived
 * object's answer decides which disk they act on, and an empty name ends them early. Cancel() and
 * operationsStarting() share m_cancelState under m_monitor, while m_lockObject is what a running
 * operation holds.
 */
#include "model/cards/DeviceAbstract.h"

#include "model/base/ModelLog.h"

#include "drive/MSDiskArbitration.h"
#include "platform/Clock.h"
#include "platform/Machine.h"

#include <chrono>

namespace {

constexpr double kUnmountTimeoutSeconds = 1.0;
constexpr int kUnmountAttempts = 30;
constexpr auto kUnmountPause = std::chrono::milliseconds(100);

QString orEmpty(const QString& s) { return s.isNull() ? QString(QLatin1String("")) : s; }

// The cast keeps a negative code at its 32-bit pattern: -1 prints as ffffffff.
QString hex8(int code) { return QStringLiteral("%1").arg(static_cast<std::uint32_t>(code), 8, 16, QLatin1Char('0')); }

} // namespace

DeviceAbstract::DeviceAbstract(platform::DeviceEntry service, platform::DeviceEntry media)
    : m_thisDevice(std::move(service)), m_thisMedia(std::move(media)) {}

DeviceAbstract::~DeviceAbstract() = default;

QString DeviceAbstract::Name() const { return orEmpty(m_name); }
QString DeviceAbstract::serialNumber() const { return orEmpty(m_serialNumber); }
QString DeviceAbstract::modelName() const { return orEmpty(m_modelName); }
QString DeviceAbstract::seriesName() const { return orEmpty(m_seriesName); }
QString DeviceAbstract::capacity() const { return orEmpty(m_capacity); }
QString DeviceAbstract::FileSystem() const { return orEmpty(m_fileSystem); }
QString DeviceAbstract::mountPath() const { return orEmpty(m_mountPath); }

void DeviceAbstract::SetName(const QString& name) { m_name = name; }
void DeviceAbstract::SetMountPath(const QString& path) { m_mountPath = path; }

QString DeviceAbstract::BSDName() { return QString(QLatin1String("")); }

QString DeviceAbstract::rawDeviceFilePath() {
    const QString bsd = BSDName();
    if (bsd.isEmpty()) return QString(QLatin1String(""));
    return QStringLiteral("/dev/") + bsd;
}

QString DeviceAbstract::GetFreeSize() const {
    return QString::asprintf("%0.1lf GB", static_cast<double>(m_mediaSysInfo.freeSize) / 1e9);
}

// The mask drops bit 15 and everything above it, so a status of 0x8005 counts as 5 used and gives
// 95. A masked value of exactly 100 gives 0 through the subtraction.
int DeviceAbstract::lifecycleStatus() const {
    if (m_alternativeRate >= 95 || m_expireBit == 1) return 0;
    const int used = m_lifeTimeStatus & 0x7FFF;
    return used > 100 ? 0 : 100 - used;
}

// m_monitor is released before the wait, so operationsStarting() can still answer while a long
// operation runs. As m_lockObject is recursive, a call from the thread that holds it returns
// without waiting.
void DeviceAbstract::Cancel() {
    {
        std::lock_guard<std::mutex> monitor(m_monitor);
        OperationLock::cancelled(m_isCancel, m_cancelState);
    }
    // Waits for a running format or update to end.
    std::lock_guard<std::recursive_mutex> wait(m_lockObject);
}

std::size_t DeviceAbstract::operationsStarting() const {
    std::lock_guard<std::mutex> monitor(m_monitor);
    return m_cancelState.starting;
}

platform::DeviceEntry DeviceAbstract::findDeviceWithTree(const platform::DeviceEntry& root,
                                                         const QString& name) const {
    if (!root) return {};
    const platform::DeviceTree& tree = platform::deviceTree();
    std::string entryName;
    if (const int rc = tree.name(root, entryName); rc != platform::kReturnSuccess) {
        ModelLog::write(QStringLiteral("IORegistryEntryGetName() error = 0x%1\n").arg(hex8(rc)));
        return {};
    }
    if (QString::fromStdString(entryName) == name) return root;
    std::vector<platform::DeviceEntry> children;
    if (const int rc = tree.children(root, children); rc != platform::kReturnSuccess) {
        ModelLog::write(QStringLiteral("IORegistryEntryGetChildEntry() error = 0x%1\n").arg(hex8(rc)));
        return {};
    }
    // A child whose name or children can't be read also comes back null, so a failure ends only
    // that branch and the siblings are still searched.
    for (const auto& child : children)
        if (auto found = findDeviceWithTree(child, name)) return found;
    return {};
}

bool DeviceAbstract::mountMyDisk() { return mountWholeDisk(BSDName()); }

bool DeviceAbstract::mountWholeDisk(const QString& bsd) {
    if (bsd.isEmpty()) return false;
    const std::string path = "/dev/" + bsd.toStdString();
    HXB::MSDiskArbitration session;
    return session.Mount(path.c_str(), nullptr, platform::kDiskMountOptionWhole);
}

// When each attempt uses its full time-out, the call blocks for about 33 s: 30 attempts of 1 s
// plus 29 pauses of 0.1 s.
bool DeviceAbstract::unmountMyDisk() {
    const QString bsd = BSDName();
    if (bsd.isEmpty()) return false;
    const std::string path = "/dev/" + bsd.toStdString();
    HXB::MSDiskArbitration session;
    session.SetTimeout(kUnmountTimeoutSeconds);
    for (int attempt = 1; attempt <= kUnmountAttempts; ++attempt) {
        if (session.Unmount(path.c_str(), platform::kDiskUnmountOptionWhole)) return true;
        // Checked only after a failed attempt: a disk that has gone ends the loop at once instead
        // of using up the remaining attempts.
        if (!session.IsValid(path.c_str())) return false;
        if (attempt < kUnmountAttempts) platform::clock().sleepFor(kUnmountPause);
    }
    return false;
}
