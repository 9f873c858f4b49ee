#include "platform/linux/LinuxDeviceTree.h"

#include "platform/DiskNaming.h"
#include "platform/linux/BlkidProbe.h"
#include "platform/linux/PkexecHelperLauncher.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <linux/netlink.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <sstream>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace platform::linuxhost {

namespace fs = std::filesystem;

namespace {

constexpr int kNetlinkKernelGroup = 1;  // the kernel's own events
constexpr int kNetlinkUdevGroup = 2;    // the udev daemon's events, after its rules ran
constexpr int kQuietMs = 30;            // a burst of events has settled after this long
constexpr int kBurstMs = 300;           // ... or after this long in all
constexpr int kEventBufferBytes = 1 << 20;
constexpr int kCapSysRawio = 17;        // capability number (linux/capability.h)
constexpr char kMediaPollMs[] = "2000";
constexpr char kMakerVendor[] = "Tavo";  // SCSI vendor identification of the maker's devices

std::string trim(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    return std::string(s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1));
}

std::optional<std::string> readText(const fs::path& file) {
    std::ifstream in(file);
    if (!in) return std::nullopt;
    std::stringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return trim(ss.str());
}

std::string readOr(const fs::path& file) { return readText(file).value_or(""); }

// A number in decimal, or in hex with "0x" (sysfs writes ids that way).
std::optional<std::uint64_t> parseNumber(std::string_view text, int base = 10) {
    if (text.substr(0, 2) == "0x" || text.substr(0, 2) == "0X") {
        text.remove_prefix(2);
        base = 16;
    }
    std::uint64_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, base);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return v;
}

std::optional<std::uint64_t> readNumber(const fs::path& file, int base = 10) {
    const auto text = readText(file);
    return text ? parseNumber(*text, base) : std::nullopt;
}

bool present(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

std::string subsystemOf(const fs::path& dir) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(dir / "subsystem", ec);
    return ec ? std::string() : target.filename().string();
}

std::string hex(std::uint64_t v, int width = 0) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%0*llx", width, static_cast<unsigned long long>(v));
    return buf;
}

// Whether this process may send vendor SCSI commands: itself (CAP_SYS_RAWIO in effect), or
// through a pass-through session of the installed privileged helper.
bool mayIssueVendorCommands() {
    static const bool allowed = [] {
        std::ifstream status("/proc/self/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("CapEff:", 0) != 0) continue;
            const auto caps = parseNumber(trim(line.substr(7)), 16);
            return caps && ((*caps >> kCapSysRawio) & 1ULL) != 0;
        }
        return false;
    }() || PkexecHelperLauncher::installed();
    return allowed;
}

// Undoes udev's "\x20" escapes of a database value.
std::string unescapeUdev(std::string_view v) {
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (v[i] == '\\' && i + 3 < v.size() && v[i + 1] == 'x') {
            if (auto b = parseNumber(v.substr(i + 2, 2), 16)) {
                out += static_cast<char>(*b);
                i += 3;
                continue;
            }
        }
        out += v[i];
    }
    return out;
}

using UdevProperties = std::map<std::string, std::string>;

// Whether udev's ATA identify data says the disk can report SMART: unknown without the feature
// key; a feature set that is supported but switched off cannot be read either.
std::optional<bool> smartCapable(const UdevProperties& udev) {
    const auto supported = udev.find("ID_ATA_FEATURE_SET_SMART");
    if (supported == udev.end()) return std::nullopt;
    if (supported->second != "1") return false;
    const auto enabled = udev.find("ID_ATA_FEATURE_SET_SMART_ENABLED");
    return enabled == udev.end() || enabled->second == "1";
}

// The unit serial number of a SCSI device's VPD page 0x80 as sysfs holds it (page code at
// byte 1, big-endian length at 2, the text from byte 4), blanks and NUL padding dropped; empty
// when unreadable.
std::string vpdSerial(const fs::path& file) {
    // Through the stream's inserter, which turns a failed read (ENODEV from a device going
    // away) into a short page instead of an exception.
    std::ifstream in(file, std::ios::binary);
    std::stringstream whole;
    whole << in.rdbuf();
    const std::string page = whole.str();
    if (page.size() < 4 || static_cast<unsigned char>(page[1]) != 0x80) return {};
    const std::size_t length = (static_cast<std::size_t>(static_cast<unsigned char>(page[2])) << 8) |
                               static_cast<unsigned char>(page[3]);
    const std::string_view text = std::string_view(page).substr(4, length);
    return trim(text.substr(0, text.find('\0')));  // some devices pad with NULs
}

