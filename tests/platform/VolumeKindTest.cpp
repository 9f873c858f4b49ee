/*
 * Builds small UDF volumes in memory, damages them one way at a time and checks which ones are
 * recognised as written by the engine. A case first shapes the description of the volume, then the
 * image is built, then its bytes are changed, and the check reads it through a callback instead of
 * a device. Further tests feed the check noise, failing readers and an endless descriptor
 * sequence, which must end in false after a bounded number of reads. The last one maps file system
 * type and check result to a volume kind.
 */
#include "platform/Records.h"
#include "platform/VolumeKind.h"
#include "platform/support/SimTestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

using namespace platformtest;

namespace {

// The reader refers to the image without copying it, so the image must outlive it. The length is
// compared with what is left after the offset, since offset + len could wrap: with 100 bytes, a
// read of 2048 at 0 fails because 2048 > 100.
platform::VolumeReader readerOf(const std::vector<std::uint8_t>& img) {
    return [&img](std::uint64_t offset, void* buf, std::size_t len) {
        if (offset > img.size() || len > img.size() - offset) return false;
        std::memcpy(buf, img.data() + offset, len);
        return true;
    };
}

const std::string kEngineId = platform::kEngineUdfImplementationId;

// A null shape or damage leaves an empty function, which the loop skips; calling it would throw.
struct VolumeCase {
    const char* name;
    std::function<void(CraftedUdf&)> shape;              // the volume as written
    std::function<void(std::vector<std::uint8_t>&, const CraftedUdf&)> damage;  // then changed
    bool expected;
};

// No bounds check: the image must still hold block n. Block 256 of 2048 bytes starts at byte
// 524288.
std::uint8_t* blockAt(std::vector<std::uint8_t>& img, const CraftedUdf& u, std::uint32_t n) {
    return img.data() + std::size_t{n} * u.blockSize;
}

} // namespace

TEST(VolumeKind, RecognisesTheEngineIdentifierAndRejectsDamagedVolumes) {
    const VolumeCase cases[] = {
        {"engine id in PVD", [](CraftedUdf& u) { u.pvdImplementation = kEngineId; }, nullptr, true},
        {"engine id in LVD only", [](CraftedUdf& u) { u.lvdImplementation = kEngineId; }, nullptr, true},
        {"engine id, 512-byte blocks",
         [](CraftedUdf& u) {
             u.blockSize = 512;
             u.pvdImplementation = kEngineId;
         },
         nullptr, true},
        {"foreign identifier", nullptr, nullptr, false},
        {"identifier with trailing text", [](CraftedUdf& u) { u.pvdImplementation = kEngineId + "X"; }, nullptr, false},
        {"identifier prefix only", [](CraftedUdf& u) { u.pvdImplementation = kEngineId.substr(0, 10); }, nullptr, false},
        {"bad anchor checksum", [](CraftedUdf& u) { u.pvdImplementation = kEngineId; },
         [](std::vector<std::uint8_t>& img, const CraftedUdf& u) { blockAt(img, u, 256)[4] ^= 0xFF; }, false},
        {"anchor tag location wrong", [](CraftedUdf& u) { u.pvdImplementation = kEngineId; },
         [](std::vector<std::uint8_t>& img, const CraftedUdf& u) { putTag(blockAt(img, u, 256), kTagAvdp, 257); }, false},
        {"bad PVD checksum", [](CraftedUdf& u) { u.pvdImplementation = kEngineId; },
         [](std::vector<std::uint8_t>& img, const CraftedUdf& u) { blockAt(img, u, 32)[0] = 9; }, false},
        {"descriptor after the terminator",
         [](CraftedUdf& u) { u.pvdImplementation = kEngineId; },
         [](std::vector<std::uint8_t>& img, const CraftedUdf& u) {
             // move the PVD behind the terminating descriptor
             std::memcpy(blockAt(img, u, 35), blockAt(img, u, 32), u.blockSize);
             // A descriptor tag records the block it lies in, so the moved copy needs a tag for
             // 35; otherwise it would be refused for its location and not for its place after the
             // end.
             putTag(blockAt(img, u, 35), kTagPvd, 35);
             putTag(blockAt(img, u, 32), kTagTerm, 32);
         },
         false},
        {"VDS beyond the volume", [](CraftedUdf& u) { u.pvdImplementation = kEngineId; },
         [](std::vector<std::uint8_t>& img, const CraftedUdf& u) {
             std::uint8_t* a = blockAt(img, u, 256);
             // Bytes 16 to 19 of the anchor hold the length of the descriptor sequence, bytes 20
             // to 23 its first block. The tag is written after the change, so that the extent is
             // what is wrong and not the tag.
             putLe32(a + 20, 0xFFFFFFF0U);
             putTag(a, kTagAvdp, 256);
         },
         false},
        {"VDS length past the end", [](CraftedUdf& u) { u.pvdImplementation = kEngineId; },
         [](std::vector<std::uint8_t>& img, const CraftedUdf& u) {
             std::uint8_t* a = blockAt(img, u, 256);
             // The start still points at the good descriptors; the length alone has to make the
             // answer false.
             putLe32(a + 16, 0xFFFFFFFFU);
             putTag(a, kTagAvdp, 256);
         },
         false},
        {"VDS length zero", [](CraftedUdf& u) { u.pvdImplementation = kEngineId; },
         [](std::vector<std::uint8_t>& img, const CraftedUdf& u) {
             std::uint8_t* a = blockAt(img, u, 256);
             // The descriptors are still in the image, but an extent of no bytes contains none of
             // them.
             putLe32(a + 16, 0);
             putTag(a, kTagAvdp, 256);
         },
         false},
        {"volume cut before the anchor", [](CraftedUdf& u) { u.pvdImplementation = kEngineId; },
         [](std::vector<std::uint8_t>& img, const CraftedUdf& u) { img.resize(std::size_t{256} * u.blockSize + 100); },
         false},
        {"no anchor at all", [](CraftedUdf& u) { u.pvdImplementation = kEngineId; },
         [](std::vector<std::uint8_t>& img, const CraftedUdf& u) { std::memset(blockAt(img, u, 256), 0, u.blockSize); },
         false},
    };
    for (const VolumeCase& c : cases) {
        SCOPED_TRACE(c.name);
        CraftedUdf u;
        if (c.shape) c.shape(u);
        // The image is built after the shaping and before the damage, which needs u for the block
        // size.
        auto img = u.build();
        if (c.damage) c.damage(img, u);
        EXPECT_EQ(platform::isEngineUdfVolume(readerOf(img), img.size()), c.expected);
    }
}

