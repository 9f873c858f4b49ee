// The simulated machine's disks in its device tree: the medium entries of a disk (whole medium,
// partition scheme, partitions), its own drive chain or the place it is given, the order against
// disk arbitration, and what is left of the entries when the disk goes.
#include "platform/DiskSession.h"
#include "platform/sim/SimMachine.h"

#include "platform/support/SimTestSupport.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

using platform::DeviceEntry;
using platform::DeviceTree;
using platform::EntryMatch;
using platform::PropertyDict;
using platform::PropertyValue;
using platform::sim::DiskSpec;
using platform::sim::SimMachine;

constexpr std::uint64_t kMiB = 1ULL << 20;

// One slot of an MBR table as writeMbr fills it. Start and length count 512-byte sectors, so 2048
// means 1 MiB. The slot's other bytes stay zero.
struct MbrEntry {
    std::uint8_t type;
    std::uint32_t startLba;
    std::uint32_t sectors;
};

// Builds a 512-byte MBR and writes it over the first sector of the image. Precondition: at most
// four entries. The slots run from byte 446 in steps of 16, so four of them end at 510, where the
// signature sits, and a fifth would reach past the buffer.
void writeMbr(const std::string& image, const std::vector<MbrEntry>& entries) {
    std::vector<std::uint8_t> mbr(512, 0);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        std::uint8_t* e = mbr.data() + 446 + 16 * i;
        e[4] = entries[i].type;
        for (int b = 0; b < 4; ++b) {
            // Little-endian fields, low byte first: a start of 2048 (0x800) is stored as 00 08 00
            // 00.
            e[8 + b] = static_cast<std::uint8_t>(entries[i].startLba >> (8 * b));
            e[12 + b] = static_cast<std::uint8_t>(entries[i].sectors >> (8 * b));
        }
    }
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
    // Opening with both in and out keeps the rest of the image, which matters when the table of a
    // disk in use is replaced. This mode fails if the file does not exist, so the next line then
    // creates it.
    std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
    if (!f) f.open(image, std::ios::out | std::ios::binary);
    f.write(reinterpret_cast<const char*>(mbr.data()), 512);
}

// A 4 MiB image with an MBR of two primary partitions: 0x0C at 1 MiB and 0x07 at 2 MiB, 1 MiB each.
DiskSpec partitionedDisk(const platformtest::TempDir& dir, const std::string& name) {
    DiskSpec spec;
    spec.name = name;
    spec.image = dir.file(name + ".img");
    spec.sizeBytes = 4 * kMiB;
    // The trailing spaces pad the fields on purpose: the tests expect "Tavo" and "QTR-S512" in the
    // entries, so the padding has to be trimmed on the way into the tree.
    spec.vendor = "Tavo    ";
    spec.model = "QTR-S512        ";
    spec.partitions = {{1 * kMiB, 1 * kMiB}, {2 * kMiB, 1 * kMiB}};
    // The table must agree with spec.partitions above: sector 2048 times 512 is 1 MiB, sector 4096
    // is 2 MiB, and 2048 sectors are 1 MiB long.
    writeMbr(spec.image, {{0x0C, 2048, 2048}, {0x07, 4096, 2048}});
    return spec;
}

// A failed call is recorded by EXPECT and the test goes on with an empty string, so the comparison
// at the caller fails as well instead of the test ending here.
std::string nameOf(const DeviceTree& tree, const DeviceEntry& e) {
    std::string n;
    EXPECT_EQ(tree.name(e, n), platform::kReturnSuccess);
    return n;
}

std::string pathOf(const DeviceTree& tree, const DeviceEntry& e) {
    std::string p;
    EXPECT_EQ(tree.path(e, p), platform::kReturnSuccess);
    return p;
}

// Looks up the single entry a test expects. With no match it returns an empty entry, which the
// caller should check before walking on; with several it records a failure and returns the first.
DeviceEntry only(const DeviceTree& tree, const EntryMatch& m) {
    std::vector<DeviceEntry> found;
    EXPECT_EQ(tree.matching(m, found), platform::kReturnSuccess);
    EXPECT_EQ(found.size(), 1U);
    return found.empty() ? DeviceEntry() : found.front();
}

