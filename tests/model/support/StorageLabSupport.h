#pragma once
// A lab of simulated storage drives for the storage model's tests: lab.json written from short
// drive descriptions (each disk its own ATA identity), loaded and installed as the process
// machine with a manual clock (the disks' waits take no time), a settings sandbox holding the
// installed settings, the shipped resources and the SMART pass-through driver registered; and
// real storage disks made of its media the way the device watcher makes them. Each disk answers IDENTIFY and SMART from its "ata" entry (the lab's
// default identity when none is given: model "<product> DISK", the drive's serial, a healthy
// attribute set).
//
// Include this before any Qt header (see WatcherSupport.h).
#include "platform/sim/Lab.h"

#include "model/base/Resources.h"
#include "model/storage/StorageDisk.h"
#include "model/support/ModelTestSupport.h"

#include "platform/Clock.h"
#include "platform/DeviceTree.h"
#include "platform/Machine.h"
#include "platform/support/SimTestSupport.h"
#include "smartdriver/GLDSMARTDriver.h"

#include <QString>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace storagetest {

// One disk of a drive. ata, faults: the JSON objects of its "ata" and "ataFaults" members
// ("" for none). volumes: the names of its partitions (an MBR of 1 MiB partitions from 1 MiB),
// each mounted at a folder of that name.
struct LabDiskJson {
    std::uint64_t sizeBytes = 16 << 20;  // room for the RAID commands' sectors
    std::string ata;
    std::string faults;
    std::vector<std::string> volumes;
};

// Writes an image of size bytes holding an MBR of count partitions of 1 MiB from 1 MiB (FAT32
// type, no file system in them).
inline void writePartitionedImage(const std::string& path, std::uint64_t size, std::size_t count) {
    std::string mbr(512, '\0');
    const auto put32 = [&mbr](std::size_t at, std::uint32_t v) {
        for (std::size_t b = 0; b < 4; ++b) mbr[at + b] = static_cast<char>((v >> (8 * b)) & 0xFF);
    };
    for (std::size_t p = 0; p < count && p < 4; ++p) {
        const std::size_t entry = 446 + 16 * p;
        mbr[entry + 4] = '\x0c';
        put32(entry + 8, static_cast<std::uint32_t>(2048 * (p + 1)));
        put32(entry + 12, 2048);
    }
    mbr[510] = '\x55';
    mbr[511] = '\xaa';
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(mbr.data(), static_cast<std::streamsize>(mbr.size()));
    out.close();
    std::filesystem::resize_file(path, size);
}

// One drive of the lab ("drives" member); its disks' images are media/<id>-<k>.img.
struct LabDriveJson {
    std::string id;
    std::string product;
    std::string bus = "usb";                // "usb", "firewire" or "thunderbolt"
    std::vector<std::string> serials;       // per disk
    std::vector<LabDiskJson> disks{LabDiskJson{}};
    bool passThroughDriver = true;          // USB, FireWire: the SMART pass-through driver's entry
    std::string extra;                      // more members, as JSON text ("raid", "vendorId", ...)
};

inline std::string quoted(const std::string& s) { return "\"" + s + "\""; }

inline std::string driveJson(const LabDriveJson& d) {
    std::string serials, disks;
    for (const auto& s : d.serials) serials += (serials.empty() ? "" : ", ") + quoted(s);
    for (std::size_t k = 0; k < d.disks.size(); ++k) {
        const LabDiskJson& disk = d.disks[k];
        disks += std::string(k ? ", " : "") + R"({ "image": "media/)" + d.id + "-" + std::to_string(k) +
                 R"(.img", "sizeBytes": )" + std::to_string(disk.sizeBytes) +
                 (disk.ata.empty() ? "" : R"(, "ata": )" + disk.ata) +
                 (disk.faults.empty() ? "" : R"(, "ataFaults": )" + disk.faults) + " }";
    }
    return R"({ "id": )" + quoted(d.id) + R"(, "vendor": "Tavo", "product": )" + quoted(d.product) +
           R"(, "bus": )" + quoted(d.bus) + R"(, "serials": [ )" + serials + " ]" +
           (d.passThroughDriver && d.bus != "thunderbolt" ? R"(, "smartPath": "passThroughDriver")" : "") +
           (d.extra.empty() ? "" : ", " + d.extra) + R"(, "disks": [ )" + disks + " ] }";
}

