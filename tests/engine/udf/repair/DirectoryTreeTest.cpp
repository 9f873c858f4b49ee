// The repair's directory-tree check over small trees made by the tree fixture's generator, in
// memory: one table of damages (each repaired in the image, then checked again: a repaired tree
// must be clean), the secondary-copy fallback through a metadata reader on a simulated card, a
// deep tree, progress, and the fuzzing entry over mutated images.
#include "engine/support/FoundationFakes.h"
#include "engine/support/UdfDamage.h"
#include "engine/support/UdfTreeFixture.h"
#include "engine/support/UdfWriteTestSupport.h"
#include "fuzz/UdfTreeCheckFuzz.h"

#include "engine/base/KivUtilityException.h"
#include "engine/base/ProcessCallback.h"
#include "engine/drive/DriveCtrl.h"
#include "engine/udf/layout/FormatData.h"
#include "engine/udf/ondisk/UdfRecordCodec.h"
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
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace k = kivutill;
namespace ut = udftree;
using foundationtest::RecordingLog;

constexpr std::uint32_t kBlock = ut::kBlock;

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
    const auto blocks = static_cast<std::uint32_t>(image.size() / kBlock);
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
    const std::uint8_t* e = image.data() + std::uint64_t{block} * kBlock;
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
                const std::uint8_t* data = image.data() + std::uint64_t{get32(ads + at + 4)} * kBlock;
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

// A generated tree in memory with the helpers the damages use, by the fixture's paths.
class Volume {
public:
    explicit Volume(ut::Tree t) : tree(std::move(t)), mi(ut::buildMetadataImage(tree, ut::Geometry{})) {}
    Volume(const Volume&) = delete;
    Volume& operator=(const Volume&) = delete;

    std::vector<std::uint8_t>& image() { return mi.bytes; }
    std::uint32_t blocks() const { return mi.blocks(); }
    const ut::EntryPlace& at(const std::string& path) const {
        const std::int64_t i = mi.find(path);
        if (i < 0) throw std::invalid_argument("no entry " + path);
        return mi.entries[static_cast<std::size_t>(i)];
    }
    std::uint32_t block(const std::string& path) const { return at(path).icb; }
    std::uint8_t* entry(const std::string& path) { return mi.block(block(path)); }
    std::uint8_t* fid(const std::string& path) { return mi.bytes.data() + at(path).fidOffset; }
    // The identifier's position in its directory's stream.
    std::uint32_t pos(const std::string& path) const {
        const ut::EntryPlace& e = at(path);
        const ut::EntryPlace& d = mi.entries[static_cast<std::size_t>(e.parent)];
        const std::uint64_t base = d.embedded ? std::uint64_t{d.icb} * kBlock + 216 : std::uint64_t{d.stream.at(0).block} * kBlock;
        return static_cast<std::uint32_t>(e.fidOffset - base);
    }
    void resealEntry(const std::string& path) { ASSERT_TRUE(ut::resealTag(entry(path), kBlock)); }
    // The identifier of path, and its directory's entry when that embeds it.
    void resealFid(const std::string& path) {
        const ut::EntryPlace& e = at(path);
        ASSERT_TRUE(ut::resealTag(fid(path), e.fidLength));
        const ut::EntryPlace& d = mi.entries[static_cast<std::size_t>(e.parent)];
        if (d.embedded) {
            ASSERT_TRUE(ut::resealTag(mi.block(d.icb), kBlock));
        }
    }
    // The names listTree gives for the whole tree.
    std::set<std::string> names() const {
        std::set<std::string> out;
        for (const ut::EntryPlace& e : mi.entries)
            if (e.parent >= 0 && e.path.find(':') == std::string::npos)
                out.insert(e.path.substr(1) + (e.kind == ut::EntryPlace::Kind::Directory ? "/" : ""));
        return out;
    }

    ut::Tree tree;
    ut::MetadataImage mi;
    ut::Areas areas = ut::areasOf(ut::Geometry{});
};

