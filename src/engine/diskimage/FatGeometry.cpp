#include "engine/diskimage/FatGeometry.h"

namespace kivutill {

std::uint32_t getClusterSize(std::uint64_t sectorCount, std::uint32_t sectorSize) {
    constexpr std::uint64_t kGiB = 1ull << 30;
    // The product of a 32-bit sector count and a sector size fits; a larger count is refused
    // by the layout before it matters, so saturate rather than wrap.
    const std::uint64_t bytes = sectorCount > (~0ull / (sectorSize ? sectorSize : 1))
                                    ? ~0ull
                                    : sectorCount * sectorSize;
    if (bytes / kGiB >= 33)
        return 32768;
    if (bytes / kGiB >= 17)
        return 16384;
    if (bytes / kGiB >= 9)
        return 8192;
    if (bytes >= 269484032)
        return 4096;
    if (bytes >= 135266304)
        return 2048;
    if (bytes >= 68157440)
        return 1024;
    return 512;
}

} // namespace kivutill
