/*
 * Plays the privileged opening helper with a thread inside this process. launch counts the start
 * and creates the process object, whose thread connects to the caller's socket, receives one
 * request, opens the node and sends back the descriptor or an error. The thread and its owner
 * share the socket number and the stop and done flags under one mutex. terminate unblocks the
 * thread through the socket, and waitFor or the destructor joins it.
 */
#include "platform/sim/SimHelperLauncher.h"

#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace platform::sim {

namespace {

// The helper's own time limit for each socket operation, as a real helper has one.
constexpr int kHelperIoSeconds = 10;

class SimHelperProcess final : public HelperProcess {
public:
    SimHelperProcess(std::shared_ptr<SimCore> core, std::shared_ptr<SimDeviceNodes> nodes, std::string socketPath)
        : m_core(std::move(core)), m_nodes(std::move(nodes)), m_socketPath(std::move(socketPath)) {
        // Started in the constructor's body, when every member that run() uses is initialized.
        m_thread = std::thread([this] { run(); });
    }
    ~SimHelperProcess() override {
        terminate();
        if (m_thread.joinable()) m_thread.join();
    }
    SimHelperProcess(const SimHelperProcess&) = delete;
    SimHelperProcess& operator=(const SimHelperProcess&) = delete;

    // The helper is a thread, so its credentials on the socket are those of this process.
    pid_t expectedPid() const override { return ::getpid(); }
    uid_t expectedUid() const override { return ::getuid(); }

    bool waitFor(std::chrono::milliseconds timeout) override {
        std::unique_lock<std::mutex> lock(m_mutex);
        // On a timeout the thread keeps running; the destructor still stops and joins it.
        if (!m_cv.wait_for(lock, timeout, [this] { return m_done; })) return false;
        lock.unlock();
        if (m_thread.joinable()) m_thread.join();
        return true;
    }

    void terminate() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
        // Wakes a blocked connect, receive or send; the thread then ends.
        if (m_sock >= 0) ::shutdown(m_sock, SHUT_RDWR);
    }

private:
    void run() {
        serve();
        std::lock_guard<std::mutex> lock(m_mutex);
        // Closing and resetting under the mutex keeps terminate() from shutting down a number that
        // another descriptor has taken over.
        if (m_sock >= 0) ::close(m_sock);
        m_sock = -1;
        m_done = true;
        m_cv.notify_all();
    }

    void serve() {
        const int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (sock < 0) return;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_sock = sock;
            // terminate() may have come before the socket was stored and so found nothing to shut
            // down; run() closes the socket.
            if (m_stop) return;
        }
        timeval tv{};
        tv.tv_sec = kHelperIoSeconds;
        ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        ::setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));

        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // The path must leave room for its zero byte, which addrLen counts and the zeroed addr
        // supplies. A longer path ends the helper without connecting.
        if (m_socketPath.size() >= sizeof(addr.sun_path)) return;
        std::memcpy(addr.sun_path, m_socketPath.data(), m_socketPath.size());
        const auto addrLen = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + m_socketPath.size() + 1);
        int rc;
        do {
            rc = ::connect(sock, reinterpret_cast<const sockaddr*>(&addr), addrLen);
        } while (rc != 0 && errno == EINTR);
        if (rc != 0) return;

        std::string path;
        std::uint32_t flags = 0;
        if (helperReceiveRequest(sock, path, flags) != 0) return;

        bool refused = true;
        {
            std::lock_guard<std::mutex> lock(m_core->mutex);
            auto r = m_core->helperRefuses.find(path);
            const bool listed = r != m_core->helperRefuses.end() && r->second;
            refused = listed || !m_core->nodeLocked(path);
        }
        if (refused) {
            helperSendReply(sock, EACCES, -1);
            return;
        }
        const int fd = m_nodes->openAsHelper(path.c_str(), static_cast<int>(flags));
        if (fd < 0) {
            // Saved before the send, which may change errno.
            const int err = errno;
            helperSendReply(sock, static_cast<std::uint32_t>(err), -1);
            return;
        }
        helperSendReply(sock, 0, fd);
        m_nodes->handOver(fd);  // the copy that crossed the socket is the caller's now
    }

    std::shared_ptr<SimCore> m_core;
    std::shared_ptr<SimDeviceNodes> m_nodes;
    std::string m_socketPath;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    int m_sock = -1;
    bool m_stop = false;
    bool m_done = false;
    std::thread m_thread;
};

} // namespace

std::unique_ptr<HelperProcess> SimHelperLauncher::launch(const std::string& socketPath, int& err) {
    {
        std::lock_guard<std::mutex> lock(m_core->mutex);
        // An unavailable helper is not counted as a launch.
        if (!m_core->helperAvailable) {
            err = ENOENT;
            return nullptr;
        }
        ++m_core->helperLaunches;
    }
    err = 0;
    return std::make_unique<SimHelperProcess>(m_core, m_nodes, socketPath);
}

} // namespace platform::sim
