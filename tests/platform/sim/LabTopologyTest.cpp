// The lab's devices in the device tree, walked as the card, reader and drive objects walk it:
// find the medium, go up to the reader, drive or bridge, read what identifies it; and hot-plug
// (cards in and out, readers and drives connected and disconnected) seen through notifications.
#include "platform/sim/Lab.h"
#include "platform/support/SimTestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

using platform::DeviceEntry;
using platform::DeviceTree;
using platform::EntryMatch;
using platform::PropertyDict;
using platform::PropertyValue;
using platform::sim::Lab;
using platformtest::TempDir;

namespace {

// The text for one card of the lab file. The id is spliced in without escaping, so it must be
// plain characters. All cards made here share one serial and one size, so the tests tell them
// apart by id and by the disk node they get, not by what the card reports.
std::string card(const std::string& id) {
    return R"({ "id": ")" + id + R"(", "product": "Kiv 8GB", "capacityBytes": 8000000000, "pageBytes": 2048,
      "pageGroupPages": 64, "eraseBlockPages": 4096, "serial": "0123456789ABCDEF" })";
}

// The id goes into the image path only: "jbod1" gives media/jbod1.img, 1048576 bytes long. Two
// disks of one drive therefore need different ids here, or they would name the same image.
std::string disk(const std::string& id) {
    return R"({ "image": "media/)" + id + R"(.img", "sizeBytes": 1048576 })";
}

// Every topology: the PCIe controller and the driver extension, readers of each model (the
// KR41 with the card driver bound, a KR43 with two slots), KW500 pairs on USB and on
// Thunderbolt, storage drives on USB (with the pass-through driver), FireWire and Thunderbolt,
// a JBOD and a foreign-vendor disk; one card on the shelf.
std::string everyTopologyLab() {
    // Eight of these nine ids are named by a slot in the text below. "shelf" is named by none,
    // which is what puts that card on the shelf when the lab loads.
    std::string cards;
    // The comma goes in front of each card but the first, since JSON allows none after the last
    // element.
    for (const char* id : {"pci", "dext", "c41", "c42", "c43", "kwa", "kwb", "kwc", "shelf"})
        cards += (cards.empty() ? "" : ",\n") + card(id);
    // The raw literal is closed and reopened around each spliced part, so the card list and the
    // disk entries land inside their arrays. The KR43 has its card in the second slot and the
    // first one empty; the tests rely on that to check slot numbers and to insert the shelf card
    // at slot 0.
    return R"({
  "pcie": [ { "slot": { "card": "pci" }, "controller": "WqController" },
            { "slot": { "card": "dext" }, "controller": "kivDKStorage" } ],
  "readers": [
    { "id": "kr41", "model": "MOLA-KR41", "serial": "KR41S", "firmware": "1.06", "driverBound": true,
      "location": "0x14500000", "slots": [ { "card": "c41" } ] },
    { "id": "kr42", "model": "MOLA-KR42", "serial": "KR42S", "firmware": "2.12", "slots": [ { "card": "c42" } ] },
    { "id": "kr43", "model": "MOLA-KR43", "serial": "KR43S", "firmware": "2.16", "slots": [ {}, { "card": "c43" } ] },
    { "id": "kwu", "model": "MOLA-KW500", "serial": "KWU1", "pair": "KWU2", "firmware": "3.01",
      "location": "0x14100000", "slots": [ { "card": "kwa" }, {} ] },
    { "id": "kwt", "model": "MOLA-KW500", "serial": "KWT1", "pair": "KWT2", "firmware": "3.01", "bus": "thunderbolt",
      "slots": [ { "card": "kwb" }, { "card": "kwc" } ] } ],
  "cards": [ )" + cards + R"( ],
  "drives": [
    { "id": "usb", "vendor": "Tavo", "product": "QTR-S512", "serials": ["U1"], "smartPath": "passThroughDriver",
      "disks": [ )" + disk("usb") + R"( ] },
    { "id": "fw", "vendor": "Tavo", "product": "QTR-F1", "bus": "firewire", "serials": ["F1"], "disks": [ )" +
           disk("fw") + R"( ] },
    { "id": "tb", "vendor": "Tavo", "product": "QTR-RA", "revision": "A1", "bus": "thunderbolt", "serials": ["T1"],
      "disks": [ )" + disk("tb") + R"( ] },
    { "id": "jbod", "vendor": "Tavo", "product": "QTR-J2", "serials": ["J1", "J2"],
      "disks": [ )" + disk("jbod1") + ", " + disk("jbod2") + R"( ] },
    { "id": "acme", "vendor": "Acme", "product": "Disk", "serials": ["A1"], "disks": [ )" + disk("acme") + R"( ] } ]
})";
}

// Writes the text as the folder's lab.json and loads that folder; a lab that is refused leaves
// here as the exception Lab::load throws. Callers declare the TempDir before the lab, so the lab
// is destroyed first, while its folder still exists.
std::unique_ptr<Lab> loadLab(const TempDir& dir, const std::string& text) {
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file. With a named stream still open, the load below could read an incomplete file.
    std::ofstream(dir.file("lab.json")) << text;
    return Lab::load(dir.path());
}

