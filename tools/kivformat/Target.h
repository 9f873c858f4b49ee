#pragma once
// Where kivformat writes: a machine installed for the run whose device reads and writes are
// counted, over an image file (a simulated disk, the default) or a real device node
// (--backend=linux), or over a lab's simulated machine.
#include "RunState.h"

#include "platform/Machine.h"
#include "platform/Records.h"
#include "platform/sim/SimMachine.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace kivformat {

// Device nodes that count the bytes and calls moving to and from devices and pass everything
// on. A byte written or zeroed or a SCSI command that may change the medium marks the run's
// medium as written (RunState.h). While a target is pinned (TargetGuard.h) every descriptor
// they hand out is of that target: opened without following a final link, compared with it,
// and closed unused (ESTALE) when it is something else.
class CountingNodes final : public platform::DeviceNodes {
public:
    explicit CountingNodes(platform::DeviceNodes& base) : m_base(base) {}

    std::uint64_t bytesWritten = 0;
    std::uint64_t writeCalls = 0;
    std::uint64_t bytesZeroed = 0;  // by zero ranges
    std::uint64_t zeroCalls = 0;
    std::uint64_t bytesRead = 0;
    std::uint64_t readCalls = 0;
    std::chrono::steady_clock::time_point lastWrite{};  // of the last byte written or zeroed

    int open(const char* path, int flags) override;
    int adopt(int fd, const char* path) override;
    int close(int fd) override { return m_base.close(fd); }
    std::int64_t seek(int fd, std::int64_t offset, int whence) override { return m_base.seek(fd, offset, whence); }
    ssize_t read(int fd, void* buf, std::size_t len) override { return countRead(m_base.read(fd, buf, len)); }
    ssize_t write(int fd, const void* buf, std::size_t len) override { return countWrite(m_base.write(fd, buf, len)); }
    ssize_t pread(int fd, void* buf, std::size_t len, std::uint64_t offset) override {
        return countRead(m_base.pread(fd, buf, len, offset));
    }
    ssize_t pwrite(int fd, const void* buf, std::size_t len, std::uint64_t offset) override {
        return countWrite(m_base.pwrite(fd, buf, len, offset));
    }
    ssize_t zeroRange(int fd, std::uint64_t offset, std::size_t len) override {
        return countWritten(m_base.zeroRange(fd, offset, len), zeroCalls, bytesZeroed);
    }
    int ioctl(int fd, std::uint64_t request, void* arg) override {
        if (request == platform::SCIOCCOMMAND && !onlyReads(*static_cast<const platform::scsireq_t*>(arg)))
            markWritten();
        return m_base.ioctl(fd, request, arg);
    }
    int getSize(int fd, std::uint64_t& size, std::uint32_t& blockSize) override {
        return m_base.getSize(fd, size, blockSize);
    }
    int flush(int fd) override { return m_base.flush(fd); }

private:
    ssize_t countWrite(ssize_t moved) { return countWritten(moved, writeCalls, bytesWritten); }
    ssize_t countWritten(ssize_t moved, std::uint64_t& calls, std::uint64_t& bytes) {
        ++calls;
        if (moved > 0) {
            bytes += static_cast<std::uint64_t>(moved);
            lastWrite = std::chrono::steady_clock::now();
            markWritten();
        }
        return moved;
    }
    // Whether a pass-through request is one of the standard commands that only read (a vendor
    // command counts as one that may write).
    static bool onlyReads(const platform::scsireq_t& request);
    ssize_t countRead(ssize_t moved) {
        ++readCalls;
        if (moved > 0) bytesRead += static_cast<std::uint64_t>(moved);
        return moved;
    }
    platform::DeviceNodes& m_base;
};

// The system's tools of a machine, passed on; the erase step marks the medium as written (it
// changes the partition's type).
class MarkingTools final : public platform::SystemTools {
public:
    explicit MarkingTools(platform::SystemTools& base) : m_base(base) {}
    int eraseVolumeAsFat32(const std::string& partitionNode, const std::string& label) override {
        markWritten();
        return m_base.eraseVolumeAsFat32(partitionNode, label);
    }
    int rereadPartitionTable(const std::string& diskNode) override { return m_base.rereadPartitionTable(diskNode); }
    int repairFat32Volume(const std::string& partitionNode) override {
        markWritten();
        return m_base.repairFat32Volume(partitionNode);
    }
    int formatFat32Volume(const std::string& node, const std::string& label) override {
        markWritten();
        return m_base.formatFat32Volume(node, label);
    }

private:
    platform::SystemTools& m_base;
};

