/*
 * Builds a simulated machine by joining its services around one shared core, whose maps of disks,
 * nodes, mounts, drivers and open descriptors are guarded by a single mutex. Adding a disk checks
 * the description, prepares its image file, publishes the device nodes and then tells disk
 * arbitration; removal takes the descriptions first, unpublishes everything under the lock and
 * reports last. The other setters change entries of the core under the same mutex. Calls into
 * arbitration are made with the mutex released.
 */
#include "platform/sim/SimMachine.h"

#include "platform/SysfsNetworkInterfaces.h"
#include "platform/sim/SimBlockTopology.h"
#include "platform/sim/SimCardServices.h"
#include "platform/sim/SimCore.h"
#include "platform/sim/SimDeviceNodes.h"
#include "platform/sim/SimDrivers.h"
#include "platform/sim/SimHelperLauncher.h"
#include "platform/sim/SimHostFiles.h"
#include "platform/sim/SimSystemTools.h"
#include "platform/sim/SimUserClients.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace platform::sim {

// Members are constructed in the order declared here, whatever the initializer list says, so core
// and nodes must stay above the services that receive them. Destruction runs in reverse, which
// lets arbitration go before the nodes, clients and core it was given.
struct SimMachine::Impl {
    explicit Impl(SimMachine& owner) : arbitration(owner, core, *nodes, userClients) {}

    DeviceTree tree;  // first: the services below describe their disks by its paths
    std::shared_ptr<SimCore> core = std::make_shared<SimCore>();
    std::shared_ptr<SimDeviceNodes> nodes = std::make_shared<SimDeviceNodes>(core);
    SimBlockTopology topology{core};
    SimUserClients userClients{core};
    SimHelperLauncher helper{core, nodes};
    SimDrivers drivers{core};
    SimDiskArbitration arbitration;  // after the nodes its claims hold descriptors of
    SimSystemTools tools{core, arbitration};
    SimHostFiles files{core};
    // Takes no core, so unlike its neighbours it shares no state with the simulated disks.
    SysfsNetworkInterfaces network{"/sys/class/net"};
};

namespace {

// Accepts 1 to 32 letters or digits. As "/" and "." are refused, a name appended to "/dev/" stays
// a single path component. The cast is needed because isalnum is undefined for negative char
// values.
bool validName(const std::string& name) {
    if (name.empty() || name.size() > 32) return false;
    for (char c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) return false;
    return true;
}

// The error number is passed in rather than read here, because a close() made on the failure path
// may already have overwritten errno.
[[noreturn]] void throwErrno(int err, const std::string& what) {
    throw std::system_error(err, std::generic_category(), what);
}

// Opens (creating it sparse when missing) the image of a disk and makes it at least
// sizeBytes long. Answers the disk's size; fills the image's identity.
std::uint64_t prepareImage(const DiskSpec& spec, std::uint64_t& dev, std::uint64_t& ino) {
    // The image is the file named, never what a symbolic link there leads to; a FIFO in its
    // place does not block the open.
    const int fd = ::open(spec.image.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) throwErrno(errno, "sim disk image " + spec.image);
    struct stat st {};
    // Cleared so that the choice of error below can tell the cases apart: nonzero means fstat
    // failed, zero with a regular file means the identity differs from the expected one (ESTALE),
    // and zero otherwise means it is no regular file (EINVAL).
    errno = 0;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        (spec.imageIno != 0 && (static_cast<std::uint64_t>(st.st_dev) != spec.imageDev ||
                                static_cast<std::uint64_t>(st.st_ino) != spec.imageIno))) {
        const int err = errno ? errno : S_ISREG(st.st_mode) ? ESTALE : EINVAL;
        ::close(fd);
        throwErrno(err, "sim disk image " + spec.image);
    }
    // A size of 0 adopts the file's present length. The file only ever grows: with sizeBytes 1 MiB
    // and a 4 MiB file, the file keeps its 4 MiB and the disk gets 1 MiB. A newly created file
    // with no size given answers 0, which addDisk refuses.
    std::uint64_t size = spec.sizeBytes;
    if (size == 0) size = static_cast<std::uint64_t>(st.st_size);
    if (static_cast<std::uint64_t>(st.st_size) < size && ::ftruncate(fd, static_cast<off_t>(size)) != 0) {
        const int err = errno;
        ::close(fd);
        throwErrno(err, "sim disk image " + spec.image);
    }
    dev = static_cast<std::uint64_t>(st.st_dev);
    ino = static_cast<std::uint64_t>(st.st_ino);
    ::close(fd);
    return size;
}

} // namespace