// Walks the chain up from the medium (medium, drive, nub, root), then down to the partitions,
// compares the tree with what disk arbitration describes, and last removes the disk while the
// entries are still held.
TEST(DeviceTreeSim, ADiskOfItsOwnHasItsDriveChainAndMediaEntries) {
    platformtest::TempDir dir;
    SimMachine m;
    m.addDisk(partitionedDisk(dir, "sdb"));
    const DeviceTree& tree = m.deviceTree();

    // Found by name and walked up, as the drive and media objects do.
    const DeviceEntry media = only(tree, EntryMatch::byName("Tavo QTR-S512 Media"));
    ASSERT_TRUE(media);
    EXPECT_TRUE(tree.conformsTo(media, "IOMedia"));
    // The properties are compared as one dictionary, so a property added to the medium entry has
    // to be added here too.
    const PropertyDict expected = {
        {"BSD Name", "sdb"},      {"Whole", true},          {"Removable", false},
        {"Ejectable", false},     {"Writable", true},       {"Size", 4 * kMiB},
        {"Preferred Block Size", 512U}, {"Content", "FDisk_partition_scheme"},
    };
    EXPECT_EQ(tree.properties(media), expected);
    const DeviceEntry drive = tree.parent(media);
    EXPECT_EQ(nameOf(tree, drive), "IOBlockStorageServices");
    EXPECT_TRUE(tree.conformsTo(drive, "IOBlockStorageServices"));
    EXPECT_EQ(tree.property(drive, "Device Characteristics"),
              PropertyValue(PropertyDict{{"Vendor Name", "Tavo"}, {"Product Name", "QTR-S512"}}));
    const DeviceEntry nub = tree.parent(drive);
    EXPECT_EQ(nameOf(tree, nub), "IOSCSIPeripheralDeviceType00");
    EXPECT_TRUE(tree.conformsTo(nub, "IOSCSIPeripheralDeviceNub"));
    // The location is the disk's name; it sets this nub apart from that of another disk, which
    // would have the same entry name.
    EXPECT_EQ(tree.location(nub), "sdb");
    EXPECT_EQ(tree.property(nub, "Vendor Identification"), PropertyValue("Tavo"));
    EXPECT_EQ(tree.property(nub, "Product Identification"), PropertyValue("QTR-S512"));
    EXPECT_EQ(tree.parent(nub), tree.root());

    // The partitions, below the scheme named by the table.
    std::vector<DeviceEntry> kids;
    ASSERT_EQ(tree.children(media, kids), platform::kReturnSuccess);
    ASSERT_EQ(kids.size(), 1U);
    EXPECT_EQ(nameOf(tree, kids[0]), "FDisk_partition_scheme");
    EXPECT_TRUE(tree.conformsTo(kids[0], "IOPartitionScheme"));
    std::vector<DeviceEntry> parts;
    ASSERT_EQ(tree.children(kids[0], parts), platform::kReturnSuccess);
    ASSERT_EQ(parts.size(), 2U);
    // The content names follow from the type bytes in the table: 0x0C reads as Windows_FAT_32 and
    // 0x07 as Windows_NTFS.
    const struct {
        const char* bsd;
        const char* content;
    } rows[] = {{"sdb1", "Windows_FAT_32"}, {"sdb2", "Windows_NTFS"}};
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(rows[i].bsd);
        EXPECT_TRUE(tree.conformsTo(parts[i], "IOMedia"));
        EXPECT_EQ(tree.property(parts[i], "Whole"), PropertyValue(false));
        EXPECT_EQ(tree.property(parts[i], "BSD Name"), PropertyValue(rows[i].bsd));
        // Partition IDs count from 1, as the digits of the BSD names do: index 0 is sdb1 with ID
        // 1.
        EXPECT_EQ(tree.property(parts[i], "Partition ID"), PropertyValue(static_cast<unsigned>(i + 1)));
        EXPECT_EQ(tree.property(parts[i], "Content"), PropertyValue(rows[i].content));
        EXPECT_EQ(tree.property(parts[i], "Size"), PropertyValue(kMiB));
        EXPECT_EQ(tree.property(parts[i], "Writable"), PropertyValue(true));
        EXPECT_EQ(tree.property(parts[i], "Removable"), PropertyValue(false));
    }
    // The recursive search a disk's "BSD Name" is found by.
    EXPECT_EQ(tree.searchProperty(nub, "BSD Name", DeviceTree::Search::Children), PropertyValue("sdb"));

    // A description names the same entry a walk reaches.
    platform::DiskSession s(m.diskArbitration());
    for (const DeviceEntry& e : {media, parts[0], parts[1]}) {
        const auto bsd = *tree.property(e, "BSD Name")->asString();
        auto disk = s.diskFromBsdName(bsd);
        ASSERT_TRUE(disk) << bsd;
        const auto d = s.copyDescription(*disk);
        ASSERT_TRUE(d && d->mediaPath) << bsd;
        EXPECT_EQ(*d->mediaPath, pathOf(tree, e)) << bsd;
        // The path must lead both ways: the description gives the same path as the tree, and
        // resolving that path gives back the very same entry.
        EXPECT_EQ(tree.fromPath(*d->mediaPath), e) << bsd;
    }

    // Removed: the whole chain goes; what a holder keeps stays readable.
    m.removeDisk("sdb");
    for (const DeviceEntry& e : {nub, drive, media, parts[0]}) EXPECT_FALSE(tree.attached(e));
    EXPECT_EQ(nameOf(tree, media), "Tavo QTR-S512 Media");
    EXPECT_EQ(tree.property(parts[1], "BSD Name"), PropertyValue("sdb2"));
    // A detached entry keeps its own name and properties but loses its place: it has no parent,
    // and asking for its path reports kReturnNoDevice.
    EXPECT_FALSE(tree.parent(media));
    std::string path;
    EXPECT_EQ(tree.path(media, path), platform::kReturnNoDevice);
    std::vector<DeviceEntry> top;
    ASSERT_EQ(tree.children(tree.root(), top), platform::kReturnSuccess);
    // Nothing is left under the root, so the nub created for the disk went with it and not just
    // the medium.
    EXPECT_TRUE(top.empty());
}

