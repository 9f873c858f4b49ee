// measure: runs one command and reports, on one line, what it cost, the same way for every
// command so two formatters can be compared:
//
//   measure [--fsync FILE] [--log FILE] -- COMMAND [ARGS...]
//
//   wall     seconds from before the fork to after the final fsync of FILE (so a run that
//            leaves dirty pages behind pays for them here; one that flushed itself pays ~0)
//   run      seconds from before the fork to the command's exit
//   sync     seconds of the final fsync of FILE
//   wchar    bytes the command passed to write-family system calls, console output included
//   syscw    write-family system calls (write, pwrite64, writev, pwritev, ...), console
//            output included
//   rchar    bytes the command got from read-family system calls (files, devices, pipes)
//   syscr    read-family system calls
//   console  bytes the command wrote to its standard output and error (sent to --log, or
//            to a temporary file that is then removed), so wchar - console = bytes written to
//            everything else
//   rc       the command's exit status (128 + signal when killed)
//
// The write figures are the kernel's I/O accounting of the child (/proc/PID/io), read after
// the child has exited but before it is reaped, so they cover its whole life and nothing of
// this program. No tracing: the command runs at full speed.
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "measure: %s\n", what.c_str());
    std::exit(2);
}

struct IoFigures {
    std::uint64_t wchar = 0;
    std::uint64_t syscw = 0;
    std::uint64_t rchar = 0;
    std::uint64_t syscr = 0;
};

IoFigures readIo(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/io");
    if (!in)
        die("cannot read /proc/" + std::to_string(pid) + "/io: " + std::strerror(errno));
    IoFigures f;
    std::string key;
    std::uint64_t value = 0;
    while (in >> key >> value) {
        if (key == "wchar:")
            f.wchar = value;
        else if (key == "syscw:")
            f.syscw = value;
        else if (key == "rchar:")
            f.rchar = value;
        else if (key == "syscr:")
            f.syscr = value;
    }
    return f;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

int main(int argc, char** argv) {
    std::string syncPath;
    std::string logPath;
    int i = 1;
    for (; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--") {
            ++i;
            break;
        }
        if (arg == "--fsync" && i + 1 < argc)
            syncPath = argv[++i];
        else if (arg == "--log" && i + 1 < argc)
            logPath = argv[++i];
        else
            die("usage: measure [--fsync FILE] [--log FILE] -- COMMAND [ARGS...]");
    }
    if (i >= argc)
        die("no command given");

    bool removeLog = false;
    if (logPath.empty()) {
        char tmpl[] = "/tmp/measure-console.XXXXXX";
        const int fd = ::mkstemp(tmpl);
        if (fd < 0)
            die(std::string("mkstemp: ") + std::strerror(errno));
        ::close(fd);
        logPath = tmpl;
        removeLog = true;
    }
    const int console = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (console < 0)
        die("cannot open " + logPath + ": " + std::strerror(errno));

    const auto started = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid < 0)
        die(std::string("fork: ") + std::strerror(errno));
    if (pid == 0) {
        ::dup2(console, STDOUT_FILENO);
        ::dup2(console, STDERR_FILENO);
        ::execvp(argv[i], argv + i);
        std::fprintf(stderr, "measure: cannot run %s: %s\n", argv[i], std::strerror(errno));
        ::_exit(127);
    }
    ::close(console);

    // Wait for the exit without reaping, so the child's accounting can still be read.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0)
        if (errno != EINTR)
            die(std::string("waitid: ") + std::strerror(errno));
    const double run = secondsSince(started);
    const IoFigures io = readIo(pid);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            die(std::string("waitpid: ") + std::strerror(errno));
    const int rc = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);

    double sync = 0;
    if (!syncPath.empty()) {
        const auto syncStarted = std::chrono::steady_clock::now();
        const int fd = ::open(syncPath.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0 || ::fsync(fd) != 0)
            die("cannot fsync " + syncPath + ": " + std::strerror(errno));
        ::close(fd);
        sync = secondsSince(syncStarted);
    }
    const double wall = secondsSince(started);

    struct stat st{};
    const std::uint64_t consoleBytes = ::stat(logPath.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    if (removeLog)
        ::unlink(logPath.c_str());

    std::printf("wall=%.6f run=%.6f sync=%.6f wchar=%" PRIu64 " syscw=%" PRIu64 " rchar=%" PRIu64 " syscr=%" PRIu64
                " console=%" PRIu64 " rc=%d\n",
                wall, run, sync, io.wchar, io.syscw, io.rchar, io.syscr, consoleBytes, rc);
    return 0;
}
