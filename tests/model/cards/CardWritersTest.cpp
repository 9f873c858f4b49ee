// The card object's own FAT32 and exFAT writers on simulated cards (sparse images), judged by
// the system's independent tools: sfdisk for the master boot record, blkid for the type and
// label, fsck.fat and fsck.exfat for the file system (on the image cut down to its partition).
#include "model/cards/CardFsLayout.h"
#include "model/cards/WqMedia.h"

#include "model/support/ModelTestSupport.h"
#include "support/ShellCommand.h"

#include "engine/exfat/ExFatUpcaseTable.h"
#include "platform/ByteOrder.h"
#include "platform/Clock.h"
#include "platform/Machine.h"
#include "platform/sim/SimMachine.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <numeric>
#include <optional>
#include <set>
#include <sstream>
#include <unistd.h>

namespace {

using platform::le16;
using platform::le32;
using platform::le64;
using testsupport::shellQuote;

// Sectors per cluster that TestCard puts in its media info. With 2048-byte sectors it makes the
// 32768-byte FAT32 cluster that fsck.fat reports below; the exFAT tests find their clusters 524288
// bytes apart instead.
constexpr std::uint32_t kCluster = 16;

// A card by its geometry: sector bytes, sectors per erase block, erase blocks.
struct Geometry {
    std::uint32_t sectorSize;
    std::uint32_t eraseBlock;
    std::uint64_t eraseBlocks;
    // The 64-bit eraseBlocks comes first in the product, so the whole multiplication is done in 64
    // bits and cards beyond 4 GiB do not overflow.
    std::uint64_t bytes() const { return eraseBlocks * eraseBlock * sectorSize; }
    std::uint64_t sectors() const { return eraseBlocks * eraseBlock; }
};

// Cards of 2048-byte sectors and 8 MiB erase blocks, by decimal size.
Geometry card(std::uint64_t bytes) { return {2048, 4096, bytes / (4096ULL * 2048)}; }
// The division in card() drops the partial erase block: 8000000000 / 8388608 gives 953 blocks,
// hence 3903488 sectors and 7994343424 bytes, a little under the decimal size.
const Geometry k8GB = card(8000000000ULL);
const Geometry k64GB = card(64000000000ULL);
const Geometry k128GB = card(128000000000ULL);
// Exactly 10240 erase blocks. This is the smallest size for which the FAT32 test expects the
// large-card layout, so it pins the boundary itself.
const Geometry k80GiB{2048, 4096, (80ULL << 30) / (4096 * 2048)};

// A card whose disk is the simulated disk of its name.
class TestCard final : public WqMedia {
public:
    TestCard(const QString& bsd, const Geometry& g) : WqMedia({}, {}), m_bsd(bsd) {
        m_mediaSysInfo.MediaType = 0;
        m_mediaSysInfo.SectorSize = g.sectorSize;
        m_mediaSysInfo.EraseBlockSize = g.eraseBlock;
        // TotalCapacity is counted in erase blocks here, not in bytes or sectors; SectorCount
        // below carries the same capacity in sectors, and the two must agree.
        m_mediaSysInfo.TotalCapacity = g.eraseBlocks;
        m_mediaSysInfo.SectorCount = g.sectors();
        m_mediaSysInfo.ClusterSize = kCluster;
        m_mediaSysInfo.PageGroupSize = 16;
        m_mediaSysInfo.MaxPageGroupCluster = 16;
    }
    QString BSDName() override { return m_bsd; }

private:
    QString m_bsd;
};

// Records the format's reports; can cancel the card at the n-th progress report.
class Recorder final : public DeviceAbstractDelegate {
public:
    void FormatInProgress(int increment) override {
        progress.push_back(increment);
        // The report is recorded before the comparison, so cancelAt counts from 1 and its default
        // of 0 never matches. Cancel() runs inside the callback, while the format is still in
        // progress.
        if (cancelAt == static_cast<int>(progress.size()) && target) target->Cancel();
    }
    void FormatDidFinished(const QString& result) override { finishes.append(result); }
    int total() const { return std::accumulate(progress.begin(), progress.end(), 0); }

    std::vector<int> progress;
    QStringList finishes;
    int cancelAt = 0;
    // Not owned. It points at the card under test and outlives it at the end of a loop pass, so
    // the looping tests assign a new Recorder before they add the next card.
    DeviceAbstract* target = nullptr;
};

std::vector<std::uint8_t> readAt(const std::string& path, std::uint64_t offset, std::size_t size) {
    // The buffer starts as zeros, so whatever the stream cannot deliver, such as bytes past the
    // end of the image, reads as zero instead of shortening the result.
    std::vector<std::uint8_t> out(size);
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(size));
    return out;
}

void writeAt(const std::string& path, std::uint64_t offset, const std::vector<std::uint8_t>& bytes) {
    // Opening for both input and output keeps the existing contents and does not create a file, so
    // the image must already exist; addCard comes first.
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(offset));
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Looks for an executable in fixed folders instead of PATH, because the sbin folders are often
// absent from an ordinary user's PATH. An empty result means not found, and the tests use it to
// skip.
std::string tool(const char* name) {
    for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
        const std::string path = std::string(dir) + name;
        if (::access(path.c_str(), X_OK) == 0) return path;
    }
    return {};
}

