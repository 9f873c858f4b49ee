#pragma once
// Shared by the drive layer's tests: the system-log lines of a test, and a simulated machine
// holding one removable card "sdb" (an MBR partition "sdb1" with a FAT volume labelled "CARD",
// mounted on arrival).
#include "drive/HXBLogging.h"

#include "platform/Machine.h"
#include "platform/sim/SimMachine.h"

#include "platform/support/SimTestSupport.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace drivetest {

// One line of the drive layer's log, taken apart.
struct LogLine {
    int priority = 0;
    std::string level;     // "INFO", "WARNING", "ERROR"
    std::string head;      // "(level) file(line) function"
    std::string message;   // what follows " : "
};

// Captures what goes to the system log while it lives.
class SyslogCapture {
public:
    SyslogCapture()
        : m_previous(HXB::SetSyslogSink([this](int priority, const std::string& text) {
              LogLine l;
              l.priority = priority;
              const auto close = text.find(") ");
              const auto sep = text.find(" : ");
              if (text.rfind('(', 0) == 0 && close != std::string::npos) l.level = text.substr(1, close - 1);
              l.head = text.substr(0, sep);
              if (sep != std::string::npos) l.message = text.substr(sep + 3);
              lines.push_back(std::move(l));
          })) {}
    ~SyslogCapture() { HXB::SetSyslogSink(std::move(m_previous)); }
    SyslogCapture(const SyslogCapture&) = delete;
    SyslogCapture& operator=(const SyslogCapture&) = delete;

    // (level, message) of every line, in order.
    std::vector<std::pair<std::string, std::string>> levelsAndMessages() const {
        std::vector<std::pair<std::string, std::string>> out;
        for (const LogLine& l : lines) out.emplace_back(l.level, l.message);
        return out;
    }

    std::vector<LogLine> lines;

private:
    HXB::SyslogSink m_previous;
};

// The card image every machine copies: 16 MiB, one MBR partition (type 0x0C) from 1 MiB to the
// end holding a FAT volume "CARD". Empty when mkfs.fat is missing.
inline const std::string& cardTemplate() {
    static platformtest::TempDir folder;
    static const std::string image = [] {
        const std::string path = folder.file("card.img");
        constexpr std::uint64_t kMiB = 1ULL << 20;
        { std::ofstream(path, std::ios::binary).close(); }
        std::filesystem::resize_file(path, 16 * kMiB);
        std::vector<char> mbr(512, 0);
        const auto putLe32 = [&](std::size_t at, std::uint32_t v) {
            for (int i = 0; i < 4; ++i) mbr[at + static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
        };
        mbr[446 + 4] = 0x0C;
        putLe32(446 + 8, 2048);
        putLe32(446 + 12, 30720);
        mbr[510] = 0x55;
        mbr[511] = static_cast<char>(0xAA);
        {
            std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
            f.write(mbr.data(), static_cast<std::streamsize>(mbr.size()));
        }
        const std::string command = "PATH=\"$PATH:/usr/sbin:/sbin\" mkfs.fat -F 16 -n CARD --offset=2048 " + path +
                                    " 15360 >/dev/null 2>&1";
        return std::system(command.c_str()) == 0 ? path : std::string();
    }();
    return image;
}

// A simulated machine, installed as the process machine while it lives, with the card "sdb".
class CardMachine {
public:
    CardMachine() {
        machine.diskArbitration().setVolumesFolder(dir.file("volumes"));
        addCard("sdb");
        machine.diskArbitration().clearCalls();
    }

    // A removable card (its volume is mounted as it arrives).
    void addCard(const std::string& name) {
        const std::string image = dir.file(name + ".img");
        std::filesystem::copy_file(cardTemplate(), image, std::filesystem::copy_options::overwrite_existing);
        platform::sim::DiskSpec spec;
        spec.name = name;
        spec.image = image;
        spec.model = "MOLA-KR42 Card";
        spec.partitions = {{1ULL << 20, 15ULL << 20}};
        spec.removable = true;
        machine.addDisk(spec);
    }

    platform::sim::SimDiskArbitration& arb() { return machine.diskArbitration(); }

    platformtest::TempDir dir;
    platform::sim::SimMachine machine;
    platform::ScopedMachine scoped{machine};
};

}  // namespace drivetest
