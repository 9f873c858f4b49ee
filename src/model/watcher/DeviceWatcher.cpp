#include "model/watcher/DeviceWatcher.h"

#include "model/alerts/AppAlert.h"
#include "model/dispatch/MainThreadDelegate.h"
#include "model/base/ModelLog.h"
#include "model/base/Strings.h"
#include "model/watcher/WatcherWorker.h"

#include "platform/Machine.h"

#include <algorithm>
#include <exception>
#include <map>
#include <string>
#include <string_view>

namespace {

// The names the matching pass decides by (each matched as a prefix of the entry's name).
constexpr std::string_view kPciControllerName = "com_tavo_pci_WqController";
constexpr std::string_view kDextCardName = "kivDKStorage";
constexpr std::string_view kKR41MediaName = "Tavo MOLA-KR41 Media";
constexpr std::string_view kKR42MediaName = "Tavo MOLA-KR42 Media";
constexpr std::string_view kKR43MediaName = "Tavo MOLA-KR43 Media";
constexpr std::string_view kKW500MediaName = "Tavo MOLA-KW500 Media";

bool nameMatches(const std::string& name, std::string_view literal) {
    return std::string_view(name).substr(0, literal.size()) == literal;
}

bool isCardPort(int port) {
    return port == DeviceWatcher::kPortKivExpress || port == DeviceWatcher::kPortKivKR41 ||
           port == DeviceWatcher::kPortKivKR42 || port == DeviceWatcher::kPortKivKR43 ||
           port == DeviceWatcher::kPortKivKW500 || port == DeviceWatcher::kPortKivExpressDK;
}

bool isReaderPort(int port) {
    return port == DeviceWatcher::kPortMOLAKR41 || port == DeviceWatcher::kPortMOLAKR42 ||
           port == DeviceWatcher::kPortMOLAKR43 || port == DeviceWatcher::kPortMOLAKW500;
}

const char* connectNotification(int readerPort) {
    switch (readerPort) {
    case DeviceWatcher::kPortMOLAKR41:
        return kMolakr41ConnectNotification;
    case DeviceWatcher::kPortMOLAKR42:
        return kMolakr42ConnectNotification;
    case DeviceWatcher::kPortMOLAKR43:
        return kMolakr43ConnectNotification;
    default:
        return kMolakw500ConnectNotification;
    }
}

// What port number watches: a class (ports 1, 10, 11) or an exact registry name (2 to 9).
platform::EntryMatch portMatch(int port) {
    switch (port) {
    case DeviceWatcher::kPortKivExpress:
        return platform::EntryMatch::byClass(std::string(kPciControllerName));
    case DeviceWatcher::kPortKivKR41:
        return platform::EntryMatch::byName(std::string(kKR41MediaName));
    case DeviceWatcher::kPortMOLAKR41:
        return platform::EntryMatch::byName("MOLA-KR41");
    case DeviceWatcher::kPortKivKR42:
        return platform::EntryMatch::byName(std::string(kKR42MediaName));
    case DeviceWatcher::kPortMOLAKR42:
        return platform::EntryMatch::byName("MOLA-KR42");
    case DeviceWatcher::kPortKivKR43:
        return platform::EntryMatch::byName(std::string(kKR43MediaName));
    case DeviceWatcher::kPortMOLAKR43:
        return platform::EntryMatch::byName("MOLA-KR43");
    case DeviceWatcher::kPortKivKW500:
        return platform::EntryMatch::byName(std::string(kKW500MediaName));
    case DeviceWatcher::kPortMOLAKW500:
        return platform::EntryMatch::byName("MOLA-KW500");
    case DeviceWatcher::kPortStorage: {
        platform::EntryMatch m = platform::EntryMatch::byClass("IOMedia");
        m.properties["Removable"] = false;
        m.properties["Ejectable"] = false;
        m.properties["Writable"] = true;
        m.properties["Whole"] = true;
        return m;
    }
    default:
        return platform::EntryMatch::byClass("IOUserBlockStorageDevice");
    }
}

// A critical alert of a localised message, no buttons, empty informative text. Raised inside a
// matching pass, it is held and shown when the pass ends.
void criticalAlert(const char* key, const QString& informative = QString()) {
    const auto alert = AppAlert::alertWithMessageText(Strings::localized(QString::fromLatin1(key)), std::nullopt,
                                                      std::nullopt, std::nullopt, informative);
    alert->setAlertStyle(AlertStyle::Critical);
    alert->runModal();
}

}  // namespace

