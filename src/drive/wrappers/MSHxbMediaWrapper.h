#pragma once
// The interface's object over one HXB medium of the drive layer (HXB::MSHxbMedia): the medium
// wrapper's properties and actions, the HXB commands, and the medium's six state words, cached.
//
// The state words are read from the medium on the first read of any of them (when nothing is
// cached yet), by reloadMediaState, and after every successful command; never otherwise. After
// a successful read the six change signals come once each, in the order of the properties
// below. A failed read leaves the cached words as they were (all 0 when nothing was ever read).
//
// Commands block the calling thread for their whole length (the medium's unmount wait and the
// progress loop included). While one runs, the delegate's progress message arrives on that
// thread after every progress sector, and cancel (from the delegate or another thread) asks
// the medium to stop. Every drive-layer exception is caught here: an action then answers false.
#include "drive/MSHxbMediaImpl.h"
#include "drive/wrappers/MSMediaWrapper.h"

#include <QString>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

namespace HXB {
class MSHxbMedia;
}

class MSHxbMediaWrapper;

// The HXB wrapper's delegate. Its one message is optional: the default does nothing.
class MSHxbMediaWrapperDelegate {
public:
    virtual ~MSHxbMediaWrapperDelegate();
    // A command's progress, percent from 0 to 100; on the command's thread, inside the command.
    // It may call wrapper.cancel(). An exception raised here is dropped (the command goes on).
    virtual void HxbMediaWrapperDidReachProgress(MSHxbMediaWrapper& wrapper, double percent);
};

class MSHxbMediaWrapper : public MSMediaWrapper {
    Q_OBJECT
    Q_PROPERTY(QString modelName READ modelName CONSTANT)
    Q_PROPERTY(quint64 density READ density CONSTANT)
    Q_PROPERTY(QString unit READ unit CONSTANT)
    Q_PROPERTY(quint32 reliabilityMode READ reliabilityMode NOTIFY reliabilityModeChanged)
    Q_PROPERTY(quint32 accessLockMode READ accessLockMode NOTIFY accessLockModeChanged)
    Q_PROPERTY(quint32 accessLockState READ accessLockState NOTIFY accessLockStateChanged)
    Q_PROPERTY(quint32 passwordExpiration READ passwordExpiration NOTIFY passwordExpirationChanged)
    Q_PROPERTY(quint32 lifeStatus READ lifeStatus NOTIFY lifeStatusChanged)
    Q_PROPERTY(quint32 mediaActivityRatio READ mediaActivityRatio NOTIFY mediaActivityRatioChanged)

public:
    // Takes the medium over; nothing cached, not processing.
    explicit MSHxbMediaWrapper(std::unique_ptr<HXB::MSHxbMedia> media);
    ~MSHxbMediaWrapper() override;

    // A wrapper over the factory's HXB medium at a registry path (this probes the medium, which
    // unmounts it); null when the factory gives none (no entry there, an entry of another kind,
    // a medium that is not HXB media).
    static std::shared_ptr<MSHxbMediaWrapper> initWithRegistryPath(const char* registryPath);

    // The commands; after a successful one the state is reloaded. False when the command fails.
    Q_INVOKABLE bool changeReliabilityMode(unsigned mode);
    Q_INVOKABLE bool formatWithMode(unsigned mode);
    Q_INVOKABLE bool superFormat();
    // False without asking the medium when the password has a character outside ASCII.
    Q_INVOKABLE bool changeAccessLockMode(unsigned mode, const QString& password);
    // The state is reloaded whatever the outcome (a wrong password changes the medium's count).
    // False without asking the medium when the password has a character outside ASCII.
    Q_INVOKABLE bool unlockWithPassword(const QString& password);

    // Reads the state words from the medium; false when that fails (the cache keeps its words).
    Q_INVOKABLE bool reloadMediaState();
    // Asks the running command to stop; nothing when no command runs.
    Q_INVOKABLE void cancel();

    // What the probe found when the medium object was made.
    QString modelName() const;
    quint64 density() const;
    QString unit() const;

    quint32 reliabilityMode();
    quint32 accessLockMode();
    quint32 accessLockState();
    quint32 passwordExpiration();
    quint32 lifeStatus();
    quint32 mediaActivityRatio();

    // Held shared; may be replaced or cleared from any thread, also during a command.
    std::shared_ptr<MSHxbMediaWrapperDelegate> delegate() const;
    void setDelegate(std::shared_ptr<MSHxbMediaWrapperDelegate> delegate);

    QString description() override;

Q_SIGNALS:
    void reliabilityModeChanged();
    void accessLockModeChanged();
    void accessLockStateChanged();
    void passwordExpirationChanged();
    void lifeStatusChanged();
    void mediaActivityRatioChanged();

private:
    // Runs command with the processing flag set; a successful one reloads the state (also a
    // failed one when reloadAlways). False when the command fails or raises.
    template <typename Command>
    bool RunCommand(Command command, bool reloadAlways);
    // The cached words, read first when nothing is cached yet.
    const HXB::HXBMediaState& State();
    static void Progress(double percent, void* context);

    HXB::MSHxbMedia* m_hxb;                      // the medium object, owned by the base
    std::optional<HXB::HXBMediaState> m_cached;  // none until the first reload; zeros until read
    std::atomic<bool> m_processing{false};
    std::atomic<std::shared_ptr<MSHxbMediaWrapperDelegate>> m_delegate;
};
