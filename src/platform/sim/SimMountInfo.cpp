/*
 * Hands out a disk's mount-information record: simMountInfoMethod checks the caller's buffer and
 * logs the call, then has simAskMountInfo run the disk's responder on a cleared record.
 */
#include "platform/sim/SimMountInfo.h"

#include "platform/UserClients.h"

#include <cerrno>
#include <cstring>
#include <mutex>

namespace platform::sim {

int simAskMountInfo(const MountInfoResponder& responder, mountinfo_t& info) {
    if (!responder) return ENOTTY;
    info = mountinfo_t{};
    return responder(info);
}

int simMountInfoMethod(SimCore& core, SimDisk& disk, void* out, std::size_t* outSize) {
    if (!out || !outSize || *outSize < sizeof(mountinfo_t)) return kReturnBadArgument;
    MountInfoResponder responder;
    {
        // The responder is copied under the lock and called after its release, so one that calls
        // back into the machine does not deadlock.
        std::lock_guard<std::mutex> lock(core.mutex);
        disk.appendLocked(LogEntry{"mountinfo", disk.path(), 0, 0, 0, {}});
        responder = disk.mountInfoResponderLocked();
    }
    if (!responder) return kReturnUnsupported;
    mountinfo_t info{};
    if (simAskMountInfo(responder, info) != 0) return kReturnError;
    std::memcpy(out, &info, sizeof(info));
    *outSize = sizeof(info);
    return kReturnSuccess;
}

} // namespace platform::sim