testsupport::ShellResult run(const std::string& command) {
    // The C locale keeps the tools' messages in the wording the tests compare. The exit status is
    // appended as the last line, so a silent success yields exactly "exit=0" and a newline.
    return testsupport::runShell("LC_ALL=C " + command + " 2>&1; echo \"exit=$?\"");
}

// The exFAT boot checksum computed here on its own, as the exFAT format defines it: every
// byte of the 11 sectors but VolumeFlags (106, 107) and PercentInUse (112).
std::uint32_t referenceBootChecksum(const std::vector<std::uint8_t>& region, std::uint32_t sectorSize) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < 11ULL * sectorSize; ++i) {
        if (i == 106 || i == 107 || i == 112) continue;
        // Rotates the sum right by one bit and adds the byte, modulo 2^32. A sum of 1 followed by
        // a zero byte becomes 0x80000000. The region must hold at least 11 sectors; the caller
        // passes 12.
        sum = ((sum & 1) ? 0x80000000u : 0u) + (sum >> 1) + region[i];
    }
    return sum;
}

class CardWritersTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Two hours ahead of UTC turns the fixed instant 01:30:27 into 03:30:27 local time, the
        // time the exFAT volume serial is checked against. A writer using UTC would give another
        // serial.
        clock.setUtcOffset(2 * 3600);
        machine.diskArbitration().setVolumesFolder(dir.file("volumes"));
        recorder.target = nullptr;
    }

    // A card "sdb" of geometry g on a fresh sparse image.
    std::unique_ptr<TestCard> addCard(const Geometry& g, const std::string& name = "sdb") {
        platform::sim::DiskSpec spec;
        spec.name = name;
        spec.image = image(name);
        // The simulated disk and the card's media info are built from the same geometry, so the
        // writers' sector arithmetic and the image's real size agree.
        spec.sizeBytes = g.bytes();
        spec.blockSize = g.sectorSize;
        spec.model = "Kiv Card";
        spec.removable = true;
        machine.addDisk(spec);
        auto c = std::make_unique<TestCard>(QString::fromStdString(name), g);
        c->SetDelegate(&recorder);
        // The recorder keeps a plain pointer while the caller owns the card, so cancelling works
        // only as long as the returned object is alive.
        recorder.target = c.get();
        return c;
    }

    std::string image(const std::string& name = "sdb") const { return dir.file(name + ".img"); }

    // The MBR's first entry as sfdisk reads it: type, start, size (raw LBA values).
    struct Entry {
        std::string type;
        std::uint64_t start = 0;
        std::uint64_t size = 0;
    };
    std::optional<Entry> sfdiskEntry() {
        // Error output is dropped here, unlike in run(), because a warning mixed into it would
        // make the JSON unparsable.
        const auto r = testsupport::runShell(tool("sfdisk") + " -J " + shellQuote(image()) + " 2>/dev/null");
        const auto doc = QJsonDocument::fromJson(QByteArray::fromStdString(r.output));
        const auto parts = doc.object().value("partitiontable").toObject().value("partitions").toArray();
        // Output that is not valid JSON gives an empty array, so a failed sfdisk and a table with
        // no entry or several entries all end as nullopt.
        if (parts.size() != 1) return std::nullopt;
        const auto p = parts.at(0).toObject();
        // JSON numbers arrive as doubles, which hold integers exactly up to 2^53, far above the
        // sector numbers of these cards. The type is hexadecimal text without a prefix, such as
        // "c" or "7".
        return Entry{p.value("type").toString().toStdString(), static_cast<std::uint64_t>(p.value("start").toDouble()),
                     static_cast<std::uint64_t>(p.value("size").toDouble())};
    }

    // Cuts the image down to its partition (the bytes before it removed in place, without a
    // copy); false when the file system cannot.
    bool cutToPartition(std::uint64_t startBytes) {
        // Collapsing shifts the rest of the file to offset 0, so card offsets no longer fit the
        // image afterwards; the tests do their raw reads first. The length must be a multiple of
        // the host file system's block size, which 32 KiB, 512 KiB and 8 MiB normally are.
        return run("fallocate --collapse-range --offset 0 --length " + std::to_string(startBytes) + " " +
                   shellQuote(image()))
                   .output == "exit=0\n";
    }

    // Members are destroyed in reverse order, so the folder with the images outlives the machine
    // that uses them, and each scoped override ends before the object it refers to.
    platformtest::TempDir dir;
    platform::sim::SimMachine machine;
    platform::ScopedMachine scoped{machine};
    // 2026-12-13 01:30:27 UTC; local time two hours ahead.
    platform::ManualClock clock{std::chrono::system_clock::from_time_t(1797125427)};
    platform::ScopedClock scopedClock{clock};
    Recorder recorder;
};

// ---- Layout arithmetic ---------------------------------------------------------------------

