// Partition bounds read from tables that sfdisk and sgdisk write at test time, held against what
// `sfdisk -J` reads back from the same table; the volume format's check against the partition
// node's own extent, on the simulated machine and on a loop device.
#include "model/storage/StorageUtility.h"

#include "model/support/ModelTestSupport.h"

#include "backend/Backend.h"
#include "platform/Machine.h"
#include "platform/sim/SimMachine.h"
#include "platform/support/LoopDeviceSupport.h"
#include "platform/support/SimTestSupport.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using looptest::quote;
using looptest::run;
using looptest::tool;

struct Listed {
    std::uint64_t start = 0;
    std::uint64_t size = 0;
    bool container = false;  // an MBR extended partition: holds the logical ones, is no volume
};

// What `sfdisk -J` lists of the table on path (an image or a block node), by partition number.
std::map<std::uint32_t, Listed> sfdiskList(const std::string& path) {
    const auto r = run(tool("sfdisk") + " -J " + quote(path));
    EXPECT_EQ(r.rc, 0) << r.output;
    const QJsonObject table =
        QJsonDocument::fromJson(QByteArray::fromStdString(r.output)).object().value(QStringLiteral("partitiontable")).toObject();
    std::map<std::uint32_t, Listed> out;
    for (const QJsonValue v : table.value(QStringLiteral("partitions")).toArray()) {
        const QJsonObject p = v.toObject();
        const std::string node = p.value(QStringLiteral("node")).toString().toStdString();
        const std::size_t digits = node.find_last_not_of("0123456789") + 1;
        const auto number = static_cast<std::uint32_t>(std::stoul(node.substr(digits)));
        const QString type = p.value(QStringLiteral("type")).toString();
        out[number] = Listed{static_cast<std::uint64_t>(p.value(QStringLiteral("start")).toInteger()),
                             static_cast<std::uint64_t>(p.value(QStringLiteral("size")).toInteger()),
                             type == QStringLiteral("5") || type == QStringLiteral("f") || type == QStringLiteral("85")};
    }
    return out;
}

// For every number 1-16: a partition sfdisk lists has its bounds, any other number 0 and 0.
void expectBoundsAsListed(const QString& path, const std::map<std::uint32_t, Listed>& listed) {
    for (std::uint32_t n = 1; n <= 16; ++n) {
        const auto it = listed.find(n);
        const bool partition = it != listed.end() && !it->second.container;
        const std::uint64_t start = partition ? it->second.start : 0;
        const std::uint64_t last = partition ? it->second.start + it->second.size - 1 : 0;
        EXPECT_EQ(StorageUtility::startLBAOfDevicePath(path, n), start) << "partition " << n;
        EXPECT_EQ(StorageUtility::lastLBAOfDevicePath(path, n), last) << "partition " << n;
    }
}

void makeImage(const std::string& path, std::uint64_t bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc).close();
    std::filesystem::resize_file(path, bytes);
}

struct Layout {
    const char* name;
    const char* tool;  // "sfdisk" (script on standard input) or "sgdisk" (arguments)
    std::string script;
    std::size_t partitions;  // what sfdisk -J must list
};

// Each layout in a 64 MiB image of 512-byte sectors.
const std::vector<Layout>& layouts() {
    static const std::vector<Layout> all = {
        {"MbrWithEmptySlot", "sfdisk",
         "label: dos\n%1 : start=2048, size=20480, type=83\n%3 : start=24576, size=8192, type=c\n"
         "%4 : start=40960, size=4096, type=83\n",
         3},
        {"ThreeChainedLogicals", "sfdisk",
         // The extended partition takes the last slot, so that what follows is logical.
         "label: dos\nstart=2048, size=4096, type=83\nstart=6144, size=4096, type=c\n"
         "start=10240, size=2048, type=83\nstart=12288, size=61440, type=5\n"
         "size=8192, type=83\nsize=16384, type=c\nsize=4096, type=83\n",
         7},
        {"LinuxExtendedChain", "sfdisk",
         "label: dos\nstart=2048, size=4096, type=83\nstart=6144, size=2048, type=83\n"
         "start=8192, size=2048, type=83\nstart=12288, size=61440, type=85\n"
         "size=8192, type=83\nsize=8192, type=83\n",
         6},
        {"Gpt", "sfdisk",
         "label: gpt\nstart=2048, size=8192\nstart=10240, size=40960\nstart=51200, size=4096\n", 3},
        {"GptWithGap", "sgdisk", "-n 1:2048:18431 -n 3:40960:49151 -n 5:65536:67583", 3},
    };
    return all;
}

