// Card creation's wait for an entry to appear: it follows the device tree's attach
// notifications within its 10 s bound, instead of sleeping between looks.
#include "model/cards/CardCommandMedia.h"

#include "platform/Clock.h"
#include "platform/DeviceTree.h"
#include "platform/Machine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

// Makes retryLookup callable from the tests as a static function, without building a card object.
struct LookupProbe : CardCommandMedia {
    using CardCommandMedia::retryLookup;
};

constexpr char kLateName[] = "LookupWaitLateEntry";

// Returns a null entry while nothing matches, which keeps retryLookup waiting; looks, when given,
// counts the calls.
platform::DeviceEntry findLate(std::atomic<int>* looks = nullptr) {
    if (looks) ++*looks;
    std::vector<platform::DeviceEntry> found;
    platform::deviceTree().matching(platform::EntryMatch::byName(kLateName), found);
    return found.empty() ? platform::DeviceEntry{} : found.front();
}

TEST(CardLookupWaitTest, AnEntryAttachedByAnotherThreadIsFoundAsItArrives) {
    auto& tree = platform::deviceTree();
    // The tree outlives each test, and a leftover entry would end the wait at the first look.
    ASSERT_FALSE(findLate());
    std::thread attacher([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        tree.attach({}, platform::EntrySpec{kLateName, "late", {"IOService"}, {}, {}});
    });
    const auto start = std::chrono::steady_clock::now();
    const platform::DeviceEntry found = LookupProbe::retryLookup([] { return findLate(); });
    const auto waited = std::chrono::steady_clock::now() - start;
    // Joined before the assertion, which may return early: destroying a thread that is still
    // joinable terminates the process.
    attacher.join();
    ASSERT_TRUE(found);
    // Below the 150 ms delay because timing starts only after the thread does.
    EXPECT_GE(waited, std::chrono::milliseconds(100));
    EXPECT_LT(waited, std::chrono::seconds(2)) << "woken by the attach, not by a 1 s poll or the bound";
    tree.detach(found);
}

TEST(CardLookupWaitTest, NothingAppearingAnswersNullAtTheBoundWithoutSleeping) {
    platform::ManualClock clock;
    platform::ScopedClock installed(clock);
    std::atomic<int> looks{0};
    const auto realStart = std::chrono::steady_clock::now();
    EXPECT_FALSE(LookupProbe::retryLookup([&] { return findLate(&looks); }));
    // The ten seconds pass on the manual clock alone; the real-time check below confirms that
    // nothing truly slept.
    EXPECT_EQ(clock.slept(), std::chrono::seconds(10));
    EXPECT_EQ(looks.load(), 2) << "once at once, once at the bound";
    EXPECT_LT(std::chrono::steady_clock::now() - realStart, std::chrono::seconds(2));
}

} // namespace