// m_impl is still null while Impl is being built, so the services may keep the reference to the
// machine but cannot go through its accessors in their constructors.
SimMachine::SimMachine() : m_impl(std::make_unique<Impl>(*this)) {}

SimMachine::~SimMachine() {
    m_impl->arbitration.shutdown();  // closes its claims' descriptors while they are still recorded
    // Descriptors still recorded belong to nobody once the machine is gone.
    std::lock_guard<std::mutex> lock(m_impl->core->mutex);
    for (auto& [fd, f] : m_impl->core->files) {
        (void)f;
        ::close(fd);
    }
    // The core is shared, so it could outlive the machine; an emptied map leaves it no closed
    // numbers that the system may hand out again.
    m_impl->core->files.clear();
}

// The references returned here and below point into Impl and are valid as long as the machine is.
DeviceNodes& SimMachine::nodes() { return *m_impl->nodes; }
BlockTopology& SimMachine::topology() { return m_impl->topology; }
UserClients& SimMachine::userClients() { return m_impl->userClients; }
HelperLauncher& SimMachine::helperLauncher() { return m_impl->helper; }
Drivers& SimMachine::drivers() { return m_impl->drivers; }
SimDiskArbitration& SimMachine::diskArbitration() { return m_impl->arbitration; }
SimSystemTools& SimMachine::systemTools() { return m_impl->tools; }
HostFiles& SimMachine::hostFiles() { return m_impl->files; }
NetworkInterfaces& SimMachine::network() { return m_impl->network; }
DeviceTree& SimMachine::deviceTree() { return m_impl->tree; }

