/*
 * Checks LinuxDrivers first against small trees built in temporary folders, then against the
 * running kernel. A bundle path is turned into a module name, and that name leads to a version
 * file under the sysfs root. Two card bundles are instead answered with a kernel driver and
 * whether it is available. The made-up cases write their sysfs, module and modprobe files before
 * asking, and the last test works out its expected answers with shell commands.
 */
#include "platform/linux/LinuxDrivers.h"
#include "platform/support/SimTestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

using namespace platform;
using namespace platform::linuxhost;
namespace fs = std::filesystem;

// The name is the last path component, without a trailing slash or a .kext ending in either case,
// in lower case, with spaces and dashes turned into underscores.
// "/Library/Extensions/KivFS-2.KEXT/" thus gives "KivFS-2" and then "kivfs_2". A path that leaves
// nothing, such as "/" or a bare ".kext", gives an empty name.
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
    // The first constructor argument takes the place of /sys, so versions are looked up at
    // <root>/module/<name>/version.
    const fs::path modules = fs::path(tmp.path()) / "module";
    fs::create_directories(modules / "kiv_memory_card");
    // The expected version is "2.4.1", so the line end has to be stripped.
    std::ofstream(modules / "kiv_memory_card" / "version") << "2.4.1\n";
    // A module folder without a version file gives NoInfo, which must stay distinct from
    // NotPresent, where the folder itself is missing.
    fs::create_directories(modules / "no_version");
    fs::create_directories(modules / "empty_version");
    // Nothing is left once the line end is gone, and that counts as Unreadable, not as Ok with an
    // empty version.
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
        // The old text must be gone after every case: a failed lookup clears the output, so a
        // caller cannot take an earlier version for this one.
        std::string version = "stale";
        EXPECT_EQ(drivers.version(c.path, version), c.result);
        EXPECT_EQ(version, c.version);
    }
}

TEST(LinuxDrivers, FileSystemsTheKernelHasRegistered) {
    platformtest::TempDir tmp;
    const std::string list = tmp.file("filesystems");
    // Same layout as /proc/filesystems: an optional "nodev" mark, a tab, then the name. Lines for
    // ext4 and vfat start with the tab.
    std::ofstream(list) << "nodev\tsysfs\nnodev\ttmpfs\n\text4\n\tvfat\n";
    LinuxDrivers drivers(tmp.path(), list);
    EXPECT_TRUE(drivers.fileSystemRegistered("ext4"));
    EXPECT_TRUE(drivers.fileSystemRegistered("tmpfs"));
    EXPECT_FALSE(drivers.fileSystemRegistered("kivudf"));  // the kernel's udf is not there
    // The whole name has to match; "ext" is only the start of "ext4".
    EXPECT_FALSE(drivers.fileSystemRegistered("ext"));
    // "nodev" stands in the first column and is a mark, not a file system.
    EXPECT_FALSE(drivers.fileSystemRegistered("nodev"));
    // The list grows after drivers was constructed and the next query sees it, so the file must be
    // read anew and not cached: a module loaded later registers its file system then.
    std::ofstream(list, std::ios::app) << "\tudf\n";
    EXPECT_TRUE(drivers.fileSystemRegistered("kivudf"));
    // A list that cannot be opened means not registered; it is no error.
    EXPECT_FALSE(LinuxDrivers(tmp.path(), tmp.file("none")).fileSystemRegistered("ext4"));
}

