// One running main program per session: the rule over a stand-in bus, and over a private
// session bus of the test's own (dbus-daemon), where a second start raises the first.
#include "app/core/SingleInstance.h"

#include "app/support/AppTestSupport.h"
#include "app/support/PrivateBus.h"

#include <QDBusConnection>
#include <QDeadlineTimer>
#include <QProcess>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

// Checks claimSingleInstance twice: against a scripted bus that logs each request, then against
// two real D-Bus connections in one process. FakeBus returns whatever its flags say and appends
// each request to calls, so a test can compare both the outcome and the exact order of steps. The
// second test needs a thread, because the first instance can answer only while the main thread
// processes events.
class FakeBus final : public InstanceBus {
public:
    bool isConnected = true;
    bool nameFree = true;
    bool ownerAnswers = true;
    QStringList calls;
    // Kept but not invoked by the fake, so a nonzero count in the test would mean the claim itself
    // ran the starter's own callback.
    std::function<void()> raise;

    bool connected() const override { return isConnected; }
    bool exportRaise(std::function<void()> r) override {
        calls << "exportRaise";
        raise = std::move(r);
        return true;
    }
    bool registerName(const QString& name) override {
        calls << "registerName " + name;
        return nameFree;
    }
    bool callRaise(const QString& name) override {
        calls << "callRaise " + name;
        return ownerAnswers;
    }
};

TEST(SingleInstance, TheFirstStartOwnsTheNameASecondAsksItToRaise) {
    const QString name = QLatin1String(kInstanceServiceName);
    // The expected lists fix the order: the raise handler is exported before the name is
    // requested, so whoever finds the name taken can already reach it. Without a connection
    // nothing is called.
    const struct {
        bool connected, nameFree, ownerAnswers;
        InstanceClaim claim;
        QStringList calls;
    } cases[] = {
        {true, true, true, InstanceClaim::First, {"exportRaise", "registerName " + name}},
        {true, false, true, InstanceClaim::AlreadyRunning, {"exportRaise", "registerName " + name, "callRaise " + name}},
        // An owner that does not answer still owns the name: this start ends all the same.
        {true, false, false, InstanceClaim::AlreadyRunning, {"exportRaise", "registerName " + name, "callRaise " + name}},
        {false, true, true, InstanceClaim::NoBus, {}},
    };
    for (const auto& c : cases) {
        FakeBus bus;
        bus.isConnected = c.connected;
        bus.nameFree = c.nameFree;
        bus.ownerAnswers = c.ownerAnswers;
        int raised = 0;
        EXPECT_EQ(claimSingleInstance(bus, [&] { ++raised; }), c.claim);
        EXPECT_EQ(bus.calls, c.calls);
        EXPECT_EQ(raised, 0);
    }
}

TEST(SingleInstance, ASecondStartOnTheSessionBusRaisesTheFirst) {
    apptest::ensureApplication();
    apptest::PrivateBus bus;
    if (bus.address.isEmpty()) GTEST_SKIP() << "no dbus-daemon";
    int raised = 0;
    {
        // Both handles live in this inner scope, so they are gone before the connections are
        // closed by name below.
        QDBusConnection first = QDBusConnection::connectToBus(bus.address, QStringLiteral("first"));
        QDBusConnection second = QDBusConnection::connectToBus(bus.address, QStringLiteral("second"));
        ASSERT_TRUE(first.isConnected());
        DBusInstanceBus firstBus(first);
        ASSERT_EQ(claimSingleInstance(firstBus, [&] { ++raised; }), InstanceClaim::First);

        // The second start blocks on its call while the first answers on the main loop.
        std::atomic<int> claim{-1};
        // Captures locals by reference, so it must be joined before they go; an early return
        // before the join would terminate the process.
        std::thread secondStart([&] {
            DBusInstanceBus secondBus(second);
            claim = static_cast<int>(claimSingleInstance(secondBus, [] { ADD_FAILURE() << "the second raised"; }));
        });
        // Bounds only the event loop: -1 means no outcome yet, and the join still waits for the
        // thread.
        QDeadlineTimer deadline(10000);
        while (claim < 0 && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        secondStart.join();
        // Lets a raise still queued on the main thread run before it is counted.
        apptest::drainEvents();
        EXPECT_EQ(claim, static_cast<int>(InstanceClaim::AlreadyRunning));
        EXPECT_EQ(raised, 1);
    }
    QDBusConnection::disconnectFromBus(QStringLiteral("first"));
    QDBusConnection::disconnectFromBus(QStringLiteral("second"));
}

} // namespace
