#pragma once
// The device tree: the machine's registry of devices, walked by everything above the engine to
// find readers, cards, storage drives and their media, and watched to learn when one comes or
// goes.
//
// One implementation serves both backends. The tree itself (entries, walks, matching,
// notifications, fault knobs) lives here; a backend only builds and changes it: the simulated
// machine from its lab, the Linux machine from sysfs and udev. Product code only reads and
// subscribes; the members under "Backends" are for the code that keeps the tree current.
//
// Entries. An entry has a name, a location (may be empty), a class with its superclass chain,
// typed properties, a parent and children in a stable order (the order they were attached in),
// an id that is never reused within the run, and one registry path:
//     "IOService:/" + the components from the top down, joined by "/", each component
//     being name, or name "@" location when the entry has a location.
// The path is the same text however the entry was reached (a walk, a notification, a
// disk-arbitration description's media path); siblings never share a component (the tree
// makes the location unique when a backend gives two siblings the same one).
// Entries are reference-counted handles (DeviceEntry). An entry that is detached (its device
// went) stays readable for whoever still holds it: its name, classes and properties as they
// were; it has no parent and no children any more, its path can no longer be read, and it is
// no longer attached.
//
// Reads can fail the way the platform's registry reads can (fault knobs, EntryFaults): the
// name, the path, a property, the child iterator, the matching query. Failures answer a
// non-zero return code (UserClients.h's kReturn... values) or an empty optional.
//
// Notifications are delivered through a Dispatcher the subscriber gives (Dispatcher.h): never
// on a backend's thread, never inline in a backend's change. Each change is told once to each
// subscription that matches it, in the order of the changes. Destroying the Notification
// handle stops delivery; what was already posted for it is dropped when it runs.
//
// Thread safety: every member may be called from any thread.
//
// ---- Names, classes and properties the backends produce ----------------------------------
// The product matches these texts (classes by conformance, names exactly or by prefix). Each
// has one meaning on Linux:
//   "IOMedia" (class)                  a block device with a medium (size > 0): a whole disk
//                                      ("Whole" true) or a partition ("Whole" false). Whole
//                                      media are named "<vendor> <model> Media" from the SCSI
//                                      vendor and model (trimmed; NVMe and MMC: the model
//                                      alone), "<kernel name> Media" when the device has
//                                      neither (loop, zram, virtio); partitions by their
//                                      partition name or, without one, their kernel name, with
//                                      the partition number as location. Properties "BSD Name"
//                                      ("sdb", "sdb1"), "Whole", "Removable" (the disk's sysfs
//                                      "removable"), "Ejectable" (the medium itself can be
//                                      taken out: as "Removable"; a fixed disk attached from
//                                      outside is not ejectable here, though its disk-
//                                      arbitration description says it is), "Writable"
//                                      (sysfs "ro" is 0) (bool), "Size", "Preferred Block Size"
//                                      (unsigned, bytes), "Content" (the disk-arbitration media
//                                      content; empty when not known), "Partition ID"
//                                      (partitions: the kernel's partition number).
//                                      A reader slot without a card has no IOMedia: inserting a
//                                      card attaches one (first match), removing it detaches it
//                                      (terminated); so do attaching a file to a loop device
//                                      and detaching it.
//   "IOCDMedia", "IODVDMedia", "IOBDMedia" (classes, conforming to "IOMedia")  optical media.
//   "IOPartitionScheme" (class)        between a whole medium with partitions and its
//                                      partitions; named "FDisk_partition_scheme" or
//                                      "GUID_partition_scheme" (named "IOPartitionScheme" for
//                                      other tables, and where the table cannot be read).
//   "IOBlockStorageServices" (name and class)  the drive: one per disk device, present with or
//                                      without a medium (an empty card-reader slot), its kernel
//                                      name as location. Property "Device Characteristics"
//                                      (dictionary: "Vendor Name", "Product Name", "Product
//                                      Revision Level", "Serial Number", each where known).
//                                      The drive of a block device that has no device of its
//                                      own (loop, ram, zram, dm, md) hangs from the root.
//   "IOSCSIPeripheralDeviceNub" (class), named "IOSCSIPeripheralDeviceType" + the peripheral
//                                      device type in two hex digits ("...Type00" for a
//                                      direct-access unit)  the SCSI device; properties "Vendor
//                                      Identification", "Product Identification", "Product
//                                      Revision Level", "Peripheral Device Type".
//   "IOSCSIPeripheralDeviceType004KR41" (name)  the same nub of a card reader (vendor "Tavo",
//                                      product beginning "MOLA-") whose vendor commands can be
//                                      sent by this process (on Linux: the SCSI device has a
//                                      SCSI generic node and the process holds CAP_SYS_RAWIO).
//                                      The product reads this name as "the card driver is
//                                      bound to the reader".
//   "IOUSBDevice" (class)              a USB device, named by its product string
//                                      ("IOUSBDevice" without one), its locationID in hex as
//                                      location; properties "idVendor", "idProduct" (unsigned),
//                                      "USB Serial Number", "locationID" (unsigned: bus << 24,
//                                      then one nibble per port of the device path, from the
//                                      top nibble down).
//   "IOFireWireDevice", "IOFireWireUnit" (classes)  FireWire device and unit; "Vendor_ID" on the
//                                      device's first child (its unit), "FireWire Vendor Name",
//                                      "FireWire Product Name" on the unit.
//   "IOPCIDevice" (class)              a PCI function, named "pci<vendor>,<device>" (hex);
//                                      "pci-bridge" (name) a PCI-to-PCI bridge; both with
//                                      "vendor-id", "device-id" (unsigned) and "IOChildIndex"
//                                      (slot * 8 + function); "IOPCITunnelled" (bool) true on
//                                      functions the kernel marks removable (behind a port that
//                                      faces outside: Thunderbolt, external PCIe).
//   "IOThunderboltSwitch" (class)      a Thunderbolt switch (router); "Device Vendor ID",
//                                      "Device Vendor Name", "Device Model Name".
//   "IOThunderboltPort" (class), "Thunderbolt Path", "PCI Path"  no Linux source: sysfs does
//                                      not link a switch to the PCI functions it tunnels.
//   "IOAHCIBlockStorageDevice" (name)  between the nub and the drive of a disk behind an AHCI
//                                      host; "Device Characteristics" as the drive's, with
//                                      "SMART Capable" (bool, from udev's ATA identify data).
//   "com_tavo_memory_apps_GLDSMARTDriver" (name and class)  the SMART pass-through driver,
//                                      between a USB or FireWire storage disk's nub and its
//                                      drive entry; on Linux it stands for SG_IO on the disk's
//                                      SCSI generic node.
//   "IOUserBlockStorageDevice" (class), "kivDKStorage" (name)  the card driver extension's
//                                      card; "com_tavo_pci_WqController" the PCIe card
//                                      controller; "IOBSDClient4Express" below a card medium
//                                      served by the card driver. These have no Linux source.
//   "AppleUSBLegacyRoot" (class)       no Linux source.
// The Linux backend's reading of sysfs and its events is described in
// platform/linux/LinuxDeviceTree.h.
#include "platform/Dispatcher.h"
#include "platform/UserClients.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace platform {

