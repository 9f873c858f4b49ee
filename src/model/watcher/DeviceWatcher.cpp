#include "model/watcher/DeviceWatcher.h"

#include "model/alerts/AppAlert.h"
#include "model/dispatch/MainThreadDelegate.h"
#include "model/base/ModelLog.h"
#include "model/base/Strings.h"

#include "platform/Machine.h"

#include <algorithm>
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
void criticalAlert(const char* key) {
    const auto alert = AppAlert::alertWithMessageText(Strings::localized(QString::fromLatin1(key)), std::nullopt,
                                                      std::nullopt, std::nullopt, QString());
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
    std::unique_ptr<platform::Notification> firstMatch;  // null while open after a failed start
    std::map<std::uint64_t, Interest> interests;         // by registration id
};

DeviceWatcher::DeviceWatcher(platform::DeviceTree& tree, platform::Dispatcher& dispatcher, DeviceClasses classes,
                             NotificationCenter& center)
    : m_tree(tree), m_dispatcher(dispatcher), m_classes(std::move(classes)), m_center(center) {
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
    const platform::EntryMatch match = portMatch(number);
    std::vector<platform::DeviceEntry> present;
    p.firstMatch = m_tree.notifyFirstMatch(
        match, m_dispatcher, [this](const platform::DeviceEntry& entry) { DeviceMatchProcess({entry}); }, &present);
    if (!p.firstMatch) {
        // The subscription gives no code; the matching query fails with the same one.
        std::vector<platform::DeviceEntry> ignored;
        int rc = m_tree.matching(match, ignored);
        if (rc == platform::kReturnSuccess) rc = platform::kReturnError;
        ModelLog::write(QString::asprintf("IOServiceAddMatchingNotification() error = 0x%08x\n", rc));
        return false;
    }
    DeviceMatchProcess(present);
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

void DeviceWatcher::DeviceMatchProcess(const std::vector<platform::DeviceEntry>& entries) {
    // Alerts of the pass are shown once it is over: a modal alert runs the event loop, which
    // would deliver the tree's next notifications into the middle of this pass.
    DeferredAlerts deferred;
    m_warnedNoUDFDriver = false;
    for (const platform::DeviceEntry& entry : entries) {
        // An entry gone before its pass ran has been terminated already: an object made of it
        // could never register for its termination and would stay listed for good.
        if (!m_tree.attached(entry)) continue;
        std::string name;
        const int rc = m_tree.name(entry, name);
        if (rc != platform::kReturnSuccess) {
            ModelLog::write(QString::asprintf("IORegistryEntryGetName() error = 0x%08x\n", rc));
            storageTest(entry);
            continue;
        }
        if (nameMatches(name, kPciControllerName)) {
            criticalAlert("MESSAGE_CAUTION_KIV_UPDATE_SHOW");
            continue;
        }
        if (nameMatches(name, kDextCardName)) {
            const auto card = m_classes.createExpressDK ? m_classes.createExpressDK(entry) : nullptr;
            if (card && card->isKivDevice()) {
                card->checkStandardUDF();
                AddDevice(card, kPortKivExpressDK);
            }
        }
        struct ReaderCard {
            std::string_view mediaName;
            ReaderModelClasses& classes;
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
            const auto card = r.classes.createCard ? r.classes.createCard(entry) : nullptr;
            AddDevicePreprocessor(card, r.mediaPort, r.adapterPort);
        }
        if (claimed) continue;
        storageTest(entry);
    }
}

void DeviceWatcher::AddDevicePreprocessor(const std::shared_ptr<WqMedia>& card, int mediaPort, int adapterPort) {
    if (!card) return;
    bool accepted = false;
    if (!m_warnedNoUDFDriver && !card->IsExtensionLoaded()) {
        criticalAlert("MESSAGE_ERROR_DRIVER");
        m_warnedNoUDFDriver = true;
    } else if (!card->isValidUDFDriver()) {
        criticalAlert("MESSAGE_CAUTION_UPDATE");
    } else {
        accepted = card->isKivDevice();
    }

    ReaderModelClasses* classes = nullptr;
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
    const auto reader = classes->createReader ? classes->createReader(service) : nullptr;
    if (!reader) return;
    const bool firmwareTooOld = classes->firmwareTooOld && classes->firmwareTooOld(*reader);

    if (reader->IsExtensionLoaded() && reader->IsMediaInserted()) {
        if (accepted && !firmwareTooOld) {
            AddDevice(card, mediaPort);
            card->checkStandardUDF();
        }
        const auto listed = getExistAdaptor(service);
        AddDevice(listed ? listed : reader, adapterPort);
    } else if (!m_warnedNoUDFDriver && !reader->IsExtensionLoaded()) {
        criticalAlert("MESSAGE_ERROR_DRIVER");
        m_warnedNoUDFDriver = true;
    }
}

// ---- Listing and removal ----

bool DeviceWatcher::AddDevice(const std::shared_ptr<WqMedia>& card, int number) {
    if (!card || !isCardPort(number)) return false;
    m_deviceList.push_back(card);
    if (!port(number).open) return false;
    if (!registerInterest(number, card->GetMedia(), false)) return false;
    post(kKivInsertNotification, card.get());
    return true;
}

bool DeviceWatcher::AddDevice(const std::shared_ptr<WqAdaptor>& reader, int number) {
    if (!reader || !isReaderPort(number)) return false;
    const platform::DeviceEntry target = reader->GetService();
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
