// Stand-in for the directory-tree check until it is built: every walk answers a structural
// error, so a repair stops with "Root Directory EFE error" before it writes anything.
#include "engine/udf/write/Command.h"

#include "engine/udf/layout/FormatData.h"

namespace kivutill {

Command::ResultEFE::ResultEFE(bool& dirtyFlag, FormatData& layout, std::uint32_t blocks, std::uint32_t start,
                              std::uint32_t end)
    : dirty(dirtyFlag), metadataBlocks(blocks), startPercent(start), endPercent(end), lastPercent(start) {
    p0.setSize(layout.getPartitionPos().ulSectors);
    p1.setSize(blocks);
}

Command::ResultEFE::ResultEFE(bool& dirtyFlag, FormatData& layout, const ResultEFE& parent)
    : ResultEFE(dirtyFlag, layout, parent.metadataBlocks, parent.startPercent, parent.endPercent) {}

bool Command::ResultEFE::append(ResultEFE&) { return false; }

int Command::checkEFE(const UdfLongAd&, std::uint8_t*, MetadataReader*, ResultEFE&, Location&) { return 2; }

bool Command::checkICB(UdfLongAd&, std::uint8_t*, MetadataReader*, ResultEFE&, bool& present) {
    present = false;
    return false;
}

} // namespace kivutill
