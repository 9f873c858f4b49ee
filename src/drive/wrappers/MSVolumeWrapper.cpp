/*
 * Puts a Qt object in front of one HXB::MSVolume, in the same pattern as the medium's wrapper:
 * each call runs a lambda on the owned volume through AtBoundary and answers a fallback on
 * failure. State such as the label, mount path and free space is read afresh each time. Only
 * renameLabel emits signals; mounting and unmounting change isMounted and mountedPath without
 * notice, so users of those properties must read them again.
 */
#include "drive/wrappers/MSVolumeWrapper.h"

#include "drive/MSDirectorySize.h"
#include "drive/MSIOObjectFactory.h"
#include "drive/wrappers/MSHxbMediaWrapper.h"
#include "drive/wrappers/MSMediaWrapper.h"
#include "drive/wrappers/WrapperBoundary.h"

using HXB::MSIOObjectFactory;
using HXB::MSVolume;
using wrappers::AtBoundary;
using wrappers::FromLayer;

MSVolumeWrapper::MSVolumeWrapper(std::unique_ptr<MSVolume> volume) : m_impl(std::move(volume)) {}

// Placed where MSVolume is a complete type, as the deletion by std::unique_ptr requires.
MSVolumeWrapper::~MSVolumeWrapper() = default;

std::shared_ptr<MSVolumeWrapper> MSVolumeWrapper::initWithRegistryPath(const char* registryPath) {
    return wrappers::NewWrapper<MSVolumeWrapper>(
        [registryPath] { return MSIOObjectFactory::CreateVolumeInstance(registryPath); });
}

bool MSVolumeWrapper::isValid() const {
    return AtBoundary(m_impl.get(), false, [](MSVolume& v) { return v.IsValid(); });
}

QString MSVolumeWrapper::ioRegistryPath() const {
    return AtBoundary(m_impl.get(), QString(), [](MSVolume& v) { return FromLayer(v.GetRegistryPath()); });
}

bool MSVolumeWrapper::mount() {
    // A bare nullptr would not name a parameter type; the cast picks the overload taking a C
    // string, and null leaves the mount point open.
    return AtBoundary(m_impl.get(), false, [](MSVolume& v) { return v.Mount(static_cast<const char*>(nullptr)); });
}

bool MSVolumeWrapper::unmount() {
    return AtBoundary(m_impl.get(), false, [](MSVolume& v) { return v.Unmount(false); });
}

bool MSVolumeWrapper::unmountForced() {
    return AtBoundary(m_impl.get(), false, [](MSVolume& v) { return v.Unmount(true); });
}

bool MSVolumeWrapper::unmountWithTimeout(int seconds) {
    return AtBoundary(m_impl.get(), false,
                      [seconds](MSVolume& v) { return v.Unmount(static_cast<double>(seconds), false); });
}

// AtBoundary turns a throwing rename into false, so the second signal is reached on failure too
// and listeners see the two signals in pairs. After volumeLabelChanged they must read the label
// again, as it may be the old one.
bool MSVolumeWrapper::renameLabel(const QString& label) {
    Q_EMIT volumeLabelAboutToChange();
    // Kept in a local because constData() points into this array, which has to outlive the rename.
    const QByteArray utf8 = label.toUtf8();
    const bool renamed =
        AtBoundary(m_impl.get(), false, [&utf8](MSVolume& v) { return v.RenameLabel(utf8.constData()); });
    Q_EMIT volumeLabelChanged();
    return renamed;
}

bool MSVolumeWrapper::isMounted() const {
    return AtBoundary(m_impl.get(), false, [](MSVolume& v) { return v.IsMounted(); });
}

QString MSVolumeWrapper::volumeLabel() const {
    return AtBoundary(m_impl.get(), QString(), [](MSVolume& v) { return FromLayer(v.GetVolumeLabel()); });
}