// An entry whose name cannot be read becomes "?", so a comparison with an expected name fails and
// shows it, and no status has to be handled by the callers.
std::string nameOf(const DeviceTree& tree, const DeviceEntry& e) {
    std::string n;
    return tree.name(e, n) == platform::kReturnSuccess ? n : "?";
}

// Every match for m, in the order the tree gives them.
std::vector<DeviceEntry> all(const DeviceTree& tree, const EntryMatch& m) {
    std::vector<DeviceEntry> found;
    // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and so do not
    // compile in a function that returns one. After a failed query the caller goes on with
    // whatever was found.
    EXPECT_EQ(tree.matching(m, found), platform::kReturnSuccess);
    return found;
}

// The medium of a node, as the objects find it: an IOMedia with that "BSD Name".
DeviceEntry mediaOf(const DeviceTree& tree, const std::string& node) {
    // Takes the node with or without its folder: "/dev/disk4" gives "disk4", and for plain "disk4"
    // rfind returns npos, npos + 1 wraps to 0 and the whole text is kept.
    EntryMatch m = EntryMatch::byClass("IOMedia");
    m.properties["BSD Name"] = node.substr(node.rfind('/') + 1);
    const auto found = all(tree, m);
    // No match and several matches both give the empty entry, which tests as false. A node name
    // shared by two media is therefore a failure for the caller and not an arbitrary pick.
    return found.size() == 1 ? found.front() : DeviceEntry();
}

// Empty in two cases: the card has no place because it is on the shelf, or it has a place but no
// disk because its reader is disconnected.
std::string cardNode(const Lab& lab, const std::string& id) { return lab.placeOf(id) ? lab.placeOf(id)->node : ""; }

// The node of the drive's disk number k, counted from 0. An unknown drive id gives an empty text,
// while a k past the last disk throws std::out_of_range from at() and fails the test.
std::string driveNode(const Lab& lab, const std::string& id, std::size_t k = 0) {
    for (const auto& d : lab.drives())
        if (d.id == id) return d.disks.at(k).node;
    return {};
}

// The ancestors of an entry, nearest first, up to (not including) the root.
std::vector<DeviceEntry> upFrom(const DeviceTree& tree, const DeviceEntry& e) {
    std::vector<DeviceEntry> out;
    // Stops at an entry without a parent as well as at the root, so a walk from a detached or
    // empty entry ends too. The root is left out so that the result can be compared name by name
    // with a row's list, index 0 being the direct parent.
    for (DeviceEntry p = tree.parent(e); p && !(p == tree.root()); p = tree.parent(p)) out.push_back(p);
    return out;
}

// A property that is not there becomes the text "<missing>", which no row expects. The comparison
// then fails with a readable value, and no empty optional is dereferenced.
PropertyValue prop(const DeviceTree& tree, const DeviceEntry& e, const char* key) {
    return tree.property(e, key).value_or(PropertyValue("<missing>"));
}

} // namespace

