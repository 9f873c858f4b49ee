// The lab's events file: reading what was appended since the last look, the watcher thread,
// and appending one line.
#include "platform/sim/Lab.h"
#include "platform/sim/LabFiles.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::sim {

namespace {

// The watcher looks at the file this often even when inotify tells nothing (a folder on a
// file system without inotify, or one shared between machines), in milliseconds.
constexpr int kSlowPollMs = 1000;

std::string eventsPath(const std::string& folder) {
    return folder + "/events";
}

// Opens the events file (flags: the access mode and more) without following a link and without
// waiting on a FIFO; -1 with errno as open sets it, or with `refused` naming what the file is
// when it is not a regular file.
int openEvents(const std::string& path, int flags, std::string& refused) {
    const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) {
        // A FIFO opened for writing without a reader answers ENXIO.
        struct stat st {};
        if (errno == ENXIO && ::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
            refused = notRegular(path, st.st_mode);
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        refused = notRegular(path, st.st_mode);
        ::close(fd);
        return -1;
    }
    const int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    return fd;
}

// The events of one line: most often the line itself, or the objects it holds one after the
// other when a writer glued an event onto a last line that had no newline ("{...}{...}"). Only
// a line that splits cleanly at the top level (outside strings) into objects is split; any
// other line (a torn one included) stays whole, to be reported and skipped whole.
std::vector<std::string> eventsOfLine(const std::string& line) {
    std::vector<std::string> pieces;
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    std::size_t begin = std::string::npos;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (inString) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') inString = false;
            continue;
        }
        if (depth == 0) {
            if (c == ' ' || c == '\t') continue;
            if (c != '{') return {line};  // something between objects: not events glued together
            begin = i;
        }
        if (c == '"') inString = true;
        else if (c == '{' || c == '[') ++depth;
        else if ((c == '}' || c == ']') && --depth == 0) pieces.push_back(line.substr(begin, i + 1 - begin));
        if (depth < 0) return {line};
    }
    if (depth != 0 || inString || pieces.size() < 2) return {line};
    return pieces;
}
}  // namespace

std::string readRegularFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error(path + ": cannot be read");
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const mode_t mode = st.st_mode;
        ::close(fd);
        throw std::runtime_error(notRegular(path, mode));
    }
    std::string text;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            throw std::runtime_error(path + ": cannot be read");
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

struct Lab::Events {
    std::mutex mutex;          // one reader of the file at a time (the watcher, a caller)
    std::uint64_t offset = 0;  // bytes of the file read: always the end of a complete line
    std::uint64_t lines = 0;   // complete lines read
    std::thread watcher;
    int wakeFd = -1;  // eventfd: the lab is going, the watcher stops
    bool refusedSaid = false;  // the file was said to be no regular file (said once)
    std::atomic<bool> stopping{false};

    // Applies the complete lines appended since the last read.
    std::size_t read(Lab& lab);

    ~Events() {
        if (watcher.joinable()) {
            stopping = true;
            const std::uint64_t one = 1;
            [[maybe_unused]] const ssize_t n = ::write(wakeFd, &one, sizeof one);
            watcher.join();
        }
        if (wakeFd >= 0) ::close(wakeFd);
    }
};

std::size_t Lab::pollEvents() {
    if (!m_events) m_events = std::make_shared<Events>();
    return m_events->read(*this);
}

