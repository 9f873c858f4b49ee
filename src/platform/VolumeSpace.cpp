/*
 * Answers how much space a path's file system has, preferring a topology that implements
 * VolumeSpaceSource and falling back to the host's statvfs.
 */
#include "platform/VolumeSpace.h"

#include "platform/Machine.h"

#include <sys/statvfs.h>

namespace platform {

std::optional<VolumeSpace> hostVolumeSpace(const std::string& path) {
    struct statvfs st {};
    if (path.empty() || ::statvfs(path.c_str(), &st) != 0) return std::nullopt;
    // statvfs counts blocks in units of f_frsize, so 1000 blocks of 4096 give 4096000 bytes.
    const auto unit = static_cast<std::uint64_t>(st.f_frsize);
    return VolumeSpace{static_cast<std::uint64_t>(st.f_blocks) * unit, static_cast<std::uint64_t>(st.f_bfree) * unit,
                       static_cast<std::uint64_t>(st.f_bavail) * unit};
}

std::optional<VolumeSpace> volumeSpace(const std::string& path) {
    if (auto* own = dynamic_cast<VolumeSpaceSource*>(&topology())) return own->volumeSpace(path);
    return hostVolumeSpace(path);
}

} // namespace platform