// One interest registration: its subscription, freed when its terminated message has been
// handled or when its port closes.
struct DeviceWatcher::Interest {
    std::unique_ptr<platform::Notification> notification;
};

struct DeviceWatcher::Port {
    bool open = false;
    std::uint64_t session = 0;                           // counts the starts: a pass belongs to one
    std::unique_ptr<platform::Notification> firstMatch;  // null while open after a failed start
    std::map<std::uint64_t, Interest> interests;         // by registration id
};

DeviceWatcher::DeviceWatcher(platform::DeviceTree& tree, platform::Dispatcher& dispatcher, DeviceClasses classes,
                             NotificationCenter& center)
    : m_tree(tree),
      m_dispatcher(dispatcher),
      m_classes(std::move(classes)),
      m_center(center),
      m_alive(std::make_shared<int>(0)),
      m_builder(std::make_unique<WatcherWorker>("DeviceWatcher builder")),
      m_volumeReader(std::make_unique<WatcherWorker>("DeviceWatcher volume reader")),
      m_storageVolumeReader(std::make_unique<WatcherWorker>("DeviceWatcher storage volume reader")) {
    for (auto& p : m_ports) p = std::make_unique<Port>();
}

std::unique_ptr<DeviceWatcher> DeviceWatcher::init() {
    platform::DeviceTree* tree = nullptr;
    try {
        tree = &platform::deviceTree();
    } catch (const std::exception&) {
        ModelLog::write(QString::asprintf("IOMasterPort error (0x%08x)\n", platform::kReturnNoDevice));
        return nullptr;
    }
    auto dispatcher = std::make_unique<MainLoopDispatcher>();
    auto watcher = std::make_unique<DeviceWatcher>(*tree, *dispatcher, DeviceClasses::standard(),
                                                   NotificationCenter::defaultCenter());
    watcher->m_ownDispatcher = std::move(dispatcher);
    return watcher;
}

DeviceWatcher::~DeviceWatcher() {
    // The workers first: nothing is made or posted once they have stopped.
    m_storageVolumeReader->stop();
    m_volumeReader->stop();
    m_builder->stop();
    m_alive.reset();
    stopWatcher();
    stopStorageWatcher();
}

// ---- Watches ----

bool DeviceWatcher::startWatcher() {
    startKivExpress();
    startKivExpressDK();
    startMOLAKR41();
    startKivKR41();
    startMOLAKR42();
    startKivKR42();
    startMOLAKR43();
    startKivKR43();
    startMOLAKW500();
    startKivKW500();
    return true;
}

bool DeviceWatcher::stopWatcher() {
    for (int p : {kPortKivExpress, kPortKivExpressDK, kPortKivKR41, kPortMOLAKR41, kPortKivKR42, kPortMOLAKR42,
                  kPortKivKR43, kPortMOLAKR43, kPortKivKW500, kPortMOLAKW500})
        closePort(p);
    m_deviceList.clear();
    m_adaptorList.clear();
    return true;
}

bool DeviceWatcher::startStorageWatcher() {
    return startStorage();
}

bool DeviceWatcher::stopStorageWatcher() {
    closePort(kPortStorage);
    m_deviceList_Storage.clear();
    m_newOneDiskJBODList.clear();
    return true;
}

