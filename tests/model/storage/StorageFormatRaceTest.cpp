// Cancel racing the end of a storage format: exactly one result, and the engine's callback is
// never used after the format released it. scripts/test.sh also runs these under
// ThreadSanitizer (test_storage_format_race).
#include "model/support/StorageFormatSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using formattest::FormatLab;
using formattest::RecordingDelegate;
using formattest::RunnerDouble;

constexpr std::uint64_t kMiB = 1ull << 20;

TEST(StorageFormatRaceTest, CancelRacingTheEndOfAnEngineFormat) {
    FormatLab lab;
    lab.addDisk("sdl", 40 * kMiB);
    auto disk = lab.disk("sdl");
    for (int round = 0; round < 4; ++round) {
        RecordingDelegate delegate;
        disk->SetDelegate(&delegate);
        std::thread worker([&] { disk->execFormat(StorageFormatType::FAT32, false); });
        std::this_thread::sleep_for(std::chrono::milliseconds(round * 3));
        disk->Cancel();
        worker.join();
        ASSERT_EQ(delegate.results().size(), 1u);
        EXPECT_TRUE(delegate.results()[0] == 0 || delegate.results()[0] == 9) << delegate.results()[0];
    }
}

TEST(StorageFormatRaceTest, CancelDuringAZeroFillFromAnotherThread) {
    FormatLab lab;
    lab.addDisk("sdk", 16 * kMiB);
    auto disk = lab.disk("sdk", QStringLiteral("QTR-RA"));
    std::shared_ptr<RunnerDouble> runner;
    const auto results = formattest::cancelDuringZeroFill(
        *disk, StorageFormatType::ExFAT,
        [](StorageDisk& d) {
            std::thread canceller([&] { d.Cancel(); });
            canceller.join();
        },
        runner);
    EXPECT_EQ(results, std::vector<int>{0});
}

// A cancel that comes while a format is starting (entered, waiting for the lock the running
// format holds) cancels it as well: its zero-fill stops at once instead of running until a
// second cancel (the RAID drive's zero-fill ends only when cancelled).
TEST(StorageFormatRaceTest, CancelWhileAFormatWaitsForTheLockCancelsItToo) {
    FormatLab lab;
    lab.addDisk("sdm", 16 * kMiB);
    auto disk = lab.disk("sdm", QStringLiteral("QTR-RA"));
    auto runner = std::make_shared<RunnerDouble>();
    runner->longZeroFill = true;
    disk->setFormatRunner(runner);
    RecordingDelegate delegate;
    disk->SetDelegate(&delegate);
    std::thread running([&] { disk->execFormat(StorageFormatType::ExFAT, true); });
    runner->waitForZeroFill();
    std::atomic<bool> startedEnded{false};
    std::thread starting([&] {
        disk->execFormat(StorageFormatType::ExFAT, true);
        startedEnded = true;
    });
    while (disk->formatsStarting() == 0) std::this_thread::yield();
    disk->Cancel();
    running.join();
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!startedEnded && std::chrono::steady_clock::now() < bound)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(startedEnded.load()) << "the format that was starting lost the cancel";
    if (!startedEnded) disk->Cancel();  // lets it end
    starting.join();
    disk->SetDelegate(nullptr);
    EXPECT_EQ(delegate.results().size(), 2u);
    std::size_t zeroFills = 0;
    for (const auto& call : runner->calls()) zeroFills += call.at(0) == "zeroDisk" ? 1u : 0u;
    EXPECT_EQ(zeroFills, 2u);
}

} // namespace