// The maker's disks behind a USB or FireWire bridge carry the pass-through driver. Its card
// readers ("MOLA-" products) are the card driver's, not this driver's.
bool makerBridgeDisk(const std::string& vendor, const std::string& model) {
    return vendor == kMakerVendor && model.rfind("MOLA-", 0) != 0;
}

// The udev daemon's record of a block device; nullopt when it has none.
std::optional<UdevProperties> udevRecord(const LinuxPaths& paths, const std::string& devNumber) {
    if (devNumber.empty()) return std::nullopt;
    std::ifstream in(fs::path(paths.udevRoot) / "data" / ("b" + devNumber));
    if (!in) return std::nullopt;
    UdevProperties out;
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("E:", 0) != 0) continue;
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        out[line.substr(2, eq - 2)] = unescapeUdev(std::string_view(line).substr(eq + 1));
    }
    return out;
}

std::string componentOf(const EntrySpec& spec) {
    return spec.location.empty() ? spec.name : spec.name + "@" + spec.location;
}

// One entry of a device's chain from the top: a key naming it among everything the reader
// builds (the sysfs folder, with a role for the entries made up below a disk) and its
// description (without children).
struct Step {
    std::string key;
    EntrySpec spec;
};

// Partition data of a block device: from udev's database, else from libblkid.
struct TableInfo {
    std::string tableType;  // on the node itself
    std::string entryScheme;
    std::string entryType;
    std::string entryName;
};

// Everything about a whole disk that its entries show.
struct DiskFacts {
    std::string name;
    fs::path dir;
    std::uint64_t size = 0;  // bytes
    bool removable = false;
    bool readOnly = false;
    std::uint64_t blockSize = 512;
    std::string vendor, model, revision, serial;
    bool scsi = false;          // its device is a SCSI device (the nub)
    unsigned scsiType = 0;
    bool external = false;      // USB, FireWire or a tunnelled PCI function above it
    bool overUsbOrFireWire = false;
    bool ahci = false;          // behind a host bound to the ahci driver
    bool passThroughDriver = false;  // the pass-through driver's entry sits above its drive
    UdevProperties udev;        // empty without a record
};

// Reads sysfs into chains of entries. One reader per pass: what it probed is kept for the pass.
class Reader {
public:
    explicit Reader(const LinuxPaths& paths) : m_paths(paths) {
        std::error_code ec;
        m_devices = fs::canonical(fs::path(paths.sysfs) / "devices", ec);
    }

    // The folder of the block device with this kernel name; nullopt when none.
    std::optional<fs::path> blockDir(const std::string& name) const {
        if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return std::nullopt;
        std::error_code ec;
        fs::path dir = fs::canonical(fs::path(m_paths.sysfs) / "class" / "block" / name, ec);
        if (ec) return std::nullopt;
        return dir;
    }

    // The chain of a block device down to its own entry: the whole medium or partition, or the
    // drive of a disk without a medium. Empty when a partition's disk has no medium.
    std::vector<Step> chainOfBlock(const fs::path& dir) {
        const bool partition = present(dir / "partition");
        const fs::path diskDir = partition ? dir.parent_path() : dir;
        DiskFacts disk;
        std::vector<Step> chain = diskChain(diskDir, disk);
        if (disk.size == 0) return partition ? std::vector<Step>{} : chain;
        chain.push_back(wholeMedia(disk));
        if (!partition) return chain;
        const std::string name = dir.filename().string();
        const std::uint64_t size = readNumber(dir / "size").value_or(0) * 512;
        if (size == 0) return {};
        const TableInfo part = tableInfo(dir, name, size);
        const std::string scheme = part.entryScheme.empty() ? table(disk).tableType : part.entryScheme;
        EntrySpec s;
        s.name = partitionSchemeContent(scheme).value_or("IOPartitionScheme");
        s.classChain = {"IOPartitionScheme", "IOStorage"};
        chain.push_back({diskDir.string() + "#scheme", std::move(s)});

        const auto number = readNumber(dir / "partition").value_or(0);
        EntrySpec p;
        p.name = part.entryName.empty() ? name : part.entryName;
        p.location = std::to_string(number);
        p.classChain = {"IOMedia", "IOStorage"};
        p.properties = {{"BSD Name", name},
                        {"Whole", false},
                        {"Removable", disk.removable},
                        {"Ejectable", disk.removable},
                        {"Writable", readNumber(dir / "ro").value_or(0) == 0},
                        {"Size", size},
                        {"Preferred Block Size", disk.blockSize},
                        {"Content", partitionContent(scheme, part.entryType)},
                        {"Partition ID", number}};
        chain.push_back({dir.string() + "#media", std::move(p)});
        return chain;
    }