class PropertyValue;
using PropertyDict = std::map<std::string, PropertyValue>;
using PropertyArray = std::vector<PropertyValue>;

// A typed property value: text, signed or unsigned integer, bool, bytes, dictionary, array.
class PropertyValue {
public:
    enum class Kind { String, Signed, Unsigned, Bool, Bytes, Dictionary, Array };

    PropertyValue();  // the empty string
    PropertyValue(std::string s);
    PropertyValue(const char* s);
    PropertyValue(bool b);
    // Integers: any signed type makes a Signed value, any unsigned type an Unsigned one.
    PropertyValue(int v);
    PropertyValue(long v);
    PropertyValue(long long v);
    PropertyValue(unsigned v);
    PropertyValue(unsigned long v);
    PropertyValue(unsigned long long v);
    PropertyValue(std::vector<std::uint8_t> bytes);
    PropertyValue(PropertyDict dict);
    PropertyValue(PropertyArray array);

    Kind kind() const;
    // Each answers null (or nullopt) when the value is of another kind. The integer reads
    // convert between signed and unsigned when the number fits.
    const std::string* asString() const;
    std::optional<std::int64_t> asSigned() const;
    std::optional<std::uint64_t> asUnsigned() const;
    std::optional<bool> asBool() const;
    const std::vector<std::uint8_t>* asBytes() const;
    const PropertyDict* asDictionary() const;
    const PropertyArray* asArray() const;

