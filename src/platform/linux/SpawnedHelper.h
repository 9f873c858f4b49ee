#pragma once
// A helper process started by one of our launchers. Waiting is bounded and touches only this
// child: the process's signal dispositions are never changed and no other child is reaped.
// A helper dropped before it ended is remembered and reaped (without blocking) at a later
// launch, so it never stays a zombie for long.
#include "platform/Privileged.h"

#include <chrono>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

namespace platform::linuxhost {

class SpawnedHelper final : public HelperProcess {
public:
    // Starts program with argv and env (no other environment), its signal mask cleared and
    // every signal at its default action, inheriting no descriptor above 2. nullptr with err
    // set on failure (ENOENT when program does not exist).
    static std::unique_ptr<SpawnedHelper> spawn(const std::string& program, const std::vector<std::string>& argv,
                                                const std::vector<std::string>& env, uid_t expectedUid, int& err);
    ~SpawnedHelper() override;
    SpawnedHelper(const SpawnedHelper&) = delete;
    SpawnedHelper& operator=(const SpawnedHelper&) = delete;

    pid_t expectedPid() const override { return m_pid; }
    uid_t expectedUid() const override { return m_uid; }
    bool waitFor(std::chrono::milliseconds timeout) override;
    void terminate() override;

    // Wait status of the ended helper (valid once waitFor answered true).
    int waitStatus() const { return m_status; }

    // Reaps, without blocking, the dropped helpers that have ended; answers how many are
    // still running.
    static std::size_t reapAbandoned();

private:
    SpawnedHelper(pid_t pid, uid_t uid) : m_pid(pid), m_uid(uid) {}
    bool tryReap();

    pid_t m_pid;
    uid_t m_uid;
    bool m_reaped = false;
    int m_status = 0;
};

} // namespace platform::linuxhost
