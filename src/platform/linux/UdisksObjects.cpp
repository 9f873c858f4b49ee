/*
 * Turns the stored udisks2 objects into disk descriptions. The typed readers look a value up by
 * interface and property name and give nothing both when it is missing and when it holds another
 * type, so callers handle one case. describeUdisksBlock builds on them: it takes the node name
 * from the block object, asks sysfs first, then fills the keys still unset from the udisks2
 * properties, so its steps depend on their order. No state is kept between calls.
 */
#include "platform/linux/UdisksObjects.h"

#include "platform/DiskNaming.h"
#include "platform/VolumeKind.h"
#include "platform/linux/LinuxDeviceTree.h"

#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace platform::linuxhost {

namespace fs = std::filesystem;

namespace {

// The pointer leads into object's own maps, so it holds only while object lives unchanged; the
// readers below copy the value out.
const UdisksValue* findValue(const UdisksInterfaces& object, const char* iface, const char* property) {
    auto i = object.find(iface);
    if (i == object.end()) return nullptr;
    auto p = i->second.find(property);
    return p == i->second.end() ? nullptr : &p->second;
}

std::string trimmed(const std::string& s) {
    const auto first = s.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    // The last search cannot fail here, since a non-blank character was found before: for " ab\n"
    // first is 1, the last is 2, and the length 2 - 1 + 1 gives "ab".
    return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

std::optional<std::string> readSysfs(const fs::path& file) {
    std::ifstream in(file);
    if (!in) return std::nullopt;
    std::stringstream ss;
    // An empty file makes this insertion set the fail state of ss, which does no harm: the answer
    // is then an empty text, while nullopt means that the file could not be opened.
    ss << in.rdbuf();
    return trimmed(ss.str());
}

std::optional<std::uint64_t> readSysfsNumber(const fs::path& file) {
    auto text = readSysfs(file);
    if (!text || text->empty()) return std::nullopt;
    std::uint64_t v = 0;
    const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
    // The number must fill the whole text: "512" is taken, while "512 kB" or "-1" gives nullopt
    // instead of a wrong number.
    if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
    return v;
}

// The node's folder in sysfs and its disk's (the same for a whole disk).
struct SysfsNode {
    fs::path dir;
    fs::path diskDir;
};

std::optional<SysfsNode> sysfsNode(const std::string& sysfsRoot, const std::string& name) {
    if (name.empty() || name.find('/') != std::string::npos) return std::nullopt;
    std::error_code ec;
    // The entry in class/block is a symbolic link; the canonical path is the node's real folder in
    // the device hierarchy, where a partition lies inside its disk's folder. For sdb1 that ends in
    // block/sdb/sdb1, so parent_path below gives sdb's folder.
    const fs::path dir = fs::canonical(fs::path(sysfsRoot) / "class" / "block" / name, ec);
    if (ec) return std::nullopt;
    SysfsNode n{dir, dir};
    if (fs::exists(dir / "partition", ec)) n.diskDir = dir.parent_path();
    return n;
}

// Our engine's UDF identifier on the volume behind a node.
bool probeEngineUdf(const std::string& device, const LinuxPaths& paths, std::uint64_t size) {
    if (device.empty() || size == 0) return false;
    std::string node = device;
    // Cutting four characters keeps the slash: "/dev/sdb1" becomes devRoot followed by "/sdb1".
    if (node.rfind("/dev/", 0) == 0) node = paths.devRoot + node.substr(4);
    const int fd = ::open(node.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool result = isEngineUdfVolume(windowReader(fd, 0, size), size);
    ::close(fd);
    return result;
}

// MBR type text as udisks2 gives it ("0x0c").
std::optional<unsigned> mbrType(const std::string& text) {
    // "0x0c" gives 12. The prefix alone leaves an empty text, and "0x1FF" exceeds the one byte an
    // MBR type has; both give nullopt.
    std::string_view v = text;
    if (v.substr(0, 2) == "0x" || v.substr(0, 2) == "0X") v.remove_prefix(2);
    unsigned type = 0;
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), type, 16);
    if (v.empty() || ec != std::errc() || end != v.data() + v.size() || type > 0xFF) return std::nullopt;
    return type;
}

} // namespace

