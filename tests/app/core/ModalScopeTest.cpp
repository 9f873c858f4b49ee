#include "app/core/ModalScope.h"

#include "app/support/AppTestSupport.h"

#include "model/alerts/AppAlert.h"
#include "model/base/NotificationCenter.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <thread>

namespace {

class ModalScopeTest : public ::testing::Test {
protected:
    void SetUp() override { apptest::ensureApplication(); }

    ModalScopeDispatcher dispatcher;
    NotificationCenter center;
    QStringList handled;

    // Observes name; the handler records the name with the serial read at post time.
    std::unique_ptr<NotificationCenter::Observer> observe(const QString& name) {
        return dispatcher.observe(center, name, nullptr, [this](const DeviceNotification& note) {
            const QString serial = note.object ? *static_cast<const QString*>(note.object) : QStringLiteral("-");
            return std::function<void()>([this, n = note.name, serial] { handled.append(n + QLatin1Char(':') + serial); });
        });
    }
};

TEST_F(ModalScopeTest, WithoutAScopeAPostIsHandledAtOnce) {
    const auto insert = observe(QStringLiteral("Kiv_Insert"));
    const QString serial = QStringLiteral("S1");
    center.post(QStringLiteral("Kiv_Insert"), &serial);
    EXPECT_EQ(handled, QStringList{QStringLiteral("Kiv_Insert:S1")});
    center.post(QStringLiteral("Kiv_Remove"));  // not observed
    EXPECT_EQ(handled.size(), 1);
}

TEST_F(ModalScopeTest, PostsDuringAScopeWaitForItToCloseAndComeInOrder) {
    const auto insert = observe(QStringLiteral("Kiv_Insert"));
    const auto remove = observe(QStringLiteral("Kiv_Remove"));
    {
        ModalScope scope(dispatcher);
        {
            // The object lives only for its post: what the handler needs is read at post time.
            const QString serial = QStringLiteral("A");
            center.post(QStringLiteral("Kiv_Insert"), &serial);
        }
        center.post(QStringLiteral("Kiv_Remove"));
        const QString b = QStringLiteral("B");
        center.post(QStringLiteral("Kiv_Insert"), &b);
        apptest::drainEvents();  // the modal loop runs events: still held
        EXPECT_TRUE(handled.isEmpty());
        EXPECT_EQ(dispatcher.held(), 3u);
    }
    // The code that ran the modal loop finishes first: the release waits for the event loop.
    EXPECT_TRUE(handled.isEmpty());
    apptest::drainEvents();
    EXPECT_EQ(handled, (QStringList{QStringLiteral("Kiv_Insert:A"), QStringLiteral("Kiv_Remove:-"),
                                    QStringLiteral("Kiv_Insert:B")}));
    // A post after the release, with nothing held, is handled at once again.
    center.post(QStringLiteral("Kiv_Remove"));
    EXPECT_EQ(handled.size(), 4);
}

TEST_F(ModalScopeTest, NestedScopesReleaseOnlyWhenTheOutermostCloses) {
    const auto note = observe(QString());  // every name
    {
        ModalScope outer(dispatcher);
        center.post(QStringLiteral("one"));
        {
            ModalScope inner(dispatcher);  // an alert over a dialog
            center.post(QStringLiteral("two"));
            EXPECT_EQ(dispatcher.depth(), 2);
        }
        apptest::drainEvents();
        EXPECT_TRUE(handled.isEmpty());
        center.post(QStringLiteral("three"));
    }
    // A post between the close and the release queues behind what is held.
    center.post(QStringLiteral("four"));
    EXPECT_TRUE(handled.isEmpty());
    apptest::drainEvents();
    EXPECT_EQ(handled, (QStringList{QStringLiteral("one:-"), QStringLiteral("two:-"), QStringLiteral("three:-"),
                                    QStringLiteral("four:-")}));
}

TEST_F(ModalScopeTest, AHandlerThatOpensAModalLoopHoldsTheRestUntilItCloses) {
    QStringList order;
    dispatcher.deliver([&] { order.append(QStringLiteral("first")); });
    {
        ModalScope scope(dispatcher);
        dispatcher.deliver([&] {
            order.append(QStringLiteral("opens alert"));
            ModalScope alert(dispatcher);  // the handler's own alert; its loop runs events
            apptest::drainEvents();
            order.append(QStringLiteral("alert closed"));
        });
        dispatcher.deliver([&] { order.append(QStringLiteral("after")); });
    }
    apptest::drainEvents();
    EXPECT_EQ(order, (QStringList{QStringLiteral("first"), QStringLiteral("opens alert"), QStringLiteral("alert closed"),
                                  QStringLiteral("after")}));
    EXPECT_EQ(dispatcher.held(), 0u);
}

TEST_F(ModalScopeTest, PostsFromAnotherThreadArriveOnTheOwningThreadInOrder) {
    const auto note = observe(QString());
    std::thread::id handlerThread;
    const auto marker = dispatcher.observe(center, QStringLiteral("last"), nullptr, [&](const DeviceNotification&) {
        return std::function<void()>([&] { handlerThread = std::this_thread::get_id(); });
    });
    std::optional<ModalScope> scope(std::in_place, dispatcher);
    std::thread worker([&] {
        for (int i = 0; i < 50; ++i) center.post(QString::number(i));
        center.post(QStringLiteral("last"));
    });
    worker.join();
    apptest::drainEvents();
    EXPECT_TRUE(handled.isEmpty());
    EXPECT_EQ(dispatcher.held(), 52u);  // the observer of every name and the marker
    scope.reset();
    apptest::drainEvents();
    QStringList expected;
    for (int i = 0; i < 50; ++i) expected.append(QString::number(i) + QStringLiteral(":-"));
    expected.append(QStringLiteral("last:-"));
    EXPECT_EQ(handled, expected);
    EXPECT_EQ(handlerThread, std::this_thread::get_id());
}

TEST_F(ModalScopeTest, AThrowingHandlerIsLoggedAndTheNextStillRuns) {
    bool second = false;
    {
        ModalScope scope(dispatcher);
        dispatcher.deliver([] { throw std::runtime_error("broken handler"); });
        dispatcher.deliver([&] { second = true; });
    }
    apptest::drainEvents();
    EXPECT_TRUE(second);
}

} // namespace
