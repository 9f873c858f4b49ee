// The keep-awake inhibitor on a private session bus that serves a stand-in screen saver: one
// Inhibit with the program's name and the reason, the cookie given back by one UnInhibit; with
// neither the screen saver nor logind answering, acquire() fails and there is nothing to release.
#include "app/core/KeepAwakeInhibitor.h"

#include "app/support/AppTestSupport.h"
#include "app/support/PrivateBus.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVirtualObject>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <vector>

namespace {

// org.freedesktop.ScreenSaver as far as Inhibit/UnInhibit go; records the calls.
class ScreenSaverStandIn final : public QDBusVirtualObject {
public:
    explicit ScreenSaverStandIn(QDBusConnection connection) : m_connection(std::move(connection)) {}
    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection&) override {
        if (message.type() != QDBusMessage::MethodCallMessage) return false;
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(message.member());
        if (message.member() == QLatin1String("Inhibit")) {
            arguments = message.arguments();
            m_connection.send(message.createReply(QVariant::fromValue(uint(4711))));
        } else if (message.member() == QLatin1String("UnInhibit")) {
            cookie = message.arguments().value(0).toUInt();
            m_connection.send(message.createReply());
        } else {
            return false;
        }
        return true;
    }
    std::mutex mutex;
    std::vector<QString> calls;
    QVariantList arguments;
    uint cookie = 0;

private:
    QDBusConnection m_connection;
};

// Runs f on a thread of its own (as the sheet's keep-awake thread does) while this thread's
// event loop serves the bus.
template <typename F>
auto offThread(F f) {
    auto done = std::async(std::launch::async, f);
    while (done.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) QCoreApplication::processEvents();
    return done.get();
}

TEST(KeepAwakeInhibitorTest, ScreenSaverInhibitedOnceAndGivenBack) {
    apptest::ensureApplication();
    apptest::PrivateBus bus;
    if (bus.address.isEmpty()) GTEST_SKIP() << "no dbus-daemon";
    {
        QDBusConnection service = QDBusConnection::connectToBus(bus.address, QStringLiteral("screensaver"));
        QDBusConnection client = QDBusConnection::connectToBus(bus.address, QStringLiteral("inhibitor"));
        ASSERT_TRUE(service.isConnected());
        ScreenSaverStandIn standIn(service);
        ASSERT_TRUE(service.registerVirtualObject(QStringLiteral("/org/freedesktop/ScreenSaver"), &standIn));
        ASSERT_TRUE(service.registerService(QStringLiteral("org.freedesktop.ScreenSaver")));
        {
            SessionBusKeepAwake inhibitor(client, QDBusConnection(QStringLiteral("none")), QStringLiteral("Orlune Utility"));
            EXPECT_TRUE(offThread([&] { return inhibitor.acquire(QStringLiteral("ZAR performActivity")); }));
            offThread([&] {
                inhibitor.release();
                return true;
            });
            // A second release gives nothing back.
            offThread([&] {
                inhibitor.release();
                return true;
            });
        }
        {
            std::lock_guard<std::mutex> lock(standIn.mutex);
            EXPECT_EQ(standIn.calls, (std::vector<QString>{QStringLiteral("Inhibit"), QStringLiteral("UnInhibit")}));
            EXPECT_EQ(standIn.arguments,
                      (QVariantList{QStringLiteral("Orlune Utility"), QStringLiteral("ZAR performActivity")}));
            EXPECT_EQ(standIn.cookie, 4711U);
        }
        service.unregisterObject(QStringLiteral("/org/freedesktop/ScreenSaver"));
        // Nobody answers: no inhibition, nothing to release.
        service.unregisterService(QStringLiteral("org.freedesktop.ScreenSaver"));
        SessionBusKeepAwake nobody(client, QDBusConnection(QStringLiteral("none")), QStringLiteral("Orlune Utility"), 500);
        EXPECT_FALSE(offThread([&] { return nobody.acquire(QStringLiteral("ZAR performActivity")); }));
    }
    QDBusConnection::disconnectFromBus(QStringLiteral("screensaver"));
    QDBusConnection::disconnectFromBus(QStringLiteral("inhibitor"));
}

}  // namespace
