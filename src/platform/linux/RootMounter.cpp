/*
 * Carries out mount, unmount and eject requests with direct system calls, and describes disks from
 * sysfs, the mount table and a probe of the block node. submit() queues a request for a single
 * worker thread, which resolves the name to a Node, runs the operation and passes the result to
 * the caller's answer; an empty result means success, a Dissenter says why not. Since one thread
 * runs the requests in order, the operations take no lock, and the mutex covers just the queue,
 * the thread's start and the stop flag. Mount state is read anew from the mount table, not
 * remembered between requests.
 */
#include "platform/linux/RootMounter.h"

#include "platform/linux/BlkidProbe.h"
#include "platform/linux/LinuxTopology.h"
#include "platform/linux/UdisksObjects.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <linux/cdrom.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <syslog.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::linuxhost {

namespace fs = std::filesystem;

namespace {

constexpr int kCapSysAdmin = 21;                   // capability number (linux/capability.h)
constexpr mode_t kMountRootMode = 0700;
constexpr mode_t kMountRootParentMode = 0755;
constexpr mode_t kMountPointMode = 0700;
constexpr int kMountPointAttempts = 100;          // " 1" ... " 99" after the plain name
constexpr std::size_t kMountPointNameBytes = 200;  // well inside NAME_MAX

std::string errnoText(int err) { return std::strerror(err); }

// An empty file gives nullopt, but a file whose first line is blank gives an empty string.
std::optional<std::string> readLine(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    if (!in || !std::getline(in, line)) return std::nullopt;
    return line;
}

std::optional<unsigned long> readUnsigned(const fs::path& file) {
    const auto text = readLine(file);
    if (!text || text->empty()) return std::nullopt;
    try {
        std::size_t used = 0;
        const unsigned long v = std::stoul(*text, &used, 10);
        // The number must fill the line: "12" gives 12, "12a" gives nullopt. Text without a
        // number, or one too large, makes stoul throw and ends in nullopt as well.
        if (used != text->size()) return std::nullopt;
        return v;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Mount options that are flags of mount(2).
struct FlagOption {
    const char* name;
    unsigned long set;
    // Bits removed before set is added, so of two opposite options the later one wins.
    unsigned long clear;
};
// There is no entry for "suid" or "dev": mount() refuses both, so nothing in this table can clear
// the nosuid and nodev flags it starts from.
constexpr FlagOption kFlagOptions[] = {
    {"ro", MS_RDONLY, 0},
    {"rw", 0, MS_RDONLY},
    {"noexec", MS_NOEXEC, 0},
    {"exec", 0, MS_NOEXEC},
    {"sync", MS_SYNCHRONOUS, 0},
    {"dirsync", MS_DIRSYNC, 0},
    {"noatime", MS_NOATIME, 0},
    {"nodiratime", MS_NODIRATIME, 0},
    {"relatime", MS_RELATIME, 0},
    {"strictatime", MS_STRICTATIME, 0},
    {"nosuid", MS_NOSUID, 0},
    {"nodev", MS_NODEV, 0},
};

// A label as the name of a folder: no slashes or control characters, no "." or "..".
std::string folderName(const std::string& label, const std::string& fallback) {
    std::string name;
    for (char c : label) {
        // As a signed char, a UTF-8 byte above 0x7F would be negative, pass the test for control
        // characters and turn into an underscore.
        const auto u = static_cast<unsigned char>(c);
        name += (c == '/' || u < 0x20 || u == 0x7F) ? '_' : c;
    }
    const auto first = name.find_first_not_of(' ');
    // Only outer spaces are trimmed: " A/B " becomes "A_B", and a label of spaces becomes empty
    // and takes the fallback.
    name = first == std::string::npos ? std::string() : name.substr(first, name.find_last_not_of(' ') - first + 1);
    // makeMountPoint() may add up to three bytes, such as " 99", which still leaves the name under
    // the limit of 255.
    if (name.size() > kMountPointNameBytes) name.resize(kMountPointNameBytes);
    if (name.empty() || name == "." || name == "..") return fallback;
    return name;
}

// A folder that exists as a real folder (no symlink) owned by this process's user.
bool isOwnFolder(const std::string& path) {
    // lstat looks at the path itself; stat would follow a symlink and report the folder it points
    // to.
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

// Dissenter of a failed mount(2) or umount2(2).
Dissenter systemDissenter(int err, const std::string& what) {
    std::uint32_t status = kDiskStatusError;
    if (err == EBUSY)
        status = kDiskStatusBusy;
    else if (err == EPERM || err == EACCES)
        status = kDiskStatusNotPermitted;
    return Dissenter{status, what + ": " + errnoText(err)};
}

} // namespace

struct RootMounter::Node {
    std::string name;     // "loop0p1"
    std::string path;     // "<devRoot>/loop0p1"
    fs::path sysDir;      // its canonical folder in sysfs
    std::string disk;     // the whole disk's name (its own for a whole disk)
    std::optional<unsigned long> partitionNumber;  // set for a partition
    std::string devNumber;  // "7:1"
};

const std::vector<std::string>& RootMounter::defaultMountableTypes() {
    static const std::vector<std::string> types{"vfat", "exfat", "udf"};
    return types;
}

RootMounter::RootMounter(LinuxPaths paths, std::vector<std::string> mountableTypes)
    : m_paths(std::move(paths)), m_mountableTypes(std::move(mountableTypes)) {}

RootMounter::~RootMounter() {
    {
        // The flag is set under the mutex so that the worker cannot miss the wake-up between
        // testing its condition and going to sleep. The join then waits for a task that is already
        // running.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_cv.notify_all();
    if (m_thread.joinable()) m_thread.join();
}

bool RootMounter::privileged() {
    // Root passes at once; another user needs the CAP_SYS_ADMIN bit in the effective set.
    if (::geteuid() == 0) return true;
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("CapEff:", 0) != 0) continue;
        try {
            // The seven characters of "CapEff:" are skipped and the rest is read as hexadecimal. A
            // value of 0000000000200000 has bit 21 set and answers true.
            const unsigned long long caps = std::stoull(line.substr(7), nullptr, 16);
            return ((caps >> kCapSysAdmin) & 1ULL) != 0;
        } catch (const std::exception&) {
            return false;
        }
    }
    return false;
}

std::optional<RootMounter::Node> RootMounter::nodeOf(const std::string& bsdName) const {
    const std::string name = DiskArbitration::bsdNameOf(bsdName);
    // The name becomes a path component under sysfs and the device folder, so anything that could
    // lead out of those folders is refused.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return std::nullopt;
    std::error_code ec;
    // The entry in class/block is a symlink. Resolving it gives the device's real folder, which is
    // needed below because a partition's parent folder names its disk.
    const fs::path dir = fs::canonical(fs::path(m_paths.sysfs) / "class" / "block" / name, ec);
    if (ec) return std::nullopt;
    Node n;
    n.name = name;
    n.path = m_paths.devRoot + "/" + name;
    n.sysDir = dir;
    // Without a readable number the field stays empty, and mountPointsOf() then reports no mounts
    // for the node.
    n.devNumber = readLine(dir / "dev").value_or("");
    n.partitionNumber = readUnsigned(dir / "partition");
    // For a folder ending in loop0/loop0p1 the disk is loop0; a node without a partition number is
    // its own disk.
    n.disk = n.partitionNumber ? dir.parent_path().filename().string() : name;
    return n;
}

// The disk and its partitions in number order.
std::vector<RootMounter::Node> RootMounter::nodesOfDisk(const Node& node) const {
    std::vector<Node> out;
    // Starting from a partition gives the same list as starting from its disk. The disk comes
    // first, which mount() relies on.
    const auto disk = node.partitionNumber ? nodeOf(node.disk) : std::optional<Node>(node);
    if (!disk) return out;
    out.push_back(*disk);
    std::vector<Node> parts;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(disk->sysDir, ec)) {
        // The disk's folder also holds subfolders that are not partitions; only those with a
        // numeric "partition" file count.
        if (!readUnsigned(entry.path() / "partition")) continue;
        if (auto p = nodeOf(entry.path().filename().string())) parts.push_back(std::move(*p));
    }
    // Directory order is unspecified, and sorting by name would put loop0p10 before loop0p2.
    std::sort(parts.begin(), parts.end(),
              [](const Node& a, const Node& b) { return a.partitionNumber < b.partitionNumber; });
    out.insert(out.end(), parts.begin(), parts.end());
    return out;
}

namespace {

// Mount points of the device with number devNumber ("7:1"), in mount-table order; an
// unreadable table lists none.
std::vector<std::string> mountPointsOf(const std::string& mountinfo, const std::string& devNumber) {
    std::vector<std::string> out;
    if (devNumber.empty()) return out;
    std::ifstream in(mountinfo, std::ios::binary);
    if (!in) return out;
    std::ostringstream text;
    text << in.rdbuf();
    // Matching goes by device number, not by the source text in the table, so the name used for
    // mounting does not matter. A device mounted in several places gives several entries.
    for (const MountEntry& e : LinuxTopology::parseMountInfo(text.str()))
        if (std::to_string(e.devMajor) + ":" + std::to_string(e.devMinor) == devNumber) out.push_back(e.mountPoint);
    return out;
}

} // namespace

std::optional<DiskDescription> RootMounter::describe(const std::string& bsdName) const {
    const auto node = nodeOf(bsdName);
    if (!node) return std::nullopt;
    // The objects udisks2 would publish for the node (and its disk), so that both routes
    // describe a disk alike.
    UdisksObjects objects;
    UdisksInterfaces& block = objects[node->name];
    block[kUdisksBlock]["Device"] = "/dev/" + node->name;
    const BlockProbe probe = probeBlockNode(node->path);
    // A node the probe cannot identify gets no Id entries at all, rather than empty ones.
    if (!probe.type.empty()) {
        block[kUdisksBlock]["IdType"] = probe.type;
        block[kUdisksBlock]["IdUsage"] = probe.usage;
        block[kUdisksBlock]["IdLabel"] = probe.label;
    }
    // The file system interface is added even if nothing is mounted; its list of mount points is
    // then empty.
    if (probe.usage == "filesystem")
        block[kUdisksFilesystem]["MountPoints"] = mountPointsOf(m_paths.mountinfo, node->devNumber);
    if (node->partitionNumber) {
        auto& partition = block[kUdisksPartition];
        // This is the key under which the disk's own object is added below, so the partition
        // refers to an entry in the same set.
        partition["Table"] = node->disk;
        partition["Number"] = static_cast<std::uint64_t>(*node->partitionNumber);
        if (!probe.entryType.empty()) partition["Type"] = probe.entryType;
        if (!probe.entryName.empty()) partition["Name"] = probe.entryName;
        UdisksInterfaces& disk = objects[node->disk];
        disk[kUdisksBlock]["Device"] = "/dev/" + node->disk;
        // A partition's probe tells which kind of table it lies in, so the disk's table type is
        // filled in without probing the disk. A whole disk uses its own tableType instead.
        if (!probe.entryScheme.empty()) disk[kUdisksPartitionTable]["Type"] = probe.entryScheme;
    } else if (!probe.tableType.empty()) {
        block[kUdisksPartitionTable]["Type"] = probe.tableType;
    }
    return describeUdisksBlock(objects, node->name, m_paths);
}

std::vector<std::string> RootMounter::presentDisks() const {
    std::vector<std::string> names;
    std::error_code ec;
    // This folder lists partitions next to whole disks, so both are returned. If it cannot be
    // opened, the result is empty.
    for (const auto& entry : fs::directory_iterator(fs::path(m_paths.sysfs) / "class" / "block", ec))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::optional<std::string> RootMounter::nodePath(const std::string& bsdName) const {
    const auto node = nodeOf(bsdName);
    if (!node) return std::nullopt;
    return node->path;
}

void RootMounter::submit(const DiskRequest& request, DiskAnswer answer) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The worker starts with the first request. Testing and starting under the lock keeps two
        // callers from each starting a thread.
        if (!m_thread.joinable()) m_thread = std::thread([this] { run(); });
        // The task holds its own copy of the request, as it runs after submit() has returned. The
        // answer is called on the worker thread without the mutex held, so it may submit again; an
        // empty answer is skipped.
        m_tasks.push_back([this, request, answer = std::move(answer)] {
            auto d = perform(request);
            if (answer) answer(std::move(d));
        });
    }
    m_cv.notify_all();
}