    // The facts of a whole disk, as its chain shows them.
    DiskFacts factsOfDisk(const fs::path& diskDir) {
        DiskFacts disk;
        (void)diskChain(diskDir, disk);
        return disk;
    }

    bool external(const fs::path& dir) {
        DiskFacts disk;
        (void)diskChain(present(dir / "partition") ? dir.parent_path() : dir, disk);
        return disk.external;
    }

    // The chain of any device folder: the mapped devices above it and itself.
    std::vector<Step> chainOfDevice(const fs::path& dir) {
        std::vector<Step> chain;
        DiskFacts ignored;
        ancestors(dir / "x", chain, ignored);  // dir itself is the last folder above "x"
        return chain;
    }

    // The disk's udev record or probe.
    TableInfo table(const DiskFacts& disk) { return tableInfo(disk.dir, disk.name, disk.size); }

    // A block device's udev record, else its probe (kept for the pass).
    TableInfo tableInfo(const fs::path& dir, const std::string& name, std::uint64_t size) {
        const auto it = m_tables.find(dir.string());
        if (it != m_tables.end()) return it->second;
        TableInfo t;
        if (auto rec = udevRecord(m_paths, readOr(dir / "dev"))) {
            t.tableType = (*rec)["ID_PART_TABLE_TYPE"];
            t.entryScheme = (*rec)["ID_PART_ENTRY_SCHEME"];
            t.entryType = (*rec)["ID_PART_ENTRY_TYPE"];
            t.entryName = (*rec)["ID_PART_ENTRY_NAME"];
        } else if (size > 0) {
            const BlockProbe probe = probeBlockNode(m_paths.devRoot + "/" + name);
            t.tableType = probe.tableType;
            t.entryScheme = probe.entryScheme;
            t.entryType = probe.entryType;
            t.entryName = probe.entryName;
        }
        m_tables.emplace(dir.string(), t);
        return t;
    }

private:
    static std::string partitionContent(const std::string& scheme, const std::string& type) {
        std::optional<std::string> content;
        if (scheme == "dos") {
            if (auto byte = parseNumber(type, 16); byte && *byte <= 0xFF) content = mbrPartitionContent(static_cast<unsigned>(*byte));
        } else if (scheme == "gpt") {
            content = gptPartitionContent(type);
        }
        return content.value_or("");
    }

    // The mapped devices above leaf (not leaf itself), top first; notes on disk what they say
    // about how it is attached.
    void ancestors(const fs::path& leaf, std::vector<Step>& chain, DiskFacts& disk) {
        if (m_devices.empty()) return;
        const fs::path rel = leaf.lexically_relative(m_devices);
        if (rel.empty() || *rel.begin() == "..") return;
        fs::path at = m_devices;
        std::vector<fs::path> dirs;
        for (const auto& part : rel) {
            at /= part;
            dirs.push_back(at);
        }
        dirs.pop_back();  // leaf itself
        for (const fs::path& dir : dirs)
            if (auto step = stepOf(dir, disk)) chain.push_back(std::move(*step));
    }