// Each row gives a medium's node, its name and the names of its ancestors. The loop at the end
// finds the medium by its node, compares the names on the way up, and only then runs the row's own
// check on properties and neighbouring entries.
TEST(LabTopology, EveryTopologyWalkedFromItsMedium) {
    TempDir dir;
    auto lab = loadLab(dir, everyTopologyLab());
    // The tree belongs to the lab's machine, so this reference and the lambdas that capture it are
    // good only while the lab lives.
    const DeviceTree& tree = lab->machine().deviceTree();
    using Up = std::vector<DeviceEntry>;
    // The nodes are worked out while the table is built, so nothing may be plugged or unplugged
    // between the table and the loop that reads it.
    struct Row {
        const char* what;
        std::string node;
        const char* media;
        std::vector<std::string> up;  // names from the medium's parent to the top
        // Finds entries by fixed positions in up, so it may run only once the names have matched.
        // It may be null for a row whose names say enough, as for the KR42.
        std::function<void(const DeviceEntry& media, const Up& up)> check;
    };
    const Row rows[] = {
        {"KR41, card driver bound", cardNode(*lab, "c41"), "Tavo MOLA-KR41 Media",
         {"IOBlockStorageServices", "IOSCSIPeripheralDeviceType004KR41", "MOLA-KR41"},
         [&](const DeviceEntry&, const Up& up) {
             // With the card driver bound the nub has a name of its own, unlike the
             // IOSCSIPeripheralDeviceType00 of the other readers, yet it must still conform to the
             // general nub class so that code matching by class finds it.
             EXPECT_TRUE(tree.conformsTo(up[1], "IOSCSIPeripheralDeviceNub"));
             EXPECT_TRUE(tree.conformsTo(up[2], "IOUSBDevice"));
             EXPECT_EQ(prop(tree, up[2], "idVendor"), PropertyValue(61639));
             EXPECT_EQ(prop(tree, up[2], "USB Serial Number"), PropertyValue("KR41S"));
             // The lab file holds the location as hexadecimal text, "0x14500000"; the tree must
             // hold it as a number.
             EXPECT_EQ(prop(tree, up[2], "locationID"), PropertyValue(0x14500000));
             EXPECT_EQ(prop(tree, up[1], "Vendor Identification"), PropertyValue("Tavo"));
             // The whole dictionary is compared, so an extra key fails as well as a wrong one. The
             // revision is the reader's "firmware" from the lab file, here 1.06.
             EXPECT_EQ(prop(tree, up[0], "Device Characteristics"),
                       PropertyValue(PropertyDict{{"Vendor Name", "Tavo"}, {"Product Name", "MOLA-KR41"},
                                                  {"Product Revision Level", "1.06"}}));
         }},
        {"KR42, no card driver", cardNode(*lab, "c42"), "Tavo MOLA-KR42 Media",
         {"IOBlockStorageServices", "IOSCSIPeripheralDeviceType00", "MOLA-KR42"}, nullptr},
        {"KR43, second slot", cardNode(*lab, "c43"), "Tavo MOLA-KR43 Media",
         {"IOBlockStorageServices", "IOSCSIPeripheralDeviceType00", "MOLA-KR43"},
         [&](const DeviceEntry&, const Up& up) {
             // The nub's location is its slot index as text: card c43 is in the second slot, index
             // 1.
             EXPECT_EQ(tree.location(up[1]), "1");
             std::vector<DeviceEntry> slots;
             tree.children(up[2], slots);
             EXPECT_EQ(slots.size(), 2U) << "one nub per slot, the empty one too";
         }},
        {"KW500 on USB", cardNode(*lab, "kwa"), "Tavo MOLA-KW500 Media",
         {"IOBlockStorageServices", "IOSCSIPeripheralDeviceType00", "MOLA-KW500"},
         [&](const DeviceEntry&, const Up& up) {
             // The lab file gives a location for the first half only. The second half is expected
             // 0x100000 above it: 0x14100000 + 0x100000 = 0x14200000.
             EXPECT_EQ(prop(tree, up[2], "locationID"), PropertyValue(0x14100000));
             EntryMatch pair = EntryMatch::byName("MOLA-KW500");
             pair.properties["locationID"] = 0x14200000;
             const auto other = all(tree, pair);
             // A failed ASSERT inside a check leaves only that lambda, and the loop goes on with
             // the next row. It is needed here because other[0] is read next.
             ASSERT_EQ(other.size(), 1U) << "the other half at the paired location";
             EXPECT_EQ(prop(tree, other[0], "USB Serial Number"), PropertyValue("KWU2"));
         }},
        {"KW500 on Thunderbolt", cardNode(*lab, "kwb"), "Tavo MOLA-KW500 Media",
         {"IOBlockStorageServices", "IOSCSIPeripheralDeviceType00", "MOLA-KW500", "AppleUSBXHCI", "pci-bridge",
          "IOPP", "pci-bridge"},
         [&](const DeviceEntry&, const Up& up) {
             // Cards kwb and kwc are in the two slots of one reader, so each hangs below its own
             // half, and the two walks can be compared position by position.
             const DeviceEntry other = mediaOf(tree, cardNode(*lab, "kwc"));
             const Up otherUp = upFrom(tree, other);
             // Both walks must be equally long before the positions below mean the same thing in
             // each: 2 is the USB device, 4 the half's own bridge, 5 the parent the bridges share.
             ASSERT_EQ(otherUp.size(), up.size()) << "the halves at the same height";
             EXPECT_FALSE(otherUp[4] == up[4]);
             EXPECT_EQ(otherUp[5], up[5]) << "sibling bridges";
             // The two bridges are of the same kind and differ in their child index, which is what
             // sets one half apart from the other.
             EXPECT_EQ(prop(tree, up[4], "device-id"), prop(tree, otherUp[4], "device-id"));
             EXPECT_NE(prop(tree, up[4], "IOChildIndex"), prop(tree, otherUp[4], "IOChildIndex"));
             EXPECT_EQ(prop(tree, otherUp[2], "USB Serial Number"), PropertyValue("KWT2"));
             // The bridge's grandparent names the reader's switch.
             const auto guid = tree.property(up[6], "Tunnel Endpoint GUID");
             // The order matters: the optional is tested first, then the pointer to its bytes,
             // then the size, so the loop below can read indexes 0 to 7.
             ASSERT_TRUE(guid && guid->asBytes() && guid->asBytes()->size() == 8U);
             std::uint64_t uid = 0;
             // Reads the eight bytes with the lowest first: starting from byte 7, each step shifts
             // the earlier ones up, so bytes 01 02 00 00 00 00 00 00 give 0x0201 = 513. The index
             // is signed because the loop ends at -1; an unsigned one would wrap and never end.
             for (int i = 7; i >= 0; --i) uid = uid << 8 | (*guid->asBytes())[static_cast<std::size_t>(i)];
             EntryMatch sw = EntryMatch::byClass("IOThunderboltSwitch");
             sw.properties["UID"] = uid;
             sw.properties["Device Model Name"] = "MOLA-KW500";
             // All the properties must hold for one entry, so exactly one match ties the bridge to
             // a single switch by its UID, model name and depth together.
             sw.properties["Depth"] = 1;
             EXPECT_EQ(all(tree, sw).size(), 1U);
         }},
        {"PCIe controller", cardNode(*lab, "pci"), "Tavo Kiv Media", {"IOBlockStorageServices", "com_tavo_pci_WqController"},
         [&](const DeviceEntry& media, const Up& up) {
             // The user-client service and the tree entry name the same disk.
             const auto service = lab->placeOf("pci")->service;
             // The disk name is looked for below the controller and compared with the one the
             // user-client side gives for the same card. The two sides reach the card by different
             // ways, so a difference would send a caller to another disk.
             EXPECT_EQ(tree.searchProperty(up[1], "BSD Name", DeviceTree::Search::Children),
                       PropertyValue(*lab->machine().userClients().stringProperty(service, "BSD Name")));
             EXPECT_EQ(prop(tree, media, "Removable"), PropertyValue(true));
         }},
        {"driver extension", cardNode(*lab, "dext"), "Tavo Kiv Media", {"kivDKStorage"},
         [&](const DeviceEntry& media, const Up& up) {
             // There is no block-storage-services entry on this path: the medium's parent is the
             // extension's own entry, which is why the list of names has one element.
             EXPECT_TRUE(tree.conformsTo(up[0], "IOUserBlockStorageDevice"));
             EXPECT_EQ(prop(tree, up[0], "BSD Name"), prop(tree, media, "BSD Name"));
             std::vector<DeviceEntry> below;
             tree.children(media, below);
             ASSERT_EQ(below.size(), 1U);
             EXPECT_EQ(nameOf(tree, below[0]), "IOBSDClient4Express");
         }},
        {"USB storage, pass-through driver", driveNode(*lab, "usb"), "Tavo QTR-S512 Media",
         {"IOBlockStorageServices", "com_tavo_memory_apps_GLDSMARTDriver", "IOSCSIPeripheralDeviceType00", "QTR-S512"},
         [&](const DeviceEntry& media, const Up& up) {
             // The pass-through driver takes position 1, so the nub and the USB device are each
             // one position higher than in the other USB rows: 2 and 3 in place of 1 and 2.
             EXPECT_EQ(prop(tree, up[2], "Product Identification"), PropertyValue("QTR-S512"));
             EXPECT_EQ(prop(tree, up[3], "idVendor"), PropertyValue(61639));
             // A fixed disk: its medium is neither removable nor ejectable, so the storage
             // watch's matching finds it.
             EXPECT_EQ(prop(tree, media, "Removable"), PropertyValue(false));
             EXPECT_EQ(prop(tree, media, "Ejectable"), PropertyValue(false));
         }},
        {"FireWire storage", driveNode(*lab, "fw"), "Tavo QTR-F1 Media",
         {"IOBlockStorageServices", "IOSCSIPeripheralDeviceType00", "IOFireWireSBP2Target", "IOFireWireUnit",
          "IOFireWireDevice"},
         [&](const DeviceEntry&, const Up& up) {
             EXPECT_TRUE(tree.conformsTo(up[4], "IOFireWireDevice"));
             std::vector<DeviceEntry> first;
             tree.children(up[4], first);
             // The numeric vendor is read from the device's first child, while the vendor and
             // product texts are read from the unit. at(0) throws if the device has no children,
             // where plain indexing would be undefined.
             EXPECT_EQ(prop(tree, first.at(0), "Vendor_ID"), PropertyValue(0xF0C7A5));
             EXPECT_TRUE(tree.conformsTo(up[3], "IOFireWireUnit"));
             EXPECT_EQ(prop(tree, up[3], "FireWire Vendor Name"), PropertyValue("Tavo"));
             EXPECT_EQ(prop(tree, up[3], "FireWire Product Name"), PropertyValue("QTR-F1"));
         }},
        {"Thunderbolt storage", driveNode(*lab, "tb"), "Tavo QTR-RA Media",
         {"IOBlockStorageServices", "IOAHCIBlockStorageDevice", "AHCI"},
         [&](const DeviceEntry&, const Up& up) {
             EXPECT_EQ(prop(tree, up[1], "SMART Capable"), PropertyValue(true));
             EXPECT_EQ(prop(tree, up[1], "Device Characteristics"),
                       PropertyValue(PropertyDict{{"Serial Number", "T1"}, {"Product Revision Level", "A1"},
                                                  {"Product Name", "QTR-RA DISK"}}))
                 << "the disk's ATA texts (defaults: the drive's serial and revision, \"<product> DISK\")";
             EXPECT_TRUE(tree.conformsTo(up[2], "IOPCIDevice"));
             EXPECT_EQ(prop(tree, up[2], "IOPCITunnelled"), PropertyValue(true));
             EXPECT_TRUE(tree.property(up[2], "Thunderbolt Path"));
             // The port whose "PCI Path" is the PCI device's path, below a switch of vendor 35.
             std::string pciPath;
             // The path has to be read first, since the port is found by a "PCI Path" equal to
             // exactly this text.
             ASSERT_EQ(tree.path(up[2], pciPath), platform::kReturnSuccess);
             EntryMatch port = EntryMatch::byClass("IOThunderboltPort");
             port.properties["PCI Path"] = pciPath;
             const auto ports = all(tree, port);
             ASSERT_EQ(ports.size(), 1U);
             // The port itself says nothing of the maker; its parent, the switch, carries the
             // vendor and model that identify the drive.
             const DeviceEntry sw = tree.parent(ports[0]);
             EXPECT_TRUE(tree.conformsTo(sw, "IOThunderboltSwitch"));
             EXPECT_EQ(prop(tree, sw, "Device Vendor ID"), PropertyValue(35));
             EXPECT_EQ(prop(tree, sw, "Device Vendor Name"), PropertyValue("Tavo"));
             EXPECT_EQ(prop(tree, sw, "Device Model Name"), PropertyValue("QTR-RA"));
         }},
        {"JBOD", driveNode(*lab, "jbod", 1), "Tavo QTR-J2 Media",
         {"IOBlockStorageServices", "IOSCSIPeripheralDeviceType00", "QTR-J2"},
         [&](const DeviceEntry&, const Up& up) {
             // The row starts from the drive's second disk, index 1; this is the first one, index
             // 0.
             const DeviceEntry first = mediaOf(tree, driveNode(*lab, "jbod", 0));
             const Up firstUp = upFrom(tree, first);
             ASSERT_EQ(firstUp.size(), 3U);
             EXPECT_EQ(firstUp[2], up[2]) << "two whole media under one USB device";
             // The drive's serials go to its disks in order, so the disk at index 1 has the second
             // of J1 and J2.
             EXPECT_EQ(prop(tree, up[0], "Device Characteristics").asDictionary()->at("Serial Number"),
                       PropertyValue("J2"));
         }},
        {"foreign vendor", driveNode(*lab, "acme"), "Acme Disk Media",
         {"IOBlockStorageServices", "IOSCSIPeripheralDeviceType00", "Disk"},
         [&](const DeviceEntry&, const Up& up) {
             // The counterpart of the rows that expect 61639: a drive of another vendor must not
             // carry that number, or a vendor check could not tell it apart.
             EXPECT_NE(prop(tree, up[2], "idVendor"), PropertyValue(61639));
             EXPECT_EQ(prop(tree, up[1], "Vendor Identification"), PropertyValue("Acme"));
         }},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        // Here, outside the checks, a failed ASSERT ends the whole test, so the rows after it are
        // not tried. SCOPED_TRACE puts the row's name on each failure.
        ASSERT_FALSE(r.node.empty());
        const DeviceEntry media = mediaOf(tree, r.node);
        ASSERT_TRUE(media);
        EXPECT_EQ(nameOf(tree, media), r.media);
        EXPECT_EQ(prop(tree, media, "Whole"), PropertyValue(true));
        const Up up = upFrom(tree, media);
        std::vector<std::string> names;
        for (const DeviceEntry& e : up) names.push_back(nameOf(tree, e));
        EXPECT_EQ(names, r.up);
        // The names are compared again because the EXPECT above only records a mismatch. A check
        // run on a shorter list would index past its end.
        if (r.check && names == r.up) r.check(media, up);
    }
    // Nothing of the shelf card, and no medium in an empty slot.
    EXPECT_EQ(all(tree, EntryMatch::byName("Tavo MOLA-KR43 Media")).size(), 1U);
}

