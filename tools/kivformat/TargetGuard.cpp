#include "TargetGuard.h"

#include "Arguments.h"

#include "helper/MakerDevicePolicy.h"
#include "platform/linux/LinuxMachine.h"
#include "platform/linux/LinuxTopology.h"

#include <blkid/blkid.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

namespace kivformat {

namespace {

namespace fs = std::filesystem;

// The volumes this tool writes, as libblkid names them.
constexpr std::array<const char*, 4> kOwnTypes = {"vfat", "exfat", "udf", "hfsplus"};

[[noreturn]] void refuse(const std::string& text) { throw ArgumentError(text); }

// What the checks examined; see guardedTarget().
GuardedTarget gGuarded;

std::string kindOf(mode_t mode) {
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISLNK(mode)) return "a symbolic link";
    return "a regular file";
}

class Fd {
public:
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd() {
        if (m_fd >= 0) ::close(m_fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

using Probe = std::unique_ptr<blkid_struct_probe, void (*)(blkid_probe)>;

Probe newProbe(int fd, std::uint64_t offset, std::uint64_t size) {
    Probe probe(blkid_new_probe(), blkid_free_probe);
    if (!probe || blkid_probe_set_device(probe.get(), fd, static_cast<blkid_loff_t>(offset),
                                         static_cast<blkid_loff_t>(size)) != 0)
        throw std::runtime_error("libblkid cannot read the target");
    return probe;
}

// The type of the file-system signature of [offset, offset + size) of fd: "" for none.
std::string signatureAt(int fd, std::uint64_t offset, std::uint64_t size) {
    Probe probe = newProbe(fd, offset, size);
    blkid_probe_enable_partitions(probe.get(), 0);
    blkid_probe_enable_superblocks(probe.get(), 1);
    blkid_probe_set_superblocks_flags(probe.get(), BLKID_SUBLKS_TYPE);
    const int rc = blkid_do_safeprobe(probe.get());
    if (rc == -2) return "several signatures";
    if (rc != 0) return {};
    const char* type = nullptr;
    if (blkid_probe_lookup_value(probe.get(), "TYPE", &type, nullptr) != 0 || !type) return "unknown";
    return type;
}

bool isOwnType(const std::string& type) {
    return std::find(kOwnTypes.begin(), kOwnTypes.end(), type) != kOwnTypes.end();
}

// Whether fd holds nothing but zero bytes; only the data of a sparse file is read.
bool allZero(int fd, std::uint64_t size) {
    std::vector<char> buffer(1 << 20);
    off_t at = 0;
    while (static_cast<std::uint64_t>(at) < size) {
        const off_t data = ::lseek(fd, at, SEEK_DATA);
        if (data < 0) return errno == ENXIO;  // no data after at: holes read as zeros
        const off_t hole = ::lseek(fd, data, SEEK_HOLE);
        for (off_t p = data; p < hole;) {
            const auto want = static_cast<std::size_t>(std::min<off_t>(hole - p, static_cast<off_t>(buffer.size())));
            const ssize_t n = ::pread(fd, buffer.data(), want, p);
            if (n <= 0) return false;
            if (std::any_of(buffer.begin(), buffer.begin() + n, [](char c) { return c != 0; })) return false;
            p += n;
        }
        at = hole;
    }
    return true;
}

// What an existing image holds that this tool does not write; empty when it holds only what
// the tool writes (see TargetGuard.h).
std::string foreignContent(int fd, std::uint64_t size) {
    if (size == 0) return {};
    // A sparse file with no data at all (a fresh image) holds only zeros: nothing to probe.
    if (::lseek(fd, 0, SEEK_DATA) < 0 && errno == ENXIO) return {};
    const std::string whole = signatureAt(fd, 0, size);
    if (!whole.empty()) return isOwnType(whole) ? std::string() : "a volume of type " + whole;

    Probe probe = newProbe(fd, 0, size);
    blkid_probe_enable_superblocks(probe.get(), 0);
    blkid_probe_enable_partitions(probe.get(), 1);
    if (blkid_partlist list = blkid_probe_get_partitions(probe.get())) {
        for (int i = 0; i < blkid_partlist_numof_partitions(list); ++i) {
            blkid_partition part = blkid_partlist_get_partition(list, i);
            const blkid_loff_t start = blkid_partition_get_start(part);
            const blkid_loff_t sectors = blkid_partition_get_size(part);
            if (start < 0 || sectors <= 0) continue;
            const std::string type = signatureAt(fd, static_cast<std::uint64_t>(start) * 512,
                                                  static_cast<std::uint64_t>(sectors) * 512);
            if (!type.empty() && !isOwnType(type))
                return "a volume of type " + type + " in partition " +
                       std::to_string(blkid_partition_get_partno(part));
        }
        return {};
    }
    return allZero(fd, size) ? std::string() : "data that is no volume this tool writes";
}

// Where the block device node (device number rdev) and its partitions are mounted, as
// "/mnt/a (/dev/sdb1)"; empty when nowhere.
std::vector<std::string> mountsOf(const std::string& node, dev_t rdev) {
    platform::linuxhost::LinuxTopology topology{platform::linuxhost::LinuxPaths{}};
    std::vector<std::pair<std::string, dev_t>> devices{{node, rdev}};
    for (const std::string& part : topology.partitions(node)) {
        struct stat p{};
        if (::stat(part.c_str(), &p) == 0) devices.emplace_back(part, p.st_rdev);
    }
    std::vector<std::string> out;
    const auto table = topology.mounts();
    if (!table) return out;
    for (const platform::MountEntry& m : *table)
        for (const auto& [name, number] : devices)
            if (m.devMajor == major(number) && m.devMinor == minor(number))
                out.push_back(m.mountPoint + " (" + name + ")");
    return out;
}

std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const std::string& item : items) out += (out.empty() ? "" : ", ") + item;
    return out;
}

// The whole text of a sysfs attribute without its one closing newline (a file name in it may
// hold newlines of its own); nullopt when it cannot be read. Plain reads, since an attribute of
// a device going away answers ENODEV, which a stream would raise as an exception: another
// loop device detached while the tool looks is simply not a user of the target.
std::optional<std::string> sysfsText(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd == -1) return std::nullopt;
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got == 0) break;
        if (got == -1 && errno == EINTR) continue;
        if (got == -1) {
            ::close(fd);
            return std::nullopt;
        }
        text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// "/dev/loop4" and, where it or its partitions are mounted, ", mounted on /mnt/a (/dev/loop4)".
std::string describeUser(const std::string& name) {
    const std::string node = "/dev/" + name;
    struct stat device{};
    if (::stat(node.c_str(), &device) != 0 || !S_ISBLK(device.st_mode)) return node;
    const std::vector<std::string> mounted = mountsOf(node, device.st_rdev);
    return node + (mounted.empty() ? std::string() : ", mounted on " + joined(mounted));
}

// An attached loop device and its backing file as the device itself tells it: the inode's
// file system and number, and its device number when it is a block device (0 for a file).
struct LoopBacking {
    std::string name;  // "loop4"
    dev_t dev = 0;
    ino_t ino = 0;
    dev_t rdev = 0;
};

// A device number as the loop driver reports it (the kernel's 32-bit encoding).
dev_t loopDeviceNumber(std::uint64_t encoded) {
    return makedev(static_cast<unsigned>((encoded >> 8) & 0xfff),
                   static_cast<unsigned>((encoded & 0xff) | ((encoded >> 12) & 0xfff00)));
}

// The attached loop devices, each asked for its backing file (LOOP_GET_STATUS64), which holds
// when the file's name no longer does: a deleted and relinked image, a loop device stacked
// through a device node since removed ("... (deleted)" in sysfs). A device that cannot be
// opened (no permission) is judged by the file its sysfs backing_file names, as far as that
// name still leads to it.
std::vector<LoopBacking> attachedLoops() {
    std::vector<LoopBacking> out;
    std::error_code ec;
    for (const fs::directory_entry& entry : fs::directory_iterator("/sys/block", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("loop", 0) != 0 || !fs::exists(entry.path() / "loop", ec)) continue;  // not attached
        LoopBacking loop{name};
        bool asked = false;
        // O_NONBLOCK: no medium is waited for; a read-only open changes nothing of the device.
        const Fd fd(::open(("/dev/" + name).c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
        struct loop_info64 info{};
        if (fd.get() >= 0 && ::ioctl(fd.get(), LOOP_GET_STATUS64, &info) == 0) {
            loop.dev = loopDeviceNumber(info.lo_device);
            loop.ino = static_cast<ino_t>(info.lo_inode);
            loop.rdev = loopDeviceNumber(info.lo_rdevice);
            asked = true;
        }
        if (!asked) {
            const std::optional<std::string> backing = sysfsText(entry.path() / "loop" / "backing_file");
            struct stat b{};
            if (!backing || backing->empty() || ::stat(backing->c_str(), &b) != 0) continue;
            loop.dev = b.st_dev;
            loop.ino = b.st_ino;
            loop.rdev = S_ISBLK(b.st_mode) ? b.st_rdev : 0;
        }
        out.push_back(loop);
    }
    std::sort(out.begin(), out.end(), [](const LoopBacking& a, const LoopBacking& b) { return a.name < b.name; });
    return out;
}

// The loop device whose backing file is the inode st, with its mount points; empty when none.
std::string loopBackedBy(const struct stat& st) {
    for (const LoopBacking& loop : attachedLoops())
        if (loop.rdev == 0 && loop.dev == st.st_dev && loop.ino == st.st_ino) return describeUser(loop.name);
    return {};
}

// The device number in a sysfs block directory's "dev" ("8:17"); nullopt when unreadable.
std::optional<dev_t> sysfsDeviceNumber(const fs::path& dir) {
    const std::optional<std::string> text = sysfsText(dir / "dev");
    if (!text) return std::nullopt;
    unsigned maj = 0, min = 0;
    if (std::sscanf(text->c_str(), "%u:%u", &maj, &min) != 2) return std::nullopt;
    return makedev(maj, min);
}

// A sysfs number attribute (a partition's "start" or "size", in 512-byte sectors).
std::optional<std::uint64_t> sysfsNumber(const fs::path& file) {
    const std::optional<std::string> text = sysfsText(file);
    if (!text || text->empty() || text->find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    return std::stoull(*text);
}

// What stacks on the block device rdev, and whatever else writes where it lies: the holders
// the kernel lists (device mapper, md) and the loop devices over it or over one of its
// partitions; for a partition, also those of its whole disk and of every partition of that
// disk that overlaps it, and their mounts (the flows unmount the target's own volume, never
// theirs). Each as "/dev/loop4 (on /dev/loop3p1), mounted on ..." or "a mount on /mnt/a (of
// /dev/loop3)"; empty when nothing does.
std::vector<std::string> usersOf(const std::string& node, dev_t rdev) {
    const fs::path sys = "/sys/dev/block/" + std::to_string(major(rdev)) + ":" + std::to_string(minor(rdev));
    std::error_code ec;
    struct Place {
        std::string node;
        fs::path dir;
        bool mounts;  // its mounts count (not the target's own: see guardDevice)
    };
    std::vector<Place> places{{node, sys, false}};
    for (const fs::directory_entry& entry : fs::directory_iterator(sys, ec))
        if (fs::exists(entry.path() / "partition", ec))
            places.push_back({"/dev/" + entry.path().filename().string(), entry.path(), false});
    if (fs::exists(sys / "partition", ec)) {
        // A partition: its disk, and the disk's partitions that share a sector with it.
        const fs::path self = fs::canonical(sys, ec);
        const fs::path disk = self.parent_path();
        const auto start = sysfsNumber(self / "start");
        const auto size = sysfsNumber(self / "size");
        if (!ec && fs::exists(disk / "dev", ec)) {
            places.push_back({"/dev/" + disk.filename().string(), disk, true});
            for (const fs::directory_entry& entry : fs::directory_iterator(disk, ec)) {
                const fs::path other = entry.path();
                if (other.filename() == self.filename() || !fs::exists(other / "partition", ec)) continue;
                const auto otherStart = sysfsNumber(other / "start");
                const auto otherSize = sysfsNumber(other / "size");
                const bool overlaps = !start || !size || !otherStart || !otherSize ||
                                      (*otherStart < *start + *size && *start < *otherStart + *otherSize);
                if (overlaps) places.push_back({"/dev/" + other.filename().string(), other, true});
            }
        }
    }
    const std::vector<LoopBacking> loops = attachedLoops();
    platform::linuxhost::LinuxTopology topology{platform::linuxhost::LinuxPaths{}};
    const auto table = topology.mounts();
    std::vector<std::string> out;
    for (const Place& place : places) {
        std::vector<std::string> held;
        for (const fs::directory_entry& holder : fs::directory_iterator(place.dir / "holders", ec))
            held.push_back(holder.path().filename().string());
        const std::optional<dev_t> number = sysfsDeviceNumber(place.dir);
        if (number)
            for (const LoopBacking& loop : loops)
                if (loop.rdev != 0 && loop.rdev == *number) held.push_back(loop.name);
        for (const std::string& name : held) {
            std::string text = describeUser(name);
            const std::size_t comma = text.find(", ");
            text.insert(comma == std::string::npos ? text.size() : comma, " (on " + place.node + ")");
            out.push_back(text);
        }
        if (place.mounts && number && table)
            for (const platform::MountEntry& m : *table)
                if (m.devMajor == major(*number) && m.devMinor == minor(*number))
                    out.push_back("a mount on " + m.mountPoint + " (of " + place.node + ")");
    }
    return out;
}

// "X is a symbolic link to T: name the ... itself", T as the link resolves.
[[noreturn]] void refuseLink(const std::string& path) {
    std::error_code ec;
    fs::path to = fs::canonical(path, ec);
    if (ec) to = fs::read_symlink(path, ec);
    struct stat st{};
    const bool device = ::stat(path.c_str(), &st) == 0 && S_ISBLK(st.st_mode);
    refuse(path + " is a symbolic link" + (to.empty() ? std::string() : " to " + to.string()) +
           (device ? ": name the device itself" : ": name the image itself"));
}

void refuseReadOnlyFile(const std::string& path) {
    if (::access(path.c_str(), W_OK) == 0) return;
    const int err = errno;
    if (err == EROFS) refuse(path + " is read-only: its file system is mounted read-only");
    if (err == EACCES || err == EPERM) refuse(path + " is read-only: you may not write to it");
}

void guardImage(const std::string& path, bool force, bool linuxBackend) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno != ENOENT) throw std::runtime_error("cannot examine " + path + ": " + std::strerror(errno));
        // Made new by the run, which pins what it made.
        gGuarded = GuardedTarget{GuardedTarget::Kind::NewImage, path, 0, 0, 0};
        return;
    }
    if (S_ISLNK(st.st_mode)) refuseLink(path);
    if (S_ISBLK(st.st_mode) && !linuxBackend) refuse(path + " is a block device: --backend=linux formats a device");
    if (!S_ISREG(st.st_mode)) refuse(path + " is " + kindOf(st.st_mode) + ", not an image file or a block device");

    if (const std::string loop = loopBackedBy(st); !loop.empty())
        refuse(path + " is the backing file of the loop device " + loop + ": detach it first");
    refuseReadOnlyFile(path);

    // Opened without following a link and without blocking; the same inode as examined.
    const Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat opened{};
    if (fd.get() < 0 || ::fstat(fd.get(), &opened) != 0)
        throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
    if (opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) refuse(path + " changed while it was examined");
    gGuarded = GuardedTarget{GuardedTarget::Kind::Image, path, opened.st_dev, opened.st_ino, 0};
    if (force) return;
    const std::string held = foreignContent(fd.get(), static_cast<std::uint64_t>(opened.st_size));
    if (!held.empty()) refuse(path + " holds " + held + ": --force formats it anyway");
}

void guardDevice(const std::string& node, bool force, std::uint32_t sectorSize, const struct stat& st) {
    helper::DeviceKind kind{};
    const bool maker = helper::MakerDevicePolicy().approve(node, st, kind) == 0;
    if (!maker) {
        if (!force) refuse(node + " is not the maker's card or drive: --force formats it anyway");
        // The flows would unmount it without a word; the user does that for a device of theirs.
        const std::vector<std::string> mounted = mountsOf(node, st.st_rdev);
        if (!mounted.empty()) refuse(node + " is mounted on " + joined(mounted) + ": unmount it first");
    }
    // Whatever stacks on it writes to it behind the format's back, the maker's devices too; the
    // flows unmount volumes, never such a device.
    if (const std::vector<std::string> users = usersOf(node, st.st_rdev); !users.empty())
        refuse(node + " is in use by " + joined(users) + ": stop using it first");

    // A read-only open of a block device does not block.
    const Fd fd(::open(node.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    struct stat opened{};
    if (fd.get() < 0 || ::fstat(fd.get(), &opened) != 0)
        throw std::runtime_error("cannot open " + node + ": " + std::strerror(errno));
    if (!S_ISBLK(opened.st_mode) || opened.st_rdev != st.st_rdev) refuse(node + " changed while it was examined");
    gGuarded = GuardedTarget{GuardedTarget::Kind::Device, node, opened.st_dev, opened.st_ino, opened.st_rdev};
    int readOnly = 0;
    if (::ioctl(fd.get(), BLKROGET, &readOnly) == 0 && readOnly != 0)
        refuse(node + " is read-only: the device refuses writes");
    int logical = 0;
    if (sectorSize != 0 && ::ioctl(fd.get(), BLKSSZGET, &logical) == 0 && logical > 0 &&
        static_cast<std::uint32_t>(logical) != sectorSize)
        refuse(node + " has sectors of " + std::to_string(logical) + " bytes: a volume of " +
               std::to_string(sectorSize) + "-byte sectors on it could not be read");
}

} // namespace

void guardTarget(const std::string& backend, const std::string& path, bool force, std::uint32_t sectorSize) {
    gGuarded = GuardedTarget{};
    const bool linuxBackend = backend == "linux";
    struct stat st{};
    // A link is never followed, to an image or to a device: the user names what is written.
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) refuseLink(path);
    if (linuxBackend && ::stat(path.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) {
        guardDevice(path, force, sectorSize, st);
        return;
    }
    if (linuxBackend && ::lstat(path.c_str(), &st) != 0)
        throw std::runtime_error("cannot examine " + path + ": " + std::strerror(errno));
    guardImage(path, force, linuxBackend);
}

const GuardedTarget& guardedTarget() { return gGuarded; }

void pinImage(int fd) {
    struct stat st{};
    if (gGuarded.kind != GuardedTarget::Kind::NewImage || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
    gGuarded.kind = GuardedTarget::Kind::Image;
    gGuarded.dev = st.st_dev;
    gGuarded.ino = st.st_ino;
}

bool isGuardedTarget(int fd, const char* path) {
    using Kind = GuardedTarget::Kind;
    if (gGuarded.kind == Kind::None) return true;
    struct stat st{};
    if (::fstat(fd, &st) != 0) return false;
    const bool named = path && gGuarded.path == path;
    bool same = true;
    switch (gGuarded.kind) {
    case Kind::None: break;
    case Kind::NewImage: same = !named && !S_ISREG(st.st_mode); break;
    case Kind::Image:
        same = S_ISREG(st.st_mode) ? st.st_dev == gGuarded.dev && st.st_ino == gGuarded.ino : !named;
        break;
    case Kind::Device: same = !named || (S_ISBLK(st.st_mode) && st.st_rdev == gGuarded.rdev); break;
    }
    if (same) return true;
    static bool told = false;
    if (!told)
        std::fprintf(stderr, "kivformat: %s was replaced after it was examined: nothing is written to what is there now\n",
                     gGuarded.path.c_str());
    told = true;
    errno = ESTALE;
    return false;
}

} // namespace kivformat
