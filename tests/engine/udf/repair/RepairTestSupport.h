#pragma once
// Test support for the repair: a simulated card of the smallest geometry holding a generated
// tree volume, damaged on its image before the card appears, whose card file system answers
// the first mount-information request (the one before the repair) as scripted and every later
// one through the engine's own check of the volume.
#include "engine/support/FormatterTestSupport.h"
#include "engine/support/UdfDamage.h"
#include "engine/support/UdfOracles.h"
#include "engine/support/UdfTreeFixture.h"

#include "engine/udf/repair/RepairerImpl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace repairtest {

namespace k = kivutill;
namespace sim = platform::sim;
using udftree::Areas;
using udftree::Geometry;
using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint32_t kBlock = udftree::kBlock;

// What the card file system answers before the repair.
struct FirstAnswer {
    std::uint32_t status = platform::MOUNT_STATUS_INCONSISTED_VOLUME;
    std::uint32_t flags = platform::WP_DRIVER_RESTRICTION;
    std::uint32_t mountFlags = 0;  // 0: the master sequence is the main one
};

// Changes the image of a generated volume (before the card appears).
using Damage = std::function<void(const std::string& image, const Areas& areas, udftree::MetadataImage& made)>;

// Reads, changes and writes back count sectors of image; with reseal, the descriptor at
// byte `descriptor` of them gets its tag made again for its new bytes.
inline void patch(const std::string& image, std::uint64_t sector, const std::function<void(Bytes&)>& change,
                  std::uint64_t count = 1) {
    Bytes b = udftree::readSectors(image, sector, count);
    change(b);
    udftree::writeSectors(image, sector, b);
}
inline void patchDescriptor(const std::string& image, std::uint64_t sector, const std::function<void(Bytes&)>& change) {
    patch(image, sector, [&](Bytes& b) {
        change(b);
        udftree::resealTag(b.data(), b.size());
    });
}
// Breaks the descriptor's tag checksum.
inline void breakTag(const std::string& image, std::uint64_t sector) {
    patch(image, sector, [](Bytes& b) { b[4] ^= 0xFF; });
}
inline void put32(Bytes& b, std::size_t at, std::uint32_t v) { std::memcpy(b.data() + at, &v, 4); }
inline void put16(Bytes& b, std::size_t at, std::uint16_t v) { std::memcpy(b.data() + at, &v, 2); }
inline std::uint32_t get32(const Bytes& b, std::size_t at) {
    std::uint32_t v = 0;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

// The card file system answers the first mount-information request with first, and every later
// one with later (ENOTTY: none, so the engine's own check of the volume answers; 0: first
// again; another errno: a failed request).
inline void scriptMountInfo(sim::SimDevice& disk, FirstAnswer first, int later) {
    auto asked = std::make_shared<int>(0);
    disk.setMountInfoResponder([asked, first, later](platform::mountinfo_t& info) {
        if ((*asked)++ > 0 && later != 0) return later;
        info = platform::mountinfo_t{};
        info.MountStatus = first.status;
        info.WriteProtectReasonFlags = first.flags;
        info.MountFlags = first.mountFlags;
        info.MasterVDSExtentLength = 65536;
        info.MasterVDSExtentLocation = first.mountFlags == 0 ? 257 : udftree::areasOf(Geometry{}).rvds;
        return 0;
    });
}

// dir without the node at path ("/A/b": the child A's child b), which must be there.
inline void removeNode(udftree::Node& dir, const std::string& path) {
    const std::size_t slash = path.find('/', 1);
    const std::string name = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    auto it = std::find_if(dir.children.begin(), dir.children.end(), [&](const auto& c) { return c.name == name; });
    if (it == dir.children.end()) throw std::invalid_argument("no " + path + " in the tree");
    if (slash == std::string::npos)
        dir.children.erase(it);
    else
        removeNode(*it, path.substr(slash));
}

struct RepairRig {
    explicit RepairRig(const udftree::Tree& t, const Damage& damage = nullptr, FirstAnswer first = {},
                       const std::string& product = "Kiv-PRO")
        : tree(t) {
        image = tmp / "card.img";
        made = udftree::makeVolumeImage(image, tree, geometry);
        areas = udftree::areasOf(geometry);
        if (damage) damage(image, areas, made);
        before = udftree::snapshotSectors(image, udftree::metadataAreas(geometry, made));
        rig = std::make_unique<flowtest::CardRig>(flowtest::Transport::DeviceNode, [&](sim::KivCardSpec& s) {
            s.image = image;
            s.product = product;
            s.pageGroupPages = geometry.pageGroup;
            s.eraseBlockPages = geometry.eraseBlock;
            s.capacityBytes = (std::uint64_t{geometry.lastLBA} + 1) * kBlock;
        });
        scriptMountInfo(*rig->disk, first, ENOTTY);
    }

    k::RepairReport repair() {
        rig->disk->clearLog();
        rig->arbiter().clearCalls();
        return k::RepairerImpl().Repair("/dev/sdb", &rig->answers);
    }
    // The writes of the last repair, in order: {first sector, sectors}.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> writes() const {
        std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
        for (const sim::LogEntry& e : rig->disk->log())
            if (e.wrote()) out.emplace_back(e.offset / kBlock, e.length / kBlock);
        return out;
    }

    udftree::Tree tree;
    Geometry geometry;
    devtest::TempDir tmp;
    std::string image;
    udftree::MetadataImage made;
    Areas areas;
    udftree::SectorSnapshot before;
    std::unique_ptr<flowtest::CardRig> rig;
};

// After a repair: the engine's status and the deep check find the volume sound, udfinfo reads it
// closed with kept's counts, and 7zz extracts (into extractTo) every file of kept with the bytes
// it was made with.
inline void expectSoundVolumeHolding(const std::string& image, const udftree::Tree& kept,
                                     const std::filesystem::path& extractTo) {
    platform::mountinfo_t status{};
    ASSERT_TRUE(udftree::volumeStatus(image, status));
    EXPECT_EQ(status.MountStatus, platform::MOUNT_STATUS_NO_ERROR);
    const auto findings = udftree::repairFindings(image);
    ASSERT_TRUE(findings.has_value());
    EXPECT_TRUE(findings->empty()) << testing::PrintToString(*findings);
    const udftree::UdfInfo info = udftree::runUdfinfo(image);
    ASSERT_EQ(info.status, 0);
    EXPECT_EQ(info.field("integrity"), "closed");
    EXPECT_EQ(info.number("numfiles"), udftree::countTree(kept).files);
    EXPECT_EQ(info.number("numdirs"), udftree::countTree(kept).directories);
    const auto hashes = udftree::extractHashes(image, extractTo);
    ASSERT_TRUE(hashes.has_value());
    EXPECT_EQ(*hashes, udftree::expectedHashes(kept));
}

} // namespace repairtest