// The tree every damage starts from: an embedded directory, one in a short-AD extent, one whose
// identifiers take three one-block extents (the last two listed in an allocation extent
// descriptor), files, and a file with a named stream.
std::string longName(std::uint32_t i) {
    return ut::numbered("C_FILE_WITH_A_LONGER_NAME_", i, 3) + std::string(170, 'X') + ".BIN";
}
constexpr std::uint32_t kManyFiles = 18;

ut::Tree baseTree() {
    using ut::dir;
    using ut::file;
    ut::Tree t;
    t.root = dir("");
    ut::Node clips = dir("CLIPS", {file("B1.MXF", 2048, 1), file("B2.MXF", 2049, 2), file("B3.MXF", 1, 3)});
    clips.shortAds = true;
    std::vector<ut::Node> many;
    for (std::uint32_t i = 0; i < kManyFiles; ++i)
        many.push_back(file(longName(i), 700, 10 + i));
    ut::Node manyDir = ut::longDir("MANY", std::move(many));
    manyDir.adsInEntry = 1;
    ut::Node g = file("G.XML", 3000, 4);
    g.streams = {file("s", 100, 5)};
    t.root.children = {dir("DCIM", {file("A1.MXF", 4096, 6), file("A2.MXF", 5000, 7), file("A3.MXF", 10, 8)}),
                       std::move(clips), std::move(manyDir), file("F.BIN", 100, 9), std::move(g)};
    return t;
}

std::string many(std::uint32_t i) { return "/MANY/" + longName(i); }

struct DamageCase {
    const char* name;
    std::function<void(Volume&)> damage;
    // Paths removed by the repair (their subtrees too).
    std::vector<std::string> removed;
    // A log line (exact, or a prefix when it ends with '*').
    std::function<std::string(const Volume&)> log;
    bool dirty = true;
};

void removeSubtree(const std::string& path, std::set<std::string>& names) {
    const std::string name = path.substr(1);
    for (auto it = names.begin(); it != names.end();)
        it = *it == name || it->compare(0, name.size() + 1, name + "/") == 0 ? names.erase(it) : std::next(it);
}

