#pragma once
// Running a system tool as a child process, shared by the backends.
#include <chrono>
#include <string>
#include <vector>

namespace platform {

// Runs program (an absolute path) with argv, stdout on /dev/null, stderr inherited, no
// descriptor above 2, the environment LC_ALL=C only and a process group of its own, and waits
// for it at most limit. Standard input is input's bytes when given, else /dev/null. Answers
// its exit status (128 + the signal when one ended it), or -1 with errno set when it could
// not be started or did not end in time (its process group is killed then: ETIMEDOUT).
int runToolProcess(const std::string& program, const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                   const std::string* input = nullptr);

} // namespace platform
