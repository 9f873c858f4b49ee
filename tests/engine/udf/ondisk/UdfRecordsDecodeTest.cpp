// Descriptors read from a medium: the tag tests with their log lines, the decoders' refusal of
// truncated and inconsistent buffers, and the decoders run over mutated descriptors.
#include "engine/support/FoundationFakes.h"
#include "engine/support/UdfRecordsTestSupport.h"

#include "engine/udf/ondisk/DescriptorKinds.h"
#include "fuzz/UdfDescriptorFuzz.h"
#include "engine/udf/ondisk/UdfEntityId.h"
#include "engine/udf/ondisk/UdfRecordCodec.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>

using namespace kivutill;
using foundationtest::RecordingLog;
using udfrecordstest::Bytes;
using udfrecordstest::makeTag;
using udfrecordstest::Writer;

namespace {

// Builds one valid descriptor per kind, damages copies of it and checks that the decoders refuse
// them. Each sample carries its own decode function, so the tests loop over kinds without knowing
// their result types. Damage to the tag keeps the rest of the tag consistent where needed, so that
// a chosen tag test has to catch it. Damage to a length field is followed by a reseal, so that the
// tag passes and the decoder itself has to refuse. The CheckDescriptor tests compare log lines and
// owner calls, and the last test feeds random and mutated bytes to the fuzz entry point.
constexpr std::uint32_t kSector = 2048;

// The decoders return different optional types; wrapping each one in a function that yields a bool
// lets one table hold them all.
struct Sample {
    const char* name;
    std::uint16_t tagId;
    Bytes bytes;
    std::function<bool(std::span<const std::uint8_t>)> decodes;
    // The truncation test cuts one byte below this value, so it must be the exact minimum and not
    // a rounded size.
    std::size_t fixedPart;  // bytes the decoder needs before any length field is read
};

// Writes the tag last, because its CRC covers the finished body. The body is taken by value, so
// the caller can go on using its own buffer. A failed makeTag marks the test as failed but does
// not stop it.
template <typename Kind>
Bytes sealed(Bytes body, std::uint32_t location = 300) {
    EXPECT_TRUE(makeTag<Kind>(body, 1, location));
    return body;
}

// One valid descriptor of every kind, made by the encoders.
std::vector<Sample> samples() {
    // The suffix bytes are spelled out here; PVD and LVID share this identifier.
    const UdfEntityId impl = makeEntityId("*Tavo QUELN RBTQ", {3, 1, 0, 0, 0, 0x11, 0x88, 0x01});
    std::vector<Sample> out;
    Bytes b(kSector, 0);

    encodeAVDP({{65536, 257}, {65536, 9000}}, b);
    out.push_back({"AVDP", kUdfTagAVDP, sealed<AVDPDescriptor>(b), [](auto s) { return decodeAVDP(s).has_value(); }, 512});

    // The buffer is reused, so it is cleared before the next encoder runs; otherwise bytes of the
    // previous descriptor could remain in areas the encoder does not write, and the CRC would then
    // cover them.
    b.assign(kSector, 0);
    UdfPVDFields pvd;
    pvd.volumeIdentifier = "Tavo QUELN";
    pvd.implementationId = impl;
    encodePVD(pvd, b);
    out.push_back({"PVD", kUdfTagPVD, sealed<PVDDescriptor>(b), [](auto s) { return decodePVD(s).has_value(); }, 512});

    b.assign(kSector, 0);
    encodeIUVD({}, b);
    out.push_back({"IUVD", kUdfTagIUVD, sealed<IUVDDescriptor>(b), [](auto s) { return decodeIUVD(s).has_value(); }, 512});

    b.assign(kSector, 0);
    UdfPDFields pd;
    pd.sectorSize = kSector;
    encodePD(pd, b);
    out.push_back({"PD", kUdfTagPD, sealed<PDDescriptor>(b), [](auto s) { return decodePD(s).has_value(); }, 512});

    b.assign(kSector, 0);
    UdfLVDFields lvd;
    lvd.sectorSize = kSector;
    // This has to be set: encodeLVD refuses an alignment unit of 0.
    lvd.alignmentUnitSize = 1024;
    encodeLVD(lvd, b);
    out.push_back({"LVD", kUdfTagLVD, sealed<LVDDescriptor>(b), [](auto s) { return decodeLVD(s).has_value(); }, 440});

    b.assign(kSector, 0);
    UdfUSDFields usd;
    usd.extents = {{2048, 20}, {4096, 300}};
    encodeUSD(usd, b);
    out.push_back({"USD", kUdfTagUSD, sealed<USDDescriptor>(b), [](auto s) { return decodeUSD(s).has_value(); }, 24});

    // The body of this kind is all zeros, so sealing an empty sector is enough and no encoder is
    // called.
    out.push_back({"TD", kUdfTagTD, sealed<TDDescriptor>(Bytes(kSector, 0)), [](auto s) { return decodeTD(s).has_value(); }, 512});

    b.assign(kSector, 0);
    UdfLVIDFields lvid;
    lvid.implementationId = impl;
    encodeLVID(lvid, b);
    out.push_back({"LVID", kUdfTagLVID, sealed<LVIDDescriptor>(b), [](auto s) { return decodeLVID(s).has_value(); }, 80});

    b.assign(kSector, 0);
    UdfFSDFields fsd;
    fsd.fileSetIdentifier = "QUELN";
    encodeFSD(fsd, b);
    out.push_back({"FSD", kUdfTagFSD, sealed<FSDDescriptor>(b), [](auto s) { return decodeFSD(s).has_value(); }, 512});

    // The buffer has exactly the length of the entry: 38 fixed bytes, 1 compression byte and 3
    // characters make 42, padded to 44. With no slack behind it, a slightly larger length field
    // already runs past the area.
    b.assign(44, 0);
    UdfFIDFields fid;
    fid.name = "abc";
    encodeFID(fid, b);
    out.push_back({"FID", kUdfTagFID, sealed<FIDDescriptor>(b), [](auto s) { return decodeFID(s).has_value(); }, 38});

    b.assign(kSector, 0);
    // The allocation descriptor goes in before the entry is encoded and sealed. It sits behind the
    // 216-byte fixed part, where encodeEXFE leaves it alone, and its 8 bytes match the length
    // announced below.
    writeShortAd(std::span<std::uint8_t>(b).subspan(216), 2048, 10);
    UdfEXFEFields efe;
    efe.lengthOfAllocationDescriptors = 8;
    encodeEXFE(efe, b);
    out.push_back({"EXFE", kUdfTagEXFE, sealed<EXFEDescriptor>(b), [](auto s) { return decodeEXFE(s).has_value(); }, 216});

    b.assign(kSector, 0);
    encodeSBD(20, 3, b);
    out.push_back({"SBD", kUdfTagSBD, sealed<SBDDescriptor>(b), [](auto s) { return decodeSBD(s).has_value(); }, 24});

    Writer aed(kSector);
    // Written field by field: the 16 bytes announced at offset 20 are two short descriptors of 8
    // bytes each, starting at offset 24.
    aed.u32(16, 99).u32(20, 16).u32(24, 2048).u32(28, 5).u32(32, 2048).u32(36, 6);
    out.push_back({"AED", kUdfTagAED, sealed<AEDDescriptor>(aed.bytes), [](auto s) { return decodeAED(s).has_value(); }, 24});
    return out;
}

// Starts from a sample that decodes, so that a refusal can be put down to the mutation. Each
// mutation receives its own copy, and the shared sample stays intact for the next one.
TEST(UdfDecoderTest, RefusesBadTagsAndTruncatedBuffers) {
    for (const Sample& sample : samples()) {
        SCOPED_TRACE(sample.name);
        ASSERT_TRUE(sample.decodes(sample.bytes));
        // The CRC length is a little-endian 16-bit field at bytes 10 and 11. It counts from the
        // end of the 16-byte tag, so the CRC range ends at 16 + crcLength.
        const unsigned crcLength = unsigned{sample.bytes[10]} | unsigned{sample.bytes[11]} << 8;

        struct Mutation {
            const char* name;
            std::function<Bytes(Bytes)> apply;
        };
        const Mutation mutations[] = {
            {"zero buffer", [](Bytes b) { return Bytes(b.size(), 0); }},
            {"other tag identifier",
             [](Bytes b) {
                 Writer w(0);
                 w.bytes = std::move(b);
                 // The replacement must differ from the real identifier. It is 8 unless the low
                 // byte is already 8, as for identifiers 8 and 264, which get 9. The checksum is
                 // repaired so that the identifier is the remaining fault.
                 w.u16(0, w.bytes[0] == 8 ? 9 : 8).fixChecksum();
                 return w.bytes;
             }},
            {"bad checksum",
             [](Bytes b) {
                 // The cast wraps 255 to 0, so the stored checksum differs from the right one
                 // whatever it was.
                 b[4] = static_cast<std::uint8_t>(b[4] + 1);
                 return b;
             }},
            {"body byte changed under the CRC",
             [](Bytes b) {
                 // Byte 16 is the first one after the tag. The checksum covers the tag alone and
                 // still matches, which leaves the change to the CRC test.
                 b[16] ^= 0x01;
                 return b;
             }},
            {"CRC length beyond the buffer",
             [](Bytes b) {
                 Writer w(0);
                 w.bytes = std::move(b);
                 // One byte too many: in a 2048-byte buffer the length becomes 2033, and 16 + 2033
                 // = 2049.
                 w.u16(10, static_cast<unsigned>(w.bytes.size() - 15)).fixChecksum();
                 return w.bytes;
             }},
            {"cut inside the CRC range", [crcLength](Bytes b) { return Bytes(b.begin(), b.begin() + 15 + crcLength); }},
            {"cut inside the fixed part",
             [&sample](Bytes b) { return Bytes(b.begin(), b.begin() + static_cast<long>(sample.fixedPart) - 1); }},
            {"tag only", [](Bytes b) { return Bytes(b.begin(), b.begin() + 16); }},
            {"nothing", [](Bytes) { return Bytes{}; }},
        };
        for (const Mutation& m : mutations) {
            SCOPED_TRACE(m.name);
            EXPECT_FALSE(sample.decodes(m.apply(sample.bytes)));
        }
    }
}

TEST(UdfDecoderTest, RefusesLengthsThatRunPastTheArea) {
    std::map<std::string, Sample> byName;
    // Moving out of the temporary vector is fine, since the range-for keeps it alive until the
    // loop ends. The key is built from a plain character pointer, which the move does not disturb.
    for (Sample& s : samples())
        byName.emplace(s.name, std::move(s));

    struct Case {
        const char* kind;
        const char* name;
        std::function<void(Writer&)> change;
    };
    // The limits are missed by as little as possible. A map table of 1609 bytes from offset 440
    // ends at 2049, and 254 extents need 24 + 8 x 254 = 2056 bytes. The huge values aim at 32-bit
    // arithmetic: 2^30 partitions with 4-byte entries wrap to a table of 0 bytes, and 0xFFFFFFF8 +
    // 0x10 wraps to 8, which would seem to fit. A map of length 0 would keep a walk over the table
    // from advancing, and 69 bytes cut the second map, because the two take 6 + 64 = 70.
    const Case cases[] = {
        {"LVD", "map table past the area", [](Writer& w) { w.u32(264, 2048 - 440 + 1); }},
        {"LVD", "map table of 2^32 - 1 bytes", [](Writer& w) { w.u32(264, 0xFFFFFFFF); }},
        {"LVD", "more maps announced than recorded", [](Writer& w) { w.u32(268, 3); }},
        {"LVD", "map of length 0", [](Writer& w) { w.u8(441, 0); }},
        {"LVD", "map of an unknown type", [](Writer& w) { w.u8(440, 3); }},
        {"LVD", "map cut by the table length", [](Writer& w) { w.u32(264, 69); }},
        {"USD", "more extents than the sector holds", [](Writer& w) { w.u32(20, 254); }},
        {"USD", "2^32 - 1 extents", [](Writer& w) { w.u32(20, 0xFFFFFFFF); }},
        {"LVID", "2^30 partitions", [](Writer& w) { w.u32(72, 0x40000000); }},
        {"LVID", "implementation use past the area", [](Writer& w) { w.u32(76, 2048 - 96 + 1); }},
        {"FID", "implementation use past the area", [](Writer& w) { w.u16(36, 8); }},
        {"FID", "identifier past the area", [](Writer& w) { w.u8(19, 10); }},
        {"EXFE", "allocation descriptors past the area", [](Writer& w) { w.u32(212, 2048 - 216 + 1); }},
        {"EXFE", "lengths whose 32-bit sum wraps", [](Writer& w) { w.u32(208, 0xFFFFFFF8).u32(212, 0x10); }},
        {"SBD", "fewer bytes than the bits need", [](Writer& w) { w.u32(20, 2); }},
        {"SBD", "bitmap past the area", [](Writer& w) { w.u32(16, 8 * 2025).u32(20, 2025); }},
        {"AED", "descriptors past the area", [](Writer& w) { w.u32(20, 2048 - 24 + 1); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + ": " + c.name);
        const Sample& sample = byName.at(c.kind);
        Writer w(0);
        w.bytes = sample.bytes;
        c.change(w);
        w.reseal();  // the tag itself is valid: only the decoder's own checks can refuse
        // Guards the meaning of the next check: if the tag were refused here, the decoder's
        // refusal would prove nothing about its length checks.
        EXPECT_TRUE(inspectUdfTag(w.bytes, sample.tagId, static_cast<std::uint32_t>(w.bytes.size())));
        EXPECT_FALSE(sample.decodes(w.bytes));
    }
}

// Each buffer passes the tests that come before the one it aims at: identifier, checksum, CRC
// length, then CRC. Reordering those tests in the code would change the lines expected here.
TEST(CheckDescriptorTest, TagTestsInOrderWithTheirLogLines) {
    Bytes valid = sealed<TDDescriptor>(Bytes(kSector, 0), 262);
    Writer badChecksum(0);
    badChecksum.bytes = valid;
    // The right checksum is 4: the tag bytes 8, 3, 1, 0xF0, 0x01, 0x06 and 0x01 add up to 260,
    // which is 4 modulo 256. The log therefore shows 5 against 4.
    badChecksum.u8(4, valid[4] + 1);
    Writer longCrc(0);
    longCrc.bytes = valid;
    // 16 + 2040 = 2056 exceeds the 2048-byte area. Without the repaired checksum, the checksum
    // test would refuse first and log another line.
    longCrc.u16(10, 2040).fixChecksum();
    Writer flipped(0);
    flipped.bytes = valid;
    // Offset 100 lies inside the CRC range of 16 to 511. The recorded CRC is 0, because the CRC of
    // an all-zero body is 0.
    flipped.u8(100, 0x40);

    struct Case {
        const char* name;
        Bytes buffer;
        bool ok;
        const char* line;
    };
    const Case cases[] = {
        {"zero sector", Bytes(kSector, 0), false, "Tag ID error 0 expected:8"},
        {"changed checksum", badChecksum.bytes, false, "Check Sum error(TagID=8) 5 expected:4"},
        {"CRC length 2040 in a 2048-byte area", longCrc.bytes, false,
         "CRC Length error(TagID=8) 2056 over Descriptor size(2048)"},
        {"flipped body byte", flipped.bytes, false, "CRC error(TagID=8) 0 expected:"},
        {"valid", valid, true, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Created anew for each case, so that the line count below belongs to this case alone.
        RecordingLog log;
        udfrecordstest::TestOwner owner(1, 262);
        TDDescriptor td(&owner, kSector);
        EXPECT_EQ(td.CheckDescriptor(c.buffer.data()), c.ok);
        EXPECT_EQ(owner.checks, c.ok ? 1 : 0);  // the owner decides only after the tag passed
        if (c.line) {
            // Has to stop the test on failure, since the next lines read the first entry.
            ASSERT_EQ(log.lines.size(), 1u);
            EXPECT_EQ(log.lines[0].level, RecordingLog::Error);
            EXPECT_EQ(log.lines[0].category, 1u);
            // Tests for a prefix: rfind from position 0 can match only at the start. The computed
            // CRC at the end of its line is thus left out of the comparison.
            EXPECT_EQ(log.lines[0].text.rfind(c.line, 0), 0u) << log.lines[0].text;
        } else {
            EXPECT_TRUE(log.lines.empty());
        }
    }
}

// An all-zero sector is consistent in itself: its checksum of 0 matches and a CRC over 0 bytes is
// 0. The identifier test is what refuses it, so it has to hold for each kind.
TEST(CheckDescriptorTest, ZeroSectorFailsTheIdentifierTestForEveryKind) {
    const Bytes zero(kSector, 0);
    // The pointer argument is null and just carries the type, from which Kind is deduced. A failed
    // ASSERT leaves this lambda, not the test, so the remaining kinds are still checked.
    const auto check = [&zero]<typename Kind>(Kind*) {
        RecordingLog log;
        // The null owner is acceptable here because the identifier fails before the owner is
        // asked.
        Kind kind(nullptr, kSector);
        EXPECT_FALSE(kind.CheckDescriptor(zero.data()));
        ASSERT_EQ(log.lines.size(), 1u);
        EXPECT_EQ(log.lines[0].text, "Tag ID error 0 expected:" + std::to_string(Kind::kTagId));
    };
    check(static_cast<PVDDescriptor*>(nullptr));
    check(static_cast<AVDPDescriptor*>(nullptr));
    check(static_cast<IUVDDescriptor*>(nullptr));
    check(static_cast<PDDescriptor*>(nullptr));
    check(static_cast<LVDDescriptor*>(nullptr));
    check(static_cast<USDDescriptor*>(nullptr));
    check(static_cast<TDDescriptor*>(nullptr));
    check(static_cast<LVIDDescriptor*>(nullptr));
    check(static_cast<FSDDescriptor*>(nullptr));
    check(static_cast<FIDDescriptor*>(nullptr));
    check(static_cast<AEDDescriptor*>(nullptr));
    check(static_cast<SBDDescriptor*>(nullptr));
    check(static_cast<EXFEDescriptor*>(nullptr));
}

TEST(CheckDescriptorTest, UsesTheRecordedCrcLengthAndTheOwnersVerdict) {
    // Another writer's CRC length (here 100 instead of the kind's 496) is accepted as recorded.
    Writer other(kSector);
    // The CRC covers bytes 16 to 115. The 100 has to be taken from the tag; a CRC computed over
    // 496 bytes would follow a different length from the recorded one.
    other.u32(16, 257).seal(kUdfTagAVDP, 9, 256, 100);
    udfrecordstest::TestOwner accepting(1, 256);
    EXPECT_TRUE(AVDPDescriptor(&accepting, kSector).CheckDescriptor(other.bytes.data()));

    udfrecordstest::TestOwner refusing(1, 256, false);
    EXPECT_FALSE(AVDPDescriptor(&refusing, kSector).CheckDescriptor(other.bytes.data()));
    EXPECT_EQ(refusing.checks, 1);

    // A descriptor size smaller than the buffer bounds the CRC length.
    RecordingLog log;
    // The span holds 2048 bytes, but the object was given a size of 100, and the smaller value
    // counts: 16 + 100 = 116 is over it.
    EXPECT_FALSE(AVDPDescriptor(nullptr, 100).CheckDescriptor(std::span<const std::uint8_t>(other.bytes)));
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].text, "CRC Length error(TagID=2) 116 over Descriptor size(100)");
}

// Decoders over random and mutated descriptors; a read past an input is an ASan report.
TEST(UdfDescriptorFuzzTest, DecodersSurviveMutatedDescriptors) {
    const std::vector<Sample> seeds = samples();
    // A fixed seed gives the same sequence on each run, so a failing round can be repeated.
    std::mt19937 random(20240131);
    // Offsets of bytes in length and count fields of the various kinds, such as the CRC length at
    // 10 and 11. Purely random positions would rarely hit them in a 2048-byte sector.
    const std::size_t lengthFields[] = {10, 11, 19, 20, 21, 22, 23, 36, 37, 72, 73, 74, 75, 76, 77, 78, 79,
                                        208, 209, 210, 211, 212, 213, 214, 215, 264, 265, 266, 267, 268, 441};
    for (int round = 0; round < 4000; ++round) {
        Writer w(0);
        // One round in ten uses pure noise of 0 to 4095 bytes; the others start from a valid
        // descriptor.
        if (round % 10 == 0) {
            w.bytes.resize(random() % 4096);
            for (auto& b : w.bytes)
                b = static_cast<std::uint8_t>(random());
        } else {
            w.bytes = seeds[random() % seeds.size()].bytes;
            const int changes = 1 + static_cast<int>(random() % 6);
            for (int i = 0; i < changes; ++i) {
                const std::size_t at = random() % 2 ? lengthFields[random() % std::size(lengthFields)]
                                                    : random() % w.bytes.size();
                // The offsets are shared by all kinds, and the 44-byte FID sample is shorter than
                // many of them.
                if (at < w.bytes.size())
                    w.bytes[at] = static_cast<std::uint8_t>(random() % 3 == 0 ? 0xFF : random());
            }
            // Half of the mutated inputs get a fresh tag to carry them past the tag tests; the
            // others exercise those tests. The cut comes afterwards, so a resealed descriptor can
            // also end too early.
            if (random() % 2)
                w.reseal();
            if (random() % 5 == 0)
                w.bytes.resize(random() % (w.bytes.size() + 1));
        }
        // An exact-size copy, so that ASan sees any read past the end.
        Bytes exact(w.bytes.begin(), w.bytes.end());
        exact.shrink_to_fit();
        ASSERT_EQ(fuzzUdfDescriptor(exact.empty() ? nullptr : exact.data(), exact.size()), 0);
    }
    // The unchanged seeds run as well, so that the paths for valid descriptors are covered
    // whatever the random choices were.
    for (const Sample& s : seeds)
        EXPECT_EQ(fuzzUdfDescriptor(s.bytes.data(), s.bytes.size()), 0);
}

} // namespace
