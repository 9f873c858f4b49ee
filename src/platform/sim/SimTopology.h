#pragma once
// The device-tree shapes of the simulated machine's devices (DeviceTree.h): builders of the
// EntrySpec subtrees that the machine and the lab attach. They only describe entries; what to
// attach where, and when, is the machine's (disks) and the lab's (readers, drives, slots).
//
// The shapes, from the top down:
//   a disk's medium      IOMedia "<vendor> <model> Media" ("Whole" true) [→ IOPartitionScheme
//                        named by the table's content → IOMedia per partition ("Whole" false,
//                        located at its partition number)]
//   a disk of its own    "IOSCSIPeripheralDeviceType00" (IOSCSIPeripheralDeviceNub, located at
//                        the disk's name) → "IOBlockStorageServices" → its medium
//   a reader             IOUSBDevice named by its model → one nub per slot
//                        ("IOSCSIPeripheralDeviceType00", or "IOSCSIPeripheralDeviceType004KR41"
//                        with the card driver bound; located at the slot's number) →
//                        "IOBlockStorageServices" → the card's medium while a card is in
//   a KW500 on Thunderbolt  IOThunderboltSwitch ("Device Model Name" "MOLA-KW500", "UID",
//                        "Depth") holding an IOPCIDevice with "Tunnel Endpoint GUID" (the UID)
//                        → two "pci-bridge" (equal "device-id", "IOChildIndex" 0 and 1) → each
//                        an "AppleUSBXHCI" host → its "MOLA-KW500" half (one slot each)
//   a storage drive      USB: IOUSBDevice → per disk: nub ("Vendor Identification", "Product
//                        Identification") → [pass-through driver] → "IOBlockStorageServices" →
//                        the disk's medium. FireWire: IOFireWireDevice → its first child
//                        ("Vendor_ID") → IOFireWireUnit → the same chain. Thunderbolt:
//                        IOThunderboltSwitch → IOThunderboltPort ("PCI Path") and a tunnelled
//                        IOPCIDevice → "IOAHCIBlockStorageDevice" → "IOBlockStorageServices"
//                        → the medium. Several disks of one drive (a JBOD) hang side by side.
//   PCIe card slot       "com_tavo_pci_WqController" → "IOBlockStorageServices" → "Tavo Kiv
//                        Media"; the driver extension's card: "kivDKStorage"
//                        (IOUserBlockStorageDevice) → "Tavo Kiv Media" → "IOBSDClient4Express".
#include "platform/DeviceTree.h"
#include "platform/DiskArbitration.h"

#include <cstdint>
#include <string>
#include <vector>

namespace platform::sim::topology {

inline constexpr std::uint64_t kTavoUsbVendorId = 61639;         // 0xF0C7
inline constexpr std::uint64_t kTavoFireWireVendorId = 0xF0C7A5;
inline constexpr std::uint64_t kTavoThunderboltVendorId = 35;

inline constexpr char kMediaClass[] = "IOMedia";
inline constexpr char kBlockStorageServices[] = "IOBlockStorageServices";
inline constexpr char kScsiNubName[] = "IOSCSIPeripheralDeviceType00";
inline constexpr char kScsiNubDriverBoundName[] = "IOSCSIPeripheralDeviceType004KR41";
inline constexpr char kSmartDriverName[] = "com_tavo_memory_apps_GLDSMARTDriver";
inline constexpr char kAhciName[] = "IOAHCIBlockStorageDevice";
inline constexpr char kPciControllerName[] = "com_tavo_pci_WqController";
inline constexpr char kDextName[] = "kivDKStorage";
inline constexpr char kExpressClientName[] = "IOBSDClient4Express";
inline constexpr char kKivMediaName[] = "Tavo Kiv Media";

// "<vendor> <model> Media" of the trimmed texts (either may be missing; both missing: the
// fallback's).
std::string mediaName(const std::string& vendor, const std::string& model, const std::string& fallback);

// A disk's whole medium from its disk-arbitration description; with a partition scheme when
// partitions are given (numbers and descriptions in the same order).
EntrySpec wholeMedia(const std::string& name, const DiskDescription& whole);
EntrySpec partitionScheme(const DiskDescription& whole, const std::vector<int>& numbers,
                          const std::vector<DiskDescription>& partitions);

// The SCSI peripheral nub of a direct-access unit and the drive entry below it.
EntrySpec scsiNub(const std::string& vendor, const std::string& product, const std::string& revision,
                  bool cardDriverBound, const std::string& location);
EntrySpec blockStorageServices(const std::string& vendor, const std::string& product,
                               const std::string& revision = {}, const std::string& serial = {});

// The first entry named name at or below top (depth first); null when there is none.
DeviceEntry findEntry(const DeviceTree& tree, const DeviceEntry& top, const std::string& name);

}  // namespace platform::sim::topology