TEST(CardFsLayoutTest, FirstFatAndFatSize) {
    struct Case {
        std::int32_t mediaType;
        std::uint32_t cluster, reserved, sectorSize, erase;
        std::uint64_t sectors;
        std::uint32_t fat1, fatSize;
    };
    // The first FAT's size is its need rounded up so that it ends on an erase block. In the second
    // row 41943040 / 16 = 2621440 clusters of 4 bytes need 5120 sectors; from 4096 the next
    // boundary with room is 12288, giving 8192. The last two rows expect a size of 0: media type 1
    // starts its FAT right at the reserved count, and a cluster size of 0 must not cause a
    // division by zero.
    const Case cases[] = {
        // P = 16, F = 48; 244140 clusters need 476 sectors: FATs end at 4096 + 0.
        {0, 16, 32, 2048, 4096, 3906250ULL, 48, 4096 - 48},
        // Aligned reserved area: F on the second erase block; 5120 sectors needed.
        {0, 16, 4080, 2048, 4096, 41943040ULL, 4096, 8192},
        // Cluster larger than R: P = 32, F = 64.
        {0, 64, 32, 512, 8192, 16777216ULL, 64, 8192 - 64},
        {1, 16, 32, 2048, 4096, 3906250ULL, 32, 0},
        {0, 0, 32, 2048, 4096, 3906250ULL, 0, 0},
    };
    for (const Case& c : cases) {
        MEDIA_SYSTEM_INFO info;
        info.MediaType = c.mediaType;
        info.ClusterSize = c.cluster;
        info.reservedSector = static_cast<std::uint16_t>(c.reserved);
        info.SectorSize = c.sectorSize;
        info.EraseBlockSize = c.erase;
        info.SectorCount = c.sectors;
        EXPECT_EQ(WqMedia::GetFat1Pos(info), c.fat1) << c.cluster << "/" << c.reserved;
        EXPECT_EQ(WqMedia::GetFatSize(info), c.fatSize) << c.cluster << "/" << c.reserved;
    }
}

