// Delegate calls of a worker reach the context object's thread in order, without making the
// worker wait, and are dropped once the context is gone.
#include "model/dispatch/MainThreadDelegate.h"

#include <QCoreApplication>
#include <QObject>

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

namespace {

struct RecordingDelegate final : DeviceAbstractDelegate, StorageFormatDelegate {
    std::vector<QString> calls;
    std::vector<std::thread::id> threads;
    void note(QString call) {
        calls.push_back(std::move(call));
        threads.push_back(std::this_thread::get_id());
    }
    void FormatInProgress(int increment) override { note(QStringLiteral("format+%1").arg(increment)); }
    void FormatDidFinished(const QString& result) override { note(QStringLiteral("format=") + result); }
    void UpdateInProgress(int increment) override { note(QStringLiteral("update+%1").arg(increment)); }
    void UpdateDidFinished(const QString& result) override { note(QStringLiteral("update=") + result); }
    void NotifyProgress(int percent) override { note(QStringLiteral("storage %1%").arg(percent)); }
    void FormatDidFinished(int result) override { note(QStringLiteral("storage=%1").arg(result)); }
};

class MainThreadDelegateTest : public ::testing::Test {
protected:
    int argc = 1;
    char name[8] = "test";
    char* argv[2] = {name, nullptr};
    QCoreApplication app{argc, argv};
};

TEST_F(MainThreadDelegateTest, WorkerCallsArriveInOrderOnTheContextThreadWithoutWaiting) {
    QObject context;
    RecordingDelegate target;
    MainThreadDeviceDelegate device(&context, &target);
    MainThreadStorageFormatDelegate storage(&context, &target);

    // The main thread handles no events while the worker runs: had any call waited for it,
    // join would never return.
    std::thread worker([&] {
        device.FormatInProgress(40);
        device.FormatInProgress(50);
        device.FormatDidFinished(QStringLiteral("13"));
        device.UpdateInProgress(5);
        device.UpdateDidFinished(QStringLiteral("02"));
        storage.NotifyProgress(37);
        storage.FormatDidFinished(9);
    });
    worker.join();
    EXPECT_TRUE(target.calls.empty());

    QCoreApplication::processEvents();
    const std::vector<QString> expected{QStringLiteral("format+40"), QStringLiteral("format+50"),
                                        QStringLiteral("format=13"), QStringLiteral("update+5"),
                                        QStringLiteral("update=02"), QStringLiteral("storage 37%"),
                                        QStringLiteral("storage=9")};
    EXPECT_EQ(target.calls, expected);
    for (const auto& id : target.threads) EXPECT_EQ(id, std::this_thread::get_id());
}

TEST_F(MainThreadDelegateTest, CallsStillQueuedWhenTheContextGoesAreDropped) {
    RecordingDelegate target;
    auto context = std::make_unique<QObject>();
    MainThreadDeviceDelegate device(context.get(), &target);
    std::thread([&] { device.FormatDidFinished(QStringLiteral("10")); }).join();
    context.reset();
    QCoreApplication::processEvents();
    EXPECT_TRUE(target.calls.empty());

    // Once gone, later calls are not queued at all.
    device.FormatInProgress(5);
    QCoreApplication::processEvents();
    EXPECT_TRUE(target.calls.empty());
}

// The device tree's dispatcher of the main loop: a post from another thread runs on the making
// thread once its event loop runs, never inline and never on the posting thread; posts run in
// order.
TEST_F(MainThreadDelegateTest, MainLoopDispatcherRunsPostsOnTheMakingThreadsLoop) {
    MainLoopDispatcher dispatcher;
    std::vector<int> ran;
    std::vector<std::thread::id> threads;
    const auto note = [&](int n) {
        return [&ran, &threads, n] {
            ran.push_back(n);
            threads.push_back(std::this_thread::get_id());
        };
    };
    dispatcher.post(note(1));
    EXPECT_TRUE(ran.empty());
    std::thread([&] {
        dispatcher.post(note(2));
        dispatcher.post(note(3));
    }).join();
    EXPECT_TRUE(ran.empty());
    QCoreApplication::processEvents();
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
    for (const auto& id : threads) EXPECT_EQ(id, std::this_thread::get_id());
}

} // namespace