std::size_t Lab::Events::read(Lab& lab) {
    Events& ev = *this;
    std::lock_guard<std::mutex> lock(ev.mutex);
    const std::string path = eventsPath(lab.m_folder);
    std::string refused;
    const int fd = openEvents(path, O_RDONLY, refused);
    if (fd < 0) {
        const int err = errno;
        // Said once, not at each look of the watcher.
        if (!refused.empty() && !ev.refusedSaid) std::fprintf(stderr, "%s: its events are not read\n", refused.c_str());
        else if (refused.empty() && err != ENOENT)
            std::fprintf(stderr, "%s: cannot be read: %s\n", path.c_str(), std::strerror(err));
        ev.refusedSaid = !refused.empty();
        return 0;
    }
    ev.refusedSaid = false;
    // The file is appended to only; one shorter than what was read was replaced, and its
    // lines cannot be told apart from those already applied.
    struct stat st {};
    if (::fstat(fd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) < ev.offset) {
        std::fprintf(stderr,
                     "%s: shorter than the %llu bytes already read (replaced?); only what is appended from "
                     "now on is applied\n",
                     path.c_str(), static_cast<unsigned long long>(ev.offset));
        ev.offset = static_cast<std::uint64_t>(st.st_size);
    }
    // Everything from the last complete line read on.
    std::string data;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(ev.offset + data.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            std::fprintf(stderr, "%s: cannot be read: %s\n", path.c_str(), std::strerror(errno));
            break;
        }
        if (n == 0) break;
        data.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);

    // Only complete lines: a line still being written (or torn by a writer that died) waits
    // until its newline comes; a torn line then reads as malformed and is skipped.
    std::size_t applied = 0;
    std::size_t start = 0;
    for (std::size_t end; (end = data.find('\n', start)) != std::string::npos; start = end + 1) {
        ++ev.lines;
        std::string line = data.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.find_first_not_of(" \t") == std::string::npos) continue;
        for (const std::string& event : eventsOfLine(line)) {
            try {
                lab.applyEvent(event);
                ++applied;
            } catch (const std::exception& e) {
                std::fprintf(stderr, "%s: line %llu skipped: %s\n", path.c_str(),
                             static_cast<unsigned long long>(ev.lines), e.what());
            }
        }
    }
    ev.offset += start;
    return applied;
}

void Lab::watchEvents() {
    if (!m_events) m_events = std::make_shared<Events>();
    Events& ev = *m_events;
    {
        std::lock_guard<std::mutex> lock(ev.mutex);
        if (ev.watcher.joinable()) return;
        ev.wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (ev.wakeFd < 0)
            throw std::runtime_error(std::string("cannot watch the lab's events: ") + std::strerror(errno));
    }
    // The folder is watched, not the file: the file may not be there yet.
    int notifyFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (notifyFd >= 0 &&
        ::inotify_add_watch(notifyFd, m_folder.c_str(), IN_MODIFY | IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE) < 0) {
        ::close(notifyFd);
        notifyFd = -1;
    }
    // Whatever came between the last look and the watch is read at once.
    pollEvents();
    std::lock_guard<std::mutex> lock(ev.mutex);
    // The thread reaches the lab only through ev, which the lab stops before anything else goes.
    ev.watcher = std::thread([this, &ev, notifyFd] {
        pollfd fds[2] = {{ev.wakeFd, POLLIN, 0}, {notifyFd, POLLIN, 0}};
        const nfds_t count = notifyFd >= 0 ? 2 : 1;
        while (!ev.stopping) {
            const int r = ::poll(fds, count, kSlowPollMs);
            if (ev.stopping) break;
            if (r > 0 && count == 2 && (fds[1].revents & POLLIN)) {
                alignas(inotify_event) char buf[4096];
                while (::read(notifyFd, buf, sizeof buf) > 0) {
                }
            }
            ev.read(*this);
        }
        if (notifyFd >= 0) ::close(notifyFd);
    });
}

void Lab::appendEvent(const std::string& folder, const std::string& line) {
    if (line.empty() || line.find('\n') != std::string::npos)
        throw std::invalid_argument("an event is one non-empty line");
    const std::string path = eventsPath(folder);
    std::string refused;
    const int fd = openEvents(path, O_RDWR | O_APPEND | O_CREAT, refused);
    if (fd < 0 && !refused.empty()) throw std::runtime_error(refused + ": no event is appended");
    if (fd < 0) throw std::runtime_error(path + ": cannot be opened for appending: " + std::strerror(errno));
    // A file whose last line has no newline (written by hand) gets one first: glued onto that
    // line the event would be lost to every reader.
    std::string data = line + "\n";
    struct stat st {};
    char last = '\n';
    if (::fstat(fd, &st) == 0 && st.st_size > 0 && ::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n')
        data.insert(data.begin(), '\n');
    // One write: with O_APPEND the line lands whole after whatever other processes appended.
    ssize_t n;
    do {
        n = ::write(fd, data.data(), data.size());
    } while (n < 0 && errno == EINTR);
    const int err = errno;
    const bool closed = ::close(fd) == 0;
    if (n < 0) throw std::runtime_error(path + ": cannot append the event: " + std::strerror(err));
    if (static_cast<std::size_t>(n) != data.size())
        throw std::runtime_error(path + ": only " + std::to_string(n) + " of " + std::to_string(data.size()) +
                                 " bytes of the event were appended; readers skip the torn line");
    if (!closed) throw std::runtime_error(path + ": cannot append the event: " + std::strerror(errno));
}

}  // namespace platform::sim
