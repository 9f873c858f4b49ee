#include "Target.h"

#include "TargetGuard.h"

#include "backend/Backend.h"
#include "platform/sim/SimMachine.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace kivformat {

namespace {

// The real machine that answered a device's size, kept for the run's Target: one machine a run.
std::unique_ptr<platform::Machine> gLinuxMachine;

std::unique_ptr<platform::Machine> machineFor(const std::string& backend) {
    if (backend == "linux" && gLinuxMachine) return std::move(gLinuxMachine);
    return backend::makeMachine(backend);
}

} // namespace

Target::Target(const std::string& backend, const std::string& path, std::uint64_t sizeBytes,
               std::uint32_t blockSize)
    : m_base(machineFor(backend)) {
    auto* sim = dynamic_cast<platform::sim::SimMachine*>(m_base.get());
    if (sim) {
        // The simulated machine mounts the new volume on a folder it makes under its volumes
        // folder; on a memory file system that costs microseconds, on a disk's up to a
        // millisecond or two each for the folder and its removal. The folder is named here and
        // made by the first mount (a run that ends before leaves nothing); without /dev/shm the
        // machine's own temporary folder serves.
        struct stat shm {};
        if (::stat("/dev/shm", &shm) == 0 && S_ISDIR(shm.st_mode)) {
            char name[96];
            std::snprintf(name, sizeof name, "/dev/shm/kivformat-volumes-%d-%016" PRIx64, static_cast<int>(::getpid()),
                          (std::uint64_t{std::random_device{}()} << 32) | std::random_device{}());
            m_volumes = name;
            sim->diskArbitration().setVolumesFolder(m_volumes);
        }
        prepareImage(path, sizeBytes);
        platform::sim::DiskSpec spec;
        spec.name = "sdb";
        spec.image = path;
        pinSimImage(spec);
        spec.sizeBytes = sizeBytes;
        spec.blockSize = blockSize;
        sim->addDisk(spec);
        m_node = "/dev/sdb";
    } else {
        m_node = path;
    }
    m_installed = std::make_unique<InstalledMachine>(*m_base);
    m_bytes = sim ? sizeBytes : deviceBytes(path);
}

Target::~Target() {
    // The machine first: it may still hold the volumes it mounted there.
    m_installed.reset();
    m_base.reset();
    if (!m_volumes.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(m_volumes, ec);
    }
}

int CountingNodes::open(const char* path, int flags) {
    const bool pinned = guardedTarget().kind != GuardedTarget::Kind::None;
    const int fd = m_base.open(path, pinned ? flags | kGuardedOpenFlags : flags);
    if (fd < 0 || isGuardedTarget(fd, path)) return fd;
    const int err = errno;
    m_base.close(fd);
    errno = err;
    return -1;
}

int CountingNodes::adopt(int fd, const char* path) {
    if (!isGuardedTarget(fd, path)) return -1;  // left to the caller to close, as any refused adoption
    return m_base.adopt(fd, path);
}

bool CountingNodes::onlyReads(const platform::scsireq_t& request) {
    if (request.flags == platform::SCCMD_WRITE || request.cmdlen == 0) return false;
    switch (request.cmd[0]) {
    case 0x00:  // TEST UNIT READY
    case 0x03:  // REQUEST SENSE
    case 0x08:  // READ(6)
    case 0x12:  // INQUIRY
    case 0x1A:  // MODE SENSE(6)
    case 0x25:  // READ CAPACITY(10)
    case 0x28:  // READ(10)
    case 0x5A:  // MODE SENSE(10)
    case 0x88:  // READ(16)
    case 0x9E:  // SERVICE ACTION IN(16): READ CAPACITY(16)
    case 0xA8:  // READ(12)
        return true;
    default:
        return false;
    }
}

