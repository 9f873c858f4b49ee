#pragma once
// The simulated machine: devices whose media are fixed-size (sparse) image files, with a
// command log and fault knobs per device. Tests build one in-process and install it with
// platform::ScopedMachine; the programs load one from a lab folder (a later step).
//
// Node paths are Linux-style names ("/dev/sdb", "/dev/sdb1", "/dev/sg1") in a namespace of
// the simulated machine's own: the sim never opens a real device node. A path that names no
// simulated node is opened as a plain file when it is a regular file (so tests can work on
// image files by path), and refused with ENOENT otherwise.
#include "platform/Machine.h"
#include "platform/Records.h"
#include "platform/sim/SimDiskArbitration.h"
#include "platform/sim/SimSystemTools.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace platform::sim {

// Fault knobs of one device. Counters count down as they fire. They hold for the device's
// nodes and for the card driver's user-client transfers. The simulated privileged helper runs
// "as root": a permission fault (openErrno EACCES or EPERM) does not hold for its opens.
struct Faults {
    int openErrno = 0;                 // every open fails with this errno (0: off)
    int busyOpens = 0;                 // the next N opens fail with EBUSY
    int shortReads = 0;                // the next N reads move half the bytes asked (at least 0)
    int shortWrites = 0;               // the next N writes move half the bytes asked
    int failWriteAt = 0;               // the N-th write from now (1-based) fails with EIO (0: off)
    std::optional<std::uint64_t> failWriteAtByte;  // a write covering this byte offset of the disk
                                                   // (also through a partition) fails with EIO
    int ioctlErrno = 0;                // every ioctl fails with this errno (0: off)
    int zeroRangeErrno = 0;            // every zero range is refused with this errno before it counts
                                       // as a write (0: off): EOPNOTSUPP makes a device without zero
                                       // ranges, EIO one that fails them. Otherwise a zero range is a
                                       // write for failWriteAt, failWriteAtByte and shortWrites.
};

// One line of a device's command log. The log keeps the latest 65536 lines.
struct LogEntry {
    std::string op;                    // "open", "close", "read", "write", "zero" (a zero range),
                                       // "scsi", "mountinfo", "flush", "adopt"
    std::string path;                  // node path
    std::uint64_t offset = 0;          // byte offset on the node (read/write/zero)
    std::uint64_t length = 0;          // bytes asked (read/write/zero), data length (scsi)
    int flags = 0;                     // open flags
    std::vector<std::uint8_t> cdb;     // scsi

    // A call that puts bytes on the medium: a write or a zero range.
    bool wrote() const { return op == "write" || op == "zero"; }
};

// Answers SCSI pass-through requests for a device. data points at the request's buffer
// (datalen bytes; null when datalen is 0). The responder fills status, sense, senselen_used,
// datalen_used and retsts (all cleared before the call). It runs without the machine's lock.
// A device without a responder of its own is a plain disk: TEST UNIT READY, INQUIRY (vendor,
// model) and READ CAPACITY(10) succeed, anything else answers CHECK CONDITION 5/20/00.
using ScsiResponder = std::function<void(scsireq_t& req, std::uint8_t* data)>;
// Answers the mount-information request; returns 0 or an errno value. A device without one
// answers ENOTTY (nodes) or kReturnUnsupported (user client), as where no card file system runs.
using MountInfoResponder = std::function<int(mountinfo_t& info)>;

// Answers a disk's byte I/O in place of its image (a medium that computes some of its sectors,
// such as a simulated HXB medium). Installed with SimDevice::setSectorResponder, it receives
// every read, write and zero range of the disk's block nodes (partitions included) after the
// machine's own checks: the open, its faults and access mode, removal (ENXIO), the command log
// line, the end-of-medium rule and the Faults knobs (a short read or write reaches it with the
// shortened length). Offsets are byte offsets on the whole disk. Each call answers like
// pread/pwrite: the bytes moved, or -1 with errno. It runs with the machine's lock held and must
// not call into the machine. The size the nodes answer stays the disk's.
class SectorResponder {
public:
    // The disk's image, for the bytes the responder does not compute itself.
    class Image {
    public:
        virtual ~Image() = default;
        virtual ssize_t pread(void* buf, std::size_t len, std::uint64_t offset) = 0;
        virtual ssize_t pwrite(const void* buf, std::size_t len, std::uint64_t offset) = 0;
        // Makes len bytes read back as zeros (DeviceNodes::zeroRange).
        virtual ssize_t zero(std::size_t len, std::uint64_t offset) = 0;
    };
    virtual ~SectorResponder() = default;
    virtual ssize_t read(Image& image, void* buf, std::size_t len, std::uint64_t offset) = 0;
    virtual ssize_t write(Image& image, const void* buf, std::size_t len, std::uint64_t offset) = 0;
    virtual ssize_t zero(Image& image, std::size_t len, std::uint64_t offset) = 0;
};

