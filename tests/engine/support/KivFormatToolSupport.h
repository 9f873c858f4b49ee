#pragma once
// Running the kivformat tool from its tests: as a shell command line, or as a child process
// whose merged output is read while it runs and which can be sent signals (Ctrl-C).
#include "support/ChildProcess.h"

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
class ToolChild : public testsupport::ChildProcess {
public:
    explicit ToolChild(const std::vector<std::string>& arguments, const std::vector<std::string>& extraEnvironment = {})
        : ChildProcess(ORLUNE_KIVFORMAT, arguments, extraEnvironment) {}
};

} // namespace tooltest
