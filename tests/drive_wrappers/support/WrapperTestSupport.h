#pragma once
// Shared by the wrappers' tests: the order in which a wrapper's signals arrive, and drive-layer
// objects whose actions raise (standing for a fault deep in the layer).
#include "drive/IOServiceException.h"
#include "drive/MSMedia.h"
#include "drive/MSVolume.h"
#include "platform/Machine.h"
#include "platform/support/ForwardingMachine.h"

#include <QObject>

#include <atomic>
#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

namespace wrappertest {

// The names of the signals it was told to follow, in the order they arrived.
class SignalLog {
public:
    template <typename Sender, typename Signal>
    void follow(Sender* sender, Signal signal, const std::string& name) {
        QObject::connect(sender, signal, [this, name] { names.push_back(name); });
    }
    std::vector<std::string> names;
};

[[noreturn]] inline void RaiseLayerFault() {
    throw HXB::IOServiceException("simulated fault", __FILE__, __func__, __LINE__);
}

// A medium (and a volume) whose every action raises the drive layer's exception.
class RaisingMedia final : public HXB::MSMedia {
public:
    using MSMedia::MSMedia;
    bool Mount() override { RaiseLayerFault(); }
    bool Unmount(bool) override { RaiseLayerFault(); }
    bool Unmount(double, bool) override { RaiseLayerFault(); }
    bool Eject() override { RaiseLayerFault(); }
    bool LockExclusive() override { RaiseLayerFault(); }
    bool UnlockExclusive() override { RaiseLayerFault(); }
};

class RaisingVolume final : public HXB::MSVolume {
public:
    using MSVolume::MSVolume;
    bool Mount(const char*) override { RaiseLayerFault(); }
    bool Mount(const HXB::MSURL&) override { RaiseLayerFault(); }
    bool Unmount(bool) override { RaiseLayerFault(); }
    bool Unmount(double, bool) override { RaiseLayerFault(); }
    bool RenameLabel(const char*) override { RaiseLayerFault(); }
    const char* GetMountedPath() override { RaiseLayerFault(); }
};

// A machine that is another machine but for one fault of its device nodes: while armed, the
// next read of a node raises std::system_error (EIO) instead of answering, as a failing device
// layer would. Writes, opens and closes go through, so that a command still ends cleanly.
class RaisingReadsMachine final : public platformtest::ForwardingMachine, private platform::DeviceNodes {
public:
    explicit RaisingReadsMachine(platform::Machine& inner) : ForwardingMachine(inner) {}

    void armNextRead() { m_armed = true; }
    bool raised() const { return m_raised; }

    platform::DeviceNodes& nodes() override { return *this; }

private:
    platform::DeviceNodes& inner() { return real().nodes(); }
    void raiseWhenArmed() {
        if (m_armed.exchange(false)) {
            m_raised = true;
            throw std::system_error(EIO, std::generic_category(), "simulated device fault");
        }
    }

    int open(const char* path, int flags) override { return inner().open(path, flags); }
    int adopt(int fd, const char* path) override { return inner().adopt(fd, path); }
    int close(int fd) override { return inner().close(fd); }
    std::int64_t seek(int fd, std::int64_t offset, int whence) override { return inner().seek(fd, offset, whence); }
    ssize_t read(int fd, void* buf, std::size_t len) override {
        raiseWhenArmed();
        return inner().read(fd, buf, len);
    }
    ssize_t write(int fd, const void* buf, std::size_t len) override { return inner().write(fd, buf, len); }
    ssize_t pread(int fd, void* buf, std::size_t len, std::uint64_t offset) override {
        raiseWhenArmed();
        return inner().pread(fd, buf, len, offset);
    }
    ssize_t pwrite(int fd, const void* buf, std::size_t len, std::uint64_t offset) override {
        return inner().pwrite(fd, buf, len, offset);
    }
    ssize_t zeroRange(int fd, std::uint64_t offset, std::size_t len) override {
        return inner().zeroRange(fd, offset, len);
    }
    int ioctl(int fd, std::uint64_t request, void* arg) override { return inner().ioctl(fd, request, arg); }
    int getSize(int fd, std::uint64_t& bytes, std::uint32_t& blockSize) override {
        return inner().getSize(fd, bytes, blockSize);
    }
    int flush(int fd) override { return inner().flush(fd); }

    std::atomic<bool> m_armed{false};
    std::atomic<bool> m_raised{false};
};

}  // namespace wrappertest
