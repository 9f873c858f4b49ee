// The Thunderbolt reader's halves finding each other on this machine's tree as the Linux backend
// reads it from sysfs (a sysfs in a folder): over Thunderbolt by sibling PCI bridges (child index
// slot * 8 + function, "device-id" from the bridge's device file), over USB by the partner
// location synthesised from bus number and port path.
#include "model/readers/DeviceMOLAKW500.h"

#include "platform/DeviceTree.h"
#include "platform/Machine.h"
#include "platform/linux/LinuxDeviceTree.h"
#include "platform/support/FakeSysfs.h"
#include "platform/support/ForwardingMachine.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using sysfstest::FakeMachine;
using sysfstest::symlink;
namespace fs = std::filesystem;

// The process machine with the tree read from the fake sysfs; installed while it lives.
class LinuxTreeMachine final : public platformtest::ForwardingMachine {
public:
    explicit LinuxTreeMachine(const platform::linuxhost::LinuxPaths& paths)
        : ForwardingMachine(platform::machine()), m_scope(*this) {
        platform::linuxhost::LinuxDeviceTree source(m_tree, paths);
        source.refresh();
    }
    platform::DeviceTree& deviceTree() override { return m_tree; }

private:
    platform::DeviceTree m_tree;
    platform::ScopedMachine m_scope;
};

constexpr char kBridgeClass[] = "0x060400";

class KW500LinuxTree {
public:
    KW500LinuxTree() : m(tmp), pci(m.root / "devices" / "pci0000:00") { fs::create_directories(pci); }

    fs::path bridge(const fs::path& parent, const std::string& name, const std::string& deviceId) {
        return m.device(parent / name, "pci",
                        {{"vendor", "0x8086"}, {"device", deviceId}, {"class", kBridgeClass}, {"removable", "removable"}});
    }

    // A USB host controller at pciDir with its root hub on bus.
    fs::path host(const fs::path& pciDir, unsigned bus) {
        const fs::path xhci = m.device(pciDir, "pci", {{"vendor", "0x8086"}, {"device", "0x15f0"}, {"class", "0x0c0330"}});
        return m.device(xhci / ("usb" + std::to_string(bus)), "usb",
                        {{"idVendor", "1d6b"}, {"idProduct", "0003"}, {"busnum", std::to_string(bus)}, {"devpath", "0"},
                         {"product", "xHCI Host Controller"}});
    }

    // A USB device (a hub when serial is empty) at the port path devpath below parent, on bus.
    fs::path usb(const fs::path& parent, unsigned bus, const std::string& devpath, const std::string& product,
                 const std::string& serial) {
        std::map<std::string, std::string> attributes{{"idVendor", "f0c7"}, {"idProduct", "0500"},
                                                      {"busnum", std::to_string(bus)}, {"devpath", devpath},
                                                      {"product", product}};
        if (!serial.empty()) attributes["serial"] = serial;
        return m.device(parent / (std::to_string(bus) + "-" + devpath), "usb", attributes);
    }

    // One half: the reader's USB device, its SCSI unit and its disk (a card in it when withCard).
    fs::path half(const fs::path& parent, unsigned bus, const std::string& devpath, const std::string& serial,
                  bool withCard) {
        const fs::path reader = usb(parent, bus, devpath, "MOLA-KW500", serial);
        const std::string host = "host" + std::to_string(m_disks);
        const std::string unit = std::to_string(m_disks) + ":0:0:0";
        const fs::path nub = m.device(reader / (std::to_string(bus) + "-" + devpath + ":1.0") / host /
                                          ("target" + std::to_string(m_disks) + ":0:0") / unit,
                                      "scsi", {{"type", "0"}, {"vendor", "Tavo    "}, {"model", "MOLA-KW500      "}});
        const std::string name = std::string("sd") + static_cast<char>('b' + m_disks);
        const std::string dev = "8:" + std::to_string(16 * (m_disks + 1));
        symlink(nub, m.disk(nub, name, withCard ? 1024 * 1024 : 0, dev, true) / "device");
        ++m_disks;
        return reader;
    }

    platformtest::TempDir tmp;
    FakeMachine m;
    fs::path pci;

private:
    int m_disks = 0;
};

struct Made {
    std::shared_ptr<DeviceMOLAKW500> half;
    std::string serial;
};

// Every half of the tree, made as the device watcher makes them.
std::vector<Made> halves() {
    std::vector<platform::DeviceEntry> found;
    platform::deviceTree().matching(platform::EntryMatch::byName("MOLA-KW500"), found);
    std::vector<Made> out;
    for (const auto& entry : found) {
        auto half = DeviceMOLAKW500::initWithService(entry);
        EXPECT_NE(half, nullptr);
        if (half) out.push_back({half, half->serialNumber().toStdString()});
    }
    return out;
}

std::string serialOf(const platform::DeviceEntry& e) { return DeviceMOLAKW500::getUSBSerialNumber(e).toStdString(); }

// ---- Thunderbolt ----