// The partition table read again: the old partitions' entries go, the new ones come below a
// new scheme, and descriptions name the new entries.
TEST(DeviceTreeSim, PartitionsReadAgainReplaceTheirEntries) {
    platformtest::TempDir dir;
    SimMachine m;
    const DiskSpec spec = partitionedDisk(dir, "sdb");
    m.addDisk(spec);
    const DeviceTree& tree = m.deviceTree();
    const DeviceEntry media = only(tree, EntryMatch::byName("Tavo QTR-S512 Media"));
    std::vector<DeviceEntry> schemes;
    ASSERT_EQ(tree.children(media, schemes), platform::kReturnSuccess);
    ASSERT_EQ(schemes.size(), 1U);
    const DeviceEntry oldScheme = schemes[0];

    // One partition of type 0x07 now replaces the two: it starts at 1 MiB and its 4096 sectors
    // make 2 MiB. It is again called sdb1, so the content and size checked below are what tell it
    // from the old one.
    writeMbr(spec.image, {{0x07, 2048, 4096}});
    ASSERT_EQ(m.systemTools().rereadPartitionTable("/dev/sdb"), 0);
    EXPECT_FALSE(tree.attached(oldScheme));
    // The medium entry found before the reread is asked again without a new lookup: it must
    // outlive the reread, and just what hangs below it is replaced.
    ASSERT_EQ(tree.children(media, schemes), platform::kReturnSuccess);
    ASSERT_EQ(schemes.size(), 1U);
    std::vector<DeviceEntry> parts;
    ASSERT_EQ(tree.children(schemes[0], parts), platform::kReturnSuccess);
    ASSERT_EQ(parts.size(), 1U);
    EXPECT_EQ(tree.property(parts[0], "BSD Name"), PropertyValue("sdb1"));
    EXPECT_EQ(tree.property(parts[0], "Content"), PropertyValue("Windows_NTFS"));
    EXPECT_EQ(tree.property(parts[0], "Size"), PropertyValue(2 * kMiB));
    platform::DiskSession s(m.diskArbitration());
    auto disk = s.diskFromBsdName("sdb1");
    ASSERT_TRUE(disk);
    EXPECT_EQ(s.copyDescription(*disk)->mediaPath, pathOf(tree, parts[0]));
}

