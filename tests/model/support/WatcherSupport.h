#pragma once
// Shared by the device watcher's tests: doubles of the card and reader classes of the second-
// and third-generation readers (MOLA-KR42, MOLA-KR43, MOLA-KW500) built over the device tree as
// their contract has them, the classes the watcher is given (the doubles plus the real
// first-generation and driver-extension classes), a recording observer, and a simulated lab
// with every reader model, installed as the process machine with a manual clock for the
// fixture's life, whose tree notifications reach the watcher through a queue the test drains.
//
// Include this before any Qt header: the lab's reader record has a field named like one of
// Qt's keyword macros.
#include "platform/sim/Lab.h"

#include "model/DeviceClasses.h"
#include "model/DeviceWatcher.h"
#include "model/ModelLog.h"
#include "model/NotificationCenter.h"
#include "model/WqAdaptor.h"
#include "model/WqMedia.h"
#include "model/support/ModelTestSupport.h"

#include "platform/Clock.h"
#include "platform/Dispatcher.h"
#include "platform/Machine.h"
#include "platform/support/SimTestSupport.h"

#include <QString>
#include <QStringList>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace watchertest {

// One reader model of the later generations: its reader entry's name (a prefix), its card
// medium's name, and the firmware (2.minor) below which the reader counts as too old.
struct ReaderModel {
    const char* readerName;
    const char* mediaName;
    unsigned minimumMinor;
};

inline const ReaderModel kKR42{"MOLA-KR42", "Tavo MOLA-KR42 Media", 12};
inline const ReaderModel kKR43{"MOLA-KR43", "Tavo MOLA-KR43 Media", 16};
inline const ReaderModel kKW500{"MOLA-KW500", "Tavo MOLA-KW500 Media", 16};

// What a card double knows of its card (the real classes read it from the card).
struct CardIdentity {
    QString serial;
    QString deviceName = QStringLiteral("Kiv");
    std::uint32_t mediaFormatVersion = 16;
    bool udfDriverValid = true;  // isValidUDFDriver
};
// A card's identity by its disk's name ("sdc"); none: the card answers nothing (not a Kiv card).
using CardTable = std::function<std::optional<CardIdentity>(const std::string& bsdName)>;
// A reader's firmware ("2.12") by its USB serial number; none: "0.00".
using FirmwareTable = std::function<std::optional<std::string>(const std::string& usbSerial)>;

namespace detail {

// The first entry from entry upwards whose name begins with prefix; null at the top.
inline platform::DeviceEntry upwards(platform::DeviceEntry entry, const std::string& prefix) {
    const platform::DeviceTree& tree = platform::deviceTree();
    for (; entry; entry = tree.parent(entry)) {
        std::string name;
        if (tree.name(entry, name) != platform::kReturnSuccess) return {};
        if (name.rfind(prefix, 0) == 0) return entry;
    }
    return {};
}

inline std::string stringProperty(const platform::DeviceEntry& e, const char* key) {
    const auto v = platform::deviceTree().property(e, key);
    return v && v->asString() ? *v->asString() : std::string();
}

}  // namespace detail

// A card in a KR42, KR43 or KW500 reader, made from its medium entry. Its service is the
// reader's SCSI nub above the medium, looked for up to 10 more times 1 s apart (platform
// clock); without one the card is null ("initWithService end(nil)"). The card driver counts as
// loaded when that nub is the driver-bound one.
class ReaderCardDouble final : public WqMedia {
public:
    static std::shared_ptr<ReaderCardDouble>
    initWithService(const ReaderModel& model, const platform::DeviceEntry& media, const CardTable& cards) {
        platform::DeviceEntry service;
        for (int attempt = 0; attempt <= 10 && !service; ++attempt) {
            if (attempt > 0) platform::clock().sleepFor(std::chrono::seconds(1));
            service = detail::upwards(media, "IOSCSIPeripheralDeviceType00");
        }
        if (!service) {
            ModelLog::write(QStringLiteral("initWithService end(nil)\n"));
            return nullptr;
        }
        std::shared_ptr<ReaderCardDouble> card(new ReaderCardDouble(model, service, media));
        std::string serviceName;
        platform::deviceTree().name(service, serviceName);
        card->m_isLoadExtension = serviceName.rfind("IOSCSIPeripheralDeviceType004KR41", 0) == 0;
        if (const auto identity = cards ? cards(detail::stringProperty(media, "BSD Name")) : std::nullopt) {
            card->m_serialNumber = identity->serial;
            card->m_deviceName = identity->deviceName;
            card->mMediaformatVersion = identity->mediaFormatVersion;
            card->m_udfDriverValid = identity->udfDriverValid;
        }
        return card;
    }

