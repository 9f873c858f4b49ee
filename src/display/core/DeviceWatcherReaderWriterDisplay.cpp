/*
 * Matches device tree entries against class and name rules and turns them into reader models, kept
 * in one list per kind. startWatcher subscribes to the kinds and feeds what is already there
 * through matchEntry; later arrivals reach matchEntry from a callback. An accepted arrival, or the
 * end of a watched entry, leads to requestStatusChange, which posts one rebuild request. KW500
 * halves first get a place in a chain or on a hub, and halves with the same root path and depth
 * share a model. The getters hand out plain pointers to models owned here, which end with the next
 * startWatcher.
 */
#include "display/core/DeviceWatcherReaderWriterDisplay.h"

#include "model/base/ModelLog.h"
#include "platform/KivControllerRecords.h"
#include "platform/UserClients.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

using platform::DeviceEntry;
using platform::EntryMatch;

namespace {

constexpr const char* kMediaNames[] = {"Tavo MOLA-KR41 Media", "Tavo MOLA-KR42 Media", "Tavo MOLA-KR43 Media",
                                       "Tavo MOLA-KW500 Media"};
// Compared as a prefix in matchEntry, while the names above must be equal to the entry's name.
constexpr char kQ88MediaName[] = "Tavo Kiv Media";
constexpr int kMaxDepth = 6;

// The cast to unsigned makes a negative code print as its 32-bit pattern: -1 gives ffffffff, 5
// gives 00000005.
QString hex8(int code) { return QStringLiteral("%1").arg(static_cast<std::uint32_t>(code), 8, 16, QLatin1Char('0')); }

// rfind with position 0 can only match at the very start, so the rest of the string is not
// searched.
bool startsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// Whether a model of the list has entry as its device already (an entry told twice, listed
// when the watch started and announced again, makes no second model).
template <class Model>
bool holds(const std::vector<std::unique_ptr<Model>>& list, const DeviceEntry& entry) {
    // device(1) is the key for the models that hold one device; dropModelOf finds them by the same
    // test.
    return std::any_of(list.begin(), list.end(), [&entry](const auto& m) { return m->device(1) == entry; });
}

} // namespace

DeviceWatcherReaderWriterDisplay::DeviceWatcherReaderWriterDisplay(platform::DeviceTree& tree,
                                                                   platform::Dispatcher& dispatcher,
                                                                   DisplayServices& services)
    : m_tree(tree), m_dispatcher(dispatcher), m_services(services), m_alive(std::make_shared<bool>(true)) {}

// The flag falls before the subscriptions go. A task already posted to the dispatcher can outlive
// both, and it tests the flag through a weak pointer before it touches this object.
DeviceWatcherReaderWriterDisplay::~DeviceWatcherReaderWriterDisplay() {
    *m_alive = false;
    stopWatcher();
}

// Ends the deliveries but keeps the models, so pointers from the getters stay valid until
// startWatcher clears the lists.
bool DeviceWatcherReaderWriterDisplay::stopWatcher() {
    m_subscriptions.clear();
    return true;
}

