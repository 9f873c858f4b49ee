// The repair's directory-tree check over small generated trees in memory: one table of damages
// (each repaired in the image, then checked again: a repaired tree must be clean), the
// secondary-copy fallback through a metadata reader on a simulated card, a deep tree, progress,
// and the fuzzing entry over mutated images.
#include "engine/support/FoundationFakes.h"
#include "engine/support/UdfWriteTestSupport.h"
#include "fuzz/UdfTreeCheckFuzz.h"
#include "fuzz/UdfTreeImage.h"

#include "engine/base/KivUtilityException.h"
#include "engine/base/ProcessCallback.h"
#include "engine/drive/DriveCtrl.h"
#include "engine/udf/layout/FormatData.h"
#include "engine/udf/ondisk/UdfRecords.h"
#include "engine/udf/repair/DirectoryTree.h"
#include "engine/udf/repair/MetadataReader.h"
#include "engine/udf/repair/RepairBytes.h"
#include "engine/udf/write/Command.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace k = kivutill;
namespace ti = kivutill::treeimage;
using foundationtest::RecordingLog;
using ti::DirForm;
using ti::TreeImage;

constexpr std::uint32_t kBlocks = 96;

std::uint32_t get32(const std::uint8_t* p) { return k::repairbytes::get<std::uint32_t>(p, 0); }
std::uint64_t get64(const std::uint8_t* p) { return k::repairbytes::get<std::uint64_t>(p, 0); }
void put32(std::uint8_t* p, std::uint32_t v) { k::repairbytes::put(p, 0, v); }
void put64(std::uint8_t* p, std::uint64_t v) { k::repairbytes::put(p, 0, v); }

// One walk as the repair runs it: the root directory, then the system stream directory.
struct Walk {
    int root = -1;
    bool dirty = false;
    std::uint32_t files = 0;
    std::uint32_t directories = 0;
    std::uint64_t uniqueId = 0;
    std::uint32_t usedP0 = 0;
    std::uint32_t usedP1 = 0;
};

Walk walkTree(k::FormatData& layout, std::vector<std::uint8_t>& image, k::MetadataReader* reader = nullptr,
              k::DriveCtrl* drive = nullptr) {
    const auto blocks = static_cast<std::uint32_t>(image.size() / ti::kBlock);
    k::DriveCtrl idle("/dev/disk9", false, 0);
    k::Command command(drive ? drive : &idle, &layout);
    Walk w;
    k::Command::ResultEFE result(w.dirty, layout, blocks, 50, 70);
    result.uniqueId = 16;
    k::UdfLongAd rootIcb;
    std::memcpy(&rootIcb, image.data() + offsetof(k::UdfFSD, rootDirectoryIcb), sizeof rootIcb);
    k::Location loc;
    loc.setSize(blocks);
    w.root = command.checkEFE(rootIcb, image.data(), reader, result, loc);
    bool present = false;
    auto* streamIcb = reinterpret_cast<k::UdfLongAd*>(image.data() + offsetof(k::UdfFSD, systemStreamDirectoryIcb));
    EXPECT_TRUE(command.checkICB(*streamIcb, image.data(), reader, result, present));
    w.files = result.files;
    w.directories = result.directories;
    w.uniqueId = result.uniqueId;
    w.usedP0 = result.p0.getUsed();
    w.usedP1 = result.p1.getUsed();
    return w;
}

// The names of the tree as the image records them ("DIR/NAME", directories with a final '/').
void listDirectory(const std::vector<std::uint8_t>& image, std::uint32_t block, const std::string& prefix,
                   std::set<std::string>& out, int depth) {
    ASSERT_LT(depth, 2000);
    const std::uint8_t* e = image.data() + std::uint64_t{block} * ti::kBlock;
    const std::uint32_t lea = get32(e + 208);
    const std::uint32_t lad = get32(e + 212);
    std::vector<std::uint8_t> s;
    if ((e[34] & 7) == 3) {
        s.assign(e + 216 + lea, e + 216 + lea + lad);
    } else {
        const std::function<void(const std::uint8_t*, std::uint32_t)> gather = [&](const std::uint8_t* ads,
                                                                                    std::uint32_t length) {
            for (std::uint32_t at = 0; at + 8 <= length; at += 8) {
                const std::uint32_t raw = get32(ads + at);
                const std::uint8_t* data = image.data() + std::uint64_t{get32(ads + at + 4)} * ti::kBlock;
                if (raw >> 30 == 3)
                    gather(data + 24, get32(data + 20));
                else if (raw >> 30 != 2)
                    s.insert(s.end(), data, data + (raw & 0x3FFFFFFF));
            }
        };
        gather(e + 216 + lea, lad);
    }
    for (std::size_t at = 0; at + 38 <= s.size();) {
        const std::uint8_t* f = s.data() + at;
        const std::uint32_t lfi = f[19];
        const std::uint32_t length = (38 + lfi + (get32(f + 36) & 0xFFFFu) + 3) & ~3u;
        if ((f[18] & 0x0C) == 0 && lfi > 1) {
            const std::string name(reinterpret_cast<const char*>(f + 39), lfi - 1);
            const bool dir = (f[18] & 0x02) != 0;
            out.insert(prefix + name + (dir ? "/" : ""));
            if (dir)
                listDirectory(image, get32(f + 24), prefix + name + "/", out, depth + 1);
        }
        at += length;
    }
}