bool writeTable(const Layout& l, const std::string& path) {
    if (std::string(l.tool) == "sgdisk") {
        const auto r = run(tool("sgdisk") + " " + l.script + " " + quote(path));
        EXPECT_EQ(r.rc, 0) << r.output;
        return r.rc == 0;
    }
    std::string script = l.script;
    for (std::size_t at; (at = script.find('%')) != std::string::npos;) script.replace(at, 1, path);
    const auto r = run("printf '%s' " + quote(script) + " | " + tool("sfdisk") + " --no-reread --no-tell-kernel " +
                       quote(path));
    EXPECT_EQ(r.rc, 0) << r.output;
    return r.rc == 0;
}

class PartitionTableTest : public ::testing::TestWithParam<Layout> {};

TEST_P(PartitionTableTest, BoundsAreThoseSfdiskLists) {
    const Layout& l = GetParam();
    if (tool("sfdisk").empty() || tool(l.tool).empty()) GTEST_SKIP() << l.tool << " is missing";
    platformtest::TempDir tmp;
    const std::string image = tmp.file("disk.img");
    makeImage(image, 64u << 20);
    ASSERT_TRUE(writeTable(l, image));
    const auto listed = sfdiskList(image);
    ASSERT_EQ(listed.size(), l.partitions);
    expectBoundsAsListed(QString::fromStdString(image), listed);
    EXPECT_EQ(StorageUtility::diskSizeOfDevicePath(QString::fromStdString(image)), 64u << 20);
}

INSTANTIATE_TEST_SUITE_P(Tables, PartitionTableTest, ::testing::ValuesIn(layouts()),
                         [](const ::testing::TestParamInfo<Layout>& p) { return std::string(p.param.name); });

// The lookup over a table in memory.
std::optional<StorageUtility::Bounds> lookup(const std::vector<std::uint8_t>& disk, std::uint32_t n,
                                             std::uint32_t blockSize = 512) {
    const auto read = [&disk](void* buffer, std::size_t len, std::uint64_t offset) -> ssize_t {
        if (offset >= disk.size()) return 0;
        const std::size_t k = std::min<std::size_t>(len, disk.size() - offset);
        std::memcpy(buffer, disk.data() + offset, k);
        return static_cast<ssize_t>(k);
    };
    return StorageUtility::partitionBounds(read, blockSize, n);
}

std::vector<std::uint8_t> fileBytes(const std::string& path, std::size_t bytes) {
    std::vector<std::uint8_t> out(bytes);
    std::ifstream(path, std::ios::binary).read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(bytes));
    return out;
}