void RootMounter::run() {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_cv.wait(lock, [this] { return m_stopping || !m_tasks.empty(); });
            // Stopping is tested before the queue, so tasks still waiting at destruction are
            // dropped and their answers are not called.
            if (m_stopping) return;
            task = std::move(m_tasks.front());
            m_tasks.pop_front();
        }
        // Run outside the lock, so a slow mount does not hold up callers of submit().
        task();
    }
}

std::optional<Dissenter> RootMounter::perform(const DiskRequest& request) {
    // The name is resolved when the request runs, not when it is queued, so a disk that went in
    // between answers not found.
    const auto node = nodeOf(request.bsdName);
    if (!node) return Dissenter{kDiskStatusNotFound, "no disk \"" + request.bsdName + "\""};
    switch (request.op) {
    case DiskOp::Unmount: return unmount(*node, request.options);
    case DiskOp::Mount: return mount(*node, request.options, request.arguments);
    case DiskOp::Eject: return eject(*node);
    case DiskOp::Rename:
        return Dissenter{kDiskStatusUnsupported, node->name + ": volumes are renamed only through udisks2"};
    case DiskOp::Claim: break;
    }
    return Dissenter{kDiskStatusUnsupported, std::string("unsupported request")};
}

std::optional<Dissenter> RootMounter::unmount(const Node& node, std::uint32_t options) {
    const bool whole = (options & kDiskUnmountOptionWhole) != 0;
    std::vector<std::string> points;
    // With the whole option, the disk and all its partitions are covered even if the request names
    // one partition.
    for (const Node& n : whole ? nodesOfDisk(node) : std::vector<Node>{node}) {
        const auto mounted = mountPointsOf(m_paths.mountinfo, n.devNumber);
        points.insert(points.end(), mounted.begin(), mounted.end());
    }
    if (points.empty()) return Dissenter{kDiskStatusNotMounted, node.name + " is not mounted"};
    // Later mounts first: one may sit on a folder of an earlier one.
    std::reverse(points.begin(), points.end());
    const int flags = (options & kDiskUnmountOptionForce) != 0 ? MNT_FORCE : 0;
    std::optional<Dissenter> first;
    for (const std::string& point : points) {
        if (::umount2(point.c_str(), flags) != 0) {
            // Saved at once, because building the message may change errno.
            const int err = errno;
            if (err == EINVAL || err == ENOENT) continue;  // gone meanwhile
            // Only the first failure is reported, but the remaining mount points are still tried.
            // If every one was gone meanwhile, the request counts as done.
            if (!first) first = systemDissenter(err, "umount " + point);
            continue;
        }
        // Only folders placed directly in the mount root are removed. If another mount still uses
        // the folder, rmdir fails and it stays.
        if (isOwnMountPoint(point)) (void)::rmdir(point.c_str());
    }
    return first;
}