// A machine that is base with counted device nodes.
class CountingMachine final : public platform::Machine {
public:
    explicit CountingMachine(platform::Machine& base)
        : m_base(base), m_nodes(base.nodes()), m_tools(base.systemTools()) {}
    const char* backendName() const override { return m_base.backendName(); }
    platform::DeviceNodes& nodes() override { return m_nodes; }
    platform::BlockTopology& topology() override { return m_base.topology(); }
    platform::UserClients& userClients() override { return m_base.userClients(); }
    platform::HelperLauncher& helperLauncher() override { return m_base.helperLauncher(); }
    platform::Drivers& drivers() override { return m_base.drivers(); }
    platform::DiskArbitration& diskArbitration() override { return m_base.diskArbitration(); }
    platform::SystemTools& systemTools() override { return m_tools; }
    platform::HostFiles& hostFiles() override { return m_base.hostFiles(); }
    platform::NetworkInterfaces& network() override { return m_base.network(); }
    platform::DeviceTree& deviceTree() override { return m_base.deviceTree(); }
    const CountingNodes& counted() const { return m_nodes; }

private:
    platform::Machine& m_base;
    CountingNodes m_nodes;
    MarkingTools m_tools;
};

// The counting machine over base, installed for the object's lifetime.
class InstalledMachine {
public:
    explicit InstalledMachine(platform::Machine& base) : m_counting(base), m_scoped(m_counting) {}
    const CountingNodes& counted() const { return m_counting.counted(); }

private:
    CountingMachine m_counting;
    platform::ScopedMachine m_scoped;
};

// A whole disk to write: with backend "sim" a simulated disk /dev/sdb over the image at path
// (created sparse at exactly sizeBytes when missing; an existing one must have that size),
// with "linux" the device node at path on the real machine.
class Target {
public:
    Target(const std::string& backend, const std::string& path, std::uint64_t sizeBytes, std::uint32_t blockSize);
    ~Target();
    Target(const Target&) = delete;
    Target& operator=(const Target&) = delete;

    // The node the engine opens ("/dev/sdb" for an image).
    const std::string& node() const { return m_node; }
    // The bytes the medium holds.
    std::uint64_t bytes() const { return m_bytes; }
    const CountingNodes& counted() const { return m_installed->counted(); }
    platform::Machine& baseMachine() { return *m_base; }

    // The medium's size through the installed machine's nodes.
    static std::uint64_t deviceBytes(const std::string& path);
    // The size of a device node on the real machine.
    static std::uint64_t linuxDeviceBytes(const std::string& path);

private:
    std::unique_ptr<platform::Machine> m_base;
    std::unique_ptr<InstalledMachine> m_installed;
    std::string m_node;
    std::uint64_t m_bytes = 0;
    std::string m_volumes;  // the simulated volumes' folder made for the run, if any
};

// Pins the simulated disk's image to the inode the checks examined (TargetGuard.h): the
// simulated machine refuses anything else at spec.image. Throws when the checks found no file
// and one has appeared since.
void pinSimImage(platform::sim::DiskSpec& spec);

// A missing image is created sparse at exactly sizeBytes; an existing one must have that size
// (a volume already in it is formatted over). Throws std::runtime_error.
void prepareImage(const std::string& path, std::uint64_t sizeBytes);
// The size of an existing regular file; nullopt when there is none. Throws for a path that is
// not a regular file.
std::optional<std::uint64_t> imageSize(const std::string& path);

// fsync of the file or node at path; throws std::runtime_error.
void flushToMedium(const std::string& path);

// "written: B bytes in N write calls, Z bytes zeroed in M zero ranges, S s" and "read: B bytes in
// N read calls" of the device I/O counted since the start.
void printStats(const CountingNodes& counted, std::chrono::steady_clock::time_point started, bool synced);

} // namespace kivformat
