#pragma once
// Test doubles for device access: a temporary folder, a machine wrapper whose nodes,
// topology and helper launcher a test can replace, and a scripted stand-in helper that runs
// on a thread of the test process.
#include "platform/Machine.h"
#include "platform/Privileged.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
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
    int ioctl(int fd, std::uint64_t request, void* arg) override { return m_base.ioctl(fd, request, arg); }
    int getSize(int fd, std::uint64_t& bytes, std::uint32_t& blockSize) override {
        return m_base.getSize(fd, bytes, blockSize);
    }
    int flush(int fd) override { return m_base.flush(fd); }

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

    HookedNodes& hooks() { return m_nodes; }
    void setLauncher(std::unique_ptr<platform::HelperLauncher> launcher) { m_launcher = std::move(launcher); }
    void setTopology(platform::BlockTopology* topology) { m_topology = topology; }

private:
    platform::Machine& m_base;
    HookedNodes m_nodes;
    std::unique_ptr<platform::HelperLauncher> m_launcher;
    platform::BlockTopology* m_topology = nullptr;
};

// Connects to the engine's socket as a helper does; -1 on failure.
inline int connectToEngine(const std::string& socketPath) {
    const int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) return -1;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (socketPath.size() >= sizeof(addr.sun_path)) {
        ::close(sock);
        return -1;
    }
    socketPath.copy(addr.sun_path, socketPath.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socketPath.size() + 1);
    if (::connect(sock, reinterpret_cast<const sockaddr*>(&addr), length) != 0) {
        ::close(sock);
        return -1;
    }
    return sock;
}

// What a stand-in helper does, on its own thread: socketPath is where the engine listens;
// stopped() turns true once the engine asks the helper to stop; launch counts from 1.
struct HelperRun {
    std::string socketPath;
    int launch = 0;
    std::function<bool()> stopped;
    // Waits until the engine stops the helper, at most timeout.
    std::function<void(std::chrono::milliseconds)> waitForStop;
};
using HelperScript = std::function<void(const HelperRun&)>;

class ThreadHelper final : public platform::HelperProcess {
public:
    ThreadHelper(HelperScript script, std::string socketPath, int launch, pid_t pid, uid_t uid)
        : m_pid(pid), m_uid(uid) {
        HelperRun run;
        run.socketPath = std::move(socketPath);
        run.launch = launch;
        run.stopped = [this] { return m_stop.load(); };
        run.waitForStop = [this](std::chrono::milliseconds timeout) {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_cv.wait_for(lock, timeout, [this] { return m_stop.load(); });
        };
        m_thread = std::thread([this, script = std::move(script), run = std::move(run)] {
            script(run);
            std::lock_guard<std::mutex> lock(m_mutex);
            m_done = true;
            m_cv.notify_all();
        });
    }
    ~ThreadHelper() override {
        terminate();
        if (m_thread.joinable()) m_thread.join();
    }
    ThreadHelper(const ThreadHelper&) = delete;
    ThreadHelper& operator=(const ThreadHelper&) = delete;

    pid_t expectedPid() const override { return m_pid; }
    uid_t expectedUid() const override { return m_uid; }
    bool waitFor(std::chrono::milliseconds timeout) override {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_cv.wait_for(lock, timeout, [this] { return m_done; })) return false;
        lock.unlock();
        if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id()) m_thread.join();
        return true;
    }
    void terminate() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
        m_cv.notify_all();
    }

private:
    pid_t m_pid;
    uid_t m_uid;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::atomic<bool> m_stop{false};
    bool m_done = false;
    std::thread m_thread;
};

// Launches a ThreadHelper running the script. The peer identity it announces can be made
// wrong on purpose.
class ScriptedLauncher final : public platform::HelperLauncher {
public:
    explicit ScriptedLauncher(HelperScript script, std::chrono::seconds window = std::chrono::seconds(5))
        : m_script(std::move(script)), m_window(window) {}

    std::unique_ptr<platform::HelperProcess> launch(const std::string& socketPath, int& err) override {
        err = 0;
        const int n = ++m_launches;
        return std::make_unique<ThreadHelper>(m_script, socketPath, n, ::getpid() + pidOffset, ::getuid() + uidOffset);
    }
    std::chrono::seconds connectWindow() const override { return m_window; }
    int launches() const { return m_launches.load(); }

    pid_t pidOffset = 0;
    uid_t uidOffset = 0;

private:
    HelperScript m_script;
    std::chrono::seconds m_window;
    std::atomic<int> m_launches{0};
};

} // namespace devtest
