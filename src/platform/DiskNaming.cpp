/*
 * Translates partition-table, partition and file-system types into the service's terms and builds
 * partition names, in functions that keep no state.
 */
#include "platform/DiskNaming.h"

#include "platform/Records.h"

#include <cctype>

namespace platform {

std::optional<std::string> partitionSchemeContent(std::string_view tableType) {
    if (tableType == "dos") return std::string("FDisk_partition_scheme");
    if (tableType == "gpt") return std::string("GUID_partition_scheme");
    return std::nullopt;
}

std::optional<std::string> mbrPartitionContent(unsigned type) {
    switch (type) {
    case 0x0B: return std::string("DOS_FAT_32");
    case 0x0C: return std::string("Windows_FAT_32");
    case 0x07: return std::string("Windows_NTFS");
    case 0xAF: return std::string("Apple_HFS");
    default: return std::nullopt;
    }
}

// Checks only the shape of the text, not whether the type is known. A GUID in braces is 38
// characters long and is refused.
std::optional<std::string> gptPartitionContent(std::string_view guid) {
    // 8-4-4-4-12 hexadecimal digits.
    if (guid.size() != 36) return std::nullopt;
    std::string out;
    out.reserve(guid.size());
    for (std::size_t i = 0; i < guid.size(); ++i) {
        // The character functions are undefined for negative values, which a plain char can hold.
        const auto c = static_cast<unsigned char>(guid[i]);
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? c != '-' : !std::isxdigit(c)) return std::nullopt;
        out.push_back(static_cast<char>(std::toupper(c)));
    }
    return out;
}

// engineUdf matters only for "udf"; a type without a case of its own, such as "ext4", passes
// through unchanged.
std::optional<std::string> volumeKindOfType(std::string_view fsType, bool engineUdf) {
    if (fsType.empty()) return std::nullopt;
    if (fsType == "vfat") return std::string("msdos");
    if (fsType == "hfsplus") return std::string("hfs");
    if (fsType == "udf" && engineUdf) return std::string(kKivUdfVolumeKind);
    return std::string(fsType);
}

std::string partitionName(std::string_view wholeDisk, std::size_t number) {
    std::string name(wholeDisk);
    // Without the "p", partition 1 of "mmcblk0" would read "mmcblk01", which looks like another
    // disk's number.
    if (!name.empty() && std::isdigit(static_cast<unsigned char>(name.back())) != 0) name += 'p';
    return name + std::to_string(number);
}

} // namespace platform
