// A lab drive's disk publishes its partitions as libblkid reads the image's table, with
// Linux's numbering, at connection and again after a partition-table reread: nodes, numbers,
// starts and sizes equal what sfdisk -J reads from the same image, and each partition's tree
// entry carries the same number as "Partition ID".
#include "platform/BlockTopology.h"
#include "platform/DiskSession.h"
#include "platform/VolumeSpace.h"
#include "platform/Machine.h"
#include "platform/SystemTools.h"
#include "platform/sim/Lab.h"
#include "platform/support/SimTestSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <map>
#include <unistd.h>

using namespace platformtest;
using platform::sim::Lab;

namespace {

constexpr std::uint64_t kDiskBytes = 64ULL << 20;

struct Part {
    std::uint64_t start = 0;   // bytes
    std::uint64_t length = 0;  // bytes
    bool operator==(const Part&) const = default;
};
using Layout = std::map<int, Part>;  // by partition number

std::string run(const std::string& cmd) {
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        if (::pclose(p) != 0) out.clear();
    }
    return out;
}

bool haveTool(const char* path) { return ::access(path, X_OK) == 0; }

// The partitions sfdisk -J reads from an image: numbers from the node names' trailing digits.
Layout sfdiskLayout(const std::string& image) {
    Layout out;
    const std::string text = run("/usr/sbin/sfdisk -J '" + image + "' 2>/dev/null");
    if (text.empty()) return out;
    const auto j = nlohmann::json::parse(text)["partitiontable"];
    const std::uint64_t sector = j.value("sectorsize", 512ULL);
    for (const auto& p : j["partitions"]) {
        const std::string node = p["node"].get<std::string>();
        const int number = std::stoi(node.substr(image.size()));
        out[number] = {p["start"].get<std::uint64_t>() * sector, p["size"].get<std::uint64_t>() * sector};
    }
    return out;
}

// The partitions the machine publishes for a disk, and their tree entries' numbers.
Layout published(const std::string& disk) {
    Layout out;
    for (const std::string& node : platform::topology().partitions("/dev/" + disk)) {
        const auto extent = platform::topology().partitionExtent(node);
        EXPECT_TRUE(extent) << node;
        const int number = std::stoi(node.substr(node.find_last_not_of("0123456789") + 1));
        if (extent) out[number] = {extent->startByte, extent->lengthBytes};
    }
    return out;
}
std::map<std::string, std::uint64_t> partitionIds() {
    std::map<std::string, std::uint64_t> out;
    const platform::DeviceTree& tree = platform::deviceTree();
    std::vector<platform::DeviceEntry> media;
    EXPECT_EQ(tree.matching(platform::EntryMatch::byClass("IOMedia"), media), platform::kReturnSuccess);
    for (const auto& e : media) {
        const auto id = tree.property(e, "Partition ID");
        const auto bsd = tree.property(e, "BSD Name");
        if (id && bsd && bsd->asString()) out[*bsd->asString()] = id->asUnsigned().value_or(0);
    }
    return out;
}

void makeImage(const std::string& path) {
    std::ofstream(path).close();
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(kDiskBytes)), 0);
}

bool sfdisk(const std::string& image, const std::string& script) {
    return run("printf '" + script + "' | /usr/sbin/sfdisk -q '" + image + "' >/dev/null 2>&1 && echo ok") == "ok\n";
}