std::optional<Dissenter> RootMounter::mount(const Node& node, std::uint32_t options,
                                            const std::vector<std::string>& arguments) {
    // These two flags hold for every mount made here. With the arguments "ro", "noexec" and
    // "umask=022", read-only and noexec are added to the flags and data becomes "umask=022".
    unsigned long flags = MS_NOSUID | MS_NODEV;
    std::string data;
    bool modeAsked = false;  // "ro" or "rw" given: the caller's choice stands
    for (const std::string& a : arguments) {
        if (a == "ro" || a == "rw") modeAsked = true;
        if (a == "suid" || a == "dev") return Dissenter{kDiskStatusBadArgument, "mount option \"" + a + "\" is not allowed"};
        const auto f = std::find_if(std::begin(kFlagOptions), std::end(kFlagOptions),
                                    [&](const FlagOption& o) { return a == o.name; });
        if (f != std::end(kFlagOptions)) {
            // "ro" followed by "rw" ends up writable, because the second option clears the bit the
            // first one set.
            flags = (flags & ~f->clear) | f->set;
        } else if (!a.empty()) {
            // Options that are not flags are joined with commas and left to the file system driver
            // to accept or refuse.
            data += (data.empty() ? "" : ",") + a;
        }
    }

    std::vector<Node> targets;
    if ((options & kDiskMountOptionWhole) != 0) {
        auto nodes = nodesOfDisk(node);
        // The first entry is the disk itself. A disk without partitions has just that entry and
        // keeps it, since a file system may fill the whole disk.
        if (nodes.size() > 1) nodes.erase(nodes.begin());  // a disk with partitions: the partitions
        for (Node& n : nodes)
            if (probeBlockNode(n.path).usage == "filesystem") targets.push_back(std::move(n));
        if (targets.empty()) return Dissenter{kDiskStatusUnsupported, node.name + ": no volume to mount"};
    } else {
        targets.push_back(node);
    }
    std::optional<Dissenter> first;
    for (const Node& n : targets) {
        // One volume's failure does not stop the others; the first one is what the caller hears
        // about.
        auto d = mountOne(n, flags, data, !modeAsked);
        if (d && !first) first = std::move(d);
    }
    return first;
}