// Hot-plug through the tree's notifications, each change told once: a card in and out of a
// slot (first match and terminated on its medium, the interest message on the medium it held),
// a drive disconnected and connected again.
TEST(LabTopology, HotPlugIsSeenThroughNotifications) {
    // Each step clears the list, makes one change, drains the dispatcher and compares the whole
    // list, so a missing, repeated or extra notification fails as well as a wrong one.
    TempDir dir;
    auto lab = loadLab(dir, everyTopologyLab());
    DeviceTree& tree = lab->machine().deviceTree();
    platform::QueueDispatcher dispatcher;
    std::vector<std::string> seen;
    const EntryMatch media = EntryMatch::byClass("IOMedia");
    // The label is captured by value because it is this lambda's parameter and is gone once the
    // callback is returned. The list and the tree are captured by reference and outlast the
    // callbacks made here.
    auto record = [&](const char* what) {
        return [&, what](const DeviceEntry& e) { seen.push_back(std::string(what) + nameOf(tree, e)); };
    };
    // The media already present at this point are not reported: after the first insertion the list
    // must hold that one medium and nothing else.
    auto first = tree.notifyFirstMatch(media, dispatcher, record("+"));
    auto gone = tree.notifyTerminated(media, dispatcher, record("-"));
    // USB devices are watched for leaving only. A disconnected device therefore shows up with "-",
    // but connecting it again adds entries for its media alone.
    auto devices = tree.notifyTerminated(EntryMatch::byClass("IOUSBDevice"), dispatcher, record("-"));

    // Slot 0 is the KR43's empty slot; slot 1 already holds c43.
    lab->insertCard("shelf", "kr43", 0);
    EXPECT_TRUE(seen.empty()) << "nothing runs before the dispatcher does";
    dispatcher.drain();
    EXPECT_EQ(seen, std::vector<std::string>{"+Tavo MOLA-KR43 Media"});
    // The entry is taken while the card is in, because it is used again after the removal, when a
    // search by node could no longer find it.
    const DeviceEntry inserted = mediaOf(tree, cardNode(*lab, "shelf"));
    ASSERT_TRUE(inserted);
    // Three steps up from the medium: the block storage services, the slot's nub, then the USB
    // device.
    EXPECT_EQ(nameOf(tree, tree.parent(tree.parent(tree.parent(inserted)))), "MOLA-KR43");
    EXPECT_EQ(tree.location(tree.parent(tree.parent(inserted))), "0");

    // Interest is registered on this one entry, not on a class, so messages about other media do
    // not land here.
    std::vector<std::uint32_t> messages;
    auto interest = tree.notifyInterest(inserted, dispatcher, [&](const DeviceEntry&, std::uint32_t m) {
        messages.push_back(m);
    });
    seen.clear();
    lab->removeCard("shelf");
    dispatcher.drain();
    EXPECT_EQ(seen, std::vector<std::string>{"-Tavo MOLA-KR43 Media"});
    EXPECT_EQ(messages, std::vector<std::uint32_t>{platform::kEntryMessageTerminated});
    // An entry that has left the tree is no longer attached, but the copy held here still answers
    // for its properties. Code told of a removal relies on that to find out what went away.
    EXPECT_FALSE(tree.attached(inserted));
    EXPECT_EQ(prop(tree, inserted, "Removable"), PropertyValue(true)) << "still readable";
    EXPECT_EQ(lab->shelf(), std::vector<std::string>{"shelf"});

    // A drive goes with its media and comes back with them.
    seen.clear();
    // Kept from before the disconnection, so that the same device path can be checked as absent
    // after it and as present again after the reconnection.
    const std::string node = driveNode(*lab, "jbod", 0);
    lab->disconnectDevice("jbod");
    dispatcher.drain();
    // The order counts: the two media, one for each disk, are told before the USB device they hang
    // from.
    EXPECT_EQ(seen, (std::vector<std::string>{"-Tavo QTR-J2 Media", "-Tavo QTR-J2 Media", "-QTR-J2"}));
    EXPECT_FALSE(lab->isConnected("jbod"));
    EXPECT_EQ(lab->machine().device("/dev/" + node), nullptr);
    seen.clear();
    lab->connectDevice("jbod");
    dispatcher.drain();
    EXPECT_EQ(seen, (std::vector<std::string>{"+Tavo QTR-J2 Media", "+Tavo QTR-J2 Media"}));
    EXPECT_TRUE(lab->isConnected("jbod"));
    EXPECT_NE(lab->machine().device("/dev/" + node), nullptr);

    // A reader disconnected keeps its cards in their slots; connected again, they are back.
    seen.clear();
    lab->disconnectDevice("kr41");
    dispatcher.drain();
    EXPECT_EQ(seen, (std::vector<std::string>{"-Tavo MOLA-KR41 Media", "-MOLA-KR41"}));
    ASSERT_TRUE(lab->placeOf("c41"));
    // The place is kept but its node is empty, so having a place does not mean that the card has a
    // disk at the moment.
    EXPECT_EQ(lab->placeOf("c41")->node, "");
    lab->connectDevice("kr41");
    dispatcher.drain();
    // The node is asked for afresh, since the old one was given up when the reader was
    // disconnected.
    EXPECT_TRUE(mediaOf(tree, cardNode(*lab, "c41")));
}