// Every check that can refuse the disk comes before the first change to the core's maps, so an
// exception leaves the machine as it was, though the image file may already have been created or
// extended. The core's map shares ownership of the returned disk, so the reference must not be
// relied on after removeDisk.
SimDevice& SimMachine::addDisk(const DiskSpec& spec) {
    if (!validName(spec.name)) throw std::invalid_argument("sim disk: bad name \"" + spec.name + "\"");
    if (!spec.sgName.empty() && !validName(spec.sgName))
        throw std::invalid_argument("sim disk: bad sg name \"" + spec.sgName + "\"");
    if (spec.image.empty()) throw std::invalid_argument("sim disk " + spec.name + ": no image");
    // A power of two has no bit in common with its predecessor: 2048 & 2047 is 0, while 1536 &
    // 1535 is 1024 and is refused.
    if (spec.blockSize < 512 || spec.blockSize > 65536 || (spec.blockSize & (spec.blockSize - 1)) != 0)
        throw std::invalid_argument("sim disk " + spec.name + ": bad block size");
    if (spec.treeParent && !m_impl->tree.attached(spec.treeParent))
        throw std::invalid_argument("sim disk " + spec.name + ": its tree parent is not attached");

    // Collected from the nearest parent upwards; an entry whose name cannot be read is left out,
    // but the walk goes on above it.
    std::vector<std::string> ancestors;  // read before the core's lock: the tree has a lock of its own
    for (DeviceEntry e = spec.treeParent; e; e = m_impl->tree.parent(e)) {
        std::string entryName;
        if (m_impl->tree.name(e, entryName) == kReturnSuccess) ancestors.push_back(entryName);
    }

    SimCore& core = *m_impl->core;
    std::unique_lock<std::mutex> lock(core.mutex);
    const std::string path = "/dev/" + spec.name;
    std::vector<std::string> names{path};
    // A partition without a positive number takes its position counted from 1: numbers 0, 5, 0
    // become 1, 5, 3. Numbers 2, 0 both become 2, and the duplicate is caught by the node check
    // below.
    const auto numberOf = [&](std::size_t i) {
        return spec.partitions[i].number > 0 ? spec.partitions[i].number : static_cast<int>(i + 1);
    };
    for (std::size_t i = 0; i < spec.partitions.size(); ++i)
        names.push_back("/dev/" + simPartitionName(spec.name, static_cast<std::size_t>(numberOf(i))));
    if (!spec.sgName.empty()) names.push_back("/dev/" + spec.sgName);
    if (core.disks.count(spec.name)) throw std::invalid_argument("sim disk " + spec.name + ": name in use");
    // The list is searched as well as the core, since two nodes of this same disk may collide, for
    // example an sg name equal to the disk's own. Each name finds itself once, hence the
    // comparison with 1.
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (core.nodes.count(names[i]) || std::count(names.begin(), names.end(), names[i]) > 1)
            throw std::invalid_argument("sim disk " + spec.name + ": node " + names[i] + " in use");
    }

    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    // Touches the file system only once the names are known to be free.
    const std::uint64_t size = prepareImage(spec, dev, ino);
    if (size == 0) throw std::invalid_argument("sim disk " + spec.name + ": no size");

    auto disk = std::make_shared<SimDisk>(core, spec, path, size, core.nextDiskIndex);
    disk->imageDev = dev;
    disk->imageIno = ino;
    disk->treeAncestors = std::move(ancestors);

    // Nodes are gathered locally first, so a bad partition further down the list leaves none of
    // the earlier ones published.
    std::vector<std::pair<std::string, SimNode>> nodes;
    nodes.emplace_back(path, SimNode{disk, NodeKind::Disk, 0, 0, size});
    for (std::size_t i = 0; i < spec.partitions.size(); ++i) {
        const PartitionSpec& p = spec.partitions[i];
        // Compares with the room left instead of adding start and length, which could wrap around.
        // The start is tested first so that the subtraction cannot underflow. On a disk of 1000
        // bytes, a start of 600 allows a length of 400 but not 500.
        if (p.lengthBytes == 0 || p.startByte >= size || p.lengthBytes > size - p.startByte)
            throw std::invalid_argument("sim disk " + spec.name + ": partition " + std::to_string(numberOf(i)) +
                                        " outside the disk");
        // names[0] is the disk itself, so partition i sits at i + 1; the sg name was pushed last
        // and is therefore names.back().
        nodes.emplace_back(names[i + 1], SimNode{disk, NodeKind::Partition, numberOf(i), p.startByte, p.lengthBytes});
    }
    if (!spec.sgName.empty()) nodes.emplace_back(names.back(), SimNode{disk, NodeKind::Generic, 0, 0, 0});

    for (auto& [nodePath, node] : nodes) core.nodes[nodePath] = std::move(node);
    core.disks[spec.name] = disk;
    // Advanced only on success, so a refused disk uses up no index.
    ++core.nextDiskIndex;
    if (spec.cardDriverClient) SimUserClients::addDiskServicesLocked(core, disk);
    // Released before arbitration is told, because a std::mutex cannot be locked again by the
    // thread that holds it.
    lock.unlock();
    m_impl->arbitration.diskAdded(spec.name);
    return *disk;
}

// An unknown name returns without any report to arbitration.
void SimMachine::removeDisk(const std::string& name) {
    // The disk's last descriptions, taken while it is still there.
    const std::vector<DiskDescription> last = m_impl->arbitration.describeForRemoval(name);
    {
        SimCore& core = *m_impl->core;
        std::lock_guard<std::mutex> lock(core.mutex);
        auto it = core.disks.find(name);
        if (it == core.disks.end()) return;
        std::shared_ptr<SimDisk> disk = it->second;
        disk->removed = true;  // descriptors still open fail with ENXIO from now on
        // Matching on the disk pointer catches the disk, partition and sg nodes alike. Flags and
        // mounts are dropped before the node, because n->first is their key and is gone after the
        // erase.
        for (auto n = core.nodes.begin(); n != core.nodes.end();) {
            if (n->second.disk == disk) {
                core.pendingAdoptFlags.erase(n->first);
                std::erase_if(core.mounts, [&](const MountSpec& m) { return m.node == n->first; });
                n = core.nodes.erase(n);
            } else {
                ++n;
            }
        }
        SimUserClients::removeDiskServicesLocked(core, *disk);
        core.disks.erase(it);
    }
    m_impl->arbitration.disksRemoved(name, last);
}