// Subscriptions go before the models they report on. Every pointer handed out earlier is dead
// after the clears, those to retired models included, so the caller must fetch new lists before
// using any reader again.
void DeviceWatcherReaderWriterDisplay::startWatcher() {
    stopWatcher();
    m_KR41Array.clear();
    m_KR42Array.clear();
    m_KR43Array.clear();
    m_KW500PairDic.clear();
    m_Q88Array.clear();
    m_retired.clear();

    // The kinds in the order they are started: the readers, then the card media.
    std::vector<EntryMatch> kinds = {EntryMatch::byClass(platform::kKivControllerServiceClass),
                                     EntryMatch::byClass("IOUserBlockStorageDevice"),
                                     EntryMatch::byName("MOLA-KW500"),
                                     EntryMatch::byName("MOLA-KR41"),
                                     EntryMatch::byName("MOLA-KR42"),
                                     EntryMatch::byName("MOLA-KR43")};
    for (const char* media : kMediaNames) kinds.push_back(EntryMatch::byName(media));
    kinds.push_back(EntryMatch::byName(kQ88MediaName));

    // Set for the whole loop, because a callback that runs during it would otherwise post a
    // rebuild of the list being built.
    m_starting = true;
    const std::weak_ptr<bool> alive = m_alive;
    for (const EntryMatch& kind : kinds) {
        std::vector<DeviceEntry> present;
        // Entries that exist already are put into present and matched below; the callback handles
        // those that come later.
        auto subscription = m_tree.notifyFirstMatch(
            kind, m_dispatcher,
            [this, alive](const DeviceEntry& e) {
                const auto a = alive.lock();
                // Only an accepted entry asks for a rebuild: a KR43 reader that already has its
                // model is turned down and causes none.
                if (a && *a && matchEntry(e)) requestStatusChange();
            },
            &present);
        // A failed kind is logged and skipped, and the others still start. The result is only a
        // null pointer, so the code in the log is a fixed one.
        if (!subscription) {
            ModelLog::write(QStringLiteral("IOServiceAddMatchingNotification() error = 0x%1\n")
                                .arg(hex8(platform::kReturnError)));
            continue;
        }
        m_subscriptions.push_back(std::move(subscription));
        for (const DeviceEntry& e : present) matchEntry(e);
    }
    m_starting = false;
}

void DeviceWatcherReaderWriterDisplay::requestStatusChange() {
    // What startWatcher finds is the list it is building: no rebuild for it.
    if (m_starting || m_pending) return;
    // Set until the posted task runs, so three removals in a row post once and raise m_posted by
    // one.
    m_pending = true;
    ++m_posted;
    const std::weak_ptr<bool> alive = m_alive;
    m_dispatcher.post([this, alive] {
        const auto a = alive.lock();
        if (!a || !*a) return;
        // Cleared before the callback, so that a change reported while the callback runs can post
        // a request of its own.
        m_pending = false;
        if (m_statusChanged) m_statusChanged();
    });
}

// Subscribes to the entry's messages. The end of the entry does not remove its model here; it only
// asks for a rebuild, and the next startWatcher builds the list without it. False tells matchEntry
// to take back the model it has just added.
bool DeviceWatcherReaderWriterDisplay::watch(const DeviceEntry& entry) {
    const std::weak_ptr<bool> alive = m_alive;
    auto subscription = m_tree.notifyInterest(entry, m_dispatcher, [this, alive](const DeviceEntry&, std::uint32_t message) {
        const auto a = alive.lock();
        if (a && *a && message == platform::kEntryMessageTerminated) requestStatusChange();
    });
    if (!subscription) {
        ModelLog::write(QStringLiteral("IOServiceAddInterestNotification() error = 0x%1\n").arg(hex8(platform::kReturnNoDevice)));
        return false;
    }
    // Kept together with the subscriptions by kind, so one clear in stopWatcher ends them all.
    m_subscriptions.push_back(std::move(subscription));
    return true;
}

// Undoes an addition whose watch failed. The model can be freed at once instead of being retired,
// since it was added in the same matchEntry call and no getter has handed it out yet.
template <class Model>
void DeviceWatcherReaderWriterDisplay::dropModelOf(std::vector<std::unique_ptr<Model>>& list, const DeviceEntry& e) {
    const auto it = std::find_if(list.begin(), list.end(), [&e](const auto& m) { return m->device(1) == e; });
    if (it != list.end()) list.erase(it);
}