// Every refused hot-plug names the problem and changes nothing.
TEST(LabTopology, RefusedHotPlugChangesNothing) {
    TempDir dir;
    auto lab = loadLab(dir, everyTopologyLab());
    // Done before the snapshot, so that the table has a disconnected reader to refuse. The last
    // steps of this test use the same reader to insert a card while it is away.
    lab->disconnectDevice("kr42");
    // A text of the state to compare: the number of tree entries, the number of places, the ids on
    // the shelf and the disks present. The tree and the places are only counted, whereas the shelf
    // and the disks are listed by name.
    const auto snapshot = [&] {
        std::vector<platform::DeviceEntry> entries;
        lab->machine().deviceTree().descendants(lab->machine().deviceTree().root(), entries);
        std::string out = std::to_string(entries.size()) + "|" + std::to_string(lab->places().size()) + "|";
        for (const auto& id : lab->shelf()) out += id + ",";
        for (const auto& d : lab->machine().diskArbitration().presentDisks()) out += d + ",";
        return out;
    };
    const std::string before = snapshot();
    const struct {
        const char* name;
        std::function<void()> op;
        const char* message;
    } cases[] = {
        {"unknown card", [&] { lab->insertCard("nope", "kr43", 0); }, "no card \"nope\""},
        {"card not on the shelf", [&] { lab->insertCard("c41", "kr43", 0); }, "not on the shelf"},
        {"unknown holder", [&] { lab->insertCard("shelf", "kr99", 0); }, "no reader \"kr99\""},
        {"missing slot", [&] { lab->insertCard("shelf", "kr43", 2); }, "has no slot 2"},
        {"occupied slot", [&] { lab->insertCard("shelf", "kr43", 1); }, "holds card \"c43\""},
        {"occupied PCIe slot", [&] { lab->insertCard("shelf", "pcie", 0); }, "holds card \"pci\""},
        {"remove a shelf card", [&] { lab->removeCard("shelf"); }, "on the shelf already"},
        {"remove an unknown card", [&] { lab->removeCard("nope"); }, "no card \"nope\""},
        {"connect an unknown device", [&] { lab->connectDevice("nope"); }, "no reader, drive or HXB medium \"nope\""},
        {"connect a connected drive", [&] { lab->connectDevice("usb"); }, "connected already"},
        {"disconnect a disconnected reader", [&] { lab->disconnectDevice("kr42"); }, "not connected"},
        {"disconnect a card", [&] { lab->disconnectDevice("c41"); }, "no reader, drive or HXB medium \"c41\""},
    };
    for (const auto& c : cases) {
        // The failure line is reached only if the operation did not throw. An exception that is
        // not a std::runtime_error passes this handler, and gtest then fails the test.
        try {
            c.op();
            ADD_FAILURE() << c.name << ": done";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.name << ": " << e.what();
        }
        // Compared after each case with the one snapshot from the start, so a change left behind
        // by a case shows up at that case.
        EXPECT_EQ(snapshot(), before) << c.name;
    }
    // The refused insertions of this card must not have created its image file either.
    EXPECT_FALSE(std::filesystem::exists(dir.file("media/shelf.img")));

    // A shelf card whose image is too short is refused when inserted, and stays on the shelf.
    std::ofstream(dir.file("media/shelf.img")) << "short";
    // The file holds 5 bytes, while the card claims 8000000000. The size checked below shows that
    // the refusal neither lengthened nor replaced it.
    EXPECT_THROW(lab->insertCard("shelf", "kr43", 0), std::runtime_error);
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(std::filesystem::file_size(dir.file("media/shelf.img")), 5U);
    // Into a disconnected reader the card goes, its disk when the reader is connected.
    std::filesystem::remove(dir.file("media/shelf.img"));
    // The KR42 has a single slot and c42 is in it, so it has to be emptied first. Taking a card
    // out works while the reader is disconnected.
    lab->removeCard("c42");
    lab->insertCard("shelf", "kr42", 0);
    EXPECT_EQ(lab->placeOf("shelf")->node, "");
    lab->connectDevice("kr42");
    EXPECT_TRUE(mediaOf(lab->machine().deviceTree(), cardNode(*lab, "shelf")));
}