std::optional<Dissenter> RootMounter::mountOne(const Node& node, unsigned long flags, const std::string& data,
                                               bool readOnlyFallback) {
    // Counts as success, whatever flags the existing mount has.
    if (!mountPointsOf(m_paths.mountinfo, node.devNumber).empty()) return std::nullopt;  // mounted already
    const BlockProbe probe = probeBlockNode(node.path);
    if (probe.usage != "filesystem" || probe.type.empty())
        return Dissenter{kDiskStatusUnsupported, node.name + ": no file system"};
    // The type name compared here is also the one handed to mount(2), so an entry in the list must
    // be a name that both the probe and the kernel use.
    if (std::find(m_mountableTypes.begin(), m_mountableTypes.end(), probe.type) == m_mountableTypes.end())
        return Dissenter{kDiskStatusUnsupported, node.name + ": " + probe.type + " volumes are not mounted without udisks2"};

    std::optional<Dissenter> why;
    // A volume without a usable label gets its node name, such as loop0p1, as the folder name.
    const auto point = makeMountPoint(folderName(probe.label, node.name), why);
    if (!point) return why;
    const auto mountWith = [&](unsigned long f) {
        return ::mount(node.path.c_str(), point->c_str(), probe.type.c_str(), f, data.empty() ? nullptr : data.c_str());
    };
    int result = mountWith(flags);
    // These two errors are how the kernel refuses a writable mount of a read-only device. The
    // second try happens only if the caller gave neither "ro" nor "rw"; an explicit "rw" fails
    // instead of being quietly weakened.
    if (result != 0 && (errno == EACCES || errno == EROFS) && readOnlyFallback && (flags & MS_RDONLY) == 0) {
        const int refused = errno;
        result = mountWith(flags | MS_RDONLY);
        if (result == 0)
            ::syslog(LOG_WARNING, "%s: the kernel refuses to write this %s volume (%s); mounted read-only on %s",
                     node.path.c_str(), probe.type.c_str(), std::strerror(refused), point->c_str());
        else
            errno = refused;  // the refusal of the mount asked for says more
    }
    if (result != 0) {
        // Taken before rmdir, which may overwrite errno. The folder made for this mount is removed
        // so that a failure leaves nothing behind.
        const int err = errno;
        (void)::rmdir(point->c_str());
        // From mount(2), this error means the file system type is not known to the running kernel.
        if (err == ENODEV)
            return Dissenter{kDiskStatusUnsupported, node.name + ": this kernel cannot mount " + probe.type + " volumes"};
        return systemDissenter(err, "mount " + node.path + " on " + *point);
    }
    return std::nullopt;
}

