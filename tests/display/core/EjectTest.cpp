// An eject in the display program over a hand-built device tree: the unmount with its retries and
// the eject command run on the eject worker, never on the window's thread (here the test's, with
// a queue it drains); the outcome (the card forgotten and `ejected`, or the log line and the
// refusal's alert) comes on the window's thread; a second click while the eject runs does
// nothing; a list rebuilt before the outcome comes takes nothing from it.
#include "display/core/DeviceWatcherReaderWriterDisplay.h"

#include "display/support/DisplayTestSupport.h"

#include "model/watcher/WatcherWorker.h"
#include "platform/Clock.h"
#include "platform/Dispatcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

using namespace displaytest;
using namespace std::chrono_literals;

namespace {

// Holds whoever waits on it until opened; at most 5 s, so that code running the eject on the
// window's thread goes on and fails the test instead of hanging it.
class EjectGate {
public:
    void wait() {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait_for(lock, 5s, [this] { return m_open; });
    }
    void open() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_open = true;
        }
        m_cv.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_open = false;
};

class EjectTest : public ::testing::Test {
protected:
    EjectTest() {
        tree.attach({}, usbReader("MOLA-KR43", "S43", 0x14300000, "sdd"));
        tree.attach({}, q88Controller(0x42, "sdb"));
        volumes.disks[QStringLiteral("sdd")] = platform::DiskDescription{};
        volumes.disks[QStringLiteral("sdb")] = platform::DiskDescription{};
        commands.cards[QStringLiteral("sdd")] = FakeCommands::Card{};
        volumes.onUnmount = [this] {
            if (std::this_thread::get_id() == windowThreadId) ++unmountsOnWindowThread;
            if (gate) gate->wait();
        };
        services.tree = &tree;
        services.volumes = &volumes;
        services.commands = &commands;
        services.reload = [this] { events << QStringLiteral("reload"); };
        services.statusChanged = [this] { events << QStringLiteral("statusChanged"); };
        services.ejected = [this](const platform::DeviceEntry& medium) {
            events << QStringLiteral("ejected %1").arg(medium.id());
        };
        services.alert = [this](const QString& key) {
            events << key;
            if (std::this_thread::get_id() != windowThreadId) ++alertsOffWindowThread;
        };
        services.ejectWorker = &worker;
        services.windowThread = &windowThread;
        watcher.startWatcher();
    }

    AdaptorModel& kr43() { return *watcher.KR43Devices().at(0); }
    AdaptorModel& q88() { return *watcher.Q88Devices().at(0); }

    // Until every eject asked for so far has ended and its outcome was handed over: the worker
    // runs its jobs in order, so a marker queued behind them comes back last.
    void finishEjects() {
        std::atomic<bool> done{false};
        worker.post([this, &done](const std::atomic<bool>&) { windowThread.post([&done] { done = true; }); });
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (!done && std::chrono::steady_clock::now() < until) {
            if (windowThread.drain() == 0) std::this_thread::sleep_for(1ms);
        }
        ASSERT_TRUE(done.load());
    }

    const std::thread::id windowThreadId = std::this_thread::get_id();
    platform::DeviceTree tree;
    FakeVolumes volumes;
    FakeCommands commands;
    platform::ManualClock clock;
    platform::ScopedClock clockScope{clock};
    platform::QueueDispatcher windowThread;
    DisplayServices services;
    DeviceWatcherReaderWriterDisplay watcher{tree, windowThread, services};
    EjectGate* gate = nullptr;
    std::atomic<int> unmountsOnWindowThread{0};
    int alertsOffWindowThread = 0;
    QStringList events;
    WatcherWorker worker{"display eject test"};  // last: gone before what its jobs use
};

