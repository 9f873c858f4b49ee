#pragma once
// The extent of one blocking request of a disk-arbitration session (MSDiskArbitration), in the
// session's private mode "MSDiskArbitrationRunLoopMode".
//
// The platform session waits for a blocking request's answer on the calling thread by itself
// (platform::DiskSession's ...AndWait forms): nothing of a dispatcher runs on that thread
// meanwhile, so watch events wait until the request is over, and an answer that comes after
// the time-out is dropped by the session. A scheduler therefore schedules nothing; it names the
// mode and the requesting thread for as long as the request (with its repeat) lasts.
#include "drive/MSObject.h"

#include <thread>

namespace platform {
class DiskSession;
}

namespace HXB {

inline constexpr char kMSDiskArbitrationRunLoopMode[] = "MSDiskArbitrationRunLoopMode";

class Scheduler : private MSObject {
public:
    explicit Scheduler(platform::DiskSession& session);
    ~Scheduler() override;
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    platform::DiskSession& GetSession() const { return m_session; }
    const char* GetMode() const { return kMSDiskArbitrationRunLoopMode; }
    std::thread::id GetThread() const { return m_thread; }

private:
    platform::DiskSession& m_session;
    std::thread::id m_thread;
};

}  // namespace HXB
