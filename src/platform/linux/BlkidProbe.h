#pragma once
// What libblkid finds on a block node: its file system, partition table and, for a partition,
// its entry in its disk's table. Shared by the root mounter's descriptions and the device tree.
#include <string>

namespace platform::linuxhost {

struct BlockProbe {
    std::string type;         // file-system type ("vfat")
    std::string usage;        // "filesystem", "raid", ...
    std::string label;
    std::string tableType;    // partition table on the node itself ("dos", "gpt")
    std::string entryScheme;  // partition: its disk's table type
    std::string entryType;    // partition: "0xc", or a GPT type GUID
    std::string entryName;    // partition: GPT partition name
};

// Probes the node at path (read only). A node that cannot be opened or read gives an empty
// probe.
BlockProbe probeBlockNode(const std::string& path);

} // namespace platform::linuxhost