TEST(LabDrivePartitions, PublishedAsLibblkidReadsTheTable) {
    if (!haveTool("/usr/sbin/sfdisk") || !haveTool("/usr/sbin/sgdisk")) GTEST_SKIP() << "sfdisk or sgdisk missing";
    TempDir dir;
    std::filesystem::create_directories(dir.file("media"));
    // An MBR with an empty slot 2 and three chained logical partitions; a GPT whose entry 2 is
    // empty, with a gap on the disk.
    const std::string mbr = dir.file("media/mbr.img");
    const std::string gpt = dir.file("media/gpt.img");
    makeImage(mbr);
    makeImage(gpt);
    const std::string p = mbr;
    ASSERT_TRUE(sfdisk(mbr, "label: dos\\n" + p + "1 : start=2048, size=4096, type=c\\n" + p +
                                "3 : start=8192, size=65536, type=5\\n" + p +
                                "4 : start=81920, size=2048, type=83\\n" + p + "5 : start=10240, size=4096, type=83\\n" +
                                p + "6 : start=16384, size=8192, type=7\\n" + p +
                                "7 : start=32768, size=4096, type=c\\n"));
    ASSERT_EQ(run("/usr/sbin/sgdisk -o -n 1:2048:+1M -n 3:16384:+4M -n 4:40960:+2M '" + gpt +
                  "' >/dev/null 2>&1 && echo ok"),
              "ok\n");

    const Layout mbrWant = sfdiskLayout(mbr);
    ASSERT_EQ(mbrWant.size(), 6U) << "1, 3 (extended), 4, 5, 6, 7";
    ASSERT_TRUE(mbrWant.count(7));
    const Layout gptWant = sfdiskLayout(gpt);
    ASSERT_EQ(gptWant.size(), 3U);
    ASSERT_TRUE(gptWant.count(3) && gptWant.count(4) && !gptWant.count(2));

    const auto disk = [](const char* id, const char* node, std::uint32_t sector) {
        return std::string(R"({ "id": ")") + id + R"(", "vendor": "Tavo", "product": "QTR-H2", "serials": ["S"],
            "disks": [ { "image": "media/)" + id + R"(.img", "sectorBytes": )" + std::to_string(sector) +
               R"(, "sizeBytes": )" + std::to_string(kDiskBytes) + R"(, "node": ")" + node + R"(" } ] })";
    };
    std::ofstream(dir.file("lab.json")) << R"({ "drives": [ )" + disk("mbr", "sdb", 512) + ", " +
                                               disk("gpt", "sdc", 512) + " ] }";
    auto lab = Lab::load(dir.path());
    platform::ScopedMachine guard{lab->machine()};
    EXPECT_EQ(published("sdb"), mbrWant);
    EXPECT_EQ(published("sdc"), gptWant);
    const auto ids = partitionIds();
    for (const auto& [diskName, want] : {std::pair{"sdb", mbrWant}, std::pair{"sdc", gptWant}})
        for (const auto& [number, part] : want) {
            const std::string name = std::string(diskName) + std::to_string(number);
            ASSERT_TRUE(ids.count(name)) << name;
            EXPECT_EQ(ids.at(name), static_cast<std::uint64_t>(number)) << name;
        }

    // A new table, read again: the GPT disk becomes an MBR with one logical partition.
    ASSERT_TRUE(sfdisk(gpt, "label: dos\\n" + gpt + "2 : start=4096, size=20480, type=f\\n" + gpt +
                                "5 : start=6144, size=2048, type=83\\n"));
    const Layout again = sfdiskLayout(gpt);
    ASSERT_EQ(again.size(), 2U);
    ASSERT_EQ(platform::systemTools().rereadPartitionTable("/dev/sdc"), 0);
    EXPECT_EQ(published("sdc"), again);
    const auto ids2 = partitionIds();
    EXPECT_EQ(ids2.count("sdc1"), 0U);
    ASSERT_TRUE(ids2.count("sdc5"));
    EXPECT_EQ(ids2.at("sdc5"), 5U);
}

} // namespace

namespace {

// The volume of a node as disk arbitration describes it (nullopt: no such disk).
std::optional<platform::DiskDescription> describedNode(const std::string& node) {
    platform::DiskSession session;
    const auto disk = session.diskFromBsdName(node);
    return disk ? session.copyDescription(*disk) : std::nullopt;
}

} // namespace

// A card of a lab that starts with a FAT32 volume (a new image, written in the card's own
// 2048-byte sectors as a FAT32 format leaves it, and fsck.fat finds it consistent) keeps it
// across a removal and an insertion and a new load of the lab: its partition published, the
// volume mounted as removable media are. The machine answers the volume's size and free space
// for the card's medium (the partition, less what the volume's folder holds), not the host's.
TEST(LabDrivePartitions, ACardKeepsItsVolumeAcrossRemovalInsertionAndRestart) {
    if (!haveTool("/usr/sbin/fsck.fat")) GTEST_SKIP() << "fsck.fat missing";
    TempDir dir;
    constexpr std::uint64_t kCardBytes = 256ULL << 20;
    const std::uint64_t partitionBytes = kCardBytes - (1ULL << 20);
    std::ofstream(dir.file("lab.json")) << R"({
  "readers": [ { "id": "kr42", "model": "MOLA-KR42", "serial": "KR42000001", "firmware": "2.12",
                 "slots": [ { "card": "card-x" } ] } ],
  "cards": [ { "id": "card-x", "product": "Kiv 256MB", "capacityBytes": 268435456, "pageBytes": 2048,
               "pageGroupPages": 64, "eraseBlockPages": 4096, "serial": "0123456789ABCDEF",
               "volume": { "fileSystem": "FAT32", "label": "CARDX" } } ]
})";
    auto lab = Lab::load(dir.path());
    const std::string image = dir.file("media/card-x.img");
    ASSERT_EQ(run("dd if='" + image + "' of='" + dir.file("part.img") +
                  "' bs=1M skip=1 conv=sparse status=none && /usr/sbin/fsck.fat -n '" + dir.file("part.img") +
                  "' >/dev/null 2>&1 && echo ok"),
              "ok\n");

    for (const char* when : {"at load", "after a removal and an insertion", "after a new load"}) {
        SCOPED_TRACE(when);
        if (std::string(when) == "after a new load") {
            lab.reset();
            lab = Lab::load(dir.path());
        }
        platform::ScopedMachine scoped(lab->machine());
        const auto place = lab->placeOf("card-x");
        ASSERT_TRUE(place && !place->node.empty());
        const auto parts = platform::topology().partitions(place->node);
        ASSERT_EQ(parts.size(), 1U);
        const auto extent = platform::topology().partitionExtent(parts[0]);
        ASSERT_TRUE(extent);
        EXPECT_EQ(extent->lengthBytes, partitionBytes);
        const auto d = describedNode(parts[0].substr(5));
        ASSERT_TRUE(d);
        EXPECT_EQ(d->volumeKind, "msdos");
        EXPECT_EQ(d->volumeName, "CARDX");
        ASSERT_TRUE(d->volumePath) << "mounted as it arrived";

        // The card's figures: its partition's size, less a file's clusters.
        std::filesystem::remove(*d->volumePath + "/clip.bin");
        std::ofstream(*d->volumePath + "/clip.bin") << std::string(100000, 'x');
        const auto space = platform::volumeSpace(*d->volumePath + "/clip.bin");
        ASSERT_TRUE(space);
        EXPECT_EQ(space->totalBytes, partitionBytes);
        EXPECT_EQ(space->freeBytes, partitionBytes - 102400);
        EXPECT_EQ(space->availableBytes, space->freeBytes);

        if (std::string(when) == "at load") {
            lab->removeCard("card-x");
            lab->insertCard("card-x", "kr42", 0);
        }
    }
}
