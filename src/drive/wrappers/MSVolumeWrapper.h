#pragma once
// The interface's object over one volume of the drive layer (HXB::MSVolume), which it owns.
// Read-only properties and actions answering true or false; every drive-layer exception is
// caught here (an action then answers false, a value is false, 0, a null string or null).
#include <QObject>
#include <QString>

#include <cstdint>
#include <memory>

namespace HXB {
class MSVolume;
}

class MSMediaWrapper;
class MSHxbMediaWrapper;

class MSVolumeWrapper : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isValid READ isValid)
    Q_PROPERTY(QString ioRegistryPath READ ioRegistryPath CONSTANT)
    Q_PROPERTY(bool isMounted READ isMounted)
    Q_PROPERTY(QString volumeLabel READ volumeLabel NOTIFY volumeLabelChanged)
    Q_PROPERTY(QString deviceFilePath READ deviceFilePath CONSTANT)
    Q_PROPERTY(QString rawDeviceFilePath READ rawDeviceFilePath CONSTANT)
    Q_PROPERTY(quint64 partitionSize READ partitionSize CONSTANT)
    Q_PROPERTY(quint64 blockSize READ blockSize CONSTANT)
    Q_PROPERTY(quint32 filesystemType READ filesystemType)
    Q_PROPERTY(QString mountedPath READ mountedPath)
    Q_PROPERTY(quint64 totalBytes READ totalBytes)
    Q_PROPERTY(quint64 freeBytes READ freeBytes)
    Q_PROPERTY(quint64 usedBytes READ usedBytes)
    Q_PROPERTY(QString mediaPath READ mediaPath)
    Q_PROPERTY(QString description READ description)

public:
    // Takes the volume over; it lives exactly as long as the wrapper.
    explicit MSVolumeWrapper(std::unique_ptr<HXB::MSVolume> volume);
    ~MSVolumeWrapper() override;

    // A wrapper over the factory's volume at a registry path; null when the factory gives none
    // (no entry there, an entry without a partition's description, an invalid volume).
    static std::shared_ptr<MSVolumeWrapper> initWithRegistryPath(const char* registryPath);

    bool isValid() const;
    QString ioRegistryPath() const;

    // The system chooses the mount point.
    Q_INVOKABLE bool mount();
    Q_INVOKABLE bool unmount();
    Q_INVOKABLE bool unmountForced();
    // Up to four attempts, each waiting at most seconds (not forced).
    Q_INVOKABLE bool unmountWithTimeout(int seconds);
    // Renames the volume (the label's UTF-8 form). volumeLabelAboutToChange comes before the
    // rename and volumeLabelChanged after it, both whatever the outcome.
    Q_INVOKABLE bool renameLabel(const QString& label);

    bool isMounted() const;
    QString volumeLabel() const;
    QString deviceFilePath() const;
    QString rawDeviceFilePath() const;
    quint64 partitionSize() const;  // bytes
    quint64 blockSize() const;      // bytes
    // A file-system type code of the drive layer (HXB::kMSFilesystemFAT32, ...).
    quint32 filesystemType() const;
    // Where the volume is mounted: empty when it is not, a null string when the path cannot be
    // handed over.
    QString mountedPath() const;
    quint64 totalBytes() const;
    quint64 freeBytes() const;
    // The total size of the regular files below the mounted path, walked on every read; 0 when
    // the volume is not mounted.
    quint64 usedBytes() const;
    // The registry path of the volume's medium; a null string when there is none.
    QString mediaPath() const;
    // New wrappers over the factory's medium (or HXB medium: this probes the medium, which
    // unmounts it) of this volume; null when the factory gives none.
    std::shared_ptr<MSMediaWrapper> mediaWrapper() const;
    std::shared_ptr<MSHxbMediaWrapper> hxbMediaWrapper() const;
    QString description() const;

Q_SIGNALS:
    void volumeLabelAboutToChange();
    void volumeLabelChanged();

private:
    std::unique_ptr<HXB::MSVolume> m_impl;
};
