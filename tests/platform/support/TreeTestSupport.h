#pragma once
// Device-tree lookups the tests share.
#include "platform/DeviceTree.h"
#include "platform/Machine.h"

#include <string>
#include <vector>

namespace platformtest {

// The medium entry ("IOMedia") whose "BSD Name" is bsdName ("sdb", "loop0p2") in tree (the
// process machine's by default); null unless exactly one entry has it.
inline platform::DeviceEntry mediaEntry(const std::string& bsdName,
                                        const platform::DeviceTree& tree = platform::deviceTree()) {
    platform::EntryMatch match = platform::EntryMatch::byClass("IOMedia");
    match.properties["BSD Name"] = bsdName;
    std::vector<platform::DeviceEntry> found;
    tree.matching(match, found);
    return found.size() == 1 ? found.front() : platform::DeviceEntry();
}

} // namespace platformtest