// The rules do not exclude one another: each is tried, and one success is enough for true. A model
// is added first and withdrawn if its entry cannot be watched, because a reader whose removal goes
// unnoticed would stay in the list.
bool DeviceWatcherReaderWriterDisplay::matchEntry(const DeviceEntry& entry) {
    bool accepted = false;
    std::string name;
    // Without a name only the rules by name are skipped; the two Q88 rules at the end still run.
    if (const int rc = m_tree.name(entry, name); rc != platform::kReturnSuccess) {
        ModelLog::write(QStringLiteral("IORegistryEntryGetName() error = 0x%1\n").arg(hex8(rc)));
    } else {
        // 2, 3: card media.
        if (std::any_of(std::begin(kMediaNames), std::end(kMediaNames), [&name](const char* m) { return name == m; })) {
            // Card media get no model. Watching them is enough for a card's arrival or removal to
            // rebuild the list.
            if (watch(entry)) accepted = true;
        }
        if (startsWith(name, kQ88MediaName) && Q88Model::isKivQ88Media(m_tree, entry)) {
            if (watch(entry)) accepted = true;
        }
        // 4: a KW500 half.
        if (startsWith(name, "MOLA-KW500") && !isLegacyRoot(entry) && getKW500(entry)) {
            if (watch(entry))
                accepted = true;
            else
                deleteKW500WithDevice(entry);
        }
        // 5, 6: the one-slot USB readers.
        const struct {
            const char* prefix;
            ReaderKind kind;
            // The three kinds share one model class and differ in the kind passed to it and in the
            // list that owns them.
            std::vector<std::unique_ptr<KR43Model>>* list;
        } readers[] = {{"MOLA-KR43", ReaderKind::KR43, &m_KR43Array},
                       {"MOLA-KR42", ReaderKind::KR42, &m_KR42Array},
                       {"MOLA-KR41", ReaderKind::KR41, &m_KR41Array}};
        for (const auto& r : readers) {
            // The duplicate test comes before a model is made, so an entry has at most one model
            // in its list.
            if (!startsWith(name, r.prefix) || isLegacyRoot(entry) || holds(*r.list, entry)) continue;
            auto model = std::make_unique<KR43Model>(r.kind, m_services);
            model->setDeviceID(entry);
            r.list->push_back(std::move(model));
            if (watch(entry))
                accepted = true;
            else
                dropModelOf(*r.list, entry);
        }
    }
    // 7, 8: the Q88 by its controller, or by the driver extension's card.
    if (Q88Model::IsQ88Device(m_tree, entry) && !holds(m_Q88Array, entry)) {
        auto model = std::make_unique<Q88Model>(m_services);
        model->setDeviceID(entry);
        m_Q88Array.push_back(std::move(model));
        if (watch(entry))
            accepted = true;
        else
            dropModelOf(m_Q88Array, entry);
    }
    // Both Q88 rules fill the same array, so an entry taken by the rule above is held by now and
    // gets no second model.
    if (Q88ModelDK::IsQ88Device(m_tree, entry) && !holds(m_Q88Array, entry)) {
        auto model = std::make_unique<Q88ModelDK>(m_services);
        model->setDeviceID(entry);
        m_Q88Array.push_back(std::move(model));
        if (watch(entry))
            accepted = true;
        else
            dropModelOf(m_Q88Array, entry);
    }
    return accepted;
}

// Climbs from the parent to the root, where a null entry ends the loop. The service itself is not
// tested.
bool DeviceWatcherReaderWriterDisplay::isLegacyRoot(const DeviceEntry& service) const {
    for (DeviceEntry e = m_tree.parent(service); e; e = m_tree.parent(e))
        if (m_tree.conformsTo(e, "AppleUSBLegacyRoot")) return true;
    return false;
}

