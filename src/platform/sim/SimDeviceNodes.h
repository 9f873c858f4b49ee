#pragma once
#include "platform/DeviceNodes.h"
#include "platform/sim/SimCore.h"

#include <memory>

namespace platform::sim {

// Device nodes of the simulated machine. Descriptors are real descriptors of the image files
// (so that they can cross a socket), recorded with their node's window and position.
class SimDeviceNodes final : public DeviceNodes {
public:
    explicit SimDeviceNodes(std::shared_ptr<SimCore> core) : m_core(std::move(core)) {}

    int open(const char* path, int flags) override;
    int adopt(int fd, const char* path) override;
    int close(int fd) override;
    std::int64_t seek(int fd, std::int64_t offset, int whence) override;
    ssize_t read(int fd, void* buf, std::size_t len) override;
    ssize_t write(int fd, const void* buf, std::size_t len) override;
    ssize_t pread(int fd, void* buf, std::size_t len, std::uint64_t offset) override;
    ssize_t pwrite(int fd, const void* buf, std::size_t len, std::uint64_t offset) override;
    // Logged as "zero"; see simZeroLocked.
    ssize_t zeroRange(int fd, std::uint64_t offset, std::size_t len) override;
    int ioctl(int fd, std::uint64_t request, void* arg) override;
    int getSize(int fd, std::uint64_t& bytes, std::uint32_t& blockSize) override;
    int flush(int fd) override;

    // The privileged helper's open: as open(), except that permission faults (EACCES, EPERM)
    // do not hold for it, as they would not for a helper running as root.
    int openAsHelper(const char* path, int flags);
    // The helper hands its descriptor over: remembers the flags it was opened with for the
    // adoption of the copy that crossed the socket, then closes it.
    void handOver(int fd);

private:
    int openImpl(const char* path, int flags, bool asHelper);
    int openPlain(const std::string& path, int flags);

    std::shared_ptr<SimCore> m_core;
};

} // namespace platform::sim
