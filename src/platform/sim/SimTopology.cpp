/*
 * Builds the subtrees of device entries that describe simulated disks, readers, drives and card
 * slots, as plain values with no link to a live tree. Small helpers make one entry each, and the
 * public builders nest them by moving children into their parents from the bottom up. Texts,
 * numbers and locations come from the caller's descriptions and shapes. findEntry is the
 * exception: it searches a tree that already exists.
 */
#include "platform/sim/SimTopology.h"

#include <cstdio>
#include <cstdlib>

namespace platform::sim::topology {

namespace {

// Text of nothing but white space gives an empty string. Otherwise the length is last - first + 1:
// " AB " has first 1 and last 2, so two characters are kept.
std::string trimmed(const std::string& s) {
    const auto first = s.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

EntrySpec entry(std::string name, std::vector<std::string> chain, PropertyDict properties = {},
                std::string location = {}) {
    EntrySpec e;
    e.name = std::move(name);
    e.classChain = std::move(chain);
    e.properties = std::move(properties);
    e.location = std::move(location);
    return e;
}

// What a whole medium and a partition share.
PropertyDict mediaProperties(const DiskDescription& d) {
    // Fields the description lacks become an empty text, false or 0, so these keys are present on
    // each medium. "Content" is the exception and is set only when known.
    PropertyDict p;
    p["BSD Name"] = d.bsdName.value_or(std::string());
    p["Whole"] = d.mediaWhole.value_or(false);
    p["Removable"] = d.mediaRemovable.value_or(false);
    // The medium's own ejectability (the registry's meaning): a removable medium. That the
    // disk's drive is attached from outside is the description's business, not the medium's.
    p["Ejectable"] = d.mediaRemovable.value_or(false);
    p["Writable"] = d.mediaWritable.value_or(false);
    p["Size"] = static_cast<std::uint64_t>(d.mediaSize.value_or(0));
    p["Preferred Block Size"] = static_cast<std::uint64_t>(d.mediaBlockSize.value_or(0));
    if (d.mediaContent) p["Content"] = *d.mediaContent;
    return p;
}

// The entry's own class comes first, then the class it derives from.
const std::vector<std::string> kMediaChain = {kMediaClass, "IOStorage"};

}  // namespace

std::string mediaName(const std::string& vendor, const std::string& model, const std::string& fallback) {
    std::string v = trimmed(vendor);
    const std::string m = trimmed(model);
    // The blank is added only between two texts: " A " and "B" give "A B Media", an empty vendor
    // gives "B Media", and two blank texts give the fallback followed by " Media".
    if (!m.empty()) v += (v.empty() ? "" : " ") + m;
    return (v.empty() ? fallback : v) + " Media";
}

EntrySpec wholeMedia(const std::string& name, const DiskDescription& whole) {
    return entry(name, kMediaChain, mediaProperties(whole));
}

EntrySpec partitionScheme(const DiskDescription& whole, const std::vector<int>& numbers,
                          const std::vector<DiskDescription>& partitions) {
    // Named by the table's content, as the platform names its schemes; a table the medium
    // does not show (yet) leaves the class's name.
    EntrySpec scheme = entry(whole.mediaContent.value_or("IOPartitionScheme"), {"IOPartitionScheme", "IOStorage"});
    // Numbers and descriptions are paired by position, and the loop stops at the shorter list, so
    // a surplus in either is dropped.
    for (std::size_t i = 0; i < partitions.size() && i < numbers.size(); ++i) {
        const DiskDescription& d = partitions[i];
        PropertyDict p = mediaProperties(d);
        p["Partition ID"] = static_cast<std::uint64_t>(numbers[i]);
        // The entry is named by the medium's name, else by its BSD name, else left unnamed. The
        // partition number serves as location too, which tells apart partitions of equal name.
        scheme.children.push_back(entry(d.mediaName.value_or(d.bsdName.value_or(std::string())), kMediaChain,
                                        std::move(p), std::to_string(numbers[i])));
    }
    return scheme;
}

EntrySpec scsiNub(const std::string& vendor, const std::string& product, const std::string& revision,
                  bool cardDriverBound, const std::string& location) {
    PropertyDict p;
    p["Vendor Identification"] = trimmed(vendor);
    p["Product Identification"] = trimmed(product);
    // The test is made before trimming: an empty revision leaves the key out, while a revision of
    // blanks stores an empty text.
    if (!revision.empty()) p["Product Revision Level"] = trimmed(revision);
    return entry(cardDriverBound ? kScsiNubDriverBoundName : kScsiNubName,
                 {"IOSCSIPeripheralDeviceNub", "IOSCSIProtocolServices"}, std::move(p), location);
}

// The identity sits one level down, in the "Device Characteristics" dictionary, not among the
// entry's own properties as in scsiNub. Empty revision and serial leave their keys out.
EntrySpec blockStorageServices(const std::string& vendor, const std::string& product, const std::string& revision,
                               const std::string& serial) {
    PropertyDict chars;
    chars["Vendor Name"] = trimmed(vendor);
    chars["Product Name"] = trimmed(product);
    if (!revision.empty()) chars["Product Revision Level"] = trimmed(revision);
    if (!serial.empty()) chars["Serial Number"] = trimmed(serial);
    PropertyDict p;
    p["Device Characteristics"] = std::move(chars);
    return entry(kBlockStorageServices, {kBlockStorageServices, "IOBlockStorageDevice"}, std::move(p));
}

namespace {

// Lowest byte first: 35 in four bytes is 23 00 00 00 in hexadecimal. bytes must not exceed 8,
// since a shift by 64 or more is undefined for a 64-bit value.
std::vector<std::uint8_t> le(std::uint64_t v, std::size_t bytes) {
    std::vector<std::uint8_t> out(bytes);
    for (std::size_t i = 0; i < bytes; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
    return out;
}

EntrySpec usbDevice(const std::string& product, std::uint64_t vendorId, const std::string& serial,
                    std::uint32_t location) {
    PropertyDict p;
    p["idVendor"] = vendorId;
    p["USB Serial Number"] = serial;
    p["locationID"] = static_cast<std::uint64_t>(location);
    p["USB Product Name"] = product;
    char loc[16];
    // Eight digits with leading zeros, so 0x00120000 gives "00120000"; with the end mark this
    // needs nine of the sixteen bytes.
    std::snprintf(loc, sizeof loc, "%08x", location);
    return entry(product, {"IOUSBDevice", "IOUSBHostDevice"}, std::move(p), loc);
}

// One slot of a reader: its nub and the drive entry a card's medium hangs below.
EntrySpec readerSlot(const ReaderShape& r, std::size_t slot) {
    // All slots of a reader carry the same identity texts; only the location, the slot's number,
    // tells them apart.
    EntrySpec nub = scsiNub("Tavo", r.model, r.firmware, r.driverBound, std::to_string(slot));
    nub.children.push_back(blockStorageServices("Tavo", r.model, r.firmware));
    return nub;
}

// A pci-bridge function: "device-id" as the platform gives it (four bytes), "IOChildIndex".
EntrySpec pciBridge(std::uint64_t deviceId, std::uint64_t childIndex, PropertyDict extra = {}) {
    // Set after the caller's properties, so these two keys win over any given in extra.
    extra["device-id"] = le(deviceId, 4);
    extra["IOChildIndex"] = childIndex;
    return entry("pci-bridge", {"IOPCIDevice"}, std::move(extra), std::to_string(childIndex));
}

}  // namespace

std::uint32_t kw500PairLocation(std::uint32_t location) {
    char text[16];
    std::snprintf(text, sizeof text, "%08x", location);
    static const char kFrom[] = "123456789abcde";
    static const char kTo[] = "21436587a9cbed";
    // Goes from the last digit to the second and changes only the first match: 0x14200000 skips
    // five zeros, turns the 2 into 1 and gives 0x14100000. Since a partner is never 0 or f, the
    // same digit is found again on the way back, so a second call restores the location.
    // 0x10000000 has no digit to exchange and comes back unchanged.
    for (int i = 7; i >= 1; --i) {
        for (int k = 0; kFrom[k]; ++k) {
            if (text[i] == kFrom[k]) {
                text[i] = kTo[k];
                return static_cast<std::uint32_t>(std::strtoul(text, nullptr, 16));
            }
        }
    }
    return location;
}

std::vector<EntrySpec> readerEntries(const ReaderShape& r) {
    if (r.model != "MOLA-KW500") {
        EntrySpec dev = usbDevice(r.model, kTavoUsbVendorId, r.serial, r.locationId);
        // A reader with no slots is still a device, only without children.
        for (std::size_t k = 0; k < r.slots; ++k) dev.children.push_back(readerSlot(r, k));
        return {dev};
    }
    // The two halves, one slot each; one half alone when it has no pair.
    const std::size_t count = r.pairSerial.empty() ? 1 : 2;
    std::vector<EntrySpec> halves;
    for (std::size_t k = 0; k < count; ++k) {
        const std::uint32_t location = k == 0 ? r.locationId : kw500PairLocation(r.locationId);
        EntrySpec half = usbDevice(r.model, kTavoUsbVendorId, k == 0 ? r.serial : r.pairSerial, location);
        // Each half numbers its only slot 0; the slots field is not used for this model.
        half.children.push_back(readerSlot(r, 0));
        halves.push_back(std::move(half));
    }
    if (!r.thunderbolt) return halves;
    // On Thunderbolt: the reader's switch, and its tunnelled upstream bridge (carrying the
    // switch's UID as "Tunnel Endpoint GUID") over a bridge holding the two sibling
    // pci-bridge functions, each with a USB host and its half, at the same height.
    PropertyDict sw;
    sw["Device Vendor ID"] = kTavoThunderboltVendorId;
    sw["Device Vendor Name"] = "Tavo";
    sw["Device Model Name"] = r.model;
    sw["UID"] = r.guid;
    sw["Depth"] = static_cast<unsigned>(r.depth);
    // The location is the low 16 bits of the UID in decimal: a UID ending in 0x1234 gives "4660".
    EntrySpec swEntry = entry("IOThunderboltSwitchType3", {"IOThunderboltSwitchType3", "IOThunderboltSwitch"},
                              std::move(sw), std::to_string(r.guid & 0xFFFF));
    // The same UID as the switch's, but as eight little-endian bytes where the switch holds a
    // number; code that matches the two must convert one of them.
    EntrySpec upstream = pciBridge(0x15EA, 0, {{"Tunnel Endpoint GUID", le(r.guid, 8)}, {"IOPCITunnelled", true}});
    EntrySpec inner = entry("IOPP", {"IOPCI2PCIBridge"});
    // count is also the size of halves, so each half is moved out exactly once. The sibling
    // bridges share a device id and differ by child index and location, 1 and 2.
    for (std::size_t k = 0; k < count; ++k) {
        EntrySpec bridge = pciBridge(0x15EF, k + 1, {{"IOPCITunnelled", true}});
        EntrySpec host = entry("AppleUSBXHCI", {"AppleUSBXHCI", "AppleUSBHostController"}, {}, "0");
        host.children.push_back(std::move(halves[k]));
        bridge.children.push_back(std::move(host));
        inner.children.push_back(std::move(bridge));
    }
    upstream.children.push_back(std::move(inner));
    return {upstream, swEntry};
}

EntrySpec driveEntry(const DriveShape& d) {
    // Disks beyond the given serials get an empty text, so the list may be shorter than disks.
    auto serial = [&](std::size_t k) { return k < d.serials.size() ? d.serials[k] : std::string(); };
    // The chain of one disk below the drive's bus entry.
    auto diskChain = [&](std::size_t k) {
        EntrySpec drive = blockStorageServices(d.vendor, d.product, d.revision, serial(k));
        if (d.bus == "thunderbolt") {
            PropertyDict chars;
            // The fallback is for a missing ata element as a whole: an element that exists with an
            // empty serial gives an empty serial, not the drive's.
            const bool own = k < d.ata.size();
            chars["Serial Number"] = own ? d.ata[k].serial : serial(k);
            chars["Product Revision Level"] = own ? d.ata[k].firmware : d.revision;
            chars["Product Name"] = own ? d.ata[k].model : d.product;
            PropertyDict p;
            p["Device Characteristics"] = std::move(chars);
            // Any text other than "true" and "absent" gives false.
            if (d.smartCapable != "absent") p["SMART Capable"] = d.smartCapable == "true";
            EntrySpec ahci = entry(kAhciName, {kAhciName, "IOBlockStorageDevice"}, std::move(p), std::to_string(k));
            ahci.children.push_back(std::move(drive));
            return ahci;
        }
        EntrySpec nub = scsiNub(d.vendor, d.product, d.revision, false, std::to_string(k));
        // Reached on USB and FireWire only, since the Thunderbolt chain has returned above. The
        // pass-through entry goes between the nub and the drive entry.
        if (d.smartPath == "passThroughDriver") {
            EntrySpec smart = entry(kSmartDriverName, {kSmartDriverName});
            smart.children.push_back(std::move(drive));
            nub.children.push_back(std::move(smart));
        } else {
            nub.children.push_back(std::move(drive));
        }
        return nub;
    };
    EntrySpec top;
    if (d.bus == "firewire") {
        top = entry("IOFireWireDevice", {"IOFireWireDevice", "IOFireWireNub"}, {{"FireWire Product Name", d.product}});
        EntrySpec unit = entry("IOFireWireUnit", {"IOFireWireUnit", "IOFireWireNub"},
                               {{"Vendor_ID", d.vendorId}, {"FireWire Vendor Name", d.vendor},
                                {"FireWire Product Name", d.product}});
        EntrySpec target = entry("IOFireWireSBP2Target", {"IOFireWireSBP2Target"});
        // All disks hang below one target, told apart by their index as location.
        for (std::size_t k = 0; k < d.disks; ++k) target.children.push_back(diskChain(k));
        unit.children.push_back(std::move(target));
        top.children.push_back(std::move(unit));
    } else if (d.bus == "thunderbolt") {
        char path[32];
        std::snprintf(path, sizeof path, "%08x", d.locationId);
        top = entry("AHCI", {"IOPCIDevice"}, {{"IOPCITunnelled", true}, {"Thunderbolt Path", path}});
        for (std::size_t k = 0; k < d.disks; ++k) top.children.push_back(diskChain(k));
    } else {
        // Any other bus text is built as USB. The device has one serial number, that of the first
        // disk, empty when none is given.
        top = usbDevice(d.product, d.vendorId, serial(0), d.locationId);
        for (std::size_t k = 0; k < d.disks; ++k) top.children.push_back(diskChain(k));
    }
    return top;
}

EntrySpec driveSwitch(const DriveShape& d, const std::string& pciPath) {
    EntrySpec sw = entry("IOThunderboltSwitchType3", {"IOThunderboltSwitchType3", "IOThunderboltSwitch"},
                         {{"Device Vendor ID", d.vendorId}, {"Device Vendor Name", d.vendor},
                          {"Device Model Name", d.product}, {"Depth", 1U}});
    // The port's path is what ties the switch to the drive's PCI entry, as the two subtrees are
    // not nested; the caller must therefore know that entry's path first.
    sw.children.push_back(entry("IOThunderboltPort", {"IOThunderboltPort"}, {{"PCI Path", pciPath}}, "3"));
    return sw;
}

namespace {
// The Q88's tunnel endpoint: the maker's vendor 35, model 6, and a GUID per PCIe slot.
PropertyDict q88Endpoint(std::size_t slot) {
    // Slots count from 0 but the GUID from 1, so slot 1 ends in 2 and is stored as 02 00 00 00 88
    // A5 C7 F0. pciController and driverExtensionCard give the same endpoint for the same slot.
    return {{"Tunnel Endpoint Device Vendor ID", le(35, 4)},
            {"Tunnel Endpoint Device Model ID", le(6, 4)},
            {"Tunnel Endpoint GUID", le(0xF0C7A58800000000ULL | (slot + 1), 8)}};
}
}  // namespace

EntrySpec pciController(std::size_t slot) {
    EntrySpec c = entry(kPciControllerName, {kPciControllerName}, q88Endpoint(slot), std::to_string(slot));
    // Stops at the drive entry, with no revision or serial; the card's medium is not part of this
    // subtree.
    c.children.push_back(blockStorageServices("Tavo", "Kiv"));
    return c;
}

// Unlike the controller, this entry carries the BSD name itself and has no drive entry below it.
EntrySpec driverExtensionCard(const std::string& bsdName, std::size_t slot) {
    PropertyDict p = q88Endpoint(slot);
    p["BSD Name"] = bsdName;
    return entry(kDextName, {kDextName, "IOUserBlockStorageDevice", "IOBlockStorageDevice"}, std::move(p),
                 std::to_string(slot));
}

EntrySpec expressClient() { return entry(kExpressClientName, {kExpressClientName, "IOMediaBSDClient"}); }

DeviceEntry findEntry(const DeviceTree& tree, const DeviceEntry& top, const std::string& name) {
    std::string own;
    // If the top's own name cannot be read, the search still goes on below it.
    if (tree.name(top, own) == kReturnSuccess && own == name) return top;
    std::vector<DeviceEntry> below;
    if (tree.descendants(top, below) != kReturnSuccess) return {};
    // The first match in the order of descendants wins when names repeat. Entries whose name
    // cannot be read are passed over, and a fresh n each time keeps an earlier name from being
    // compared again.
    for (const DeviceEntry& e : below) {
        std::string n;
        if (tree.name(e, n) == kReturnSuccess && n == name) return e;
    }
    return {};
}

}  // namespace platform::sim::topology