const std::vector<DamageCase>& damageCases() {
    static const std::vector<DamageCase> cases = {
        {"clean tree", [](Volume&) {}, {}, [](const Volume&) { return std::string("FID size=0x*"); }, false},
        {"missing parent FID refuses the directory",
         [](Volume& v) {
             std::uint8_t* parent = v.image().data() + v.at("/DCIM").parentFidOffset;
             parent[18] = 0x06;  // directory + deleted, no parent bit
             ASSERT_TRUE(ut::resealTag(parent, 40));
             v.resealEntry("/DCIM");
         },
         {"/DCIM"},
         [](const Volume& v) { return "EFE(LBN=" + hex(v.block("/DCIM")) + ") (.)or(..) not exist"; }},
        {"second parent FID is removed",
         [](Volume& v) { ut::damageFid(v.image(), v.mi, "/DCIM/A1.MXF", ut::FidDamage::DuplicateParent); },
         {"/DCIM/A1.MXF"},
         [](const Volume& v) {
             return "FID error (.) or (..) alraedy exist pos=" + hex(v.pos("/DCIM/A1.MXF")) + " length=0x30";
         }},
        {"FID naming partition 0 is removed, the directory goes on",
         [](Volume& v) { ut::damageFid(v.image(), v.mi, "/DCIM/A2.MXF", ut::FidDamage::PartitionRef); },
         {"/DCIM/A2.MXF"},
         [](const Volume& v) {
             return "FID ICB's Partition Reference Number 0 expected:1 pos=" + hex(v.pos("/DCIM/A2.MXF")) +
                    " length=0x30";
         }},
        {"FID whose tag checksum alone is wrong is re-sealed and kept",
         [](Volume& v) { ut::damageFid(v.image(), v.mi, "/DCIM/A2.MXF", ut::FidDamage::Tag); },
         {},
         [](const Volume&) { return std::string("re-sealed /DCIM/A2.MXF (its identifier's tag checksum or CRC was wrong)"); }},
        {"FID whose tag checksum alone is wrong in a directory of extents is re-sealed and kept",
         [](Volume& v) { ut::damageFid(v.image(), v.mi, many(4), ut::FidDamage::Tag); },
         {},
         [](const Volume&) { return std::string("re-sealed /MANY/*"); }},
        {"bad FID tag identifier removes that FID alone",
         [](Volume& v) {
             ut::damageTag(v.fid("/DCIM/A2.MXF"), ut::TagDamage::Identifier);
             v.resealEntry("/DCIM");
         },
         {"/DCIM/A2.MXF"},
         [](const Volume& v) {
             return "FID checkFID pos=" + hex(v.pos("/DCIM/A2.MXF")) + " skipped, the walk goes on at pos=" +
                    hex(v.pos("/DCIM/A3.MXF"));
         }},
        {"FID whose length runs past the stream is stepped over to the next sound FID",
         [](Volume& v) { ut::damageFid(v.image(), v.mi, "/DCIM/A2.MXF", ut::FidDamage::Length); },
         {"/DCIM/A2.MXF"},
         [](const Volume& v) {
             return "FID checkFID pos=" + hex(v.pos("/DCIM/A2.MXF")) +
                    " length cannot be trusted, the walk goes on at pos=" + hex(v.pos("/DCIM/A3.MXF"));
         }},
        {"file entry whose tag CRC alone is wrong is re-sealed and kept",
         [](Volume& v) { ut::damageTag(v.entry("/DCIM/A1.MXF"), ut::TagDamage::Crc); },
         {},
         [](const Volume&) { return std::string("re-sealed /DCIM/A1.MXF (its entry's tag checksum or CRC was wrong)"); }},
        {"file data before the file extent area removes the file",
         [](Volume& v) {
             put32(v.entry("/F.BIN") + 216 + 4, v.areas.fileExtentArea - 1);
             v.resealEntry("/F.BIN");
         },
         {"/F.BIN"},
         [](const Volume& v) {
             return "Long AD's location=" + hex(v.areas.fileExtentArea - 1) +
                    " length=0x64 before File Extent Area(" + hex(v.areas.fileExtentArea) + ")";
         }},
        {"file data beyond the partition removes the file",
         [](Volume& v) {
             put32(v.entry("/F.BIN") + 216 + 4, v.areas.partitionLength);
             v.resealEntry("/F.BIN");
         },
         {"/F.BIN"},
         [](const Volume&) { return std::string("Long AD's location=* beyond Partition*"); }},
        {"overlapping file data removes the later file",
         [](Volume& v) { ut::overlapFileData(v.image(), v.mi, "/CLIPS/B2.MXF", "/CLIPS/B1.MXF"); },
         {"/CLIPS/B2.MXF"},
         [](const Volume& v) {
             return "Long AD's location=" + hex(v.at("/CLIPS/B1.MXF").data.at(0).block) + " length=0x801 duplicated in P0";
         }},
        {"wrong information length of a file is corrected",
         [](Volume& v) {
             put64(v.entry("/F.BIN") + 56, 12345);
             v.entry("/F.BIN")[48] = 9;  // link count
             v.resealEntry("/F.BIN");
         },
         {},
         [](const Volume& v) {
             return "EFE(LBN=" + hex(v.block("/F.BIN")) +
                    ") InfoLen=0x3039 ObjectSize=0x64 change to InfoLen=0x64 ObjectSize=0x64";
         }},
        {"wrong object size of a directory is corrected",
         [](Volume& v) {
             put64(v.entry("/DCIM") + 64, 7);
             v.entry("/DCIM")[48] = 5;
             v.resealEntry("/DCIM");
         },
         {},
         [](const Volume& v) { return "EFE(LBN=" + hex(v.block("/DCIM")) + ") InfoLen=*"; }},
        {"bad extended attribute ICB is zeroed",
         [](Volume& v) {
             std::uint8_t* icb = v.entry("/DCIM/A1.MXF") + 136;
             put32(icb, 2048);
             put32(icb + 4, 40);
             icb[8] = 0;  // partition 0
             v.resealEntry("/DCIM/A1.MXF");
         },
         {},
         [](const Volume&) { return std::string("ICB's Partition Reference Number 0 expected:1"); }},
        {"bad stream directory ICB is zeroed",
         [](Volume& v) {
             put32(v.entry("/G.XML") + 152 + 4, v.blocks() - 1);  // an empty block
             v.resealEntry("/G.XML");
         },
         {},
         [](const Volume&) { return std::string("ICB error"); }},
        {"directory in extents and an allocation extent descriptor loses entries",
         [](Volume& v) {
             for (const std::uint32_t i : {3u, 9u, 10u, 17u})
                 std::memset(v.entry(many(i)), 0, 64);
         },
         {many(3), many(9), many(10), many(17)},
         [](const Volume&) { return std::string("new FID size=0x*"); }},
        {"cycle: a FID naming its own directory is removed",
         [](Volume& v) {
             std::uint8_t* f = v.fid("/DCIM/A1.MXF");
             put32(f + 24, v.block("/DCIM"));
             f[18] |= 0x02;
             v.resealFid("/DCIM/A1.MXF");
         },
         {"/DCIM/A1.MXF"},
         [](const Volume& v) { return "EFE's location=" + hex(v.block("/DCIM")) + " length=0x800 duplicated in P1"; }},
        {"cycle: a FID naming the root is removed",
         [](Volume& v) {
             std::uint8_t* f = v.fid("/CLIPS/B1.MXF");
             put32(f + 24, v.block("/"));
             f[18] |= 0x02;
             v.resealFid("/CLIPS/B1.MXF");
         },
         {"/CLIPS/B1.MXF"},
         [](const Volume& v) { return "EFE's location=" + hex(v.block("/")) + " length=0x800 duplicated in P1"; }},
        {"a link into another directory's subtree removes the later FID only",
         [](Volume& v) {
             put32(v.fid("/CLIPS/B1.MXF") + 24, v.block("/DCIM/A1.MXF"));
             v.resealFid("/CLIPS/B1.MXF");
         },
         {"/CLIPS/B1.MXF"},
         [](const Volume& v) {
             return "EFE's location=" + hex(v.block("/DCIM/A1.MXF")) + " length=0x800 duplicated in P1";
         }},
        {"entry length beyond the image is a descriptor error",
         [](Volume& v) {
             put32(v.fid("/DCIM/A3.MXF") + 20, 0x3FFFFFFF);
             v.resealFid("/DCIM/A3.MXF");
         },
         {"/DCIM/A3.MXF"},
         [](const Volume& v) {
             return "EFE Descriptor error location=" + hex(v.block("/DCIM/A3.MXF")) + " length=0x3FFFFFFF";
         }},
        {"allocation descriptor lengths beyond the entry are a descriptor error",
         [](Volume& v) {
             std::uint8_t* e = v.entry("/F.BIN");
             put32(e + 208, 0xFFFFFFF0);  // L_EA: 216 + L_EA + L_AD wraps in 32 bits
             // A sound tag over the recorded CRC length (the kind's rule has no length for it).
             ASSERT_TRUE(k::writeUdfTag(std::span<std::uint8_t>(e, kBlock), 266, k::repairbytes::le16(e, 6),
                                        v.block("/F.BIN"), k::repairbytes::le16(e, 10)));
         },
         {"/F.BIN"},
         [](const Volume& v) { return "EFE Descriptor error location=" + hex(v.block("/F.BIN")) + " length=0x800"; }},
    };
    return cases;
}

