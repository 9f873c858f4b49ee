#pragma once
// The display program on the login session's bus: the main program's edited signal arriving as
// a Qt signal, the program's single running instance (the name is claimed; a second start asks
// the first to raise its window and ends), and the sender of the edited signal (the main
// program's, and the tests' until it posts it itself).
#include <QDBusConnection>
#include <QObject>

// Emits edited() once per "OrluneEditedNotification" on the bus it listens to.
class EditedNotificationListener : public QObject {
    Q_OBJECT
public:
    explicit EditedNotificationListener(QObject* parent = nullptr) : QObject(parent) {}
    // False when the bus is not connected or the match cannot be added.
    bool listen(QDBusConnection bus);

Q_SIGNALS:
    void edited();

private Q_SLOTS:
    void onEdited();
};

// Sends "OrluneEditedNotification" (no arguments); false when it cannot be sent.
bool postEditedNotification(QDBusConnection bus);

// The display program's name and its "Raise" method.
class SingleInstance : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.tavo.KivReaderWriterDisplay")
public:
    explicit SingleInstance(QObject* parent = nullptr) : QObject(parent) {}
    enum class Claim { Owner, RaisedOther, NoBus };
    // Claims the name. When another process owns it, asks that one to raise its window.
    Claim claim(QDBusConnection bus);

public Q_SLOTS:
    Q_SCRIPTABLE void Raise();

Q_SIGNALS:
    void raiseRequested();
};
