/*
 * Supplies a machine object for foundation tests that answers from plain data or from stubs that
 * refuse, so a test picks an outcome without devices or privileges. FakeMachine owns one object
 * per service and hands out references to them; tests fill the mount and driver tables directly
 * and the code under test reads them through the platform interfaces. Host files and network
 * interfaces are the exception and reach the real host. The log sink and the time zone helper
 * change process-wide state and put it back in their destructors, so nested ones must end in
 * reverse order of creation.
 */
#pragma once
// Test doubles for the engine foundation tests: a machine whose mount table and driver
// versions are plain data, a recording log sink, and a fixed time zone.
#include "engine/base/UtilityLog.h"
#include "platform/Machine.h"
#include "platform/PosixHostFiles.h"
#include "platform/SysfsNetworkInterfaces.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace foundationtest {

// Machine services these tests never reach: every call fails.
class NoDeviceNodes final : public platform::DeviceNodes {
public:
    int open(const char*, int) override { return fail(); }
    int adopt(int, const char*) override { return fail(); }
    int close(int) override { return fail(); }
    std::int64_t seek(int, std::int64_t, int) override { return fail(); }
    ssize_t read(int, void*, std::size_t) override { return fail(); }
    ssize_t write(int, const void*, std::size_t) override { return fail(); }
    ssize_t pread(int, void*, std::size_t, std::uint64_t) override { return fail(); }
    ssize_t pwrite(int, const void*, std::size_t, std::uint64_t) override { return fail(); }
    ssize_t zeroRange(int, std::uint64_t, std::size_t) override { return fail(); }
    int ioctl(int, std::uint64_t, void*) override { return fail(); }
    int getSize(int, std::uint64_t&, std::uint32_t&) override { return fail(); }
    int flush(int) override { return fail(); }

private:
    // Sets errno before returning -1, as a POSIX call would, so callers that report errno see
    // ENOSYS and not a stale value. Output arguments, such as the two of getSize, keep what the
    // caller put there.
    static int fail() {
        errno = ENOSYS;
        return -1;
    }
};

class NoUserClients final : public platform::UserClients {
public:
    std::vector<platform::ServiceHandle> services(const std::string&) override { return {}; }
    std::string className(platform::ServiceHandle) override { return {}; }
    platform::ServiceHandle parent(platform::ServiceHandle) override { return 0; }
    std::optional<std::string> stringProperty(platform::ServiceHandle, const std::string&) override {
        return std::nullopt;
    }
    // The connection pointer is left untouched; the return code alone carries the failure.
    int open(platform::ServiceHandle, std::uint32_t, std::unique_ptr<platform::UserClientConnection>&) override {
        return platform::kReturnNoDevice;
    }
};

// A disk-arbitration service that knows no disks: every request is answered "not found".
class NoDiskArbitration final : public platform::DiskArbitration {
public:
    using platform::DiskArbitration::DiskArbitration;
    std::optional<platform::DiskDescription> describe(const std::string&) override { return std::nullopt; }
    std::vector<std::string> presentDisks() override { return {}; }
    std::optional<std::string> nodePath(const std::string&) override { return std::nullopt; }
    // The answer runs inside submit, before it returns, so a caller must be ready for it by then
    // and must not hold a lock that its answer also takes. An empty answer is skipped.
    void submit(const platform::DiskRequest&, platform::DiskAnswer answer) override {
        if (answer) answer(platform::Dissenter{platform::kDiskStatusNotFound, std::nullopt});
    }
};

class NoHelperLauncher final : public platform::HelperLauncher {
public:
    std::unique_ptr<platform::HelperProcess> launch(const std::string&, int& err) override {
        err = ENOENT;
        return nullptr;
    }
    // Zero seconds, so that a test loses no time to a wait for a helper that cannot start.
    std::chrono::seconds connectWindow() const override { return std::chrono::seconds(0); }
};

// Mount table as data; mountOf matches the longest mount point that is path or a parent of it.
class TableTopology final : public platform::BlockTopology {
public:
    std::vector<platform::MountEntry> table;

    std::optional<std::string> wholeDisk(const std::string&) override { return none(); }
    std::vector<std::string> partitions(const std::string&) override { return {}; }
    std::optional<std::string> firstPartition(const std::string&) override { return none(); }
    std::optional<std::string> sgNode(const std::string&) override { return none(); }
    // An empty table is still a successful result holding no mounts, not a failed read.
    std::optional<std::vector<platform::MountEntry>> mounts() override { return table; }
    std::optional<platform::MountEntry> mountOf(const std::string& path) override {
        const platform::MountEntry* best = nullptr;
        for (const platform::MountEntry& entry : table) {
            const std::string& mp = entry.mountPoint;
            // An empty mount point would match the start of any path, and back() below needs at
            // least one character.
            if (mp.empty())
                continue;
            // The character after the prefix must be a slash, so that "/mnt" holds "/mnt/a" but
            // not "/mnt2", where path[4] is '2'. A mount point that itself ends in a slash, such
            // as "/", has already consumed the separator and needs no such check.
            const bool inside = path == mp || (path.compare(0, mp.size(), mp) == 0 &&
                                               (mp.back() == '/' || path[mp.size()] == '/'));
            // The longest match wins whatever the table order: with "/", "/mnt" and "/mnt/usb",
            // the path "/mnt/usb/a" gives "/mnt/usb". The comparison is strict, so of two entries
            // with the same mount point the earlier one is kept.
            if (inside && (!best || mp.size() > best->mountPoint.size()))
                best = &entry;
        }
        if (!best) {
            errno = ENOENT;
            return std::nullopt;
        }
        return *best;
    }

private:
    static std::optional<std::string> none() {
        errno = ENOENT;
        return std::nullopt;
    }
};

