// The opening helper programs, started directly (no pkexec), and the installed helper's
// device policy on a fake sysfs tree.
#include "engine/support/DeviceTestSupport.h"

#include "engine/device/OpenDev.h"
#include "helper/HelperServer.h"
#include "helper/MakerDevicePolicy.h"
#include "platform/Clock.h"
#include "platform/linux/LinuxMachine.h"
#include "platform/sim/SimMachine.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Every open of a path below the test's folders is refused as for a node of another user,
// so the helper route is taken; the descriptor that comes back is adopted by the sim.
class HelperProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(allowed.path());
        std::ofstream(image) << "KIV image bytes";
        std::ofstream(outside) << "not for you";
        machine.hooks().onOpen = [](const char*, int) {
            errno = EACCES;
            return -1;
        };
    }

    void useProgram(const std::string& program, std::vector<std::string> extraArgs = {}) {
        machine.setLauncher(platform::linuxhost::makeDirectHelperLauncher(program, std::move(extraArgs), 10s));
    }

    devtest::TempDir allowed;
    devtest::TempDir elsewhere;
    std::string image = allowed / "card.img";
    std::string outside = elsewhere / "secret.img";
    platform::sim::SimMachine base;
    devtest::TestMachine machine{base};
    platform::ScopedMachine scoped{machine};
    platform::ManualClock clock;
    platform::ScopedClock scopedClock{clock};
};

