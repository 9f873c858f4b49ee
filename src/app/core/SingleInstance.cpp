/*
 * Lets the start that obtains the bus name run as the first instance and turns later starts into a
 * "Raise" call to it. claimSingleInstance() holds the rule and reaches the bus through
 * InstanceBus; DBusInstanceBus carries it out over Qt D-Bus. An incoming call reaches RaiseObject,
 * which queues the callback on the application's thread and replies.
 */
#include "app/core/SingleInstance.h"

#include "model/base/ModelLog.h"

#include <QCoreApplication>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QMetaObject>

InstanceClaim claimSingleInstance(InstanceBus& bus, std::function<void()> raise) {
    if (!bus.connected()) {
        ModelLog::write(QStringLiteral("no session bus: this start runs on its own"));
        return InstanceClaim::NoBus;
    }
    // The object answers before the name is public, so that no "Raise" finds it missing.
    const bool exported = bus.exportRaise(std::move(raise));
    // Owning the name alone decides who is first, so a failed export is logged and this start
    // still runs as the first.
    if (bus.registerName(QLatin1String(kInstanceServiceName))) {
        if (!exported) ModelLog::write(QStringLiteral("the raise object cannot be registered"));
        return InstanceClaim::First;
    }
    // The answer is AlreadyRunning even when the owner stays silent, because the name could not be
    // taken.
    if (!bus.callRaise(QLatin1String(kInstanceServiceName)))
        ModelLog::write(QStringLiteral("the running Orlune Utility did not answer"));
    return InstanceClaim::AlreadyRunning;
}

// Answers every "Raise" call (and introspection) on the object path.
class DBusInstanceBus::RaiseObject final : public QDBusVirtualObject {
public:
    RaiseObject(QDBusConnection connection, std::function<void()> raise)
        : m_connection(std::move(connection)), m_raise(std::move(raise)) {}

    QString introspect(const QString&) const override {
        return QStringLiteral("<interface name=\"%1\"><method name=\"Raise\"/></interface>")
            .arg(QLatin1String(kInstanceInterface));
    }
    // Returning false leaves the message unhandled, and Qt then answers the caller with an error.
    bool handleMessage(const QDBusMessage& message, const QDBusConnection&) override {
        if (message.type() != QDBusMessage::MethodCallMessage || message.member() != QLatin1String("Raise"))
            return false;
        // Raised on the main thread, whichever thread the bus answers on.
        if (QCoreApplication* app = QCoreApplication::instance())
            QMetaObject::invokeMethod(app, m_raise, Qt::QueuedConnection);
        // The reply goes out once the callback is queued, so it confirms receipt and not that the
        // window is already raised; a busy main thread does not hold up the caller.
        m_connection.send(message.createReply());
        return true;
    }

private:
    QDBusConnection m_connection;
    std::function<void()> m_raise;
};

DBusInstanceBus::DBusInstanceBus(QDBusConnection connection) : m_connection(std::move(connection)) {}

DBusInstanceBus::~DBusInstanceBus() {
    // The connection keeps a plain pointer to the object, so it is unregistered before m_object is
    // destroyed.
    if (m_object) m_connection.unregisterObject(QLatin1String(kInstanceObjectPath));
}

bool DBusInstanceBus::connected() const { return m_connection.isConnected(); }

bool DBusInstanceBus::exportRaise(std::function<void()> raise) {
    m_object = std::make_unique<RaiseObject>(m_connection, std::move(raise));
    return m_connection.registerVirtualObject(QLatin1String(kInstanceObjectPath), m_object.get());
}

bool DBusInstanceBus::registerName(const QString& name) {
    QDBusConnectionInterface* bus = m_connection.interface();
    if (!bus) return false;
    // Without DontQueueService a later start would wait in the bus's queue and inherit the name
    // when the owner quits. DontAllowReplacement stops another connection from taking it over.
    const auto reply = bus->registerService(name, QDBusConnectionInterface::DontQueueService,
                                            QDBusConnectionInterface::DontAllowReplacement);
    return reply.isValid() && reply.value() == QDBusConnectionInterface::ServiceRegistered;
}

bool DBusInstanceBus::callRaise(const QString& name) {
    const QDBusMessage call = QDBusMessage::createMethodCall(name, QLatin1String(kInstanceObjectPath),
                                                             QLatin1String(kInstanceInterface), QStringLiteral("Raise"));
    // Blocks for at most 3000 ms; an error or a timeout yields a message of another type and so
    // false.
    const QDBusMessage reply = m_connection.call(call, QDBus::Block, 3000);
    return reply.type() == QDBusMessage::ReplyMessage;
}
