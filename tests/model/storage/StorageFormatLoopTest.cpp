// Storage formats on a loop device with the linux backend: the engine and the machine's runner
// on a real block device, judged by sfdisk, blkid and fsck.
#include "model/support/StorageFormatSupport.h"

#include "backend/Backend.h"
#include "platform/support/TreeTestSupport.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

using formattest::expectFileSystem;
using formattest::RecordingDelegate;

constexpr std::uint64_t kMiB = 1ull << 20;

// What sfdisk reports for a disk. Starts and sizes are in the disk's own logical sectors, so on a
// disk of 4096-byte blocks 256 units make one MiB, against 2048 units at 512 bytes.
struct Listed {
    std::string label;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> partitions;  // start, size in sectors
};

// Reads the JSON of sfdisk by plain text search, without a parser. The offsets added to each hit
// are the lengths of the searched keys: 10 for the label key up to its opening quote, 8 for the
// start key, 7 for the size key. A node without a table gives an empty label and no partitions.
Listed listTable(const std::string& node) {
    Listed out;
    const auto r = looptest::run(looptest::tool("sfdisk") + " -J " + looptest::quote(node));
    const auto l = r.output.find("\"label\": \"");
    if (l != std::string::npos) out.label = r.output.substr(l + 10, r.output.find('"', l + 10) - l - 10);
    for (auto at = r.output.find("\"start\":"); at != std::string::npos; at = r.output.find("\"start\":", at + 1)) {
        // The size is looked for from its own start key onwards, which pairs the two numbers of
        // one partition. stoull skips the blanks before a number and stops at the comma after it.
        const auto sizeAt = r.output.find("\"size\":", at);
        out.partitions.emplace_back(std::stoull(r.output.substr(at + 8)), std::stoull(r.output.substr(sizeAt + 7)));
    }
    return out;
}

// Keeps a linux machine installed while a test runs. The tests format a loop device through
// StorageDisk or StorageVolume, then ask the system's own tools what is on it, so the code under
// test does not confirm its own result.
class StorageFormatLoopTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running, so on a system without these
        // tools the machine is never made.
        if (const auto missing =
                looptest::missingTool({"sfdisk", "blkid", "fsck.fat", "fsck.exfat", "partx", "losetup"}))
            GTEST_SKIP() << *missing;
        m_machine = backend::makeMachine("linux");
        ASSERT_NE(m_machine, nullptr);
        m_installed = std::make_unique<platform::ScopedMachine>(*m_machine);
    }

    // A loop device of sizeBytes holding the table script wrote, its partitions known to the kernel.
    std::unique_ptr<looptest::LoopDevice> attach(std::uint64_t sizeBytes, const std::string& script) {
        auto loop = std::make_unique<looptest::LoopDevice>(m_dir.file("disk.img"), sizeBytes);
        // An unattached loop is handed back as it is: the caller has to check attached() first and
        // skip with the reason the loop gives.
        if (!loop->attached()) return loop;
        const auto r = looptest::run("printf '%s' " + looptest::quote(script) + " | " + looptest::tool("sfdisk") +
                                     " -q " + looptest::quote(loop->node()));
        // EXPECT rather than ASSERT, because a fatal assertion returns without a value and does
        // not compile in a function that returns one. A failed sfdisk is recorded, and the loop is
        // still returned.
        EXPECT_EQ(r.rc, 0) << r.output;
        (void)looptest::run(looptest::tool("partx") + " -u " + looptest::quote(loop->node()));
        return loop;
    }

    // Members are destroyed in reverse order, so the installation ends before the machine it
    // refers to goes, and the folder with the disk images goes last. Keep this order.
    platformtest::TempDir m_dir;
    std::unique_ptr<platform::Machine> m_machine;
    std::unique_ptr<platform::ScopedMachine> m_installed;
};

