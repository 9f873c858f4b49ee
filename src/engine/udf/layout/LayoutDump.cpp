/*
 * Reads a layout through its const getters and appends one formatted line after another to a
 * single string, which the caller receives. Geometry comes first because the page size, last
 * sector and partition start read there are reused to derive byte counts and block numbers further
 * down. Areas are sorted by position before printing, and the three address spaces share one
 * routine that prints a summary followed by the ranges.
 */
#include "engine/udf/layout/LayoutDump.h"

#include "engine/udf/layout/FormatData.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <vector>

namespace kivutill {

namespace {

void line(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Text past 255 characters is cut by vsnprintf, but the newline is appended separately, so even a
// cut item ends its line.
void line(std::string& out, const char* format, ...) {
    char text[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    out += text;
    out += '\n';
}

const char* spaceName(std::uint16_t reference) {
    switch (reference) {
    case DescriptorDataBase::kVolume:
        return "volume";
    case DescriptorDataBase::kPhysicalPartition:
        return "physical partition";
    default:
        return "metadata partition";
    }
}

void dumpSpace(std::string& out, const FormatData& layout, std::uint16_t reference) {
    const Location& location = layout.getLocationList(reference);
    line(out, "%s (reference %u): size %u, used %u, %zu ranges, used end %u", spaceName(reference),
         unsigned{reference}, location.getSize(), location.getUsed(), location.ranges().size(),
         layout.getUsedSize(reference));
    // Ranges are half-open, so [16, 20) prints a length of 4.
    for (const Location::sectorRange& range : location.ranges())
        line(out, "  [%u, %u) %u", range.start, range.end, range.end - range.start);
}

} // namespace

std::string dumpLayout(const FormatData& layout) {
    std::string out;
    const std::uint32_t p = layout.getPageSize();
    const std::uint32_t e = layout.getEBSize();
    const std::uint32_t n = layout.getLastLBA();
    // N is the last sector number, so the count is one more. The sum is made in 64 bits because N
    // = 4294967295 would wrap to 0 in 32.
    const unsigned long long volumeSectors = n + 1ull;

    line(out, "geometry: P %u bytes, G %u sectors, E %u sectors, N %u", p, unsigned{layout.getPGSize()}, e, n);
    line(out, "volume: %llu sectors, %llu bytes", volumeSectors, volumeSectors * p);
    if (e != 0) {
        const FormatData::SizeDataKiv& size = layout.getSizeData();
        line(out, "PTN %u sectors, BM %u bytes, B %u sectors, R %u sectors, MF %u sectors, MBB %u bytes",
             size.getPTN_sects(), size.getUSB_bytes(), size.getUSB_sects(), size.getUSB_alignedSects(), e,
             size.getMBB_bytes());
    }
    const FormatData::PartitionPos& partition = layout.getPartitionPos();
    // The 0ull widens the end before adding. Capping it at the volume size keeps the unsigned
    // subtraction from wrapping: with 1000 volume sectors, a partition of 950 from 100 ends at
    // 1050 and leaves 0 after it.
    line(out, "partition: start %u, %u sectors, end %llu, %llu sectors after it", partition.ulStart,
         partition.ulSectors, 0ull + partition.ulStart + partition.ulSectors,
         volumeSectors - std::min<unsigned long long>(volumeSectors, 0ull + partition.ulStart + partition.ulSectors));
    const FormatData::PartitionPos& metadata = layout.getMetadataPartitionPos();
    line(out, "metadata partition: start %u (block %u), %u blocks, alignment unit %u, bitmap bits %u",
         metadata.ulStart, metadata.ulStart - partition.ulStart, metadata.ulSectors, layout.getMetadataAlignmentUnit(),
         layout.getMetadataBitmapBits());

    // Areas in volume order.
    std::vector<DescriptorEnum> kinds;
    for (std::size_t i = 0; i < kDescriptorEnumCount; ++i)
        kinds.push_back(static_cast<DescriptorEnum>(i));
    // Areas with the same start keep their enum order, so the text stays the same from run to run.
    std::stable_sort(kinds.begin(), kinds.end(), [&](DescriptorEnum a, DescriptorEnum b) {
        return layout.getPos(a).ulStart < layout.getPos(b).ulStart;
    });
    line(out, "areas: kind name reference first-sector last-sector sectors bytes block");
    for (DescriptorEnum kind : kinds) {
        const FormatData::DescritorPos& pos = layout.getPos(kind);
        const std::uint16_t reference = FormatData::defaultReference(kind);
        const std::uint32_t sectors = layout.getSectorLen(pos);
        // Areas outside the volume space are counted from the start of the physical partition,
        // also when their reference is the metadata partition: sector 300 with a partition start
        // of 256 is block 44.
        const std::uint32_t block =
            reference == DescriptorDataBase::kVolume ? pos.ulStart : pos.ulStart - partition.ulStart;
        // An area of zero sectors shows its start as its last sector, since start + 0 - 1 would
        // wrap at sector 0.
        line(out, "  %2zu %-11s %5u %10u %10u %6u %9u %10u", toIndex(kind), descriptorEnumName(kind),
             unsigned{reference}, pos.ulStart, sectors ? pos.ulStart + sectors - 1 : pos.ulStart, sectors, pos.ulLength,
             block);
    }

    const std::vector<UDF_EXTENT_ADR>& free = layout.getVecAD();
    line(out, "free extents of the volume: %zu", free.size());
    for (const UDF_EXTENT_ADR& extent : free) {
        // Extent lengths are in bytes: 65536 with P 2048 gives 32 sectors, so the last one is
        // location + 31. P must not be 0 once there are extents.
        const std::uint32_t sectors = extent.length / p;
        line(out, "  %u-%u %u sectors %u bytes", std::uint32_t{extent.location},
             std::uint32_t{extent.location} + sectors - 1, sectors, std::uint32_t{extent.length});
    }

    dumpSpace(out, layout, DescriptorDataBase::kVolume);
    dumpSpace(out, layout, DescriptorDataBase::kPhysicalPartition);
    dumpSpace(out, layout, DescriptorDataBase::kMetadataPartition);
    line(out, "free space: physical %u, metadata %u", layout.getFreeSpace(0), layout.getFreeSpace(1));
    line(out, "serial %u, next unique ID %llu, files %u, directories %u", unsigned{layout.getSerialNo()},
         static_cast<unsigned long long>(layout.getUniqueID()), layout.getNumberOfFiles(),
         layout.getNumberOfDirectories());
    return out;
}

} // namespace kivutill
