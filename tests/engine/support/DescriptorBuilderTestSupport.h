#pragma once
// Helpers of the builder and reader tests: a layout of a given geometry with the real builders
// under a fixed clock and zone, areas built into zeroed buffers, and little-endian field reads.
#include "engine/udf/layout/DescriptorDataBase.h"
#include "engine/udf/layout/DescriptorEnum.h"
#include "engine/udf/layout/FormatData.h"
#include "engine/udf/build/KivBuilderFactory.h"
#include "engine/udf/build/LVIDDescriptorData.h"
#include "platform/Clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace buildertest {

using Bytes = std::vector<std::uint8_t>;
using kivutill::DescriptorEnum;
using kivutill::FormatData;

// The card of the worked layout example: P 2048, G 64, E 4096, N 31262719 (64 GB).
inline constexpr std::uint32_t kExampleEB = 4096;
inline constexpr std::uint16_t kExamplePG = 64;
inline constexpr std::uint32_t kExampleLastLBA = 31262719;

// 2024-03-05 07:08:09 UTC.
inline std::chrono::system_clock::time_point fixedWall() {
    using namespace std::chrono;
    return sys_days{year{2024} / March / 5} + hours{7} + minutes{8} + seconds{9};
}

// A process clock fixed at `wall` in a zone `offsetSeconds` east of UTC, for its lifetime.
class FixedClock {
public:
    explicit FixedClock(long offsetSeconds = 9 * 3600, std::chrono::system_clock::time_point wall = fixedWall())
        : m_clock(wall), m_guard(fixZone(m_clock, offsetSeconds)) {}

private:
    static platform::Clock& fixZone(platform::ManualClock& clock, long offsetSeconds) {
        clock.setUtcOffset(offsetSeconds);
        return clock;
    }

    platform::ManualClock m_clock;
    platform::ScopedClock m_guard;
};

struct Geometry {
    std::uint32_t eraseBlock = kExampleEB;
    std::uint16_t pageGroup = kExamplePG;
    std::uint32_t lastLBA = kExampleLastLBA;
};

// A laid-out volume with the real builders (init, then initDescData), recording time from the
// process clock.
inline std::unique_ptr<FormatData> makeLayout(const Geometry& g = {}, std::uint8_t suffix = 0x11,
                                              const std::string& product = "Kiv-PRO", bool defaultLabel = false) {
    auto layout = std::make_unique<FormatData>(2048, g.eraseBlock, g.pageGroup, g.lastLBA, product, suffix,
                                               defaultLabel, kivutill::makeKivBuilderFactory());
    layout->init();
    layout->initDescData();
    return layout;
}

inline kivutill::DescriptorDataBase& builder(const FormatData& layout, DescriptorEnum kind) {
    kivutill::DescriptorDataBase* b = layout.getDescriptorData(kind);
    if (!b)
        throw std::runtime_error(std::string("no builder for ") + kivutill::descriptorEnumName(kind));
    return *b;
}

// The area of kind built into a zeroed buffer of its sector length (makeData must succeed).
inline Bytes buildArea(const FormatData& layout, DescriptorEnum kind) {
    kivutill::DescriptorDataBase& b = builder(layout, kind);
    Bytes bytes(std::size_t{b.getSectorLength()} * layout.getPageSize(), 0);
    EXPECT_TRUE(b.makeData(bytes.data())) << kivutill::descriptorEnumName(kind);
    return bytes;
}

// The integrity sequence built with the layout's next unique ID.
inline Bytes buildIntegrity(const FormatData& layout, bool open, bool format = true) {
    auto& lvid = dynamic_cast<kivutill::LVIDDescriptorData&>(builder(layout, DescriptorEnum::LVID));
    Bytes bytes(std::size_t{lvid.getSectorLength()} * layout.getPageSize(), 0);
    EXPECT_TRUE(lvid.makeData(bytes.data(), layout.getUniqueID(), open, format));
    return bytes;
}

// Sector i of an area's bytes.
inline std::span<const std::uint8_t> sector(const Bytes& bytes, std::size_t i, std::size_t size = 2048) {
    return std::span<const std::uint8_t>(bytes).subspan(i * size, size);
}

inline std::uint32_t le16(std::span<const std::uint8_t> b, std::size_t at) {
    return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8;
}
inline std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) {
    return le16(b, at) | le16(b, at + 2) << 16;
}
inline std::uint64_t le64(std::span<const std::uint8_t> b, std::size_t at) {
    return le32(b, at) | std::uint64_t{le32(b, at + 4)} << 32;
}

inline bool allZero(std::span<const std::uint8_t> b) {
    for (const std::uint8_t v : b)
        if (v)
            return false;
    return true;
}

} // namespace buildertest
