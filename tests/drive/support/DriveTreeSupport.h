#pragma once
// A simulated machine of its own for each drive-layer test, installed as the process machine,
// with a manual clock (nothing sleeps), and disks made to order: size 16 MiB, one MBR partition
// from 1 MiB to the end with a chosen type byte and, optionally, a file system made by the
// system's mkfs tools.
#include "platform/Clock.h"
#include "platform/DeviceTree.h"
#include "platform/Machine.h"
#include "platform/sim/SimMachine.h"

#include "platform/support/SimTestSupport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace drivetest {

inline constexpr std::uint64_t kMiB = 1ULL << 20;
inline constexpr std::uint64_t kDiskBytes = 16 * kMiB;
inline constexpr std::uint64_t kPartitionStart = 1 * kMiB;
inline constexpr std::uint64_t kPartitionBytes = kDiskBytes - kPartitionStart;

enum class Fs { None, Fat, ExFat };

struct DiskShape {
    bool removable = true;
    bool ejectable = false;
    bool readOnly = false;
    std::uint8_t mbrType = 0x0C;
    Fs fs = Fs::Fat;
    std::string model = "QTR-S500";
};

inline bool RunQuiet(const std::string& command) {
    const std::string line = "PATH=\"$PATH:/usr/sbin:/sbin\" " + command + " >/dev/null 2>&1";
    return std::system(line.c_str()) == 0;
}

class DriveTest : public ::testing::Test {
protected:
    void SetUp() override { machine.diskArbitration().setVolumesFolder(dir.file("volumes")); }

    platform::DeviceTree& tree() { return machine.deviceTree(); }
    platform::sim::SimDiskArbitration& arb() { return machine.diskArbitration(); }

    // Adds a disk of the given shape; skips the test when the file system cannot be made here.
    void AddDisk(const std::string& name, const DiskShape& shape = {}) {
        const std::string image = dir.file(name + ".img");
        if (!MakeImage(image, shape)) GTEST_SKIP() << "cannot make the file system for " << name;
        platform::sim::DiskSpec spec;
        spec.name = name;
        spec.image = image;
        spec.model = shape.model;
        spec.partitions = {{kPartitionStart, kPartitionBytes}};
        spec.removable = shape.removable;
        spec.ejectable = shape.ejectable;
        spec.readOnly = shape.readOnly;
        machine.addDisk(spec);
    }

    // The "IOMedia" entry of a block node ("sdb", "sdb1"); null when there is none.
    platform::DeviceEntry Media(const std::string& bsdName) {
        platform::EntryMatch m = platform::EntryMatch::byClass("IOMedia");
        m.properties = {{"BSD Name", bsdName}};
        std::vector<platform::DeviceEntry> found;
        if (tree().matching(m, found) != 0 || found.empty()) return {};
        return found.front();
    }

    // The drive entry above a node's medium; null when there is none.
    platform::DeviceEntry Drive(const std::string& bsdName) {
        for (platform::DeviceEntry e = tree().parent(Media(bsdName)); e; e = tree().parent(e)) {
            std::string name;
            if (tree().name(e, name) == 0 && name == "IOBlockStorageServices") return e;
        }
        return {};
    }

    std::string PathOf(const platform::DeviceEntry& e) {
        std::string path;
        EXPECT_EQ(tree().path(e, path), 0);
        return path;
    }

    // A drive entry attached at the top of the tree.
    platform::DeviceEntry AttachDrive(const std::string& location, platform::PropertyDict characteristics) {
        platform::EntrySpec spec;
        spec.name = "IOBlockStorageServices";
        spec.location = location;
        spec.classChain = {"IOBlockStorageServices", "IOService"};
        spec.properties = {{"Device Characteristics", std::move(characteristics)}};
        return tree().attach({}, spec);
    }

    platformtest::TempDir dir;
    platform::sim::SimMachine machine;
    platform::ScopedMachine scopedMachine{machine};
    platform::ManualClock clock;
    platform::ScopedClock scopedClock{clock};

private:
    static void CopyInto(const std::string& from, const std::string& to, std::uint64_t at) {
        std::vector<char> bytes(static_cast<std::size_t>(std::filesystem::file_size(from)));
        std::ifstream in(from, std::ios::binary);
        in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        std::fstream out(to, std::ios::in | std::ios::out | std::ios::binary);
        out.seekp(static_cast<std::streamoff>(at));
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }

    static void PutLe32(std::vector<char>& b, std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<char>(v >> (8 * i));
    }

    bool MakeImage(const std::string& image, const DiskShape& shape) {
        std::filesystem::remove(image);
        std::ofstream(image, std::ios::binary).close();
        std::filesystem::resize_file(image, kDiskBytes);
        std::vector<char> mbr(512, 0);
        mbr[446 + 4] = static_cast<char>(shape.mbrType);
        PutLe32(mbr, 446 + 8, static_cast<std::uint32_t>(kPartitionStart / 512));
        PutLe32(mbr, 446 + 12, static_cast<std::uint32_t>(kPartitionBytes / 512));
        mbr[510] = static_cast<char>(0x55);
        mbr[511] = static_cast<char>(0xAA);
        {
            std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
            f.write(mbr.data(), static_cast<std::streamsize>(mbr.size()));
        }
        if (shape.fs == Fs::None) return true;
        const std::string volume = image + ".volume";
        std::filesystem::remove(volume);
        std::ofstream(volume, std::ios::binary).close();
        std::filesystem::resize_file(volume, kPartitionBytes);
        const bool made = shape.fs == Fs::Fat ? RunQuiet("mkfs.fat -n CARD " + volume)
                                              : RunQuiet("mkfs.exfat -L CARD " + volume);
        if (!made) return false;
        CopyInto(volume, image, kPartitionStart);
        std::filesystem::remove(volume);
        return true;
    }
};

}  // namespace drivetest
