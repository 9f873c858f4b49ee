/*
 * Opens a device node, directly first and through the privileged helper when access is refused.
 * openDev wraps openDeviceOnce and decides from the result and errno alone whether to try again,
 * so every failing path of a single attempt has to leave its own error there.
 */
#include "engine/device/OpenDev.h"

#include "engine/base/SystemLog.h"
#include "platform/Clock.h"
#include "platform/Machine.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace kivutill {

namespace {

using namespace std::chrono_literals;

constexpr const char* kLogIdentity = "deviceHelper";
constexpr int kLogPriority = LOG_USER | LOG_ALERT;
constexpr int kAttempts = 3;
constexpr auto kRetrySleep = 1s;

} // namespace

int openDeviceOnce(const char* path, int flags) {
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    const int fd = platform::nodes().open(path, flags);
    if (fd >= 0) return fd;
    const int openErr = errno;
    if (openErr != EACCES) {
        std::printf("open error. (%d)\n", openErr);
        // printf may change errno, so the open's own error is put back for the caller and for the
        // retry test in openDev.
        errno = openErr;
        return -1;
    }

    int received = -1;
    const int err = platform::openThroughHelper(platform::machine(), path, flags, received);
    if (err == 0) {
        errno = openErr;
        return received;
    }
    char text[256];
    systemLog(kLogIdentity, kLogPriority, "openDev %s : %s\n", path, ::strerror_r(err, text, sizeof(text)));
    errno = err;
    return -1;
}

int openDev(const char* path, int flags) {
    int fd = -1;
    int err = 0;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        if (attempt > 1) {
            systemLog(kLogIdentity, kLogPriority, "openDev %s : Retry (%d)\n", path ? path : "", attempt);
            platform::clock().sleepFor(kRetrySleep);
        }
        fd = openDeviceOnce(path, flags);
        err = errno;  // before anything else can change it
        // EBUSY from either route is retried; sleeping only before the second and third attempts
        // adds at most 2 s of sleep.
        if (fd >= 0 || err != EBUSY) break;
    }
    errno = err;
    return fd;
}

} // namespace kivutill