    std::optional<Step> stepOf(const fs::path& dir, DiskFacts& disk) {
        const std::string sub = subsystemOf(dir);
        const std::string name = dir.filename().string();
        EntrySpec s;
        if (sub == "pci") {
            const auto vendor = readNumber(dir / "vendor").value_or(0);
            const auto device = readNumber(dir / "device").value_or(0);
            const bool bridge = readOr(dir / "class").rfind("0x0604", 0) == 0;
            s.name = bridge ? "pci-bridge" : "pci" + hex(vendor) + "," + hex(device);
            s.location = name;
            s.classChain = {"IOPCIDevice"};
            s.properties = {{"vendor-id", vendor}, {"device-id", device}};
            // "0000:00:1c.4": slot 0x1c, function 4.
            const auto colon = name.rfind(':');
            const auto dot = name.rfind('.');
            if (colon != std::string::npos && dot != std::string::npos && dot > colon) {
                const auto slot = parseNumber(std::string_view(name).substr(colon + 1, dot - colon - 1), 16);
                const auto fn = parseNumber(std::string_view(name).substr(dot + 1), 16);
                if (slot && fn) s.properties["IOChildIndex"] = *slot * 8 + *fn;
            }
            if (readOr(dir / "removable") == "removable") {
                s.properties["IOPCITunnelled"] = true;
                disk.external = true;
            }
            const fs::path driver = [&] {
                std::error_code ec;
                return fs::read_symlink(dir / "driver", ec).filename();
            }();
            if (driver == "ahci") disk.ahci = true;
        } else if (sub == "usb" && present(dir / "idVendor")) {
            const auto bus = readNumber(dir / "busnum").value_or(0);
            const std::uint32_t location = usbLocationId(static_cast<unsigned>(bus), readOr(dir / "devpath"));
            const std::string product = readOr(dir / "product");
            s.name = product.empty() ? "IOUSBDevice" : product;
            s.location = hex(location, 8);
            s.classChain = {"IOUSBDevice"};
            s.properties = {{"idVendor", readNumber(dir / "idVendor", 16).value_or(0)},
                            {"idProduct", readNumber(dir / "idProduct", 16).value_or(0)},
                            {"locationID", location}};
            if (auto serial = readText(dir / "serial"); serial && !serial->empty()) s.properties["USB Serial Number"] = *serial;
            disk.external = disk.overUsbOrFireWire = true;
        } else if (sub == "scsi" && present(dir / "type")) {
            const auto type = readNumber(dir / "type").value_or(0);
            const std::string vendor = readOr(dir / "vendor");
            const std::string model = readOr(dir / "model");
            char typeName[8];
            std::snprintf(typeName, sizeof typeName, "%02X", static_cast<unsigned>(type & 0x1F));
            s.name = std::string("IOSCSIPeripheralDeviceType") + typeName;
            // The name the product reads as "the card driver is bound": here, the vendor
            // commands of a reader can be sent by this process.
            if (type == 0 && vendor == "Tavo" && model.rfind("MOLA-", 0) == 0 && present(dir / "scsi_generic") &&
                mayIssueVendorCommands())
                s.name += "4KR41";
            s.location = name;
            s.classChain = {"IOSCSIPeripheralDeviceNub"};
            s.properties = {{"Vendor Identification", vendor},
                            {"Product Identification", model},
                            {"Product Revision Level", readOr(dir / "rev")},
                            {"Peripheral Device Type", type}};
        } else if (sub == "firewire" && present(dir / "guid")) {
            s.name = "IOFireWireDevice";
            s.location = name;
            s.classChain = {"IOFireWireDevice"};
            s.properties = {{"GUID", readNumber(dir / "guid", 16).value_or(0)},
                            {"FireWire Vendor Name", readOr(dir / "vendor_name")}};
            disk.external = disk.overUsbOrFireWire = true;
        } else if (sub == "firewire" && name.find('.') != std::string::npos) {
            const fs::path node = dir.parent_path();
            s.name = "IOFireWireUnit";
            s.location = name;
            s.classChain = {"IOFireWireUnit"};
            std::string product = readOr(dir / "model_name");
            if (product.empty()) product = readOr(node / "model_name");
            s.properties = {{"Vendor_ID", readNumber(node / "vendor", 16).value_or(0)},
                            {"FireWire Vendor Name", readOr(node / "vendor_name")},
                            {"FireWire Product Name", product}};
            disk.external = disk.overUsbOrFireWire = true;
        } else if (sub == "thunderbolt" && present(dir / "vendor") && present(dir / "device_name")) {
            s.name = "IOThunderboltSwitch";
            s.location = name;
            s.classChain = {"IOThunderboltSwitch"};
            s.properties = {{"Device Vendor ID", readNumber(dir / "vendor", 16).value_or(0)},
                            {"Device Vendor Name", readOr(dir / "vendor_name")},
                            {"Device Model Name", readOr(dir / "device_name")}};
        } else {
            return std::nullopt;
        }
        return Step{dir.string(), std::move(s)};
    }