inline std::string storageLabJson(const std::vector<LabDriveJson>& drives) {
    std::string list;
    for (const auto& d : drives) list += (list.empty() ? "" : ", ") + driveJson(d);
    return R"({ "cards": [], "drives": [ )" + list + " ] }";
}

class StorageLab {
    platformtest::TempDir m_dir;  // first made, last gone: the lab's folder
    modeltest::SettingsSandbox m_settings;

public:
    // Each disk's partitions are written to its image before the lab loads, and mounted once it
    // has.
    explicit StorageLab(const std::vector<LabDriveJson>& drives) {
        registerGLDSMARTDriver();
        std::filesystem::create_directories(std::filesystem::path(m_settings.systemFile()).parent_path());
        std::filesystem::copy_file(ORLUNE_SYSTEM_SETTINGS_FILE, m_settings.systemFile());
        Resources::setDirectory(QStringLiteral(ORLUNE_SOURCE_DIR "/resources"));
        std::filesystem::create_directories(m_dir.file("media"));
        for (const auto& d : drives)
            for (std::size_t k = 0; k < d.disks.size(); ++k)
                if (!d.disks[k].volumes.empty())
                    writePartitionedImage(image(d.id, k), d.disks[k].sizeBytes, d.disks[k].volumes.size());
        std::ofstream(m_dir.file("lab.json")) << storageLabJson(drives);
        lab = platform::sim::Lab::load(m_dir.path());
        m_machine = std::make_unique<platform::ScopedMachine>(lab->machine());
        for (const auto& d : drives)
            for (std::size_t k = 0; k < d.disks.size(); ++k)
                for (std::size_t p = 0; p < d.disks[k].volumes.size(); ++p) {
                    const std::string number = std::to_string(p + 1);
                    const std::string point =
                        m_dir.file("mnt/" + d.id + "-" + std::to_string(k) + "-" + number + "/" + d.disks[k].volumes[p]);
                    std::filesystem::create_directories(point);
                    lab->machine().addMount({"/dev/" + drive(d.id).disks[k].node + number, point, "vfat", "", false});
                }
    }
    ~StorageLab() {
        Resources::setDirectory(QString());
        // The drives go before the machine: a disk's removal also ends the SMART driver attached
        // above it, which the machine's own teardown leaves holding the machine.
        if (lab)
            for (const auto& d : lab->drives())
                if (lab->isConnected(d.id)) lab->disconnectDevice(d.id);
    }

    platform::DeviceTree& tree() { return lab->machine().deviceTree(); }

    const platform::sim::LabDrive& drive(const std::string& id) const {
        for (const auto& d : lab->drives())
            if (d.id == id) return d;
        throw std::invalid_argument("no drive " + id);
    }
    // The whole medium of a disk node; null when it is not attached.
    platform::DeviceEntry mediaOf(const std::string& node) {
        std::vector<platform::DeviceEntry> found;
        tree().matching(platform::EntryMatch{.className = "IOMedia", .properties = {{"BSD Name", node}}}, found);
        return found.empty() ? platform::DeviceEntry() : found.front();
    }
    platform::DeviceEntry mediaOf(const std::string& driveId, std::size_t disk) {
        return mediaOf(drive(driveId).disks.at(disk).node);
    }

    // A storage disk of disk k of the drive, given the set-up of the drive's bus as the watcher
    // gives it (a Thunderbolt drive's switch names the lab's vendor and product).
    std::shared_ptr<StorageDisk> disk(const std::string& driveId, std::size_t k = 0) {
        const auto& d = drive(driveId);
        auto disk = StorageDisk::initWithService(mediaOf(driveId, k));
        if (!disk) throw std::runtime_error("no disk of " + driveId);
        if (d.bus == "firewire")
            disk->setFirewireDiskData();
        else if (d.bus == "thunderbolt")
            disk->setThunderboltDiskDataWithVendorName(QString::fromStdString(d.vendor),
                                                       QString::fromStdString(d.product));
        else
            disk->setUSBDiskData();
        return disk;
    }

    std::unique_ptr<platform::sim::Lab> lab;
    platform::ManualClock clock;

private:
    std::string image(const std::string& driveId, std::size_t disk) {
        return m_dir.file("media/" + driveId + "-" + std::to_string(disk) + ".img");
    }

    std::unique_ptr<platform::ScopedMachine> m_machine;
    platform::ScopedClock m_scopedClock{clock};
};

}  // namespace storagetest
