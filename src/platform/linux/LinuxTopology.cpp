/*
 * Answers which disk, partition, SCSI generic node or mount belongs to a path or device number,
 * from sysfs, the mountinfo file and, where a mount's type is not enough, the device's own bytes.
 * Each node lookup first resolves to a canonical sysfs directory, and the answer is built back
 * from that directory's name under the device root. Mount queries run in two stages: the text is
 * parsed and matched to devices first, then entries are classified, which may open the device. No
 * result is kept between calls, so each answer reflects the system at that moment. Lookups that
 * answer an optional report failure as nullopt with the reason in errno.
 */
#include "platform/linux/LinuxTopology.h"

#include "platform/VolumeKind.h"

#include <algorithm>
#include <blkid/blkid.h>
#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <linux/fs.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <system_error>
#include <unistd.h>

namespace platform::linuxhost {

namespace fs = std::filesystem;

namespace {

// T has to be named at the call, since nothing in the int argument lets the compiler deduce it.
template <class T>
std::optional<T> failWith(int err) {
    errno = err;
    return std::nullopt;
}

std::optional<std::string> readFirstLine(const fs::path& file) {
    std::ifstream in(file);
    if (!in)
        return std::nullopt;
    std::string line;
    std::getline(in, line);
    // An empty file sets both the fail and the end-of-file bits, so it passes here and gives an
    // empty string. Callers that need a value test for that themselves.
    if (!in && !in.eof())
        return std::nullopt;
    return line;
}

// The kernel gives a "partition" attribute only to partitions, so its presence tells them from
// whole disks. An error while looking counts as absent.
bool isPartitionDir(const fs::path& dir) {
    std::error_code ec;
    return fs::is_regular_file(dir / "partition", ec);
}

std::optional<unsigned long> partitionNumber(const fs::path& dir) {
    auto text = readFirstLine(dir / "partition");
    if (!text || text->empty())
        return std::nullopt;
    try {
        std::size_t used = 0;
        unsigned long n = std::stoul(*text, &used, 10);
        // stoul stops at the first non-digit, so the length check is what turns down text like
        // "12x". Text without digits or beyond the range throws and ends as nullopt.
        return used == text->size() ? std::optional<unsigned long>(n) : std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Entries under dev/block and class/block are symlinks. Only the resolved path has a partition's
// directory inside its disk's, which the parent_path() calls further down rely on.
std::optional<fs::path> canonicalDir(const fs::path& p) {
    std::error_code ec;
    fs::path c = fs::canonical(p, ec);
    if (ec || !fs::is_directory(c, ec))
        return std::nullopt;
    return c;
}

// Partition directories of a disk directory, in partition-number order.
std::vector<std::pair<unsigned long, fs::path>> partitionDirs(const fs::path& diskDir) {
    std::vector<std::pair<unsigned long, fs::path>> parts;
    std::error_code ec;
    // With the error_code overloads a disk that vanishes during the walk throws nothing; the walk
    // ends and the partitions found so far are returned.
    for (fs::directory_iterator it(diskDir, ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->is_directory(ec) || !isPartitionDir(it->path()))
            continue;
        if (auto n = partitionNumber(it->path()))
            parts.emplace_back(*n, it->path());
    }
    // Directory order is unspecified. Sorting on the number also puts partition 2 before partition
    // 10, which sorting by name would not.
    std::sort(parts.begin(), parts.end());
    return parts;
}

bool hasOption(std::string_view options, std::string_view option) {
    std::size_t pos = 0;
    while (pos <= options.size()) {
        std::size_t comma = options.find(',', pos);
        if (comma == std::string_view::npos)
            comma = options.size();
        // Items are compared whole: in "rw,errors=remount-ro" the items are "rw" and
        // "errors=remount-ro", so "ro" is not found.
        if (options.substr(pos, comma - pos) == option)
            return true;
        pos = comma + 1;
    }
    return false;
}

// Runs of spaces yield no empty fields. The views point into line, so its text must outlive them.
std::vector<std::string_view> splitFields(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t pos = 0;
    while (pos < line.size()) {
        std::size_t space = line.find(' ', pos);
        if (space == std::string_view::npos)
            space = line.size();
        if (space > pos)
            fields.push_back(line.substr(pos, space - pos));
        pos = space + 1;
    }
    return fields;
}

bool parseDevNum(std::string_view text, std::uint32_t& major, std::uint32_t& minor) {
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 >= text.size())
        return false;
    auto parse = [](std::string_view digits, std::uint32_t& out) {
        std::uint64_t v = 0;
        for (char c : digits) {
            if (c < '0' || c > '9')
                return false;
            v = v * 10 + static_cast<std::uint64_t>(c - '0');
            // Checking after each digit keeps v within 32 bits before the next multiplication, so
            // the 64-bit sum cannot wrap however long the text is.
            if (v > 0xFFFFFFFFULL)
                return false;
        }
        out = static_cast<std::uint32_t>(v);
        return true;
    };
    // "8:1" gives 8 and 1. When the minor part fails, major has already been written, so the
    // outputs count only when the answer is true.
    return parse(text.substr(0, colon), major) && parse(text.substr(colon + 1), minor);
}

// Reads a device or image for the UDF identification; any failure reads as "not ours".
bool isEngineUdfDevice(const std::string& device) {
    // O_NONBLOCK keeps the open from waiting, for instance on a FIFO without a writer; the fstat
    // below then sorts out what was opened.
    const int fd = ::open(device.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    std::uint64_t size = 0;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0;
    // A block device reports no useful st_size, so its length comes from the ioctl; an image
    // file's comes from fstat. Other kinds of file are refused.
    if (ok && S_ISBLK(st.st_mode))
        ok = ::ioctl(fd, BLKGETSIZE64, &size) == 0;
    else if (ok && S_ISREG(st.st_mode))
        size = static_cast<std::uint64_t>(st.st_size);
    else
        ok = false;
    bool ours = false;
    if (ok) {
        // Delivers exactly len bytes or false. Short reads continue where they stopped, an
        // interrupted one is repeated, and reaching the end early is a failure. The offset check
        // comes first because off_t is signed.
        auto read = [fd](std::uint64_t offset, void* buf, std::size_t len) {
            if (offset > static_cast<std::uint64_t>(INT64_MAX))
                return false;
            std::size_t done = 0;
            while (done < len) {
                const ssize_t n = ::pread(fd, static_cast<char*>(buf) + done, len - done,
                                          static_cast<off_t>(offset + done));
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0)
                    return false;
                done += static_cast<std::size_t>(n);
            }
            return true;
        };
        ours = isEngineUdfVolume(read, size);
    }
    ::close(fd);
    return ours;
}

// File-system type found on a device by libblkid; empty when none is recognised.
std::string probeType(const std::string& device) {
    blkid_probe pr = blkid_new_probe_from_filename(device.c_str());
    if (!pr)
        return {};
    std::string type;
    blkid_probe_enable_superblocks(pr, 1);
    blkid_probe_set_superblocks_flags(pr, BLKID_SUBLKS_TYPE);
    // Zero means exactly one clear result. Nothing found, an error and conflicting signatures all
    // leave the type empty. The value belongs to the probe, so it is copied before the probe is
    // freed.
    if (blkid_do_safeprobe(pr) == 0) {
        const char* value = nullptr;
        if (blkid_probe_lookup_value(pr, "TYPE", &value, nullptr) == 0 && value)
            type = value;
    }
    blkid_free_probe(pr);
    return type;
}

// Whether path lies at or below dir, compared component by component.
bool isUnder(const fs::path& path, const fs::path& dir) {
    const std::string p = path.lexically_normal().string();
    std::string d = dir.lexically_normal().string();
    while (d.size() > 1 && d.back() == '/')
        d.pop_back();
    if (d == "/")
        return !p.empty() && p[0] == '/';
    // The character after the prefix must be a slash: "/mnt/ab" starts with "/mnt/a" but is not
    // below it. Root is handled above because its own slash is already the last character of the
    // prefix.
    return p == d || (p.size() > d.size() && p.compare(0, d.size(), d) == 0 && p[d.size()] == '/');
}

bool isBlockDevice(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISBLK(st.st_mode);
}

} // namespace

LinuxTopology::LinuxTopology(LinuxPaths paths) : m_paths(std::move(paths)) {}

std::string LinuxTopology::nodePath(const fs::path& blockDir) const {
    return m_paths.devRoot + "/" + blockDir.filename().string();
}

std::optional<fs::path> LinuxTopology::blockDirOfDevice(std::uint32_t major, std::uint32_t minor) const {
    const fs::path link = fs::path(m_paths.sysfs) / "dev" / "block" / (std::to_string(major) + ":" + std::to_string(minor));
    return canonicalDir(link);
}

std::optional<fs::path> LinuxTopology::blockDirOfNode(const std::string& node) const {
    // A real block node is found by its device number, whatever its name (symlinks under
    // /dev/disk/ included).
    struct stat st {};
    const bool exists = ::stat(node.c_str(), &st) == 0;
    if (exists && S_ISBLK(st.st_mode)) {
        if (auto dir = blockDirOfDevice(::major(st.st_rdev), ::minor(st.st_rdev)))
            return dir;
    }
    // Otherwise a name directly under the device root names the sysfs entry.
    const fs::path p(node);
    if (p.has_filename() && p.parent_path() == fs::path(m_paths.devRoot)) {
        if (auto dir = canonicalDir(fs::path(m_paths.sysfs) / "class" / "block" / p.filename()))
            return dir;
    }
    // ENOTBLK is kept for a path that exists as something else. A block node without a sysfs
    // directory answers ENOENT, like a missing one.
    return failWith<fs::path>(exists && !S_ISBLK(st.st_mode) ? ENOTBLK : ENOENT);
}

// A whole disk answers itself, but under its kernel name, so the result can differ from node when
// node is a symlink.
std::optional<std::string> LinuxTopology::wholeDisk(const std::string& node) {
    auto dir = blockDirOfNode(node);
    if (!dir)
        return std::nullopt;
    if (isPartitionDir(*dir))
        return nodePath(dir->parent_path());
    return nodePath(*dir);
}

// The empty list stands for an unknown node, a partition and a disk without partitions alike.
std::vector<std::string> LinuxTopology::partitions(const std::string& disk) {
    std::vector<std::string> nodes;
    auto dir = blockDirOfNode(disk);
    if (!dir || isPartitionDir(*dir))
        return nodes;
    for (const auto& part : partitionDirs(*dir))
        nodes.push_back(nodePath(part.second));
    return nodes;
}

std::optional<std::string> LinuxTopology::firstPartition(const std::string& disk) {
    auto dir = blockDirOfNode(disk);
    if (!dir)
        return std::nullopt;
    if (!isPartitionDir(*dir)) {
        for (const auto& part : partitionDirs(*dir))
            if (part.first == 1)
                return nodePath(part.second);
    }
    return failWith<std::string>(ENOENT);
}

std::optional<PartitionExtent> LinuxTopology::partitionExtent(const std::string& node) {
    auto dir = blockDirOfNode(node);
    if (!dir)
        return std::nullopt;
    if (!isPartitionDir(*dir))
        return failWith<PartitionExtent>(EINVAL);
    const auto number = [](const std::optional<std::string>& text) -> std::optional<std::uint64_t> {
        // The digit check comes before stoull because stoull would accept "-1" and wrap it to a
        // huge value.
        if (!text || text->empty() || text->find_first_not_of("0123456789") != std::string::npos)
            return std::nullopt;
        try {
            return std::stoull(*text);
        } catch (const std::exception&) {
            return std::nullopt;
        }
    };
    const auto start = number(readFirstLine(*dir / "start"));
    const auto size = number(readFirstLine(*dir / "size"));
    // sysfs counts start and size in 512-byte units whatever the disk's logical block size. A
    // start of 2048 thus becomes byte 1048576; the check below rules out overflow in that product.
    constexpr std::uint64_t kSysfsUnit = 512;
    if (!start || !size || *start > UINT64_MAX / kSysfsUnit || *size > UINT64_MAX / kSysfsUnit)
        return failWith<PartitionExtent>(EIO);
    return PartitionExtent{*start * kSysfsUnit, *size * kSysfsUnit};
}

std::optional<std::string> LinuxTopology::sgNode(const std::string& blockNode) {
    // An sg node answers itself.
    const fs::path p(blockNode);
    std::error_code ec;
    if (p.has_filename() && p.parent_path() == fs::path(m_paths.devRoot) &&
        fs::is_directory(fs::path(m_paths.sysfs) / "class" / "scsi_generic" / p.filename(), ec))
        return blockNode;
    auto dir = blockDirOfNode(blockNode);
    if (!dir)
        return std::nullopt;
    // The SCSI device link hangs on the disk's directory, so a partition is first replaced by its
    // disk.
    const fs::path disk = isPartitionDir(*dir) ? dir->parent_path() : *dir;
    // The body returns on the first entry, so the loop only falls through when the folder is
    // missing, unreadable or empty.
    for (fs::directory_iterator it(disk / "device" / "scsi_generic", ec), end; !ec && it != end; it.increment(ec))
        return m_paths.devRoot + "/" + it->path().filename().string();
    return failWith<std::string>(ENOENT);
}

std::optional<std::string> LinuxTopology::sgNodeOfDevice(std::uint32_t major, std::uint32_t minor) const {
    auto dir = blockDirOfDevice(major, minor);
    if (!dir)
        return failWith<std::string>(ENOENT);
    const fs::path disk = isPartitionDir(*dir) ? dir->parent_path() : *dir;
    std::error_code ec;
    for (fs::directory_iterator it(disk / "device" / "scsi_generic", ec), end; !ec && it != end; it.increment(ec))
        return m_paths.devRoot + "/" + it->path().filename().string();
    return failWith<std::string>(ENOENT);
}

// A partition's number answers the partition's own node here, whereas sgNodeOfDevice moves up to
// the disk.
std::optional<std::string> LinuxTopology::blockNodeOfDevice(std::uint32_t major, std::uint32_t minor) const {
    auto dir = blockDirOfDevice(major, minor);
    if (!dir)
        return failWith<std::string>(ENOENT);
    return nodePath(*dir);
}

std::string LinuxTopology::unescapeMountField(std::string_view field) {
    std::string out;
    out.reserve(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            const char a = field[i + 1], b = field[i + 2], c = field[i + 3];
            // The kernel writes a space as "\040": 0 * 64 + 4 * 8 + 0 = 32. A first digit of at
            // most 3 keeps the value within a byte. Anything else passes through unchanged, and a
            // decoded backslash is not scanned again.
            if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
                out.push_back(static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0')));
                i += 3;
                continue;
            }
        }
        out.push_back(field[i]);
    }
    return out;
}

std::vector<MountEntry> LinuxTopology::parseMountInfo(std::string_view text) {
    std::vector<MountEntry> entries;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t eol = text.find('\n', pos);
        if (eol == std::string_view::npos)
            eol = text.size();
        const auto fields = splitFields(text.substr(pos, eol - pos));
        pos = eol + 1;
        // id parent major:minor root mountpoint options [optional...] - fstype source superoptions
        const auto sep = std::find(fields.begin() + std::min<std::ptrdiff_t>(6, static_cast<std::ptrdiff_t>(fields.size())),
                                   fields.end(), std::string_view("-"));
        // The search for "-" starts after the six fixed fields, so none of them can pass for the
        // separator. In "30 1 8:2 / /data rw - ext4 /dev/sda2 rw" it sits at index 6 with four
        // fields left; three are the minimum, for itself, type and source.
        if (fields.size() < 6 || sep == fields.end() || fields.end() - sep < 3)
            continue;
        MountEntry e;
        if (!parseDevNum(fields[2], e.devMajor, e.devMinor))
            continue;
        e.mountPoint = unescapeMountField(fields[4]);
        e.fsType = unescapeMountField(sep[1]);
        e.source = unescapeMountField(sep[2]);
        e.volumeKind = e.fsType;
        const std::string_view superOptions = fields.end() - sep >= 4 ? sep[3] : std::string_view();
        // The mount and the file system beneath it carry separate flags; either one being "ro"
        // blocks writing.
        e.readOnly = hasOption(fields[5], "ro") || hasOption(superOptions, "ro");
        entries.push_back(std::move(e));
    }
    return entries;
}

