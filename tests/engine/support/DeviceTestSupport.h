#pragma once
// Test doubles for device access: a temporary folder, a machine wrapper whose nodes,
// topology and helper launcher a test can replace, and the scripted stand-in helper of the
// platform tests (platform/support/HelperTestSupport.h).
#include "platform/Machine.h"
#include "platform/Privileged.h"
#include "platform/support/HelperTestSupport.h"

#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <unistd.h>

namespace devtest {

// A folder removed with its contents at the end of the test.
class TempDir {
public:
    TempDir() {
        std::string templ = (std::filesystem::temp_directory_path() / "orlune_dev_XXXXXX").string();
        if (::mkdtemp(templ.data())) m_path = templ;
    }
    ~TempDir() {
        std::error_code ec;
        if (!m_path.empty()) std::filesystem::remove_all(m_path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return m_path; }
    std::string operator/(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

// Number of descriptors open in this process.
inline int openDescriptorCount() {
    int count = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (const dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') ++count;
        ::closedir(d);
    }
    return count - 1;  // the directory stream's own
}

// Device nodes that forward to another machine's nodes, with optional replacements.
class HookedNodes final : public platform::DeviceNodes {
public:
    explicit HookedNodes(platform::DeviceNodes& base) : m_base(base) {}

    std::function<int(const char*, int)> onOpen;
    std::function<std::int64_t(int, std::int64_t, int)> onSeek;
    std::function<int(int)> onClose;
    std::function<ssize_t(int, std::uint64_t, std::size_t)> onZeroRange;

    int open(const char* path, int flags) override { return onOpen ? onOpen(path, flags) : m_base.open(path, flags); }
    int adopt(int fd, const char* path) override { return m_base.adopt(fd, path); }
    int close(int fd) override { return onClose ? onClose(fd) : m_base.close(fd); }
    std::int64_t seek(int fd, std::int64_t offset, int whence) override {
        return onSeek ? onSeek(fd, offset, whence) : m_base.seek(fd, offset, whence);
    }
    ssize_t read(int fd, void* buf, std::size_t len) override { return m_base.read(fd, buf, len); }
    ssize_t write(int fd, const void* buf, std::size_t len) override { return m_base.write(fd, buf, len); }
    ssize_t pread(int fd, void* buf, std::size_t len, std::uint64_t offset) override {
        return m_base.pread(fd, buf, len, offset);
    }
    ssize_t pwrite(int fd, const void* buf, std::size_t len, std::uint64_t offset) override {
        return m_base.pwrite(fd, buf, len, offset);
    }
    ssize_t zeroRange(int fd, std::uint64_t offset, std::size_t len) override {
        return onZeroRange ? onZeroRange(fd, offset, len) : m_base.zeroRange(fd, offset, len);
    }
    int ioctl(int fd, std::uint64_t request, void* arg) override { return m_base.ioctl(fd, request, arg); }
    int getSize(int fd, std::uint64_t& bytes, std::uint32_t& blockSize) override {
        return m_base.getSize(fd, bytes, blockSize);
    }
    int flush(int fd) override { return m_base.flush(fd); }

    // The nodes forwarded to, for a replacement that passes a changed call on.
    platform::DeviceNodes& base() { return m_base; }

private:
    platform::DeviceNodes& m_base;
};

// A machine that is another machine except for what the test replaces.
class TestMachine final : public platform::Machine {
public:
    explicit TestMachine(platform::Machine& base) : m_base(base), m_nodes(base.nodes()) {}

    const char* backendName() const override { return "test"; }
    platform::DeviceNodes& nodes() override { return m_nodes; }
    platform::BlockTopology& topology() override { return m_topology ? *m_topology : m_base.topology(); }
    platform::UserClients& userClients() override { return m_base.userClients(); }
    platform::HelperLauncher& helperLauncher() override { return m_launcher ? *m_launcher : m_base.helperLauncher(); }
    platform::Drivers& drivers() override { return m_base.drivers(); }
    platform::DiskArbitration& diskArbitration() override { return m_base.diskArbitration(); }
    platform::SystemTools& systemTools() override { return m_base.systemTools(); }
    platform::HostFiles& hostFiles() override { return m_base.hostFiles(); }
    platform::NetworkInterfaces& network() override { return m_base.network(); }
    platform::DeviceTree& deviceTree() override { return m_base.deviceTree(); }

    HookedNodes& hooks() { return m_nodes; }
    void setLauncher(std::unique_ptr<platform::HelperLauncher> launcher) { m_launcher = std::move(launcher); }
    void setTopology(platform::BlockTopology* topology) { m_topology = topology; }

private:
    platform::Machine& m_base;
    HookedNodes m_nodes;
    std::unique_ptr<platform::HelperLauncher> m_launcher;
    platform::BlockTopology* m_topology = nullptr;
};

// The helper stand-ins of the platform tests, under the names the engine tests use.
using platformtest::connectToEngine;
using platformtest::HelperRun;
using platformtest::HelperScript;
using platformtest::ScriptedLauncher;
using platformtest::ThreadHelper;

} // namespace devtest