struct ThunderboltCase {
    const char* name;
    const char* otherDeviceId;  // the second bridge's device id (the first's is 0x15ef)
    bool otherBehindHub;        // the second half one level further down, behind a hub
    bool paired;
};

TEST(DeviceMOLAKW500LinuxTree, ThunderboltHalvesPairBySiblingBridges) {
    const ThunderboltCase cases[] = {
        {"equal heights", "0x15ef", false, true},
        {"unequal heights", "0x15ef", true, false},
        {"another device id", "0x15ea", false, false},
    };
    for (const ThunderboltCase& c : cases) {
        SCOPED_TRACE(c.name);
        KW500LinuxTree t;
        // Root port, the unit's upstream port, and its two downstream ports at slots 1 and 4.
        const fs::path upstream = t.bridge(t.bridge(t.pci, "0000:00:07.0", "0x9a23"), "0000:05:00.0", "0x15ee");
        const fs::path first = t.bridge(upstream, "0000:06:01.0", "0x15ef");
        const fs::path second = t.bridge(upstream, "0000:06:04.0", c.otherDeviceId);
        t.half(t.host(first / "0000:07:00.0", 3), 3, "1", "KW50000001", true);
        fs::path hostOfSecond = t.host(second / "0000:08:00.0", 4);
        if (c.otherBehindHub) hostOfSecond = t.usb(hostOfSecond, 4, "1", "USB3.0 Hub", "");
        t.half(hostOfSecond, 4, c.otherBehindHub ? "1.1" : "1", "KW50000002", true);
        LinuxTreeMachine machine(t.m.paths);

        const std::vector<Made> made = halves();
        ASSERT_EQ(made.size(), 2U);
        for (const Made& h : made) {
            SCOPED_TRACE(h.serial);
            const std::string other = h.serial == "KW50000001" ? "KW50000002" : "KW50000001";
            if (!c.paired) {
                EXPECT_FALSE(h.half->pairDevice());
                EXPECT_EQ(h.half->serialNumberPairText().toStdString(), h.serial) << "a lone half names only itself";
                EXPECT_FALSE(h.half->mediaCheck());
                continue;
            }
            EXPECT_FALSE(h.half->isUsbConnected());
            ASSERT_TRUE(h.half->pairDevice());
            EXPECT_EQ(serialOf(h.half->pairDevice()), other);
            EXPECT_EQ(h.half->serialNumberPair().toStdString(), other);
            // The child indices: slot 1 -> 8, slot 4 -> 32.
            const bool firstHalf = h.serial == "KW50000001";
            EXPECT_EQ(h.half->identificationNumber(), firstHalf ? 8U : 32U);
            EXPECT_EQ(h.half->identificationNumberPair(), firstHalf ? 32U : 8U);
            // Over Thunderbolt the higher index comes first, whichever half is asked.
            EXPECT_EQ(h.half->serialNumberPairText().toStdString(), "KW50000002, KW50000001");
            EXPECT_TRUE(h.half->mediaCheck()) << "both halves hold a card";
        }
    }
}

// ---- USB ----

TEST(DeviceMOLAKW500LinuxTree, UsbHalvesPairByPartnerLocation) {
    KW500LinuxTree t;
    // Bus 0x14: the pair on ports 1 and 2 (only the first holds a card), a lone half on port 3.
    const fs::path root = t.host(t.pci / "0000:00:14.0", 0x14);
    t.half(root, 0x14, "2", "KW50000012", false);
    t.half(root, 0x14, "1", "KW50000011", true);
    t.half(root, 0x14, "3", "KW50000013", true);
    LinuxTreeMachine machine(t.m.paths);

    const std::vector<Made> made = halves();
    ASSERT_EQ(made.size(), 3U);
    const std::map<std::string, std::pair<std::uint32_t, std::string>> want{
        {"KW50000011", {0x14100000, "KW50000012"}},
        {"KW50000012", {0x14200000, "KW50000011"}},
        {"KW50000013", {0x14300000, ""}},
    };
    for (const Made& h : made) {
        SCOPED_TRACE(h.serial);
        ASSERT_EQ(want.count(h.serial), 1U);
        const auto& [location, partner] = want.at(h.serial);
        EXPECT_TRUE(h.half->isUsbConnected());
        EXPECT_EQ(h.half->identificationNumber(), location);
        EXPECT_FALSE(h.half->mediaCheck()) << "one card in the pair, or no pair";
        if (partner.empty()) {
            EXPECT_FALSE(h.half->pairDevice()) << "no half at 0x14400000";
            EXPECT_EQ(h.half->serialNumberPairText().toStdString(), h.serial);
            continue;
        }
        ASSERT_TRUE(h.half->pairDevice());
        EXPECT_EQ(serialOf(h.half->pairDevice()), partner);
        // Over USB the lower location comes first, whichever half is asked.
        EXPECT_EQ(h.half->serialNumberPairText().toStdString(), "KW50000011, KW50000012");
    }
}

} // namespace