// Malformed tables end with "not found", never a loop or a wrong answer.
TEST(PartitionTableTest, SelfLinkedChainAndBadGptHeaderEndWithNothing) {
    if (tool("sfdisk").empty()) GTEST_SKIP() << "sfdisk is missing";
    platformtest::TempDir tmp;
    const std::string image = tmp.file("disk.img");
    makeImage(image, 64u << 20);
    ASSERT_TRUE(writeTable(layouts()[1], image));
    std::vector<std::uint8_t> disk = fileBytes(image, 16u << 20);
    const auto listed = sfdiskList(image);
    ASSERT_EQ(listed.count(6), 1u);
    ASSERT_TRUE(lookup(disk, 6).has_value());
    // The first EBR's link entry (its second entry) pointed back at the first EBR itself.
    const std::uint64_t ext = listed.at(4).start;
    std::uint8_t* link = disk.data() + ext * 512 + 446 + 16;
    ASSERT_EQ(link[4], 0x05);
    for (int i = 0; i < 4; ++i) link[8 + i] = 0;
    EXPECT_TRUE(lookup(disk, 5).has_value());
    EXPECT_FALSE(lookup(disk, 6).has_value());
    EXPECT_FALSE(lookup(disk, 7).has_value());

    ASSERT_TRUE(writeTable(layouts()[3], image));
    disk = fileBytes(image, 1u << 20);
    ASSERT_TRUE(lookup(disk, 1).has_value());
    for (const std::size_t at : {std::size_t{512}, std::size_t{512 + 80}, std::size_t{512 + 84}}) {
        std::vector<std::uint8_t> bad = disk;
        bad[at] ^= 0x01;  // the signature, the entry count (header checksum), the entry size
        EXPECT_FALSE(lookup(bad, 1).has_value()) << "byte " << at;
    }
    // Without its header the protective entry is not taken for a partition either.
    std::vector<std::uint8_t> noHeader = disk;
    std::fill(noHeader.begin() + 512, noHeader.begin() + 1024, 0);
    EXPECT_FALSE(lookup(noHeader, 1).has_value());
}

// The volume format's bounds on the simulated machine: given only when the partition node is
// exactly the partition the table describes.
TEST(PartitionTableTest, VolumeFormatBoundsOnlyForTheNodesOwnExtent) {
    if (tool("sfdisk").empty()) GTEST_SKIP() << "sfdisk is missing";
    platformtest::TempDir tmp;
    const std::string image = tmp.file("disk.img");
    makeImage(image, 64u << 20);
    ASSERT_TRUE(writeTable(layouts()[3], image));
    const auto listed = sfdiskList(image);

    platform::sim::SimMachine machine;
    platform::ScopedMachine installed(machine);
    platform::sim::DiskSpec spec;
    spec.name = "sdt";
    spec.image = image;
    for (const auto& [n, p] : listed) spec.partitions.push_back({p.start * 512, p.size * 512});
    // Node 3 covers more than entry 3: a table rewritten behind the system's back.
    spec.partitions[2].lengthBytes += 512;
    machine.addDisk(spec);

    for (std::uint32_t n = 1; n <= 2; ++n) {
        const auto b = StorageUtility::volumeFormatBounds(QStringLiteral("/dev/sdt%1").arg(n), QStringLiteral("/dev/sdt"), n);
        ASSERT_TRUE(b.has_value()) << n;
        EXPECT_EQ(b->bounds.firstLBA, listed.at(n).start);
        EXPECT_EQ(b->bounds.lastLBA, listed.at(n).start + listed.at(n).size - 1);
        EXPECT_EQ(b->blockSize, 512u);
    }
    EXPECT_FALSE(StorageUtility::volumeFormatBounds(QStringLiteral("/dev/sdt3"), QStringLiteral("/dev/sdt"), 3));
    // Another partition's number, a number with no partition, the whole disk as the volume.
    EXPECT_FALSE(StorageUtility::volumeFormatBounds(QStringLiteral("/dev/sdt1"), QStringLiteral("/dev/sdt"), 2));
    EXPECT_FALSE(StorageUtility::volumeFormatBounds(QStringLiteral("/dev/sdt4"), QStringLiteral("/dev/sdt"), 4));
    EXPECT_FALSE(StorageUtility::volumeFormatBounds(QStringLiteral("/dev/sdt"), QStringLiteral("/dev/sdt"), 1));
    EXPECT_EQ(StorageUtility::diskSizeOfDevicePath(QStringLiteral("/dev/nosuch")), 0u);
}

