#pragma once
// What the display program's tests share: a temporary folder, the log captured, ports that
// answer from tables, and device trees built by hand in the shapes the watcher walks.
#include "display/core/AdaptorModel.h"
#include "display/core/AdapterNameStore.h"

#include "platform/DeviceTree.h"
#include "platform/UserClients.h"

#include <QStringList>
#include <QtGlobal>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

// Texts in test failures as text.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace displaytest {

class TempDir {
public:
    TempDir() {
        const char* base = std::getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/orlune-display-XXXXXX";
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        m_path = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

// Every log line written while it lives (Qt's warnings, where the model's log goes).
class LogCapture {
public:
    LogCapture() {
        current() = this;
        m_previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& line) {
            if (current()) current()->lines << line;
        });
    }
    ~LogCapture() {
        qInstallMessageHandler(m_previous);
        current() = nullptr;
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    bool has(const QString& line) const { return lines.contains(line); }
    QStringList lines;

private:
    static LogCapture*& current() {
        static LogCapture* c = nullptr;
        return c;
    }
    QtMessageHandler m_previous;
};

// Card commands answered from a table by BSD name; everything asked is recorded.
struct FakeCommands final : CardCommandPort {
    struct Card {
        std::vector<std::uint8_t> modeSense;  // the whole reply (header and page)
        std::vector<std::uint8_t> info;
        std::vector<std::uint8_t> extra;
        bool ejects = true;
    };
    std::map<QString, Card> cards;
    QStringList asked;