// A disk given a place hangs its medium there, and takes only its medium when it goes; a place
// that is no longer attached is refused with nothing added.
TEST(DeviceTreeSim, ADiskInAGivenPlace) {
    platformtest::TempDir dir;
    SimMachine m;
    DeviceTree& tree = m.deviceTree();
    platform::EntrySpec slot;
    slot.name = "IOBlockStorageServices";
    slot.classChain = {"IOBlockStorageServices"};
    const DeviceEntry place = tree.attach({}, slot);

    DiskSpec spec;
    spec.name = "sdc";
    spec.image = dir.file("sdc.img");
    spec.sizeBytes = kMiB;
    // The spec has no ejectable setting here; the test expects Ejectable to follow from removable,
    // and Writable to be the opposite of readOnly.
    spec.removable = true;
    spec.readOnly = true;
    spec.vendor = "Tavo";
    spec.model = "MOLA-KR41";
    // With a place given, the medium hangs directly below it, with no nub or drive entry in
    // between.
    spec.treeParent = place;
    m.addDisk(spec);
    std::vector<DeviceEntry> kids;
    ASSERT_EQ(tree.children(place, kids), platform::kReturnSuccess);
    ASSERT_EQ(kids.size(), 1U);
    EXPECT_EQ(nameOf(tree, kids[0]), "Tavo MOLA-KR41 Media");
    EXPECT_EQ(tree.property(kids[0], "Removable"), PropertyValue(true));
    EXPECT_EQ(tree.property(kids[0], "Ejectable"), PropertyValue(true));
    EXPECT_EQ(tree.property(kids[0], "Writable"), PropertyValue(false));
    EXPECT_FALSE(tree.property(kids[0], "Content")) << "a blank medium has no partition table";
    EXPECT_TRUE(tree.children(kids[0], kids) == platform::kReturnSuccess && kids.empty()) << "nor a scheme";

    m.removeDisk("sdc");
    EXPECT_TRUE(tree.attached(place));
    ASSERT_EQ(tree.children(place, kids), platform::kReturnSuccess);
    EXPECT_TRUE(kids.empty());

    tree.detach(place);
    // The spec still carries the place detached just above, so the new name alone cannot make the
    // disk valid. The device lookup after the throw shows that the refused disk left no node
    // behind.
    spec.name = "sdd";
    EXPECT_THROW(m.addDisk(spec), std::invalid_argument);
    EXPECT_EQ(m.device("/dev/sdd"), nullptr);
}

// The tree tells of a disk before disk arbitration does, and of its going after it.
TEST(DeviceTreeSim, EntriesComeBeforeTheDiskAppearsAndGoAfterItDisappeared) {
    platformtest::TempDir dir;
    SimMachine m;
    // Tree notifications and disk arbitration callbacks share this one queue, so the order in
    // which they run shows the order in which they were posted.
    platform::QueueDispatcher dispatcher;
    std::vector<std::string> seen;
    DeviceTree& tree = m.deviceTree();
    const EntryMatch wholeMedia = [] {
        EntryMatch w = EntryMatch::byClass("IOMedia");
        // Partitions are IOMedia entries as well. Without this key sdb1 and sdb2 would add their
        // own "tree+" and "tree-" to the list.
        w.properties["Whole"] = true;
        return w;
    }();
    auto first = tree.notifyFirstMatch(wholeMedia, dispatcher, [&](const DeviceEntry&) { seen.push_back("tree+"); });
    auto gone = tree.notifyTerminated(wholeMedia, dispatcher, [&](const DeviceEntry&) { seen.push_back("tree-"); });
    platform::DiskSession s(m.diskArbitration());
    // The session's callbacks take a plain function and a context pointer, so the lambda below
    // captures nothing and gets the list and its label through this struct.
    struct Ctx {
        std::vector<std::string>* seen;
        const char* what;
    } appeared{&seen, "da+"}, disappeared{&seen, "da-"};
    auto record = [](const platform::Disk& disk, void* c) {
        auto* ctx = static_cast<Ctx*>(c);
        // The empty DiskMatch lets the partitions through too; the name test keeps one event per
        // kind for the whole disk.
        if (disk.bsdName() == "sdb") ctx->seen->push_back(ctx->what);
    };
    s.registerAppeared(platform::DiskMatch{}, record, &appeared);
    s.registerDisappeared(platform::DiskMatch{}, record, &disappeared);
    s.schedule(dispatcher);
    // Runs and then forgets whatever registering and scheduling posted, so the list starts empty
    // for the disk added next.
    dispatcher.drain();
    seen.clear();

    // Arrival and removal both happen before the queue is drained; the expected order therefore
    // has to come from the posting, not from when the callbacks run.
    m.addDisk(partitionedDisk(dir, "sdb"));
    m.removeDisk("sdb");
    dispatcher.drain();
    EXPECT_EQ(seen, (std::vector<std::string>{"tree+", "da+", "da-", "tree-"}));
}

} // namespace
