/*
 * Binds the session by reference, so the session must outlive the scheduler.
 */
#include "drive/Scheduler.h"

namespace HXB {

Scheduler::Scheduler(platform::DiskSession& session) : m_session(session), m_thread(std::this_thread::get_id()) {}

Scheduler::~Scheduler() = default;

}  // namespace HXB