TEST(VolumeKind, GarbageAndFailingReadsAnswerFalse) {
    // 600 KiB reach past block 256 at 2048 bytes (512 KiB), so the place of the anchor can be read
    // and holds noise.
    std::vector<std::uint8_t> garbage(600 * 1024);
    std::uint32_t x = 12345;
    for (auto& b : garbage) {
        // A fixed start value gives the same bytes in each run; the unsigned product wraps by
        // definition.
        x = x * 1103515245U + 12345U;
        b = static_cast<std::uint8_t>(x >> 16);
    }
    EXPECT_FALSE(platform::isEngineUdfVolume(readerOf(garbage), garbage.size()));

    CraftedUdf u;
    u.pvdImplementation = kEngineId;
    auto img = u.build();
    auto failing = [](std::uint64_t, void*, std::size_t) { return false; };
    EXPECT_FALSE(platform::isEngineUdfVolume(failing, img.size()));
    EXPECT_FALSE(platform::isEngineUdfVolume(nullptr, img.size()));
    // A size that claims more than the reader can give is no crash either.
    EXPECT_FALSE(platform::isEngineUdfVolume(readerOf(std::vector<std::uint8_t>(100)), 1ULL << 40));
    EXPECT_FALSE(platform::isEngineUdfVolume(readerOf(img), 0));
}

TEST(VolumeKind, BoundsTheDescriptorWalkOnAHugeSequence) {
    // A 1 TiB volume whose VDS extent claims 4 GiB of valid descriptors that never end.
    constexpr std::uint32_t kBlock = 2048;
    int reads = 0;
    auto reader = [&reads](std::uint64_t offset, void* buf, std::size_t len) {
        ++reads;
        auto* b = static_cast<std::uint8_t*>(buf);
        std::memset(b, 0, len);
        const auto block = static_cast<std::uint32_t>(offset / kBlock);
        // Reads of another size or alignment succeed with zeros, so just the 2048-byte block size
        // finds an anchor.
        if (len != kBlock || offset % kBlock != 0) return true;
        if (block == 256) {
            // 0xFFFFF800 bytes are 2097151 blocks of 2048, all of which the reader would answer.
            putLe32(b + 16, 0xFFFFF800U);
            putLe32(b + 20, 1000);
            putTag(b, kTagAvdp, 256);
        } else {
            putTag(b, 7, block);  // implementation use volume descriptor
        }
        return true;
    };
    EXPECT_FALSE(platform::isEngineUdfVolume(reader, 1ULL << 40));
    // That allows 260 reads, against the two million blocks the extent claims.
    EXPECT_LE(reads, 2 * (1 + 64 + 64) + 2);
}

TEST(VolumeKind, VolumeKindFor) {
    struct {
        const char* fsType;
        bool engineUdf;
        const char* expected;
    } const cases[] = {
        {"udf", true, "kivudf"}, {"udf", false, "udf"}, {"vfat", true, "vfat"}, {"exfat", false, "exfat"}, {"", false, ""},
    };
    // The flag matters for "udf" alone: "vfat" stays "vfat" even with it set.
    for (const auto& c : cases) EXPECT_EQ(platform::volumeKindFor(c.fsType, c.engineUdf), c.expected) << c.fsType;
}