class TreeDamageTest : public ::testing::TestWithParam<std::size_t> {};

TEST_P(TreeDamageTest, RepairsInTheImageAndASecondCheckIsClean) {
    const DamageCase& row = damageCases()[GetParam()];
    SCOPED_TRACE(row.name);
    Volume v(baseTree());
    const auto layout = ut::repairLayout(v.blocks());
    std::set<std::string> expected = v.names();
    ASSERT_EQ(listTree(v.image()), expected);
    row.damage(v);
    for (const std::string& path : row.removed)
        removeSubtree(path, expected);

    const std::string text = row.log(v);
    RecordingLog log;
    const Walk first = walkTree(*layout, v.image());
    EXPECT_EQ(first.root, 0);
    EXPECT_EQ(first.dirty, row.dirty);
    if (!text.empty() && text.back() == '*') {
        std::string prefix = text.substr(0, text.find('*'));
        EXPECT_TRUE(loggedPrefix(log, prefix)) << prefix;
    } else {
        EXPECT_TRUE(logged(log, text)) << text;
    }
    EXPECT_EQ(listTree(v.image()), expected);

    // The repaired image is consistent: a second check changes nothing.
    const std::vector<std::uint8_t> repaired = v.image();
    const auto again = ut::repairLayout(v.blocks());
    const Walk second = walkTree(*again, v.image());
    EXPECT_EQ(second.root, 0);
    EXPECT_FALSE(second.dirty);
    EXPECT_TRUE(v.image() == repaired);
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
    Volume v(baseTree());
    const auto layout = ut::repairLayout(v.blocks());
    const Walk w = walkTree(*layout, v.image());
    EXPECT_EQ(w.root, 0);
    EXPECT_FALSE(w.dirty);
    // Root, DCIM, CLIPS, MANY; F, G, 3 + 3 + 18 files (the stream file counts as a file, the
    // stream directory as neither).
    EXPECT_EQ(w.directories, 4u);
    EXPECT_EQ(w.files, 2u + 3u + 3u + kManyFiles + 1u);
    EXPECT_EQ(w.directories, v.mi.counts.directories);
    EXPECT_EQ(w.files, v.mi.counts.files);
    // The unique identifiers of every entry made.
    EXPECT_EQ(w.uniqueId, v.mi.nextUniqueId - 1);
    std::uint32_t dataBlocks = 0;
    for (const ut::EntryPlace& e : v.mi.entries)
        if (e.kind == ut::EntryPlace::Kind::File)
            dataBlocks += static_cast<std::uint32_t>((e.size + kBlock - 1) / kBlock);
    EXPECT_EQ(w.usedP0, dataBlocks);

    // A damaged file's sizes are set back with link count 1; a file with a stream directory gets
    // object size = length + the stream's size and link count 2.
    put64(v.entry("/G.XML") + 56, 1);
    v.entry("/G.XML")[48] = 7;
    v.resealEntry("/G.XML");
    put64(v.entry("/MANY") + 56, 1);
    v.entry("/MANY")[48] = 7;
    v.resealEntry("/MANY");
    const auto again = ut::repairLayout(v.blocks());
    EXPECT_TRUE(walkTree(*again, v.image()).dirty);
    EXPECT_EQ(get64(v.entry("/G.XML") + 56), 3000u);
    EXPECT_EQ(get64(v.entry("/G.XML") + 64), 3100u);
    EXPECT_EQ(v.entry("/G.XML")[48], 2);
    EXPECT_EQ(get64(v.entry("/MANY") + 64), v.at("/MANY").size);
    EXPECT_EQ(v.entry("/MANY")[48], 1);

    // A directory's link count is its identifiers with the directory characteristic, its own
    // parent identifier included: the root's parent and DCIM, CLIPS and MANY make 4.
    put64(v.entry("/") + 56, 1);
    v.entry("/")[48] = 1;
    v.resealEntry("/");
    const auto third = ut::repairLayout(v.blocks());
    EXPECT_TRUE(walkTree(*third, v.image()).dirty);
    EXPECT_EQ(v.entry("/")[48], 4);
    EXPECT_EQ(get64(v.entry("/") + 56), v.at("/").size);
}

