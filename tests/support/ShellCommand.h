#pragma once
// Running a shell command line from a test, for the independent tools the tests consult
// (diff, md5sum, udfinfo, sfdisk, ...).
#include <cstdio>
#include <string>
#include <sys/wait.h>

namespace testsupport {

struct ShellResult {
    int status = -1;     // exit status; -1 when the command could not run or did not exit
    std::string output;  // its standard output
};

inline ShellResult runShell(const std::string& command) {
    ShellResult r;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return r;
    char buffer[65536];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) r.output.append(buffer, n);
    const int status = ::pclose(pipe);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// text as one word of a shell command line.
inline std::string shellQuote(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

} // namespace testsupport