bool DeviceWatcher::startKivExpress() {
    return startPort(kPortKivExpress);
}
bool DeviceWatcher::startKivKR41() {
    return startPort(kPortKivKR41);
}
bool DeviceWatcher::startMOLAKR41() {
    return startPort(kPortMOLAKR41);
}
bool DeviceWatcher::startKivKR42() {
    return startPort(kPortKivKR42);
}
bool DeviceWatcher::startMOLAKR42() {
    return startPort(kPortMOLAKR42);
}
bool DeviceWatcher::startKivKR43() {
    return startPort(kPortKivKR43);
}
bool DeviceWatcher::startMOLAKR43() {
    return startPort(kPortMOLAKR43);
}
bool DeviceWatcher::startKivKW500() {
    return startPort(kPortKivKW500);
}
bool DeviceWatcher::startMOLAKW500() {
    return startPort(kPortMOLAKW500);
}
bool DeviceWatcher::startStorage() {
    return startPort(kPortStorage);
}
bool DeviceWatcher::startKivExpressDK() {
    return startPort(kPortKivExpressDK);
}
bool DeviceWatcher::isPortOpen(int number) const {
    return port(number).open;
}

DeviceWatcher::Port& DeviceWatcher::port(int number) {
    return *m_ports.at(static_cast<std::size_t>(number - 1));
}
const DeviceWatcher::Port& DeviceWatcher::port(int number) const {
    return *m_ports.at(static_cast<std::size_t>(number - 1));
}

bool DeviceWatcher::startPort(int number) {
    Port& p = port(number);
    if (p.open) return false;
    // Open from here on: a port whose subscription fails stays open, so starting it again
    // answers NO until the watch is stopped.
    p.open = true;
    ++p.session;
    const platform::EntryMatch match = portMatch(number);
    std::vector<platform::DeviceEntry> present;
    p.firstMatch = m_tree.notifyFirstMatch(
        match, m_dispatcher, [this, number](const platform::DeviceEntry& entry) { queuePass(number, {entry}); },
        &present);
    if (!p.firstMatch) {
        // The subscription gives no code; the matching query fails with the same one.
        std::vector<platform::DeviceEntry> ignored;
        int rc = m_tree.matching(match, ignored);
        if (rc == platform::kReturnSuccess) rc = platform::kReturnError;
        ModelLog::write(QString::asprintf("IOServiceAddMatchingNotification() error = 0x%08x\n", rc));
        return false;
    }
    queuePass(number, std::move(present));
    return true;
}

void DeviceWatcher::closePort(int number) {
    Port& p = port(number);
    p.open = false;
    p.firstMatch.reset();
    // Moved out first: a subscription's destruction must not find the map half-changed.
    auto interests = std::move(p.interests);
    p.interests.clear();
    interests.clear();
}

// ---- Lookups ----

std::shared_ptr<WqMedia> DeviceWatcher::getDeviceAtSerial(const QString& serial) const {
    for (const auto& card : m_deviceList)
        if (card && card->serialNumber() == serial) return card;
    return nullptr;
}

bool DeviceWatcher::removeDeviceAtSerial(const QString& serial) {
    const auto it = std::find_if(m_deviceList.begin(), m_deviceList.end(),
                                 [&](const auto& card) { return card && card->serialNumber() == serial; });
    if (it == m_deviceList.end()) return false;
    m_deviceList.erase(it);
    return true;
}

bool DeviceWatcher::IsExistAdaptor(const platform::DeviceEntry& service) const {
    return getExistAdaptor(service) != nullptr;
}

std::shared_ptr<WqAdaptor> DeviceWatcher::getExistAdaptor(const platform::DeviceEntry& service) const {
    if (!service) return nullptr;
    for (const auto& reader : m_adaptorList)
        if (reader && reader->GetService() == service) return reader;
    return nullptr;
}

