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
//                        Both carry the tunnel endpoint's identity: "Tunnel Endpoint Device
//                        Vendor ID" (35) and "Tunnel Endpoint Device Model ID" (6), four bytes
//                        each, and "Tunnel Endpoint GUID" (eight bytes), all little-endian.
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

// A card reader: its model ("MOLA-KR41", ...), USB serial number, firmware, whether the card
// driver is bound, its USB location and its slots. A KW500 is two devices of one slot each (its
// halves; the second has pairSerial and the paired location), on USB or on Thunderbolt; without
// pairSerial it is the first half alone (on Thunderbolt below a single pci-bridge).
struct ReaderShape {
    std::string model;
    std::string serial;
    std::string firmware;
    std::string pairSerial;        // KW500: the second half's serial number
    bool driverBound = false;
    bool thunderbolt = false;      // KW500 only
    std::uint32_t locationId = 0;  // "locationID" (of the first half)
    std::uint64_t guid = 0;        // Thunderbolt: the reader switch's UID, non-zero
    int depth = 1;                 // Thunderbolt: the switch's "Depth" (1: next to the computer)
    std::size_t slots = 0;         // KW500: 2
};
// The top entries of a reader. Its slots' drive entries ("IOBlockStorageServices") come in slot
// order in a depth-first walk of them.
std::vector<EntrySpec> readerEntries(const ReaderShape& r);
// The location of a KW500's other half: the last digit of the eight-digit hexadecimal text
// (the first digit excepted) that is neither 0 nor f, exchanged with its partner (1-2, 3-4,
// 5-6, 7-8, 9-a, b-c, d-e).
std::uint32_t kw500PairLocation(std::uint32_t location);

// A storage drive: identity, bus ("usb", "firewire", "thunderbolt"), SMART path (the
// pass-through driver node with "passThroughDriver") and its disks (several: a JBOD).
struct DriveShape {
    std::string vendor;
    std::string product;
    std::string revision;
    std::string bus;
    std::string smartPath;
    std::uint64_t vendorId = 0;    // USB idVendor, FireWire Vendor_ID, Thunderbolt Device Vendor ID
    std::vector<std::string> serials;  // by disk; missing ones are empty
    std::uint32_t locationId = 0;  // USB
    std::size_t disks = 0;
    // Thunderbolt: by disk, the texts of the AHCI entry's "Device Characteristics" (missing
    // ones: the drive's serial, revision and product), and its "SMART Capable" ("true",
    // "false" or "absent": no such key).
    struct AtaTexts {
        std::string serial, firmware, model;
    };
    std::vector<AtaTexts> ata;
    std::string smartCapable = "true";
};
// The top entry of a drive; its disks' drive entries come in disk order in a depth-first walk.
// A Thunderbolt drive's top is its tunnelled PCI device; its switch (driveSwitch) names that
// entry's path as its port's "PCI Path".
EntrySpec driveEntry(const DriveShape& d);
EntrySpec driveSwitch(const DriveShape& d, const std::string& pciPath);

// PCIe card slots: the card controller with the drive entry a card's medium hangs below; the
// driver extension's card (goes with the card) and the card driver client below its medium.
EntrySpec pciController(std::size_t slot);
EntrySpec driverExtensionCard(const std::string& bsdName, std::size_t slot);
EntrySpec expressClient();

// The first entry named name at or below top (depth first); null when there is none.
DeviceEntry findEntry(const DeviceTree& tree, const DeviceEntry& top, const std::string& name);

}  // namespace platform::sim::topology
