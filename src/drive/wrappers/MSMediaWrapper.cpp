/*
 * Puts a Qt object in front of one HXB::MSMedia. Nearly all accessors and actions follow one path:
 * a small lambda runs on the owned medium inside AtBoundary, which supplies the fallback when
 * there is no medium or the lambda throws, and FromLayer turns C strings into QStrings. Values are
 * asked of the medium on each call, with no cache here. Related drives and volumes come from
 * MSIOObjectFactory as new objects, each owned by its own new wrapper.
 */
#include "drive/wrappers/MSMediaWrapper.h"

#include "drive/MSIOObjectFactory.h"
#include "drive/wrappers/MSDriveWrapper.h"
#include "drive/wrappers/MSVolumeWrapper.h"
#include "drive/wrappers/WrapperBoundary.h"

#include <QStringList>

using HXB::MSIOObjectFactory;
using HXB::MSMedia;
using wrappers::AtBoundary;
using wrappers::FromLayer;

MSMediaWrapper::MSMediaWrapper(std::unique_ptr<MSMedia> media) : m_impl(std::move(media)) {}

// Defined here rather than in the header, where MSMedia is only forward declared: std::unique_ptr
// needs the complete type to delete it.
MSMediaWrapper::~MSMediaWrapper() = default;

// The factory call sits in a lambda so that it runs inside NewWrapper's try block; called as an
// argument, its exception would escape. The captured pointer is used only during this call.
std::shared_ptr<MSMediaWrapper> MSMediaWrapper::initWithRegistryPath(const char* registryPath) {
    return wrappers::NewWrapper<MSMediaWrapper>(
        [registryPath] { return MSIOObjectFactory::CreateMediaInstance(registryPath); });
}

bool MSMediaWrapper::isValid() const {
    return AtBoundary(m_impl.get(), false, [](MSMedia& m) { return m.IsValid(); });
}

QString MSMediaWrapper::ioRegistryPath() const {
    return AtBoundary(m_impl.get(), QString(), [](MSMedia& m) { return FromLayer(m.GetRegistryPath()); });
}

bool MSMediaWrapper::mount() {
    return AtBoundary(m_impl.get(), false, [](MSMedia& m) { return m.Mount(); });
}

bool MSMediaWrapper::unmount() {
    return AtBoundary(m_impl.get(), false, [](MSMedia& m) { return m.Unmount(false); });
}

bool MSMediaWrapper::unmountForced() {
    return AtBoundary(m_impl.get(), false, [](MSMedia& m) { return m.Unmount(true); });
}

bool MSMediaWrapper::unmountWithTimeout(int seconds) {
    // The conversion to double selects the overload of Unmount that takes a timeout; the trailing
    // false means not forced.
    return AtBoundary(m_impl.get(), false,
                      [seconds](MSMedia& m) { return m.Unmount(static_cast<double>(seconds), false); });
}

bool MSMediaWrapper::eject() {
    return AtBoundary(m_impl.get(), false, [](MSMedia& m) { return m.Eject(); });
}

bool MSMediaWrapper::exclusive() {
    return AtBoundary(m_impl.get(), false, [](MSMedia& m) { return m.LockExclusive(); });
}

bool MSMediaWrapper::unexclusive() {
    return AtBoundary(m_impl.get(), false, [](MSMedia& m) { return m.UnlockExclusive(); });
}

// Has the factory build the volume objects and drops them again, so each read costs a full lookup.
// False can also mean that the lookup threw.
bool MSMediaWrapper::hasVolume() const {
    return AtBoundary(m_impl.get(), false,
                      [](MSMedia& m) { return !MSIOObjectFactory::CreateVolumeInstance(m).empty(); });
}

QString MSMediaWrapper::vendorName() const {
    return AtBoundary(m_impl.get(), QString(), [](MSMedia& m) { return FromLayer(m.GetVendorName()); });
}

QString MSMediaWrapper::productName() const {
    return AtBoundary(m_impl.get(), QString(), [](MSMedia& m) { return FromLayer(m.GetProductName()); });
}

QString MSMediaWrapper::mediaName() const {
    return AtBoundary(m_impl.get(), QString(), [](MSMedia& m) { return FromLayer(m.GetMediaName()); });
}

QString MSMediaWrapper::deviceFilePath() const {
    return AtBoundary(m_impl.get(), QString(), [](MSMedia& m) { return FromLayer(m.GetDeviceFilePath()); });
}

QString MSMediaWrapper::rawDeviceFilePath() const {
    return AtBoundary(m_impl.get(), QString(), [](MSMedia& m) { return FromLayer(m.GetRawDeviceFilePath()); });
}

quint64 MSMediaWrapper::wholeSize() const {
    return AtBoundary(m_impl.get(), quint64{0}, [](MSMedia& m) { return static_cast<quint64>(m.GetWholeSize()); });
}

quint64 MSMediaWrapper::blockSize() const {
    return AtBoundary(m_impl.get(), quint64{0}, [](MSMedia& m) { return static_cast<quint64>(m.GetBlockSize()); });
}

QString MSMediaWrapper::drivePath() const {
    return AtBoundary(m_impl.get(), QString(), [](MSMedia& m) { return FromLayer(m.GetDrivePath()); });
}

QVariant MSMediaWrapper::volumePaths() const {
    return AtBoundary(m_impl.get(), QVariant(), [](MSMedia& m) {
        QStringList paths;
        for (const std::string& p : m.GetVolumePaths()) paths.append(QString::fromStdString(p));
        // No paths gives a null QVariant, not an empty list, so callers test for null; two paths
        // give a QStringList of two.
        return paths.isEmpty() ? QVariant() : QVariant(paths);
    });
}

std::shared_ptr<MSDriveWrapper> MSMediaWrapper::driveWrapper() const {
    return wrappers::NewWrapper<MSDriveWrapper>(m_impl.get(),
                                                [](MSMedia& m) { return MSIOObjectFactory::CreateDriveInstance(m); });
}

// All or nothing: if anything throws halfway, the wrappers gathered so far are destroyed with the
// local vector and the caller gets an empty one.
std::vector<std::shared_ptr<MSVolumeWrapper>> MSMediaWrapper::volumeWrappers() const {
    return AtBoundary(m_impl.get(), std::vector<std::shared_ptr<MSVolumeWrapper>>(), [](MSMedia& m) {
        std::vector<std::shared_ptr<MSVolumeWrapper>> out;
        // A non-const reference, since ownership is moved out of each element into its wrapper.
        for (std::unique_ptr<HXB::MSVolume>& v : MSIOObjectFactory::CreateVolumeInstance(m)) {
            out.push_back(std::make_shared<MSVolumeWrapper>(std::move(v)));
        }
        return out;
    });
}

// Each value passes the boundary by itself, so one failing getter shows as NO, 0 or (null) and the
// other lines are still written.
QString MSMediaWrapper::description() {
    return wrappers::Description(QStringLiteral("MSMediaWrapper"))
        .flag("isValid", isValid())
        .flag("hasVolume", hasVolume())
        .text("ioRegistryPath", ioRegistryPath())
        .text("vendorName", vendorName())
        .text("productName", productName())
        .text("mediaName", mediaName())
        .text("deviceFilePath", deviceFilePath())
        .text("rawDeviceFilePath", rawDeviceFilePath())
        .number("wholeSize", wholeSize())
        .number("blockSize", blockSize())
        .done();
}