    // Deep equality; integers compare by value whatever their signedness.
    bool operator==(const PropertyValue& other) const;

    // One line of text for listings: "text" quoted, numbers in decimal (unsigned also in hex),
    // bytes in hex, dictionaries and arrays nested in braces and brackets.
    std::string describe() const;

private:
    std::variant<std::string, std::int64_t, std::uint64_t, bool, std::vector<std::uint8_t>,
                 std::shared_ptr<const PropertyDict>, std::shared_ptr<const PropertyArray>>
        m_value;
};

namespace detail {
struct TreeNode;
struct TreeCore;
}  // namespace detail

// A handle of one entry; null when default-made. Copies refer to the same entry.
class DeviceEntry {
public:
    DeviceEntry() = default;
    explicit operator bool() const { return m_node != nullptr; }
    // The entry's id: unique within the run, never reused; 0 for a null handle.
    std::uint64_t id() const;
    // Identity: the same entry (not merely equal contents).
    bool operator==(const DeviceEntry& other) const { return m_node == other.m_node; }

private:
    friend class DeviceTree;
    friend struct detail::TreeCore;
    explicit DeviceEntry(std::shared_ptr<detail::TreeNode> node) : m_node(std::move(node)) {}
    std::shared_ptr<detail::TreeNode> m_node;
};

// A matching description: every condition that is set must hold.
struct EntryMatch {
    std::optional<std::string> className;   // the entry conforms to this class
    std::optional<std::string> name;        // the entry's name is exactly this
    std::optional<std::string> namePrefix;  // the entry's name begins with this
    PropertyDict properties;                // each present on the entry with an equal value

    static EntryMatch byClass(std::string cls);
    static EntryMatch byName(std::string name);
    static EntryMatch byNamePrefix(std::string prefix);
};

// Messages of an interest notification.
inline constexpr std::uint32_t kEntryMessageTerminated = 0xE0000010;       // the entry was detached
inline constexpr std::uint32_t kEntryMessagePropertiesChanged = 0xE0000130; // a property was set or removed

// Fault knobs of one entry (sim): while a value is non-zero, that read of the entry fails with
// it as return code (the property read answers nothing).
struct EntryFaults {
    int name = 0;
    int path = 0;
    int property = 0;
    int children = 0;  // children() and descendants() starting at this entry
};

// The description of a new entry, with the entries to attach below it.
struct EntrySpec {
    std::string name;
    std::string location;
    std::vector<std::string> classChain;  // the class first, then its superclasses; empty:
                                          // {"IOService"}. Every chain conforms to "IOService"
                                          // and "IORegistryEntry".
    PropertyDict properties;
    std::vector<EntrySpec> children;
};

// A subscription; destroying it (on any thread) stops delivery: once the destructor returns,
// nothing more is posted to its dispatcher and nothing posted before runs its callback. It may
// be destroyed inside its own callback.
class Notification {
public:
    virtual ~Notification() = default;
};

class DeviceTree {
public:
    DeviceTree();
    ~DeviceTree();
    DeviceTree(const DeviceTree&) = delete;
    DeviceTree& operator=(const DeviceTree&) = delete;

