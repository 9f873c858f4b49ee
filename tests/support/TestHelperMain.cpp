// deviceHelperTest: the opening helper with a test policy that opens regular files directly
// inside one folder. argv: {"zar", socket, allowDir}. Never installed.
#include "helper/HelperServer.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

class AllowDirPolicy final : public helper::OpenPolicy {
public:
    explicit AllowDirPolicy(std::string dir) : m_dir(std::move(dir)) {}

    int approve(const std::string& path, const struct stat& st) const override {
        if (m_dir.empty() || !S_ISREG(st.st_mode)) return EACCES;
        char buffer[PATH_MAX];
        if (!::realpath(path.c_str(), buffer)) return EACCES;
        const std::string real = buffer;
        const std::size_t slash = real.rfind('/');
        return slash != std::string::npos && real.substr(0, slash) == m_dir ? 0 : EACCES;
    }

private:
    std::string m_dir;
};

std::string resolved(const char* dir) {
    char buffer[PATH_MAX];
    return ::realpath(dir, buffer) ? std::string(buffer) : std::string();
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    ::signal(SIGALRM, SIG_DFL);
    ::alarm(static_cast<unsigned>(helper::kHelperDeadline.count()) + 5);
    const AllowDirPolicy policy(resolved(argv[2]));
    return helper::runHelper(argv[1], policy);
}