struct PartitionSpec {
    std::uint64_t startByte = 0;
    std::uint64_t lengthBytes = 0;
    int number = 0;  // the partition's number (its node's and "Partition ID"); 0: its place in the list, from 1
};

struct DiskSpec {
    std::string name;                  // block node name: "sdb" -> /dev/sdb
    std::string image;                 // image file; created sparse with sizeBytes when missing
    std::uint64_t sizeBytes = 0;       // 0: the image's current size
    std::uint32_t blockSize = 512;
    std::vector<PartitionSpec> partitions;   // named <name>N (<name>pN when name ends in a digit), N its number
    std::string sgName;                // SCSI generic node name ("sg1"), empty for none
    std::string vendor = "Tavo";       // SCSI vendor identification
    std::string model;                 // SCSI product identification
    bool cardDriverClient = false;     // the card driver's user client serves this disk
    // What the disk-arbitration service reports of the medium (SimDiskArbitration.h).
    bool removable = false;            // a removable medium (a card): its volumes are mounted on arrival
    bool ejectable = false;            // can be ejected (external attachment); removable media always can
    bool readOnly = false;             // the medium is read-only (write-protect switch): reported not
                                       // writable and mounted read-only
    // Device tree (DeviceTree.h). The disk's medium entry ("IOMedia", with its partition scheme
    // and partitions) is attached below treeParent: the drive entry ("IOBlockStorageServices")
    // of the reader slot or storage drive the disk sits in. Null: the disk gets a drive chain of
    // its own at the top ("IOSCSIPeripheralDeviceType00" nub located at the disk's name, then
    // "IOBlockStorageServices"), which goes with the disk.
    DeviceEntry treeParent;
    std::string mediaName;             // the medium entry's name; empty: "<vendor> <model> Media"
    // What the disk answers from the moment it appears (else setScsiResponder /
    // setSectorResponder later): a disk seen by a watcher before its responders were set
    // would answer as a plain disk.
    ScsiResponder scsiResponder;
    std::shared_ptr<SectorResponder> sectorResponder;
    // When not 0: the image (above) must be this very file (st_dev, st_ino of what a caller
    // examined); anything else found at its name (another file renamed there) is refused with
    // ESTALE before it is sized or opened for the disk.
    std::uint64_t imageDev = 0;
    std::uint64_t imageIno = 0;
};

struct MountSpec {
    std::string node;                  // "/dev/sdb1"
    std::string mountPoint;            // a real folder (the simulated volume's files live there);
                                       // mountOf() answers the deepest mount holding a path, and
                                       // nullopt with ENOENT for a path under no simulated mount
    std::string fsType;                // "vfat", "udf", "exfat", "fuseblk", ...
    std::string source;                // empty: the node
    bool readOnly = false;
};

class SimDevice {
public:
    virtual ~SimDevice() = default;
    virtual const std::string& path() const = 0;          // "/dev/sdb"
    virtual const std::string& imagePath() const = 0;
    virtual std::uint64_t sizeBytes() const = 0;
    virtual std::uint32_t blockSize() const = 0;
    // Faults are read and changed under the machine's lock; change them through this call.
    virtual void setFaults(const Faults& f) = 0;
    virtual Faults faults() const = 0;
    virtual void setScsiResponder(ScsiResponder r) = 0;
    virtual void setMountInfoResponder(MountInfoResponder r) = 0;
    // Byte I/O of the disk's block nodes goes to r instead of the image (null: the image again).
    virtual void setSectorResponder(std::shared_ptr<SectorResponder> r) = 0;
    virtual std::shared_ptr<SectorResponder> sectorResponder() const = 0;
    virtual std::vector<LogEntry> log() const = 0;
    virtual void clearLog() = 0;
};

