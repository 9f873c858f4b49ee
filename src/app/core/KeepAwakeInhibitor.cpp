/*
 * Holds off the desktop's idle blanking through D-Bus, with one of two services. acquire asks the
 * screen saver on the session bus first and turns to logind on the system bus only if that gives
 * no cookie; release undoes whichever was granted. The cookie and the descriptor are the state
 * that tells whether something is held, and one mutex guards both across threads.
 */
#include "app/core/KeepAwakeInhibitor.h"

#include "model/base/ModelLog.h"

#include <QDBusMessage>
#include <QDBusReply>

namespace {

const QString kScreenSaverService = QStringLiteral("org.freedesktop.ScreenSaver");
const QString kScreenSaverPath = QStringLiteral("/org/freedesktop/ScreenSaver");
const QString kScreenSaverInterface = QStringLiteral("org.freedesktop.ScreenSaver");
const QString kLogindService = QStringLiteral("org.freedesktop.login1");
const QString kLogindPath = QStringLiteral("/org/freedesktop/login1");
const QString kLogindInterface = QStringLiteral("org.freedesktop.login1.Manager");

}  // namespace

SessionBusKeepAwake::SessionBusKeepAwake(QDBusConnection session, QDBusConnection system, QString application,
                                         int timeoutMs)
    : m_session(std::move(session)), m_system(std::move(system)), m_application(std::move(application)),
      m_timeoutMs(timeoutMs) {}

SessionBusKeepAwake::SessionBusKeepAwake()
    : SessionBusKeepAwake(QDBusConnection(QString()), QDBusConnection(QString()), QStringLiteral("Orlune Utility")) {
    // The connections passed above are placeholders; this flag makes the first acquire swap them
    // for the real buses.
    m_programBuses = true;
}

SessionBusKeepAwake::~SessionBusKeepAwake() { release(); }

bool SessionBusKeepAwake::acquire(const QString& reason) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Holds are not counted: a second acquire answers true without a call, and a single release
    // then ends the hold.
    if (m_cookie || m_idleFd) return true;
    if (m_programBuses) {
        m_session = QDBusConnection::sessionBus();
        m_system = QDBusConnection::systemBus();
        m_programBuses = false;
    }
    if (m_session.isConnected()) {
        QDBusMessage call =
            QDBusMessage::createMethodCall(kScreenSaverService, kScreenSaverPath, kScreenSaverInterface, QStringLiteral("Inhibit"));
        call << m_application << reason;
        const QDBusReply<uint> reply = m_session.call(call, QDBus::Block, m_timeoutMs);
        if (reply.isValid()) {
            // Being optional, the cookie counts as held even if its number is 0.
            m_cookie = reply.value();
            return true;
        }
        ModelLog::write(QStringLiteral("KeepAwake: the screen saver refused: %1").arg(reply.error().message()));
    }
    if (m_system.isConnected()) {
        QDBusMessage call = QDBusMessage::createMethodCall(kLogindService, kLogindPath, kLogindInterface, QStringLiteral("Inhibit"));
        call << QStringLiteral("idle") << m_application << reason << QStringLiteral("block");
        const QDBusReply<QDBusUnixFileDescriptor> reply = m_system.call(call, QDBus::Block, m_timeoutMs);
        if (reply.isValid() && reply.value().isValid()) {
            m_idleFd = reply.value();
            return true;
        }
        ModelLog::write(QStringLiteral("KeepAwake: logind refused: %1").arg(reply.error().message()));
    }
    return false;
}

void SessionBusKeepAwake::release() {
    // The lock stays held during the blocking calls, so another thread may wait here for as long
    // as they take.
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_cookie) {
        QDBusMessage call =
            QDBusMessage::createMethodCall(kScreenSaverService, kScreenSaverPath, kScreenSaverInterface, QStringLiteral("UnInhibit"));
        call << *m_cookie;
        const QDBusMessage reply = m_session.call(call, QDBus::Block, m_timeoutMs);
        if (reply.type() == QDBusMessage::ErrorMessage)
            ModelLog::write(QStringLiteral("KeepAwake: UnInhibit failed: %1").arg(reply.errorMessage()));
        // Forgotten even when UnInhibit failed, so that the next acquire asks again.
        m_cookie.reset();
    }
    // logind drops the inhibitor when its descriptor closes (the last copy goes here).
    m_idleFd.reset();
}
