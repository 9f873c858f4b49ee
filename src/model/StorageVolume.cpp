#include "model/StorageVolume.h"

#include "model/FormatProcessCallback.h"
#include "model/Func_Class.h"

#include "platform/Clock.h"
#include "platform/Machine.h"

#include <chrono>
#include <utility>

namespace {
constexpr int kNameRetries = 11;
constexpr std::chrono::seconds kNamePause{1};
} // namespace

StorageVolume::StorageVolume(platform::DeviceEntry volume) : m_thisVolume(std::move(volume)) {}

std::shared_ptr<StorageVolume> StorageVolume::initWithVolume(const platform::DeviceEntry& volume) {
    return std::make_shared<StorageVolume>(volume);
}

QString StorageVolume::getDisplayName() const {
    const QString path = devicePath();
    QString name = Func_Class::VolumeNameOfBSDPath(path);
    for (int retry = 0; retry < kNameRetries && name.isEmpty(); ++retry) {
        platform::clock().sleepFor(kNamePause);
        name = Func_Class::VolumeNameOfBSDPath(path);
    }
    return orEmpty(name);
}

std::int64_t StorageVolume::getPartitionID() const {
    if (!m_thisVolume) return 0;
    const auto value = platform::deviceTree().property(m_thisVolume, "Partition ID");
    if (!value) return 0;
    if (const auto u = value->asUnsigned()) return static_cast<std::int64_t>(*u);
    if (const auto s = value->asSigned()) return *s;
    return 0;
}

void StorageVolume::SetDelegate(StorageFormatDelegate* delegate) {
    std::lock_guard<std::mutex> lock(m_monitor);
    m_delegate = delegate;
}

StorageFormatDelegate* StorageVolume::delegate() const {
    std::lock_guard<std::mutex> lock(m_monitor);
    return m_delegate;
}

void StorageVolume::NotifyProgress(int percent) {
    if (StorageFormatDelegate* d = delegate()) d->NotifyProgress(percent);
}

void StorageVolume::SendFinishCondition(int result) {
    if (StorageFormatDelegate* d = delegate()) d->FormatDidFinished(result);
}

void StorageVolume::Cancel() {
    {
        std::lock_guard<std::mutex> lock(m_monitor);
        m_isCancel.store(true);
        if (m_formatUtility) m_formatUtility->setCancel();
    }
    // Waits for a running format to end.
    std::lock_guard<std::recursive_mutex> wait(m_lockObject);
}