std::optional<DeviceWatcherReaderWriterDisplay::KW500Place>
DeviceWatcherReaderWriterDisplay::placeOnThunderbolt(const DeviceEntry& device) const {
    // The way to a place: up from the device to its PCI bridge, from there to the GUID of the
    // tunnel's end, across to the Thunderbolt switch with that UID, then up to the switch at depth
    // 1. A step that finds nothing returns no place, and getKW500 then tries USB.
    const DeviceEntry parent = m_tree.parent(device);
    std::string parentName;
    if (const int rc = m_tree.name(parent, parentName); rc != platform::kReturnSuccess) {
        ModelLog::write(QStringLiteral("IORegistryEntryGetName() failure (0x%1)").arg(hex8(rc)));
        return std::nullopt;
    }
    if (parentName == "AppleUSBEHCI") return std::nullopt;
    DeviceEntry bridge;
    // Takes the nearest bridge, as the loop stops once one is set. An ancestor whose name cannot
    // be read is passed over.
    for (DeviceEntry e = parent; e && !bridge; e = m_tree.parent(e)) {
        std::string n;
        if (m_tree.name(e, n) == platform::kReturnSuccess && n == "pci-bridge") bridge = e;
    }
    if (!bridge) return std::nullopt;
    const auto index = m_tree.property(bridge, "IOChildIndex");
    // Index 0 is a valid bus number, so a missing or non-numeric index becomes -1 to be told apart
    // from it.
    const std::int64_t busNumber = index && index->asSigned() ? *index->asSigned() : -1;
    if (busNumber < 0) return std::nullopt;
    const auto guidValue = m_tree.property(m_tree.parent(m_tree.parent(bridge)), "Tunnel Endpoint GUID");
    const auto* guidBytes = guidValue ? guidValue->asBytes() : nullptr;
    // The size is checked first because the copy below reads exactly 8 bytes.
    if (!guidBytes || guidBytes->size() != 8) return std::nullopt;
    std::uint64_t guid = 0;
    std::memcpy(&guid, guidBytes->data(), 8);
    if (guid == 0) return std::nullopt;

    std::vector<DeviceEntry> switches;
    if (m_tree.matching(EntryMatch::byClass("IOThunderboltSwitch"), switches) != platform::kReturnSuccess)
        return std::nullopt;
    DeviceEntry reader;
    for (const DeviceEntry& s : switches) {
        const auto model = m_tree.property(s, "Device Model Name");
        const auto uid = m_tree.property(s, "UID");
        // The UID is an optional value: an empty one does not equal the GUID, so a switch without
        // a numeric UID is passed over.
        if (model && model->asString() && *model->asString() == "MOLA-KW500" && uid && uid->asUnsigned() == guid) {
            reader = s;
            break;
        }
    }
    if (!reader) return std::nullopt;
    const auto depthValue = m_tree.property(reader, "Depth");
    if (!depthValue || !depthValue->asUnsigned()) return std::nullopt;
    const auto depth = *depthValue->asUnsigned();
    // Starts at the reader itself, so a reader at depth 1 is its own root. One at depth 3 climbs
    // past depth 2 to depth 1, which gives all readers of a chain the same path and so the same
    // key in the pair map.
    for (DeviceEntry e = reader; e; e = m_tree.parent(e)) {
        if (!m_tree.conformsTo(e, "IOThunderboltSwitch")) continue;
        const auto d = m_tree.property(e, "Depth");
        if (!d || d->asUnsigned() != 1U) continue;
        std::string path;
        if (const int rc = m_tree.path(e, path); rc != platform::kReturnSuccess) {
            ModelLog::write(QStringLiteral("IORegistryEntryGetPath() error 0x%1").arg(hex8(rc)));
            return std::nullopt;
        }
        // The depth is capped before it is narrowed to int. The cap of 1000 is far above
        // kMaxDepth, so a capped reader is not listed, just as it would not be with its real
        // depth.
        return KW500Place{static_cast<int>(busNumber), path, static_cast<int>(std::min<std::uint64_t>(depth, 1000)), false};
    }
    return std::nullopt;
}

std::optional<DeviceWatcherReaderWriterDisplay::KW500Place>
DeviceWatcherReaderWriterDisplay::placeOnUsb(const DeviceEntry& device) const {
    std::vector<DeviceEntry> children;
    m_tree.children(device, children);
    // A device with a hub directly below it gets no place.
    for (const DeviceEntry& c : children)
        if (m_tree.conformsTo(c, "AppleUSBHub")) return std::nullopt;
    const auto location = m_tree.property(device, "locationID");
    // A missing location counts as 0. Its text has no digit other than zero, so the loop below
    // ends without a place.
    const std::uint64_t value = location && location->asUnsigned() ? *location->asUnsigned() : 0;
    char text[32];
    // The mask and the width give exactly eight digits, so the indexes 2 to 7 used below exist.
    std::snprintf(text, sizeof text, "%08llx", static_cast<unsigned long long>(value & 0xFFFFFFFFULL));
    // The top byte is the bus; each later digit one port of the path, the hub's own last.
    for (int i = 7; i >= 2; --i) {
        if (text[i] == '0') continue;
        // The port's digit is hexadecimal: ports 10 to 15 are a to f.
        const int bus = static_cast<int>(std::strtol(std::string(1, text[i]).c_str(), nullptr, 16));
        text[i] = '0';
        return KW500Place{bus, text, 0, true};
    }
    return std::nullopt;
}

