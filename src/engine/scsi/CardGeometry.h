#pragma once
// The geometries of Kiv cards this engine formats, in the units the card reports them: the
// page size P in bytes and the page-group size G and erase-block size E in sectors of P bytes
// from the card's media mode page (0x20, CardModePage.h), the last logical block address N from
// READ CAPACITY. The drive controller asks these rules to tell whether a card can be formatted;
// the UDF layout (FormatData) is built for exactly these geometries and answers them under its
// own names.
//
// Every rule is constexpr: a geometry can be checked at compile time.
#include <cstdint>

namespace kivutill {

class CardGeometry {
public:
    CardGeometry() = delete;

    static constexpr bool isValidPageSize(std::uint32_t pageSize) { return pageSize == 2048; }
    // P * G is 32, 64, 128, 256 or 512 KiB.
    static constexpr bool isValidPGSize(std::uint32_t pageSize, std::uint32_t pageGroupSectors) {
        const std::uint64_t bytes = std::uint64_t{pageSize} * pageGroupSectors;
        return bytes == 32768 || bytes == 65536 || bytes == 131072 || bytes == 262144 || bytes == 524288;
    }
    // P * E is 2, 4, 8, 16, 32 or 64 MiB.
    static constexpr bool isValidEBSize(std::uint32_t pageSize, std::uint32_t eraseBlockSectors) {
        const std::uint64_t bytes = std::uint64_t{pageSize} * eraseBlockSectors;
        return bytes == 2097152 || bytes == 4194304 || bytes == 8388608 || bytes == 16777216 ||
               bytes == 33554432 || bytes == 67108864;
    }
    // N < 2^32 and 3 GiB <= (N + 1) * P <= 2 TiB.
    static constexpr bool isValidNSize(std::uint32_t pageSize, std::uint64_t lastLBA) {
        if (lastLBA > 0xFFFFFFFFull)
            return false;
        const std::uint64_t bytes = (lastLBA + 1) * pageSize;
        return bytes >= 3221225472ull && bytes <= 2199023255552ull;
    }
};

} // namespace kivutill