// 4096-byte logical blocks: every LBA of the MBR, the EBR chain and the GPT counts in them.
TEST(PartitionTableTest, FourKibibyteSectorsOnALoopDevice) {
    if (tool("sfdisk").empty()) GTEST_SKIP() << "sfdisk is missing";
    const std::unique_ptr<platform::Machine> machine = backend::makeMachine("linux");
    ASSERT_NE(machine, nullptr);
    platform::ScopedMachine installed(*machine);
    for (const std::size_t layout : {std::size_t{1}, std::size_t{3}}) {
        platformtest::TempDir tmp;
        looptest::LoopDevice loop(tmp.file("disk.img"), 512u << 20, 4096);
        if (!loop.attached()) GTEST_SKIP() << loop.skipReason();
        std::string script = layouts()[layout].script;
        const auto r = run("printf '%s' " + quote(script) + " | " + tool("sfdisk") + " " + quote(loop.node()));
        ASSERT_EQ(r.rc, 0) << r.output;
        // The kernel learns of the new partitions this way even where it does not rescan.
        if (!tool("partx").empty()) (void)run(tool("partx") + " -a " + quote(loop.node()));
        const auto listed = sfdiskList(loop.node());
        ASSERT_EQ(listed.size(), layouts()[layout].partitions);
        const QString disk = QString::fromStdString(loop.node());
        expectBoundsAsListed(disk, listed);
        for (const auto& [n, p] : listed) {
            if (p.container) continue;
            const auto b = StorageUtility::volumeFormatBounds(QString::fromStdString(loop.partition(static_cast<int>(n))), disk, n);
            ASSERT_TRUE(b.has_value()) << loop.partition(static_cast<int>(n));
            EXPECT_EQ(b->bounds.firstLBA, p.start);
            EXPECT_EQ(b->blockSize, 4096u);
        }
    }
}

} // namespace

namespace {

// What `partx` lists of the table on path: number -> (start, size, container).
std::map<std::uint32_t, Listed> partxList(const std::string& path) {
    const auto r = run(tool("partx") + " -g -o NR,START,SECTORS,TYPE " + quote(path));
    EXPECT_EQ(r.rc, 0) << r.output;
    std::map<std::uint32_t, Listed> out;
    std::istringstream lines(r.output);
    std::uint32_t nr = 0;
    std::uint64_t start = 0, size = 0;
    std::string type;
    while (lines >> nr >> start >> size >> type)
        out[nr] = Listed{start, size, type == "0x5" || type == "0xf" || type == "0x85"};
    return out;
}

void putEntry(const std::string& path, std::uint64_t recordLBA, int slot, std::uint8_t type, std::uint32_t first,
              std::uint32_t count) {
    std::uint8_t e[16] = {};
    e[4] = type;
    for (int i = 0; i < 4; ++i) {
        e[8 + i] = static_cast<std::uint8_t>(first >> (8 * i));
        e[12 + i] = static_cast<std::uint8_t>(count >> (8 * i));
    }
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(recordLBA * 512 + 446 + 16 * static_cast<std::uint64_t>(slot)));
    f.write(reinterpret_cast<const char*>(e), sizeof e);
}

} // namespace

