/*
 * Runs one libblkid probe over a node for superblock and partition details and copies the values
 * found into a BlockProbe.
 */
#include "platform/linux/BlkidProbe.h"

#include <blkid/blkid.h>

namespace platform::linuxhost {

BlockProbe probeBlockNode(const std::string& path) {
    BlockProbe out;
    blkid_probe pr = blkid_new_probe_from_filename(path.c_str());
    if (!pr) return out;
    blkid_probe_enable_superblocks(pr, 1);
    blkid_probe_set_superblocks_flags(pr, BLKID_SUBLKS_LABEL | BLKID_SUBLKS_TYPE | BLKID_SUBLKS_USAGE);
    blkid_probe_enable_partitions(pr, 1);
    blkid_probe_set_partitions_flags(pr, BLKID_PARTS_ENTRY_DETAILS);
    // Any other result, such as nothing found or an ambivalent one, leaves the fields empty.
    if (blkid_do_safeprobe(pr) == 0) {
        // The probe owns the data, so it is copied before blkid_free_probe; a missing value
        // becomes an empty string.
        auto value = [pr](const char* name) {
            const char* data = nullptr;
            return blkid_probe_lookup_value(pr, name, &data, nullptr) == 0 && data ? std::string(data) : std::string();
        };
        out.type = value("TYPE");
        out.usage = value("USAGE");
        out.label = value("LABEL");
        out.tableType = value("PTTYPE");
        out.entryScheme = value("PART_ENTRY_SCHEME");
        out.entryType = value("PART_ENTRY_TYPE");
        out.entryName = value("PART_ENTRY_NAME");
    }
    blkid_free_probe(pr);
    return out;
}

} // namespace platform::linuxhost
