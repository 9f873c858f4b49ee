#pragma once
// Keeps the display awake while a long operation runs (a storage format): while held, the
// desktop neither blanks the screen nor starts its screen saver for idleness.
//
// acquire() and release() may be called on any thread (the storage sheets call them on their
// keep-awake thread); one holder calls them in pairs, release() only after an acquire() that
// answered true.
#include <QDBusConnection>
#include <QDBusUnixFileDescriptor>
#include <QString>

#include <cstdint>
#include <mutex>
#include <optional>

class KeepAwakeInhibitor {
public:
    virtual ~KeepAwakeInhibitor() = default;
    // Takes the inhibition for reason; false when it could not be taken (nothing to release).
    virtual bool acquire(const QString& reason) = 0;
    virtual void release() = 0;
};

// The inhibition on the desktop's buses: org.freedesktop.ScreenSaver's Inhibit/UnInhibit on the
// session bus (the cookie kept until release), else logind's "idle" inhibitor on the system bus
// (its file descriptor held open until release). Calls wait at most timeoutMs each.
class SessionBusKeepAwake final : public KeepAwakeInhibitor {
public:
    // application: who inhibits, as the desktop lists it.
    SessionBusKeepAwake(QDBusConnection session, QDBusConnection system, QString application, int timeoutMs = 2000);
    // The program's: the session and the system bus (connected at the first acquire), as
    // "Orlune Utility".
    SessionBusKeepAwake();
    ~SessionBusKeepAwake() override;
    bool acquire(const QString& reason) override;
    void release() override;

private:
    bool m_programBuses = false;
    QDBusConnection m_session;
    QDBusConnection m_system;
    QString m_application;
    int m_timeoutMs;
    std::mutex m_mutex;                        // what is held
    std::optional<std::uint32_t> m_cookie;     // the screen saver's
    std::optional<QDBusUnixFileDescriptor> m_idleFd;  // logind's
};
