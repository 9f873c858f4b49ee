#include "platform/linux/LinuxDrivers.h"
#include "platform/support/SimTestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace platform;
using namespace platform::linuxhost;
namespace fs = std::filesystem;

TEST(LinuxDrivers, ModuleNameOfABundlePath) {
    const std::pair<const char*, const char*> cases[] = {
        {"/System/Library/Extensions/Kiv Memory Card.kext", "kiv_memory_card"},
        {"/Library/Extensions/KivFS-2.KEXT/", "kivfs_2"},
        {"GLDSMARTDriver.kext", "gldsmartdriver"},
        {"/lib/modules/sg", "sg"},
        {"/a/b/.kext", ""},
        {"/", ""},
        {"", ""},
    };
    for (const auto& [path, name] : cases)
        EXPECT_EQ(LinuxDrivers::moduleName(path), name) << path;
}

TEST(LinuxDrivers, VersionFromTheModuleTree) {
    platformtest::TempDir tmp;
    const fs::path modules = fs::path(tmp.path()) / "module";
    fs::create_directories(modules / "kiv_memory_card");
    std::ofstream(modules / "kiv_memory_card" / "version") << "2.4.1\n";
    fs::create_directories(modules / "no_version");
    fs::create_directories(modules / "empty_version");
    std::ofstream(modules / "empty_version" / "version") << "\n";
    fs::create_directories(modules / "odd_version" / "version");  // a folder, not text

    LinuxDrivers drivers(tmp.path());
    struct Case {
        const char* path;
        DriverVersionResult result;
        const char* version;
    } cases[] = {
        {"/System/Library/Extensions/Kiv Memory Card.kext", DriverVersionResult::Ok, "2.4.1"},
        {"/Library/Extensions/No Version.kext", DriverVersionResult::NoInfo, ""},
        {"/Library/Extensions/Empty Version.kext", DriverVersionResult::Unreadable, ""},
        {"/Library/Extensions/Odd Version.kext", DriverVersionResult::Unreadable, ""},
        {"/Library/Extensions/Absent.kext", DriverVersionResult::NotPresent, ""},
        {"", DriverVersionResult::BadPath, ""},
        {"/Library/Extensions/.kext", DriverVersionResult::BadPath, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        std::string version = "stale";
        EXPECT_EQ(drivers.version(c.path, version), c.result);
        EXPECT_EQ(version, c.version);
    }
}

TEST(LinuxDrivers, FileSystemsTheKernelHasRegistered) {
    platformtest::TempDir tmp;
    const std::string list = tmp.file("filesystems");
    std::ofstream(list) << "nodev\tsysfs\nnodev\ttmpfs\n\text4\n\tvfat\n";
    LinuxDrivers drivers(tmp.path(), list);
    EXPECT_TRUE(drivers.fileSystemRegistered("ext4"));
    EXPECT_TRUE(drivers.fileSystemRegistered("tmpfs"));
    EXPECT_FALSE(drivers.fileSystemRegistered("kivudf"));  // the kernel's udf is not there
    EXPECT_FALSE(drivers.fileSystemRegistered("ext"));
    EXPECT_FALSE(drivers.fileSystemRegistered("nodev"));
    std::ofstream(list, std::ios::app) << "\tudf\n";
    EXPECT_TRUE(drivers.fileSystemRegistered("kivudf"));
    EXPECT_FALSE(LinuxDrivers(tmp.path(), tmp.file("none")).fileSystemRegistered("ext4"));
}