    // The devices above a whole disk, the entries made up for it, and its drive.
    std::vector<Step> diskChain(const fs::path& diskDir, DiskFacts& disk) {
        disk.name = diskDir.filename().string();
        disk.dir = diskDir;
        disk.size = readNumber(diskDir / "size").value_or(0) * 512;
        disk.removable = readNumber(diskDir / "removable").value_or(0) != 0;
        disk.readOnly = readNumber(diskDir / "ro").value_or(0) != 0;
        disk.blockSize = readNumber(diskDir / "queue" / "logical_block_size").value_or(512);
        if (auto rec = udevRecord(m_paths, readOr(diskDir / "dev"))) disk.udev = std::move(*rec);

        std::vector<Step> chain;
        std::error_code ec;
        const fs::path device = fs::canonical(diskDir / "device", ec);
        if (!ec) {
            ancestors(device / "x", chain, disk);
            const std::string sub = subsystemOf(device);
            if (sub == "scsi") {
                disk.scsi = true;
                disk.scsiType = static_cast<unsigned>(readNumber(device / "type").value_or(0));
            }
            if (sub == "nvme") {
                disk.model = readOr(device / "model");
                disk.serial = readOr(device / "serial");
                disk.revision = readOr(device / "firmware_rev");
            } else if (sub == "mmc") {
                disk.model = readOr(device / "name");
                disk.serial = readOr(device / "serial");
            } else if (present(device / "model")) {
                // A SCSI device's inquiry texts (a virtio disk's "vendor" is a number and it
                // has no model).
                disk.vendor = readOr(device / "vendor");
                disk.model = readOr(device / "model");
                disk.revision = readOr(device / "rev");
            }
        }
        if (disk.serial.empty()) disk.serial = disk.udev["ID_SERIAL_SHORT"];
        if (disk.serial.empty() && disk.scsi) disk.serial = vpdSerial(device / "vpd_pg80");
        disk.passThroughDriver = disk.scsi && disk.scsiType == 0 && disk.overUsbOrFireWire &&
                                 makerBridgeDisk(disk.vendor, disk.model);

        PropertyDict characteristics;
        if (!disk.vendor.empty()) characteristics["Vendor Name"] = disk.vendor;
        if (!disk.model.empty()) characteristics["Product Name"] = disk.model;
        if (!disk.revision.empty()) characteristics["Product Revision Level"] = disk.revision;
        if (!disk.serial.empty()) characteristics["Serial Number"] = disk.serial;

        if (disk.passThroughDriver) {
            EntrySpec g;
            g.name = "com_tavo_memory_apps_GLDSMARTDriver";
            g.classChain = {"com_tavo_memory_apps_GLDSMARTDriver"};
            chain.push_back({diskDir.string() + "#passthrough", std::move(g)});
        } else if (disk.scsi && disk.ahci) {
            EntrySpec a;
            a.name = "IOAHCIBlockStorageDevice";
            a.classChain = {"IOAHCIBlockStorageDevice"};
            PropertyDict c;
            if (!disk.serial.empty()) c["Serial Number"] = disk.serial;
            if (!disk.revision.empty()) c["Product Revision Level"] = disk.revision;
            if (!disk.model.empty()) c["Product Name"] = disk.model;
            a.properties = {{"Device Characteristics", std::move(c)}};
            if (const auto capable = smartCapable(disk.udev)) a.properties["SMART Capable"] = *capable;
            chain.push_back({diskDir.string() + "#ahci", std::move(a)});
        }
        EntrySpec drive;
        drive.name = "IOBlockStorageServices";
        drive.location = disk.name;
        drive.classChain = {"IOBlockStorageServices"};
        drive.properties = {{"Device Characteristics", std::move(characteristics)}};
        chain.push_back({diskDir.string() + "#drive", std::move(drive)});
        return chain;
    }

    Step wholeMedia(const DiskFacts& disk) {
        EntrySpec m;
        m.name = mediaEntryName(disk.vendor, disk.model, disk.name);
        if (disk.scsi && disk.scsiType == 5) {
            const char* optical = "IOCDMedia";
            if (disk.udev.count("ID_CDROM_MEDIA_BD")) optical = "IOBDMedia";
            else if (disk.udev.count("ID_CDROM_MEDIA_DVD")) optical = "IODVDMedia";
            m.classChain = {optical, "IOMedia", "IOStorage"};
        } else {
            m.classChain = {"IOMedia", "IOStorage"};
        }
        m.properties = {{"BSD Name", disk.name},
                        {"Whole", true},
                        {"Removable", disk.removable},
                        {"Ejectable", disk.removable},
                        {"Writable", !disk.readOnly},
                        {"Size", disk.size},
                        {"Preferred Block Size", disk.blockSize},
                        {"Content", partitionSchemeContent(table(disk).tableType).value_or("")}};
        return {disk.dir.string() + "#media", std::move(m)};
    }

