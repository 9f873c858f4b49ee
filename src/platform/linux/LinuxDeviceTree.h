#pragma once
// The device tree of the real machine, built from sysfs and kept current from the kernel's
// device events.
//
// What is read: every block device below <sysfs>/class/block and every Thunderbolt switch
// below <sysfs>/bus/thunderbolt/devices, each with the devices above it in <sysfs>/devices.
// Each device folder on the way down is mapped by its subsystem (DeviceTree.h lists the
// names, classes and properties):
//   pci          IOPCIDevice, named "pci-bridge" (PCI class 0x0604) or "pci<vendor>,<device>";
//                "vendor-id", "device-id", "IOChildIndex" (slot * 8 + function);
//                "IOPCITunnelled" true where the kernel marks the function removable (below a
//                port facing outside: Thunderbolt, external PCIe)
//   usb          a USB device (not its interfaces): IOUSBDevice named by its product string,
//                location the locationID in hex
//   scsi         a SCSI device (not hosts or targets): IOSCSIPeripheralDeviceNub
//   firewire     IOFireWireDevice (the node) and IOFireWireUnit (its units)
//   thunderbolt  a switch (router): IOThunderboltSwitch
// Anything else (platform devices, ATA ports, SCSI hosts and targets, virtio, NVMe and MMC
// controllers) is passed through: what is below it hangs from the next mapped device up.
// Below a disk's device come the synthesised entries: the pass-through driver entry above one
// of the maker's SCSI disks on USB or FireWire (vendor "Tavo", not a "MOLA-" card reader), or
// "IOAHCIBlockStorageDevice" for a disk behind an AHCI host ("Device Characteristics" with its
// serial from udev's ID_SERIAL_SHORT or VPD page 0x80, revision and model; "SMART Capable" from
// udev's ATA feature keys, absent when udev does not know), the drive ("IOBlockStorageServices", always, also without a medium), the whole
// medium (size > 0), and the partition scheme with the partitions. A block device with no
// device of its own (loop, ram, zram, dm, md) hangs its drive from the root. Locations are
// kernel names (or the USB locationID, or the partition number), so no two siblings share a
// path component and the path of an entry follows from sysfs alone: mediaTreePath() gives the
// same text as a walk.
//
// Ejectable (whole media and their partitions): the medium is removable. A fixed disk attached
// from outside (a USB or FireWire device above it, or a tunnelled PCI function) is not: its
// medium stays in its drive, which is what the storage-drive watch matches on; its disk-
// arbitration description still calls it ejectable.
//
// Partition table and entry types, and partition names, come from the udev daemon's database
// (<udevRoot>/data/b<major>:<minor>) where it has the device, else from probing the node with
// libblkid (which needs read access to it; without, "Content" is empty and partitions are
// named by their kernel names).
//
// Hot-plug: the kernel's device events (netlink) are read on a thread of this object. Where a
// udev daemon runs (<udevRoot>/control exists), its own events are read instead, which leave
// after the daemon has written its database. An event is only a cue: after a burst of events
// about block, SCSI, USB, FireWire, PCI or Thunderbolt devices has settled (a quiet 30 ms, at
// most 300 ms), sysfs is read again and the tree is brought to it: entries whose device went
// are detached, new ones attached, changed properties set. A card inserted into a reader, or
// a file attached to a loop device, is a change of the disk's size from 0; the whole medium
// then appears, and terminates when the size drops back to 0. A medium whose size changes is
// a new medium (terminated, then attached again).
//
// Card readers tell of a medium change only when polled: where the kernel polls nothing by
// default, a process running as root sets removable disks that report media changes to be
// polled every 2 s (their events_poll_msecs), once per reading.
//
// Why not libudev: the tree is read from sysfs directly (a sysfs in a temporary folder stands
// in for tests, as for LinuxTopology), so libudev's device objects would add nothing, and an
// event only needs its subsystem; a socket does that without loading another library.
#include "platform/DeviceTree.h"
#include "platform/linux/LinuxMachine.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::linuxhost {

// A USB device's locationID: bus << 24, then one nibble per port of devpath ("1.4.2", "0" for
// the root hub), from the top nibble down. A port above 15 gives 15; ports past the sixth are
// left out (the field has six nibbles).
std::uint32_t usbLocationId(unsigned bus, std::string_view devpath);

// A whole medium's name: "<vendor> <model> Media" from the trimmed texts that are not empty;
// "<kernelName> Media" when both are empty.
std::string mediaEntryName(std::string_view vendor, std::string_view model, std::string_view kernelName);

// The tree path of the IOMedia entry of the block device with this kernel name, as the tree
// holds it; nullopt when there is none (no such device, no medium).
std::optional<std::string> mediaTreePath(const LinuxPaths& paths, const std::string& kernelName);

// Whether the disk of the block device with this kernel name (a partition: its disk's) is
// attached from outside: a USB or FireWire device, or a tunnelled PCI function, above it.
bool attachedFromOutside(const LinuxPaths& paths, const std::string& kernelName);

// A whole disk below the pass-through driver's entry: one of the maker's SCSI direct-access
// disks behind a USB or FireWire bridge (not a card reader).
struct PassThroughDisk {
    std::string name;       // kernel name ("sdb")
    std::string devNumber;  // "major:minor", to tell a new disk under an old name
    std::string vendor;     // SCSI vendor identification, trimmed
};
// Every such disk sysfs shows now, in name order.
std::vector<PassThroughDisk> passThroughDisks(const LinuxPaths& paths);

class LinuxDeviceTree {
public:
    LinuxDeviceTree(DeviceTree& tree, LinuxPaths paths);
    // Stops the event thread and waits for it.
    ~LinuxDeviceTree();
    LinuxDeviceTree(const LinuxDeviceTree&) = delete;
    LinuxDeviceTree& operator=(const LinuxDeviceTree&) = delete;

    // Reads the machine into the tree and starts watching, on the first call; later calls do
    // nothing. Thread-safe.
    void start();
    // Brings the tree to what sysfs shows now (the event thread does this after events).
    void refresh();
    // Why hot-plug is not watched (the event socket could not be opened); empty once it is, or
    // before start().
    std::string monitorProblem() const;

    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
};

} // namespace platform::linuxhost
