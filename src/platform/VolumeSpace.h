#pragma once
// How big the file system holding a path is and how much of it is free (the statvfs question),
// asked of the machine so that a simulated volume answers for its own medium, not for the
// host's disk that holds its folder.
#include <cstdint>
#include <optional>
#include <string>

namespace platform {

// In bytes: the file system's size, its free bytes and those free to an ordinary user.
struct VolumeSpace {
    std::uint64_t totalBytes = 0;
    std::uint64_t freeBytes = 0;
    std::uint64_t availableBytes = 0;
};

// The host's statvfs figures of the file system holding path; nullopt (errno set) when path
// cannot be examined.
std::optional<VolumeSpace> hostVolumeSpace(const std::string& path);

// A machine's block topology that knows volumes of its own (the simulated machine's) also
// implements this; its answer for a path on none of them is the host's.
class VolumeSpaceSource {
public:
    virtual ~VolumeSpaceSource() = default;
    virtual std::optional<VolumeSpace> volumeSpace(const std::string& path) = 0;
};

// The figures of the file system holding path as the installed machine answers them (the
// host's for a machine whose topology has no volumes of its own); nullopt (errno set) when path
// cannot be examined. Throws std::logic_error when no machine is installed.
std::optional<VolumeSpace> volumeSpace(const std::string& path);

} // namespace platform
