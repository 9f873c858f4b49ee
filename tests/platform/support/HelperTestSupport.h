#pragma once
// Stand-ins for the privileged opening helper: a scripted helper that runs on a thread of the
// test process and the launcher that starts it, a helper's connect and exchange, and a private
// XDG_RUNTIME_DIR for the client's socket folder.
#include "platform/Privileged.h"
#include "platform/support/SimTestSupport.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace platformtest {

// Runs with XDG_RUNTIME_DIR pointing at a folder of the test's own.
class RuntimeDir {
public:
    RuntimeDir() {
        const char* old = std::getenv("XDG_RUNTIME_DIR");
        if (old) m_old = old;
        ::setenv("XDG_RUNTIME_DIR", m_dir.path().c_str(), 1);
    }
    ~RuntimeDir() {
        if (m_old)
            ::setenv("XDG_RUNTIME_DIR", m_old->c_str(), 1);
        else
            ::unsetenv("XDG_RUNTIME_DIR");
    }
    RuntimeDir(const RuntimeDir&) = delete;
    RuntimeDir& operator=(const RuntimeDir&) = delete;
    const std::string& path() const { return m_dir.path(); }
    bool empty() const { return std::filesystem::is_empty(m_dir.path()); }

private:
    TempDir m_dir;
    std::optional<std::string> m_old;
};

// Connects to the client's socket as a helper does; -1 on failure.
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

// What a stand-in helper does, on its own thread: socketPath is where the client listens;
// stopped() turns true once the client asks the helper to stop; launch counts from 1.
struct HelperRun {
    std::string socketPath;
    int launch = 0;
    std::function<bool()> stopped;
    // Waits until the client stops the helper, at most timeout.
    std::function<void(std::chrono::milliseconds)> waitForStop;
};
using HelperScript = std::function<void(const HelperRun&)>;

// A helper's part of one exchange: connects, receives the request and hands it to
// answer(sock, path, flags).
inline void serve(const HelperRun& run, const std::function<void(int, const std::string&, std::uint32_t)>& answer) {
    const int sock = connectToEngine(run.socketPath);
    if (sock < 0) return;
    std::string path;
    std::uint32_t flags = 0;
    if (platform::helperReceiveRequest(sock, path, flags) == 0) answer(sock, path, flags);
    ::close(sock);
}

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

} // namespace platformtest