// Driver versions as data; a path not in the table is NotPresent.
class TableDrivers final : public platform::Drivers {
public:
    struct Answer {
        platform::DriverVersionResult result;
        std::string version;
    };
    std::map<std::string, Answer> table;

    platform::DriverVersionResult version(const std::string& bundlePath, std::string& version) override {
        auto it = table.find(bundlePath);
        if (it == table.end())
            return platform::DriverVersionResult::NotPresent;
        // The version is written only for Ok; with other results the caller's string keeps its old
        // content, even if the table entry has a version text.
        if (it->second.result == platform::DriverVersionResult::Ok)
            version = it->second.version;
        return it->second.result;
    }
    bool fileSystemRegistered(const std::string&) override { return false; }
};

class NoSystemTools final : public platform::SystemTools {
public:
    int eraseVolumeAsFat32(const std::string&, const std::string&) override {
        errno = ENOSYS;
        return -1;
    }
    // Returns the error number itself, unlike its neighbours, which return -1 and set errno.
    int rereadPartitionTable(const std::string&) override { return ENOSYS; }
    int repairFat32Volume(const std::string&) override {
        errno = ENOSYS;
        return -1;
    }
    int formatFat32Volume(const std::string&, const std::string&) override {
        errno = ENOSYS;
        return -1;
    }
};

class FakeMachine final : public platform::Machine {
public:
    TableTopology topologyFake;
    TableDrivers driversFake;

    const char* backendName() const override { return "fake"; }
    platform::DeviceNodes& nodes() override { return m_nodes; }
    platform::BlockTopology& topology() override { return topologyFake; }
    platform::UserClients& userClients() override { return m_userClients; }
    platform::HelperLauncher& helperLauncher() override { return m_launcher; }
    platform::Drivers& drivers() override { return driversFake; }
    platform::DiskArbitration& diskArbitration() override { return m_arbitration; }
    platform::SystemTools& systemTools() override { return m_tools; }
    platform::HostFiles& hostFiles() override { return m_files; }
    platform::NetworkInterfaces& network() override { return m_network; }
    platform::DeviceTree& deviceTree() override { return m_tree; }

private:
    NoDeviceNodes m_nodes;
    NoUserClients m_userClients;
    NoHelperLauncher m_launcher;
    // Built from references to the two members above, so those must stay declared before it:
    // members are initialised in declaration order.
    NoDiskArbitration m_arbitration{m_nodes, m_userClients};
    NoSystemTools m_tools;
    // The host's own files and network interfaces.
    platform::PosixHostFiles m_files;
    platform::SysfsNetworkInterfaces m_network{"/sys/class/net"};
    platform::DeviceTree m_tree;
};

// Records every line; installed for its lifetime, then the previous sink comes back.
class RecordingLog final : public quelnkiv::UtilityLogBase {
public:
    enum Level { Debug, Information, Warning, Error, Fatal };
    struct Line {
        Level level;
        unsigned category;
        std::string text;
    };
    std::vector<Line> lines;

    // The members are initialised in declaration order, so lines exists before this object becomes
    // the sink and can be logged to.
    RecordingLog() : m_previous(kivutill::setLogOut(this)) {}
    ~RecordingLog() override { kivutill::setLogOut(m_previous); }
    RecordingLog(const RecordingLog&) = delete;
    RecordingLog& operator=(const RecordingLog&) = delete;

    // The implicit this counts as argument 1, which makes the format number 3 and its first value
    // number 4. The same holds for the four methods below.
    [[gnu::format(printf, 3, 4)]] void debug(unsigned category, const char* format, ...) override {
        va_list args;
        va_start(args, format);
        record(Debug, category, format, args);
        va_end(args);
    }
    [[gnu::format(printf, 3, 4)]] void information(unsigned category, const char* format, ...) override {
        va_list args;
        va_start(args, format);
        record(Information, category, format, args);
        va_end(args);
    }
    [[gnu::format(printf, 3, 4)]] void warning(unsigned category, const char* format, ...) override {
        va_list args;
        va_start(args, format);
        record(Warning, category, format, args);
        va_end(args);
    }
    [[gnu::format(printf, 3, 4)]] void error(unsigned category, const char* format, ...) override {
        va_list args;
        va_start(args, format);
        record(Error, category, format, args);
        va_end(args);
    }
    // Only records, like the others: the process goes on, so a test can inspect the line
    // afterwards.
    [[gnu::format(printf, 3, 4)]] void fatal(unsigned category, const char* format, ...) override {
        va_list args;
        va_start(args, format);
        record(Fatal, category, format, args);
        va_end(args);
    }

private:
    // The 0 in the attribute tells the compiler that the values come as a va_list and cannot be
    // checked here. The caller keeps ownership of args and ends it.
    void record(Level level, unsigned category, const char* format, va_list args)
        __attribute__((format(printf, 4, 0))) {
        char text[2048];
        // Bounded by the buffer: text beyond 2047 characters is cut off, and the result is still
        // terminated.
        std::vsnprintf(text, sizeof text, format, args);
        lines.push_back({level, category, text});
    }

    quelnkiv::UtilityLogBase* m_previous;
};

// Sets TZ for its lifetime.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* tz) {
        // The old value is copied into a string at once, because the setenv below may invalidate
        // the pointer from getenv. An unset TZ leaves m_old empty, which keeps it distinct from a
        // TZ set to an empty text.
        if (const char* old = std::getenv("TZ"))
            m_old = old;
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    // Restores the value or the absence of TZ, then calls tzset so that the C library's cached
    // zone follows the environment again.
    ~ScopedTimeZone() {
        if (m_old)
            ::setenv("TZ", m_old->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

private:
    std::optional<std::string> m_old;
};

} // namespace foundationtest