// ---- The matching pass ----
//
// A pass runs in two halves. On the builder (a worker), the entries are looked at and their
// objects made, which may block for seconds (a card's or reader's node, the card's commands);
// what it made comes back to the main loop as a list of findings, which are listed and
// announced there in the order the builder found them. A finding whose entry is gone by then
// (the device left while its object was being made) is dropped unannounced: its termination
// was never subscribed to, so announcing it would leave an object no removal ever takes away.
// A card's volume is read afterwards on a second worker (WqMedia::readVolumeInformation); its
// information is applied on the main loop, "Kiv_Volume" posted, and a standard UDF volume
// warned of (checkStandardUDF).

void DeviceWatcher::queuePass(int number, std::vector<platform::DeviceEntry> entries) {
    if (entries.empty()) return;
    ++m_pendingBuilds;
    const std::uint64_t session = port(number).session;
    m_builder->post([this, number, session, entries = std::move(entries)](const std::atomic<bool>&) {
        // Everything the pass made is handed over whole: the builder keeps no reference to an
        // object the main loop may use, so none is ever destroyed here.
        auto result = std::make_shared<PassResult>();
        try {
            DeviceMatchProcess(entries, *result);
        } catch (const std::exception& e) {
            ModelLog::write(QString::asprintf("DeviceMatchProcess error %s", e.what()));
        } catch (...) {
            ModelLog::write(QStringLiteral("DeviceMatchProcess error"));
        }
        m_dispatcher.post([this, alive = std::weak_ptr<int>(m_alive), number, session, result = std::move(result)] {
            if (alive.expired()) return;
            listPass(number, session, *result);
        });
    });
}

void DeviceWatcher::DeviceMatchProcess(const std::vector<platform::DeviceEntry>& entries, PassResult& result) {
    m_warnedNoUDFDriver = false;
    for (const platform::DeviceEntry& entry : entries) {
        // An entry gone before its pass ran has been terminated already: an object made of it
        // could never register for its termination and would stay listed for good.
        if (!m_tree.attached(entry)) continue;
        std::string name;
        const int rc = m_tree.name(entry, name);
        if (rc != platform::kReturnSuccess) {
            ModelLog::write(QString::asprintf("IORegistryEntryGetName() error = 0x%08x\n", rc));
            storageTest(entry, result);
            continue;
        }
        if (nameMatches(name, kPciControllerName)) {
            // Named by its slot, and told once per run for that slot (every pass meets it again).
            std::string path;
            if (m_tree.path(entry, path) != platform::kReturnSuccess) path = name;
            const QString slot = QString::fromStdString(m_tree.location(entry));
            result.alerts.push_back({"MESSAGE_CAUTION_KIV_UPDATE_SHOW", slot.isEmpty() ? QStringLiteral("-") : slot, path});
            continue;
        }
        if (nameMatches(name, kDextCardName)) {
            WqMedia::VolumeReadDeferred deferred;
            auto card = m_classes.createExpressDK ? m_classes.createExpressDK(entry) : nullptr;
            if (card && card->isKivDevice()) {
                Found f;
                f.kind = Found::Kind::Card;
                f.entry = entry;
                f.card = std::move(card);
                f.cardPort = kPortKivExpressDK;
                result.found.push_back(std::move(f));
            }
        }
        struct ReaderCard {
            std::string_view mediaName;
            const ReaderModelClasses& classes;
            int mediaPort;
            int adapterPort;
        };
        const ReaderCard readerCards[] = {
            {kKR41MediaName, m_classes.kr41, kPortKivKR41, kPortMOLAKR41},
            {kKR42MediaName, m_classes.kr42, kPortKivKR42, kPortMOLAKR42},
            {kKR43MediaName, m_classes.kr43, kPortKivKR43, kPortMOLAKR43},
            {kKW500MediaName, m_classes.kw500, kPortKivKW500, kPortMOLAKW500},
        };
        bool claimed = false;
        for (const ReaderCard& r : readerCards) {
            if (!nameMatches(name, r.mediaName)) continue;
            claimed = true;
            WqMedia::VolumeReadDeferred deferred;
            auto card = r.classes.createCard ? r.classes.createCard(entry) : nullptr;
            AddDevicePreprocessor(entry, std::move(card), r.mediaPort, r.adapterPort, result);
        }
        if (claimed) continue;
        storageTest(entry, result);
    }
}

