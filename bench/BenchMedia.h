#pragma once
// Shared by the storage benches: a disk's entry in a machine's device tree.
#include "platform/DeviceTree.h"

#include <string>
#include <vector>

namespace bench {

// The attached whole-disk "IOMedia" entry whose "BSD Name" is node; null when none.
inline platform::DeviceEntry wholeMediaEntry(platform::DeviceTree& tree, const std::string& node) {
    platform::EntryMatch match = platform::EntryMatch::byClass("IOMedia");
    match.properties = {{"BSD Name", node}, {"Whole", true}};
    std::vector<platform::DeviceEntry> found;
    if (tree.matching(match, found) != 0 || found.empty()) return {};
    return found.front();
}

}  // namespace bench
