#pragma once
// Shared by the format benches: a machine that hands out another machine's services unchanged
// and adds up the wall time of the calls a format's time splits into: the nodes' flushes (the
// fsyncs), the system's re-read of a partition table (on the simulated machine: its libblkid
// probes of the disk and the new partitions, standing in for the kernel's partition scan) and
// the partition table tool.
#include "platform/Machine.h"

#include <chrono>
#include <cstdint>
#include <string>

namespace bench {

struct CallTimes {
    double flushSeconds = 0;
    int flushes = 0;
    double rereadSeconds = 0;  // rereadPartitionTable, called by the format itself
    int rereads = 0;
    double tableSeconds = 0;  // writePartitionTable (its own re-read included)
    int tables = 0;
};

namespace detail {

template <typename F>
auto timed(double& total, int& count, F&& call) {
    const auto start = std::chrono::steady_clock::now();
    auto result = call();
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ++count;
    return result;
}

class TimedNodes final : public platform::DeviceNodes {
public:
    TimedNodes(platform::DeviceNodes& inner, CallTimes& times) : m_inner(inner), m_times(times) {}
    int open(const char* path, int flags) override { return m_inner.open(path, flags); }
    int adopt(int fd, const char* path) override { return m_inner.adopt(fd, path); }
    int close(int fd) override { return m_inner.close(fd); }
    std::int64_t seek(int fd, std::int64_t offset, int whence) override { return m_inner.seek(fd, offset, whence); }
    ssize_t read(int fd, void* buf, std::size_t len) override { return m_inner.read(fd, buf, len); }
    ssize_t write(int fd, const void* buf, std::size_t len) override { return m_inner.write(fd, buf, len); }
    ssize_t pread(int fd, void* buf, std::size_t len, std::uint64_t offset) override {
        return m_inner.pread(fd, buf, len, offset);
    }
    ssize_t pwrite(int fd, const void* buf, std::size_t len, std::uint64_t offset) override {
        return m_inner.pwrite(fd, buf, len, offset);
    }
    ssize_t zeroRange(int fd, std::uint64_t offset, std::size_t len) override {
        return m_inner.zeroRange(fd, offset, len);
    }
    int ioctl(int fd, std::uint64_t request, void* arg) override { return m_inner.ioctl(fd, request, arg); }
    int getSize(int fd, std::uint64_t& bytes, std::uint32_t& blockSize) override {
        return m_inner.getSize(fd, bytes, blockSize);
    }
    int flush(int fd) override {
        return timed(m_times.flushSeconds, m_times.flushes, [&] { return m_inner.flush(fd); });
    }

private:
    platform::DeviceNodes& m_inner;
    CallTimes& m_times;
};

class TimedTools final : public platform::SystemTools {
public:
    TimedTools(platform::SystemTools& inner, CallTimes& times) : m_inner(inner), m_times(times) {}
    int eraseVolumeAsFat32(const std::string& node, const std::string& label) override {
        return m_inner.eraseVolumeAsFat32(node, label);
    }
    int rereadPartitionTable(const std::string& disk) override {
        return timed(m_times.rereadSeconds, m_times.rereads, [&] { return m_inner.rereadPartitionTable(disk); });
    }
    int repairFat32Volume(const std::string& node) override { return m_inner.repairFat32Volume(node); }
    int formatFat32Volume(const std::string& node, const std::string& label) override {
        return m_inner.formatFat32Volume(node, label);
    }
    int writePartitionTable(const std::string& disk, const std::string& script) override {
        return timed(m_times.tableSeconds, m_times.tables, [&] { return m_inner.writePartitionTable(disk, script); });
    }

private:
    platform::SystemTools& m_inner;
    CallTimes& m_times;
};

} // namespace detail

// Install it (platform::ScopedMachine) in place of inner; times() is what the calls took since
// the last reset().
class TimedMachine final : public platform::Machine {
public:
    explicit TimedMachine(platform::Machine& inner)
        : m_inner(inner), m_nodes(inner.nodes(), m_times), m_tools(inner.systemTools(), m_times) {}
    const char* backendName() const override { return m_inner.backendName(); }
    platform::DeviceNodes& nodes() override { return m_nodes; }
    platform::BlockTopology& topology() override { return m_inner.topology(); }
    platform::UserClients& userClients() override { return m_inner.userClients(); }
    platform::HelperLauncher& helperLauncher() override { return m_inner.helperLauncher(); }
    platform::Drivers& drivers() override { return m_inner.drivers(); }
    platform::DiskArbitration& diskArbitration() override { return m_inner.diskArbitration(); }
    platform::SystemTools& systemTools() override { return m_tools; }
    platform::HostFiles& hostFiles() override { return m_inner.hostFiles(); }
    platform::NetworkInterfaces& network() override { return m_inner.network(); }
    platform::DeviceTree& deviceTree() override { return m_inner.deviceTree(); }

    const CallTimes& times() const { return m_times; }
    void reset() { m_times = {}; }

private:
    platform::Machine& m_inner;
    CallTimes m_times;
    detail::TimedNodes m_nodes;
    detail::TimedTools m_tools;
};

} // namespace bench