void DeviceWatcher::AddDevicePreprocessor(const platform::DeviceEntry& entry, std::shared_ptr<WqMedia> card,
                                          int mediaPort, int adapterPort, PassResult& result) {
    if (!card) return;
    bool accepted = false;
    if (!m_warnedNoUDFDriver && !card->IsExtensionLoaded()) {
        result.alerts.push_back({"MESSAGE_ERROR_DRIVER", {}, {}});
        m_warnedNoUDFDriver = true;
    } else if (!card->isValidUDFDriver()) {
        result.alerts.push_back({"MESSAGE_CAUTION_UPDATE", {}, {}});
    } else {
        accepted = card->isKivDevice();
    }

    const ReaderModelClasses* classes = nullptr;
    switch (adapterPort) {
    case kPortMOLAKR41:
        classes = &m_classes.kr41;
        break;
    case kPortMOLAKR42:
        classes = &m_classes.kr42;
        break;
    case kPortMOLAKR43:
        classes = &m_classes.kr43;
        break;
    case kPortMOLAKW500:
        classes = &m_classes.kw500;
        break;
    default:
        return;
    }
    const platform::DeviceEntry service = classes->readerOf ? classes->readerOf(*card) : platform::DeviceEntry();
    if (!service) return;
    auto reader = classes->createReader ? classes->createReader(service) : nullptr;
    if (!reader) return;
    const bool firmwareTooOld = classes->firmwareTooOld && classes->firmwareTooOld(*reader);

    if (reader->IsExtensionLoaded() && reader->IsMediaInserted()) {
        // Listed on the main loop (listPass): the card when accepted, then the reader listed for
        // this service already, or this one.
        Found f;
        f.kind = Found::Kind::ReaderCard;
        f.entry = entry;
        f.card = std::move(card);
        f.cardPort = mediaPort;
        f.listCard = accepted && !firmwareTooOld;
        f.reader = std::move(reader);
        f.readerPort = adapterPort;
        result.found.push_back(std::move(f));
    } else if (!m_warnedNoUDFDriver && !reader->IsExtensionLoaded()) {
        result.alerts.push_back({"MESSAGE_ERROR_DRIVER", {}, {}});
        m_warnedNoUDFDriver = true;
    }
}

void DeviceWatcher::listPass(int number, std::uint64_t session, PassResult& result) {
    // Alerts of the pass are shown once it is listed: a modal alert runs the event loop, which
    // would deliver the tree's next notifications into the middle of this listing.
    {
        DeferredAlerts deferred;
        // A pass of a port closed (or closed and opened again) since it was queued lists nothing.
        const Port& p = port(number);
        if (p.open && p.session == session) {
            for (Found& f : result.found) {
                if (!m_tree.attached(f.entry)) continue;
                switch (f.kind) {
                case Found::Kind::Card:
                    if (AddDevice(f.card, f.cardPort)) readVolume(f.card);
                    break;
                case Found::Kind::ReaderCard: {
                    if (f.listCard && AddDevice(f.card, f.cardPort)) readVolume(f.card);
                    const auto listed = getExistAdaptor(f.reader->GetService());
                    AddDevice(listed ? listed : f.reader, f.readerPort);
                    break;
                }
                case Found::Kind::Disk:
                    addDeviceList_Storage(f.disk);
                    AddDevice_Storage(f.disk);
                    post(kAddStorageDiskNotification, f.disk.get());
                    // Built without waiting for its volumes: those not there yet are read behind.
                    if (f.disk->volumeNotKnownYet()) readStorageVolumes(f.disk);
                    break;
                }
            }
            for (const PassResult::Alert& a : result.alerts) {
                if (a.slotPath.empty()) {
                    criticalAlert(a.key);
                    continue;
                }
                if (!m_toldOncePerRun.insert(std::string(a.key) + ':' + a.slotPath).second) continue;
                criticalAlert(a.key, Strings::localized(QStringLiteral("MESSAGE_CAUTION_KIV_UPDATE_SLOT"))
                                         .replace(QStringLiteral("%1"), a.slot)
                                         .replace(QStringLiteral("%2"), QString::fromStdString(a.slotPath)));
            }
        }
    }
    // What was not listed goes here, on the main loop.
    result.found.clear();
    --m_pendingBuilds;
    if (m_pendingBuilds == 0 && !m_whenBuilt.empty()) {
        const auto done = std::move(m_whenBuilt);
        m_whenBuilt.clear();
        for (const auto& fn : done) fn();
    }
}

