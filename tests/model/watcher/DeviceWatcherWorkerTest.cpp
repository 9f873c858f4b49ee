// The device watcher's workers on the default lab: every card is announced before any wait on
// the process clock (its volume is read behind), and the volumes follow once the clock may go
// on. The clock here holds every sleep of another thread until the test opens it, so nothing
// that depends on a wait can reach the announcements.
#include "model/support/WatcherSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;
using watchertest::RecordingObserver;

// A manual clock whose sleeps on other threads than its maker's wait until open() (then pass at
// once, advancing the time); a sleep on the maker's thread (the main loop) passes at once and is
// counted: the main loop must never wait.
class GateClock final : public platform::Clock {
public:
    std::chrono::steady_clock::time_point now() const override {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_now;
    }
    std::chrono::system_clock::time_point wallNow() const override {
        std::lock_guard<std::mutex> lock(m_mutex);
        return std::chrono::system_clock::time_point{} +
               std::chrono::duration_cast<std::chrono::system_clock::duration>(m_now.time_since_epoch());
    }
    void sleepFor(std::chrono::nanoseconds d) override {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (std::this_thread::get_id() == m_maker) {
            ++m_mainSleeps;
        } else {
            m_opened.wait(lock, [this] { return m_open; });
        }
        if (d.count() > 0) m_now += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
    }
    void open() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_open = true;
        }
        m_opened.notify_all();
    }
    int mainSleeps() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_mainSleeps;
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_opened;
    const std::thread::id m_maker = std::this_thread::get_id();
    std::chrono::steady_clock::time_point m_now{};
    bool m_open = false;
    int m_mainSleeps = 0;
};

// Opens the gate when it goes (declared after the watcher: before the watcher's workers are
// joined, whatever the test's end).
struct OpenOnExit {
    GateClock& clock;
    ~OpenOnExit() { clock.open(); }
};

TEST(DeviceWatcherWorkerTest, DefaultLabAnnouncesEveryCardBeforeItsVolumeWaits) {
    platformtest::TempDir dir;
    std::filesystem::copy_file(std::filesystem::path(ORLUNE_SOURCE_DIR) / "resources/lab/lab.json",
                               dir.file("lab.json"));
    const auto lab = platform::sim::Lab::load(dir.path());
    platform::ScopedMachine machine(lab->machine());
    GateClock clock;
    platform::ScopedClock clockScope(clock);
    const auto start = clock.now();
    platform::QueueDispatcher dispatcher;
    NotificationCenter center;
    RecordingObserver observer(center);
    std::vector<std::chrono::nanoseconds> insertedAt;
    observer.onPost = [&](const DeviceNotification& n) {
        if (n.name == QLatin1String(kKivInsertNotification)) insertedAt.push_back(clock.now() - start);
    };
    modeltest::RecordingPresenter presenter;
    ScopedAlertPresenter presenterScope(presenter);
    modeltest::LogCapture log;
    std::size_t seated = 0;
    for (const auto& place : lab->places())
        if (place.holder != "pcie") ++seated;
    ASSERT_GE(seated, 2U) << "the default lab seats a card in more than one reader";

    auto watcher = std::make_unique<DeviceWatcher>(lab->machine().deviceTree(), dispatcher,
                                                   DeviceClasses::standard(), center);
    OpenOnExit opener{clock};
    bool built = false;
    ASSERT_TRUE(watcher->startWatcher());
    ASSERT_TRUE(watcher->startStorageWatcher());
    watcher->whenBuilt([&] { built = true; });
    const auto bound = std::chrono::steady_clock::now() + 1min;
    while (!built && std::chrono::steady_clock::now() < bound) {
        if (dispatcher.drain() == 0) std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(built) << "the cards' objects wait on the clock";

    // Every seated card listed and announced (with its reader), at the time the watch started.
    ASSERT_EQ(watcher->getDeviceList().size(), seated);
    ASSERT_EQ(insertedAt.size(), seated);
    for (const auto at : insertedAt) EXPECT_LT(at, 1s);
    EXPECT_EQ(watcher->getAdaptorList().size(), seated);
    EXPECT_EQ(clock.mainSleeps(), 0);
    // The volumes are being read behind: unknown so far.
    EXPECT_EQ(watcher->pendingVolumeReads(), seated);
    EXPECT_TRUE(observer.volumes.empty());
    for (const auto& card : watcher->getDeviceList()) EXPECT_EQ(card->FileSystem(), QString());

    // Once the clock may go on, each blank card's volume is looked for 15 s and told of.
    clock.open();
    watchertest::settle(dispatcher, watcher.get());
    std::vector<const void*> cards;
    for (const auto& card : watcher->getDeviceList()) {
        cards.push_back(card.get());
        EXPECT_EQ(card->FileSystem(), QStringLiteral("-"));
    }
    EXPECT_EQ(observer.volumes, cards);
    EXPECT_GE(clock.now() - start, 15s * seated);
    EXPECT_EQ(clock.mainSleeps(), 0);
}

}  // namespace
