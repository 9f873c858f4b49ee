// The image kivformat examined is the only file it writes: while the tool formats, another
// thread keeps exchanging the image's name with a symbolic link to a file the user did not
// name (renameat2 RENAME_EXCHANGE), so that the name leads to either at any moment of the run.
// Whatever moment each run sees, the other file keeps every byte; the image is formatted in
// the rounds the exchange leaves alone long enough.
#include "engine/support/DeviceTestSupport.h"
#include "engine/support/FatImageSupport.h"
#include "engine/support/KivFormatToolSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using fattest::quote;

constexpr std::uint64_t kRaceImageBytes = 64ull << 20;

// A sparse file of the image's size with a pattern where every format writes (its first
// sectors and the first MiB).
void makeDecoy(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kRaceImageBytes)), 0);
    const std::vector<std::uint8_t> pattern(64 * 1024, 0xD5);
    for (const off_t at : {off_t{0}, off_t{1} << 20, static_cast<off_t>(kRaceImageBytes) - 65536})
        ASSERT_EQ(::pwrite(fd, pattern.data(), pattern.size(), at), static_cast<ssize_t>(pattern.size()));
    ::close(fd);
}

TEST(KivFormatTargetRaceTest, AnImageSwappedForALinkDuringTheRunIsNeverWrittenThrough) {
    devtest::TempDir dir;
    const std::string image = dir / "target.img";
    const std::string link = dir / "link";
    const std::string decoy = dir / "decoy.img";
    makeDecoy(decoy);
    if (::testing::Test::HasFatalFailure()) return;
    ASSERT_EQ(::symlink(decoy.c_str(), link.c_str()), 0);
    const fattest::ToolResult first = fattest::run(tooltest::kivformat("fat32 " + quote(image) + " --size 64M"));
    ASSERT_EQ(first.rc, 0) << first.output;
    const std::string decoyBefore = tooltest::digest(decoy);

    // Exchanges the two names at random short intervals while the tool runs.
    std::atomic<bool> stop{false};
    std::atomic<unsigned> exchanges{0};
    std::thread swapper;
    // Stopped and joined on every way out of the test, a failed assertion's too.
    struct Joiner {
        std::atomic<bool>& stop;
        std::thread& thread;
        ~Joiner() {
            stop = true;
            if (thread.joinable()) thread.join();
        }
    } joiner{stop, swapper};
    swapper = std::thread([&] {
        std::mt19937 random(20261214);
        while (!stop.load()) {
            if (::renameat2(AT_FDCWD, image.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) == 0) ++exchanges;
            // Mostly quick exchanges, now and then a pause long enough for a whole run.
            const auto pause = random() % 6 == 0 ? std::chrono::microseconds(random() % 400000)
                                                 : std::chrono::microseconds(random() % 3000);
            std::this_thread::sleep_for(pause);
        }
    });
    const std::vector<std::string> formats = {"fat32 T --size 64M --force", "disk T --fs exfat --size 64M --force",
                                              "hfsplus T --size 64M --force", "exfat T --size 64M --volume --force"};
    int formatted = 0;
    int refused = 0;
    constexpr int kRounds = 24;
    for (int round = 0; round < kRounds; ++round) {
        std::string arguments = formats[static_cast<std::size_t>(round) % formats.size()];
        arguments.replace(arguments.find('T'), 1, quote(image));
        const fattest::ToolResult r = fattest::run("timeout 60 " + tooltest::kivformat(arguments));
        SCOPED_TRACE(arguments + ": " + r.output);
        ASSERT_NE(r.rc, 124) << "the run did not end";
        ASSERT_TRUE(r.rc == 0 || r.rc == 1 || r.rc == 2) << "status " << r.rc;
        (r.rc == 0 ? formatted : refused) += 1;
        ASSERT_EQ(tooltest::digest(decoy), decoyBefore) << "the file behind the link was written";
    }
    stop = true;
    swapper.join();
    struct stat st {};
    ASSERT_EQ(::lstat(link.c_str(), &st), 0);
    if (!S_ISLNK(st.st_mode)) {
        ASSERT_EQ(::renameat2(AT_FDCWD, image.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE), 0);
    }
    ASSERT_EQ(::lstat(decoy.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, static_cast<off_t>(kRaceImageBytes)) << "the file behind the link was resized";
    EXPECT_GT(exchanges.load(), 0u);
    std::printf("%d of %d runs formatted the image, %d refused or stopped; %u exchanges\n", formatted, kRounds, refused,
                exchanges.load());
}

}  // namespace