// Bad reader and drive fields name the field.
TEST(LabTopology, BadDeviceFieldsGiveClearErrors) {
    // The field and the problem are separate columns because both must appear in the message: the
    // first says where the lab file is wrong, the second why.
    const struct {
        const char* name;
        std::string json;
        const char* field;
        const char* problem;
    } cases[] = {
        {"reader bus", R"({ "readers": [ { "id": "r", "model": "MOLA-KR42", "serial": "S", "firmware": "1", "bus": "pci" } ] })",
         "readers[0].bus", "must be"},
        {"KR42 on Thunderbolt",
         R"({ "readers": [ { "id": "r", "model": "MOLA-KR42", "serial": "S", "firmware": "1", "bus": "thunderbolt" } ] })",
         "readers[0].bus", "only a MOLA-KW500"},
        {"KW500 with an empty pair",
         R"({ "readers": [ { "id": "r", "model": "MOLA-KW500", "serial": "S", "pair": "", "firmware": "1" } ] })",
         "readers[0].pair", "must name the second half"},
        {"KW500 with one slot",
         R"({ "readers": [ { "id": "r", "model": "MOLA-KW500", "serial": "S", "pair": "T", "firmware": "1", "slots": [ {} ] } ] })",
         "readers[0].slots", "two slots"},
        {"pair on a KR41",
         R"({ "readers": [ { "id": "r", "model": "MOLA-KR41", "serial": "S", "pair": "T", "firmware": "1" } ] })",
         "readers[0].pair", "only a MOLA-KW500"},
        {"chained on USB",
         R"({ "readers": [ { "id": "a", "model": "MOLA-KW500", "serial": "S", "firmware": "1", "bus": "thunderbolt" },
                           { "id": "b", "model": "MOLA-KW500", "serial": "T", "firmware": "1", "chainedTo": "a" } ] })",
         "readers[1].chainedTo", "only a MOLA-KW500 on Thunderbolt"},
        {"chained behind a reader described later",
         R"({ "readers": [ { "id": "b", "model": "MOLA-KW500", "serial": "T", "firmware": "1", "bus": "thunderbolt",
                             "chainedTo": "a" },
                           { "id": "a", "model": "MOLA-KW500", "serial": "S", "firmware": "1", "bus": "thunderbolt" } ] })",
         "readers[0].chainedTo", "described before it"},
        {"bad location",
         R"({ "readers": [ { "id": "r", "model": "MOLA-KR41", "serial": "S", "firmware": "1", "location": "14100000" } ] })",
         "readers[0].location", "hexadecimal"},
        {"drive bus", R"({ "drives": [ { "id": "d", "vendor": "V", "product": "P", "bus": "scsi" } ] })", "drives[0].bus",
         "must be"},
        {"drive id of a reader",
         R"({ "readers": [ { "id": "x", "model": "MOLA-KR41", "serial": "S", "firmware": "1" } ],
             "drives": [ { "id": "x", "vendor": "V", "product": "P" } ] })",
         "drives[0].id", "names another device"},
    };
    for (const auto& c : cases) {
        // A new folder for each case, so that no case finds files written by the one before it.
        TempDir dir;
        try {
            // The result is dropped, as only the exception matters here.
            loadLab(dir, c.json);
            ADD_FAILURE() << c.name << ": loaded";
        } catch (const std::runtime_error& e) {
            // The ": " after the field makes the whole field name match: "readers[0].bus: " is not
            // found in a message about a longer name that begins the same way.
            EXPECT_NE(std::string(e.what()).find(std::string(c.field) + ": "), std::string::npos) << c.name << ": " << e.what();
            EXPECT_NE(std::string(e.what()).find(c.problem), std::string::npos) << c.name << ": " << e.what();
        }
    }
}

