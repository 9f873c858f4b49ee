#pragma once
// The interface's object over one drive of the drive layer (HXB::MSDrive), which it owns.
// Read-only properties; every drive-layer exception is caught here (the value then is false, 0,
// a null string or a null wrapper).
#include <QObject>
#include <QString>

#include <memory>

namespace HXB {
class MSDrive;
}

class MSMediaWrapper;
class MSHxbMediaWrapper;

class MSDriveWrapper : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isValid READ isValid)
    Q_PROPERTY(bool hasMedia READ hasMedia)
    Q_PROPERTY(QString ioRegistryPath READ ioRegistryPath CONSTANT)
    Q_PROPERTY(QString vendorName READ vendorName CONSTANT)
    Q_PROPERTY(QString productName READ productName CONSTANT)
    Q_PROPERTY(QString driveName READ driveName CONSTANT)
    Q_PROPERTY(QString mediaPath READ mediaPath)
    Q_PROPERTY(QString description READ description)

public:
    // Takes the drive over; it lives exactly as long as the wrapper.
    explicit MSDriveWrapper(std::unique_ptr<HXB::MSDrive> drive);
    ~MSDriveWrapper() override;

    // A wrapper over the factory's drive at a registry path; null when the factory gives none
    // (no entry there, an entry of another kind, an invalid drive).
    static std::shared_ptr<MSDriveWrapper> initWithRegistryPath(const char* registryPath);

    bool isValid() const;
    bool hasMedia() const;
    QString ioRegistryPath() const;
    QString vendorName() const;
    QString productName() const;
    // Vendor name, a blank, product name.
    QString driveName() const;
    // The registry path of the drive's medium; a null string when it has none.
    QString mediaPath() const;
    // New wrappers over the factory's medium (or HXB medium: this probes the medium, which
    // unmounts it) of this drive; null when the factory gives none.
    std::shared_ptr<MSMediaWrapper> mediaWrapper() const;
    std::shared_ptr<MSHxbMediaWrapper> hxbMediaWrapper() const;
    QString description() const;

private:
    std::unique_ptr<HXB::MSDrive> m_impl;
};