// The extents of a directory that lost entries: the freed ones are emptied, the allocation
// extent descriptor records only what it still lists, and moved identifiers carry their new
// block as tag location.
TEST(DirectoryTreeTest, ShrunkDirectoryKeepsOnlyTheExtentsItNeeds) {
    Volume v(baseTree());
    const auto layout = ut::repairLayout(v.blocks());
    const ut::EntryPlace& dir = v.at("/MANY");
    ASSERT_GE(dir.stream.size(), 3u);
    ASSERT_EQ(dir.aeds.size(), 1u);
    const std::uint32_t aedBefore = get32(v.mi.block(dir.aeds[0]) + 20);
    for (std::uint32_t i = 1; i < kManyFiles; ++i)
        std::memset(v.entry(many(i)), 0, 64);
    const Walk w = walkTree(*layout, v.image());
    EXPECT_TRUE(w.dirty);
    // The parent and C_..._000 are left, in the first extent.
    const std::uint32_t kept = 40u + v.at(many(0)).fidLength;
    // The entry keeps its first extent; the allocation extent descriptor is emptied with its
    // descriptor, and so are the data extents it listed.
    const std::uint8_t* e = v.entry("/MANY");
    EXPECT_EQ(get64(e + 56), kept);
    EXPECT_EQ(get32(e + 212), 8u);
    EXPECT_EQ(get32(e + 216), kept);
    EXPECT_EQ(get64(e + 72), 1u);
    EXPECT_EQ(get32(e + 224), 0u);
    EXPECT_GT(aedBefore, 0u);
    const std::uint8_t* aed = v.mi.block(dir.aeds[0]);
    EXPECT_TRUE(std::all_of(aed, aed + 64, [](std::uint8_t b) { return b == 0; }));
    EXPECT_EQ(listTree(v.image()), (std::set<std::string>{"CLIPS/", "CLIPS/B1.MXF", "CLIPS/B2.MXF", "CLIPS/B3.MXF",
                                                          "DCIM/", "DCIM/A1.MXF", "DCIM/A2.MXF", "DCIM/A3.MXF",
                                                          "F.BIN", "G.XML", "MANY/", "MANY/" + longName(0)}));
    // Nothing listed any longer counts as used: only the entry and its first extent.
    const auto again = ut::repairLayout(v.blocks());
    const Walk second = walkTree(*again, v.image());
    EXPECT_FALSE(second.dirty);
    EXPECT_EQ(second.usedP1, w.usedP1);
}