// Thunderbolt is tried first and USB only when it gives no place. With neither, nothing is stored
// and the entry is not accepted.
bool DeviceWatcherReaderWriterDisplay::getKW500(const DeviceEntry& device) {
    auto place = placeOnThunderbolt(device);
    if (!place) place = placeOnUsb(device);
    if (!place) return false;
    setKW500(device, *place);
    return true;
}

void DeviceWatcherReaderWriterDisplay::setKW500(const DeviceEntry& device, const KW500Place& place) {
    // The first half of a chain or hub creates its empty list here.
    auto& models = m_KW500PairDic[place.rootPath];
    for (auto& m : models) {
        // A second half with the same root and depth joins the model of the first. USB places have
        // depth 0, so one hub has one model.
        if (m->thunderboltDepth() == place.depth) {
            m->setDeviceID(device, place.busNumber, place.usb);
            return;
        }
    }
    auto model = std::make_unique<KW500Model>(m_services);
    model->setDeviceID(device, place.busNumber, place.usb);
    model->setThunderboltDepth(place.depth);
    models.push_back(std::move(model));
}

// Takes the whole chain of the device out of the map, not just the one reader. The models move to
// m_retired instead of being freed, since pointers to them may have been handed out.
void DeviceWatcherReaderWriterDisplay::deleteKW500WithDevice(const DeviceEntry& device) {
    for (auto it = m_KW500PairDic.begin(); it != m_KW500PairDic.end(); ++it) {
        for (const auto& m : it->second) {
            if (m->device(1) == device || m->device(2) == device) {
                for (auto& retired : it->second) m_retired.push_back(std::move(retired));
                m_KW500PairDic.erase(it);
                // The erase has ended both iterators, so the loops must not go on.
                return;
            }
        }
    }
}

// Writes the chain values into the models although the method is const, so they are as fresh as
// the last call.
std::vector<AdaptorModel*> DeviceWatcherReaderWriterDisplay::KW500Devices() const {
    std::vector<AdaptorModel*> out;
    for (const auto& [root, models] : m_KW500PairDic) {
        const int n = static_cast<int>(models.size());
        int k = 0;
        for (int depth = kMaxDepth; depth >= 0; --depth) {
            for (const auto& m : models) {
                if (m->thunderboltDepth() != depth) continue;
                ++k;
                if (depth >= 1) {
                    m->setCascadeCount(n);
                    // For three readers at depths 3, 2 and 1, k runs 1, 2, 3 and the numbers are
                    // 3, 2, 1: the reader at depth 1 gets number 1.
                    m->setCascadeNumber(n - k + 1);
                }
                out.push_back(m.get());
            }
        }
    }
    return out;
}

namespace {
// Keeps the order in which the models were added; ownership stays with the list.
template <class Model>
std::vector<AdaptorModel*> pointers(const std::vector<std::unique_ptr<Model>>& list) {
    std::vector<AdaptorModel*> out;
    for (const auto& m : list) out.push_back(m.get());
    return out;
}
} // namespace

std::vector<AdaptorModel*> DeviceWatcherReaderWriterDisplay::Q88Devices() const { return pointers(m_Q88Array); }
std::vector<AdaptorModel*> DeviceWatcherReaderWriterDisplay::KR43Devices() const { return pointers(m_KR43Array); }
std::vector<AdaptorModel*> DeviceWatcherReaderWriterDisplay::KR42Devices() const { return pointers(m_KR42Array); }
std::vector<AdaptorModel*> DeviceWatcherReaderWriterDisplay::KR41Devices() const { return pointers(m_KR41Array); }