std::optional<std::string> RootMounter::makeMountPoint(const std::string& wanted, std::optional<Dissenter>& why) {
    const fs::path root = fs::path(m_paths.mountRoot).lexically_normal();
    // A relative path or "/" itself is refused: mount points need an absolute folder of their own.
    if (!root.is_absolute() || !root.has_parent_path() || root == root.root_path()) {
        why = Dissenter{kDiskStatusError, "no folder for mount points (\"" + m_paths.mountRoot + "\")"};
        return std::nullopt;
    }
    // The folders above are made as the system makes such folders; the root itself is ours.
    fs::path at = root.root_path();
    // For a root of /run/a/b, the folders /run and /run/a are made with mode 0755 if missing, and
    // /run/a/b with 0700. Folders that exist keep the mode they have.
    for (const auto& part : root.relative_path()) {
        at /= part;
        if (::mkdir(at.c_str(), at == root ? kMountRootMode : kMountRootParentMode) != 0 && errno != EEXIST) {
            const int err = errno;
            why = Dissenter{kDiskStatusError, "cannot make " + at.string() + ": " + errnoText(err)};
            return std::nullopt;
        }
    }
    // mkdir reports EEXIST for a symlink, a file or another user's folder too, so what stands at
    // the root is checked before anything is made in it.
    if (!isOwnFolder(root.string())) {
        why = Dissenter{kDiskStatusError, root.string() + " is no folder of this user"};
        return std::nullopt;
    }
    // For the label DATA the names tried are "DATA", "DATA 1" and so on up to "DATA 99".
    for (int i = 0; i < kMountPointAttempts; ++i) {
        const fs::path point = root / (i == 0 ? wanted : wanted + " " + std::to_string(i));
        // mkdir either creates the folder or fails, so success means the name was free and no
        // separate test is needed.
        if (::mkdir(point.c_str(), kMountPointMode) == 0) return point.string();
        // Only a taken name is worth another number; other errors, such as a full disk, would meet
        // the next name as well.
        if (const int err = errno; err != EEXIST) {
            why = Dissenter{kDiskStatusError, "cannot make " + point.string() + ": " + errnoText(err)};
            return std::nullopt;
        }
        // An empty folder left behind (by a process that ended while a volume was mounted) is
        // taken again; a mount point in use or a folder with files refuses to go.
        if (::rmdir(point.c_str()) == 0 && ::mkdir(point.c_str(), kMountPointMode) == 0) return point.string();
    }
    why = Dissenter{kDiskStatusError, "no free mount point for \"" + wanted + "\" in " + root.string()};
    return std::nullopt;
}