// Entries removed from the head of a directory in extents: later identifiers move down, across
// extents, and are re-sealed for the block they now lie in; the kept AED is rewritten.
TEST(DirectoryTreeTest, IdentifiersMovedAcrossExtentsAreResealed) {
    Volume v(baseTree());
    const auto layout = ut::repairLayout(v.blocks());
    for (const std::uint32_t i : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u})
        std::memset(v.entry(many(i)), 0, 64);
    EXPECT_TRUE(walkTree(*layout, v.image()).dirty);
    const std::set<std::string> names = listTree(v.image());
    for (std::uint32_t i = 9; i < kManyFiles; ++i)
        EXPECT_EQ(names.count("MANY/" + longName(i)), 1u) << i;
    const auto again = ut::repairLayout(v.blocks());
    EXPECT_FALSE(walkTree(*again, v.image()).dirty);
}

// A chain of levels nested directories "D0"/"D1"/..., the innermost holding leaf when given.
ut::Tree chain(std::uint32_t levels, std::optional<ut::Node> leaf) {
    ut::Tree t;
    t.root = ut::dir("");
    ut::Node inner = ut::dir("D" + std::to_string(levels - 1));
    if (leaf) inner.children.push_back(std::move(*leaf));
    for (std::uint32_t i = levels - 1; i-- > 0;) {
        ut::Node d = ut::dir("D" + std::to_string(i));
        d.children.push_back(std::move(inner));
        inner = std::move(d);
    }
    t.root.children.push_back(std::move(inner));
    return t;
}

