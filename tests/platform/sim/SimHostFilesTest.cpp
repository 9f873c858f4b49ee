// The host's files as the simulated machine answers them: its nodes are device nodes of its
// own, every other path is the host's. Its network interfaces are the host's.
#include "platform/SysfsNetworkInterfaces.h"
#include "platform/sim/SimMachine.h"
#include "platform/support/SimTestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

using namespace platformtest;
using platform::FileKind;
using platform::sim::SimMachine;

namespace {

namespace fs = std::filesystem;

// One 4 MiB disk with a partition of 1 MiB at offset 1 MiB and an sg node, so the tests have a
// block disk, a block partition and a character device to ask for.
class SimHostFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::sim::DiskSpec spec;
        // Names no host has, so that what is left after the disk goes is nothing.
        spec.name = "orlunesim";
        spec.image = dir.file("orlunesim.img");
        spec.sizeBytes = 4 << 20;
        spec.partitions = {{1 << 20, 1 << 20}};
        spec.sgName = "orlunesimsg";
        sim.addDisk(spec);
    }

    // Outlives the machine, since members are destroyed in reverse order and the disk's image lies
    // in this folder.
    TempDir dir;
    SimMachine sim;
};

TEST_F(SimHostFilesTest, NodesOfTheMachineAreItsOwnDevices) {
    platform::HostFiles& files = sim.hostFiles();
    EXPECT_EQ(files.kindOf("/dev/orlunesim"), std::optional<FileKind>(FileKind::BlockDevice));
    EXPECT_EQ(files.kindOf("/dev/orlunesim1"), std::optional<FileKind>(FileKind::BlockDevice));
    EXPECT_EQ(files.kindOf("/dev/orlunesimsg"), std::optional<FileKind>(FileKind::CharacterDevice));
    // A simulated node has no links to resolve, so its real path is the name that was asked for.
    for (const char* node : {"/dev/orlunesim", "/dev/orlunesim1", "/dev/orlunesimsg"})
        EXPECT_EQ(files.realPath(node), std::optional<std::string>(node)) << node;

    // Gone with its disk.
    sim.removeDisk("orlunesim");
    // Cleared first, so ENOENT has to come from this very call.
    errno = 0;
    EXPECT_FALSE(files.kindOf("/dev/orlunesim1"));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(files.realPath("/dev/orlunesim"));
}

TEST_F(SimHostFilesTest, OtherPathsAreTheHosts) {
    platform::HostFiles& files = sim.hostFiles();
    // The temporary folder may itself be reached through a link, and realPath() resolves that too,
    // so the expected paths are built on the canonical folder.
    const std::string real = fs::canonical(dir.path()).string();
    fs::create_directories(dir.file("card/DCIM"));
    // The unnamed stream is closed at the end of the statement, so the content is on the file
    // before the link and the checks use it.
    std::ofstream(dir.file("card.img")) << "image";
    fs::create_symlink(dir.file("card.img"), dir.file("link.img"));

    EXPECT_EQ(files.kindOf(dir.file("card.img")), std::optional<FileKind>(FileKind::Regular));
    EXPECT_EQ(files.kindOf(dir.file("card")), std::optional<FileKind>(FileKind::Directory));
    // kindOf() follows the link and answers for its target.
    EXPECT_EQ(files.kindOf(dir.file("link.img")), std::optional<FileKind>(FileKind::Regular));
    EXPECT_EQ(files.realPath(dir.file("link.img")), std::optional<std::string>(real + "/card.img"));
    // Climbing back out of DCIM leaves the folder "card", so the dots are resolved and not just
    // kept as text.
    EXPECT_EQ(files.realPath(dir.file("card/DCIM/..")), std::optional<std::string>(real + "/card"));

    errno = 0;
    EXPECT_FALSE(files.kindOf(dir.file("missing")));
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    EXPECT_FALSE(files.realPath(dir.file("missing")));
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(SimHostFilesTest, NetworkInterfacesAreTheHosts) {
    // Asking the host's own reader for the expected value keeps a fixed address out of the test,
    // which would hold on one host only.
    platform::SysfsNetworkInterfaces host("/sys/class/net");
    EXPECT_EQ(sim.network().firstMacAddress(), host.firstMacAddress());
}

} // namespace
