#include "fuzz/UdfTreeCheckFuzz.h"

#include "fuzz/UdfTreeImage.h"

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
constexpr std::uint32_t kSeedBlocks = 48;

bool walkOnce(FormatData& layout, std::vector<std::uint8_t>& image, std::uint32_t blocks, int& root) {
    DriveCtrl drive("/dev/disk9", false, 0);
    Command command(&drive, &layout);
    bool dirty = false;
    Command::ResultEFE result(dirty, layout, blocks, 50, 70);
    UdfLongAd rootIcb;
    std::memcpy(&rootIcb, image.data() + offsetof(UdfFSD, rootDirectoryIcb), sizeof rootIcb);
    Location loc;
    loc.setSize(blocks);
    root = command.checkEFE(rootIcb, image.data(), nullptr, result, loc);
    bool present = false;
    auto* streamIcb = reinterpret_cast<UdfLongAd*>(image.data() + offsetof(UdfFSD, systemStreamDirectoryIcb));
    static_cast<void>(command.checkICB(*streamIcb, image.data(), nullptr, result, present));
    return dirty;
}

} // namespace

TreeCheckFuzzOutcome runUdfTreeCheck(const std::uint8_t* data, std::size_t size, bool checkTwice) {
    TreeCheckFuzzOutcome outcome;
    if (!data && size != 0)
        return outcome;
    const std::size_t blocks = std::clamp<std::size_t>((size + treeimage::kBlock - 1) / treeimage::kBlock, 3, kMaxBlocks);
    std::vector<std::uint8_t> image(blocks * treeimage::kBlock, 0);
    if (size != 0)
        std::memcpy(image.data(), data, std::min(size, image.size()));
    const auto count = static_cast<std::uint32_t>(blocks);
    const std::unique_ptr<FormatData> layout = treeimage::makeRepairLayout(count);
    outcome.dirty = walkOnce(*layout, image, count, outcome.root);
    if (checkTwice && outcome.root == 0) {
        const std::vector<std::uint8_t> repaired = image;
        const std::unique_ptr<FormatData> again = treeimage::makeRepairLayout(count);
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
    const std::unique_ptr<FormatData> layout = treeimage::makeRepairLayout(kSeedBlocks);
    treeimage::TreeImage tree(*layout, kSeedBlocks, 256);
    const int a = tree.addDir(0, "DCIM");
    const int b = tree.addDir(a, "CLIPS", treeimage::DirForm::Short);
    const int c = tree.addDir(0, "MANY", treeimage::DirForm::ShortWithAed);
    tree.addFile(0, "INDEX.XML", 3000, true);
    tree.addFile(a, "A001.MXF", 5000);
    for (int i = 0; i < 3; ++i)
        tree.addFile(b, "B00" + std::to_string(i) + ".MXF", 2048u * static_cast<std::uint32_t>(i + 1));
    for (int i = 0; i < 8; ++i)
        tree.addFile(c, "C_LONGER_NAME_" + std::to_string(i) + ".BIN", 700);
    tree.build();
    if (places) {
        places->clear();
        for (const treeimage::Place& p : tree.places)
            places->push_back(TreeSeedPlace{static_cast<std::size_t>(p.offset), p.length, p.tagId, p.location});
    }
    return tree.image;
}

void resealTreeSeedPlace(std::vector<std::uint8_t>& image, const TreeSeedPlace& place) {
    if (place.offset > image.size() || image.size() - place.offset < place.length)
        return;
    const std::span<std::uint8_t> d(image.data() + place.offset, place.length);
    if (const std::optional<std::uint16_t> crc = udfCrcLengthRule(place.tagId, d))
        writeUdfTag(d, place.tagId, 1, place.location, *crc);
}

} // namespace kivutill
