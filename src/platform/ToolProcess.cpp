/*
 * Runs one program to completion under a time limit. The spawn attributes and file actions are
 * built first, with err carrying the first failure past the remaining steps to a single cleanup.
 * The child is then polled until it is reaped or the deadline passes, and on a missed deadline its
 * whole group is killed and the child reaped before returning.
 */
#include "platform/ToolProcess.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace platform {

namespace {

constexpr std::chrono::milliseconds kWaitPollStep{10};

bool writeAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// The pointers borrow from v's strings, so v must outlive the result and stay unchanged. The
// closing null ends the list for posix_spawn.
std::vector<char*> cStrings(const std::vector<std::string>& v) {
    std::vector<char*> out;
    out.reserve(v.size() + 1);
    for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
    out.push_back(nullptr);
    return out;
}

// Waits for pid without blocking past the deadline; true with status once it was reaped.
bool waitChild(pid_t pid, int& status, std::chrono::steady_clock::time_point deadline) {
#ifdef SYS_pidfd_open
    // A pidfd becomes readable when the child exits, so poll wakes at once. If the kernel refuses
    // it, the value is -1 and the loop sleeps in 10 ms steps instead.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    const int pidfd = -1;
#endif
    for (;;) {
        // Checked before the deadline, so a child that has already ended counts as finished even
        // when time is up.
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) break;
        if (r < 0 && errno != EINTR) {
            if (pidfd >= 0) ::close(pidfd);
            return false;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            if (pidfd >= 0) ::close(pidfd);
            return false;
        }
        // Rounded up: 0.4 ms left becomes 1 ms, where truncation would give 0 and make the loop
        // spin until the deadline.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
        if (pidfd >= 0) {
            pollfd p{pidfd, POLLIN, 0};
            (void)::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), INT32_MAX)));
        } else {
            std::this_thread::sleep_for(std::min(left, kWaitPollStep));
        }
    }
    if (pidfd >= 0) ::close(pidfd);
    return true;
}

} // namespace

int runToolProcess(const std::string& program, const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                   const std::string* input) {
    if (program.empty() || program[0] != '/' || argv.empty()) {
        errno = EINVAL;
        return -1;
    }
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    int err = posix_spawnattr_init(&attr);
    if (err != 0) {
        errno = err;
        return -1;
    }
    if ((err = posix_spawn_file_actions_init(&actions)) != 0) {
        posix_spawnattr_destroy(&attr);
        errno = err;
        return -1;
    }
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    // A child inherits the blocked and ignored signals of its caller; clearing both lets the tool
    // react to signals normally.
    err = posix_spawnattr_setsigmask(&attr, &none);
    if (!err) err = posix_spawnattr_setsigdefault(&attr, &all);
    // A process group of its own, so that a tool that overruns is ended with whatever it started.
    if (!err) err = posix_spawnattr_setpgroup(&attr, 0);
    if (!err)
        err = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    // The input, when given, comes from a memory file the child reads as its standard input.
    int inputFd = -1;
    if (!err && input) {
        inputFd = ::memfd_create("tool-input", MFD_CLOEXEC);
        // The child's descriptor shares this file offset, so without the rewind it would start at
        // the end and read nothing.
        if (inputFd < 0 || !writeAll(inputFd, *input) || ::lseek(inputFd, 0, SEEK_SET) != 0) err = errno ? errno : EIO;
        if (!err) err = posix_spawn_file_actions_adddup2(&actions, inputFd, STDIN_FILENO);
    } else if (!err) {
        err = posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    if (!err) err = posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // File actions run in the order added, so this must follow the dup2, which still needs inputFd
    // open.
    if (!err) err = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
    pid_t pid = -1;
    if (!err) {
        auto args = cStrings(argv);
        const std::vector<std::string> env{"LC_ALL=C"};
        auto envp = cStrings(env);
        err = posix_spawn(&pid, program.c_str(), &actions, &attr, args.data(), envp.data());
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (inputFd >= 0) ::close(inputFd);
    // The spawn calls return their error instead of setting errno; it is stored only now because
    // the cleanup above could overwrite errno.
    if (err) {
        errno = err;
        return -1;
    }

    int status = 0;
    if (!waitChild(pid, status, std::chrono::steady_clock::now() + limit)) {
        ::kill(-pid, SIGKILL);
        // SIGKILL cannot be caught, so this blocking wait collects the child and leaves no zombie.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        errno = ETIMEDOUT;
        return -1;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // For example, a tool ended by SIGKILL (9) answers 137, the shell's convention.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    errno = ECHILD;
    return -1;
}

} // namespace platform
