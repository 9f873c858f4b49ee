#pragma once
// Running the kivformat tool from its tests: as a shell command line, or as a child process
// whose merged output is read while it runs and which can be sent signals (Ctrl-C).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tooltest {

inline std::string kivformat(const std::string& arguments) { return std::string(ORLUNE_KIVFORMAT) + " " + arguments; }

// The percentages printed by --progress ("progress N%" lines), in order.
inline std::vector<unsigned> reports(const std::string& output) {
    std::vector<unsigned> out;
    std::size_t at = 0;
    while ((at = output.find("progress ", at)) != std::string::npos) {
        at += 9;
        out.push_back(static_cast<unsigned>(std::stoul(output.substr(at))));
    }
    return out;
}

// A digest of a file's bytes (empty file, missing file and contents told apart); what is no
// regular file is only named (a FIFO is never opened).
inline std::string digest(const std::string& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return "(missing)";
    if (!S_ISREG(st.st_mode)) return "(mode " + std::to_string(st.st_mode) + ")";
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return "(missing)";
    std::vector<char> chunk(1 << 20);
    std::uint64_t size = 0;
    std::size_t mixed = 0;
    ssize_t n = 0;
    while ((n = ::read(fd, chunk.data(), chunk.size())) > 0) {
        size += static_cast<std::uint64_t>(n);
        mixed = mixed * 1099511628211ull ^ std::hash<std::string_view>{}({chunk.data(), static_cast<std::size_t>(n)});
    }
    ::close(fd);
    return std::to_string(size) + ":" + std::to_string(mixed);
}

// kivformat with arguments as its own process (environment: this one's, plus extra
// "NAME=value" entries), stdout and stderr merged into one pipe read as it comes.
class ToolChild {
public:
    explicit ToolChild(const std::vector<std::string>& arguments, const std::vector<std::string>& extraEnvironment = {}) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        std::vector<std::string> args{ORLUNE_KIVFORMAT};
        args.insert(args.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env{"LC_ALL=C"};
        for (char** e = environ; *e; ++e) env.emplace_back(*e);
        env.insert(env.end(), extraEnvironment.begin(), extraEnvironment.end());
        std::vector<char*> envp;
        for (std::string& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        m_pid = ::fork();
        if (m_pid == 0) {
            ::dup2(fds[1], 1);
            ::dup2(fds[1], 2);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(fds[1]);
        m_out = fds[0];
    }
    ~ToolChild() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        if (m_out >= 0) ::close(m_out);
    }
    ToolChild(const ToolChild&) = delete;
    ToolChild& operator=(const ToolChild&) = delete;

    // Reads until found answers true for the output so far, or the time is up (false) or the
    // output ends (then the last answer of found).
    bool waitFor(const std::function<bool(const std::string&)>& found,
                 std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!found(m_output)) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                    std::chrono::steady_clock::now());
            if (left.count() <= 0 || !readSome(static_cast<int>(left.count()))) return found(m_output);
        }
        return true;
    }
    bool waitFor(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        return waitFor([&](const std::string& out) { return out.find(text) != std::string::npos; }, limit);
    }

    void signal(int sig) const { ::kill(m_pid, sig); }

    // Reads to the end and reaps the child: its exit status, or -1 when a signal ended it.
    int finish() {
        while (readSome(-1)) {
        }
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    const std::string& output() const { return m_output; }

private:
    // Waits up to ms (-1: no limit) for output; false at its end or when none came in time.
    bool readSome(int ms) {
        pollfd p{m_out, POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0) return false;
        char buffer[4096];
        const ssize_t n = ::read(m_out, buffer, sizeof buffer);
        if (n <= 0) return false;
        m_output.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    pid_t m_pid = -1;
    int m_out = -1;
    std::string m_output;
};

} // namespace tooltest
