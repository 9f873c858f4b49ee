/*
 * Starts a helper with posix_spawn and follows it by its pid alone. Queries about the child go
 * through tryReap, which remembers a successful reap, because the kernel may give the pid to
 * another process afterwards. An object destroyed while its helper still runs hands the pid to a
 * process-wide list guarded by a mutex, and the next spawn sweeps that list.
 */
#include "platform/linux/SpawnedHelper.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace platform::linuxhost {

namespace {

std::mutex g_abandonedMutex;
std::vector<pid_t> g_abandoned;

constexpr std::chrono::milliseconds kPollStep{10};

// Reaps pid if it has ended; true when it is gone (reaped here, or by someone else).
bool reapIfEnded(pid_t pid, int& status) {
    for (;;) {
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return true;
        if (r == 0)
            return false;
        if (errno == EINTR)
            continue;
        return errno == ECHILD;  // no longer our child to wait for
    }
}

// A negative answer, whatever the errno, sends waitFor to its polling loop.
int pidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

// The pointers borrow the strings of v, which must outlive the result; the closing null is what
// ends an argv or envp array.
std::vector<char*> cStrings(const std::vector<std::string>& v) {
    std::vector<char*> out;
    out.reserve(v.size() + 1);
    for (const auto& s : v)
        out.push_back(const_cast<char*>(s.c_str()));
    out.push_back(nullptr);
    return out;
}

} // namespace

std::unique_ptr<SpawnedHelper> SpawnedHelper::spawn(const std::string& program, const std::vector<std::string>& argv,
                                                    const std::vector<std::string>& env, uid_t expectedUid, int& err) {
    reapAbandoned();
    if (program.empty() || argv.empty()) {
        err = EINVAL;
        return nullptr;
    }
    // Checked up front because posix_spawn may report a failed exec only as exit status 127 of the
    // child, which would hide the errno from the caller.
    if (::access(program.c_str(), X_OK) != 0) {
        err = errno;
        return nullptr;
    }

    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    if ((err = posix_spawnattr_init(&attr)) != 0)
        return nullptr;
    if ((err = posix_spawn_file_actions_init(&actions)) != 0) {
        posix_spawnattr_destroy(&attr);
        return nullptr;
    }
    // Blocked and ignored signals survive an exec; without this reset a helper could start with
    // SIGTERM blocked, and terminate would have no effect on it.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    err = posix_spawnattr_setsigmask(&attr, &none);
    if (!err)
        err = posix_spawnattr_setsigdefault(&attr, &all);
    if (!err)
        err = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // The helper may run as root: it must not inherit our descriptors.
    if (!err)
        err = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
    pid_t pid = -1;
    if (!err) {
        auto args = cStrings(argv);
        auto envp = cStrings(env);
        err = posix_spawn(&pid, program.c_str(), &actions, &attr, args.data(), envp.data());
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (err)
        return nullptr;
    return std::unique_ptr<SpawnedHelper>(new SpawnedHelper(pid, expectedUid));
}

SpawnedHelper::~SpawnedHelper() {
    // Neither blocks nor kills: a helper still running is left to reapAbandoned.
    if (tryReap())
        return;
    std::lock_guard<std::mutex> lock(g_abandonedMutex);
    g_abandoned.push_back(m_pid);
}

std::size_t SpawnedHelper::reapAbandoned() {
    std::lock_guard<std::mutex> lock(g_abandonedMutex);
    g_abandoned.erase(std::remove_if(g_abandoned.begin(), g_abandoned.end(),
                                     [](pid_t pid) {
                                         int status = 0;
                                         return reapIfEnded(pid, status);
                                     }),
                      g_abandoned.end());
    return g_abandoned.size();
}

bool SpawnedHelper::tryReap() {
    if (!m_reaped)
        m_reaped = reapIfEnded(m_pid, m_status);
    return m_reaped;
}

bool SpawnedHelper::waitFor(std::chrono::milliseconds timeout) {
    if (tryReap())
        return true;
    using clock = std::chrono::steady_clock;
    // A negative timeout counts as zero, which still gives the child one more check.
    const auto deadline = clock::now() + std::max(timeout, std::chrono::milliseconds(0));
    // The child was not reaped just above, so the pid cannot have been reused. The descriptor
    // becomes readable when the process ends.
    const int pidfd = pidfdOpen(m_pid);
    if (pidfd >= 0) {
        for (;;) {
            // Recomputed on each turn so that interrupting signals do not lengthen the wait, and
            // rounded up so that 0.4 ms left polls for 1 ms rather than spinning or ending early.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now());
            pollfd p{pidfd, POLLIN, 0};
            const int r = ::poll(&p, 1, static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, INT32_MAX)));
            if (r < 0 && errno == EINTR)
                continue;
            break;
        }
        ::close(pidfd);
        // The reap decides, not the result of poll, so a child that ends right at the deadline
        // still counts.
        return tryReap();
    }
    // No pidfd (old kernel): poll the child's state.
    while (!tryReap()) {
        const auto now = clock::now();
        if (now >= deadline)
            return false;
        // The last sleep is cut to the time left: with 4 ms to go it sleeps 4, not 10, and the
        // state is read once more before giving up.
        std::this_thread::sleep_for(std::min<clock::duration>(kPollStep, deadline - now));
    }
    return true;
}

// Only asks; collecting the ended child is left to waitFor or the destructor.
void SpawnedHelper::terminate() {
    // Not reaped yet, so the pid is still our child's. A helper running as root refuses the
    // signal (EPERM) and ends at its own deadline.
    if (!tryReap())
        ::kill(m_pid, SIGTERM);
}

} // namespace platform::linuxhost
