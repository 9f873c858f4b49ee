// Storage disk and volume formats on the simulated machine: what lands on the image (judged by
// blkid, sfdisk and fsck), the result codes, the tool steps and cancel.
#include "model/support/StorageFormatSupport.h"
#include "platform/support/TreeTestSupport.h"

#include "model/storage/FormatProcessCallback.h"
#include "model/support/ModelTestSupport.h"

#include <gtest/gtest.h>

#include <QRegularExpression>

#include <fcntl.h>

#include <functional>

#include <thread>

namespace {

using formattest::FormatLab;
using formattest::RecordingDelegate;
using formattest::RunnerDouble;
using Argv = StorageFormatRunner::Argv;

// Sizes and offsets in these tests are bytes unless a name or comment says sectors; one MiB is
// 2048 sectors of 512 bytes, the start of the first partition in the layouts below.
constexpr std::uint64_t kMiB = 1ull << 20;
// 2^41 bytes is 2^32 sectors of 512 bytes, as far as the 32-bit sector fields of an MBR reach.
// Tests use it as the boundary between MBR and GPT and to cap a partition described in an MBR.
constexpr std::uint64_t kTwoTiB = 1ull << 41;

using platformtest::mediaEntry;

// Holds a message when a tool is absent and is empty otherwise. Callers stream the message into
// GTEST_SKIP, so a machine without the tools skips the test instead of failing it.
std::optional<std::string> missingOracles() {
    return looptest::missingTool({"sfdisk", "blkid", "fsck.fat", "fsck.exfat", "dd", "sha256sum"});
}

// The first partition sfdisk lists on image: start and size in 512-byte sectors.
std::pair<std::uint64_t, std::uint64_t> firstPartition(const std::string& image, std::string& label) {
    // The image is a plain file, so sfdisk reads its table without any device node. The -J output
    // is JSON, which the code below searches as text rather than parsing.
    const auto r = looptest::run(looptest::tool("sfdisk") + " -J " + looptest::quote(image));
    EXPECT_EQ(r.rc, 0) << r.output;
    // Finds the first occurrence of the quoted key and reads the number after it, or gives 0 when
    // the key is absent. For "start" the offset is 5 + 3, past both quotes and the colon; stoull
    // then skips the blank and stops at the comma. The opening quote in the search keeps "size"
    // from matching inside "sectorsize".
    const auto field = [&](const std::string& key) -> std::uint64_t {
        const auto at = r.output.find("\"" + key + "\":");
        return at == std::string::npos ? 0 : std::stoull(r.output.substr(at + key.size() + 3));
    };
    // The searched text is 10 characters long, so l + 10 is the first character of the value and
    // the next quote ends it. For a value of dos the closing quote lies 3 further on, which gives
    // a length of 3.
    const auto l = r.output.find("\"label\": \"");
    label = l == std::string::npos ? "" : r.output.substr(l + 10, r.output.find('"', l + 10) - l - 10);
    // Starts one character past the first "node" key, so a hit means sfdisk listed a second
    // partition.
    EXPECT_EQ(r.output.find("\"node\"", r.output.find("\"node\"") + 1), std::string::npos) << "one partition";
    return {field("start"), field("size")};
}

// The file system in [start, start+size) of image, as expectFileSystem judges it.
void expectFileSystem(const std::string& image, std::uint64_t start, std::uint64_t size, const std::string& type,
                      const std::string& label, const std::string& scratch) {
    // Here start and size are bytes, so callers multiply what firstPartition returns by 512 first.
    formattest::expectFileSystem(formattest::extract(image, start, size, scratch), type, label);
    // The scratch copy can be as large as the partition, so it goes as soon as it has been judged.
    std::filesystem::remove(scratch);
}

// ---- Whole disk on the simulated machine -----------------------------------------------------

TEST(StorageFormatTest, WholeDiskFat32AndExFatOnSimulatedDisk) {
    if (const auto missing = missingOracles()) GTEST_SKIP() << *missing;
    struct Row {
        StorageFormatType type;
        bool full;
        QString label;
        const char* blkidType;
        const char* expectedLabel;
    };
    // The two rows also cover the label rules: FAT32 stores "clips" in upper case, and an empty
    // label becomes "Untitled". One row is a quick format and the other a full one.
    for (const Row& row : {Row{StorageFormatType::FAT32, false, QStringLiteral("clips"), "vfat", "CLIPS"},
                           Row{StorageFormatType::ExFAT, true, QString(), "exfat", "Untitled"}}) {
        FormatLab lab;
        // A former GPT, so the new table must leave none behind.
        const std::string image = lab.addDisk("sdf", 96 * kMiB, "label: gpt\n,,L\n");
        auto disk = lab.disk("sdf");
        disk->setVolumeLabel(row.label);
        RecordingDelegate delegate;
        disk->SetDelegate(&delegate);
        // execFormat returns after the delegate has received its result, so the checks below need
        // no waiting.
        disk->execFormat(row.type, row.full);
        // This is an ASSERT because the checks that follow read a table and a file system that
        // exist only after a successful format.
        ASSERT_EQ(delegate.results(), std::vector<int>{0}) << row.blkidType;
        EXPECT_FALSE(delegate.progress().empty());

        std::string tableLabel;
        const auto [start, size] = firstPartition(image, tableLabel);
        EXPECT_EQ(tableLabel, "dos");
        // The -p option makes blkid probe the image itself instead of answering from its cache,
        // and the export format prints KEY=value pairs that can be searched.
        const auto blkid = looptest::run(looptest::tool("blkid") + " -p -o export " + looptest::quote(image));
        EXPECT_NE(blkid.output.find("PTTYPE=dos"), std::string::npos) << blkid.output;
        // GPT keeps a backup header at the end of the disk as well, so rewriting the first sectors
        // alone would not be enough to remove it.
        EXPECT_EQ(blkid.output.find("gpt"), std::string::npos) << blkid.output;
        expectFileSystem(image, start * 512, size * 512, row.blkidType, row.expectedLabel, lab.dir.file("part"));
    }
}

// The RAID drive's one-partition table and exFAT, through the machine's runner: MBR from the
// format itself, GPT as the runner writes it for disks above 2 TiB.
TEST(StorageFormatTest, RaidDrivePartitionAndExFatThroughTheMachineRunner) {
    if (const auto missing = missingOracles()) GTEST_SKIP() << *missing;
    // At 80 MiB the format picks an MBR by itself, so the GPT round calls the runner directly with
    // the arguments the format uses for a larger disk. Both rounds then share the same checks.
    for (const bool gpt : {false, true}) {
        FormatLab lab;
        const std::string image = lab.addDisk("sdm", 80 * kMiB, "label: dos\n,,c\n");
        // Starts at a failing value, so only a status really delivered by the chosen branch can
        // satisfy the check for 0.
        int result = -1;
        if (gpt) {
            PlatformFormatRunner runner;
            // The arguments are the verb, the device, the partition count, the table type, the
            // file system, the label and the share of the disk.
            result = runner.run({"partitionDisk", "/dev/sdm", "1", "GPT", "exfat", "Vandrel", "100%"}, {});
        } else {
            auto disk = lab.disk("sdm", QStringLiteral("QTR-RA"));
            disk->setVolumeLabel(QStringLiteral("Vandrel"));
            RecordingDelegate delegate;
            disk->SetDelegate(&delegate);
            disk->execFormat(StorageFormatType::ExFAT, false);
            // The size is checked first because the next line indexes the list.
            ASSERT_EQ(delegate.results().size(), 1u);
            result = delegate.results()[0];
        }
        ASSERT_EQ(result, 0);
        std::string tableLabel;
        const auto [start, size] = firstPartition(image, tableLabel);
        EXPECT_EQ(tableLabel, gpt ? "gpt" : "dos");
        expectFileSystem(image, start * 512, size * 512, "exfat", "Vandrel", lab.dir.file("part"));
        // The machine now has the new partition's node.
        const int fd = platform::nodes().open("/dev/sdm1", O_RDONLY);
        EXPECT_GE(fd, 0);
        if (fd >= 0) platform::nodes().close(fd);
    }
    // A file system the runner does not write: refused, nothing written.
    PlatformFormatRunner runner;
    // writes() answers whether the runner supports a file system, and run() must agree with it by
    // failing the matching erase.
    EXPECT_FALSE(runner.writes("ntfs"));
    EXPECT_NE(runner.run({"eraseVolume", "ntfs", "x", "/dev/sdm1"}, {}), 0);
}

// Mac OS Extended (journaled) through the storage format: whole disks (an ordinary one with
// MBR, the RAID drive above 2 TiB with GPT) and a volume, judged by blkid, 7zz and the engine's
// reader of the written structures.
TEST(StorageFormatTest, MacOSExtendedJournaledOnDisksAndAVolume) {
    if (const auto missing = looptest::missingTool({"sfdisk", "blkid", "7zz"})) GTEST_SKIP() << *missing;
    struct Row {
        const char* name;
        QString product;
        std::uint64_t bytes;
        bool full;
        const char* table;
        QString label;
        std::string expectedLabel;
    };
    constexpr std::uint64_t kGiB = 1ull << 30;
    // HFS+ keeps names in decomposed Unicode, so the single character U+00E9 is expected back as a
    // plain e followed by U+0301, which is CC 81 in UTF-8. The rows also vary the size, and the
    // RAID row at 3 TiB is the one that expects GPT.
    for (const Row& row : {Row{"64 MiB disk", QStringLiteral("QTR-HD"), 64 * kMiB, true, "dos", QString(), "Untitled"},
                           Row{"8 GiB disk", QStringLiteral("QTR-HD"), 8 * kGiB, false, "dos",
                               QStringLiteral("Caf\u00e9"), "Cafe\xCC\x81"},
                           Row{"3 TiB RAID drive", QStringLiteral("QTR-RA"), 3ull << 40, false, "gpt",
                               QStringLiteral("Vandrel"), "Vandrel"}}) {
        SCOPED_TRACE(row.name);
        // Each row gets a fresh machine, so the name sdm can be reused. The former partition
        // starts at 1 MiB and runs to the end of the disk or to 2 TiB, whichever comes first,
        // since its MBR entry reaches no further.
        FormatLab lab;
        // A former FAT32 partition over the disk (a full format zero-fills it first).
        const std::string image =
            lab.addDisk("sdm", row.bytes, "label: dos\n,,c\n", {{kMiB, std::min(row.bytes, kTwoTiB) - kMiB}});
        auto disk = lab.disk("sdm", row.product);
        disk->setVolumeLabel(row.label);
        RecordingDelegate delegate;
        disk->SetDelegate(&delegate);
        disk->execFormat(StorageFormatType::MacOSExtendedJournaled, row.full);
        ASSERT_EQ(delegate.results(), std::vector<int>{0});
        std::string tableLabel;
        const auto [start, size] = firstPartition(image, tableLabel);
        EXPECT_EQ(tableLabel, row.table);
        // firstPartition reports sectors while extract takes bytes, hence the factor of 512 on
        // both values.
        formattest::expectHfsPlus(formattest::extract(image, start * 512, size * 512, lab.dir.file("part")),
                                  row.expectedLabel);
    }
    // A volume: the second of two partitions, the first left alone.
    FormatLab lab;
    // The first partition has 131072 sectors, which is 64 MiB from 1 MiB on, so the second starts
    // at 65 MiB and takes the remaining 95 MiB of the 160. The pairs in the last argument give the
    // same layout as start and size in bytes, and the two must be kept in step.
    const std::string image = lab.addDisk("sdg", 160 * kMiB, "label: dos\nstart=2048,size=131072,type=c\n,,83\n",
                                          {{kMiB, 64 * kMiB}, {65 * kMiB, 95 * kMiB}});
    // The first 65 MiB hold the partition table, the gap after it and the whole first partition,
    // everything in front of the volume to be formatted.
    const std::string first = formattest::sha(image, 0, 65 * kMiB);
    StorageVolume volume(mediaEntry("sdg2"));
    volume.setDevicePath(QStringLiteral("/dev/sdg2"));
    volume.setDiskDevicePath(QStringLiteral("/dev/sdg"));
    volume.setVolumeLabel(QStringLiteral("Take2"));
    RecordingDelegate delegate;
    volume.SetDelegate(&delegate);
    volume.execFormat(StorageFormatType::MacOSExtendedJournaled, true);
    ASSERT_EQ(delegate.results(), std::vector<int>{0});
    // Since the hashed range includes the table, this also shows that formatting a volume leaves
    // its partition entry as it was, type 83 included.
    EXPECT_EQ(formattest::sha(image, 0, 65 * kMiB), first);
    formattest::expectHfsPlus(formattest::extract(image, 65 * kMiB, 95 * kMiB, lab.dir.file("part")), "Take2");

    // An MBR cannot describe a disk above 2^32 blocks: refused before anything is written (an
    // ordinary 3 TB disk asked for Mac OS Extended), where a partition would leave a third unused.
    const std::string big = lab.addDisk("sdn", 3ull << 40, "label: gpt\n,,L\n");
    // The first MiB holds both the protective MBR and the primary GPT, so hashing it shows whether
    // the table was touched without reading 3 TiB.
    const std::string before = formattest::sha(big, 0, kMiB);
    PlatformFormatRunner runner;
    // This is the argument form for ordinary disks, which has no partition count between the
    // device and the table type; the RAID drive's form has "1" there.
    EXPECT_NE(runner.run({"partitionDisk", "/dev/sdn", "MBR", "JHFS+", "Untitled", "100%"}, {}), 0);
    EXPECT_EQ(formattest::sha(big, 0, kMiB), before);

    // A disk too small for the file system: refused before its table is written.
    for (const char* fs : {"JHFS+", "exfat"}) {
        SCOPED_TRACE(fs);
        // The lab is shared by both rounds, so each file system gets a disk name of its own: sdp
        // for JHFS+ and sdq for exfat.
        const std::string small = lab.addDisk(std::string("sd") + (fs[0] == 'J' ? "p" : "q"), 6 * kMiB, "label: gpt\n,,L\n");
        // The disk is small enough to hash completely, which also covers the backup GPT at its
        // end.
        const std::string old = formattest::sha(small, 0, 6 * kMiB);
        EXPECT_NE(runner.run({"partitionDisk", std::string("/dev/sd") + (fs[0] == 'J' ? "p" : "q"), "1", "GPT", fs,
                              "Small", "100%"},
                             {}),
                  0);
        EXPECT_EQ(formattest::sha(small, 0, 6 * kMiB), old);
    }
}

// The RAID drive above 2 TiB: GPT with one partition over the disk and exFAT on all of it, on
// sparse disks of 3 TiB and of 16 TiB (less 1 MiB: the largest sparse file ext4 holds).
TEST(StorageFormatTest, RaidDriveExFatAboveTwoTiB) {
    if (const auto missing = missingOracles()) GTEST_SKIP() << *missing;
    constexpr std::uint64_t kTiB = 1ull << 40;
    // Both sizes lie above the 2 TiB boundary, so the format has to choose GPT for each.
    for (const std::uint64_t bytes : {3 * kTiB, 16 * kTiB - kMiB}) {
        SCOPED_TRACE(bytes);
        FormatLab lab;
        const std::string image = lab.addDisk("sdm", bytes, "label: dos\n,,c\n");
        auto disk = lab.disk("sdm", QStringLiteral("QTR-RA"));
        disk->setVolumeLabel(QStringLiteral("Vandrel"));
        RecordingDelegate delegate;
        disk->SetDelegate(&delegate);
        disk->execFormat(StorageFormatType::ExFAT, false);
        ASSERT_EQ(delegate.results(), std::vector<int>{0});

        std::string tableLabel;
        const auto [start, size] = firstPartition(image, tableLabel);
        EXPECT_EQ(tableLabel, "gpt");
        // The 2 MiB of slack leave room for the start alignment and the backup table. On the 3 TiB
        // disk the partition must still have at least 3 TiB less 2 MiB, which an MBR entry could
        // not express.
        EXPECT_GE(size * 512, bytes - 2 * kMiB) << "the partition covers the disk";
        expectFileSystem(image, start * 512, size * 512, "exfat", "Vandrel", lab.dir.file("part"));
    }
}

// ---- A volume on the simulated machine -------------------------------------------------------

TEST(StorageFormatTest, VolumeFat32AndExFatLeaveOtherPartitionsAlone) {
    if (const auto missing = missingOracles()) GTEST_SKIP() << *missing;
    for (const StorageFormatType type : {StorageFormatType::FAT32, StorageFormatType::ExFAT}) {
        FormatLab lab;
        // As in the volume case above, the target spans 1 to 65 MiB and the neighbour 65 to 160
        // MiB.
        const std::string image = lab.addDisk("sdg", 160 * kMiB, "label: dos\nstart=2048,size=131072,type=c\n,,83\n",
                                              {{kMiB, 64 * kMiB}, {65 * kMiB, 95 * kMiB}});
        // Something in the second partition and before the first one, to be kept.
        {
            // Opening for both input and output keeps the existing image, whereas output alone
            // would truncate it. The enclosing block closes the stream, so the data is flushed
            // before the hashes below are taken.
            std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
            // 70 MiB is 5 MiB into the second partition.
            f.seekp(static_cast<std::streamoff>(70 * kMiB));
            f << "kept data";
            // Offset 4096 lies behind the partition table's sector and before the first partition
            // at 1 MiB, a range that belongs to no partition.
            f.seekp(4096);
            f << "gap";
        }
        // Both hashes must be taken after the marks are written and before the format runs, or the
        // comparison would not cover the marks.
        const std::string before = formattest::sha(image, 65 * kMiB, 95 * kMiB);
        const std::string gap = formattest::sha(image, 0, kMiB);

        StorageVolume volume(mediaEntry("sdg1"));
        volume.setDevicePath(QStringLiteral("/dev/sdg1"));
        volume.setDiskDevicePath(QStringLiteral("/dev/sdg"));
        volume.setVolumeLabel(QStringLiteral("Take1"));
        RecordingDelegate delegate;
        volume.SetDelegate(&delegate);
        volume.execFormat(type, false);
        ASSERT_EQ(delegate.results(), std::vector<int>{0});

        EXPECT_EQ(formattest::sha(image, 65 * kMiB, 95 * kMiB), before);
        // The range from 0 to 1 MiB includes the MBR, so the table has to survive along with the
        // gap.
        EXPECT_EQ(formattest::sha(image, 0, kMiB), gap);
        const bool fat = type == StorageFormatType::FAT32;
        // FAT stores the label in upper case, while exFAT keeps the case it was given.
        expectFileSystem(image, kMiB, 64 * kMiB, fat ? "vfat" : "exfat", fat ? "TAKE1" : "Take1",
                         lab.dir.file("part"));
    }
}

// Every step first unmounts its target; a refusal fails the step (10) with nothing written.
TEST(StorageFormatTest, RefusedUnmountFailsTheStep) {
    FormatLab lab;
    // 81920 sectors are 40 MiB, the same size as the pair passed after the table.
    const std::string image = lab.addDisk("sdu", 64 * kMiB, "label: dos\nstart=2048,size=81920,type=c\n",
                                          {{kMiB, 40 * kMiB}});
    const std::string mountPoint = lab.dir.file("mnt");
    std::filesystem::create_directory(mountPoint);
    lab.machine.addMount({"/dev/sdu1", mountPoint, "vfat", "", false});
    // The refusal is set for the disk and again for its partition, because the first format below
    // targets the whole disk and the second only sdu1.
    lab.machine.diskArbitration().setAnswer(platform::DiskOp::Unmount, "sdu",
                                            platform::sim::SimDiskAnswer::refuse(platform::kDiskStatusBusy));
    lab.machine.diskArbitration().setAnswer(platform::DiskOp::Unmount, "sdu1",
                                            platform::sim::SimDiskAnswer::refuse(platform::kDiskStatusBusy));
    const std::string before = formattest::sha(image, 0, 64 * kMiB);

    auto disk = lab.disk("sdu", QStringLiteral("QTR-RA"));
    RecordingDelegate delegate;
    disk->SetDelegate(&delegate);
    // No runner is injected, so the machine's own runner does the steps. A full format of the RAID
    // drive starts with the zero-fill, so that step is where the refusal has to stop it.
    disk->execFormat(StorageFormatType::ExFAT, true);
    EXPECT_EQ(delegate.results(), std::vector<int>{10});

    StorageVolume volume(mediaEntry("sdu1"));
    volume.setDevicePath(QStringLiteral("/dev/sdu1"));
    RecordingDelegate volumeDelegate;
    volume.SetDelegate(&volumeDelegate);
    volume.execFormat(StorageFormatType::ExFAT, false);
    EXPECT_EQ(volumeDelegate.results(), std::vector<int>{10});
    // One hash of the complete image, taken before either format, covers both refused attempts.
    EXPECT_EQ(formattest::sha(image, 0, 64 * kMiB), before);
}

// ---- Result codes --------------------------------------------------------------------------

struct CodeRow {
    const char* name;
    QString product;
    std::uint64_t diskBytes;
    StorageFormatType type;
    bool full;
    // Passed on to the runner double. Where it is false, the Mac OS Extended rows expect 10 with
    // no step run at all.
    bool writesHfs;
    // The statuses the double returns, one for each step in order. A step beyond the list
    // succeeds, which is why rows with an empty list can still expect result 0.
    std::vector<int> statuses;
    int result;
    // The exact arguments of every runner call in order. An empty list means the format ended
    // without using the runner.
    std::vector<Argv> steps;
};

TEST(StorageFormatTest, WholeDiskCodeTable) {
    // The product string decides which path a disk takes: the RAID drive goes through the runner
    // with a partition count in its arguments, the ordinary disk does not.
    const QString raid = QStringLiteral("QTR-RA");
    const QString plain = QStringLiteral("QTR-HD");
    // 3,000,000,000,000 bytes is above the boundary of 2,199,023,255,552, so these rows fall on
    // the far side of 2 TiB.
    const std::uint64_t threeTB = 3000000000000ull;
    // The limit is inclusive: a RAID drive of exactly 2 TiB still gets an MBR. Only partitioning
    // an ordinary disk for Mac OS Extended is retried here. Eleven failures are scripted but ten
    // calls expected, which pins the limit at ten. With {0, 1, 0} the zero-fill succeeds, the
    // first partitioning fails and the second ends the format with 0. The ordinary exFAT step and
    // the RAID steps fail with 10 on their first nonzero status.
    const std::vector<CodeRow> rows = {
        {"FAT32 above 2 TiB", plain, threeTB, StorageFormatType::FAT32, false, false, {}, 4, {}},
        {"exFAT above 2 TiB", plain, threeTB, StorageFormatType::ExFAT, true, false, {}, 4, {}},
        {"Mac OS Extended without a tool", plain, 64 * kMiB, StorageFormatType::MacOSExtendedJournaled, true, false,
         {}, 10, {}},
        {"Mac OS Extended above 2 TiB is partitioned MBR", plain, threeTB, StorageFormatType::MacOSExtendedJournaled,
         false, true, {}, 0, {{"partitionDisk", "/dev/sdh", "MBR", "JHFS+", "Untitled", "100%"}}},
        {"Mac OS Extended partitioning failing ten times", plain, 64 * kMiB, StorageFormatType::MacOSExtendedJournaled,
         false, true, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, 10,
         std::vector<Argv>(10, Argv{"partitionDisk", "/dev/sdh", "MBR", "JHFS+", "Untitled", "100%"})},
        {"Mac OS Extended full: zero-fill of the first slice", plain, 64 * kMiB,
         StorageFormatType::MacOSExtendedJournaled, true, true, {0, 1, 0}, 0,
         {{"zeroDisk", "/dev/sdh1"},
          {"partitionDisk", "/dev/sdh", "MBR", "JHFS+", "Untitled", "100%"},
          {"partitionDisk", "/dev/sdh", "MBR", "JHFS+", "Untitled", "100%"}}},
        {"exFAT: the empty MBR step failing", plain, 64 * kMiB, StorageFormatType::ExFAT, false, false, {1}, 10,
         {{"partitionDisk", "/dev/sdh", "MBR", "Free Space", "%noformat%", "0"}}},
        {"RAID above 2 TiB is GPT", raid, threeTB, StorageFormatType::ExFAT, false, false, {}, 0,
         {{"partitionDisk", "/dev/sdh", "1", "GPT", "exfat", "Untitled", "100%"}}},
        {"RAID at exactly 2 TiB is MBR", raid, kTwoTiB, StorageFormatType::ExFAT, true, false, {}, 0,
         {{"zeroDisk", "/dev/sdh"}, {"partitionDisk", "/dev/sdh", "1", "MBR", "exfat", "Untitled", "100%"}}},
        {"RAID zero-fill failing", raid, 64 * kMiB, StorageFormatType::ExFAT, true, false, {5}, 10,
         {{"zeroDisk", "/dev/sdh"}}},
        {"RAID partitioning failing", raid, 64 * kMiB, StorageFormatType::MacOSExtendedJournaled, false, true, {1},
         10, {{"partitionDisk", "/dev/sdh", "1", "MBR", "JHFS+", "Untitled", "100%"}}},
        {"RAID Mac OS Extended without a tool", raid, 64 * kMiB, StorageFormatType::MacOSExtendedJournaled, true,
         false, {}, 10, {}},
        {"RAID FAT32", raid, 64 * kMiB, StorageFormatType::FAT32, true, false, {}, 10, {}},
    };
    for (const CodeRow& row : rows) {
        FormatLab lab;
        const std::string image = lab.addDisk("sdh", row.diskBytes);
        // Only the first MiB is hashed, where the partition table sits, because some rows use a 3
        // TB disk.
        const std::string before = formattest::sha(image, 0, kMiB);
        auto disk = lab.disk("sdh", row.product);
        auto runner = std::make_shared<RunnerDouble>();
        runner->writesHfs = row.writesHfs;
        runner->script(row.statuses);
        disk->setFormatRunner(runner);
        RecordingDelegate delegate;
        disk->SetDelegate(&delegate);
        disk->execFormat(row.type, row.full);
        EXPECT_EQ(delegate.results(), std::vector<int>{row.result}) << row.name;
        // Compares the full argument lists and their number, so a missing, extra or reordered step
        // fails the row even when the result code is right.
        EXPECT_EQ(runner->calls(), row.steps) << row.name;
        if (row.result != 0) {
            EXPECT_EQ(formattest::sha(image, 0, kMiB), before) << row.name << ": nothing written";
        }
    }
}

TEST(StorageFormatTest, EngineFailureStrayExceptionAndVolumeCodes) {
    FormatLab lab;
    // Too small for FAT32: the engine refuses with its code word and both lines are logged.
    lab.addDisk("sdi", 2 * kMiB);
    {
        auto disk = lab.disk("sdi");
        RecordingDelegate delegate;
        disk->SetDelegate(&delegate);
        // Must exist before the format starts, since it can only collect lines logged while it is
        // alive.
        modeltest::LogCapture log;
        disk->execFormat(StorageFormatType::FAT32, false);
        ASSERT_EQ(delegate.results().size(), 1u);
        EXPECT_EQ(delegate.results()[0], 30);
        EXPECT_TRUE(log.lines.filter(QStringLiteral("DiskFormat Error code:0x")).size() == 1) << log.lines.join('|').toStdString();
        // The pattern pins the action and the code together; the line checked next carries the
        // same pair, 3 and 30, padded to 003-0030.
        EXPECT_TRUE(log.lines.filter(QRegularExpression(QStringLiteral("gldAction:3  gldCode:30"))).size() == 1);
        EXPECT_EQ(log.lines.filter(QStringLiteral("DiskFormat Error gldFormatedCode:003-0030")).size(), 1);
    }
    // A runner that throws: caught at the format's edge, 30 for a disk and 60 for a volume.
    {
        auto disk = lab.disk("sdi");
        auto runner = std::make_shared<RunnerDouble>();
        // exFAT is used in both formats below because it needs a runner step, so the exception is
        // certain to be raised inside execFormat. The delegate must still get exactly one result.
        runner->throwOnRun = true;
        disk->setFormatRunner(runner);
        RecordingDelegate delegate;
        disk->SetDelegate(&delegate);
        disk->execFormat(StorageFormatType::ExFAT, false);
        EXPECT_EQ(delegate.results(), std::vector<int>{30});

        StorageVolume volume;
        volume.setDevicePath(QStringLiteral("/dev/sdi1"));
        volume.setFormatRunner(runner);
        RecordingDelegate volumeDelegate;
        volume.SetDelegate(&volumeDelegate);
        volume.execFormat(StorageFormatType::ExFAT, false);
        EXPECT_EQ(volumeDelegate.results(), std::vector<int>{60});
    }
    // Volume codes: 2 on a disk above 2 TiB, -9991 without bounds, 10 / 9 for the tool steps.
    lab.addDisk("sdj", 3000000000000ull, "label: dos\n,1G,c\n", {{kMiB, 1024 * kMiB}});
    struct Row {
        const char* name;
        QString node;
        QString disk;
        StorageFormatType type;
        bool full;
        std::vector<int> statuses;
        int result;
        std::vector<Argv> steps;
    };
    // sdi was added without a partition table, so no start and size can be found for sdi1 and
    // FAT32 ends with -9991. The exFAT rows use the same node and still reach the runner, which is
    // given only the path. A failed zero-fill ends the format, so no eraseVolume follows it.
    const std::vector<Row> rows = {
        {"FAT32 on a disk above 2 TiB", "/dev/sdj1", "/dev/sdj", StorageFormatType::FAT32, false, {}, 2, {}},
        {"FAT32 without bounds", "/dev/sdi1", "/dev/sdi", StorageFormatType::FAT32, false, {}, -9991, {}},
        {"exFAT erase failing", "/dev/sdi1", "/dev/sdi", StorageFormatType::ExFAT, false, {1}, 10,
         {{"eraseVolume", "exfat", "Untitled", "/dev/sdi1"}}},
        {"exFAT zero-fill failing", "/dev/sdi1", "/dev/sdi", StorageFormatType::ExFAT, true, {1}, 10,
         {{"zeroDisk", "/dev/sdi1"}}},
        {"Mac OS Extended without a tool", "/dev/sdi1", "/dev/sdi", StorageFormatType::MacOSExtendedJournaled, true,
         {}, 10, {}},
    };
    for (const Row& row : rows) {
        // Dropping the first 5 characters removes "/dev/", so "/dev/sdj1" becomes the media name
        // "sdj1".
        StorageVolume volume(mediaEntry(row.node.mid(5).toStdString()));
        volume.setDevicePath(row.node);
        volume.setDiskDevicePath(row.disk);
        auto runner = std::make_shared<RunnerDouble>();
        runner->script(row.statuses);
        volume.setFormatRunner(runner);
        RecordingDelegate delegate;
        volume.SetDelegate(&delegate);
        volume.execFormat(row.type, row.full);
        EXPECT_EQ(delegate.results(), std::vector<int>{row.result}) << row.name;
        EXPECT_EQ(runner->calls(), row.steps) << row.name;
    }
}

// ---- Cancel ---------------------------------------------------------------------------------

TEST(StorageFormatTest, CancelDuringZeroFill) {
    FormatLab lab;
    lab.addDisk("sdk", 64 * kMiB);
    // The RAID drive: the partition step still runs and its status is the result. Cancel
    // returns only once the format has ended.
    {
        auto disk = lab.disk("sdk", QStringLiteral("QTR-RA"));
        // Empty on purpose: the helper fills it with the runner it used, so that the recorded
        // calls can be checked afterwards.
        std::shared_ptr<RunnerDouble> runner;
        EXPECT_EQ(formattest::cancelDuringZeroFill(*disk, StorageFormatType::ExFAT, [](StorageDisk& d) { d.Cancel(); },
                                                   runner),
                  std::vector<int>{0});
        // The two calls are the zero-fill and the partitioning. The count is asserted because the
        // next line reads the second entry.
        ASSERT_EQ(runner->calls().size(), 2u);
        EXPECT_EQ(runner->calls()[1][0], "partitionDisk");
        // The cancel stays recorded after the format has ended, even though the reported result is
        // 0.
        EXPECT_TRUE(disk->IsCanceled());
    }
    // A volume: 9, and no erase.
    {
        StorageVolume volume;
        volume.setDevicePath(QStringLiteral("/dev/sdk1"));
        std::shared_ptr<RunnerDouble> runner;
        EXPECT_EQ(formattest::cancelDuringZeroFill(volume, StorageFormatType::ExFAT,
                                                   [](StorageVolume& v) { v.Cancel(); }, runner),
                  std::vector<int>{9});
        // The single call is the zero-fill; an eraseVolume would make it two.
        EXPECT_EQ(runner->calls().size(), 1u);
    }
    // The machine runner's own zero-fill stops between ranges.
    {
        int asked = 0;
        // The callback says no to the first question and yes to the second. The final count of 2
        // shows that the fill asks again as it goes on and does not ask once more after it was
        // told to stop.
        const int status = PlatformFormatRunner::zeroNode("/dev/sdk", [&] { return ++asked > 1; });
        EXPECT_NE(status, 0);
        EXPECT_EQ(asked, 2);
    }
}

// Cancel while the engine writes reaches its callback: the engine stops and 9 is the result.
class CancellingDelegate final : public StorageFormatDelegate {
public:
    // Assigned after construction, because the lambda has to capture the disk or volume that is
    // being formatted.
    std::function<void()> cancel;
    std::vector<int> results;
    int reports = 0;
    void NotifyProgress(int) override {
        // Cancels on the first report only, so later reports do not repeat it. The call comes from
        // inside the progress report, and the format cannot end until that report returns, so
        // Cancel must not wait for the end here.
        if (++reports == 1) cancel();
    }
    void FormatDidFinished(int result) override { results.push_back(result); }
};

TEST(StorageFormatTest, CancelReachesTheEngine) {
    FormatLab lab;
    lab.addDisk("sdn", 64 * kMiB);
    // The volume needs a real partition for its bounds: 81920 sectors from sector 2048, which is
    // 40 MiB from 1 MiB on.
    lab.addDisk("sdo", 64 * kMiB, "label: dos\nstart=2048,size=81920,type=c\n", {{kMiB, 40 * kMiB}});
    auto disk = lab.disk("sdn");
    CancellingDelegate diskDelegate;
    diskDelegate.cancel = [&] { disk->Cancel(); };
    disk->SetDelegate(&diskDelegate);
    // The disk is formatted in full and the volume below quickly, so the cancel is checked in both
    // modes.
    disk->execFormat(StorageFormatType::FAT32, true);
    EXPECT_EQ(diskDelegate.results, std::vector<int>{9});

    StorageVolume volume(mediaEntry("sdo1"));
    volume.setDevicePath(QStringLiteral("/dev/sdo1"));
    volume.setDiskDevicePath(QStringLiteral("/dev/sdo"));
    CancellingDelegate volumeDelegate;
    volumeDelegate.cancel = [&] { volume.Cancel(); };
    volume.SetDelegate(&volumeDelegate);
    volume.execFormat(StorageFormatType::FAT32, false);
    EXPECT_EQ(volumeDelegate.results, std::vector<int>{9});
}

// Drives the callback directly, without a format. Its answer tells the caller whether to go on:
// true to continue, false to stop.
TEST(StorageFormatTest, CallbackAnswers) {
    FormatProcessCallback none;
    // A callback without an owner has nobody to notify and still lets the work continue.
    EXPECT_TRUE(none.progress(5));
    StorageVolume volume;
    RecordingDelegate delegate;
    volume.SetDelegate(&delegate);
    FormatProcessCallback owned(&volume);
    // With an owner, the value is passed on to the volume's delegate before progress returns.
    EXPECT_TRUE(owned.progress(42));
    owned.setCancel();
    EXPECT_FALSE(owned.progress(43));
    // 43 is absent because a report made after setCancel is answered with false and not forwarded.
    EXPECT_EQ(delegate.progress(), std::vector<int>{42});
}

} // namespace