void DeviceWatcher::readVolume(const std::shared_ptr<WqMedia>& card) {
    ++m_pendingVolumeReads;
    m_volumeReader->post([this, media = card->GetMedia(), weak = std::weak_ptr<WqMedia>(card)](
                             const std::atomic<bool>& stopping) {
        WqMedia::VolumeInformation info;
        try {
            info = WqMedia::readVolumeInformation(media, &stopping);
        } catch (const std::exception& e) {
            ModelLog::write(QString::asprintf("readVolumeInformation error %s", e.what()));
        } catch (...) {
            ModelLog::write(QStringLiteral("readVolumeInformation error"));
        }
        m_dispatcher.post([this, alive = std::weak_ptr<int>(m_alive), weak, info = std::move(info)] {
            if (alive.expired()) return;
            --m_pendingVolumeReads;
            const auto listed = weak.lock();
            // A card that left the list meanwhile is not told of.
            if (!listed || std::find(m_deviceList.begin(), m_deviceList.end(), listed) == m_deviceList.end()) return;
            listed->applyVolumeInformation(info);
            post(kKivVolumeNotification, listed.get());
            listed->checkStandardUDF();
        });
    });
}

void DeviceWatcher::readStorageVolumes(const std::shared_ptr<StorageDisk>& disk) {
    if (!disk || !m_storageVolumeReads.insert(disk.get()).second) return;
    ++m_pendingVolumeReads;
    m_storageVolumeReader->post([this, media = disk->thisDevice(), path = disk->devicePath(), key = disk.get(),
                                 weak = std::weak_ptr<StorageDisk>(disk)](const std::atomic<bool>& stopping) {
        StorageDisk::VolumeReading reading;
        try {
            reading = StorageDisk::readVolumes(media, path, &stopping);
        } catch (const std::exception& e) {
            ModelLog::write(QString::asprintf("readVolumes error %s", e.what()));
        } catch (...) {
            ModelLog::write(QStringLiteral("readVolumes error"));
        }
        m_dispatcher.post([this, alive = std::weak_ptr<int>(m_alive), key, weak, reading = std::move(reading)] {
            if (alive.expired()) return;
            --m_pendingVolumeReads;
            m_storageVolumeReads.erase(key);
            const auto read = weak.lock();
            if (!read || !reading.done) return;
            // A disk that left both lists meanwhile is not told of.
            const auto holds = [&](const StorageList& list) {
                return std::any_of(list.begin(), list.end(), [&](const auto& d) {
                    return d && std::find(d->disks().begin(), d->disks().end(), read) != d->disks().end();
                });
            };
            if (!holds(m_deviceList_Storage) && !holds(m_newOneDiskJBODList)) return;
            read->applyVolumes(reading);
            post(kStorageVolumeNotification, read.get());
        });
    });
}