    const LinuxPaths& m_paths;
    fs::path m_devices;
    std::map<std::string, TableInfo> m_tables;
};

// ---- the tree's shape and bringing the tree to it -----------------------------------------

struct PlanNode {
    std::string key;
    EntrySpec spec;
    std::vector<PlanNode> children;
};

void merge(std::vector<PlanNode>& forest, std::vector<Step> chain) {
    std::vector<PlanNode>* level = &forest;
    for (Step& step : chain) {
        auto it = std::find_if(level->begin(), level->end(), [&](const PlanNode& n) { return n.key == step.key; });
        if (it == level->end()) {
            level->push_back(PlanNode{std::move(step.key), std::move(step.spec), {}});
            it = std::prev(level->end());
        }
        level = &it->children;
    }
}

// Every block device and Thunderbolt switch: disks in name order, each followed by its
// partitions in number order.
std::vector<PlanNode> planMachine(const LinuxPaths& paths) {
    Reader reader(paths);
    std::vector<PlanNode> forest;
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(fs::path(paths.sysfs) / "class" / "block", ec))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        const auto dir = reader.blockDir(name);
        if (!dir || present(*dir / "partition")) continue;
        merge(forest, reader.chainOfBlock(*dir));
        std::vector<std::pair<std::uint64_t, fs::path>> parts;
        for (const auto& e : fs::directory_iterator(*dir, ec))
            if (auto n = readNumber(e.path() / "partition")) parts.emplace_back(*n, e.path());
        std::sort(parts.begin(), parts.end());
        for (const auto& [number, partDir] : parts) merge(forest, reader.chainOfBlock(partDir));
    }
    std::vector<fs::path> switches;
    for (const auto& e : fs::directory_iterator(fs::path(paths.sysfs) / "bus" / "thunderbolt" / "devices", ec)) {
        std::error_code cec;
        const fs::path dir = fs::canonical(e.path(), cec);
        if (!cec && present(dir / "vendor") && present(dir / "device_name")) switches.push_back(dir);
    }
    std::sort(switches.begin(), switches.end());
    for (const fs::path& dir : switches) {
        auto chain = reader.chainOfDevice(dir);
        if (chain.empty() || chain.back().key != dir.string()) continue;
        merge(forest, std::move(chain));
    }
    return forest;
}

// An entry of the tree as this reader attached it.
struct LiveNode {
    std::string key;
    DeviceEntry entry;
    EntrySpec spec;  // its description as attached or last updated (no children)
    std::vector<LiveNode> children;
};

bool sameIdentity(const EntrySpec& a, const EntrySpec& b) {
    if (a.name != b.name || a.location != b.location || a.classChain != b.classChain) return false;
    // A medium of another size is another medium.
    const auto sa = a.properties.find("Size");
    const auto sb = b.properties.find("Size");
    const bool ha = sa != a.properties.end();
    const bool hb = sb != b.properties.end();
    return ha == hb && (!ha || sa->second == sb->second);
}

EntrySpec specWithChildren(const PlanNode& n) {
    EntrySpec s = n.spec;
    s.children.clear();
    for (const PlanNode& c : n.children) s.children.push_back(specWithChildren(c));
    return s;
}

LiveNode liveOf(DeviceTree& tree, const DeviceEntry& entry, const PlanNode& plan) {
    LiveNode live{plan.key, entry, plan.spec, {}};
    std::vector<DeviceEntry> kids;
    tree.children(entry, kids);
    for (std::size_t i = 0; i < plan.children.size() && i < kids.size(); ++i)
        live.children.push_back(liveOf(tree, kids[i], plan.children[i]));
    return live;
}