std::optional<std::string> udisksText(const UdisksInterfaces& object, const char* iface, const char* property) {
    const UdisksValue* v = findValue(object, iface, property);
    if (!v) return std::nullopt;
    if (const auto* s = std::get_if<std::string>(v)) return *s;
    return std::nullopt;
}

std::optional<bool> udisksBool(const UdisksInterfaces& object, const char* iface, const char* property) {
    const UdisksValue* v = findValue(object, iface, property);
    if (!v) return std::nullopt;
    if (const auto* b = std::get_if<bool>(v)) return *b;
    return std::nullopt;
}

std::optional<std::uint64_t> udisksUnsigned(const UdisksInterfaces& object, const char* iface, const char* property) {
    const UdisksValue* v = findValue(object, iface, property);
    if (!v) return std::nullopt;
    if (const auto* u = std::get_if<std::uint64_t>(v)) return *u;
    // A negative number counts as missing, since the cast would turn -1 into the largest 64-bit
    // value.
    if (const auto* i = std::get_if<std::int64_t>(v); i && *i >= 0) return static_cast<std::uint64_t>(*i);
    return std::nullopt;
}

std::vector<std::string> udisksTexts(const UdisksInterfaces& object, const char* iface, const char* property) {
    const UdisksValue* v = findValue(object, iface, property);
    if (!v) return {};
    if (const auto* list = std::get_if<std::vector<std::string>>(v)) return *list;
    return {};
}

std::string udisksBsdName(const UdisksInterfaces& object) {
    auto device = udisksText(object, kUdisksBlock, "Device");
    if (!device) return {};
    const auto slash = device->find_last_of('/');
    return slash == std::string::npos ? *device : device->substr(slash + 1);
}