// A partition or sg path leads to the same device as the disk's path; an unknown path gives null.
// The pointer carries no ownership.
SimDevice* SimMachine::device(const std::string& nodePath) {
    std::lock_guard<std::mutex> lock(m_impl->core->mutex);
    const SimNode* n = m_impl->core->nodeLocked(nodePath);
    return n ? n->disk.get() : nullptr;
}

void SimMachine::addMount(const MountSpec& m) {
    if (m.mountPoint.empty()) throw std::invalid_argument("sim mount: no mount point");
    std::lock_guard<std::mutex> lock(m_impl->core->mutex);
    m_impl->core->mounts.push_back(m);
}

// Drops every mount at this point; an unknown one changes nothing.
void SimMachine::removeMount(const std::string& mountPoint) {
    std::lock_guard<std::mutex> lock(m_impl->core->mutex);
    std::erase_if(m_impl->core->mounts, [&](const MountSpec& m) { return m.mountPoint == mountPoint; });
}

// The lock spans both the lookup and the registration, so the disk cannot be removed in between.
ServiceHandle SimMachine::addDriverExtensionService(const std::string& diskName, ScsiResponder responder) {
    SimCore& core = *m_impl->core;
    std::lock_guard<std::mutex> lock(core.mutex);
    auto it = core.disks.find(diskName);
    if (it == core.disks.end()) throw std::invalid_argument("sim driver extension: no disk \"" + diskName + "\"");
    return addDriverExtensionServiceLocked(core, it->second, std::move(responder));
}

ServiceHandle SimMachine::addPciControllerService(const std::string& diskName, ScsiResponder responder) {
    SimCore& core = *m_impl->core;
    std::lock_guard<std::mutex> lock(core.mutex);
    auto it = core.disks.find(diskName);
    if (it == core.disks.end()) throw std::invalid_argument("sim PCIe controller: no disk \"" + diskName + "\"");
    return addPciControllerServiceLocked(core, it->second, std::move(responder));
}

void SimMachine::setDriverVersion(const std::string& bundlePath, const std::string& version) {
    std::lock_guard<std::mutex> lock(m_impl->core->mutex);
    m_impl->core->driverVersions[bundlePath] = version;
}

void SimMachine::setFileSystemRegistered(const std::string& type, bool registered) {
    std::lock_guard<std::mutex> lock(m_impl->core->mutex);
    if (registered)
        m_impl->core->registeredFileSystems.insert(type);
    else
        m_impl->core->registeredFileSystems.erase(type);
}

// An empty optional removes the entry; a value replaces whatever was set for the path.
void SimMachine::setSystemDriver(const std::string& bundlePath, std::optional<SystemDriver> driver) {
    std::lock_guard<std::mutex> lock(m_impl->core->mutex);
    if (driver)
        m_impl->core->systemDrivers[bundlePath] = std::move(*driver);
    else
        m_impl->core->systemDrivers.erase(bundlePath);
}

void SimMachine::setHelperAvailable(bool available) {
    std::lock_guard<std::mutex> lock(m_impl->core->mutex);
    m_impl->core->helperAvailable = available;
}

// Allowing a node again erases its entry instead of storing false, so the map holds only the
// refused nodes.
void SimMachine::setHelperRefuses(const std::string& nodePath, bool refuse) {
    std::lock_guard<std::mutex> lock(m_impl->core->mutex);
    if (refuse)
        m_impl->core->helperRefuses[nodePath] = true;
    else
        m_impl->core->helperRefuses.erase(nodePath);
}

int SimMachine::helperLaunches() const {
    std::lock_guard<std::mutex> lock(m_impl->core->mutex);
    return m_impl->core->helperLaunches;
}

// Returns a copy made under the lock, a snapshot that later calls do not change.
std::map<std::uint32_t, int> SimMachine::userClientCalls() const {
    std::lock_guard<std::mutex> lock(m_impl->core->mutex);
    return m_impl->core->userClientCalls;
}

} // namespace platform::sim
