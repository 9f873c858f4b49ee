#pragma once
// Shared by the device watcher's tests: a recording observer, and a simulated lab with every
// reader model, installed as the process machine with a manual clock for the fixture's life,
// watched with the program's own classes (the cards and readers talk to the lab's simulated
// devices), whose tree notifications reach the watcher through a queue the test drains.
//
// Include this before any Qt header: the lab's reader record has a field named like one of
// Qt's keyword macros.
#include "platform/sim/Lab.h"

#include "model/watcher/DeviceClasses.h"
#include "model/watcher/DeviceWatcher.h"
#include "model/base/NotificationCenter.h"
#include "model/support/ModelTestSupport.h"
#include "model/support/WatcherSettle.h"

#include "platform/Clock.h"
#include "platform/Dispatcher.h"
#include "platform/Machine.h"
#include "platform/support/SimTestSupport.h"

#include <QString>
#include <QStringList>

#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace watchertest {

// Every post of a centre, in order: its name, and its object (null for none). The watcher's
// "Kiv_Volume" posts, which come when a card's volume has been read behind its announcement, are
// kept apart in volumes (their objects, in order).
class RecordingObserver {
public:
    explicit RecordingObserver(NotificationCenter& center)
        : m_observer(center.addObserver(QString(), nullptr, [this](const DeviceNotification& n) {
              if (n.name == QLatin1String(kKivVolumeNotification))
                  volumes.push_back(n.object);
              else
                  posts.emplace_back(n.name, n.object);
              if (onPost) onPost(n);
          })) {}

    QStringList names() const {
        QStringList out;
        for (const auto& p : posts) out << p.first;
        return out;
    }

    std::vector<std::pair<QString, const void*>> posts;
    std::vector<const void*> volumes;
    std::function<void(const DeviceNotification&)> onPost;

private:
    std::unique_ptr<NotificationCenter::Observer> m_observer;
};

// The parts of a lab file the watcher's tests vary.
struct LabOptions {
    std::string kr41DriverVersion = "5.1.0";  // the card driver (every reader's cards ask for 5.0.0)
    bool pciController = false;               // a PCIe card controller in a slot
    std::string readers;                      // the "readers" array's members
    std::string cards;                        // extra "cards" members (after the shelf's)
};

// A reader entry of a lab file. cards: one slot each ("" an empty one).
inline std::string readerJson(const std::string& id, const std::string& model, const std::string& serial,
                              const std::string& firmware, bool driverBound, const std::vector<std::string>& cards,
                              const std::string& extra = {}) {
    std::string slots;
    for (const auto& c : cards)
        slots += std::string(slots.empty() ? "" : ", ") + (c.empty() ? "{}" : R"({ "card": ")" + c + R"(" })");
    return R"({ "id": ")" + id + R"(", "model": ")" + model + R"(", "serial": ")" + serial + R"(", "firmware": ")" +
           firmware + R"(", "driverBound": )" + (driverBound ? "true" : "false") + R"(, "slots": [ )" + slots + " ]" +
           extra + " }";
}

inline std::string cardJson(const std::string& id, const std::string& serial) {
    return R"({ "id": ")" + id +
           R"(", "product": "Kiv-PRO", "capacityBytes": 67108864, "pageBytes": 2048, "pageGroupPages": 64, "eraseBlockPages": 64, "serial": ")" +
           serial + R"(", "mediaFormatVersion": 16 })";
}

// Cards c1 to c6 and "dk" (the driver extension's) on the shelf unless a slot holds them.
inline std::string labJson(const LabOptions& o) {
    std::string cards;
    const char* ids[] = {"c1", "c2", "c3", "c4", "c5", "c6", "dk"};
    int n = 1;
    for (const char* id : ids) {
        char serial[17];
        std::snprintf(serial, sizeof serial, "00000000000000%02X", n++);
        cards += std::string(cards.empty() ? "" : ", ") + cardJson(id, serial);
    }
    if (!o.cards.empty()) cards += ", " + o.cards;
    std::string pcie = R"({ "slot": {}, "controller": "kivDKStorage" })";
    if (o.pciController) pcie += R"(, { "slot": {}, "controller": "WqController" })";
    return R"({ "drivers": { "/System/Library/Extensions/KivLogicalUnitDriverKR41.kext": ")" + o.kr41DriverVersion +
           R"(", "com.tavo.pci.Kiv": "3.0.0" }, "pcie": [ )" + pcie + R"( ], "readers": [ )" + o.readers +
           R"( ], "cards": [ )" + cards + " ] }";
}

// A lab of the test's own, installed with a manual clock (creation waits and the cards' volume
// retries take no time), and a
// watcher over its tree whose notifications wait in a queue until drain().
class WatcherLab {
    platformtest::TempDir m_dir;  // first made, last gone: the lab's folder

public:
    explicit WatcherLab(const LabOptions& options) {
        std::ofstream(m_dir.file("lab.json")) << labJson(options);
        lab = platform::sim::Lab::load(m_dir.path());
        m_machine = std::make_unique<platform::ScopedMachine>(lab->machine());
        m_clock = std::make_unique<platform::ScopedClock>(clock);
        watcher = std::make_unique<DeviceWatcher>(tree(), dispatcher, DeviceClasses::standard(), center);
    }
    ~WatcherLab() { watcher.reset(); }

    platform::DeviceTree& tree() { return lab->machine().deviceTree(); }
    // Delivers the tree's notifications queued so far and those they lead to, until the
    // watcher has settled (WatcherSettle.h).
    std::size_t drain() { return settle(dispatcher, watcher.get()); }

    // The first attached entry named name; null when none.
    platform::DeviceEntry entry(const std::string& name) {
        std::vector<platform::DeviceEntry> found;
        tree().matching(platform::EntryMatch::byName(name), found);
        return found.empty() ? platform::DeviceEntry() : found.front();
    }

    QStringList cardSerials() const {
        QStringList out;
        for (const auto& c : watcher->getDeviceList()) out << c->serialNumber();
        return out;
    }
    QStringList readerSerials() const {
        QStringList out;
        for (const auto& r : watcher->getAdaptorList()) out << r->serialNumber();
        return out;
    }

    // Alerts shown, by message text.
    QStringList alerts() const {
        QStringList out;
        for (const auto& a : presenter.shown) out << a.messageText;
        return out;
    }

    platform::ManualClock clock;
    std::unique_ptr<platform::sim::Lab> lab;
    platform::QueueDispatcher dispatcher;
    NotificationCenter center;
    RecordingObserver observer{center};
    modeltest::RecordingPresenter presenter;
    ScopedAlertPresenter presenterScope{presenter};
    modeltest::LogCapture log;
    std::unique_ptr<DeviceWatcher> watcher;

private:
    std::unique_ptr<platform::ScopedMachine> m_machine;
    std::unique_ptr<platform::ScopedClock> m_clock;
};

}  // namespace watchertest