std::optional<std::vector<MountEntry>> LinuxTopology::readMounts() const {
    std::ifstream in(m_paths.mountinfo, std::ios::binary);
    // A stream need not set errno when it fails to open, so zero is replaced by ENOENT.
    if (!in)
        return failWith<std::vector<MountEntry>>(errno ? errno : ENOENT);
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad())
        return failWith<std::vector<MountEntry>>(EIO);
    auto entries = parseMountInfo(text.str());
    for (auto& e : entries) {
        // Mounts without a block device, such as proc or tmpfs, have no sysfs entry and get no
        // device node here.
        if (auto dir = blockDirOfDevice(e.devMajor, e.devMinor))
            e.device = nodePath(*dir);
    }
    return entries;
}

void LinuxTopology::classify(MountEntry& e) const {
    e.volumeKind = e.fsType;
    if (e.fsType == "udf") {
        // A device that cannot be read (no permission) stays plain "udf".
        const bool ours = !e.device.empty() && isEngineUdfDevice(e.device);
        e.volumeKind = volumeKindFor(e.fsType, ours);
    } else if (e.fsType == "fuseblk" || e.fsType.rfind("fuse.", 0) == 0) {
        std::string backing = e.device;
        // A FUSE source is free text chosen by the driver, so it is used only when it is an
        // absolute path to a real block node.
        if (backing.empty() && !e.source.empty() && e.source[0] == '/' && isBlockDevice(e.source))
            backing = e.source;
        if (!backing.empty()) {
            const std::string type = probeType(backing);
            if (!type.empty())
                e.volumeKind = type;
        }
    }
}

