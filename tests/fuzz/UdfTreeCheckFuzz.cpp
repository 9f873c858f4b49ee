/*
 * Takes a byte buffer as a small metadata partition and lets the repair check the tree in it,
 * which may change the image in place. A second walk over the result can show whether the first
 * left anything to repair. The seed builder makes a sound tree and lists where its descriptors
 * lie, and a listed place can have its tag made valid again after a mutation, so that the checks
 * behind the tag are reached.
 */
#include "fuzz/UdfTreeCheckFuzz.h"

#include "engine/support/UdfTreeFixture.h"

#include "engine/drive/DriveCtrl.h"
#include "engine/udf/layout/FormatData.h"
#include "engine/udf/ondisk/UdfRecordCodec.h"
#include "engine/udf/ondisk/UdfRecords.h"
#include "engine/udf/repair/DirectoryTree.h"
#include "engine/udf/write/Command.h"

#include <algorithm>
#include <cstring>
#include <span>

namespace kivutill {

namespace {

// Large enough for the seed and for mutations that grow it a little; small enough to run
// thousands of inputs in seconds.
constexpr std::size_t kMaxBlocks = 64;

constexpr std::uint32_t kBlock = udftree::kBlock;

// Returns the dirty flag that the result object was built with and hands checkEFE's answer back
// through root. The stream directory is checked whatever the root's answer was.
bool walkOnce(FormatData& layout, std::vector<std::uint8_t>& image, std::uint32_t blocks, int& root) {
    DriveCtrl drive("/dev/disk9", false, 0);
    Command command(&drive, &layout);
    bool dirty = false;
    Command::ResultEFE result(dirty, layout, blocks, 50, 70);
    UdfLongAd rootIcb;
    // The root's address is copied out, so repairs to the image during the walk do not change the
    // argument.
    std::memcpy(&rootIcb, image.data() + offsetof(UdfFSD, rootDirectoryIcb), sizeof rootIcb);
    Location loc;
    loc.setSize(blocks);
    root = command.checkEFE(rootIcb, image.data(), nullptr, result, loc);
    bool present = false;
    // This address is used in place, so a change made through it lands in the image.
    auto* streamIcb = reinterpret_cast<UdfLongAd*>(image.data() + offsetof(UdfFSD, systemStreamDirectoryIcb));
    static_cast<void>(command.checkICB(*streamIcb, image.data(), nullptr, result, present));
    return dirty;
}

} // namespace

TreeCheckFuzzOutcome runUdfTreeCheck(const std::uint8_t* data, std::size_t size, bool checkTwice) {
    TreeCheckFuzzOutcome outcome;
    if (!data && size != 0)
        return outcome;
    // Rounds up to whole blocks, then keeps the count from 3 to 64: 1 byte gives 3 blocks, 7000
    // bytes give 4, and 200000 bytes would need 98 but are cut to 64. The lower bound also keeps
    // the file set descriptor read by walkOnce inside the image.
    const std::size_t blocks = std::clamp<std::size_t>((size + kBlock - 1) / kBlock, 3, kMaxBlocks);
    std::vector<std::uint8_t> image(blocks * kBlock, 0);
    if (size != 0)
        std::memcpy(image.data(), data, std::min(size, image.size()));
    const auto count = static_cast<std::uint32_t>(blocks);
    const std::unique_ptr<FormatData> layout = udftree::repairLayout(count);
    outcome.dirty = walkOnce(*layout, image, count, outcome.root);
    // The second walk gets its own layout, so it sees nothing but the repaired bytes. When the
    // first answer is not 0 it is left out, and both second fields stay false.
    if (checkTwice && outcome.root == 0) {
        const std::vector<std::uint8_t> repaired = image;
        const std::unique_ptr<FormatData> again = udftree::repairLayout(count);
        int root = 0;
        outcome.secondDirty = walkOnce(*again, image, count, root);
        outcome.secondChanged = image != repaired;
    }
    return outcome;
}

int fuzzUdfTreeCheck(const std::uint8_t* data, std::size_t size) {
    static_cast<void>(runUdfTreeCheck(data, size, false));
    return 0;
}

std::vector<std::uint8_t> udfTreeSeedImage(std::vector<TreeSeedPlace>* places) {
    using udftree::dir;
    using udftree::file;
    udftree::Tree tree;
    tree.root = dir("");
    udftree::Node index = file("INDEX.XML", 3000, 1);
    index.streams = {file("s", 100, 2)};
    udftree::Node clips = dir("CLIPS");
    clips.shortAds = true;
    // The sizes are 2048, 4096 and 6144 bytes: one, two and three whole blocks.
    for (std::uint32_t i = 0; i < 3; ++i)
        clips.children.push_back(file(udftree::numbered("B", i, 3) + ".MXF", 2048u * (i + 1), 10 + i));
    // Long names: the identifiers take two one-block extents, the second listed in an
    // allocation extent descriptor.
    std::vector<udftree::Node> many;
    for (std::uint32_t i = 0; i < 13; ++i)
        many.push_back(file(udftree::numbered(std::string(110, 'C').c_str(), i, 3) + ".BIN", 700, 20 + i));
    udftree::Node manyDir = udftree::longDir("MANY", std::move(many));
    manyDir.adsInEntry = 1;
    tree.root.children = {dir("DCIM", {file("A001.MXF", 5000, 3)}), std::move(clips), std::move(manyDir),
                          std::move(index)};
    tree.systemStreams = {file("sys", 10, 4)};
    const udftree::MetadataImage made = udftree::buildMetadataImage(tree, udftree::Geometry{});
    // Cut to the used blocks. A seed tree that grows past kMaxBlocks would lose its end in
    // runUdfTreeCheck.
    std::vector<std::uint8_t> image(made.bytes.begin(),
                                    made.bytes.begin() + static_cast<std::ptrdiff_t>(std::size_t{made.usedBlocks} * kBlock));
    if (places) {
        places->clear();
        places->push_back(TreeSeedPlace{0, kBlock, kUdfTagFSD, 0});
        places->push_back(TreeSeedPlace{kBlock, kBlock, kUdfTagTD, 1});
        for (const udftree::EntryPlace& e : made.entries) {
            places->push_back(TreeSeedPlace{std::size_t{e.icb} * kBlock, kBlock, kUdfTagEXFE, e.icb});
            for (const std::uint32_t aed : e.aeds)
                places->push_back(TreeSeedPlace{std::size_t{aed} * kBlock, kBlock, kUdfTagAED, aed});
            if (e.parent >= 0 && e.fidLength > 0) {  // a stream directory is named by no identifier
                // An identifier in a directory extent carries the block it starts in: byte 10300
                // gives block 5. An embedded one carries the block of its directory's entry.
                const auto location = static_cast<std::uint32_t>(e.fidOffset / kBlock);
                const udftree::EntryPlace& up = made.entries[static_cast<std::size_t>(e.parent)];
                places->push_back(TreeSeedPlace{static_cast<std::size_t>(e.fidOffset), e.fidLength, kUdfTagFID,
                                                up.embedded ? up.icb : location});
            }
        }
    }
    return image;
}

void resealTreeSeedPlace(std::vector<std::uint8_t>& image, const TreeSeedPlace& place) {
    // The offset is compared first, so the subtraction cannot wrap. A place that no longer fits a
    // shortened image is left alone.
    if (place.offset > image.size() || image.size() - place.offset < place.length)
        return;
    const std::span<std::uint8_t> d(image.data() + place.offset, place.length);
    // The rule reads the descriptor's own, perhaps mutated, lengths; when it has no answer, the
    // old tag stays.
    if (const std::optional<std::uint16_t> crc = udfCrcLengthRule(place.tagId, d))
        writeUdfTag(d, place.tagId, 1, place.location, *crc);
}

} // namespace kivutill