void reconcile(DeviceTree& tree, const DeviceEntry& parent, std::vector<LiveNode>& live, const std::vector<PlanNode>& want) {
    // Gone first, so that a device replaced under the same key terminates before it appears.
    for (auto it = live.begin(); it != live.end();) {
        const auto w = std::find_if(want.begin(), want.end(), [&](const PlanNode& p) { return p.key == it->key; });
        if (w == want.end() || !sameIdentity(it->spec, w->spec)) {
            tree.detach(it->entry);
            it = live.erase(it);
        } else {
            ++it;
        }
    }
    for (const PlanNode& w : want) {
        auto it = std::find_if(live.begin(), live.end(), [&](const LiveNode& l) { return l.key == w.key; });
        if (it == live.end()) {
            const DeviceEntry e = tree.attach(parent, specWithChildren(w));
            if (e) live.push_back(liveOf(tree, e, w));
            continue;
        }
        for (const auto& [key, value] : w.spec.properties) {
            const auto have = it->spec.properties.find(key);
            if (have == it->spec.properties.end() || !(have->second == value)) tree.setProperty(it->entry, key, value);
        }
        for (const auto& [key, value] : it->spec.properties)
            if (!w.spec.properties.count(key)) tree.removeProperty(it->entry, key);
        it->spec.properties = w.spec.properties;
        reconcile(tree, it->entry, it->children, w.children);
    }
}

// Card readers report a medium change only when something polls them; the kernel polls a disk
// that asks for it when told how often. Where no interval is set (and none by default), one
// is set, when this process may.
void enableMediaPolling(const LinuxPaths& paths) {
    if (::geteuid() != 0) return;
    if (readOr(fs::path(paths.sysfs) / "module" / "block" / "parameters" / "events_dfl_poll_msecs") != "0") return;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(fs::path(paths.sysfs) / "class" / "block", ec)) {
        const fs::path dir = e.path();
        if (readOr(dir / "removable") != "1" || readOr(dir / "events").find("media_change") == std::string::npos) continue;
        if (readOr(dir / "events_poll_msecs") != "-1") continue;
        std::ofstream(dir / "events_poll_msecs") << kMediaPollMs;
    }
}

// Whether a device event is about a device the tree shows.
bool isTreeEvent(const char* data, std::size_t size) {
    static const char* const kSubsystems[] = {"block", "scsi", "usb", "firewire", "pci", "thunderbolt"};
    std::size_t start = 0;
    while (start < size) {
        const std::size_t len = ::strnlen(data + start, size - start);
        const std::string_view token(data + start, len);
        if (token.rfind("SUBSYSTEM=", 0) == 0) {
            const auto sub = token.substr(10);
            return std::any_of(std::begin(kSubsystems), std::end(kSubsystems), [&](const char* s) { return sub == s; });
        }
        start += len + 1;
    }
    return false;
}

long long monotonicMs() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

} // namespace

std::uint32_t usbLocationId(unsigned bus, std::string_view devpath) {
    std::uint32_t id = (bus & 0xFFu) << 24;
    int shift = 20;
    std::size_t start = 0;
    while (start <= devpath.size() && shift >= 0) {
        const auto dot = devpath.find('.', start);
        const auto part = devpath.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        const auto port = parseNumber(part);
        if (port && *port > 0) {
            id |= static_cast<std::uint32_t>(std::min<std::uint64_t>(*port, 15)) << shift;
            shift -= 4;
        }
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return id;
}

std::string mediaEntryName(std::string_view vendor, std::string_view model, std::string_view kernelName) {
    const std::string v = trim(vendor);
    const std::string m = trim(model);
    if (v.empty() && m.empty()) return std::string(kernelName) + " Media";
    if (v.empty()) return m + " Media";
    if (m.empty()) return v + " Media";
    return v + " " + m + " Media";
}

std::optional<std::string> mediaTreePath(const LinuxPaths& paths, const std::string& kernelName) {
    Reader reader(paths);
    const auto dir = reader.blockDir(kernelName);
    if (!dir) return std::nullopt;
    const auto chain = reader.chainOfBlock(*dir);
    if (chain.empty() || !chain.back().spec.properties.count("BSD Name")) return std::nullopt;
    std::string path = "IOService:/";
    for (std::size_t i = 0; i < chain.size(); ++i) path += (i ? "/" : "") + componentOf(chain[i].spec);
    return path;
}

bool attachedFromOutside(const LinuxPaths& paths, const std::string& kernelName) {
    Reader reader(paths);
    const auto dir = reader.blockDir(kernelName);
    return dir && reader.external(*dir);
}

std::vector<PassThroughDisk> passThroughDisks(const LinuxPaths& paths) {
    Reader reader(paths);
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(fs::path(paths.sysfs) / "class" / "block", ec))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    std::vector<PassThroughDisk> out;
    for (const std::string& name : names) {
        const auto dir = reader.blockDir(name);
        if (!dir || present(*dir / "partition")) continue;
        const DiskFacts disk = reader.factsOfDisk(*dir);
        if (disk.passThroughDriver) out.push_back({name, readOr(*dir / "dev"), disk.vendor});
    }
    return out;
}

