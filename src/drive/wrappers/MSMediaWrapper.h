#pragma once
// The interface's object over one medium of the drive layer (HXB::MSMedia), which it owns.
// Read-only properties and actions answering true or false; every drive-layer exception is
// caught here (an action then answers false, a value is false, 0, a null string or null).
#include <QObject>
#include <QString>
#include <QVariant>

#include <cstdint>
#include <memory>
#include <vector>

namespace HXB {
class MSMedia;
}

class MSDriveWrapper;
class MSVolumeWrapper;

class MSMediaWrapper : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isValid READ isValid)
    Q_PROPERTY(bool hasVolume READ hasVolume)
    Q_PROPERTY(QString ioRegistryPath READ ioRegistryPath CONSTANT)
    Q_PROPERTY(QString vendorName READ vendorName CONSTANT)
    Q_PROPERTY(QString productName READ productName CONSTANT)
    Q_PROPERTY(QString mediaName READ mediaName CONSTANT)
    Q_PROPERTY(QString deviceFilePath READ deviceFilePath CONSTANT)
    Q_PROPERTY(QString rawDeviceFilePath READ rawDeviceFilePath CONSTANT)
    Q_PROPERTY(quint64 wholeSize READ wholeSize CONSTANT)
    Q_PROPERTY(quint64 blockSize READ blockSize CONSTANT)
    Q_PROPERTY(QString drivePath READ drivePath)
    Q_PROPERTY(QVariant volumePaths READ volumePaths)
    Q_PROPERTY(QString description READ description)

public:
    // Takes the medium over; it lives exactly as long as the wrapper.
    explicit MSMediaWrapper(std::unique_ptr<HXB::MSMedia> media);
    ~MSMediaWrapper() override;

    // A wrapper over the factory's medium at a registry path; null when the factory gives none
    // (no entry there, an entry of another kind, an invalid medium).
    static std::shared_ptr<MSMediaWrapper> initWithRegistryPath(const char* registryPath);

    bool isValid() const;
    QString ioRegistryPath() const;

    Q_INVOKABLE bool mount();
    Q_INVOKABLE bool unmount();
    Q_INVOKABLE bool unmountForced();
    // Up to four attempts, each waiting at most seconds (not forced).
    Q_INVOKABLE bool unmountWithTimeout(int seconds);
    Q_INVOKABLE bool eject();
    Q_INVOKABLE bool exclusive();
    Q_INVOKABLE bool unexclusive();

    // True when the factory finds at least one volume of the medium.
    bool hasVolume() const;
    QString vendorName() const;
    QString productName() const;
    QString mediaName() const;
    QString deviceFilePath() const;
    QString rawDeviceFilePath() const;
    quint64 wholeSize() const;  // bytes
    quint64 blockSize() const;  // bytes
    // The registry path of the medium's drive; a null string when there is none.
    QString drivePath() const;
    // The registry paths of the medium's volumes (a QStringList); a null QVariant when there
    // are none.
    QVariant volumePaths() const;
    // New wrappers over the factory's drive of the medium (null when none) and over each of its
    // volumes (possibly none).
    std::shared_ptr<MSDriveWrapper> driveWrapper() const;
    std::vector<std::shared_ptr<MSVolumeWrapper>> volumeWrappers() const;

    virtual QString description();

protected:
    HXB::MSMedia* media() const { return m_impl.get(); }

private:
    std::unique_ptr<HXB::MSMedia> m_impl;
};