std::uint64_t Target::deviceBytes(const std::string& path) {
    const bool pinned = guardedTarget().kind != GuardedTarget::Kind::None;
    int fd = platform::nodes().open(path.c_str(), O_RDONLY | O_CLOEXEC | (pinned ? kGuardedOpenFlags : 0));
    if (fd >= 0 && !isGuardedTarget(fd, path.c_str())) {
        const int err = errno;
        platform::nodes().close(fd);
        errno = err;
        fd = -1;
    }
    if (fd < 0) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
    std::uint64_t bytes = 0;
    std::uint32_t blockSize = 0;
    const int rc = platform::nodes().getSize(fd, bytes, blockSize);
    const int err = errno;
    platform::nodes().close(fd);
    if (rc != 0) throw std::runtime_error("cannot read the size of " + path + ": " + std::strerror(err));
    return bytes;
}

std::uint64_t Target::linuxDeviceBytes(const std::string& path) {
    if (!gLinuxMachine) gLinuxMachine = backend::makeMachine("linux");
    platform::ScopedMachine scoped(*gLinuxMachine);
    return deviceBytes(path);
}

std::optional<std::uint64_t> imageSize(const std::string& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    if (!S_ISREG(st.st_mode))
        throw std::runtime_error(path + " is not a regular file (use --backend=linux for a device)");
    return static_cast<std::uint64_t>(st.st_size);
}

void pinSimImage(platform::sim::DiskSpec& spec) {
    const GuardedTarget& g = guardedTarget();
    if (g.kind == GuardedTarget::Kind::NewImage && g.path == spec.image)
        throw std::runtime_error(spec.image + " appeared after it was examined: nothing was written");
    if (g.kind != GuardedTarget::Kind::Image || g.path != spec.image) return;
    spec.imageDev = static_cast<std::uint64_t>(g.dev);
    spec.imageIno = static_cast<std::uint64_t>(g.ino);
}

void prepareImage(const std::string& path, std::uint64_t sizeBytes) {
    if (const auto size = imageSize(path)) {
        const GuardedTarget& g = guardedTarget();
        if (g.kind == GuardedTarget::Kind::NewImage && g.path == path)
            throw std::runtime_error(path + " appeared after it was examined: nothing was written");
        if (*size != sizeBytes)
            throw std::runtime_error(path + " exists with " + std::to_string(*size) + " bytes, not " +
                                     std::to_string(sizeBytes) + "; remove it or give its size");
        return;
    }
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("cannot create " + path + ": " + std::strerror(errno));
    // From here the image is this run's: it goes again unless the run succeeds.
    struct stat made{};
    if (::fstat(fd, &made) != 0) {
        const int err = errno;
        ::close(fd);
        throw std::runtime_error("cannot examine " + path + ": " + std::strerror(err));
    }
    imageCreated(path, made.st_dev, made.st_ino);
    pinImage(fd);
    if (::ftruncate(fd, static_cast<off_t>(sizeBytes)) != 0) {
        const int err = errno;
        ::close(fd);
        throw std::runtime_error("cannot size " + path + ": " + std::strerror(err));
    }
    ::close(fd);
}

void flushToMedium(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | kGuardedOpenFlags);
    if (fd >= 0 && !isGuardedTarget(fd, path.c_str())) {
        const int err = errno;
        ::close(fd);
        errno = err;
        fd = -1;
    }
    if (fd < 0 || ::fsync(fd) != 0) {
        const int err = errno;
        if (fd >= 0) ::close(fd);
        throw std::runtime_error("cannot flush " + path + ": " + std::strerror(err));
    }
    ::close(fd);
}

void printStats(const CountingNodes& counted, std::chrono::steady_clock::time_point started, bool synced) {
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("written: %" PRIu64 " bytes in %" PRIu64 " write calls, %" PRIu64 " bytes zeroed in %" PRIu64
                " zero ranges, %.3f s%s\n",
                counted.bytesWritten, counted.writeCalls, counted.bytesZeroed, counted.zeroCalls, seconds,
                synced ? " (with fsync)" : "");
    std::printf("read: %" PRIu64 " bytes in %" PRIu64 " read calls\n", counted.bytesRead, counted.readCalls);
}

} // namespace kivformat