    // GetMOLAKR42Device and its siblings: the reader the card sits in; null when none.
    platform::DeviceEntry GetReaderDevice() const { return detail::upwards(m_thisDevice, m_model.readerName); }
    bool isValidUDFDriver() override { return m_udfDriverValid; }

private:
    ReaderCardDouble(const ReaderModel& model, platform::DeviceEntry service, platform::DeviceEntry media)
        : WqMedia(std::move(service), std::move(media)), m_model(model) {}

    ReaderModel m_model;
    bool m_udfDriverValid = true;
};

// A KR42, KR43 or KW500 reader (one half of a KW500), made from its reader entry: null unless
// a SCSI nub ("IOSCSIPeripheralDeviceType00" or the driver-bound "...004KR41") is below it.
class ReaderDouble final : public WqAdaptor {
public:
    static std::shared_ptr<ReaderDouble> initWithService(const ReaderModel& model, const platform::DeviceEntry& service,
                                                         const FirmwareTable& firmware) {
        std::shared_ptr<ReaderDouble> probe(new ReaderDouble(model, service, {}));
        const auto bound = probe->findDeviceWithTree(service, QStringLiteral("IOSCSIPeripheralDeviceType004KR41"));
        const auto plain = probe->findDeviceWithTree(service, QStringLiteral("IOSCSIPeripheralDeviceType00"));
        if (!bound && !plain) return nullptr;
        std::shared_ptr<ReaderDouble> reader(new ReaderDouble(model, service, bound ? bound : plain));
        reader->m_isLoadExtension = static_cast<bool>(bound);
        reader->m_isLoadKivMemory =
            static_cast<bool>(reader->findDeviceWithTree(service, QString::fromLatin1(model.mediaName)));
        const std::string serial = detail::stringProperty(service, "USB Serial Number");
        reader->m_serialNumber = QString::fromStdString(serial);
        const std::string version = (firmware ? firmware(serial) : std::nullopt).value_or("0.00");
        std::sscanf(version.c_str(), "%u.%u", &reader->m_major, &reader->m_minor);
        return reader;
    }

    // Older than 2.<minimumMinor>.
    bool IsFWOlderVersion() const { return m_major < 2 || (m_major == 2 && m_minor < m_model.minimumMinor); }

private:
    ReaderDouble(const ReaderModel& model, platform::DeviceEntry service, platform::DeviceEntry media)
        : WqAdaptor(std::move(service), std::move(media)), m_model(model) {}

    ReaderModel m_model;
    unsigned m_major = 0;
    unsigned m_minor = 0;
};

inline ReaderModelClasses doubleClasses(const ReaderModel& model, CardTable cards, FirmwareTable firmware) {
    ReaderModelClasses c;
    c.createCard = [model, cards](const platform::DeviceEntry& media) -> std::shared_ptr<WqMedia> {
        return ReaderCardDouble::initWithService(model, media, cards);
    };
    c.readerOf = [](WqMedia& card) {
        auto* d = dynamic_cast<ReaderCardDouble*>(&card);
        return d ? d->GetReaderDevice() : platform::DeviceEntry();
    };
    c.createReader = [model, firmware](const platform::DeviceEntry& service) -> std::shared_ptr<WqAdaptor> {
        return ReaderDouble::initWithService(model, service, firmware);
    };
    c.firmwareTooOld = [](WqAdaptor& reader) {
        auto* d = dynamic_cast<ReaderDouble*>(&reader);
        return d && d->IsFWOlderVersion();
    };
    return c;
}