std::optional<DiskDescription> describeUdisksBlock(const UdisksObjects& objects, const std::string& path,
                                                   const LinuxPaths& paths) {
    auto it = objects.find(path);
    if (it == objects.end()) return std::nullopt;
    const UdisksInterfaces& block = it->second;
    const std::string name = udisksBsdName(block);
    if (name.empty()) return std::nullopt;

    const UdisksInterfaces* drive = nullptr;
    if (auto drivePath = udisksText(block, kUdisksBlock, "Drive")) {
        // A drive path that leads to no stored object with the Drive interface leaves drive null;
        // the drive's keys then come from sysfs or stay unset.
        auto d = objects.find(*drivePath);
        if (d != objects.end() && d->second.count(kUdisksDrive)) drive = &d->second;
    }
    const bool partition = block.count(kUdisksPartition) != 0;
    const auto sys = sysfsNode(paths.sysfs, name);

    DiskDescription d;
    d.mediaKind = kDiskMediaKind;
    d.mediaWhole = !partition;
    d.bsdName = name;

    if (sys) {
        // A partition's folder has no removable, queue or device entry, so these are read from its
        // disk's folder; ro and size are the node's own.
        if (auto r = readSysfsNumber(sys->diskDir / "removable")) d.mediaRemovable = *r != 0;
        if (auto ro = readSysfsNumber(sys->dir / "ro")) d.mediaWritable = *ro == 0;
        // sysfs counts size in units of 512 bytes whatever the logical block size: 2048 means
        // 1048576 bytes.
        if (auto sectors = readSysfsNumber(sys->dir / "size")) d.mediaSize = static_cast<std::int64_t>(*sectors * 512);
        if (auto bs = readSysfsNumber(sys->diskDir / "queue" / "logical_block_size"))
            d.mediaBlockSize = static_cast<std::int64_t>(*bs);
        if (auto v = readSysfs(sys->diskDir / "device" / "vendor"); v && !v->empty()) d.deviceVendor = *v;
        if (auto m = readSysfs(sys->diskDir / "device" / "model"); m && !m->empty()) d.deviceModel = *m;
        d.mediaPath = mediaTreePath(paths, name);
    } else {
        d.mediaPath = path;
    }
    if (!d.mediaRemovable && drive) {
        auto media = udisksBool(*drive, kUdisksDrive, "MediaRemovable");
        auto removable = udisksBool(*drive, kUdisksDrive, "Removable");
        // One of the two flags is enough to decide; with neither present the key stays unset
        // rather than false.
        if (media || removable) d.mediaRemovable = media.value_or(false) || removable.value_or(false);
    }
    if (!d.mediaWritable) {
        if (auto ro = udisksBool(block, kUdisksBlock, "ReadOnly")) d.mediaWritable = !*ro;
    }
    if (!d.mediaSize) {
        if (auto size = udisksUnsigned(block, kUdisksBlock, "Size")) d.mediaSize = static_cast<std::int64_t>(*size);
    }
    if (drive) {
        if (!d.deviceVendor) {
            if (auto v = udisksText(*drive, kUdisksDrive, "Vendor"); v && !trimmed(*v).empty()) d.deviceVendor = trimmed(*v);
        }
        if (!d.deviceModel) {
            if (auto m = udisksText(*drive, kUdisksDrive, "Model"); m && !trimmed(*m).empty()) d.deviceModel = trimmed(*m);
        }
    }
    {
        const auto ejectable = drive ? udisksBool(*drive, kUdisksDrive, "Ejectable") : std::nullopt;
        // Known as soon as one source is known, and true when either says so: Ejectable false with
        // removable true gives true.
        if (ejectable || d.mediaRemovable) d.mediaEjectable = ejectable.value_or(false) || d.mediaRemovable.value_or(false);
        // As the device tree has it: a disk attached from outside can be ejected.
        if (sys && attachedFromOutside(paths, name)) d.mediaEjectable = true;
    }

    if (!partition) {
        // The name of the medium's device-tree entry.
        d.mediaName = mediaEntryName(d.deviceVendor.value_or(""), d.deviceModel.value_or(""), name);
        if (auto table = udisksText(block, kUdisksPartitionTable, "Type")) d.mediaContent = partitionSchemeContent(*table);
    } else {
        const auto partName = udisksText(block, kUdisksPartition, "Name");
        d.mediaName = partName && !partName->empty() ? *partName : name;
        const auto type = udisksText(block, kUdisksPartition, "Type");
        std::optional<std::string> scheme;
        if (auto tablePath = udisksText(block, kUdisksPartition, "Table")) {
            auto t = objects.find(*tablePath);
            if (t != objects.end()) scheme = udisksText(t->second, kUdisksPartitionTable, "Type");
        }
        // An unset scheme equals neither text, so a partition whose table object is missing gets
        // no mediaContent.
        if (type && scheme == "dos") {
            if (auto byte = mbrType(*type)) d.mediaContent = mbrPartitionContent(*byte);
        } else if (type && scheme == "gpt") {
            d.mediaContent = gptPartitionContent(*type);
        }
    }

    const auto usage = udisksText(block, kUdisksBlock, "IdUsage");
    const auto fsType = udisksText(block, kUdisksBlock, "IdType").value_or("");
    // The volume keys need a file system, not just an IdType, which udisks2 also gives for other
    // contents such as an encrypted container. The device node is opened for udf alone.
    if (!fsType.empty() && (usage == "filesystem" || block.count(kUdisksFilesystem))) {
        const bool engineUdf =
            fsType == "udf" && probeEngineUdf(udisksText(block, kUdisksBlock, "Device").value_or(""), paths,
                                              d.mediaSize ? static_cast<std::uint64_t>(*d.mediaSize) : 0);
        d.volumeKind = volumeKindOfType(fsType, engineUdf);
        if (auto label = udisksText(block, kUdisksBlock, "IdLabel"); label && !label->empty()) d.volumeName = *label;
    }
    const auto mounts = udisksTexts(block, kUdisksFilesystem, "MountPoints");
    if (!mounts.empty()) d.volumePath = mounts.front();
    return d;
}

} // namespace platform::linuxhost