class SimMachine final : public Machine {
public:
    SimMachine();
    ~SimMachine() override;
    SimMachine(const SimMachine&) = delete;
    SimMachine& operator=(const SimMachine&) = delete;

    const char* backendName() const override { return "sim"; }
    DeviceNodes& nodes() override;
    BlockTopology& topology() override;
    UserClients& userClients() override;
    HelperLauncher& helperLauncher() override;
    Drivers& drivers() override;
    // Programmable answers, call log, volumes folder: see SimDiskArbitration.h.
    SimDiskArbitration& diskArbitration() override;
    // Scripted erase tool and partition-table reread: see SimSystemTools.h.
    SimSystemTools& systemTools() override;
    // Its own nodes are device nodes; every other path is the host's (SimHostFiles.h).
    HostFiles& hostFiles() override;
    // The simulated machine has no network of its own: it reports the host's interfaces.
    NetworkInterfaces& network() override;
    DeviceTree& deviceTree() override;

    // Adds a disk (and its partitions and sg node) to the machine. Throws std::invalid_argument
    // for a bad spec (name, block size, partition outside the disk, node already in use) and
    // std::system_error when the image cannot be prepared. The sg node carries pass-through
    // requests only; its byte I/O fails with EINVAL. The disk and its partitions appear to
    // disk-arbitration sessions (after the volumes of a removable medium are mounted). Its
    // device-tree entries are attached before it appears (a tree parent that is not attached is
    // a bad spec).
    SimDevice& addDisk(const DiskSpec& spec);
    // Removes a disk: its nodes, mounts and services go (its partitions, then the disk,
    // disappear to disk-arbitration sessions); descriptors still open on it fail
    // with ENXIO, user-client connections with kReturnNoDevice. Its device-tree entries are
    // detached once it has disappeared.
    void removeDisk(const std::string& name);
    // The device behind a node path (partitions answer their disk); null when none.
    SimDevice* device(const std::string& nodePath);

    void addMount(const MountSpec& m);
    void removeMount(const std::string& mountPoint);

    // Publishes the card driver extension's service for a disk's card (class "kivDKStorage",
    // conforming to "IOUserBlockStorageDevice", property "BSD Name"): its connections answer
    // method 2 through responder and method 4 through the disk's mount-info responder. Commands
    // are logged on the disk as op "dext". Goes with the disk. Throws std::invalid_argument for
    // an unknown disk.
    ServiceHandle addDriverExtensionService(const std::string& diskName, ScsiResponder responder);
    // Publishes the PCIe card controller's service for a disk's card (class
    // "com_tavo_pci_WqController", property "BSD Name"): selectors 0 open, 1 close, 4 send one
    // 48-byte command through responder. Commands are logged on the disk as op "pcictl".
    ServiceHandle addPciControllerService(const std::string& diskName, ScsiResponder responder);

    // Driver versions, keyed by the driver's bundle path.
    void setDriverVersion(const std::string& bundlePath, const std::string& version);
    // Whether the kernel has the file system of a volume kind ("kivudf") registered; none is.
    void setFileSystemRegistered(const std::string& type, bool registered);
    // The system's own driver standing in for a bundle (as on a machine where the bundle cannot
    // exist); nullopt: none, the bundle's version counts. The lab has none.
    void setSystemDriver(const std::string& bundlePath, std::optional<SystemDriver> driver);

    // The privileged opening helper of the simulated machine runs in-process; when disabled,
    // launching it fails with ENOENT (no helper installed).
    void setHelperAvailable(bool available);
    // Paths the simulated helper refuses (it answers EACCES for them).
    void setHelperRefuses(const std::string& nodePath, bool refuse);
    // Number of helper launches so far.
    int helperLaunches() const;

    // Call counts of the card driver's user-client selectors, by selector.
    std::map<std::uint32_t, int> userClientCalls() const;

    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
};

} // namespace platform::sim