QString MSVolumeWrapper::deviceFilePath() const {
    return AtBoundary(m_impl.get(), QString(), [](MSVolume& v) { return FromLayer(v.GetDeviceFilePath()); });
}

QString MSVolumeWrapper::rawDeviceFilePath() const {
    return AtBoundary(m_impl.get(), QString(), [](MSVolume& v) { return FromLayer(v.GetRawDeviceFilePath()); });
}

quint64 MSVolumeWrapper::partitionSize() const {
    return AtBoundary(m_impl.get(), quint64{0}, [](MSVolume& v) { return static_cast<quint64>(v.GetPartitionSize()); });
}

quint64 MSVolumeWrapper::blockSize() const {
    return AtBoundary(m_impl.get(), quint64{0}, [](MSVolume& v) { return static_cast<quint64>(v.GetBlockSize()); });
}

// The fallback 0 is what a caller sees when the type could not be read.
quint32 MSVolumeWrapper::filesystemType() const {
    return AtBoundary(m_impl.get(), quint32{0},
                      [](MSVolume& v) { return static_cast<quint32>(v.GetFilesystemType()); });
}

QString MSVolumeWrapper::mountedPath() const {
    return AtBoundary(m_impl.get(), QString(), [](MSVolume& v) { return FromLayer(v.GetMountedPath()); });
}

quint64 MSVolumeWrapper::totalBytes() const {
    // Brace initialisation compiles only while the getter's type converts to quint64 without
    // narrowing, unlike the static_cast used for the sizes above.
    return AtBoundary(m_impl.get(), quint64{0}, [](MSVolume& v) { return quint64{v.GetTotalBytes()}; });
}

quint64 MSVolumeWrapper::freeBytes() const {
    return AtBoundary(m_impl.get(), quint64{0}, [](MSVolume& v) { return quint64{v.GetFreeBytes()}; });
}

// DirectorySize gives an optional; no value becomes 0, so a failed walk and an empty volume look
// alike.
quint64 MSVolumeWrapper::usedBytes() const {
    // Not mounted (an empty or null path): nothing to walk, 0.
    return AtBoundary(m_impl.get(), quint64{0},
                      [](MSVolume& v) { return quint64{HXB::DirectorySize(v.GetMountedPath()).value_or(0)}; });
}

QString MSVolumeWrapper::mediaPath() const {
    return AtBoundary(m_impl.get(), QString(), [](MSVolume& v) { return FromLayer(v.GetMediaPath()); });
}

std::shared_ptr<MSMediaWrapper> MSVolumeWrapper::mediaWrapper() const {
    return wrappers::NewWrapper<MSMediaWrapper>(m_impl.get(),
                                                [](MSVolume& v) { return MSIOObjectFactory::CreateMediaInstance(v); });
}

// Because the probe unmounts the medium, a mountedPath or isMounted read before this call may no
// longer hold after it.
std::shared_ptr<MSHxbMediaWrapper> MSVolumeWrapper::hxbMediaWrapper() const {
    return wrappers::NewWrapper<MSHxbMediaWrapper>(
        m_impl.get(), [](MSVolume& v) { return MSIOObjectFactory::CreateHxbMediaInstance(v); });
}

// Includes usedBytes, so producing this text walks the whole mounted file tree and can take long
// on a full volume.
QString MSVolumeWrapper::description() const {
    return wrappers::Description(QStringLiteral("MSVolumeWrapper"))
        .flag("isValid", isValid())
        .flag("isMounted", isMounted())
        .text("ioRegistryPath", ioRegistryPath())
        .text("volumeLabel", volumeLabel())
        .text("deviceFilePath", deviceFilePath())
        .text("rawDeviceFilePath", rawDeviceFilePath())
        .number("partitionSize", partitionSize())
        .number("blockSize", blockSize())
        .number("filesystemType", filesystemType())
        .text("mountedPath", mountedPath())
        .number("totalBytes", totalBytes())
        .number("freeBytes", freeBytes())
        .number("usedBytes", usedBytes())
        .done();
}
