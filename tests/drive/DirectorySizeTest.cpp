// The size of a folder tree: regular files only, links not followed, no working-directory change.
#include "drive/MSDirectorySize.h"

#include "platform/support/SimTestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The stream is a temporary and closes before the function returns, so the size is final when the
// walk starts. The parent folder has to exist.
void WriteFile(const std::string& path, std::size_t bytes) {
    std::ofstream(path, std::ios::binary) << std::string(bytes, 'x');
}

TEST(DirectorySizeTest, CountsRegularFilesBelowTheFolderOnly) {
    platformtest::TempDir dir;
    const std::string root = dir.file("root");
    fs::create_directories(root + "/a/b/c");
    fs::create_directories(root + "/empty");
    WriteFile(root + "/top.bin", 10);
    WriteFile(root + "/a/one.bin", 200);
    WriteFile(root + "/a/b/c/deep.bin", 3000);
    WriteFile(root + "/a/b/zero.bin", 0);
    // Outside the root, reached only through links: counts nothing.
    WriteFile(dir.file("outside.bin"), 40000);
    fs::create_directories(dir.file("outsideFolder"));
    WriteFile(dir.file("outsideFolder/big.bin"), 500000);
    fs::create_symlink(dir.file("outside.bin"), root + "/link.bin");
    fs::create_symlink(dir.file("outsideFolder"), root + "/a/linkedFolder");
    // This link leads back to a folder above it; a walk that followed it would go round in
    // circles.
    fs::create_symlink(root + "/a", root + "/a/b/loop");
    // A second hard link counts again, as every regular file entry does.
    fs::create_hard_link(root + "/top.bin", root + "/a/hard.bin");

    const fs::path before = fs::current_path();
    // The sum is 3220: top.bin adds its 10 bytes under both of its names, and zero.bin adds
    // nothing.
    EXPECT_EQ(HXB::DirectorySize(root.c_str()), std::optional<std::uint64_t>(10 + 200 + 3000 + 10));
    EXPECT_EQ(fs::current_path(), before);
    // An empty folder has the size 0, which is a result and differs from the missing value that a
    // failure gives.
    EXPECT_EQ(HXB::DirectorySize((root + "/empty").c_str()), std::optional<std::uint64_t>(0));

    EXPECT_EQ(HXB::DirectorySize(nullptr), std::nullopt);
    EXPECT_EQ(HXB::DirectorySize(dir.file("missing").c_str()), std::nullopt);
    // A regular file is refused as a root rather than answered with its 10 bytes.
    EXPECT_EQ(HXB::DirectorySize((root + "/top.bin").c_str()), std::nullopt);
}

TEST(DirectorySizeTest, WalksSideBySideWithoutChangingTheWorkingDirectory) {
    platformtest::TempDir dir;
    const std::string root = dir.file("root");
    for (int i = 0; i < 20; ++i) {
        const std::string folder = root + "/f" + std::to_string(i) + "/g";
        fs::create_directories(folder);
        WriteFile(folder + "/data.bin", 100);
    }
    const fs::path before = fs::current_path();
    // Taken before the threads start and compared after they are joined, so a descriptor left open
    // by any of the 160 walks shows.
    const int fdsBefore = platformtest::openFdCount();

    // Sized in advance, with one slot for each thread, so the threads write without a lock.
    std::vector<std::optional<std::uint64_t>> results(8);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < results.size(); ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 20; ++round) results[t] = HXB::DirectorySize(root.c_str());
        });
    }
    for (std::thread& t : threads) t.join();

    // 20 folders with 100 bytes each give 2000; each slot holds the result of its thread's last
    // round.
    for (const auto& r : results) EXPECT_EQ(r, std::optional<std::uint64_t>(2000));
    EXPECT_EQ(fs::current_path(), before);
    EXPECT_EQ(platformtest::openFdCount(), fdsBefore);
}

}  // namespace