std::set<std::string> listTree(const std::vector<std::uint8_t>& image) {
    std::set<std::string> out;
    listDirectory(image, get32(image.data() + offsetof(k::UdfFSD, rootDirectoryIcb) + 4), "", out, 0);
    return out;
}

bool logged(const RecordingLog& log, const std::string& text) {
    return std::any_of(log.lines.begin(), log.lines.end(), [&](const auto& l) { return l.text == text; });
}
bool loggedPrefix(const RecordingLog& log, const std::string& prefix) {
    return std::any_of(log.lines.begin(), log.lines.end(),
                       [&](const auto& l) { return l.text.compare(0, prefix.size(), prefix) == 0; });
}
std::string hex(std::uint64_t v) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(v));
    return text;
}

// The tree every damage starts from.
struct Base {
    int dcim, clips, many, a1, a2, a3, b1, b2, b3, f, g;
    std::vector<int> c;
};

Base buildBase(TreeImage& t) {
    Base b;
    b.dcim = t.addDir(0, "DCIM");
    b.clips = t.addDir(0, "CLIPS", DirForm::Short);
    b.many = t.addDir(0, "MANY", DirForm::ShortWithAed);
    b.f = t.addFile(0, "F.BIN", 100);
    b.g = t.addFile(0, "G.XML", 3000, true);
    b.a1 = t.addFile(b.dcim, "A1.MXF", 4096);
    b.a2 = t.addFile(b.dcim, "A2.MXF", 5000);
    b.a3 = t.addFile(b.dcim, "A3.MXF", 10);
    b.b1 = t.addFile(b.clips, "B1.MXF", 2048);
    b.b2 = t.addFile(b.clips, "B2.MXF", 2049);
    b.b3 = t.addFile(b.clips, "B3.MXF", 1);
    for (int i = 0; i < 12; ++i)
        b.c.push_back(t.addFile(b.many, "C_FILE_WITH_A_LONGER_NAME_" + std::to_string(i) + ".BIN", 700));
    t.build();
    return b;
}

std::set<std::string> baseNames(const TreeImage& t) {
    std::set<std::string> names;
    for (std::size_t i = 1; i < t.nodes.size(); ++i) {
        std::string path;
        for (int n = static_cast<int>(i); n > 0; n = t.nodes[static_cast<std::size_t>(n)].parent)
            path = t.nodes[static_cast<std::size_t>(n)].name + (n == static_cast<int>(i) ? "" : "/") + path;
        names.insert(path + (t.nodes[i].directory ? "/" : ""));
    }
    return names;
}

std::string pathOf(const TreeImage& t, int node) {
    std::string path;
    for (int n = node; n > 0; n = t.nodes[static_cast<std::size_t>(n)].parent)
        path = t.nodes[static_cast<std::size_t>(n)].name + (n == node ? "" : "/") + path;
    return path + (t.nodes[static_cast<std::size_t>(node)].directory ? "/" : "");
}

struct DamageCase {
    const char* name;
    std::function<void(TreeImage&, const Base&)> damage;
    // Paths removed by the repair (their subtrees too).
    std::function<std::vector<int>(const Base&)> removed;
    // A log line (exact, or a prefix when it ends with '*').
    std::function<std::string(const TreeImage&, const Base&)> log;
    bool dirty = true;
};

void removeSubtree(const TreeImage& t, int node, std::set<std::string>& names) {
    names.erase(pathOf(t, node));
    for (const int c : t.nodes[static_cast<std::size_t>(node)].children)
        removeSubtree(t, c, names);
}

