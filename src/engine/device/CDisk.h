#pragma once
// The engine's requests to the disk-arbitration service: mount and unmount of one disk by its
// kernel name ("sdb1") or node path ("/dev/sdb1"), waiting at most a time-out for the answer.
//
// The blocking forms wait on the calling thread (measured on the process clock) and answer
// success or failure; an answer that arrives after the time-out is dropped by the session and
// touches nothing of the caller's. Success means no dissenter for a mount; for an unmount no
// dissenter or the "not mounted" dissenter (the volume is gone either way).
//
// The instance forms only issue a request over a session; its completion runs through the
// dispatcher the session is scheduled on (CSessionScheduler).
#include "platform/DiskSession.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kivutill {

// A time-out in seconds as a wait: zero for zero, negative or not a number; at most about
// eleven days.
std::chrono::nanoseconds diskWaitOf(double seconds);

class CDisk {
public:
    // Completion of an issued request; no dissenter means done.
    using Callback = void (*)(const platform::Disk& disk, const std::optional<platform::Dissenter>& dissenter,
                              void* context);

    // Schedules a session on a dispatcher for the scheduler's lifetime.
    class CSessionScheduler {
    public:
        CSessionScheduler(platform::DiskSession& session, platform::Dispatcher& dispatcher);
        ~CSessionScheduler();
        CSessionScheduler(const CSessionScheduler&) = delete;
        CSessionScheduler& operator=(const CSessionScheduler&) = delete;

    private:
        platform::DiskSession& m_session;
    };

    // The disk of session named name; isValid() is false when there is no such disk. The
    // session must outlive this object.
    CDisk(platform::DiskSession& session, const std::string& name);
    bool isValid() const { return m_disk.has_value(); }

    // Issue a request (nothing happens for an invalid disk). The mount point is the
    // service's choice. callback is called once with context, or never when the service never
    // answers; a null callback is not called.
    void Mount(std::uint32_t options, Callback callback, void* context);
    void Mount(std::uint32_t options, Callback callback, void* context, const std::vector<std::string>& arguments);
    void Unmount(std::uint32_t options, Callback callback, void* context);

    // Blocking forms over a session of their own with the process machine's service. timeout:
    // seconds (zero, negative or not a number: only an answer that is there at once counts).
    // arguments: mount options ("ro", ...), none when null or empty. refusal, when given: the
    // service's dissenter of a refused mount (none for success or no answer in time).
    static bool Mount(const std::string& name, double& timeout, std::uint32_t options);
    static bool Mount(const std::string& name, const std::vector<std::string>* arguments, double& timeout,
                      std::uint32_t options, std::optional<platform::Dissenter>* refusal = nullptr);
    static bool Unmount(const std::string& name, double& timeout, std::uint32_t options);

private:
    platform::DiskSession& m_session;
    std::optional<platform::Disk> m_disk;
};

} // namespace kivutill