TEST_F(HelperProgramTest, TestHelperHandsBackADescriptorOfTheImage) {
    useProgram(ORLUNE_TEST_HELPER, {allowed.path()});
    const int fd = kivutill::openDev(image.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    char text[16] = {};
    EXPECT_EQ(platform::nodes().pread(fd, text, 3, 0), 3);
    EXPECT_STREQ(text, "KIV");
    platform::nodes().close(fd);
}

TEST_F(HelperProgramTest, TestHelperNeverCreatesOrTruncates) {
    useProgram(ORLUNE_TEST_HELPER, {allowed.path()});
    const int fd = kivutill::openDev(image.c_str(), O_RDWR | O_TRUNC | O_APPEND);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    EXPECT_EQ(fs::file_size(image), 15U);
    EXPECT_EQ(platform::nodes().pwrite(fd, "k", 1, 0), 1);  // but it is writable
    platform::nodes().close(fd);

    errno = 0;
    EXPECT_EQ(kivutill::openDev((allowed / "new.img").c_str(), O_RDWR | O_CREAT), -1);
    EXPECT_EQ(errno, EACCES);  // a missing file is refused like any other
    EXPECT_FALSE(fs::exists(allowed / "new.img"));
}

TEST_F(HelperProgramTest, TestHelperRefusesWhatItDoesNotAllow) {
    useProgram(ORLUNE_TEST_HELPER, {allowed.path()});
    fs::create_symlink(outside, allowed / "link.img");
    fs::create_directories(allowed / "sub");
    std::ofstream(allowed / "sub/deeper.img") << "x";
    for (const std::string& path : {outside, allowed / "link.img", allowed / "sub/deeper.img", allowed / "sub"}) {
        errno = 0;
        EXPECT_EQ(kivutill::openDeviceOnce(path.c_str(), O_RDONLY), -1) << path;
        EXPECT_EQ(errno, EACCES) << path;
    }
}

TEST_F(HelperProgramTest, InstalledHelperRefusesARegularFile) {
    useProgram(ORLUNE_REAL_HELPER);
    errno = 0;
    EXPECT_EQ(kivutill::openDeviceOnce(image.c_str(), O_RDONLY), -1);
    EXPECT_EQ(errno, EACCES);
}

TEST_F(HelperProgramTest, MissingProgramLeavesTheNodeRefused) {
    useProgram(allowed / "no-such-helper");
    errno = 0;
    EXPECT_EQ(kivutill::openDeviceOnce(image.c_str(), O_RDONLY), -1);
    EXPECT_EQ(errno, EACCES);
}

TEST(HelperServer, FlagsAreMasked) {
    EXPECT_EQ(helper::maskedOpenFlags(O_RDWR | O_CREAT | O_TRUNC | O_APPEND | O_EXCL), O_RDWR | O_EXCL);
    EXPECT_EQ(helper::maskedOpenFlags(O_RDONLY | O_DIRECT | O_CLOEXEC | O_NONBLOCK),
              O_RDONLY | O_DIRECT | O_CLOEXEC | O_NONBLOCK);
    EXPECT_EQ(helper::maskedOpenFlags(O_WRONLY | O_SYNC | O_NOCTTY | O_DIRECTORY), O_WRONLY);
}

// What a session opened read-only refuses: whatever writes, or may (a card or reader vendor
// command can blank, erase or flash whatever direction the caller declares; the bridges' ATA
// form only when it reads nothing back).
TEST(HelperServer, WriteClassCommands) {
    struct Row {
        const char* name;
        std::uint8_t opcode;
        std::uint8_t direction;
        bool writes;
    };
    constexpr std::uint8_t kNone = platform::kHelperDataNone, kIn = platform::kHelperDataIn,
                           kOut = platform::kHelperDataOut;
    const std::vector<Row> rows = {
        {"WRITE(6)", 0x0A, kOut, true},         {"WRITE(10)", 0x2A, kOut, true},
        {"WRITE(10), no data", 0x2A, kNone, true}, {"WRITE(12)", 0xAA, kOut, true},
        {"WRITE(16)", 0x8A, kOut, true},        {"WRITE SAME(10)", 0x41, kNone, true},
        {"WRITE SAME(16)", 0x93, kNone, true},  {"WRITE AND VERIFY(10)", 0x2E, kOut, true},
        {"FORMAT UNIT", 0x04, kNone, true},     {"WRITE BUFFER", 0x3B, kOut, true},
        {"UNMAP", 0x42, kNone, true},           {"SANITIZE", 0x48, kNone, true},
        {"MODE SELECT(10)", 0x55, kOut, true},  {"0xFB, nothing read", 0xFB, kNone, true},
        {"0xF7 with data out", 0xF7, kOut, true}, {"0xFC, nothing read", 0xFC, kNone, true},
        {"READ(10)", 0x28, kIn, false},         {"INQUIRY", 0x12, kIn, false},
        {"TEST UNIT READY", 0x00, kNone, false}, {"START STOP UNIT", 0x1B, kNone, false},
        {"0xFB reading", 0xFB, kIn, true},      {"0xF7 reading", 0xF7, kIn, true},
        {"0xFC reading", 0xFC, kIn, true},      {"0xDF reading", 0xDF, kIn, false},
        {"0xDF, nothing read", 0xDF, kNone, true},
        {"ATA PASS-THROUGH(16) reading", 0x85, kIn, false},
    };
    for (const Row& r : rows) {
        platform::HelperCommand cmd{};
        cmd.cdb[0] = r.opcode;
        cmd.cdbLength = 10;
        cmd.direction = r.direction;
        if (r.direction == kIn) cmd.dataInLength = 512;
        if (r.direction == kOut) cmd.dataOutLength = 512;
        EXPECT_EQ(helper::isWriteClassCommand(cmd), r.writes) << r.name;
    }
}

// The read-only table of a card reader's session: no card or reader vendor command in any
// declared direction (a blank declared as data in was once run); the standard reads run; a
// session opened for writing runs all of them.
TEST(HelperServer, ReadOnlyCardReaderTable) {
    constexpr std::uint8_t kNone = platform::kHelperDataNone, kIn = platform::kHelperDataIn,
                           kOut = platform::kHelperDataOut;
    struct Row {
        std::uint8_t opcode;
        bool runsReadOnly;
    };
    const Row rows[] = {{0xF7, false}, {0xFB, false}, {0xFC, false}, {0x28, true}, {0x12, true}, {0x5A, true}};
    for (const Row& r : rows) {
        for (const std::uint8_t direction : {kNone, kIn, kOut}) {
            platform::HelperCommand cmd{};
            cmd.cdb[0] = r.opcode;
            cmd.cdbLength = 12;
            cmd.direction = direction;
            if (direction == kIn) cmd.dataInLength = 2048;
            if (direction == kOut) cmd.dataOutLength = 2048;
            SCOPED_TRACE(testing::Message() << "opcode " << std::hex << int{r.opcode} << ", direction "
                                            << int{direction});
            const bool readOnlyRuns = r.runsReadOnly && direction != kOut;
            EXPECT_EQ(helper::isAllowedCommand(cmd, helper::DeviceKind::CardReader, false), readOnlyRuns);
            EXPECT_TRUE(helper::isAllowedCommand(cmd, helper::DeviceKind::CardReader, true));
        }
    }
}

// --- the installed helper's policy --------------------------------------------------------

class MakerPolicyTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A maker's reader (disk sdb with partition sdb1, sg1), another vendor's disk (sdc,
        // sg2), and a character device with a maker's vendor file that is no sg node.
        const std::string tavo = sys + "/devices/usb1/host6/target6:0:0/6:0:0:0";
        const std::string other = sys + "/devices/usb2/host7/target7:0:0/7:0:0:0";
        scsiDevice(tavo, "Tavo    \n");
        scsiDevice(other, "Generic \n");
        node("block", tavo + "/block/sdb", 8, 16, tavo);
        node("block", tavo + "/block/sdb/sdb1", 8, 17);
        std::ofstream(tavo + "/block/sdb/sdb1/partition") << "1\n";
        node("char", tavo + "/scsi_generic/sg1", 21, 1, tavo);
        node("block", other + "/block/sdc", 8, 32, other);
        node("char", other + "/scsi_generic/sg2", 21, 2, other);
        const std::string tty = sys + "/devices/usb1/tty/ttyUSB0";
        fs::create_directories(tty);
        fs::create_directory_symlink(tavo, tty + "/device");
        fs::create_directories(sys + "/dev/char");
        fs::create_directory_symlink(tty, sys + "/dev/char/188:0");
        // The maker's name in other letters and padding, and a longer name starting with it.
        const std::string lower = sys + "/devices/usb3/host8/target8:0:0/8:0:0:0";
        scsiDevice(lower, "  tavo\n");
        node("block", lower + "/block/sdd", 8, 48, lower);
        const std::string longer = sys + "/devices/usb4/host9/target9:0:0/9:0:0:0";
        scsiDevice(longer, "Tavonic \n");
        node("block", longer + "/block/sde", 8, 64, longer);
        const std::string padded = sys + "/devices/usb5/host10/target10:0:0/10:0:0:0";
        scsiDevice(padded, "  Tavo  \n", "  MOLA-KR43      \n");
        node("block", padded + "/block/sdf", 8, 80, padded);
        // The maker's storage drive (disk sdh with partition sdh1, sg3), one whose product
        // only looks like a reader's in other letters, and one without a product text.
        const std::string drive = sys + "/devices/usb6/host11/target11:0:0/11:0:0:0";
        scsiDevice(drive, "Tavo    \n", "QTR-S1000       \n");
        node("block", drive + "/block/sdh", 8, 112, drive);
        node("block", drive + "/block/sdh/sdh1", 8, 113);
        std::ofstream(drive + "/block/sdh/sdh1/partition") << "1\n";
        node("char", drive + "/scsi_generic/sg3", 21, 3, drive);
        const std::string lowerReader = sys + "/devices/usb7/host12/target12:0:0/12:0:0:0";
        scsiDevice(lowerReader, "Tavo    \n", "mola-kr41       \n");
        node("block", lowerReader + "/block/sdi", 8, 128, lowerReader);
        const std::string noProduct = sys + "/devices/usb8/host13/target13:0:0/13:0:0:0";
        scsiDevice(noProduct, "Tavo    \n", {});
        node("block", noProduct + "/block/sdj", 8, 144, noProduct);
    }

    // A SCSI device's inquiry texts as sysfs shows them; no model file for an empty one.
    static void scsiDevice(const std::string& dir, const std::string& vendor,
                           const std::string& model = "MOLA-KR41       \n") {
        fs::create_directories(dir);
        std::ofstream(dir + "/vendor") << vendor;
        if (!model.empty()) std::ofstream(dir + "/model") << model;
    }

    // A block or char device directory linked from dev/<kind>/<maj:min>; scsi: the SCSI device
    // its "device" link leads to (partitions have none).
    void node(const std::string& kind, const std::string& deviceDir, unsigned major, unsigned minor,
              const std::string& scsi = {}) {
        fs::create_directories(deviceDir);
        fs::create_directories(sys + "/dev/" + kind);
        const std::string number = std::to_string(major) + ":" + std::to_string(minor);
        fs::create_directory_symlink(deviceDir, sys + "/dev/" + kind + "/" + number);
        if (!scsi.empty()) fs::create_directory_symlink(scsi, deviceDir + "/device");
    }

    static struct stat nodeStat(mode_t type, unsigned major, unsigned minor) {
        struct stat st {};
        st.st_mode = type | 0660;
        st.st_rdev = makedev(major, minor);
        return st;
    }

    devtest::TempDir dir;
    std::string sys = dir / "sys";
};

