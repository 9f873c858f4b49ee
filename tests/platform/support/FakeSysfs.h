#pragma once
// A sysfs in a folder, laid out as the kernel lays it out, for the Linux device tree's readers:
// device folders with their subsystem links, block devices linked from class/block, and a udev
// database beside it.
#include "platform/linux/LinuxMachine.h"
#include "platform/support/SimTestSupport.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace sysfstest {

namespace fs = std::filesystem;
using platform::linuxhost::LinuxPaths;
using platformtest::TempDir;

inline void writeFile(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text << "\n";
}

inline void symlink(const fs::path& target, const fs::path& link) {
    fs::create_directories(link.parent_path());
    fs::create_directory_symlink(target, link);
}

// The sysfs and udev folders of a machine in tmp; paths names them (and a /dev without nodes).
class FakeMachine {
public:
    explicit FakeMachine(const TempDir& tmp) : root(tmp.file("sys")), udev(tmp.file("udev")) {
        paths.sysfs = root.string();
        paths.devRoot = tmp.file("dev");  // no nodes: nothing is probed
        paths.udevRoot = udev.string();
        fs::create_directories(root / "class" / "block");
        fs::create_directories(udev / "data");
    }

    // A device folder of subsystem with these attribute files.
    fs::path device(const fs::path& dir, const std::string& subsystem,
                    const std::map<std::string, std::string>& attributes = {}) {
        fs::create_directories(dir);
        symlink(root / "bus" / subsystem, dir / "subsystem");
        for (const auto& [name, value] : attributes) writeFile(dir / name, value);
        return dir;
    }

    fs::path disk(const fs::path& parent, const std::string& name, std::uint64_t sectors, const std::string& dev,
                  bool removable = false) {
        const fs::path dir = parent / "block" / name;
        writeFile(dir / "size", std::to_string(sectors));
        writeFile(dir / "removable", removable ? "1" : "0");
        writeFile(dir / "ro", "0");
        writeFile(dir / "dev", dev);
        writeFile(dir / "queue" / "logical_block_size", "512");
        symlink(dir, root / "class" / "block" / name);
        return dir;
    }

    fs::path partition(const fs::path& disk, const std::string& name, int number, std::uint64_t sectors,
                       const std::string& dev, const std::map<std::string, std::string>& udevRecord) {
        const fs::path dir = disk / name;
        writeFile(dir / "size", std::to_string(sectors));
        writeFile(dir / "ro", "0");
        writeFile(dir / "dev", dev);
        writeFile(dir / "partition", std::to_string(number));
        symlink(dir, root / "class" / "block" / name);
        record(dev, udevRecord);
        return dir;
    }

    void record(const std::string& dev, const std::map<std::string, std::string>& props) {
        std::ofstream out(udev / "data" / ("b" + dev));
        for (const auto& [k, v] : props) out << "E:" << k << "=" << v << "\n";
    }

    fs::path root;
    fs::path udev;
    LinuxPaths paths;
};

} // namespace sysfstest