TEST(CardFsLayoutTest, ChsAddresses) {
    using Chs = std::array<std::uint8_t, 3>;
    // FAT32: FE FF FF once the last sector is past 16450559.
    EXPECT_EQ(cardfs::fat32ChsEnd(0), (Chs{0x00, 0x01, 0x00}));
    // 1024 cylinders x 255 heads x 63 sectors is 16450560, so 16450558 is the last sector but one:
    // head 254, sector 62, cylinder 1023. The middle byte holds the sector in its low six bits and
    // the cylinder's top two bits above them: 0xC0 | 62 = 0xFE.
    EXPECT_EQ(cardfs::fat32ChsEnd(16450558), (Chs{0xFE, 0xFE, 0xFF}));
    EXPECT_EQ(cardfs::fat32ChsEnd(16450559), (Chs{0xFE, 0xFF, 0xFF}));
    EXPECT_EQ(cardfs::fat32ChsEnd(16450560), (Chs{0xFE, 0xFF, 0xFF}));
    EXPECT_EQ(cardfs::fat32ChsEnd(250000000), (Chs{0xFE, 0xFF, 0xFF}));
    // exFAT: cylinder 1023 from 16450560 on, the head going on to 255, the sector to 63.
    EXPECT_EQ(cardfs::exFatChs(4096), (Chs{0x41, 0x02, 0x00}));  // head 65, sector 2
    EXPECT_EQ(cardfs::exFatChs(16450559), (Chs{0xFE, 0xFF, 0xFF}));
    // One sector past the addressable range the cylinder stays at 1023, the head moves to 255 and
    // the sector starts again at 1, so the middle byte is 0xC0 | 1 = 0xC1. After 62 more sectors
    // the address saturates at FF FF FF.
    EXPECT_EQ(cardfs::exFatChs(16450560), (Chs{0xFF, 0xC1, 0xFF}));
    EXPECT_EQ(cardfs::exFatChs(16450560 + 61), (Chs{0xFF, 0xFE, 0xFF}));
    EXPECT_EQ(cardfs::exFatChs(16450560 + 62), (Chs{0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(cardfs::exFatChs(125000000), (Chs{0xFF, 0xFF, 0xFF}));
}

TEST(CardFsLayoutTest, VolumeSerialIsTheLocalFatDateTime) {
    // 2026-12-13 03:30:27: seconds / 2 = 13, minutes 30, hours 3, day 13, month 12, year 46.
    EXPECT_EQ(cardfs::exFatVolumeSerial(2026, 12, 13, 3, 30, 27),
              13u | (30u << 5) | (3u << 11) | (13u << 16) | (12u << 21) | (46u << 25));
}

// ---- FAT32 --------------------------------------------------------------------------------

TEST_F(CardWritersTest, Fat32AtCardGeometries) {
    if (tool("sfdisk").empty() || tool("fsck.fat").empty() || tool("blkid").empty())
        GTEST_SKIP() << "sfdisk, fsck.fat or blkid is missing";
    struct Case {
        const char* name;
        Geometry g;
    };
    // The sizes lie on both sides of the 80 GiB limit: 8 GB and 64 GB take the small layout, 128
    // GB and 80 GiB the large one.
    for (const Case& c : {Case{"8 GB", k8GB}, Case{"64 GB", k64GB}, Case{"128 GB", k128GB}, Case{"80 GiB", k80GiB}}) {
        SCOPED_TRACE(c.name);
        recorder = Recorder{};
        auto media = addCard(c.g);
        const bool large = c.g.bytes() >= (80ULL << 30);
        ASSERT_TRUE(media->formatFat32WithIndex(7));
        // The finish text is a result digit followed by the index passed in: 1 for success and 7
        // give "17". The failure test expects a leading 0.
        EXPECT_EQ(recorder.finishes, QStringList{QStringLiteral("17")});
        // The seven reports add up to 90, not 100; the count and order matter too, because the
        // cancel test picks its moment by report number.
        EXPECT_EQ(recorder.progress, (std::vector<int>{30, 10, 10, 10, 10, 10, 10}));
        EXPECT_EQ(recorder.total(), 90);
        // The system reads the new table: partition 1 is there for the check and the mount.
        EXPECT_EQ(machine.systemTools().rereadCalls().back(), "/dev/sdb");
        EXPECT_NE(machine.device("/dev/sdb1"), nullptr);
        EXPECT_EQ(machine.systemTools().repairCalls().back(), "/dev/sdb1");

        // On a large card the reserved area fills the rest of the first erase block: 16 + 4080 =
        // 4096 puts the first FAT on a block boundary. On a small card the FAT starts at 16 + 32 =
        // 48.
        const std::uint32_t reserved = large ? 4096 - kCluster : 32;
        const std::uint32_t start = kCluster;
        EXPECT_EQ(media->GetMediaInfo().reservedSector, reserved);
        const auto entry = sfdiskEntry();
        ASSERT_TRUE(entry);
        EXPECT_EQ(entry->type, "c");
        EXPECT_EQ(entry->start, start);
        // The partition entry runs to the end of the card in both layouts, while the boot sector's
        // sector count checked below stops earlier on a large card.
        EXPECT_EQ(entry->size, c.g.sectors() - start);
        const auto mbr = readAt(image(), 0, 512);
        // Entry one of the table starts at byte 446: the boot flag, three bytes of starting
        // address, then the type byte 0x0C that sfdisk shows as "c".
        EXPECT_EQ(std::vector<std::uint8_t>(mbr.begin() + 446, mbr.begin() + 451),
                  (std::vector<std::uint8_t>{0x00, 0x01, 0x01, 0x00, 0x0C}));
        // The 8 GB card ends at sector 3903487, within the addressable range, so its end address
        // is computed; the other cards go past 16450559 and must carry the fixed marker.
        const auto chsEnd = c.g.sectors() - 1 > 16450559 ? std::array<std::uint8_t, 3>{0xFE, 0xFF, 0xFF}
                                                         : cardfs::fat32ChsEnd(c.g.sectors() - 1);
        EXPECT_EQ(std::vector<std::uint8_t>(mbr.begin() + 451, mbr.begin() + 454),
                  std::vector<std::uint8_t>(chsEnd.begin(), chsEnd.end()));

        const auto boot = readAt(image(), std::uint64_t{start} * 2048, 2048);
        const std::uint32_t fat1 = start + reserved;
        EXPECT_EQ(fat1 % (large ? 4096 : 1), 0u);
        // Bytes 36 to 39 of a FAT32 boot sector hold the sectors per FAT, and bytes 32 to 35 the
        // total sector count read further down.
        const std::uint32_t fatSectors = le32(&boot[36]);
        EXPECT_EQ((fat1 + fatSectors) % 4096, 0u) << "the first FAT ends on an erase block";
        // A large volume leaves 131072 sectors free at the end of the card and is rounded down to
        // an erase block. For 80 GiB that is 41943040 - 131072 = 41811968, already a multiple of
        // 4096, less the 16 sectors before the partition.
        const std::uint64_t expectedTotal =
            large ? (c.g.sectors() - 131072) / 4096 * 4096 - start : c.g.sectors() - start;
        EXPECT_EQ(le32(&boot[32]), expectedTotal);
        if (large) {
            EXPECT_EQ(c.g.sectors() - (start + expectedTotal), 131072u) << "256 MiB unused";
        }
        // FAT32 keeps a backup of the boot sector at sector 6 of the volume; here it must match
        // byte for byte.
        EXPECT_EQ(readAt(image(), (std::uint64_t{start} + 6) * 2048, 2048), boot);

        const auto blkid = run(tool("blkid") + " -p -o export --offset " + std::to_string(start * 2048ULL) + " " +
                               shellQuote(image()));
        EXPECT_NE(blkid.output.find("TYPE=vfat"), std::string::npos) << blkid.output;
        EXPECT_NE(blkid.output.find("VERSION=FAT32"), std::string::npos) << blkid.output;
        // The label is in the boot sector only (the root directory has no label entry).
        EXPECT_NE(blkid.output.find("LABEL_FATBOOT=Untitled"), std::string::npos) << blkid.output;
        // The leading newline ties the match to the start of an output line, so a longer key that
        // ends in LABEL cannot satisfy it.
        EXPECT_EQ(blkid.output.find("\nLABEL="), std::string::npos) << blkid.output;

        // fsck.fat expects the boot sector at offset 0 of what it is given, so the cut has to
        // follow all raw reads and the sfdisk and blkid checks.
        ASSERT_TRUE(cutToPartition(std::uint64_t{start} * 2048)) << "fallocate cannot collapse the image";
        const auto fsck = run(tool("fsck.fat") + " -n -v " + shellQuote(image()));
        const std::uint32_t rootDirectory = fat1 + 2 * fatSectors;
        // The data clusters run from the end of the second FAT to the end of the volume. On the 8
        // GB card the FATs take 4048 sectors each, so the root directory is at 48 + 8096 = 8144
        // and (3903488 - 8144) / 16 = 243459 clusters remain. One of them is the root directory,
        // hence clusters - 1 free.
        const std::uint64_t clusters = (start + expectedTotal - rootDirectory) / kCluster;
        EXPECT_NE(fsck.output.find("2048 bytes per logical sector"), std::string::npos) << fsck.output;
        EXPECT_NE(fsck.output.find("32768 bytes per cluster"), std::string::npos) << fsck.output;
        EXPECT_NE(fsck.output.find(" " + std::to_string(clusters) + " data clusters"), std::string::npos)
            << fsck.output;
        // What fsck.fat reports of a volume as these writers leave it, and nothing else: the
        // label "Untitled" padded with zero bytes (the FAT convention pads with blanks) and the
        // free cluster count left unknown (0xFFFFFFFF) in the FSInfo sector. Both make it answer 1.
        const std::set<std::string> expected = {
            "Label 'Untitled' stored in boot sector is not valid.",
            "  Auto-removing label from boot sector.",
            "Checking for unused clusters.",
            "Checking free cluster summary.",
            "Free cluster summary uninitialized (should be " + std::to_string(clusters - 1) + ")",
            "",
            "Leaving filesystem unchanged.",
            image() + ": 0 files, 1/" + std::to_string(clusters) + " clusters",
            "exit=1",
        };
        // The verbose dump of the boot sector ends with "sectors total"; the 14 skips those 13
        // characters and the newline, so that the comparison starts at the first finding.
        std::istringstream lines(fsck.output.substr(fsck.output.find("sectors total\n") + 14));
        // The check runs one way: an unexpected line fails, while an expected line that is absent
        // does not. The exit status is therefore checked separately below.
        for (std::string line; std::getline(lines, line);) EXPECT_TRUE(expected.count(line)) << line;
        EXPECT_NE(fsck.output.find("exit=1"), std::string::npos) << fsck.output;
        // The next pass reuses the name "sdb" and its image path, so both the disk and the file
        // have to go before the next card is added.
        machine.removeDisk("sdb");
        std::filesystem::remove(image());
    }
}

// ---- exFAT --------------------------------------------------------------------------------

TEST_F(CardWritersTest, ExFatAtCardGeometries) {
    if (tool("sfdisk").empty() || tool("fsck.exfat").empty() || tool("blkid").empty())
        GTEST_SKIP() << "sfdisk, fsck.exfat or blkid is missing";
    struct Case {
        const char* name;
        Geometry g;
    };
    // The last card's erase block (512 KiB) is shorter than the three clusters the first heap
    // write must hold.
    for (const Case& c : {Case{"8 GB", k8GB}, Case{"64 GB", k64GB}, Case{"128 GB", k128GB},
                          Case{"1 GiB, 512 KiB erase blocks", Geometry{512, 1024, 2048}}}) {
        SCOPED_TRACE(c.name);
        recorder = Recorder{};
        auto media = addCard(c.g);
        const std::uint32_t s = c.g.sectorSize;
        const std::uint32_t e = c.g.eraseBlock;
        ASSERT_TRUE(media->formatExFATWithIndex(5));
        EXPECT_EQ(recorder.finishes, QStringList{QStringLiteral("15")});
        EXPECT_EQ(recorder.progress, (std::vector<int>{30, 10, 10, 10, 10, 10, 10}));
        EXPECT_EQ(recorder.total(), 90);
        EXPECT_EQ(media->GetMediaInfo().reservedSector, 32);

        // The first erase block holds the master boot record and stays outside the partition. The
        // 8 GB card leaves 952 x 4096 = 3899392 sectors for the volume.
        const std::uint64_t volumeSectors = (c.g.eraseBlocks - 1) * e;
        const auto entry = sfdiskEntry();
        ASSERT_TRUE(entry);
        EXPECT_EQ(entry->type, "7");
        EXPECT_EQ(entry->start, e);
        EXPECT_EQ(entry->size, volumeSectors);
        const auto mbr = readAt(image(), 0, 512);
        const auto first = cardfs::exFatChs(e);
        const auto last = cardfs::exFatChs(e + volumeSectors - 1);
        EXPECT_EQ(std::vector<std::uint8_t>(mbr.begin() + 447, mbr.begin() + 450),
                  std::vector<std::uint8_t>(first.begin(), first.end()));
        EXPECT_EQ(std::vector<std::uint8_t>(mbr.begin() + 451, mbr.begin() + 454),
                  std::vector<std::uint8_t>(last.begin(), last.end()));

        const std::uint64_t partition = std::uint64_t{e} * s;
        const auto region = readAt(image(), partition, 12ULL * s);
        // The main boot region is 12 sectors long and its copy follows directly, so the FAT cannot
        // start before sector 24 of the volume.
        EXPECT_EQ(readAt(image(), partition + 12ULL * s, 12ULL * s), region) << "backup boot region";
        const std::uint32_t checksum = referenceBootChecksum(region, s);
        // The twelfth sector is nothing but the 32-bit checksum of the eleven before it, repeated
        // to the end: 512 times in a 2048-byte sector.
        for (std::size_t at = 11ULL * s; at < 12ULL * s; at += 4) ASSERT_EQ(le32(&region[at]), checksum) << at;
        EXPECT_EQ(le32(&region[100]), cardfs::exFatVolumeSerial(2026, 12, 13, 3, 30, 27));
        const std::uint32_t heapOffset = le32(&region[88]);
        // Bytes 80, 84 and 88 hold the FAT's offset, the FAT's length and the cluster heap's
        // offset, in sectors. Offsets count from the start of the partition, which is why the
        // partition is added before reading the heap.
        EXPECT_EQ(le32(&region[80]), 2 * e);
        EXPECT_EQ(le32(&region[84]) % e, 0u);

        const std::uint64_t heap = partition + std::uint64_t{heapOffset} * s;
        // Clusters are 512 KiB: the allocation bitmap fills the first, the up-case table starts
        // the second at 524288 and the root directory the third at 1048576.
        const auto upcase = readAt(image(), heap + 524288, kivutill::kExFatUpcaseTableBytes);
        EXPECT_EQ(kivutill::exFatTableChecksum(upcase.data(), upcase.size()), 0xE619D30Du);
        const auto root = readAt(image(), heap + 1048576, 96);
        // Directory entries are 32 bytes each: 0x83 is the volume label, 0x81 the allocation
        // bitmap and 0x82 the up-case table. The table's entry stores its checksum at byte 4,
        // which must equal the one computed over the table on the card.
        EXPECT_EQ(root[0], 0x83);
        EXPECT_EQ(root[32], 0x81);
        EXPECT_EQ(root[64], 0x82);
        EXPECT_EQ(le32(&root[64 + 4]), 0xE619D30Du);
        // The heap's head is one erase block, or three clusters when that is longer; of it the
        // sectors that hold data are written (the bitmap's, the up-case table's and the root
        // directory's), the rest zeroed, and nothing lands beyond it.
        const std::uint64_t headBytes = std::max<std::uint64_t>(std::uint64_t{e} * s, 3 * 524288);
        std::uint64_t heapBytes = 0;
        // The log belongs to the disk, which is new for this geometry, so the sum covers this
        // format alone. A write that starts before the heap and reaches into it fails the first
        // bound.
        for (const auto& line : machine.device("/dev/sdb")->log())
            if (line.wrote() && line.offset + line.length > heap) {
                EXPECT_GE(line.offset, heap);
                EXPECT_LE(line.offset + line.length, heap + headBytes);
                heapBytes += line.length;
            }
        EXPECT_EQ(heapBytes, headBytes);
        const auto bitmap = readAt(image(), heap, 4);
        // The three lowest bits are set for the clusters of the bitmap, the up-case table and the
        // root directory; the rest of the card is free.
        EXPECT_EQ(bitmap, (std::vector<std::uint8_t>{0x07, 0, 0, 0}));

        const auto blkid =
            run(tool("blkid") + " -p -o export --offset " + std::to_string(partition) + " " + shellQuote(image()));
        EXPECT_NE(blkid.output.find("TYPE=exfat"), std::string::npos) << blkid.output;
        ASSERT_TRUE(cutToPartition(partition)) << "fallocate cannot collapse the image";
        const auto fsck = run(tool("fsck.exfat") + " -n " + shellQuote(image()));
        EXPECT_NE(fsck.output.find("exit=0"), std::string::npos) << fsck.output;
        machine.removeDisk("sdb");
        std::filesystem::remove(image());
    }
}

TEST_F(CardWritersTest, Fat32ZeroFillClearsOldBytesAtEverySectorSize) {
    // 64 KiB pieces advancing 32 sectors overlap on 512-byte sectors and would leave every
    // other 64 KiB stale on 4096-byte ones.
    for (const Geometry& g : {Geometry{512, 16384, 953}, Geometry{4096, 2048, 953}}) {
        SCOPED_TRACE(g.sectorSize);
        recorder = Recorder{};
        auto media = addCard(g);
        std::string why;
        // The layout is worked out before formatting from the same media info, to know which bytes
        // the format must clear. On refusal the result is empty and the reason is in why.
        const auto layout = cardfs::fat32Layout(media->GetMediaInfo(), why);
        ASSERT_TRUE(layout) << why;
        const std::uint64_t from = std::uint64_t{layout->fat1} * g.sectorSize;
        // The range covers both FATs and the root directory's first cluster, the areas in which
        // old bytes would be taken for cluster chains or files.
        const std::uint64_t to = (std::uint64_t{layout->rootDirectory()} + kCluster) * g.sectorSize;
        // The filler is neither zero nor plausible FAT content, so a byte the format skips stays
        // visible.
        writeAt(image(), from, std::vector<std::uint8_t>(to - from, 0xEE));
        ASSERT_TRUE(media->formatFat32WithIndex(1));
        auto area = readAt(image(), from, to - from);
        const auto head = cardfs::fat32FirstFatSector(*layout);
        // Both FAT copies must begin with the same prepared sector. Once checked, it is blanked in
        // the buffer, so the count below can demand zeros for the entire range.
        for (const std::uint32_t fat : {layout->fat1, layout->fat2()}) {
            const auto at = area.begin() + static_cast<std::ptrdiff_t>((fat - layout->fat1) * g.sectorSize);
            EXPECT_TRUE(std::equal(head.begin(), head.end(), at));
            std::fill(at, at + g.sectorSize, 0);
        }
        EXPECT_EQ(std::count(area.begin(), area.end(), 0), static_cast<std::ptrdiff_t>(area.size()));
        machine.removeDisk("sdb");
        std::filesystem::remove(image());
    }
}

// The sectors a writer does not fill (FAT32: 2-5 and 8 to the FAT of the reserved area; exFAT:
// between the backup boot region and the FAT) hold no former file system's bytes afterwards.
TEST_F(CardWritersTest, StaleSectorsBesideTheBootSectorsAreCleared) {
    for (const bool exfat : {false, true}) {
        SCOPED_TRACE(exfat ? "exFAT" : "FAT32");
        recorder = Recorder{};
        auto media = addCard(k8GB);
        const std::uint32_t s = k8GB.sectorSize;
        std::string why;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> stale;  // sector ranges [first, end)
        if (exfat) {
            const auto l = cardfs::exFatLayout(media->GetMediaInfo(), why);
            ASSERT_TRUE(l) << why;
            // The gap begins behind the two 12-sector boot regions. On the 8 GB card it runs from
            // sector 4096 + 24 = 4120 to the FAT at 4096 + 8192 = 12288.
            stale = {{l->startSector + 24ull, std::uint64_t{l->startSector} + l->fatOffset}};
        } else {
            const auto l = cardfs::fat32Layout(media->GetMediaInfo(), why);
            ASSERT_TRUE(l) << why;
            // Sectors 0, 1, 6 and 7 of the volume are left out because the format puts boot data
            // there. With the partition at 16 and the FAT at 48, the ranges are 18 to 22 and 24 to
            // 48, ends excluded.
            stale = {{l->partitionStart + 2ull, l->partitionStart + 6ull}, {l->partitionStart + 8ull, l->fat1}};
        }
        for (const auto& [first, end] : stale) {
            // An empty range would let the test pass without looking at anything, and a reversed
            // one would wrap the unsigned length used for the fill.
            ASSERT_LT(first, end);
            writeAt(image(), first * s, std::vector<std::uint8_t>((end - first) * s, 0xEE));
        }
        ASSERT_TRUE(exfat ? media->formatExFATWithIndex(1) : media->formatFat32WithIndex(1));
        for (const auto& [first, end] : stale) {
            const auto bytes = readAt(image(), first * s, (end - first) * s);
            EXPECT_EQ(std::count(bytes.begin(), bytes.end(), 0), static_cast<std::ptrdiff_t>(bytes.size()))
                << "sectors " << first << " to " << end;
        }
        machine.removeDisk("sdb");
        std::filesystem::remove(image());
    }
}

TEST_F(CardWritersTest, CancelAfterTheBootSectorsLeavesTheMasterBootRecord) {
    const std::vector<std::uint8_t> oldMbr(512, 0xA5);
    for (const bool exfat : {false, true}) {
        SCOPED_TRACE(exfat ? "exFAT" : "FAT32");
        recorder = Recorder{};
        auto media = addCard(k8GB);
        writeAt(image(), 0, oldMbr);
        recorder.cancelAt = 3;  // the report after the boot sectors
        EXPECT_FALSE(exfat ? media->formatExFATWithIndex(2) : media->formatFat32WithIndex(2));
        // A cancelled format returns false without a finish report, unlike a failed one, which
        // sends its zero result.
        EXPECT_TRUE(recorder.finishes.isEmpty());
        EXPECT_EQ(recorder.progress, (std::vector<int>{30, 10, 10}));
        // The master boot record is written after the boot sectors, so a cancel between the two
        // leaves the old partition table in force.
        EXPECT_EQ(readAt(image(), 0, 512), oldMbr);
        // The boot sector is on the card.
        const std::uint64_t boot = exfat ? 4096ULL * 2048 : 16ULL * 2048;
        EXPECT_EQ(readAt(image(), boot + 510, 2), (std::vector<std::uint8_t>{0x55, 0xAA}));
        machine.removeDisk("sdb");
        std::filesystem::remove(image());
    }
}

// ---- Failures ------------------------------------------------------------------------------

TEST_F(CardWritersTest, EveryFailureSendsOneFinishWithZero) {
    const std::vector<std::uint8_t> oldMbr(512, 0x5A);
    struct Case {
        const char* name;
        // Runs once the disk exists, because some cases look up the device to set a fault on it.
        std::function<void(platform::sim::SimMachine&)> arrange;
        QString bsd;
        Geometry g;  // the card's; its disk is always 8 GB
        bool exfatOnly = false;
    };
    const Case cases[] = {
        {"open failure",
         [](platform::sim::SimMachine& m) {
             platform::sim::Faults f;
             f.openErrno = EIO;
             m.device("/dev/sdb")->setFaults(f);
         },
         QStringLiteral("sdb"), k8GB},
        {"unmount refused",
         [](platform::sim::SimMachine& m) {
             m.diskArbitration().setAnswer(platform::DiskOp::Unmount, "sdb",
                                           platform::sim::SimDiskAnswer::refuse(platform::kDiskStatusBusy));
         },
         QStringLiteral("sdb"), k8GB},
        {"write failure",
         [](platform::sim::SimMachine& m) {
             platform::sim::Faults f;
             f.failWriteAt = 3;
             m.device("/dev/sdb")->setFaults(f);
         },
         QStringLiteral("sdb"), k8GB},
        {"no BSD name", [](platform::sim::SimMachine&) {}, QString(), k8GB},
        {"sector size refused", [](platform::sim::SimMachine&) {}, QStringLiteral("sdb"), Geometry{1000, 4096, 953}},
        // An erase block shorter than the two exFAT boot regions.
        {"erase block refused", [](platform::sim::SimMachine&) {}, QStringLiteral("sdb"), Geometry{2048, 8, 4096},
         true},
    };
    for (const bool exfat : {false, true}) {
        for (const Case& c : cases) {
            if (c.exfatOnly && !exfat) continue;
            SCOPED_TRACE(std::string(exfat ? "exFAT: " : "FAT32: ") + c.name);
            recorder = Recorder{};
            // The returned card is dropped at once; the call is here for the disk and its image.
            // The card under test is built below from the case's own name and geometry, which may
            // not match that disk.
            addCard(k8GB);
            writeAt(image(), 0, oldMbr);
            // The machine is shared by all cases, so answers are cleared before arranging as well
            // as after the format; a refusal kept for "sdb" would otherwise fail a later case for
            // the wrong reason.
            machine.diskArbitration().clearAnswers();
            c.arrange(machine);
            TestCard media(c.bsd, c.g);
            media.SetDelegate(&recorder);
            // Replaces the pointer that addCard left to its card, which no longer exists at this
            // point.
            recorder.target = &media;
            EXPECT_FALSE(exfat ? media.formatExFATWithIndex(3) : media.formatFat32WithIndex(3));
            EXPECT_EQ(recorder.finishes, QStringList{QStringLiteral("03")});
            // In each case the format gives up before it reaches the master boot record, so the
            // old one is intact.
            EXPECT_EQ(readAt(image(), 0, 512), oldMbr);
            machine.device("/dev/sdb")->setFaults({});
            machine.diskArbitration().clearAnswers();
            machine.removeDisk("sdb");
            std::filesystem::remove(image());
        }
    }
}

TEST_F(CardWritersTest, WritesReachSixtyFourBitOffsets) {
    auto media = addCard(k8GB);
    const int fd = platform::nodes().open("/dev/sdb", O_RDWR);
    ASSERT_GE(fd, 0);
    const std::vector<std::uint8_t> bytes(4096, 0x3C);
    // The sector number, 3145728, fits in 32 bits, but its byte offset, 6442450944, does not; the
    // multiplication inside WriteData has to be done in 64 bits.
    const std::uint64_t sector = (6ULL << 30) / 2048;  // 6 GiB
    EXPECT_TRUE(media->WriteData(bytes.data(), sector, bytes.size(), fd));
    platform::nodes().close(fd);
    EXPECT_EQ(readAt(image(), 6ULL << 30, bytes.size()), bytes);
    // An offset cut to 32 bits would land at 6 GiB - 4 GiB = 2 GiB. That spot must still read as
    // zeros.
    EXPECT_EQ(readAt(image(), (6ULL << 30) - (1ULL << 32), 4), (std::vector<std::uint8_t>(4, 0)));
}

// ---- The system's FAT32 tools ----------------------------------------------------------------

TEST_F(CardWritersTest, RepairAndBaseFormatUseTheFirstPartition) {
    auto& tools = machine.systemTools();
    TestCard sd(QStringLiteral("sdb"), k8GB);
    // A disk name that ends in a digit takes a "p" before the partition number, giving mmcblk0p1,
    // where sdb gives sdb1.
    TestCard mmc(QStringLiteral("mmcblk0"), k8GB);
    TestCard none(QString(), k8GB);
    EXPECT_TRUE(sd.fat32repair());
    EXPECT_TRUE(mmc.fat32repair());
    EXPECT_FALSE(none.fat32repair());
    tools.setRepairResult(1);
    EXPECT_FALSE(sd.fat32repair());
    // Three calls for four cards asked: the card without a name fails before any tool runs, while
    // the repair that returned 1 was still started.
    EXPECT_EQ(tools.repairCalls(), (std::vector<std::string>{"/dev/sdb1", "/dev/mmcblk0p1", "/dev/sdb1"}));

    EXPECT_TRUE(sd.fat32BaseFormat());
    tools.setFormatResult(1);
    EXPECT_FALSE(sd.fat32BaseFormat());  // partition, then the whole disk
    EXPECT_FALSE(none.fat32BaseFormat());
    using Call = platform::sim::SimFormatCall;
    // The first entry is the successful format. The failing one then tries the partition and falls
    // back to the whole disk, which makes the other two; the nameless card adds none.
    EXPECT_EQ(tools.formatCalls(), (std::vector<Call>{{"/dev/sdb1", "UNTITLED"},
                                                      {"/dev/sdb1", "UNTITLED"},
                                                      {"/dev/sdb", "UNTITLED"}}));
}

} // namespace
