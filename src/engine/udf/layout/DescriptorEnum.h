#pragma once
// The areas of a Kiv UDF volume, one builder each (FormatData owns them).
#include <cstddef>
#include <cstdint>

namespace kivutill {

enum class DescriptorEnum : std::uint16_t {
    LSN0 = 0,          // system area, zero-filled (16 sectors from sector 0)
    VRS = 1,           // volume recognition sequence
    AVDP_256 = 2,      // first anchor (sector 256)
    AVDP_N_256 = 3,    // second anchor (last LBA - 256)
    AVDP_N = 4,        // third anchor (last LBA)
    MVDS = 5,          // main volume descriptor sequence
    RVDS = 6,          // reserve volume descriptor sequence
    LVID = 7,          // logical volume integrity descriptor and its terminator
    MBFE = 8,          // metadata bitmap file entry
    MFFE = 9,          // metadata file entry
    MFFE_MIRROR = 10,  // metadata mirror file entry
    MBB = 11,          // metadata bitmap body
    MFB = 12,          // metadata file body
    MFB_MIRROR = 13,   // metadata mirror file body
    USB = 14,          // unallocated space bitmap of the physical partition
    NO_LVID = 15,      // one zero sector where a foreign integrity descriptor is saved
};

inline constexpr std::size_t kDescriptorEnumCount = 16;

constexpr std::size_t toIndex(DescriptorEnum kind) { return static_cast<std::size_t>(kind); }

// "LSN0", "VRS", ... ("?" outside the enumeration).
const char* descriptorEnumName(DescriptorEnum kind);

} // namespace kivutill
