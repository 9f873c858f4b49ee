#include "model/storage/StorageVolume.h"

#include "model/utility/Func_Class.h"
#include "model/storage/StorageChangeWait.h"

#include "platform/Machine.h"

#include <chrono>
#include <utility>

namespace {
// A volume gets its name once mounted: asked again for up to 11 more seconds (11 looks, 1 s
// apart), woken by the tree and disk-arbitration changes.
constexpr std::chrono::seconds kNameBound{11};
} // namespace

StorageVolume::StorageVolume(platform::DeviceEntry volume) : m_thisVolume(std::move(volume)) {}

std::shared_ptr<StorageVolume> StorageVolume::initWithVolume(const platform::DeviceEntry& volume) {
    return std::make_shared<StorageVolume>(volume);
}

QString StorageVolume::getDisplayName() const {
    const QString path = devicePath();
    return orEmpty(
        StorageChangeWait::until(kNameBound, m_thisVolume, [&] { return Func_Class::VolumeNameOfBSDPath(path); }));
}

std::int64_t StorageVolume::getPartitionID() const {
    if (!m_thisVolume) return 0;
    const auto value = platform::deviceTree().property(m_thisVolume, "Partition ID");
    if (!value) return 0;
    if (const auto u = value->asUnsigned()) return static_cast<std::int64_t>(*u);
    if (const auto s = value->asSigned()) return *s;
    return 0;
}