// 10^3 nested directories: no stack overflow, every level counted.
TEST(DirectoryTreeTest, DeepTreeIsWalkedWithoutExhaustingTheStack) {
    Volume v(chain(1000, ut::file("LEAF", 10, 1)));
    const std::uint32_t blocks = v.blocks();
    const auto layout = ut::repairLayout(blocks);

    struct Recorder : quelnkiv::ProcessCallback {
        std::vector<unsigned> seen;
        bool progress(unsigned percent) override {
            seen.push_back(percent);
            return true;
        }
    } recorder;
    k::gProgressRepair.set(&recorder);
    const Walk w = walkTree(*layout, v.image());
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
    const std::string leaf = v.mi.entries.back().path;
    std::uint8_t* f = v.fid(leaf);
    put32(f + 24, v.mi.entries[5].icb);
    f[18] |= 0x02;
    v.resealFid(leaf);
    const auto again = ut::repairLayout(blocks);
    const Walk cut = walkTree(*again, v.image());
    EXPECT_EQ(cut.root, 0);
    EXPECT_TRUE(cut.dirty);
    EXPECT_EQ(cut.files, 0u);
}

// A tree deeper than the walk follows is refused whole, never cut (cutting would free the
// blocks of every file below the bound), and never by the stack.
TEST(DirectoryTreeTest, TreeDeeperThanTheBoundIsRefusedNotCut) {
    Volume v(chain(1600, std::nullopt));
    const auto layout = ut::repairLayout(v.blocks());
    const std::vector<std::uint8_t> before = v.image();
    RecordingLog log;
    try {
        (void)walkTree(*layout, v.image());
        ADD_FAILURE() << "a tree deeper than the bound was walked";
    } catch (const k::KivUtilityException& e) {
        EXPECT_EQ(e.code(), 0x8000000000000009ULL) << e.what();
    }
    EXPECT_TRUE(loggedPrefix(log, "EFE(LBN=" + hex(v.mi.entries[1536].icb) + ") depth over 1536"));
    EXPECT_EQ(v.image(), before) << "nothing of the tree is changed";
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
    Volume v(baseTree());
    const std::uint32_t blocks = v.blocks();
    auto layout = ut::repairLayout(blocks);
    const std::set<std::string> names = listTree(v.image());
    SecondaryCard card(*layout);
    card.write(v.image());
    k::MetadataReader reader(&card.drive(), layout.get(), card.secondary(blocks));

    // A zeroed entry and a broken identifier in the primary come back from the secondary.
    std::memset(v.entry("/DCIM/A2.MXF"), 0, kBlock);
    v.fid("/CLIPS/B2.MXF")[4] ^= 0x5A;
    {
        RecordingLog log;
        const Walk w = walkTree(*layout, v.image(), &reader, &card.drive());
        EXPECT_EQ(w.root, 0);
        EXPECT_TRUE(w.dirty);
        EXPECT_EQ(listTree(v.image()), names);
        EXPECT_TRUE(logged(log, "copy to OnMemory form Secondary LBN=" + hex(v.block("/DCIM/A2.MXF")) + " length=0x800"));
        EXPECT_TRUE(logged(log, "copy to OnMemory FID form Secondary pos=" + hex(v.pos("/CLIPS/B2.MXF")) + " length=0x30"));
    }
    {
        const auto again = ut::repairLayout(blocks);
        EXPECT_FALSE(walkTree(*again, v.image(), &reader, &card.drive()).dirty);
    }

    // Data before the file extent area in both copies: one re-read, then the file goes.
    put32(v.entry("/F.BIN") + 216 + 4, 3);
    v.resealEntry("/F.BIN");
    card.write(v.image());
    {
        RecordingLog log;
        const auto again = ut::repairLayout(blocks);
        const Walk w = walkTree(*again, v.image(), &reader, &card.drive());
        EXPECT_TRUE(w.dirty);
        EXPECT_EQ(countLines(log, "copy to OnMemory form Secondary LBN=" + hex(v.block("/F.BIN"))), 1);
        EXPECT_EQ(listTree(v.image()).count("F.BIN"), 0u);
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