TEST_F(StorageFormatLoopTest, WholeDiskFat32AndExFat) {
    for (const StorageFormatType type : {StorageFormatType::FAT32, StorageFormatType::ExFAT}) {
        // The disk starts out with a GPT of one partition, so the format has to replace a table of
        // another kind and not just fill a blank disk.
        auto loop = attach(96 * kMiB, "label: gpt\n,,L\n");
        if (!loop->attached()) GTEST_SKIP() << loop->skipReason();
        // The entry is empty and names no device, so the node, the product and the label are given
        // by the setters.
        auto disk = std::make_shared<StorageDisk>(platform::DeviceEntry());
        disk->setDevicePath(QString::fromStdString(loop->node()));
        disk->setProductID(QStringLiteral("QTR-HD"));
        disk->setVolumeLabel(QStringLiteral("Loop"));
        RecordingDelegate delegate;
        disk->SetDelegate(&delegate);
        disk->execFormat(type, false);
        // The delegate must have received exactly one result, and it must be 0. A second report
        // would fail here as well as an error value.
        ASSERT_EQ(delegate.results(), std::vector<int>{0});

        (void)looptest::run(looptest::tool("partx") + " -u " + looptest::quote(loop->node()));
        const Listed table = listTable(loop->node());
        EXPECT_EQ(table.label, "dos");
        ASSERT_EQ(table.partitions.size(), 1u);
        // With -p blkid probes the device itself and does not answer from its cache. GPT keeps a
        // second header at the end of the disk, so a new MBR written at the start would not by
        // itself remove every trace of the old table.
        const auto blkid = looptest::run(looptest::tool("blkid") + " -p -o export " + looptest::quote(loop->node()));
        EXPECT_EQ(blkid.output.find("gpt"), std::string::npos) << blkid.output;
        const bool fat = type == StorageFormatType::FAT32;
        // The FAT label is expected in capitals, while exFAT keeps the case as it was set.
        expectFileSystem(loop->partition(1), fat ? "vfat" : "exfat", fat ? "LOOP" : "Loop");
    }
}

// A disk of 4096-byte logical blocks: the file system counts in the disk's own sectors.
TEST_F(StorageFormatLoopTest, WholeDiskOfFourKibibyteBlocks) {
    for (const StorageFormatType type : {StorageFormatType::FAT32, StorageFormatType::ExFAT}) {
        // FAT32 needs 65525 clusters: 256 MiB of 4096-byte sectors at least.
        looptest::LoopDevice loop(m_dir.file("4kn.img"), 320 * kMiB, 4096);
        if (!loop.attached()) GTEST_SKIP() << loop.skipReason();
        auto disk = std::make_shared<StorageDisk>(platform::DeviceEntry());
        disk->setDevicePath(QString::fromStdString(loop.node()));
        disk->setProductID(QStringLiteral("QTR-HD"));
        disk->setVolumeLabel(QStringLiteral("Blocks"));
        RecordingDelegate delegate;
        disk->SetDelegate(&delegate);
        disk->execFormat(type, false);
        ASSERT_EQ(delegate.results(), std::vector<int>{0});
        (void)looptest::run(looptest::tool("partx") + " -u " + looptest::quote(loop.node()));
        const Listed table = listTable(loop.node());
        EXPECT_EQ(table.label, "dos");
        ASSERT_EQ(table.partitions.size(), 1u);
        // The end of the partition must lie within 320 MiB / 4096 = 81920 sectors. A table counted
        // in 512-byte sectors could run up to 655360 and would fail here.
        EXPECT_LE(table.partitions[0].first + table.partitions[0].second, 320 * kMiB / 4096);
        const bool fat = type == StorageFormatType::FAT32;
        expectFileSystem(loop.partition(1), fat ? "vfat" : "exfat", fat ? "BLOCKS" : "Blocks");
    }
}

TEST_F(StorageFormatLoopTest, ExFatVolumeAndRaidTable) {
    // The first partition takes 131072 sectors of 512 bytes, 64 MiB, from 1 MiB to 65 MiB. The
    // second is given no start or size and takes the space after it.
    auto loop = attach(160 * kMiB, "label: dos\nstart=2048,size=131072,type=c\n,,83\n");
    if (!loop->attached()) GTEST_SKIP() << loop->skipReason();
    // Covers the 95 MiB from 65 MiB to the end of the 160 MiB image, which is everything behind
    // the first partition. The same hash after the volume format shows that nothing was written
    // past the partition's end.
    const std::string other = formattest::sha(loop->image(), 65 * kMiB, 95 * kMiB);
    StorageVolume volume;
    volume.setDevicePath(QString::fromStdString(loop->partition(1)));
    volume.setDiskDevicePath(QString::fromStdString(loop->node()));
    volume.setVolumeLabel(QStringLiteral("Take2"));
    RecordingDelegate delegate;
    volume.SetDelegate(&delegate);
    volume.execFormat(StorageFormatType::ExFAT, true);
    ASSERT_EQ(delegate.results(), std::vector<int>{0});
    expectFileSystem(loop->partition(1), "exfat", "Take2");
    EXPECT_EQ(formattest::sha(loop->image(), 65 * kMiB, 95 * kMiB), other);

    // The RAID drive's table and exFAT through the machine's runner (sfdisk on the node, the
    // kernel told of the new table).
    auto disk = std::make_shared<StorageDisk>(platform::DeviceEntry());
    disk->setDevicePath(QString::fromStdString(loop->node()));
    disk->setProductID(QStringLiteral("QTR-RA"));
    // No volume label is set on this disk, which is why the file system is expected under the name
    // "Untitled" below.
    RecordingDelegate diskDelegate;
    disk->SetDelegate(&diskDelegate);
    disk->execFormat(StorageFormatType::ExFAT, false);
    ASSERT_EQ(diskDelegate.results(), std::vector<int>{0});
    const Listed table = listTable(loop->node());
    EXPECT_EQ(table.label, "dos");
    // The two partitions from before are gone: the disk format lays out the whole disk anew,
    // unlike the volume format above.
    ASSERT_EQ(table.partitions.size(), 1u);
    expectFileSystem(loop->partition(1), "exfat", "Untitled");
}