std::optional<std::vector<MountEntry>> LinuxTopology::mounts() {
    auto entries = readMounts();
    if (!entries)
        return std::nullopt;
    // This can open and read a device for each UDF or FUSE mount; mountOf avoids that by
    // classifying only its chosen entry.
    for (auto& e : *entries)
        classify(e);
    return entries;
}

std::optional<MountEntry> LinuxTopology::mountOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return std::nullopt;
    auto entries = readMounts();
    if (!entries)
        return std::nullopt;
    const std::uint32_t maj = ::major(st.st_dev), min = ::minor(st.st_dev);
    std::error_code ec;
    // Mount points are listed with symlinks resolved, so the path is resolved too before the
    // prefix comparison.
    fs::path where = fs::canonical(path, ec);
    if (ec)
        where = fs::absolute(path, ec);
    // Several entries can share the device (bind mounts): prefer the deepest mount point that
    // contains the path; among equals, and when none contains it, later mounts shadow earlier
    // ones, so the last match is the one in use.
    const MountEntry* last = nullptr;
    const MountEntry* deepest = nullptr;
    for (const auto& e : *entries) {
        if (e.devMajor != maj || e.devMinor != min)
            continue;
        last = &e;
        // With "/mnt" and "/mnt/usb" on one device, "/mnt/usb/x" picks the longer. The >= lets a
        // later entry of equal length replace an earlier one.
        if (isUnder(where, e.mountPoint) && (!deepest || e.mountPoint.size() >= deepest->mountPoint.size()))
            deepest = &e;
    }
    const MountEntry* best = deepest ? deepest : last;
    if (best) {
        MountEntry e = *best;
        classify(e);
        return e;
    }
    return failWith<MountEntry>(ENOENT);
}

} // namespace platform::linuxhost