const std::vector<DamageCase>& damageCases() {
    static const std::vector<DamageCase> cases = {
        {"clean tree", [](TreeImage&, const Base&) {}, [](const Base&) { return std::vector<int>{}; },
         [](const TreeImage&, const Base&) { return std::string("FID size=0x*"); }, false},
        {"missing parent FID refuses the directory",
         [](TreeImage& t, const Base& b) {
             std::uint8_t* parent = t.entry(b.dcim) + 216;  // the first identifier: the parent
             parent[18] = 0x06;                             // directory + deleted, no parent bit
             t.resealPlace(ti::Place{static_cast<std::uint64_t>(parent - t.image.data()), 40, 257,
                                     t.nodes[static_cast<std::size_t>(b.dcim)].block});
             t.resealEntry(b.dcim);
         },
         [](const Base& b) { return std::vector<int>{b.dcim}; },
         [](const TreeImage& t, const Base& b) {
             return "EFE(LBN=" + hex(t.nodes[static_cast<std::size_t>(b.dcim)].block) + ") (.)or(..) not exist";
         }},
        {"second parent FID is removed",
         [](TreeImage& t, const Base& b) {
             t.fid(b.a1)[18] |= 0x08;
             t.resealFid(b.a1);
             t.resealEntry(b.dcim);
         },
         [](const Base& b) { return std::vector<int>{b.a1}; },
         [](const TreeImage& t, const Base& b) {
             const auto at = t.nodes[static_cast<std::size_t>(b.a1)].fidOffset;
             return "FID error (.) or (..) alraedy exist pos=" + hex(at) + " length=0x30";
         }},
        {"FID naming partition 0 is removed, the directory goes on",
         [](TreeImage& t, const Base& b) {
             t.fid(b.a2)[28] = 0;
             t.resealFid(b.a2);
             t.resealEntry(b.dcim);
         },
         [](const Base& b) { return std::vector<int>{b.a2}; },
         [](const TreeImage& t, const Base& b) {
             return "FID ICB's Partition Reference Number 0 expected:1 pos=" +
                    hex(t.nodes[static_cast<std::size_t>(b.a2)].fidOffset) + " length=0x30";
         }},
        {"bad FID tag without secondary drops the rest of the directory",
         [](TreeImage& t, const Base& b) {
             t.fid(b.a2)[4] ^= 0x55;  // checksum
             t.resealEntry(b.dcim);
         },
         [](const Base& b) { return std::vector<int>{b.a2, b.a3}; },
         [](const TreeImage& t, const Base& b) {
             const auto at = t.nodes[static_cast<std::size_t>(b.a2)].fidOffset;
             const auto size = static_cast<std::uint32_t>(t.stream(b.dcim).size());
             return "FID check end left=" + hex(size - at);
         }},
        {"file data before the file extent area removes the file",
         [](TreeImage& t, const Base& b) {
             put32(t.entry(b.f) + 216 + 4, ti::fileExtentArea(t.layout) - 1);
             t.resealEntry(b.f);
         },
         [](const Base& b) { return std::vector<int>{b.f}; },
         [](const TreeImage& t, const Base&) {
             return "Long AD's location=" + hex(ti::fileExtentArea(t.layout) - 1) +
                    " length=0x64 before File Extent Area(" + hex(ti::fileExtentArea(t.layout)) + ")";
         }},
        {"file data beyond the partition removes the file",
         [](TreeImage& t, const Base& b) {
             put32(t.entry(b.f) + 216 + 4, t.layout.getPartitionPos().ulSectors);
             t.resealEntry(b.f);
         },
         [](const Base& b) { return std::vector<int>{b.f}; },
         [](const TreeImage&, const Base&) { return std::string("Long AD's location=* beyond Partition*"); }},
        {"overlapping file data removes the later file",
         [](TreeImage& t, const Base& b) {
             put32(t.entry(b.b2) + 216 + 4, t.nodes[static_cast<std::size_t>(b.b1)].dataBlock);
             t.resealEntry(b.b2);
         },
         [](const Base& b) { return std::vector<int>{b.b2}; },
         [](const TreeImage& t, const Base& b) {
             return "Long AD's location=" + hex(t.nodes[static_cast<std::size_t>(b.b1)].dataBlock) +
                    " length=0x801 duplicated in P0";
         }},
        {"wrong information length of a file is corrected",
         [](TreeImage& t, const Base& b) {
             put64(t.entry(b.f) + 56, 12345);
             t.entry(b.f)[48] = 9;  // link count
             t.resealEntry(b.f);
         },
         [](const Base&) { return std::vector<int>{}; },
         [](const TreeImage& t, const Base& b) {
             return "EFE(LBN=" + hex(t.nodes[static_cast<std::size_t>(b.f)].block) +
                    ") InfoLen=0x3039 ObjectSize=0x64 change to InfoLen=0x64 ObjectSize=0x64";
         }},
        {"wrong object size of a directory is corrected",
         [](TreeImage& t, const Base& b) {
             put64(t.entry(b.dcim) + 64, 7);
             t.entry(b.dcim)[48] = 5;
             t.resealEntry(b.dcim);
         },
         [](const Base&) { return std::vector<int>{}; },
         [](const TreeImage& t, const Base& b) {
             return "EFE(LBN=" + hex(t.nodes[static_cast<std::size_t>(b.dcim)].block) + ") InfoLen=*";
         }},
        {"bad extended attribute ICB is zeroed",
         [](TreeImage& t, const Base& b) {
             std::uint8_t* icb = t.entry(b.a1) + 136;
             put32(icb, 2048);
             put32(icb + 4, 40);
             icb[8] = 0;  // partition 0
             t.resealEntry(b.a1);
         },
         [](const Base&) { return std::vector<int>{}; },
         [](const TreeImage&, const Base&) { return std::string("ICB's Partition Reference Number 0 expected:1"); }},
        {"bad stream directory ICB is zeroed",
         [](TreeImage& t, const Base& b) {
             put32(t.entry(b.g) + 152 + 4, kBlocks - 1);  // an empty block
             t.resealEntry(b.g);
         },
         [](const Base&) { return std::vector<int>{}; },
         [](const TreeImage&, const Base&) { return std::string("ICB error"); }},
        {"directory in extents and an allocation extent descriptor loses entries",
         [](TreeImage& t, const Base& b) {
             for (const int i : {3, 9, 10, 11})
                 std::memset(t.entry(b.c[static_cast<std::size_t>(i)]), 0, 64);
         },
         [](const Base& b) {
             return std::vector<int>{b.c[3], b.c[9], b.c[10], b.c[11]};
         },
         [](const TreeImage&, const Base&) { return std::string("new FID size=0x*"); }},
        {"cycle: a FID naming its own directory is removed",
         [](TreeImage& t, const Base& b) {
             std::uint8_t* f = t.fid(b.a1);
             put32(f + 24, t.nodes[static_cast<std::size_t>(b.dcim)].block);
             f[18] |= 0x02;
             t.resealFid(b.a1);
             t.resealEntry(b.dcim);
         },
         [](const Base& b) { return std::vector<int>{b.a1}; },
         [](const TreeImage& t, const Base& b) {
             return "EFE's location=" + hex(t.nodes[static_cast<std::size_t>(b.dcim)].block) +
                    " length=0x800 duplicated in P1";
         }},
        {"cycle: a FID naming the root is removed",
         [](TreeImage& t, const Base& b) {
             std::uint8_t* f = t.fid(b.b1);
             put32(f + 24, 2);
             f[18] |= 0x02;
             t.resealFid(b.b1);
         },
         [](const Base& b) { return std::vector<int>{b.b1}; },
         [](const TreeImage&, const Base&) { return std::string("EFE's location=0x2 length=0x800 duplicated in P1"); }},
        {"a link into another directory's subtree removes the later FID only",
         [](TreeImage& t, const Base& b) {
             put32(t.fid(b.b1) + 24, t.nodes[static_cast<std::size_t>(b.a1)].block);
             t.resealFid(b.b1);
         },
         [](const Base& b) { return std::vector<int>{b.b1}; },
         [](const TreeImage& t, const Base& b) {
             return "EFE's location=" + hex(t.nodes[static_cast<std::size_t>(b.a1)].block) +
                    " length=0x800 duplicated in P1";
         }},
        {"entry length beyond the image is a descriptor error",
         [](TreeImage& t, const Base& b) {
             put32(t.fid(b.a3) + 20, 0x3FFFFFFF);
             t.resealFid(b.a3);
             t.resealEntry(b.dcim);
         },
         [](const Base& b) { return std::vector<int>{b.a3}; },
         [](const TreeImage& t, const Base& b) {
             return "EFE Descriptor error location=" + hex(t.nodes[static_cast<std::size_t>(b.a3)].block) +
                    " length=0x3FFFFFFF";
         }},
        {"allocation descriptor lengths beyond the entry are a descriptor error",
         [](TreeImage& t, const Base& b) {
             put32(t.entry(b.f) + 208, 0xFFFFFFF0);  // L_EA: 216 + L_EA + L_AD wraps in 32 bits
             t.resealEntry(b.f);
         },
         [](const Base& b) { return std::vector<int>{b.f}; },
         [](const TreeImage& t, const Base& b) {
             return "EFE Descriptor error location=" + hex(t.nodes[static_cast<std::size_t>(b.f)].block) +
                    " length=0x800";
         }},
    };
    return cases;
}

