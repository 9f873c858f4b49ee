// Cancel racing the end of a storage format: exactly one result, and the engine's callback is
// never used after the format released it. scripts/test.sh also runs these under
// ThreadSanitizer (test_storage_format_race).
#include "model/support/StorageFormatSupport.h"

#include <gtest/gtest.h>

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

} // namespace