// The two bundles no Linux has are answered by the kernel's own drivers: the USB storage
// driver for the reader's card unit, the "udf" file system for the card file system; each is
// available when bound or registered now, built in, or a module the kernel can load.
TEST(LinuxDrivers, TheKernelsOwnDriversStandInForTheCardBundles) {
    const std::string unit = "/System/Library/Extensions/KivLogicalUnitDriverKR41.kext";
    const std::string unitAlternate = "/Library/Extensions/KivLogicalUnitDriverKR41.kext";
    const std::string fileSystem = "/Library/Extensions/kivudf_fs.kext";
    // One machine state: make builds it, and the two flags say which driver must then be reported
    // as available.
    struct Case {
        const char* name;
        std::function<void(const fs::path& sys, const fs::path& modules, const fs::path& filesystems)> make;
        bool usbStorage;
        bool udf;
    };
    // Creates the parent folders first, since modprobe.d does not exist until a case needs it.
    // Opening the stream truncates, so writing the list replaces the default one.
    const auto write = [](const fs::path& file, const char* text) {
        fs::create_directories(file.parent_path());
        std::ofstream(file) << text;
    };
    const std::vector<Case> cases = {
        {"nothing", [](auto&, auto&, auto&) {}, false, false},
        {"bound and registered now",
         [&](const fs::path& sys, auto&, const fs::path& list) {
             // The bus folder spells the driver with a dash, while the folder under module/ uses
             // an underscore; either one is enough.
             fs::create_directories(sys / "bus/usb/drivers/usb-storage");
             write(list, "nodev\tsysfs\n\tvfat\n\tudf\n");
         },
         true, true},
        {"loaded, not bound", [](const fs::path& sys, auto&, auto&) { fs::create_directories(sys / "module/usb_storage"); },
         true, false},
        {"loadable modules",
         [&](auto&, const fs::path& modules, auto&) {
             // In modules.dep the module stands before the colon and what it depends on after it.
             // The .ko may carry a compression ending, here .zst and .xz.
             write(modules / "modules.dep",
                   "kernel/drivers/usb/storage/usb-storage.ko.zst: kernel/drivers/scsi/scsi_mod.ko.zst\n"
                   "kernel/fs/udf/udf.ko.xz: kernel/lib/crc-itu-t.ko.xz\n");
         },
         true, true},
        {"built into the kernel",
         [&](auto&, const fs::path& modules, auto&) {
             // modules.builtin has one path per line, without a colon or dependencies.
             write(modules / "modules.builtin", "kernel/drivers/usb/storage/usb-storage.ko\nkernel/fs/udf/udf.ko\n");
         },
         true, true},
        {"only names that contain theirs",
         [&](const fs::path& sys, const fs::path& modules, const fs::path& list) {
             // Only the whole base name counts: "udfx" begins with udf and "ums-usb-storage2"
             // contains usb-storage, yet neither is the driver.
             write(modules / "modules.dep", "kernel/fs/udfx/udfx.ko: \nkernel/drivers/usb/storage/ums-usb-storage2.ko:\n");
             write(list, "nodev\tudf2\n");
             fs::create_directories(sys / "module/usb_storage_x");
         },
         false, false},
        // Disabled for good by modprobe's configuration (as hardened systems do): the kernel
        // cannot load them when a card comes or is mounted. What is there now still counts.
        {"loadable but disabled",
         [&](auto&, const fs::path& modules, auto&) {
             write(modules / "modules.dep", "kernel/drivers/usb/storage/usb-storage.ko:\nkernel/fs/udf/udf.ko:\n");
             // Two ways to disable a module: an install line that runs /bin/true instead of
             // loading it, and a blacklist line. The blacklist says usb_storage while the file is
             // usb-storage.ko, so dash and underscore must compare as equal.
             write(modules.parent_path() / "modprobe.d/hardening.conf",
                   "# CIS\ninstall udf /bin/true\nblacklist usb_storage\n");
         },
         false, false},
        {"disabled, yet registered and bound now",
         [&](const fs::path& sys, const fs::path& modules, const fs::path& list) {
             write(modules / "modules.dep", "kernel/drivers/usb/storage/usb-storage.ko:\nkernel/fs/udf/udf.ko:\n");
             write(modules.parent_path() / "modprobe.d/hardening.conf", "install udf /bin/false\nblacklist usb-storage\n");
             // A bound driver and a registered file system are looked at before the configuration
             // matters, so both stay available.
             fs::create_directories(sys / "bus/usb/drivers/usb-storage");
             write(list, "nodev\tsysfs\n\tudf\n");
         },
         true, true},
        {"configuration that loads them or names others",
         [&](auto&, const fs::path& modules, auto&) {
             write(modules / "modules.dep", "kernel/drivers/usb/storage/usb-storage.ko:\nkernel/fs/udf/udf.ko:\n");
             // This install line goes on to call modprobe, so it still loads udf; matching its
             // beginning alone would wrongly disable it. The other lines name another module or
             // only set options.
             write(modules.parent_path() / "modprobe.d/options.conf",
                   "install udf /bin/true && /sbin/modprobe --ignore-install udf\nblacklist udfx\n"
                   "options usb_storage quirks=0\n");
             // Only files ending in .conf are read, so this blacklist has no effect.
             write(modules.parent_path() / "modprobe.d/notes.txt", "blacklist usb_storage\n");
         },
         true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platformtest::TempDir tmp;
        const fs::path sys = fs::path(tmp.path()) / "sys", modules = fs::path(tmp.path()) / "modules";
        const fs::path list = fs::path(tmp.path()) / "filesystems";
        fs::create_directories(sys);
        fs::create_directories(modules);
        // The default list lacks udf, so a case that leaves it alone does not count as registered.
        std::ofstream(list) << "nodev\tsysfs\n";
        c.make(sys, modules, list);
        // The cases write to modules.parent_path(), which is this same temporary folder, so their
        // modprobe.d is the one passed here.
        LinuxDrivers drivers(sys, list, modules, {(fs::path(tmp.path()) / "modprobe.d").string()});
        // The answer depends on the bundle's name, not on which Extensions folder holds it.
        for (const std::string& bundle : {unit, unitAlternate})
            EXPECT_EQ(drivers.systemDriverFor(bundle), (SystemDriver{"usb-storage", c.usbStorage})) << bundle;
        // A missing driver still comes back by name with false; nullopt is kept for bundles that
        // no kernel driver answers for.
        EXPECT_EQ(drivers.systemDriverFor(fileSystem), (SystemDriver{"udf", c.udf}));
        // Any other bundle is the product's own and keeps its version.
        EXPECT_EQ(drivers.systemDriverFor("/System/Library/Extensions/Kiv Memory Card.kext"), std::nullopt);
        EXPECT_EQ(drivers.systemDriverFor(""), std::nullopt);
    }
}

// On this machine: the answers are those of its /proc/filesystems, sysfs and module lists.
TEST(LinuxDrivers, TheRunningKernelAnswersForItsOwnDrivers) {
    // True only when the shell command exits with 0, so a missing file or tool counts as no.
    const auto has = [](const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; };
    // Kept as shell text: $(uname -r) is expanded by the shell each command runs in.
    const std::string modules = "/lib/modules/$(uname -r)";
    // A loadable module counts unless modprobe's configuration disables it.
    const auto disabled = [&](const std::string& module) {
        // The pattern is tied to the line end, so an install line that continues after /bin/true
        // does not count as disabling. The -s option silences folders that do not exist.
        return has("grep -qsE '^[[:space:]]*(blacklist[[:space:]]+" + module + "|install[[:space:]]+" + module +
                   "[[:space:]]+(/usr)?/bin/(true|false))[[:space:]]*$' /etc/modprobe.d/*.conf /run/modprobe.d/*.conf "
                   "/usr/local/lib/modprobe.d/*.conf /usr/lib/modprobe.d/*.conf /lib/modprobe.d/*.conf");
    };
    // Registered or built in is enough by itself; the modprobe configuration is consulted only for
    // a module that would have to be loaded.
    const bool udf = has("grep -qw udf /proc/filesystems") || has("grep -qE '(^|/)udf\\.ko' " + modules + "/modules.builtin") ||
                     (has("grep -qE '(^|/)udf\\.ko' " + modules + "/modules.dep") && !disabled("udf"));
    const bool usbStorage = has("test -d /sys/bus/usb/drivers/usb-storage -o -d /sys/module/usb_storage") ||
                            has("grep -qE '(^|/)usb[-_]storage\\.ko' " + modules + "/modules.builtin") ||
                            (has("grep -qE '(^|/)usb[-_]storage\\.ko' " + modules + "/modules.dep") &&
                             !disabled("usb[-_]storage"));
    // Only the sysfs root is given; the other places keep their defaults.
    LinuxDrivers drivers("/sys");
    EXPECT_EQ(drivers.systemDriverFor("/Library/Extensions/kivudf_fs.kext"), (SystemDriver{"udf", udf}));
    EXPECT_EQ(drivers.systemDriverFor("/System/Library/Extensions/KivLogicalUnitDriverKR41.kext"),
              (SystemDriver{"usb-storage", usbStorage}));
    EXPECT_EQ(drivers.fileSystemRegistered("kivudf"), has("grep -qw udf /proc/filesystems"));
    // The test passes on either kind of kernel, so the log tells which answers were really
    // checked.
    std::printf("this kernel: udf %s, usb-storage %s\n", udf ? "available" : "missing",
                usbStorage ? "available" : "missing");
}