class TreeDamageTest : public ::testing::TestWithParam<std::size_t> {};

TEST_P(TreeDamageTest, RepairsInTheImageAndASecondCheckIsClean) {
    const DamageCase& row = damageCases()[GetParam()];
    SCOPED_TRACE(row.name);
    const auto layout = ti::makeRepairLayout(kBlocks);
    TreeImage t(*layout, kBlocks, 512);
    const Base b = buildBase(t);
    std::set<std::string> expected = baseNames(t);
    ASSERT_EQ(listTree(t.image), expected);
    row.damage(t, b);
    for (const int n : row.removed(b))
        removeSubtree(t, n, expected);

    const std::string text = row.log(t, b);
    RecordingLog log;
    const Walk first = walkTree(*layout, t.image);
    EXPECT_EQ(first.root, 0);
    EXPECT_EQ(first.dirty, row.dirty);
    if (!text.empty() && text.back() == '*') {
        std::string prefix = text.substr(0, text.find('*'));
        EXPECT_TRUE(loggedPrefix(log, prefix)) << prefix;
    } else {
        EXPECT_TRUE(logged(log, text)) << text;
    }
    EXPECT_EQ(listTree(t.image), expected);

    // The repaired image is consistent: a second check changes nothing.
    const std::vector<std::uint8_t> repaired = t.image;
    const auto again = ti::makeRepairLayout(kBlocks);
    const Walk second = walkTree(*again, t.image);
    EXPECT_EQ(second.root, 0);
    EXPECT_FALSE(second.dirty);
    EXPECT_TRUE(t.image == repaired);
    EXPECT_EQ(second.files, first.files);
    EXPECT_EQ(second.directories, first.directories);
    EXPECT_EQ(second.usedP1, first.usedP1);
    EXPECT_EQ(second.usedP0, first.usedP0);
}

