#pragma once
// Real loop devices for the tests of the linux backend: a sparse image attached with losetup,
// and everything it leaves behind (mounts of the device and its partitions, their mount points
// below the backend's mount folder, the partitions, the device, the image) removed again.
//
// A test that cannot have one skips: not root, losetup missing, or no loop device to attach.
#include "platform/linux/LinuxTopology.h"
#include "support/ShellCommand.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace looptest {

// The backend's default mount folder (LinuxPaths::mountRoot).
inline const std::string kMountRoot = "/run/media/orlune";

struct ToolResult {
    int rc = -1;
    std::string output;  // stdout and stderr
};

inline std::string quote(const std::string& s) { return testsupport::shellQuote(s); }

// Runs a shell command line; collects its output (stderr merged) and exit status.
inline ToolResult run(const std::string& command) {
    const testsupport::ShellResult r = testsupport::runShell("LC_ALL=C " + command + " 2>&1");
    return ToolResult{r.status, r.output};
}

// The tool's full path, or empty when it is not installed.
inline std::string tool(const std::string& name) {
    for (const char* dir : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"}) {
        const std::string path = std::string(dir) + name;
        if (::access(path.c_str(), X_OK) == 0) return path;
    }
    return {};
}

// Why a test cannot run its tools: the first of them that is not installed; none when all are.
inline std::optional<std::string> missingTool(std::initializer_list<const char*> tools) {
    for (const char* t : tools)
        if (tool(t).empty()) return std::string(t) + " is missing";
    return std::nullopt;
}

// Whether the running kernel can mount a file system of this type (/proc/filesystems).
inline bool kernelMounts(const std::string& type) {
    std::ifstream in("/proc/filesystems");
    std::string line;
    while (std::getline(in, line)) {
        const auto tab = line.find('\t');
        if (tab != std::string::npos && line.substr(tab + 1) == type) return true;
    }
    return false;
}

// "major:minor" of a block node; empty when it is none.
inline std::string deviceNumber(const std::string& node) {
    struct stat st {};
    if (::stat(node.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return {};
    return std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
}

// Mount points of the device with number devNumber, in mount-table order.
inline std::vector<std::string> mountPointsOf(const std::string& devNumber) {
    std::vector<std::string> out;
    std::ifstream in("/proc/self/mountinfo");
    std::ostringstream text;
    text << in.rdbuf();
    for (const auto& e : platform::linuxhost::LinuxTopology::parseMountInfo(text.str()))
        if (std::to_string(e.devMajor) + ":" + std::to_string(e.devMinor) == devNumber) out.push_back(e.mountPoint);
    return out;
}

class LoopDevice {
public:
    // A sparse image of sizeBytes at image, attached with logical blocks of sectorSize bytes
    // and partition scanning. skipReason() tells why there is none.
    LoopDevice(std::string image, std::uint64_t sizeBytes, std::uint32_t sectorSize = 512) : m_image(std::move(image)) {
        if (::geteuid() != 0) {
            m_skip = "loop devices need root";
            return;
        }
        if (tool("losetup").empty()) {
            m_skip = "losetup (util-linux) is missing";
            return;
        }
        {
            std::ofstream create(m_image, std::ios::binary | std::ios::trunc);
        }
        std::error_code ec;
        std::filesystem::resize_file(m_image, sizeBytes, ec);
        if (ec) throw std::runtime_error("cannot make the image " + m_image + ": " + ec.message());
        const ToolResult r = run(tool("losetup") + " --find --show --partscan --sector-size " +
                                 std::to_string(sectorSize) + " " + quote(m_image));
        const std::string node = r.output.substr(0, r.output.find('\n'));
        if (r.rc != 0 || node.rfind("/dev/loop", 0) != 0) {
            m_skip = "no loop device could be attached: " + r.output;
            return;
        }
        m_node = node;
    }
    ~LoopDevice() { detach(); }
    LoopDevice(const LoopDevice&) = delete;
    LoopDevice& operator=(const LoopDevice&) = delete;

    const std::string& skipReason() const { return m_skip; }
    bool attached() const { return !m_node.empty(); }
    const std::string& node() const { return m_node; }             // "/dev/loop3"
    std::string name() const { return m_node.substr(5); }          // "loop3"
    std::string partition(int n) const { return m_node + "p" + std::to_string(n); }
    const std::string& image() const { return m_image; }

    // Unmounts (lazily) whatever is mounted from the device or its partitions, removes the
    // partitions and the device, and the image.
    void detach() {
        if (!m_node.empty()) {
            std::vector<std::string> nodes{m_node};
            for (int n = 1; n <= 8; ++n) nodes.push_back(partition(n));
            for (const std::string& node : nodes) {
                const std::string number = deviceNumber(node);
                if (number.empty()) continue;
                auto points = mountPointsOf(number);
                for (auto it = points.rbegin(); it != points.rend(); ++it) {
                    (void)::umount2(it->c_str(), MNT_DETACH);
                    if (std::filesystem::path(*it).parent_path() == kMountRoot) (void)::rmdir(it->c_str());
                }
            }
            if (!tool("partx").empty()) (void)run(tool("partx") + " -d " + quote(m_node));
            (void)run(tool("losetup") + " -d " + quote(m_node));
            m_node.clear();
        }
        if (!m_image.empty()) {
            ::unlink(m_image.c_str());
            m_image.clear();
        }
    }

private:
    std::string m_image;
    std::string m_node;
    std::string m_skip;
};

} // namespace looptest