struct LinuxDeviceTree::Impl {
    Impl(DeviceTree& t, LinuxPaths p) : tree(t), paths(std::move(p)) {}

    DeviceTree& tree;
    const LinuxPaths paths;

    std::once_flag started;
    std::mutex refreshMutex;  // one pass at a time
    std::vector<LiveNode> live;

    mutable std::mutex stateMutex;
    std::string problem;
    int socket = -1;
    int wakeFd = -1;
    std::atomic<bool> stopping{false};
    std::thread thread;

    ~Impl() {
        stopping = true;
        if (wakeFd >= 0) {
            const std::uint64_t one = 1;
            (void)!::write(wakeFd, &one, sizeof one);
        }
        if (thread.joinable()) thread.join();
        if (socket >= 0) ::close(socket);
        if (wakeFd >= 0) ::close(wakeFd);
    }

    void refresh() {
        std::lock_guard<std::mutex> lock(refreshMutex);
        enableMediaPolling(paths);
        const std::vector<PlanNode> want = planMachine(paths);
        reconcile(tree, tree.root(), live, want);
    }

    // The socket is open before the first pass reads sysfs, so nothing that changes meanwhile
    // is missed.
    void start() {
        openSocket();
        refresh();
        if (socket >= 0) thread = std::thread([this] { run(); });
    }

    void openSocket() {
        const bool udevd = present(fs::path(paths.udevRoot) / "control");
        int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_KOBJECT_UEVENT);
        if (fd >= 0) {
            const int size = kEventBufferBytes;
            if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
                (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
            sockaddr_nl addr{};
            addr.nl_family = AF_NETLINK;
            addr.nl_groups = udevd ? kNetlinkUdevGroup : kNetlinkKernelGroup;
            if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
                const int err = errno;
                ::close(fd);
                fd = -1;
                errno = err;
            }
        }
        std::lock_guard<std::mutex> lock(stateMutex);
        if (fd < 0) {
            problem = std::string("cannot watch device events: ") + std::strerror(errno);
            return;
        }
        wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wakeFd < 0) {
            problem = std::string("cannot watch device events: ") + std::strerror(errno);
            ::close(fd);
            return;
        }
        socket = fd;
    }

    // Reads every event waiting; answers whether one concerns the tree (a lost event might).
    bool drain() {
        bool relevant = false;
        char buf[16384];
        for (;;) {
            const ssize_t n = ::recv(socket, buf, sizeof buf, 0);
            if (n < 0) {
                if (errno == ENOBUFS) {
                    relevant = true;
                    continue;
                }
                if (errno == EINTR) continue;
                return relevant;
            }
            if (isTreeEvent(buf, static_cast<std::size_t>(n))) relevant = true;
        }
    }

    void run() {
        while (!stopping) {
            pollfd fds[2]{{wakeFd, POLLIN, 0}, {socket, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
            if (stopping) break;
            if (!(fds[1].revents & POLLIN) || !drain()) continue;
            // Let the burst settle: a device comes with several events.
            const long long until = monotonicMs() + kBurstMs;
            for (;;) {
                const long long left = until - monotonicMs();
                if (left <= 0) break;
                pollfd more[2]{{wakeFd, POLLIN, 0}, {socket, POLLIN, 0}};
                if (::poll(more, 2, static_cast<int>(std::min<long long>(left, kQuietMs))) <= 0) break;
                if (stopping) return;
                (void)drain();
            }
            refresh();
        }
    }
};

LinuxDeviceTree::LinuxDeviceTree(DeviceTree& tree, LinuxPaths paths)
    : m_impl(std::make_unique<Impl>(tree, std::move(paths))) {}

LinuxDeviceTree::~LinuxDeviceTree() = default;

void LinuxDeviceTree::start() {
    std::call_once(m_impl->started, [this] { m_impl->start(); });
}

void LinuxDeviceTree::refresh() { m_impl->refresh(); }

std::string LinuxDeviceTree::monitorProblem() const {
    std::lock_guard<std::mutex> lock(m_impl->stateMutex);
    return m_impl->problem;
}

} // namespace platform::linuxhost