INSTANTIATE_TEST_SUITE_P(Damages, TreeDamageTest, ::testing::Range<std::size_t>(0, damageCases().size()),
                         [](const auto& param) {
                             std::string name = damageCases()[param.param].name;
                             for (char& ch : name)
                                 if (!std::isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             return name;
                         });

// What the walk counts and the sizes and link counts it enforces.
TEST(DirectoryTreeTest, CountsSizesAndLinkCounts) {
    const auto layout = ti::makeRepairLayout(kBlocks);
    TreeImage t(*layout, kBlocks, 512);
    const Base b = buildBase(t);
    const Walk w = walkTree(*layout, t.image);
    EXPECT_EQ(w.root, 0);
    EXPECT_FALSE(w.dirty);
    // Root, DCIM, CLIPS, MANY; F, G, 3 + 3 + 12 files (the stream file counts as a file, the
    // stream directory as neither).
    EXPECT_EQ(w.directories, 4u);
    EXPECT_EQ(w.files, 2u + 3u + 3u + 12u + 1u);
    // Unique identifiers 16.. of the entries and the stream directory's ones.
    EXPECT_GE(w.uniqueId, 16u + t.nodes.size() - 1);
    std::uint32_t dataBlocks = 0;
    for (const ti::Node& n : t.nodes)
        dataBlocks += n.directory ? 0 : (n.dataBytes + 2047) / 2048 + (n.stream ? 1 : 0);
    EXPECT_EQ(w.usedP0, dataBlocks);

    // A damaged file's sizes are set back with link count 1; a file with a stream directory gets
    // object size = length + the stream's size and link count 2.
    put64(t.entry(b.g) + 56, 1);
    t.entry(b.g)[48] = 7;
    t.resealEntry(b.g);
    put64(t.entry(b.many) + 56, 1);
    t.entry(b.many)[48] = 7;
    t.resealEntry(b.many);
    const auto again = ti::makeRepairLayout(kBlocks);
    EXPECT_TRUE(walkTree(*again, t.image).dirty);
    EXPECT_EQ(get64(t.entry(b.g) + 56), 3000u);
    EXPECT_EQ(get64(t.entry(b.g) + 64), 3100u);
    EXPECT_EQ(t.entry(b.g)[48], 2);
    EXPECT_EQ(get64(t.entry(b.many) + 64), t.stream(b.many).size());
    EXPECT_EQ(t.entry(b.many)[48], 1);
}

// The extents of a directory that lost entries: the freed ones are emptied, the allocation
// extent descriptor records only what it still lists, and moved identifiers carry their new
// block as tag location.
TEST(DirectoryTreeTest, ShrunkDirectoryKeepsOnlyTheExtentsItNeeds) {
    const auto layout = ti::makeRepairLayout(kBlocks);
    TreeImage t(*layout, kBlocks, 256);
    const Base b = buildBase(t);
    const ti::Node& many = t.nodes[static_cast<std::size_t>(b.many)];
    ASSERT_GE(many.extentBlocks.size(), 3u);
    const std::uint32_t aedBefore = get32(t.image.data() + std::uint64_t{many.aedBlock} * ti::kBlock + 20);
    for (std::size_t i = 1; i < b.c.size(); ++i)
        std::memset(t.entry(b.c[i]), 0, 64);
    const Walk w = walkTree(*layout, t.image);
    EXPECT_TRUE(w.dirty);
    const std::vector<std::uint8_t> s = t.stream(b.many);
    EXPECT_EQ(s.size(), 40u + 72u);  // the parent and C_..._0
    // The entry keeps its first extent; the allocation extent descriptor is emptied with its
    // descriptor, and so are the data extents it listed.
    const std::uint8_t* e = t.entry(b.many);
    EXPECT_EQ(get32(e + 212), 8u);
    EXPECT_EQ(get32(e + 216), 112u);
    EXPECT_EQ(get64(e + 72), 1u);
    EXPECT_EQ(get32(e + 224), 0u);
    EXPECT_GT(aedBefore, 0u);
    const std::uint8_t* aed = t.image.data() + std::uint64_t{many.aedBlock} * ti::kBlock;
    EXPECT_TRUE(std::all_of(aed, aed + 64, [](std::uint8_t v) { return v == 0; }));
    // Nothing listed any longer counts as used: only the entry and its first extent.
    const auto again = ti::makeRepairLayout(kBlocks);
    const Walk second = walkTree(*again, t.image);
    EXPECT_FALSE(second.dirty);
    EXPECT_EQ(second.usedP1, w.usedP1);
}

// Entries removed from the middle of a directory in extents: later identifiers move down, across
// extents, and are re-sealed for the block they now lie in; the kept AED is rewritten.
TEST(DirectoryTreeTest, IdentifiersMovedAcrossExtentsAreResealed) {
    const auto layout = ti::makeRepairLayout(kBlocks);
    TreeImage t(*layout, kBlocks, 512);
    const Base b = buildBase(t);
    for (const std::size_t i : {0u, 1u, 2u})
        std::memset(t.entry(b.c[i]), 0, 64);
    EXPECT_TRUE(walkTree(*layout, t.image).dirty);
    std::set<std::string> names = listTree(t.image);
    for (std::size_t i = 3; i < b.c.size(); ++i)
        EXPECT_EQ(names.count(pathOf(t, b.c[i])), 1u) << i;
    const auto again = ti::makeRepairLayout(kBlocks);
    EXPECT_FALSE(walkTree(*again, t.image).dirty);
}

// 10^3 nested directories: no stack overflow, every level counted.
TEST(DirectoryTreeTest, DeepTreeIsWalkedWithoutExhaustingTheStack) {
    constexpr std::uint32_t blocks = 1100;
    const auto layout = ti::makeRepairLayout(blocks);
    TreeImage t(*layout, blocks);
    int dir = 0;
    for (int i = 0; i < 1000; ++i)
        dir = t.addDir(dir, "D" + std::to_string(i));
    t.addFile(dir, "LEAF", 10);
    t.build();

    struct Recorder : quelnkiv::ProcessCallback {
        std::vector<unsigned> seen;
        bool progress(unsigned percent) override {
            seen.push_back(percent);
            return true;
        }
    } recorder;
    k::gProgressRepair.set(&recorder);
    const Walk w = walkTree(*layout, t.image);
    k::gProgressRepair.set(nullptr);
    EXPECT_EQ(w.root, 0);
    EXPECT_FALSE(w.dirty);
    EXPECT_EQ(w.directories, 1001u);
    EXPECT_EQ(w.files, 1u);
    // Progress rises strictly from 50 towards 70 with the metadata blocks found in use.
    ASSERT_FALSE(recorder.seen.empty());
    EXPECT_TRUE(std::is_sorted(recorder.seen.begin(), recorder.seen.end(), std::less_equal<>()) &&
                std::adjacent_find(recorder.seen.begin(), recorder.seen.end()) == recorder.seen.end());
    EXPECT_GT(recorder.seen.front(), 50u);
    EXPECT_LE(recorder.seen.back(), 70u);
    EXPECT_GE(recorder.seen.back(), 50u + 20u * 1000u / blocks);

    // A cycle at the bottom of the deep tree ends there.
    std::uint8_t* f = t.fid(static_cast<int>(t.nodes.size() - 1));
    put32(f + 24, t.nodes[5].block);
    f[18] |= 0x02;
    t.resealFid(static_cast<int>(t.nodes.size() - 1));
    t.resealEntry(dir);
    const auto again = ti::makeRepairLayout(blocks);
    const Walk cut = walkTree(*again, t.image);
    EXPECT_EQ(cut.root, 0);
    EXPECT_TRUE(cut.dirty);
    EXPECT_EQ(cut.files, 0u);
}

// A tree deeper than the walk follows is refused whole, never cut (cutting would free the
// blocks of every file below the bound), and never by the stack.
TEST(DirectoryTreeTest, TreeDeeperThanTheBoundIsRefusedNotCut) {
    constexpr std::uint32_t blocks = 1700;
    const auto layout = ti::makeRepairLayout(blocks);
    TreeImage t(*layout, blocks);
    int dir = 0;
    for (int i = 0; i < 1600; ++i)
        dir = t.addDir(dir, "D" + std::to_string(i));
    t.build();
    const std::vector<std::uint8_t> before = t.image;
    RecordingLog log;
    try {
        (void)walkTree(*layout, t.image);
        ADD_FAILURE() << "a tree deeper than the bound was walked";
    } catch (const k::KivUtilityException& e) {
        EXPECT_EQ(e.code(), 0x8000000000000009ULL) << e.what();
    }
    EXPECT_TRUE(loggedPrefix(log, "EFE(LBN=" + hex(t.nodes[1536].block) + ") depth over 1536"));
    EXPECT_EQ(t.image, before) << "nothing of the tree is changed";
}

// ---- The secondary copy, through a metadata reader on a simulated card -------------------

// A card whose secondary metadata file holds a copy of the image at the mirror body.
class SecondaryCard {
public:
    explicit SecondaryCard(const k::FormatData& layout)
        : m_disk(std::uint64_t{layout.getLastLBA() + 1} * 2048),
          m_location(layout.getSizeData().getDefaultLocationMFBMirror() - layout.getPartitionPos().ulStart),
          m_layout(layout) {}

    void write(const std::vector<std::uint8_t>& image) {
        const int fd = ::open(m_disk.image().c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        const auto at = static_cast<off_t>((std::uint64_t{m_layout.getPartitionPos().ulStart} + m_location) * 2048);
        ASSERT_EQ(::pwrite(fd, image.data(), image.size(), at), static_cast<ssize_t>(image.size()));
        ::close(fd);
    }
    k::ResultMFE secondary(std::uint32_t blocks) const {
        k::UDF_EXTENT_ADR extent;
        extent.length = blocks * 2048;
        extent.location = m_location;
        return k::ResultMFE{extent};
    }
    k::DriveCtrl& drive() { return m_disk.drive(); }

private:
    udfwritetest::SimImageDisk m_disk;
    std::uint32_t m_location;
    const k::FormatData& m_layout;
};

int countLines(const RecordingLog& log, const std::string& prefix) {
    return static_cast<int>(std::count_if(log.lines.begin(), log.lines.end(), [&](const auto& l) {
        return l.text.compare(0, prefix.size(), prefix) == 0;
    }));
}

TEST(DirectoryTreeSecondaryTest, DamagedBlocksAreTakenFromTheSecondaryOnce) {
    buildertest::FixedClock clock;
    auto layout = ti::makeRepairLayout(kBlocks);
    TreeImage t(*layout, kBlocks, 512);
    const Base b = buildBase(t);
    const std::set<std::string> names = listTree(t.image);
    SecondaryCard card(*layout);
    card.write(t.image);
    k::MetadataReader reader(&card.drive(), layout.get(), card.secondary(kBlocks));

    // A zeroed entry and a broken identifier in the primary come back from the secondary.
    std::memset(t.entry(b.a2), 0, 2048);
    t.fid(b.b2)[4] ^= 0x5A;
    {
        RecordingLog log;
        const Walk w = walkTree(*layout, t.image, &reader, &card.drive());
        EXPECT_EQ(w.root, 0);
        EXPECT_TRUE(w.dirty);
        EXPECT_EQ(listTree(t.image), names);
        EXPECT_TRUE(logged(log, "copy to OnMemory form Secondary LBN=" +
                                    hex(t.nodes[static_cast<std::size_t>(b.a2)].block) + " length=0x800"));
        EXPECT_TRUE(logged(log, "copy to OnMemory FID form Secondary pos=" +
                                    hex(t.nodes[static_cast<std::size_t>(b.b2)].fidOffset) + " length=0x30"));
    }
    {
        const auto again = ti::makeRepairLayout(kBlocks);
        EXPECT_FALSE(walkTree(*again, t.image, &reader, &card.drive()).dirty);
    }

    // Data before the file extent area in both copies: one re-read, then the file goes.
    put32(t.entry(b.f) + 216 + 4, 3);
    t.resealEntry(b.f);
    card.write(t.image);
    {
        RecordingLog log;
        const auto again = ti::makeRepairLayout(kBlocks);
        const Walk w = walkTree(*again, t.image, &reader, &card.drive());
        EXPECT_TRUE(w.dirty);
        EXPECT_EQ(countLines(log, "copy to OnMemory form Secondary LBN=" +
                                      hex(t.nodes[static_cast<std::size_t>(b.f)].block)),
                  1);
        EXPECT_EQ(listTree(t.image).count("F.BIN"), 0u);
    }
}

// ---- Fuzzing entry ----------------------------------------------------------------------------

// Mutated images of a small generated tree (with the tags of the mutated descriptors re-made
// half of the time, so that the checks behind the tags are reached): no sanitizer report, and
// whatever the first check repaired, a second check finds consistent.
TEST(DirectoryTreeFuzzTest, MutatedImagesAreCheckedSafelyAndRepairedConsistently) {
    std::vector<k::TreeSeedPlace> places;
    const std::vector<std::uint8_t> seed = k::udfTreeSeedImage(&places);
    ASSERT_FALSE(places.empty());
    {
        const k::TreeCheckFuzzOutcome clean = k::runUdfTreeCheck(seed.data(), seed.size(), true);
        EXPECT_EQ(clean.root, 0);
        EXPECT_FALSE(clean.dirty);
    }
    // Fields whose values steer the walk: lengths, locations, references, characteristics.
    const std::size_t efeFields[] = {27, 34, 48, 56, 64, 136, 140, 144, 152, 156, 160, 208, 209, 212, 213,
                                     216, 217, 219, 220, 221, 224, 225, 227, 228, 229, 232, 236, 240};
    const std::size_t fidFields[] = {18, 19, 20, 21, 23, 24, 25, 28, 32, 36, 37};
    std::mt19937 random(20261212);
    int inconsistent = 0;
    for (int round = 0; round < 3000; ++round) {
        std::vector<std::uint8_t> image = seed;
        const int changes = 1 + static_cast<int>(random() % 4);
        for (int i = 0; i < changes; ++i) {
            const k::TreeSeedPlace& p = places[random() % places.size()];
            std::size_t at;
            if (p.tagId == 266 && random() % 2)
                at = p.offset + efeFields[random() % std::size(efeFields)];
            else if (p.tagId == 257 && random() % 2)
                at = p.offset + fidFields[random() % std::size(fidFields)];
            else
                at = p.offset + random() % p.length;
            if (at < image.size())
                image[at] = static_cast<std::uint8_t>(random() % 3 == 0 ? 0xFF : random());
            if (random() % 2) {
                k::resealTreeSeedPlace(image, p);
                // An embedded directory's entry covers its identifiers: re-make it as well.
                for (const k::TreeSeedPlace& q : places)
                    if (q.tagId == 266 && q.offset <= p.offset && p.offset < q.offset + q.length)
                        k::resealTreeSeedPlace(image, q);
            }
        }
        if (random() % 10 == 0)
            image.resize(random() % (image.size() + 1));
        image.shrink_to_fit();
        const k::TreeCheckFuzzOutcome outcome = k::runUdfTreeCheck(image.data(), image.size(), true);
        if (outcome.secondDirty || outcome.secondChanged) {
            ++inconsistent;
            ADD_FAILURE() << "round " << round << ": a second check changed the repaired image";
            if (inconsistent > 3)
                break;
        }
    }
}

} // namespace
