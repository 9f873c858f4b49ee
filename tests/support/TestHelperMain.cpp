// deviceHelperTest: the privileged helper with a test policy that opens regular files directly
// inside one folder, and a scripted executor for pass-through sessions. argv: {"zar", socket,
// allowDir}. Never installed. A file whose name begins with "drive" stands for one of the
// maker's storage drives, any other for a card reader (or a card in one).
//
// The scripted executor answers every command it is given from the command's own bytes, and
// appends one line per command to <allowDir>/commands.log: the CDB in hex, then "out=<n>
// sum=<byte sum of the data out>". Its answer:
// - data in: byte i is cdb[2] + i (mod 256), the whole length asked for;
// - cdb[1] == 0xEE: SCSI status 2 (CHECK CONDITION) and fixed-format sense 70 00 05 ... with
//   ASC 0x24 (ILLEGAL REQUEST, invalid field in CDB), cut to the sense length asked for;
// - resid = cdb[3]; host status = cdb[4]; driver status = cdb[5].
#include "helper/HelperServer.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <numeric>
#include <string>
#include <unistd.h>

namespace {

class AllowDirPolicy final : public helper::OpenPolicy {
public:
    explicit AllowDirPolicy(std::string dir) : m_dir(std::move(dir)) {}

    int approve(const std::string& path, const struct stat& st, helper::DeviceKind& kind) const override {
        if (m_dir.empty() || !S_ISREG(st.st_mode)) return EACCES;
        char buffer[PATH_MAX];
        if (!::realpath(path.c_str(), buffer)) return EACCES;
        const std::string real = buffer;
        const std::size_t slash = real.rfind('/');
        if (slash == std::string::npos || real.substr(0, slash) != m_dir) return EACCES;
        kind = real.compare(slash + 1, 5, "drive") == 0 ? helper::DeviceKind::StorageDrive
                                                         : helper::DeviceKind::CardReader;
        return 0;
    }

private:
    std::string m_dir;
};

class ScriptedExecutor final : public helper::PassThroughExecutor {
public:
    explicit ScriptedExecutor(std::string log) : m_log(std::move(log)) {}

    int execute(int, const platform::HelperCommand& cmd, const std::vector<std::uint8_t>& dataOut,
                helper::PassThroughOutcome& out) override {
        std::string line;
        char hex[4];
        for (std::size_t i = 0; i < cmd.cdbLength; ++i) {
            std::snprintf(hex, sizeof hex, "%02X ", cmd.cdb[i]);
            line += hex;
        }
        const unsigned sum = std::accumulate(dataOut.begin(), dataOut.end(), 0U) & 0xFFU;
        std::ofstream(m_log, std::ios::app) << line << "out=" << dataOut.size() << " sum=" << sum << "\n";

        out = {};
        out.dataIn.resize(cmd.dataInLength);
        for (std::size_t i = 0; i < out.dataIn.size(); ++i) out.dataIn[i] = static_cast<std::uint8_t>(cmd.cdb[2] + i);
        if (cmd.cdb[1] == 0xEE) {
            out.status = 2;
            out.sense = {0x70, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x0A, 0x00,
                         0x00, 0x00, 0x00, 0x24, 0x00, 0x00, 0x00, 0x00, 0x00};
            out.sense.resize(std::min<std::size_t>(out.sense.size(), cmd.senseLength));
        }
        out.resid = cmd.cdb[3];
        out.hostStatus = cmd.cdb[4];
        out.driverStatus = cmd.cdb[5];
        return 0;
    }

private:
    std::string m_log;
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
    uid_t caller = 0;
    if (!helper::callerUid(std::getenv("PKEXEC_UID"), ::getuid(), caller)) return 2;
    const std::string dir = resolved(argv[2]);
    const AllowDirPolicy policy(dir);
    ScriptedExecutor executor(dir + "/commands.log");
    return helper::runHelper(argv[1], {policy, executor, caller});
}
