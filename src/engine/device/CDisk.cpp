/*
 * Turns mount and unmount requests for a disk into calls on a platform::DiskSession, in two
 * styles. The instance methods use a session supplied by the caller, issue the request and leave
 * the answer to a callback. The static methods create a session of their own, block in it for a
 * bounded time and reduce the answer to a bool, logging the reason for a failure. Both styles
 * first look the name up in the session, and no request goes out when that finds no disk.
 */
#include "engine/device/CDisk.h"

#include "engine/base/UtilityLog.h"

#include "platform/Machine.h"

#include <algorithm>

#include <chrono>
#include <cmath>

namespace kivutill {

namespace {

// Longest wait a time-out in seconds is taken for: keeps the conversion to nanoseconds and
// deadlines on the clock in range.
constexpr double kLongestWaitSeconds = 1.0e6;

void logDissenter(const platform::Dissenter& d) {
    logOut().debug(1, "DissenterStatus=0x%X", static_cast<unsigned>(d.status));
    if (d.text) logOut().debug(1, "dissenter = %s", d.text->c_str());
}

// Logs each volume of the disk that came up read-only: a system mounts a volume it will not
// write that way rather than refuse it (the Linux kernel reads UDF 2.50 but does not write it).
void noteReadOnlyVolumes(const platform::Disk& disk) {
    // Purely informative: without a node path or a readable mount table nothing is logged, and the
    // mount still counts as done.
    const auto node = platform::diskArbitration().nodePath(disk.bsdName());
    const auto mounts = platform::topology().mounts();
    if (!node || !mounts) return;
    for (const platform::MountEntry& m : *mounts) {
        if (!m.readOnly || m.device.empty()) continue;
        // Accepts the disk's own node or a partition whose whole disk is that node, so mounting
        // /dev/sdb also reports /dev/sdb1.
        if (m.device != *node && platform::topology().wholeDisk(m.device) != *node) continue;
        logOut().warning(1, "mount: %s is mounted read-only on %s: the system does not write this volume",
                         m.device.c_str(), m.mountPoint.c_str());
    }
}

} // namespace

std::chrono::nanoseconds diskWaitOf(double seconds) {
    // Written as a negation because comparisons with NaN are false; a test for seconds <= 0.0
    // would let NaN through to the cast.
    if (!(seconds > 0.0)) return std::chrono::nanoseconds::zero();  // also NaN
    // The cap has to come before the cast: 1.0e6 s is 1e15 ns, which fits a signed 64-bit count,
    // while 1e300 s would overflow it. An ordinary 2.5 becomes 2500000000 ns.
    const double bounded = std::fmin(seconds, kLongestWaitSeconds);
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(bounded));
}

// Keeps just a reference, and the destructor still calls the session, so the session must outlive
// this object.
CDisk::CSessionScheduler::CSessionScheduler(platform::DiskSession& session, platform::Dispatcher& dispatcher)
    : m_session(session) {
    m_session.schedule(dispatcher);
}

CDisk::CSessionScheduler::~CSessionScheduler() { m_session.unschedule(); }

// A failed lookup is not reported here; it stays as an empty m_disk, which the request methods
// test.
CDisk::CDisk(platform::DiskSession& session, const std::string& name)
    : m_session(session), m_disk(session.diskFromBsdName(name)) {}

void CDisk::Mount(std::uint32_t options, Callback callback, void* context) {
    Mount(options, callback, context, {});
}

void CDisk::Mount(std::uint32_t options, Callback callback, void* context, const std::vector<std::string>& arguments) {
    // The callback is not run on this path, so a caller that waits for it should check isValid()
    // first.
    if (!m_disk) return;
    // The lambda copies the two pointers and not this CDisk, so the completion does not need this
    // object. Whatever context points to must stay valid until the answer arrives.
    m_session.mount(
        *m_disk, options,
        [callback, context](const platform::Disk& disk, const std::optional<platform::Dissenter>& dissenter) {
            if (callback) callback(disk, dissenter, context);
        },
        arguments);
}

void CDisk::Unmount(std::uint32_t options, Callback callback, void* context) {
    if (!m_disk) return;
    m_session.unmount(*m_disk, options,
                      [callback, context](const platform::Disk& disk,
                                          const std::optional<platform::Dissenter>& dissenter) {
                          if (callback) callback(disk, dissenter, context);
                      });
}

bool CDisk::Mount(const std::string& name, double& timeout, std::uint32_t options) {
    return Mount(name, nullptr, timeout, options);
}

bool CDisk::Mount(const std::string& name, const std::vector<std::string>* arguments, double& timeout,
                  std::uint32_t options, std::optional<platform::Dissenter>* refusal) {
    // Cleared before anything can fail, so that a dissenter from an earlier call is not taken for
    // this one's.
    if (refusal) refusal->reset();
    platform::DiskSession session;
    const std::optional<platform::Disk> disk = session.diskFromBsdName(name);
    if (!disk) {
        logOut().debug(1, "CDisk::Mount error %s: no such disk", name.c_str());
        return false;
    }
    const platform::DiskWaitResult r =
        session.mountAndWait(*disk, options, diskWaitOf(timeout), arguments ? *arguments : std::vector<std::string>{});
    // Tested before the dissenter: without an answer there is none, and that would read as
    // success.
    if (!r.answered) {
        logOut().debug(1, "CDisk::Mount error: RunLoop timed out");
        return false;
    }
    if (r.dissenter) {
        logDissenter(*r.dissenter);
        if (refusal) *refusal = r.dissenter;
        return false;
    }
    const std::vector<std::string> none;
    const std::vector<std::string>& asked = arguments ? *arguments : none;
    // A caller who asked for "ro" expects a read-only volume. The match is on a whole argument, so
    // "ro" inside a longer string does not count.
    if (std::find(asked.begin(), asked.end(), "ro") == asked.end()) noteReadOnlyVolumes(*disk);
    return true;
}

bool CDisk::Unmount(const std::string& name, double& timeout, std::uint32_t options) {
    platform::DiskSession session;
    const std::optional<platform::Disk> disk = session.diskFromBsdName(name);
    if (!disk) {
        logOut().debug(1, "CDisk::Unmount error %s: no such disk", name.c_str());
        return false;
    }
    const platform::DiskWaitResult r = session.unmountAndWait(*disk, options, diskWaitOf(timeout));
    if (!r.answered) {
        logOut().debug(1, "CDisk::Unmount error %s: RunLoop timed out", name.c_str());
        return false;
    }
    if (r.dissenter) {
        logDissenter(*r.dissenter);
        // The dissenter is logged even when it is the "not mounted" one and the result is true.
        return platform::isNotMountedDissenter(r.dissenter);
    }
    return true;
}

} // namespace kivutill
