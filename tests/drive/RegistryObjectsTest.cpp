// Registry objects over the simulated machine's device tree: the entry tests over entry shapes,
// the factory's forms and their failure rules, and the drive's names.
#include "drive/IOServiceException.h"
#include "drive/MSIOObjectFactory.h"

#include "drive/support/DriveTreeSupport.h"

#include <gtest/gtest.h>

namespace {

using drivetest::DiskShape;
using drivetest::Fs;
using HXB::MSDrive;
using HXB::MSIOObjectFactory;
using HXB::MSMedia;
using HXB::MSVolume;
using platform::DeviceEntry;
using platform::EntrySpec;
using platform::PropertyDict;

// Drives the static factory and the entry tests of MSDrive, MSMedia and MSVolume against a device
// tree built by each test. The base fixture installs its simulated machine as the process machine,
// so the calls under test take no handle to it and still see what AddDisk, AttachDrive or a direct
// attach put there. A test first shapes the tree, then sets faults where it needs them, and last
// compares what the factory makes with the tree's entries and paths.
class RegistryObjectsTest : public drivetest::DriveTest {};

// An "IOMedia" entry with the four media properties, attached at the top (no disk behind it).
EntrySpec MediaSpec(const std::string& cls, PropertyDict properties) {
    EntrySpec spec;
    spec.name = "Test Media";
    spec.location = cls;
    spec.classChain = {cls};
    // The chain runs from the entry's own class to its base: "IODVDMedia" gives {IODVDMedia,
    // IOMedia}, while plain "IOMedia" stays a single element instead of being listed twice.
    if (cls != "IOMedia") spec.classChain.push_back("IOMedia");
    spec.properties = std::move(properties);
    return spec;
}

// Starting point for the hand-made media: each shape departs from it in one respect (class, a key
// left out, a value of another type), so a refusal can be traced to that one difference.
const PropertyDict kAllTrue = {{"Whole", true}, {"Removable", true}, {"Ejectable", true}, {"Writable", true}};

TEST_F(RegistryObjectsTest, EntryTestsOverEntryShapes) {
    AddDisk("sdb", DiskShape{});                                            // removable medium
    AddDisk("sdc", DiskShape{.removable = false});                          // fixed disk
    AddDisk("sdd", DiskShape{.removable = true, .readOnly = true});         // write-protected medium
    PropertyDict noEjectable = kAllTrue;
    noEjectable.erase("Ejectable");
    PropertyDict notBool = kAllTrue;
    notBool["Removable"] = "yes";
    const DeviceEntry dvd = tree().attach({}, MediaSpec("IODVDMedia", kAllTrue));
    const DeviceEntry missing = tree().attach({}, MediaSpec("IOMedia", noEjectable));
    const DeviceEntry wrongType = tree().attach({}, MediaSpec("IOMedia", notBool));
    const DeviceEntry driveOfCard = Drive("sdb");
    // Drive() gives a null entry when the walk up the parents finds no drive, so stop here before
    // the table is built on it.
    ASSERT_TRUE(driveOfCard);

    // The three flags are the expected answers of the drive, media and volume tests. At most one
    // is true in a row. The partition rows show that the volume answer also depends on the disk:
    // sdb1 counts, while sdc1 (fixed) and sdd1 (write-protected) do not.
    struct Case {
        const char* shape;
        DeviceEntry entry;
        bool drive, media, volume;
    } cases[] = {
        {"removable whole medium", Media("sdb"), false, true, false},
        {"partition of a removable medium", Media("sdb1"), false, false, true},
        {"drive", driveOfCard, true, false, false},
        {"non-removable disk", Media("sdc"), false, false, false},
        {"partition of a fixed disk", Media("sdc1"), false, false, false},
        {"write-protected medium", Media("sdd"), false, false, false},
        {"partition of a write-protected medium", Media("sdd1"), false, false, false},
        {"DVD medium", dvd, false, false, false},
        {"missing property", missing, false, false, false},
        {"property not a bool", wrongType, false, false, false},
        {"null entry", DeviceEntry{}, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shape);
        // Media() returns a null entry when its lookup fails, and a null entry answers false to
        // all three tests. Without this check a row that expects three times false would pass with
        // no entry behind it.
        ASSERT_TRUE(c.entry || std::string(c.shape) == "null entry");
        EXPECT_EQ(MSDrive::IsDriveEntry(c.entry), c.drive);
        EXPECT_EQ(MSMedia::IsMediaEntry(c.entry), c.media);
        EXPECT_EQ(MSVolume::IsVolumeEntry(c.entry), c.volume);
        // A null entry has no path to read, so the path forms below are left out for it.
        if (!c.entry) continue;
        // The path forms look the entry up and answer the same.
        const std::string path = PathOf(c.entry);
        EXPECT_EQ(MSDrive::IsDriveEntry(path.c_str()), c.drive);
        EXPECT_EQ(MSMedia::IsMediaEntry(path.c_str()), c.media);
        EXPECT_EQ(MSVolume::IsVolumeEntry(path.c_str()), c.volume);
    }
    EXPECT_FALSE(MSMedia::IsMediaEntry("IOService:/no/such/entry"));
    // The cast selects the overload that takes a path; a null path is answered with false, like a
    // path that names nothing.
    EXPECT_FALSE(MSVolume::IsVolumeEntry(static_cast<const char*>(nullptr)));
}

TEST_F(RegistryObjectsTest, ListsTakeOnlyRemovableMediaAndTheirVolumes) {
    AddDisk("sdb", DiskShape{});
    AddDisk("sdc", DiskShape{.removable = false});
    AddDisk("sdd", DiskShape{.removable = true, .readOnly = true});
    tree().attach({}, MediaSpec("IODVDMedia", kAllTrue));

    auto media = MSIOObjectFactory::CreateMediaInstance();
    // Of the four media in the tree only sdb qualifies: sdc is fixed, sdd is write-protected and
    // the last is a DVD. The assertion also guards the index on the next line.
    ASSERT_EQ(media.size(), 1u);
    EXPECT_STREQ(media[0]->GetDeviceFilePath(), "/dev/sdb");
    auto volumes = MSIOObjectFactory::CreateVolumeInstance();
    ASSERT_EQ(volumes.size(), 1u);
    EXPECT_STREQ(volumes[0]->GetDeviceFilePath(), "/dev/sdb1");
    // The drive list does not look at the kind of medium: the three added disks each bring a
    // drive, while the DVD entry was attached at the top with none above it.
    EXPECT_EQ(MSIOObjectFactory::CreateDriveInstance().size(), 3u);

    // The single-entry form tests no kind: a fixed disk's partition still makes a volume.
    auto fixedPartition = MSIOObjectFactory::CreateVolumeInstance(Media("sdc1"));
    ASSERT_TRUE(fixedPartition);
    EXPECT_STREQ(fixedPartition->GetDeviceFilePath(), "/dev/sdc1");
    // The partition runs from 1 MiB to the end of a 16 MiB disk, so 15 MiB or 15728640 bytes are
    // expected.
    EXPECT_EQ(fixedPartition->GetPartitionSize(), static_cast<std::int64_t>(drivetest::kPartitionBytes));
}

TEST_F(RegistryObjectsTest, WalksBetweenDriveMediumAndVolumes) {
    AddDisk("sdb", DiskShape{});
    const std::string mediaPath = PathOf(Media("sdb"));

    // By path: a removable whole medium makes a medium.
    std::unique_ptr<HXB::MSIOObject> object = MSIOObjectFactory::CreateIOObjectInstance(mediaPath.c_str());
    // The cast only borrows: object keeps ownership, and medium is usable as long as object lives.
    auto* medium = dynamic_cast<MSMedia*>(object.get());
    ASSERT_NE(medium, nullptr);
    EXPECT_TRUE(*medium == mediaPath);
    EXPECT_TRUE(*medium == Media("sdb"));
    EXPECT_EQ(medium->GetWholeSize(), static_cast<std::int64_t>(drivetest::kDiskBytes));
    EXPECT_EQ(medium->GetBlockSize(), 512);
    EXPECT_STREQ(medium->GetRawDeviceFilePath(), "/dev/sdb");

    auto drive = MSIOObjectFactory::CreateDriveInstance(*medium);
    ASSERT_TRUE(drive);
    EXPECT_STREQ(drive->GetRegistryPath(), PathOf(Drive("sdb")).c_str());
    EXPECT_TRUE(drive->HasMedia());
    auto again = MSIOObjectFactory::CreateMediaInstance(*drive);
    ASSERT_TRUE(again);
    // A separate object made by going up to the drive and down again; equality therefore means the
    // same registry entry, not the same pointer.
    EXPECT_TRUE(*again == *medium);

    EXPECT_EQ(medium->GetVolumePaths(), std::vector<std::string>{PathOf(Media("sdb1"))});
    auto volumes = MSIOObjectFactory::CreateVolumeInstance(*medium);
    ASSERT_EQ(volumes.size(), 1u);
    auto back = MSIOObjectFactory::CreateMediaInstance(*volumes[0]);
    ASSERT_TRUE(back);
    EXPECT_STREQ(back->GetRegistryPath(), mediaPath.c_str());
    // The temporary owner lives until the end of the full expression, so the raw pointer is still
    // good during the cast, and only its being non-null is used.
    EXPECT_TRUE(dynamic_cast<MSVolume*>(MSIOObjectFactory::CreateIOObjectInstance(Media("sdb1")).get()));
    EXPECT_TRUE(dynamic_cast<MSDrive*>(MSIOObjectFactory::CreateIOObjectInstance(Drive("sdb")).get()));

    // A path that names no entry.
    EXPECT_FALSE(MSIOObjectFactory::CreateIOObjectInstance("IOService:/no/such/entry"));
    EXPECT_FALSE(MSIOObjectFactory::CreateMediaInstance("IOService:/no/such/entry"));
    EXPECT_FALSE(MSIOObjectFactory::CreateDriveInstance(static_cast<const char*>(nullptr)));
}

TEST_F(RegistryObjectsTest, UnreadablePathReachesTheCallerOnlyFromTheDriveForms) {
    AddDisk("sdb", DiskShape{});
    const DeviceEntry drive = Drive("sdb");
    const DeviceEntry medium = Media("sdb");
    const DeviceEntry volume = Media("sdb1");
    // Read before the faults are set; afterwards PathOf would fail on this entry.
    const std::string drivePath = PathOf(drive);
    for (const DeviceEntry& e : {drive, medium, volume}) tree().setFaults(e, {.path = platform::kReturnError});

    try {
        (void)MSIOObjectFactory::CreateDriveInstance(drive);
        // Reached only if the call above returns, which would mean that the failure was swallowed.
        ADD_FAILURE() << "no exception";
    } catch (const HXB::IOServiceException& e) {
        EXPECT_STREQ(e.what(), "IORegistryEntryGetPath() failed");
        EXPECT_EQ(e.GetCode(), platform::kReturnError);
    }
    // The path form throws too, instead of returning null as it does for a null path: the fault on
    // reading the entry's path reaches the caller here as well.
    EXPECT_THROW((void)MSIOObjectFactory::CreateDriveInstance(drivePath.c_str()), HXB::IOServiceException);
    // The general form follows the kind of entry: the same fault throws for the drive here but
    // gives a null pointer for the medium below.
    EXPECT_THROW((void)MSIOObjectFactory::CreateIOObjectInstance(drive), HXB::IOServiceException);
    EXPECT_FALSE(MSIOObjectFactory::CreateMediaInstance(medium));
    EXPECT_FALSE(MSIOObjectFactory::CreateVolumeInstance(volume));
    EXPECT_FALSE(MSIOObjectFactory::CreateIOObjectInstance(medium));
}

TEST_F(RegistryObjectsTest, AListEndsEmptyWhenAnEntryFails) {
    AttachDrive("1", {{"Vendor Name", "Tavo"}, {"Product Name", "QTR-S1"}});
    const DeviceEntry second = AttachDrive("2", {{"Vendor Name", "Tavo"}, {"Product Name", "QTR-S2"}});
    AttachDrive("3", {{"Vendor Name", "Tavo"}, {"Product Name", "QTR-S3"}});
    // Establishes that all three drives can be made, so the empty list further down is due to the
    // fault.
    ASSERT_EQ(MSIOObjectFactory::CreateDriveInstance().size(), 3u);

    // The first drive is made before the second fails: it is deleted with the list.
    tree().setFaults(second, {.path = platform::kReturnError});
    // One bad entry costs the whole list, not just its own place: the result is neither the two
    // good drives nor an exception, although the single form throws for this fault.
    EXPECT_TRUE(MSIOObjectFactory::CreateDriveInstance().empty());
    // Cleared so that the next empty lists come from the failing match and not from this entry.
    tree().setFaults(second, {});

    tree().setMatchingFault(platform::kReturnNoDevice);
    EXPECT_TRUE(MSIOObjectFactory::CreateDriveInstance().empty());
    EXPECT_TRUE(MSIOObjectFactory::CreateMediaInstance().empty());
    EXPECT_TRUE(MSIOObjectFactory::CreateVolumeInstance().empty());
}

TEST_F(RegistryObjectsTest, DriveNames) {
    const DeviceEntry full = AttachDrive("1", {{"Vendor Name", "Tavo"}, {"Product Name", "QTR-RA"}});
    const DeviceEntry noVendor = AttachDrive("2", {{"Product Name", "QTR-S500"}});
    // Two different reasons for an unusable value: the vendor is a number, and the product is text
    // of 1024 characters.
    const DeviceEntry notText = AttachDrive("3", {{"Vendor Name", 7}, {"Product Name", std::string(1024, 'x')}});
    platform::EntrySpec bare;
    bare.name = "IOBlockStorageServices";
    bare.location = "4";
    // No "Device Characteristics" property is set on this entry, unlike those from AttachDrive;
    // the checks on it below rest on that.
    const DeviceEntry noCharacteristics = tree().attach({}, bare);

    auto drive = MSIOObjectFactory::CreateDriveInstance(full);
    ASSERT_TRUE(drive);
    // The drive name is the vendor, one space and the product.
    EXPECT_STREQ(drive->GetDriveName(), "Tavo QTR-RA");
    EXPECT_FALSE(drive->HasMedia());
    EXPECT_EQ(drive->GetMediaPath(), nullptr);

    drive = MSIOObjectFactory::CreateDriveInstance(noVendor);
    ASSERT_TRUE(drive);
    // Each part falls back on its own: the missing vendor reads "Unknown" while the product name
    // is kept.
    EXPECT_STREQ(drive->GetVendorName(), "Unknown");
    EXPECT_STREQ(drive->GetDriveName(), "Unknown QTR-S500");

    // Values that are no text, or too long to hand over, read as unknown.
    drive = MSIOObjectFactory::CreateDriveInstance(notText);
    ASSERT_TRUE(drive);
    EXPECT_STREQ(drive->GetDriveName(), "Unknown Unknown");

    EXPECT_FALSE(MSIOObjectFactory::CreateDriveInstance(noCharacteristics));
    // The factory returns null for such an entry, but direct construction yields an object that
    // reports itself invalid and whose getters can still be called.
    MSDrive invalid(noCharacteristics);
    EXPECT_FALSE(invalid.IsValid());
    EXPECT_STREQ(invalid.GetDriveName(), "");  // answered without an implementation
    EXPECT_EQ(invalid.GetMediaPath(), nullptr);
    EXPECT_FALSE(invalid.HasMedia());

    // A drive goes invalid when its entry leaves the tree.
    drive = MSIOObjectFactory::CreateDriveInstance(full);
    ASSERT_TRUE(drive);
    tree().detach(full);
    // The object was made while the entry was attached, so validity follows the tree and is not
    // fixed at construction.
    EXPECT_FALSE(drive->IsValid());
}

}  // namespace