    // ---- Reads ----
    // The root: named "Root", path "IOService:/"; the top entries of the machine are its
    // children. Never detached.
    DeviceEntry root() const;
    // The entry with this path (exactly as path() gives it), or with this id; null when none is
    // attached.
    DeviceEntry fromPath(std::string_view path) const;
    DeviceEntry fromId(std::uint64_t id) const;

    int name(const DeviceEntry& e, std::string& out) const;
    // kReturnNoDevice for a detached entry.
    int path(const DeviceEntry& e, std::string& out) const;
    std::string location(const DeviceEntry& e) const;
    std::string className(const DeviceEntry& e) const;
    std::vector<std::string> classChain(const DeviceEntry& e) const;
    // Whether the entry's class is cls or derives from it. Holds for detached entries too.
    bool conformsTo(const DeviceEntry& e, std::string_view cls) const;
    bool attached(const DeviceEntry& e) const;

    std::optional<PropertyValue> property(const DeviceEntry& e, std::string_view key) const;
    // Every property of the entry (a copy). A property fault answers an empty dictionary.
    PropertyDict properties(const DeviceEntry& e) const;
    enum class Search { Children, Parents };
    // The property on the entry itself, else on the first entry that has it going down (depth
    // first, in child order) or up (towards the root).
    std::optional<PropertyValue> searchProperty(const DeviceEntry& e, std::string_view key, Search where) const;

    // The first parent; null at the root and for detached entries.
    DeviceEntry parent(const DeviceEntry& e) const;
    int children(const DeviceEntry& e, std::vector<DeviceEntry>& out) const;
    // Every entry below e, depth first, each parent before its children, children in order.
    int descendants(const DeviceEntry& e, std::vector<DeviceEntry>& out) const;
    // Every attached entry matching m, in the order of descendants(root()).
    int matching(const EntryMatch& m, std::vector<DeviceEntry>& out) const;
    bool matches(const DeviceEntry& e, const EntryMatch& m) const;

    // ---- Notifications ----
    using EntryCallback = std::function<void(const DeviceEntry&)>;
    using InterestCallback = std::function<void(const DeviceEntry&, std::uint32_t message)>;
    // Entries attached from now on that match m, through dispatcher. When present is given, it
    // receives the matching entries that are attached now (in tree order), so that the caller
    // reports them itself before anything new arrives. An entry attached together with its
    // children is reported once the children are there. Null (nothing subscribed) while the
    // matching fault is set.
    std::unique_ptr<Notification> notifyFirstMatch(const EntryMatch& m, Dispatcher& dispatcher,
                                                   EntryCallback callback,
                                                   std::vector<DeviceEntry>* present = nullptr);
    // Entries matching m that are detached from now on (a detached subtree: children first).
    std::unique_ptr<Notification> notifyTerminated(const EntryMatch& m, Dispatcher& dispatcher, EntryCallback callback);
    // Messages about one entry: kEntryMessageTerminated once when it is detached (the last
    // message), kEntryMessagePropertiesChanged when a property of it is set or removed. Null
    // for a null or detached entry.
    std::unique_ptr<Notification> notifyInterest(const DeviceEntry& e, Dispatcher& dispatcher,
                                                 InterestCallback callback);

    // ---- Backends ----
    // Attaches spec (and its children) below parent (null: the root); answers the new entry.
    // First-match notifications are posted after the whole subtree is attached.
    DeviceEntry attach(const DeviceEntry& parent, EntrySpec spec);
    // Detaches e and everything below it; a detached or null entry is left alone. The root
    // cannot be detached.
    void detach(const DeviceEntry& e);
    void setProperty(const DeviceEntry& e, const std::string& key, PropertyValue value);
    void removeProperty(const DeviceEntry& e, const std::string& key);
    // Fault knobs (sim): per entry, and for the matching query and first-match requests.
    void setFaults(const DeviceEntry& e, EntryFaults faults);
    void setMatchingFault(int code);

private:
    std::shared_ptr<detail::TreeCore> m_core;
};

}  // namespace platform