    bool send(ReaderKind, const QString& bsd, CardCommand command, std::vector<std::uint8_t>& reply) override {
        asked << bsd;
        const auto it = cards.find(bsd);
        if (it == cards.end()) return false;
        const std::vector<std::uint8_t>& from = command == CardCommand::ModeSense ? it->second.modeSense
                                                : command == CardCommand::MediaInfo ? it->second.info
                                                                                    : it->second.extra;
        if (from.empty()) return false;
        reply = from;
        return true;
    }
    bool startStopEject(ReaderKind, const QString& bsd) override {
        asked << QStringLiteral("eject ") + bsd;
        const auto it = cards.find(bsd);
        return it != cards.end() && it->second.ejects;
    }
};

// Disks described from a table; unmount and eject answered as set. An eject calls these from its
// worker: the table is set before and not touched while one runs.
struct FakeVolumes final : VolumePort {
    std::map<QString, platform::DiskDescription> disks;
    bool unmounts = true;
    int refusals = 0;  // unmounts refused before `unmounts` answers
    std::atomic<int> unmountCalls{0};
    std::atomic<int> ejectCalls{0};
    // Runs inside each unmount, on the caller's thread (where, and holding it there).
    std::function<void()> onUnmount;
    std::optional<platform::DiskDescription> describe(const QString& bsd) override {
        const auto it = disks.find(bsd);
        if (it == disks.end()) return std::nullopt;
        return it->second;
    }
    bool unmountWhole(const QString&) override {
        if (onUnmount) onUnmount();
        return ++unmountCalls > refusals && unmounts;
    }
    bool ejectWhole(const QString&) override {
        ++ejectCalls;
        return true;
    }
    bool isValid(const QString& bsd) override { return disks.count(bsd) != 0; }
    bool nodeExists(const QString& path) override { return disks.count(path.mid(5)) != 0; }
};

// ---- device trees ----

inline std::vector<std::uint8_t> le(std::uint64_t v, std::size_t bytes) {
    std::vector<std::uint8_t> out(bytes);
    for (std::size_t i = 0; i < bytes; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
    return out;
}

inline platform::EntrySpec spec(std::string name, std::vector<std::string> chain, platform::PropertyDict p = {},
                                std::string location = {}) {
    platform::EntrySpec e;
    e.name = std::move(name);
    e.classChain = std::move(chain);
    e.properties = std::move(p);
    e.location = std::move(location);
    return e;
}

// A card medium named as the reader's, with its BSD name.
inline platform::EntrySpec medium(const std::string& readerModel, const std::string& bsd) {
    return spec("Tavo " + readerModel + " Media", {"IOMedia", "IOStorage"}, {{"BSD Name", bsd}, {"Whole", true}});
}

// A USB reader or KW500 half: the device, a nub, the drive, and the card's medium when bsd is set.
inline platform::EntrySpec usbReader(const std::string& model, const std::string& serial, std::uint32_t location,
                                     const std::string& bsd = {}) {
    platform::PropertyDict p{{"locationID", static_cast<std::uint64_t>(location)}};
    if (!serial.empty()) p["USB Serial Number"] = serial;
    platform::EntrySpec dev = spec(model, {"IOUSBDevice", "IOUSBHostDevice"}, p, std::to_string(location));
    platform::EntrySpec nub = spec("IOSCSIPeripheralDeviceType00", {"IOSCSIPeripheralDeviceNub"}, {}, "0");
    platform::EntrySpec drive = spec("IOBlockStorageServices", {"IOBlockStorageServices"});
    if (!bsd.empty()) drive.children.push_back(medium(model, bsd));
    nub.children.push_back(std::move(drive));
    dev.children.push_back(std::move(nub));
    return dev;
}

// One KW500 on Thunderbolt: its upstream bridge (GUID) with two sibling pci-bridges (child
// indexes 1 and 2), each with a host and one half; and its switch (UID = GUID, depth).
struct ThunderboltKW500 {
    platform::EntrySpec pci;
    platform::EntrySpec sw;
};
inline ThunderboltKW500 thunderboltKW500(std::uint64_t guid, unsigned depth, const std::string& serial,
                                         const std::string& bsd1 = {}, const std::string& bsd2 = {}) {
    ThunderboltKW500 out;
    out.pci = spec("pci-bridge", {"IOPCIDevice"}, {{"Tunnel Endpoint GUID", le(guid, 8)}, {"IOChildIndex", 0U}},
                   std::to_string(guid & 0xFFFF));
    platform::EntrySpec inner = spec("IOPP", {"IOPCI2PCIBridge"});
    for (unsigned k = 1; k <= 2; ++k) {
        platform::EntrySpec bridge = spec("pci-bridge", {"IOPCIDevice"}, {{"IOChildIndex", k}}, std::to_string(k));
        platform::EntrySpec host = spec("AppleUSBXHCI", {"AppleUSBXHCI"}, {}, "0");
        host.children.push_back(usbReader("MOLA-KW500", serial + std::to_string(k), 0x1000000U * k, k == 1 ? bsd1 : bsd2));
        bridge.children.push_back(std::move(host));
        inner.children.push_back(std::move(bridge));
    }
    out.pci.children.push_back(std::move(inner));
    out.sw = spec("IOThunderboltSwitchType3", {"IOThunderboltSwitchType3", "IOThunderboltSwitch"},
                  {{"Device Model Name", "MOLA-KW500"}, {"UID", guid}, {"Depth", depth}}, std::to_string(guid & 0xFFFF));
    return out;
}

// The PCIe card controller of a Q88 with its card's medium.
inline platform::EntrySpec q88Controller(std::uint64_t guid, const std::string& bsd = {}, std::uint32_t vendor = 35) {
    platform::EntrySpec c = spec("com_tavo_pci_WqController", {"com_tavo_pci_WqController"},
                                 {{"Tunnel Endpoint Device Vendor ID", le(vendor, 4)},
                                  {"Tunnel Endpoint Device Model ID", le(6, 4)},
                                  {"Tunnel Endpoint GUID", le(guid, 8)}},
                                 "0");
    platform::EntrySpec drive = spec("IOBlockStorageServices", {"IOBlockStorageServices"});
    if (!bsd.empty())
        drive.children.push_back(spec("Tavo Kiv Media", {"IOMedia", "IOStorage"}, {{"BSD Name", bsd}, {"Whole", true}}));
    c.children.push_back(std::move(drive));
    return c;
}

} // namespace displaytest