void DeviceWatcher::whenBuilt(std::function<void()> done) {
    if (m_pendingBuilds > 0) {
        m_whenBuilt.push_back(std::move(done));
        return;
    }
    m_dispatcher.post([alive = std::weak_ptr<int>(m_alive), done = std::move(done)] {
        if (!alive.expired()) done();
    });
}

// ---- Listing and removal ----

bool DeviceWatcher::AddDevice(const std::shared_ptr<WqMedia>& card, int number) {
    if (!card || !isCardPort(number)) return false;
    // A card whose medium went while it was being made is neither listed nor announced.
    if (!m_tree.attached(card->GetMedia())) return false;
    m_deviceList.push_back(card);
    if (!port(number).open) return false;
    if (!registerInterest(number, card->GetMedia(), false)) return false;
    post(kKivInsertNotification, card.get());
    return true;
}

bool DeviceWatcher::AddDevice(const std::shared_ptr<WqAdaptor>& reader, int number) {
    if (!reader || !isReaderPort(number)) return false;
    const platform::DeviceEntry target = reader->GetService();
    if (!m_tree.attached(target)) return false;
    if (!IsExistAdaptor(target)) m_adaptorList.push_back(reader);
    if (!port(number).open) return false;
    if (!registerInterest(number, target, false)) return false;
    post(connectNotification(number), reader.get());
    return true;
}

void DeviceWatcher::RemoveDevice(const platform::DeviceEntry& service) {
    // A listed object leaves when its entry is the one terminated, or is gone already.
    const auto gone = [&](const platform::DeviceEntry& e) { return e == service || !m_tree.attached(e); };
    // Removes every object of list whose entry (entryOf) is gone; whether any was.
    const auto removeGone = [&](auto& list, auto entryOf) {
        const auto from = std::remove_if(list.begin(), list.end(),
                                         [&](const auto& object) { return !object || gone(entryOf(*object)); });
        const bool removed = from != list.end();
        list.erase(from, list.end());
        return removed;
    };
    if (removeGone(m_deviceList, [](const WqMedia& card) { return card.GetMedia(); })) post(kKivRemoveNotification);
    if (removeGone(m_adaptorList, [](const WqAdaptor& reader) { return reader.GetService(); }))
        post(kMolaDisConnectNotification);
}

// ---- Interest registrations ----

bool DeviceWatcher::registerInterest(int number, const platform::DeviceEntry& target, bool storage) {
    Port& p = port(number);
    if (!p.open) return false;
    const std::uint64_t id = m_nextInterestId++;
    auto notification = m_tree.notifyInterest(
        target, m_dispatcher, [this, number, id, storage](const platform::DeviceEntry& service, std::uint32_t message) {
            interestMessage(number, id, storage, service, message);
        });
    if (!notification) {
        // Only a missing or detached entry is refused: the platform's answer for a device gone.
        ModelLog::write(
            QString::asprintf("IOServiceAddInterestNotification() error = 0x%08x\n", platform::kReturnNoDevice));
        return false;
    }
    p.interests[id].notification = std::move(notification);
    return true;
}

void DeviceWatcher::interestMessage(int number, std::uint64_t interestId, bool storage,
                                    const platform::DeviceEntry& service, std::uint32_t message) {
    if (message != platform::kEntryMessageTerminated) return;
    if (storage) {
        RemoveDevice_Storage(service);
        RemoveNewJBODDevice(service);
    } else {
        RemoveDevice(service);
    }
    // The registration has had its last message. The observers of the posts above may have
    // closed the port (and freed it) meanwhile; the entry is taken out before it is destroyed.
    Port& p = port(number);
    const auto it = p.interests.find(interestId);
    if (it == p.interests.end()) return;
    Interest done = std::move(it->second);
    p.interests.erase(it);
}

void DeviceWatcher::post(const char* name, const void* object) {
    m_center.post(QString::fromLatin1(name), object);
}
