// The device watcher's workers on the default lab: every card is announced before any wait on
// the process clock (its volume is read behind), and the volumes follow once the clock may go
// on. The clock here holds every sleep of another thread until the test opens it, so nothing
// that depends on a wait can reach the announcements.
#include "model/support/WatcherSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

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
    std::filesystem::copy_file(std::filesystem::path(ORLUNE_SOURCE_DIR) / "resources/lab-old-pcie-driver/lab.json",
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

// A clock on real time whose sleeps on other threads than its maker's last a tenth of what is
// asked (a card's 31 volume looks take about 1.5 s); a sleep on the maker's thread passes at once.
class TenthClock final : public platform::Clock {
public:
    std::chrono::steady_clock::time_point now() const override { return std::chrono::steady_clock::now(); }
    std::chrono::system_clock::time_point wallNow() const override { return std::chrono::system_clock::now(); }
    void sleepFor(std::chrono::nanoseconds d) override {
        if (std::this_thread::get_id() == m_maker) return;
        ++m_workerSleeps;
        std::this_thread::sleep_for(d / 10);
    }
    int workerSleeps() const { return m_workerSleeps.load(); }

private:
    const std::thread::id m_maker = std::this_thread::get_id();
    std::atomic<int> m_workerSleeps{0};
};

// A watcher destroyed while its volume reader is in a card's looks: the read ends at its next
// pause instead of running its 15 s, no look follows, and what the reader posted before it
// stopped finds the watcher gone (nothing told, nothing touched).
TEST(DeviceWatcherWorkerTest, DestroyedWhileVolumesAreReadStopsTheLooksAndTellsNothing) {
    platformtest::TempDir dir;
    std::filesystem::copy_file(std::filesystem::path(ORLUNE_SOURCE_DIR) / "resources/lab-old-pcie-driver/lab.json",
                               dir.file("lab.json"));
    const auto lab = platform::sim::Lab::load(dir.path());
    platform::ScopedMachine machine(lab->machine());
    TenthClock clock;
    platform::ScopedClock clockScope(clock);
    platform::QueueDispatcher dispatcher;
    NotificationCenter center;
    RecordingObserver observer(center);
    modeltest::RecordingPresenter presenter;
    ScopedAlertPresenter presenterScope(presenter);
    modeltest::LogCapture log;

    auto watcher = std::make_unique<DeviceWatcher>(lab->machine().deviceTree(), dispatcher,
                                                   DeviceClasses::standard(), center);
    bool built = false;
    ASSERT_TRUE(watcher->startWatcher());
    watcher->whenBuilt([&] { built = true; });
    const auto bound = std::chrono::steady_clock::now() + 1min;
    while (!built && std::chrono::steady_clock::now() < bound) {
        if (dispatcher.drain() == 0) std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(built);
    const std::size_t reading = watcher->pendingVolumeReads();
    ASSERT_GE(reading, 2U) << "every seated card's volume is being read";
    const auto posts = observer.posts;
    // In the first card's looks.
    while (clock.workerSleeps() == 0 && std::chrono::steady_clock::now() < bound) std::this_thread::sleep_for(1ms);
    ASSERT_GT(clock.workerSleeps(), 0);

    const auto before = std::chrono::steady_clock::now();
    watcher.reset();
    const auto took = std::chrono::steady_clock::now() - before;
    // Reading on, the first card alone would take 1.5 s, every card more than 3 s.
    EXPECT_LT(took, 1s);
    const int sleeps = clock.workerSleeps();
    EXPECT_LT(sleeps, 31 * static_cast<int>(reading));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(clock.workerSleeps(), sleeps) << "a look after the watcher went";
    dispatcher.drain();
    EXPECT_TRUE(observer.volumes.empty());
    EXPECT_EQ(observer.posts, posts);
}

// A watcher destroyed while its builder makes a card: the destruction waits for that card, which
// is then neither listed nor told of; it is dropped on the main loop with what the builder posted
// (never on the builder, which has handed it over).
TEST(DeviceWatcherWorkerTest, DestroyedWhileACardIsMadeDropsItOnTheMainLoop) {
    watchertest::WatcherLab w({.readers = watchertest::readerJson("kr42", "MOLA-KR42", "KR42000001", "2.12", true,
                                                                   {"", "", ""})});
    std::mutex mutex;
    std::condition_variable changed;
    bool making = false, release = false;
    std::vector<std::thread::id> droppedOn;
    DeviceClasses classes = DeviceClasses::standard();
    auto create = classes.kr42.createCard;
    classes.kr42.createCard = [&, create](const platform::DeviceEntry& entry) -> std::shared_ptr<WqMedia> {
        auto made = create(entry);
        std::unique_lock<std::mutex> lock(mutex);
        making = true;
        changed.notify_all();
        changed.wait_for(lock, 1min, [&] { return release; });
        if (!made) return nullptr;
        WqMedia* card = made.get();
        // The card itself goes with its last owner, on that owner's thread.
        return std::shared_ptr<WqMedia>(card, [&, made](WqMedia*) mutable {
            {
                std::lock_guard<std::mutex> held(mutex);
                droppedOn.push_back(std::this_thread::get_id());
            }
            made.reset();
        });
    };
    w.watcher = std::make_unique<DeviceWatcher>(w.tree(), w.dispatcher, classes, w.center);
    ASSERT_TRUE(w.watcher->startWatcher());
    w.drain();
    w.lab->insertCard("c1", "kr42", 0);
    w.dispatcher.drain();  // the first match: the pass goes to the builder
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 1min, [&] { return making; }));
    }
    std::thread releaser([&] {
        std::this_thread::sleep_for(100ms);
        std::lock_guard<std::mutex> lock(mutex);
        release = true;
        changed.notify_all();
    });
    w.watcher.reset();
    releaser.join();
    {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_TRUE(droppedOn.empty()) << "the card went on the builder";
    }
    w.dispatcher.drain();
    EXPECT_TRUE(w.observer.posts.empty());
    EXPECT_TRUE(w.observer.volumes.empty());
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(droppedOn, std::vector<std::thread::id>{std::this_thread::get_id()});
}

}  // namespace
