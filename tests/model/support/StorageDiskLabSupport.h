#pragma once
// A lab of storage drives installed as the process machine, with a manual clock, a settings
// sandbox holding the installed threshold-table digest, the shipped resources and the SMART
// pass-through driver registered; and the storage disk made and set up for a drive's disk the
// way the watcher does it.
#include "platform/sim/Lab.h"  // first: see CardLabSupport.h

#include "model/support/ModelTestSupport.h"
#include "model/base/Resources.h"
#include "model/storage/StorageDisk.h"

#include "platform/Clock.h"
#include "platform/Machine.h"
#include "platform/support/SimTestSupport.h"
#include "smartdriver/GLDSMARTDriver.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace disklab {

// One drive of the lab: { "id", "vendor", "product", "bus", [smartPath], "serials", "disks" }
// with disks sdb, sdc, ... (16 MiB unless sizeBytes says otherwise) and extra fields.
struct DriveJson {
    std::string id = "d1";
    std::string vendor = "Tavo";
    std::string product = "QTR-H1";
    std::string bus = "usb";
    bool passThrough = true;
    std::vector<std::string> serials = {"SN0001"};
    int disks = 1;
    std::string sizeBytes = "16777216";
    std::string diskExtra;   // fields appended to each disk's object, each starting ", "
    std::string driveExtra;  // fields appended to the drive's object, each starting ", "
    char firstNode = 'b';

    std::string text() const {
        std::string serialList;
        for (std::size_t k = 0; k < serials.size(); ++k) serialList += (k ? ", \"" : "\"") + serials[k] + "\"";
        std::string diskList;
        for (int k = 0; k < disks; ++k) {
            diskList += std::string(k ? ", " : "") + R"({ "image": "media/)" + id + "-" + std::to_string(k) +
                        R"(.img", "sizeBytes": )" + sizeBytes + R"(, "node": "sd)" +
                        std::string(1, static_cast<char>(firstNode + k)) + "\"" + diskExtra + " }";
        }
        return R"({ "id": ")" + id + R"(", "vendor": ")" + vendor + R"(", "product": ")" + product +
               R"(", "revision": "R1.50", "bus": ")" + bus + "\"" +
               (passThrough ? R"(, "smartPath": "passThroughDriver")" : "") + R"(, "serials": [)" + serialList +
               R"(], "disks": [ )" + diskList + " ]" + driveExtra + " }";
    }
};

class DiskLab {
public:
    // prepare, when given, runs on the lab folder before the lab is loaded (to write images).
    explicit DiskLab(const std::vector<DriveJson>& drives,
                     const std::function<void(const std::string& folder)>& prepare = {}) {
        registerGLDSMARTDriver();
        if (prepare) prepare(m_dir.path());
        std::string list;
        for (std::size_t k = 0; k < drives.size(); ++k) list += (k ? ", " : "") + drives[k].text();
        std::ofstream(m_dir.file("lab.json")) << R"({ "drives": [ )" + list + " ] }";
        std::filesystem::create_directories(std::filesystem::path(m_settings.systemFile()).parent_path());
        std::filesystem::copy_file(ORLUNE_SYSTEM_SETTINGS_FILE, m_settings.systemFile());
        Resources::setDirectory(QStringLiteral(ORLUNE_SOURCE_DIR "/resources"));
        lab = platform::sim::Lab::load(m_dir.path());
        m_machine = std::make_unique<platform::ScopedMachine>(lab->machine());
    }
    ~DiskLab() {
        Resources::setDirectory(QString());
        // The drives go before the machine: a disk's removal also ends the SMART driver
        // attached above it, which the machine's own teardown leaves holding the machine.
        if (lab)
            for (const auto& d : lab->drives())
                if (lab->isConnected(d.id)) lab->disconnectDevice(d.id);
    }

    platform::sim::SimMachine& machine() { return lab->machine(); }

    // The whole disk's "IOMedia" entry of node ("sdb").
    platform::DeviceEntry media(const std::string& node) {
        std::vector<platform::DeviceEntry> found;
        platform::EntryMatch m = platform::EntryMatch::byClass("IOMedia");
        m.properties["BSD Name"] = node;
        machine().deviceTree().matching(m, found);
        return found.empty() ? platform::DeviceEntry() : found.front();
    }

    // The disk of node, set up as the watcher does for its bus.
    std::shared_ptr<StorageDisk> setUp(const std::string& node, const std::string& bus,
                                       const QString& tbVendor = QStringLiteral("Tavo"),
                                       const QString& tbProduct = QString()) {
        auto disk = StorageDisk::initWithService(media(node));
        if (!disk) return nullptr;
        if (bus == "firewire") disk->setFirewireDiskData();
        else if (bus == "thunderbolt") disk->setThunderboltDiskDataWithVendorName(tbVendor, tbProduct);
        else disk->setUSBDiskData();
        return disk;
    }

    // The CDBs the disk of node received (its command log), in order.
    std::vector<std::vector<std::uint8_t>> cdbs(const std::string& node) {
        std::vector<std::vector<std::uint8_t>> out;
        if (auto* d = machine().device("/dev/" + node))
            for (const auto& e : d->log())
                if (e.op == "scsi") out.push_back(e.cdb);
        return out;
    }
    void clearLog(const std::string& node) {
        if (auto* d = machine().device("/dev/" + node)) d->clearLog();
    }

    // Made in this order, undone in the reverse one (the lab before its folder goes).
    platformtest::TempDir m_dir;
    modeltest::SettingsSandbox m_settings;
    platform::ManualClock clock;
    platform::ScopedClock m_clocked{clock};
    modeltest::LogCapture log;
    std::unique_ptr<platform::sim::Lab> lab;
    std::unique_ptr<platform::ScopedMachine> m_machine;
};

inline bool logged(const QStringList& lines, const QString& prefix) {
    for (const QString& l : lines)
        if (l.startsWith(prefix)) return true;
    return false;
}

} // namespace disklab