// Approved nodes carry the kind the helper found in sysfs: the readers' ("MOLA-" products, the
// cards in them included) or the storage drives' (the maker's other products).
TEST_F(MakerPolicyTest, ApprovesOnlyTheMakersBlockAndSgNodesAndTellsTheirKind) {
    const helper::MakerDevicePolicy policy(sys);
    using helper::DeviceKind;
    constexpr DeviceKind kReader = DeviceKind::CardReader;
    constexpr DeviceKind kDrive = DeviceKind::StorageDrive;
    struct Case {
        const char* name;
        struct stat st;
        int expected;
        DeviceKind kind = kReader;  // when approved
    };
    const std::vector<Case> table = {
        {"maker disk", nodeStat(S_IFBLK, 8, 16), 0},
        {"maker partition", nodeStat(S_IFBLK, 8, 17), 0},
        {"maker sg", nodeStat(S_IFCHR, 21, 1), 0},
        {"maker, padded on both sides", nodeStat(S_IFBLK, 8, 80), 0},
        {"storage drive disk", nodeStat(S_IFBLK, 8, 112), 0, kDrive},
        {"storage drive partition", nodeStat(S_IFBLK, 8, 113), 0, kDrive},
        {"storage drive sg", nodeStat(S_IFCHR, 21, 3), 0, kDrive},
        {"reader's product in lower case", nodeStat(S_IFBLK, 8, 128), 0, kDrive},
        {"maker device without a product text", nodeStat(S_IFBLK, 8, 144), 0, kDrive},
        {"maker's name in lower case", nodeStat(S_IFBLK, 8, 48), EACCES},
        {"a longer vendor starting with the maker's name", nodeStat(S_IFBLK, 8, 64), EACCES},
        {"other vendor disk", nodeStat(S_IFBLK, 8, 32), EACCES},
        {"other vendor sg", nodeStat(S_IFCHR, 21, 2), EACCES},
        {"unknown block device", nodeStat(S_IFBLK, 8, 96), EACCES},
        {"char device that is no sg node", nodeStat(S_IFCHR, 188, 0), EACCES},
        {"block numbers asked as char", nodeStat(S_IFCHR, 8, 16), EACCES},
        {"regular file", nodeStat(S_IFREG, 0, 0), EACCES},
        {"directory", nodeStat(S_IFDIR, 0, 0), EACCES},
        {"symbolic link", nodeStat(S_IFLNK, 8, 16), EACCES},
    };
    for (const Case& c : table) {
        // The opposite of the expected kind, so that a kind left unset shows.
        DeviceKind kind = c.kind == kReader ? kDrive : kReader;
        EXPECT_EQ(policy.approve("/dev/whatever", c.st, kind), c.expected) << c.name;
        if (c.expected == 0) {
            EXPECT_EQ(kind, c.kind) << c.name;
        }
    }
}

} // namespace