TEST_F(EjectTest, TheUnmountAndTheEjectRunBehindTheWindowAndTheOutcomeComesOnIt) {
    struct Case {
        const char* what;
        int refusals;
        bool unmounts;
        bool readerEjects;
        const char* alert;  // null: ejected
        int unmountCalls;
        std::chrono::milliseconds slept;
    };
    const Case cases[] = {
        {"refused three times, then unmounted and ejected", 3, true, true, nullptr, 4, 300ms},
        {"a volume that never unmounts", 0, false, true, "CR1-5", AdaptorModel::kUnmountAttempts,
         AdaptorModel::kUnmountAttempts * 100ms},
        {"START STOP UNIT refused", 1, true, false, "EjectRefused", 2, 100ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        watcher.startWatcher();  // a fresh model with its card
        AdaptorModel& model = kr43();
        const platform::DeviceEntry card = model.medium(1);
        ASSERT_EQ(model.bsdName(1), QStringLiteral("sdd"));
        volumes.refusals = c.refusals;
        volumes.unmounts = c.unmounts;
        volumes.unmountCalls = 0;
        commands.cards[QStringLiteral("sdd")].ejects = c.readerEjects;
        commands.asked.clear();
        events.clear();
        LogCapture log;
        EjectGate held;
        gate = &held;
        const auto sleptBefore = clock.slept();

        model.ejectMedia2();  // a one-slot reader's button: slot 1
        // The worker is held in the first unmount: the window's thread is back, having slept nothing.
        EXPECT_EQ(clock.slept(), sleptBefore);
        EXPECT_TRUE(model.ejecting(1));
        EXPECT_TRUE(events.isEmpty()) << events.join(QLatin1Char(',')).toStdString();
        held.open();
        finishEjects();
        gate = nullptr;

        EXPECT_EQ(unmountsOnWindowThread.load(), 0);
        EXPECT_EQ(volumes.unmountCalls.load(), c.unmountCalls);
        EXPECT_EQ(clock.slept() - sleptBefore, c.slept) << "slept by the worker";
        EXPECT_FALSE(model.ejecting(1));
        EXPECT_EQ(commands.asked.count(QStringLiteral("eject sdd")), c.alert && QLatin1String(c.alert) == "CR1-5" ? 0 : 1);
        if (!c.alert) {
            EXPECT_EQ(events, QStringList{QStringLiteral("ejected %1").arg(card.id())});
            EXPECT_TRUE(model.bsdName(1).isEmpty()) << "the slot is cleared";
            EXPECT_TRUE(model.volumeName1().isEmpty());
        } else {
            EXPECT_EQ(events, QStringList{QString::fromLatin1(c.alert)});
            EXPECT_EQ(alertsOffWindowThread, 0);
            EXPECT_TRUE(log.has(QStringLiteral("The card in /dev/sdd could not be ejected")));
            EXPECT_EQ(model.bsdName(1), QStringLiteral("sdd")) << "the card stays";
        }
    }
}

TEST_F(EjectTest, AQ88sCardLeavesByTheDisksEjectAndTheStatusChangeFollowsTheOutcome) {
    AdaptorModel& model = q88();
    const platform::DeviceEntry card = model.medium(1);
    EjectGate held;
    gate = &held;
    volumes.refusals = 2;
    model.ejectMedia2();
    EXPECT_TRUE(events.isEmpty()) << "nothing before the outcome";
    held.open();
    finishEjects();
    EXPECT_EQ(events, (QStringList{QStringLiteral("ejected %1").arg(card.id()), QStringLiteral("statusChanged")}));
    EXPECT_EQ(volumes.ejectCalls.load(), 1);
    EXPECT_FALSE(commands.asked.contains(QStringLiteral("eject sdb"))) << "no START STOP UNIT";
    EXPECT_EQ(clock.slept(), 200ms);
}

TEST_F(EjectTest, ASecondClickWhileTheEjectRunsDoesNothing) {
    for (const bool q88Reader : {false, true}) {
        SCOPED_TRACE(q88Reader ? "Q88" : "KR43");
        watcher.startWatcher();
        AdaptorModel& model = q88Reader ? q88() : kr43();
        volumes.unmountCalls = 0;
        volumes.ejectCalls = 0;
        commands.asked.clear();
        events.clear();
        EjectGate held;
        gate = &held;
        model.ejectMedia2();
        model.ejectMedia2();
        model.ejectMedia1();  // slot 1 on a KR43 too
        held.open();
        finishEjects();
        gate = nullptr;
        EXPECT_EQ(volumes.unmountCalls.load(), 1);
        EXPECT_EQ(volumes.ejectCalls.load() + commands.asked.count(QStringLiteral("eject sdd")), 1);
        ASSERT_EQ(events.size(), q88Reader ? 2 : 1) << events.join(QLatin1Char(',')).toStdString();
        EXPECT_TRUE(events[0].startsWith(QStringLiteral("ejected")));
        // The slot takes a new eject once the first has ended.
        EXPECT_FALSE(model.ejecting(1));
    }
}

TEST_F(EjectTest, AListRebuiltBeforeTheOutcomeComesTakesNothingFromIt) {
    EjectGate held;
    gate = &held;
    commands.cards[QStringLiteral("sdd")].ejects = false;  // the KR43's would be "EjectRefused"
    kr43().ejectMedia2();
    q88().ejectMedia2();  // behind it on the worker; would be ejected, then a status change
    watcher.startWatcher();  // the models are replaced
    held.open();
    finishEjects();
    EXPECT_TRUE(events.isEmpty()) << events.join(QLatin1Char(',')).toStdString();
    EXPECT_EQ(kr43().bsdName(1), QStringLiteral("sdd"));
    EXPECT_EQ(q88().bsdName(1), QStringLiteral("sdb"));
    EXPECT_FALSE(kr43().ejecting(1));
}

} // namespace