// Cards by their lab card's data (serial in hex, device name, media format version); the
// cards listed in invalidDriver answer isValidUDFDriver NO.
inline CardTable labCards(platform::sim::Lab& lab, std::vector<std::string> invalidDriver = {}) {
    return [&lab, invalidDriver](const std::string& bsd) -> std::optional<CardIdentity> {
        for (const auto& place : lab.places()) {
            if (place.node != "/dev/" + bsd) continue;
            const auto spec = lab.card(place.card)->spec();
            CardIdentity id;
            for (auto b : spec.serial) id.serial += QStringLiteral("%1").arg(b, 2, 16, QLatin1Char('0')).toUpper();
            id.deviceName = QString::fromStdString(spec.deviceName);
            id.mediaFormatVersion = spec.mediaFormatVersion;
            for (const auto& card : invalidDriver)
                if (card == place.card) id.udfDriverValid = false;
            return id;
        }
        return std::nullopt;
    };
}

// Readers' firmware as the lab gives it, by either half's serial number.
inline FirmwareTable labFirmware(platform::sim::Lab& lab) {
    return [&lab](const std::string& serial) -> std::optional<std::string> {
        for (const auto& r : lab.readers())
            if (r.serial == serial || (!r.pair.empty() && r.pair == serial)) return r.firmware;
        return std::nullopt;
    };
}

// The standard classes (the real driver-extension and first-generation ones) with doubles for
// the later reader models.
inline DeviceClasses watcherClasses(platform::sim::Lab& lab, std::vector<std::string> invalidDriver = {}) {
    DeviceClasses c = DeviceClasses::standard();
    const CardTable cards = labCards(lab, std::move(invalidDriver));
    const FirmwareTable firmware = labFirmware(lab);
    c.kr42 = doubleClasses(kKR42, cards, firmware);
    c.kr43 = doubleClasses(kKR43, cards, firmware);
    c.kw500 = doubleClasses(kKW500, cards, firmware);
    return c;
}

// Every post of a centre, in order: its name, and its object (null for none).
class RecordingObserver {
public:
    explicit RecordingObserver(NotificationCenter& center)
        : m_observer(center.addObserver(QString(), nullptr, [this](const DeviceNotification& n) {
              posts.emplace_back(n.name, n.object);
              if (onPost) onPost(n);
          })) {}

    QStringList names() const {
        QStringList out;
        for (const auto& p : posts) out << p.first;
        return out;
    }

    std::vector<std::pair<QString, const void*>> posts;
    std::function<void(const DeviceNotification&)> onPost;

private:
    std::unique_ptr<NotificationCenter::Observer> m_observer;
};

// The parts of a lab file the watcher's tests vary.
struct LabOptions {
    std::string kr41DriverVersion = "5.1.0";  // the card driver's file-system support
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

// A lab of the test's own, installed with a manual clock (creation waits take no time), and a
// watcher over its tree whose notifications wait in a queue until drain().
class WatcherLab {
    platformtest::TempDir m_dir;  // first made, last gone: the lab's folder

public:
    explicit WatcherLab(const LabOptions& options, std::vector<std::string> invalidDriver = {}) {
        std::ofstream(m_dir.file("lab.json")) << labJson(options);
        lab = platform::sim::Lab::load(m_dir.path());
        m_machine = std::make_unique<platform::ScopedMachine>(lab->machine());
        m_clock = std::make_unique<platform::ScopedClock>(clock);
        watcher =
            std::make_unique<DeviceWatcher>(tree(), dispatcher, watcherClasses(*lab, std::move(invalidDriver)), center);
    }
    ~WatcherLab() { watcher.reset(); }

    platform::DeviceTree& tree() { return lab->machine().deviceTree(); }
    // Delivers the tree's notifications queued so far (and those they lead to).
    std::size_t drain() { return dispatcher.drain(); }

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
