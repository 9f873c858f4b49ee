// File-system type and driver version, answered by a machine whose mount table and driver
// versions are data.
#include "engine/support/FoundationFakes.h"

#include "engine/base/EngineUtil.h"
#include "engine/device/DriverVersion.h"
#include "engine/device/FileSystemType.h"

#include <gtest/gtest.h>

namespace {

using kivutill::FileSystem;

// All four parameters are strings, so swapped arguments still compile; the order is mount point,
// fstype, source, volume kind.
platform::MountEntry mount(std::string mountPoint, std::string fsType, std::string source,
                           std::string volumeKind) {
    platform::MountEntry entry;
    entry.mountPoint = std::move(mountPoint);
    entry.fsType = std::move(fsType);
    entry.source = std::move(source);
    entry.volumeKind = std::move(volumeKind);
    return entry;
}

// googletest builds a new fixture for each test, so table rows set in one test do not reach
// another. The two aliases below only give the suites their own names.
class FoundationMachineTest : public ::testing::Test {
protected:
    foundationtest::FakeMachine machine;
    // Built from machine, so it must stay declared after it: members are constructed in
    // declaration order and destroyed in reverse.
    platform::ScopedMachine useMachine{machine};
};

using GetFileSystemTypeTest = FoundationMachineTest;

TEST_F(GetFileSystemTypeTest, TypeFromTheMountTable) {
    // The volume kind outranks the fstype when both are set: /media/kiv and /media/udf both have
    // fstype "udf" and differ only in kind, and "fuseblk" with kind "vfat" counts as FAT.
    machine.topologyFake.table = {
        mount("/media/fat", "vfat", "/dev/sdb1", "vfat"),
        mount("/media/msdos", "msdos", "/dev/sdc1", "msdos"),
        mount("/media/kiv", "udf", "/dev/sdd1", "kivudf"),
        mount("/media/udf", "udf", "/dev/sde1", "udf"),
        mount("/media/exfat", "exfat", "/dev/sdf1", "exfat"),
        mount("/media/upper", "udf", "/dev/sdg1", "KivUDF"),
        mount("/media/upperfat", "VFAT", "/dev/sdh1", ""),  // no volume kind: the fstype
        mount("/media/host", "lifs", "msdos://disk5s1", "lifs"),
        mount("/media/hostudf", "lifs", "UDF://disk6s1", "lifs"),
        mount("/media/hostexfat", "lifs", "exfat://disk7s1", "lifs"),
        mount("/media/nocolon", "lifs", "msdos", "lifs"),
        mount("/media/fuse", "fuseblk", "/dev/sdi1", "vfat"),  // probed type of a FUSE volume
        mount("/media/ext4", "ext4", "/dev/sdj1", "ext4"),
        mount("/media/LIFS", "LIFS", "msdos://disk8s1", "LIFS"),  // only "lifs" itself names the source
    };
    struct Case {
        const char* path;
        FileSystem expected;
    };
    const Case cases[] = {
        {"/media/fat", kivutill::FS_FAT32},
        {"/media/fat/DCIM/100MEDIA", kivutill::FS_FAT32},
        {"/media/msdos", kivutill::FS_FAT32},
        {"/media/kiv", kivutill::FS_KIV_UDF},
        {"/media/udf", kivutill::FS_OTHER_UDF},
        {"/media/exfat", kivutill::FS_UNKNOWN},
        {"/media/upper", kivutill::FS_KIV_UDF},
        {"/media/upperfat", kivutill::FS_FAT32},
        {"/media/host", kivutill::FS_FAT32},
        {"/media/hostudf", kivutill::FS_OTHER_UDF},
        {"/media/hostexfat", kivutill::FS_UNKNOWN},
        {"/media/nocolon", kivutill::FS_FAT32},
        {"/media/fuse", kivutill::FS_FAT32},
        {"/media/ext4", kivutill::FS_UNKNOWN},
        {"/media/LIFS", kivutill::FS_UNKNOWN},
        {"/not/mounted/anywhere", kivutill::FS_UNKNOWN},  // cannot be examined
        {"", kivutill::FS_UNKNOWN},
    };
    for (const Case& c : cases) {
        // No row expects FS_EXFAT, not even the exfat mounts, so a call that left type untouched
        // would fail its row.
        FileSystem type = kivutill::FS_EXFAT;  // overwritten in every case
        kivutill::getFileSystemType(c.path, type);
        EXPECT_EQ(type, c.expected) << c.path;
    }
}

using GetDriverVersionTest = FoundationMachineTest;

// Failures arrive as exceptions carrying a code and a message, while success writes the version
// through the reference.
TEST_F(GetDriverVersionTest, VersionOrTheCodeOfEachFailure) {
    const std::string bundle = "/System/Library/Extensions/Kiv Memory Card.kext";
    struct Case {
        platform::DriverVersionResult result;
        std::uint64_t code;
        const char* message;  // up to the path
    };
    const Case failures[] = {
        {platform::DriverVersionResult::BadPath, 0x220002,
         "getDriverVersion(CFURLCreateWithFileSystemPath)"},
        {platform::DriverVersionResult::NotPresent, 0x220003, "getDriverVersion(CFBundleCreate)"},
        {platform::DriverVersionResult::NoInfo, 0x220004,
         "getDriverVersion(CFBundleGetInfoDictionary)"},
        {platform::DriverVersionResult::Unreadable, 0x220005,
         "getDriverVersion(CFStringGetCStringPtr)"},
    };
    for (const Case& c : failures) {
        // The same key is overwritten on each round, so the lookup must read the table anew for
        // every call.
        machine.driversFake.table[bundle] = {c.result, ""};
        // A marker value, checked after the catch: a failed call must leave the caller's string as
        // it was.
        std::string version = "unchanged";
        try {
            kivutill::getDriverVersion(bundle, version);
            // Reached only if nothing was thrown; it records a failure without leaving the loop,
            // so the remaining codes are still tried.
            ADD_FAILURE() << "no exception for code " << c.code;
        } catch (const kivutill::KivUtilityException& e) {
            EXPECT_EQ(e.code(), c.code);
            // The whole text is compared, so the wording, the quotes and the path are all part of
            // the contract.
            EXPECT_EQ(std::string(e.what()), std::string(c.message) + " error: filepath=\"" + bundle + "\"");
        }
        EXPECT_EQ(version, "unchanged");
    }

    machine.driversFake.table[bundle] = {platform::DriverVersionResult::Ok, "2.4.1"};
    std::string version;
    kivutill::getDriverVersion(bundle, version);
    EXPECT_EQ(version, "2.4.1");
    // version still holds "2.4.1" here, so the check below proves that an empty result replaces
    // the old text and is no error.
    machine.driversFake.table[bundle] = {platform::DriverVersionResult::Ok, ""};  // no version key
    kivutill::getDriverVersion(bundle, version);
    EXPECT_EQ(version, "");

    // A path the machine does not know: not present.
    try {
        // The path has no row in the table, yet it must give the same code as an explicit
        // NotPresent row.
        kivutill::getDriverVersion("/nowhere", version);
        ADD_FAILURE() << "no exception";
    } catch (const kivutill::KivUtilityException& e) {
        EXPECT_EQ(e.code(), 0x220003u);
    }
}

} // namespace