// Logical partitions are numbered as the system numbers them, held against partx: a leftover
// entry (type 0) in a record's third or fourth slot is a partition when it lies inside its
// record's region and the extended partition, and is passed over when it does not.
TEST(PartitionTableTest, LeftoversInTheThirdAndFourthSlotsAreNumberedAsPartxDoes) {
    if (tool("sfdisk").empty() || tool("partx").empty()) GTEST_SKIP() << "sfdisk or partx is missing";
    struct Case {
        const char* name;
        int slot;
        std::uint32_t first;  // relative to the first extended boot record (LBA 12288)
        std::uint32_t count;
        bool counted;
    };
    const Case cases[] = {
        {"type 0 inside the record's region, third slot", 2, 100, 50, true},
        {"type 0 inside, fourth slot", 3, 100, 50, true},
        {"type 0 past the record's region, third slot", 2, 100000, 50, false},
        {"type 0 past the extended partition's end, fourth slot", 3, 60000, 8192, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platformtest::TempDir tmp;
        const std::string image = tmp.file("disk.img");
        makeImage(image, 64u << 20);
        ASSERT_TRUE(writeTable(layouts()[1], image));
        const std::uint64_t ext = sfdiskList(image).at(4).start;
        putEntry(image, ext, c.slot, 0x00, c.first, c.count);
        const auto listed = partxList(image);
        ASSERT_EQ(listed.size(), c.counted ? 8u : 7u);
        if (c.counted) {
            EXPECT_EQ(listed.at(6).start, ext + c.first);
        }
        expectBoundsAsListed(QString::fromStdString(image), listed);
        // The same through the byte-source lookup the volume format uses.
        const auto disk = fileBytes(image, 64u << 20);
        for (const auto& [n, p] : listed) {
            if (p.container) continue;
            const auto b = lookup(disk, n);
            ASSERT_TRUE(b.has_value()) << n;
            EXPECT_EQ(b->firstLBA, p.start) << n;
        }
    }
}

// The lookup's named parts on a descriptor: the seek, the chain of extended boot records with
// its shared counter, the GPT entries; "seek error" and "Block count error" are logged.
TEST(PartitionTableTest, NamedPartsOnADescriptor) {
    if (tool("sfdisk").empty()) GTEST_SKIP() << "sfdisk is missing";
    platformtest::TempDir tmp;
    const std::string image = tmp.file("disk.img");
    makeImage(image, 64u << 20);
    ASSERT_TRUE(writeTable(layouts()[1], image));
    const auto listed = sfdiskList(image);
    const int fd = platform::nodes().open(image.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(StorageUtility::SeekFD(fd, 3, 512));
    EXPECT_EQ(platform::nodes().seek(fd, 0, SEEK_CUR), 3 * 512);
    const Listed ext = listed.at(4);
    std::uint32_t next = 5;
    EXPECT_EQ(StorageUtility::StartLBAWithFileDescriptor(fd, 512, ext.start, ext.size, 6, next), listed.at(6).start);
    EXPECT_EQ(next, 7u);
    next = 5;
    EXPECT_EQ(StorageUtility::LastLBAWithFileDescriptor(fd, 512, ext.start, ext.size, 7, next),
              listed.at(7).start + listed.at(7).size - 1);
    next = 5;
    EXPECT_EQ(StorageUtility::StartLBAWithFileDescriptor(fd, 512, ext.start, ext.size, 9, next), 0u);
    EXPECT_EQ(next, 8u) << "every logical partition of the chain counted";
    platform::nodes().close(fd);

    const std::string gptImage = tmp.file("gpt.img");
    makeImage(gptImage, 64u << 20);
    ASSERT_TRUE(writeTable(layouts()[3], gptImage));  // GPT entries 1 to 3
    const int gpt = platform::nodes().open(gptImage.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(gpt, 0);
    EXPECT_EQ(StorageUtility::startLBAFromGPTPartitionOfFileDescriptor(gpt, 512, 2), 10240u);
    EXPECT_EQ(StorageUtility::lastLBAFromGPTPartitionOfFileDescriptor(gpt, 512, 2), 51199u);
    EXPECT_EQ(StorageUtility::startLBAFromGPTPartitionOfFileDescriptor(gpt, 512, 4), 0u);
    EXPECT_EQ(StorageUtility::lastLBAOfFileDescriptor(gpt, 3, 512), 55295u);
    platform::nodes().close(gpt);

    modeltest::LogCapture log;
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    EXPECT_FALSE(StorageUtility::SeekFD(pipeEnds[0], 0, 512));
    EXPECT_EQ(StorageUtility::startLBAOfFileDescriptor(pipeEnds[0], 1, 512), 0u);
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
    const std::string empty = tmp.file("empty.img");
    makeImage(empty, 0);
    EXPECT_EQ(StorageUtility::diskSizeOfDevicePath(QString::fromStdString(empty)), 0u);
    EXPECT_TRUE(log.lines.contains(QStringLiteral("seek error"))) << log.lines.join('|').toStdString();
    EXPECT_TRUE(log.lines.contains(QStringLiteral("Block count error\n"))) << log.lines.join('|').toStdString();
}