// KW500 readers daisy-chained on Thunderbolt: each chained reader's switch hangs below the one
// before it, one deeper; the chain's first switch is the only one of depth 1. The PCIe card
// controller and the driver extension's card carry the Q88's tunnel-endpoint identity.
TEST(LabTopology, ChainedThunderboltReadersAndTheQ88Endpoint) {
    TempDir dir;
    // The first PCIe slot is empty and the second holds a card, so the identity checks at the end
    // cover a controller without a card. Reader t3 has no "pair".
    auto lab = loadLab(dir, R"({
  "pcie": [ { "slot": {}, "controller": "WqController" }, { "slot": { "card": "dext" }, "controller": "kivDKStorage" } ],
  "readers": [
    { "id": "t1", "model": "MOLA-KW500", "serial": "A1", "pair": "A2", "firmware": "3.01", "bus": "thunderbolt" },
    { "id": "t2", "model": "MOLA-KW500", "serial": "B1", "pair": "B2", "firmware": "3.01", "bus": "thunderbolt",
      "chainedTo": "t1" },
    { "id": "t3", "model": "MOLA-KW500", "serial": "C1", "firmware": "3.01", "bus": "thunderbolt", "chainedTo": "t2" } ],
  "cards": [ )" + card("dext") + R"( ] })");
    const DeviceTree& tree = lab->machine().deviceTree();
    const auto switches = all(tree, EntryMatch::byClass("IOThunderboltSwitch"));
    // Stops the test before the three indexes below are read. Those lines also count on the
    // matches coming in chain order, the first reader's switch first.
    ASSERT_EQ(switches.size(), 3U);
    // A depth that is not an unsigned number counts as 0, which none of the expectations below
    // accepts.
    const auto depthOf = [&tree](const DeviceEntry& e) { return tree.property(e, "Depth")->asUnsigned().value_or(0); };
    EXPECT_EQ(depthOf(switches[0]), 1U);
    EXPECT_EQ(depthOf(switches[1]), 2U);
    EXPECT_EQ(depthOf(switches[2]), 3U);
    EXPECT_EQ(tree.parent(switches[1]), switches[0]);
    EXPECT_EQ(tree.parent(switches[2]), switches[1]);
    // The halves of the readers: two each for t1 and t2, and one for t3, which has no pair, so 2 +
    // 2 + 1 = 5.
    EXPECT_EQ(all(tree, EntryMatch::byName("MOLA-KW500")).size(), 5U);

    // Taking the first reader away cuts the chain behind it; the rest comes back on its own.
    lab->disconnectDevice("t1");
    EXPECT_TRUE(all(tree, EntryMatch::byClass("IOThunderboltSwitch")).empty());
    // The second reader lost its switch along with the first but still counts as connected, so it
    // is disconnected here before it can be connected again. It then hangs from the root, as t1 is
    // away, and the single switch expected shows that t3 did not come back with it.
    lab->disconnectDevice("t2");
    lab->connectDevice("t2");
    const auto alone = all(tree, EntryMatch::byClass("IOThunderboltSwitch"));
    ASSERT_EQ(alone.size(), 1U);
    EXPECT_EQ(tree.parent(alone[0]), tree.root());

    // These identities are four raw bytes, lowest first, so 35 is written as 35, 0, 0, 0. A plain
    // number would be a value of another kind and would not compare equal.
    const std::vector<std::uint8_t> vendor{35, 0, 0, 0}, model{6, 0, 0, 0};
    const auto controller = all(tree, EntryMatch::byClass("com_tavo_pci_WqController"));
    const auto dext = all(tree, EntryMatch::byName("kivDKStorage"));
    ASSERT_EQ(controller.size(), 1U);
    ASSERT_EQ(dext.size(), 1U);
    for (const DeviceEntry& e : {controller[0], dext[0]}) {
        EXPECT_EQ(prop(tree, e, "Tunnel Endpoint Device Vendor ID"), PropertyValue(vendor));
        EXPECT_EQ(prop(tree, e, "Tunnel Endpoint Device Model ID"), PropertyValue(model));
        const auto guid = tree.property(e, "Tunnel Endpoint GUID");
        ASSERT_TRUE(guid && guid->asBytes());
        EXPECT_EQ(guid->asBytes()->size(), 8U);
    }
    // The two share the vendor and model checked above, so the GUID is what keeps the two
    // endpoints apart.
    EXPECT_NE(prop(tree, controller[0], "Tunnel Endpoint GUID"), prop(tree, dext[0], "Tunnel Endpoint GUID"));
}