bool RootMounter::isOwnMountPoint(const std::string& path) const {
    // A comparison of path text, true only for direct children: with the root /run/a, /run/a/DATA
    // matches and /run/a/DATA/x does not.
    return fs::path(path).lexically_normal().parent_path() == fs::path(m_paths.mountRoot).lexically_normal();
}

std::optional<Dissenter> RootMounter::eject(const Node& node) {
    // Ejecting affects the whole medium, so a mount on the disk or on a sibling partition blocks
    // the request even if it names a partition that is not mounted.
    for (const Node& n : nodesOfDisk(node))
        if (!mountPointsOf(m_paths.mountinfo, n.devNumber).empty())
            return Dissenter{kDiskStatusBusy, n.name + " is mounted"};
    const std::string disk = m_paths.devRoot + "/" + node.disk;
    // O_NONBLOCK lets an optical drive be opened even if it holds no disc.
    const int fd = ::open(disk.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        return systemDissenter(err, "open " + disk);
    }
    const int r = ::ioctl(fd, CDROMEJECT, 0);
    // Saved before close, which may change errno; it means something only if the ioctl failed.
    const int err = errno;
    ::close(fd);
    if (r == 0) return std::nullopt;
    // These errors mean the device does not know the eject command, unlike a drive that knows it
    // and failed.
    if (err == ENOTTY || err == EINVAL || err == ENOSYS)
        return Dissenter{kDiskStatusUnsupported, node.disk + " has no drive to eject"};
    return systemDissenter(err, "eject " + disk);
}

} // namespace platform::linuxhost