// A FAT32 volume format of the second partition of an MBR disk, with 512- and 4096-byte
// logical blocks: the volume is the one the system's tree names (its "Partition ID"), its
// bounds those of the partition node, and the first partition is left as it was.
TEST_F(StorageFormatLoopTest, Fat32VolumeOnItsPartitionOnly) {
    for (const std::uint32_t block : {512u, 4096u}) {
        SCOPED_TRACE(block);
        // Sectors in one MiB: 2048 for 512-byte blocks, 256 for 4096-byte blocks. The second
        // partition thus starts at 321 MiB, at sector 657408 or 82176, and both layouts cover the
        // same bytes.
        const std::uint64_t perMiB = kMiB / block;
        // 320 MiB partitions: FAT32 needs 65525 clusters, 256 MiB of 4096-byte sectors.
        constexpr std::uint64_t kPart = 320;
        auto loop = std::make_unique<looptest::LoopDevice>(m_dir.file("volume.img"), (2 * kPart + 8) * kMiB, block);
        if (!loop->attached()) GTEST_SKIP() << loop->skipReason();
        const std::string script = "label: dos\nstart=" + std::to_string(perMiB) + ",size=" +
                                   std::to_string(kPart * perMiB) + ",type=83\nstart=" +
                                   std::to_string((kPart + 1) * perMiB) + ",size=" + std::to_string(kPart * perMiB) +
                                   ",type=83\n";
        const auto r = looptest::run("printf '%s' " + looptest::quote(script) + " | " + looptest::tool("sfdisk") +
                                     " -q " + looptest::quote(loop->node()));
        ASSERT_EQ(r.rc, 0) << r.output;
        (void)looptest::run(looptest::tool("partx") + " -u " + looptest::quote(loop->node()));
        // The first partition's 320 MiB from 1 MiB on, ending exactly where the second begins, so
        // a write that starts too early changes the hash.
        const std::string first = formattest::sha(loop->image(), kMiB, kPart * kMiB);

        // The machine reads the tree now that the partitions are there.
        auto machine = backend::makeMachine("linux");
        ASSERT_NE(machine, nullptr);
        // Takes the place of the fixture's machine for this pass. It is declared after the machine
        // it refers to, and so ends before it.
        platform::ScopedMachine installed(*machine);
        // Cuts the node path down to its last part, the name by which the tree is searched:
        // "/dev/loop0p2" becomes "loop0p2".
        const std::string bsd = loop->partition(2).substr(loop->partition(2).rfind('/') + 1);
        const platform::DeviceEntry entry = platformtest::mediaEntry(bsd);
        ASSERT_TRUE(entry) << bsd;
        const auto volume = StorageVolume::initWithVolume(entry);
        ASSERT_EQ(volume->getPartitionID(), 2);
        volume->setDevicePath(QString::fromStdString(loop->partition(2)));
        volume->setDiskDevicePath(QString::fromStdString(loop->node()));
        volume->setVolumeLabel(QStringLiteral("Second"));
        RecordingDelegate delegate;
        volume->SetDelegate(&delegate);
        volume->execFormat(StorageFormatType::FAT32, false);
        ASSERT_EQ(delegate.results(), std::vector<int>{0});

        expectFileSystem(loop->partition(2), "vfat", "SECOND");
        EXPECT_EQ(formattest::sha(loop->image(), kMiB, kPart * kMiB), first);
        const Listed table = listTable(loop->node());
        ASSERT_EQ(table.partitions.size(), 2u);
        // The volume format must leave the partition's start and size in the table as the script
        // set them.
        EXPECT_EQ(table.partitions[1], std::make_pair((kPart + 1) * perMiB, kPart * perMiB));
    }
}

} // namespace
