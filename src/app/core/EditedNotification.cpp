/*
 * Builds a D-Bus signal without arguments from the sessionbus constants and queues it on the given
 * connection, without waiting for any receiver.
 */
#include "app/core/EditedNotification.h"

#include "model/base/SessionBusNames.h"

#include <QDBusMessage>

bool sendEditedNotification(const QDBusConnection& bus) {
    if (!bus.isConnected()) return false;
    return bus.send(QDBusMessage::createSignal(QString::fromLatin1(sessionbus::kEditedPath),
                                               QString::fromLatin1(sessionbus::kEditedInterface),
                                               QString::fromLatin1(sessionbus::kEditedSignal)));
}
