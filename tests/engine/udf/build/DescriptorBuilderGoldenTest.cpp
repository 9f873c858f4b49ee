// Golden images of the built areas of the Kiv UDF volume: three geometries built with a fixed
// clock, zone and label in the order the volume writer builds them, dumped as collapsed hex
// (repeated lines become "*", so zero runs and the long all-free runs of the bitmaps stay
// small) with a CRC-32 of each whole area, and compared byte for byte with the stored dumps.
//
// The dumps live in golden/ beside this file. After a deliberate change of the recorded bytes,
// run the test once with ORLUNE_UPDATE_GOLDEN=1 to rewrite them and check the difference by
// hand.
#include "engine/support/DescriptorBuilderTestSupport.h"

#include "engine/udf/build/LVIDDescriptorData.h"
#include "engine/udf/build/MFBDescriptorData.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

namespace {

using namespace buildertest;
namespace k = kivutill;

// From the source folder, not __FILE__: a compiler cache may compile this file under a relative path.
std::filesystem::path goldenDir() { return std::filesystem::path(ORLUNE_SOURCE_DIR) / "tests/engine/udf/golden"; }

// CRC-32 of ISO 3309 / zlib (reflected 0xEDB88320, initial and final 0xFFFFFFFF).
std::uint32_t crc32(std::span<const std::uint8_t> bytes) {
    static const std::array<std::uint32_t, 256> table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int bit = 0; bit < 8; ++bit)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    // Plain pointers: the large bitmaps make this the test's hot loop in debug builds.
    const std::uint32_t* t = table.data();
    const std::uint8_t* p = bytes.data();
    std::uint32_t crc = 0xFFFFFFFFu;
    for (const std::uint8_t* end = p + bytes.size(); p != end; ++p)
        crc = t[(crc ^ *p) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

// The canonical "hexdump -C" form: 16 bytes a line, a run of lines equal to the one before
// shown as one "*", the length last.
void hexDump(std::string& out, std::span<const std::uint8_t> bytes) {
    char line[96];
    bool skipping = false;
    for (std::size_t at = 0; at < bytes.size(); at += 16) {
        const std::size_t n = std::min<std::size_t>(16, bytes.size() - at);
        if (at >= 16 && n == 16 && std::memcmp(bytes.data() + at, bytes.data() + at - 16, 16) == 0) {
            if (!skipping)
                out += "*\n";
            skipping = true;
            continue;
        }
        skipping = false;
        int used = std::snprintf(line, sizeof line, "%08zx ", at);
        for (std::size_t i = 0; i < 16; ++i) {
            if (i == 8)
                line[used++] = ' ';
            used += i < n ? std::snprintf(line + used, sizeof line - static_cast<std::size_t>(used), " %02x",
                                          unsigned{bytes[at + i]})
                          : std::snprintf(line + used, sizeof line - static_cast<std::size_t>(used), "   ");
        }
        out.append(line, static_cast<std::size_t>(used));
        out += "  |";
        for (std::size_t i = 0; i < n; ++i) {
            const char c = static_cast<char>(bytes[at + i]);
            out += (c >= 0x20 && c < 0x7F) ? c : '.';
        }
        out += "|\n";
    }
    std::snprintf(line, sizeof line, "%08zx\n", bytes.size());
    out += line;
}

struct Golden {
    const char* file;
    Geometry geometry;
    long zoneSeconds;
    const char* zoneText;
    const char* label;  // null: the default label of the recording time
    std::uint16_t serial;
};

void PrintTo(const Golden& g, std::ostream* os) { *os << g.file; }

// Every area of the layout in the order the volume writer builds them (the integrity sequence
// open first and closed last), each into a zeroed buffer, dumped.
std::string dumpVolume(const Golden& g) {
    FixedClock clock(g.zoneSeconds);
    if (g.label) {
        EXPECT_TRUE(FormatData::setVolumeLabel(g.label));
    }
    auto layout = std::make_unique<FormatData>(2048, g.geometry.eraseBlock, g.geometry.pageGroup, g.geometry.lastLBA,
                                               "Kiv-PRO", 0x11, g.label == nullptr, k::makeKivBuilderFactory());
    layout->init();
    layout->setSerialNo(g.serial);
    layout->initDescData();

    std::string out;
    char text[256];
    std::snprintf(text, sizeof text,
                  "# P 2048, G %u, E %u, N %u; product \"Kiv-PRO\", suffix 0x11; label %s%s%s; clock 2024-03-05 "
                  "07:08:09 UTC, zone %s; serial %u\n",
                  unsigned{g.geometry.pageGroup}, g.geometry.eraseBlock, g.geometry.lastLBA, g.label ? "\"" : "",
                  g.label ? g.label : "(default)", g.label ? "\"" : "", g.zoneText, unsigned{g.serial});
    out += text;

    auto emit = [&](const char* name, DescriptorEnum kind, const Bytes& bytes) {
        const k::DescriptorDataBase& b = builder(*layout, kind);
        std::snprintf(text, sizeof text, "== %s (area %zu): sector %u, %u sectors, %u bytes, crc32 %08x\n", name,
                      k::toIndex(kind), b.getAbsoluteLocation(), b.getSectorLength(), b.getLength(), crc32(bytes));
        out += text;
        hexDump(out, bytes);
    };
    auto area = [&](DescriptorEnum kind) { emit(k::descriptorEnumName(kind), kind, buildArea(*layout, kind)); };

    area(DescriptorEnum::LSN0);
    area(DescriptorEnum::NO_LVID);
    emit("LVID open", DescriptorEnum::LVID, buildIntegrity(*layout, true));
    for (DescriptorEnum kind : {DescriptorEnum::MFFE, DescriptorEnum::MBFE, DescriptorEnum::MBB, DescriptorEnum::MFB,
                                DescriptorEnum::USB, DescriptorEnum::MFFE_MIRROR, DescriptorEnum::MFB_MIRROR,
                                DescriptorEnum::VRS, DescriptorEnum::MVDS, DescriptorEnum::RVDS,
                                DescriptorEnum::AVDP_256, DescriptorEnum::AVDP_N_256, DescriptorEnum::AVDP_N})
        area(kind);
    emit("LVID closed", DescriptorEnum::LVID, buildIntegrity(*layout, false));
    FormatData::setVolumeLabel(nullptr);
    return out;
}

class BuilderGoldenTest : public ::testing::TestWithParam<Golden> {};

TEST_P(BuilderGoldenTest, BuiltAreasMatchTheStoredDump) {
    const Golden& g = GetParam();
    const std::string dump = dumpVolume(g);
    const std::filesystem::path path = goldenDir() / g.file;
    if (const char* update = std::getenv("ORLUNE_UPDATE_GOLDEN"); update && *update == '1') {
        std::ofstream(path, std::ios::binary) << dump;
        GTEST_SKIP() << "wrote " << path;
    }
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in) << "missing " << path;
    std::stringstream stored;
    stored << in.rdbuf();
    const std::string expected = stored.str();
    if (dump == expected)
        return;
    // Name the first line that differs rather than printing two long texts.
    std::istringstream a(dump), b(expected);
    std::string lineA, lineB, area;
    for (int n = 1;; ++n) {
        const bool moreA = static_cast<bool>(std::getline(a, lineA));
        const bool moreB = static_cast<bool>(std::getline(b, lineB));
        if (moreB && lineB.rfind("== ", 0) == 0)
            area = lineB;
        if (!moreA && !moreB)
            break;
        if (lineA != lineB || moreA != moreB) {
            ADD_FAILURE() << g.file << " line " << n << " (in " << area << ")\n  built:  " << lineA
                          << "\n  stored: " << lineB;
            break;
        }
    }
}

// Zones: +09:00, -05:00 (12-bit two's complement 0xED4) and +05:45. Labels: 8-bit, 16-bit and
// the default label of the recording time. Serial 7 as after a format over a volume of serial 6.
INSTANTIATE_TEST_SUITE_P(
    Geometries, BuilderGoldenTest,
    ::testing::Values(
        Golden{"udf-areas-3GiB-E1024-G16.txt", {1024, 16, 1572863}, 9 * 3600, "+09:00", "KIV GOLDEN", 1},
        Golden{"udf-areas-64GiB-E4096-G64.txt", {4096, 64, 33554431}, -5 * 3600, "-05:00",
               "Kart\xC3\xAB \xE6\x97\xA5\xE6\x9C\xAC", 7},
        Golden{"udf-areas-2TiB-E32768-G256.txt", {32768, 256, 1073741823}, 5 * 3600 + 45 * 60, "+05:45", nullptr, 1}),
    [](const ::testing::TestParamInfo<Golden>& param) {
        return "E" + std::to_string(param.param.geometry.eraseBlock) + "_N" +
               std::to_string(param.param.geometry.lastLBA);
    });

// The stored dumps' hexdump form itself: collapsing and the trailing length.
TEST(BuilderGoldenFormatTest, HexDumpCollapsesRepeatedLines) {
    Bytes bytes(80, 0);
    bytes[0] = 'A';
    bytes[79] = 0xFF;
    std::string out;
    hexDump(out, bytes);
    EXPECT_EQ(out,
              "00000000  41 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  |A...............|\n"
              "00000010  00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  |................|\n"
              "*\n"
              "00000040  00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 ff  |................|\n"
              "00000050\n");
    EXPECT_EQ(crc32(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("123456789"), 9)),
              0xCBF43926u);
}

} // namespace
