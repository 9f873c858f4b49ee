#pragma once
// A lab with one RAID drive ("QTR-RA" or another product) whose disks are sdp, sdq, ...,
// installed as the machine, with a manual clock so that the reply polls do not sleep.
#include "platform/sim/Lab.h"  // first: see CardLabSupport.h

#include "model/raid/VandrelCommand.h"

#include "engine/device/OpenDev.h"
#include "platform/Clock.h"
#include "platform/Machine.h"
#include "platform/VandrelRecords.h"
#include "platform/support/SimTestSupport.h"

#include <gtest/gtest.h>

#include <array>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <string>

namespace raidtest {

// lab.json with the drive "raid-1" of that product, disks sdp, sdq, ... of 16 MiB, and its
// "raid" entry ("" none).
inline std::string labWith(const std::string& product, const std::string& raid, int disks = 1) {
    std::string diskList;
    for (int k = 0; k < disks; ++k) {
        if (k) diskList += ", ";
        diskList += R"({ "image": "media/raid-)" + std::to_string(k) + R"(.img", "sizeBytes": 16777216, "node": "sd)" +
                    std::string(1, static_cast<char>('p' + k)) + R"(" })";
    }
    return R"({ "drives": [ { "id": "raid-1", "vendor": "Tavo", "product": ")" + product +
           R"(", "serials": ["R1", "R2"], "disks": [ )" + diskList + " ]" + (raid.empty() ? "" : ", \"raid\": " + raid) +
           " } ] }";
}

class RaidLab {
public:
    explicit RaidLab(const std::string& json) {
        std::ofstream(m_dir.file("lab.json")) << json;
        lab = platform::sim::Lab::load(m_dir.path());
        m_machine = std::make_unique<platform::ScopedMachine>(lab->machine());
    }

    std::shared_ptr<platform::sim::SimVandrelEnclosure> enclosure() const { return lab->raidEnclosure("raid-1"); }

    // Sends one check-type command with the given command bytes to the node; the reply in reply.
    bool send(const std::string& node, const std::array<std::uint8_t, 4>& command) {
        VandrelCommand c;
        for (std::uint8_t b : platform::vandrel::kCheckType) c.addType(b);
        for (std::uint8_t b : command) c.addCommand(b);
        const int fd = kivutill::openDev(("/dev/" + node).c_str(), O_RDONLY);
        EXPECT_GE(fd, 0) << node;
        if (fd < 0) return false;
        reply.fill(0);
        const bool ok = c.readFileHandle(fd, reply.data());
        platform::nodes().close(fd);
        return ok;
    }

    std::unique_ptr<platform::sim::Lab> lab;
    std::array<std::uint8_t, platform::vandrel::kSectorBytes> reply{};

private:
    platformtest::TempDir m_dir;
    std::unique_ptr<platform::ScopedMachine> m_machine;
    platform::ManualClock m_clock;
    platform::ScopedClock m_scopedClock{m_clock};
};

} // namespace raidtest
