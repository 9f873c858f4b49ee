/*
 * Connects the display program to the session bus through the names in sessionbus. Sender and
 * listener of the edited signal use the same path, interface and signal constants, which must
 * agree for the signal to arrive. A bus that is not connected is reported through the return
 * value.
 */
#include "display/bus/DisplayBus.h"

#include "model/base/SessionBusNames.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QEventLoop>
#include <QTimer>

namespace {
constexpr int kRaiseTimeoutMs = 3000;
} // namespace

bool EditedNotificationListener::listen(QDBusConnection bus) {
    if (!bus.isConnected()) return false;
    // No sender name is given, so the signal is accepted from any program. The slot is looked up
    // by its text at run time, so renaming onEdited() would still compile but break the
    // connection.
    return bus.connect(QString(), QString::fromLatin1(sessionbus::kEditedPath),
                       QString::fromLatin1(sessionbus::kEditedInterface), QString::fromLatin1(sessionbus::kEditedSignal),
                       this, SLOT(onEdited()));
}

void EditedNotificationListener::onEdited() { Q_EMIT edited(); }

bool postEditedNotification(QDBusConnection bus) {
    if (!bus.isConnected()) return false;
    return bus.send(QDBusMessage::createSignal(QString::fromLatin1(sessionbus::kEditedPath),
                                               QString::fromLatin1(sessionbus::kEditedInterface),
                                               QString::fromLatin1(sessionbus::kEditedSignal)));
}

SingleInstance::Claim SingleInstance::claim(QDBusConnection bus) {
    if (!bus.isConnected()) return Claim::NoBus;
    const QString service = QString::fromLatin1(sessionbus::kDisplayService);
    const QString path = QString::fromLatin1(sessionbus::kDisplayPath);
    if (bus.registerService(service)) {
        // Only scriptable slots are exported, which leaves Raise() as the callable method.
        bus.registerObject(path, this, QDBusConnection::ExportScriptableSlots);
        return Claim::Owner;
    }
    // Waits for the answer in a local loop (at most kRaiseTimeoutMs), so that the owner may even
    // be this very thread.
    QDBusPendingCallWatcher watcher(
        bus.asyncCall(QDBusMessage::createMethodCall(service, path, QString::fromLatin1(sessionbus::kDisplayInterface),
                                                     QString::fromLatin1(sessionbus::kDisplayRaiseMethod)),
                      kRaiseTimeoutMs));
    QEventLoop loop;
    QObject::connect(&watcher, &QDBusPendingCallWatcher::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(kRaiseTimeoutMs, &loop, &QEventLoop::quit);
    // An answer that is already there must skip the loop, since its finished signal may be past
    // and only the timer would end the wait.
    if (!watcher.isFinished()) loop.exec();
    return Claim::RaisedOther;
}

void SingleInstance::Raise() { Q_EMIT raiseRequested(); }
