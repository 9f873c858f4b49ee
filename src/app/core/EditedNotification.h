#pragma once
// The signal that tells the display program that the card library's names changed
// ("OrluneEditedNotification" on the login session's bus, no arguments).
#include <QDBusConnection>

// Sends the signal on bus; false when the bus is not connected or the send failed (nobody
// listening is not a failure).
bool sendEditedNotification(const QDBusConnection& bus);
