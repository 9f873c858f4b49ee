/*
 * Builds a reader's displayed state from the device tree and carries out the eject of its card. A
 * setDeviceID call settles the identification first, then the stored name that is looked up by it,
 * then the slot's medium and BSD name. Volume name and path arrive later through applyVolume,
 * after lookVolume, which like readCardKey is static and touches no model, so it can run
 * elsewhere. An eject goes from ejectMedia1 or ejectMedia2 through stop and unmountAndEject to
 * finishStop, which either empties the slot or raises an alert. The subclasses change which column
 * shows the card, how the reader is identified and how the card leaves.
 */
#include "display/core/AdaptorModel.h"

#include "display/core/AdapterNameStore.h"

#include "model/base/ModelLog.h"
#include "model/watcher/WatcherWorker.h"
#include "platform/Clock.h"
#include "platform/Dispatcher.h"
#include "platform/DiskNaming.h"
#include "platform/KivControllerRecords.h"
#include "platform/UserClients.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

using platform::DeviceEntry;
using platform::DeviceTree;

namespace {

// Slept after each failed attempt, the last one included: 30 attempts add up to 3 seconds of
// pauses for one operation, besides the time the attempts take themselves.
constexpr auto kUnmountPause = std::chrono::milliseconds(100);
constexpr std::size_t kMaxPartitions = 10;
constexpr std::uint32_t kQ88VendorId = 35;
constexpr std::uint32_t kQ88ModelId = 6;

// Empty both when the property is missing and when it is not a string, so callers need only one
// test.
QString textProperty(const DeviceTree& tree, const DeviceEntry& e, const char* key) {
    const auto v = tree.property(e, key);
    const std::string* s = v ? v->asString() : nullptr;
    return s ? QString::fromStdString(*s) : QString();
}

// A bytes property of exactly N bytes read as a host-order number.
template <typename T>
std::optional<T> bytesNumber(const std::optional<platform::PropertyValue>& v) {
    const auto* bytes = v ? v->asBytes() : nullptr;
    // The size must match exactly: a 4-byte property asked for as a 64-bit number gives nothing,
    // not a half-filled value. Callers can thus tell a missing number from a stored 0.
    if (!bytes || bytes->size() != sizeof(T)) return std::nullopt;
    T out;
    // Copied bytewise because the property's bytes need not be aligned for T.
    std::memcpy(&out, bytes->data(), sizeof(T));
    return out;
}

// With recursive the search goes on up through the parents; without it only the entry's own
// properties count.
std::optional<platform::PropertyValue> readProperty(const DeviceTree& tree, const DeviceEntry& e, const char* key,
                                                    bool recursive) {
    return recursive ? tree.searchProperty(e, key, DeviceTree::Search::Parents) : tree.property(e, key);
}

// The first entry below device named name; none when nothing is or the walk fails (logged).
DeviceEntry mediaNamed(DeviceTree& tree, const DeviceEntry& device, const std::string& name) {
    std::vector<DeviceEntry> below;
    if (const int rc = tree.descendants(device, below); rc != platform::kReturnSuccess) {
        ModelLog::write(QStringLiteral("IORegistryEntryGetChildIterator() error = 0x%1\n")
                            .arg(static_cast<std::uint32_t>(rc), 8, 16, QLatin1Char('0')));
        return {};
    }
    for (const DeviceEntry& e : below) {
        std::string n;
        // An entry whose name cannot be read is passed over and does not end the search.
        if (tree.name(e, n) == platform::kReturnSuccess && n == name) return e;
    }
    return {};
}

// Up to AdaptorModel::kUnmountAttempts of one whole-disk operation, 100 ms apart; a disk that
// went is not tried again.
template <typename Attempt>
bool retryOnDisk(VolumePort& volumes, const QString& bsdName, const std::atomic<bool>* stopping, Attempt attempt) {
    // Validity and stopping are looked at only after a failed attempt, so the operation is tried
    // at least once, even for a disk already gone or a program already closing.
    for (int n = 0; n < AdaptorModel::kUnmountAttempts; ++n) {
        if (attempt()) return true;
        if (!volumes.isValid(bsdName) || (stopping && stopping->load())) return false;
        platform::clock().sleepFor(kUnmountPause);
    }
    return false;
}

} // namespace

// ---- AdaptorModel ----

AdaptorModel::AdaptorModel(ReaderKind kind, DisplayServices& services)
    : m_kind(kind), m_services(services), m_name(readerTypeName(kind)) {}

// The end of m_alive is what tells an eject outcome still on its way that its model is gone.
AdaptorModel::~AdaptorModel() = default;

// The name doubles as the switch for the eject button: a card without a volume name cannot be
// ejected from this column.
void AdaptorModel::setVolumeName1(const QString& name) {
    m_slot[0].volumeName = name;
    m_ejectable1 = !name.isEmpty();
}

void AdaptorModel::setVolumeName2(const QString& name) {
    m_slot[1].volumeName = name;
    m_ejectable2 = !name.isEmpty();
}

// Made from the BSD name and not from bsdPath, which applyVolume may have moved to a partition; an
// eject therefore addresses the whole disk.
QString AdaptorModel::deviceFilePath(int slot) const {
    const QString& bsd = bsdName(slot);
    return bsd.isEmpty() ? QString() : QStringLiteral("/dev/") + bsd;
}

void AdaptorModel::setIdentificationId(const DeviceEntry& device) {
    if (!m_services.tree) return;
    const QString id = usbIdentification(m_name, textProperty(*m_services.tree, device, "USB Serial Number"));
    // An empty result keeps the identification found before.
    if (!id.isEmpty()) m_identificationId = id;
}

// Needs m_identificationId, so it must follow setIdentificationId. Without a stored name the
// current one stays.
void AdaptorModel::readAdapterName() {
    if (m_identificationId.isEmpty() || !m_services.names) return;
    const QString name = m_services.names->readAdapterName(m_identificationId);
    if (!name.isEmpty()) m_adaptorName = name;
}

DeviceEntry AdaptorModel::findMedia(const DeviceEntry& device) const {
    if (!m_services.tree || !device) return {};
    return mediaNamed(*m_services.tree, device, "Tavo MOLA-" + m_name.toStdString() + " Media");
}

// A label wins over the mount point. A volume without a label mounted at "/Volumes/CARD/" loses
// the trailing slash and gives "CARD"; one mounted at "/" gives an empty name.
QString AdaptorModel::volumeNameOf(const platform::DiskDescription& d) {
    if (d.volumeName && !d.volumeName->empty()) return QString::fromStdString(*d.volumeName);
    if (!d.volumePath) return {};
    QString path = QString::fromStdString(*d.volumePath);
    while (path.endsWith(QLatin1Char('/'))) path.chop(1);
    return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
}

// Exact, case-sensitive comparison: content other than these three strings counts as a volume,
// while absent content is -1, which lookVolume passes over just like a 0.
int AdaptorModel::isPartitionTableVolume(const platform::DiskDescription& d) {
    if (!d.mediaContent) return -1;
    const std::string& c = *d.mediaContent;
    if (c == "C12A7328-F81F-11D2-BA4B-00A0C93EC93B" || c == "E3C9E316-0B5C-4DB8-817D-F92DF00215AE" ||
        c == "Apple_partition_map")
        return 0;
    return 1;
}

void AdaptorModel::setBSDNameAndVolumeName(const DeviceEntry& medium, int slot) {
    if (!m_services.tree) return;
    const QString bsd = textProperty(*m_services.tree, medium, "BSD Name");
    // Without a BSD name the medium is not recorded either, so a slot's medium and BSD name are
    // set together.
    if (bsd.isEmpty()) return;
    Slot& s = m_slot[index(slot)];
    s.medium = medium;
    s.bsdName = bsd;
    // Starts as the whole disk; applyVolume replaces it with the path the look ended on.
    s.bsdPath = QStringLiteral("/dev/") + bsd;
}

// A name on the whole disk ends the look at once. Otherwise, if partition 1 is a system partition
// and partition 2 a volume, path moves to partition 1, then to partition 2, whose name is taken
// and ends the loop. That volume may still be unnamed: name is then empty, and mountPending tells
// whether another look is worthwhile.
AdaptorModel::VolumeLook AdaptorModel::lookVolume(VolumePort& volumes, const QString& bsd) {
    VolumeLook out;
    // A volume still to be mounted is worth the wait; a disk without any file system is not.
    const auto look = [&](const QString& node) -> std::optional<platform::DiskDescription> {
        auto d = volumes.describe(node);
        if (d && d->volumeKind && !d->volumePath && (!d->volumeName || d->volumeName->empty()))
            out.mountPending = true;
        return d;
    };
    out.path = QStringLiteral("/dev/") + bsd;
    if (const auto whole = look(bsd)) out.name = volumeNameOf(*whole);
    if (!out.name.isEmpty()) return out;
    for (std::size_t j = 1; j <= kMaxPartitions; ++j) {
        const QString part = QString::fromStdString(platform::partitionName(bsd.toStdString(), j));
        const auto d = look(part);
        // Gaps in the numbering are allowed: a partition without a description is skipped and
        // leaves path as it was.
        if (!d) continue;
        out.path = QStringLiteral("/dev/") + part;
        if (isPartitionTableVolume(*d) == 1) {
            out.name = volumeNameOf(*d);
            break;
        }
    }
    return out;
}

// Takes the worker's result, which can arrive after the card was ejected; the empty BSD name left
// by forgetCard marks that case. An empty name still updates the path but leaves the shown volume
// name and the eject button alone.
void AdaptorModel::applyVolume(int slot, const QString& name, const QString& path) {
    Slot& s = m_slot[index(slot)];
    if (s.bsdName.isEmpty()) return;  // forgotten meanwhile (ejected)
    s.bsdPath = path;
    if (name.isEmpty()) return;
    // Goes through the virtual setters because the subclasses decide there which eject button
    // follows the volume.
    if (slot == 2)
        setVolumeName2(name);
    else
        setVolumeName1(name);
}

// Only a failed MODE SENSE prevents a key. A media-information read that fails leaves its block
// zeroed, and the key is made from what did come.
QString AdaptorModel::readCardKey(CardCommandPort& commands, ReaderKind kind, const QString& bsd) {
    if (bsd.isEmpty()) return {};
    std::vector<std::uint8_t> reply;
    if (!commands.send(kind, bsd, CardCommand::ModeSense, reply)) return {};
    CardCommandMedia::ModeHeader header{};
    CardCommandMedia::PageBytes page{};
    // Stops at the shorter of the two sides, so a short reply leaves the rest of out at zero. The
    // first reply is split this way: header from byte 0, page from kModeHeaderBytes on.
    const auto copy = [&reply](std::size_t from, auto& out) {
        for (std::size_t i = 0; i < out.size() && from + i < reply.size(); ++i) out[i] = reply[from + i];
    };
    copy(0, header);
    copy(CardCommandMedia::kModeHeaderBytes, page);
    CardCommandMedia::InfoBytes info{};
    CardCommandMedia::InfoBytes extra{};
    if (commands.send(kind, bsd, CardCommand::MediaInfo, reply)) copy(0, info);
    if (commands.send(kind, bsd, CardCommand::MediaInfoExtra, reply)) copy(0, extra);
    return cardKey(kind, header, page, info, extra);
}

// Clears what belongs to the card but keeps the slot's device, since the reader itself is still
// connected. Emptying the volume name through the virtual setter also turns off the matching eject
// button.
void AdaptorModel::forgetCard(int slot) {
    Slot& s = m_slot[index(slot)];
    s.medium = {};
    s.bsdName.clear();
    s.bsdPath.clear();
    s.serialNumber.clear();
    s.mediaName.clear();
    if (slot == 2)
        setVolumeName2(QString());
    else
        setVolumeName1(QString());
}

void AdaptorModel::takeSlot(const DeviceEntry& device, int slot) {
    // Stored even when null, which empties the slot's device; the medium is looked for only below
    // a real one.
    m_slot[index(slot)].device = device;
    if (!device) return;
    if (const DeviceEntry medium = findMedia(device)) setBSDNameAndVolumeName(medium, slot);
}

// Without a name store nothing conflicts, whereas updateCoreData reports failure in the same case.
bool AdaptorModel::isExistAdaptorName(const QString& name, const QStringList& ignore) {
    return m_services.names && m_services.names->isExistAdaptorName(name, m_identificationId, ignore);
}

bool AdaptorModel::updateCoreData(const QString& name) {
    return m_services.names && m_services.names->updateCoreData(m_identificationId, name);
}

void AdaptorModel::ejectMedia1() { stop(1); }
void AdaptorModel::ejectMedia2() { stop(2); }

// The eject is tried only once the unmount has succeeded. A disk that disappears during the
// unmount retries also ends as "CR1-5". START STOP UNIT is sent a single time, and a missing
// command port counts as a refusal.
const char* AdaptorModel::unmountAndEject(VolumePort& volumes, CardCommandPort* commands, ReaderKind kind,
                                          const QString& bsd, bool wholeDiskEject, const std::atomic<bool>* stopping) {
    if (!retryOnDisk(volumes, bsd, stopping, [&] { return volumes.unmountWhole(bsd); })) return "CR1-5";
    const bool ejected = wholeDiskEject ? retryOnDisk(volumes, bsd, stopping, [&] { return volumes.ejectWhole(bsd); })
                                        : commands && commands->startStopEject(kind, bsd);
    return ejected ? nullptr : "EjectRefused";
}

// Has three ways out: no node, where a reload takes the place of the eject; no worker or window
// thread, where everything runs right here; and the normal one, where the worker ejects and posts
// the outcome back. In each of them `then` runs last, except when the program is closing or the
// model is gone.
void AdaptorModel::stop(int slot, std::function<void()> then) {
    if (m_ejecting[index(slot)]) return;  // a second click while the first eject runs
    const QString path = deviceFilePath(slot);
    if (path.isEmpty() || !m_services.volumes || !m_services.volumes->nodeExists(path)) {
        if (m_services.reload) m_services.reload();
        if (then) then();
        return;
    }
    // The ports and values the worker uses are taken here: it never reads the model.
    VolumePort* volumes = m_services.volumes;
    CardCommandPort* commands = m_services.commands;
    const ReaderKind kind = m_kind;
    const QString bsd = bsdName(slot);
    const bool wholeDisk = ejectsWholeDisk();
    platform::Dispatcher* windowThread = m_services.windowThread;
    if (!m_services.ejectWorker || !windowThread) {
        finishStop(slot, path, unmountAndEject(*volumes, commands, kind, bsd, wholeDisk, nullptr));
        if (then) then();
        return;
    }
    // Set before the post, so that neither a second click nor the redraw below can see the slot as
    // idle.
    m_ejecting[index(slot)] = true;
    if (m_services.redraw) m_services.redraw();
    // The worker only passes `this` along; it is first used on the window's thread after the
    // m_alive check. That holds as long as models are destroyed on that same thread.
    m_services.ejectWorker->post([this, alive = std::weak_ptr<char>(m_alive), windowThread, volumes, commands, kind,
                                  bsd, wholeDisk, slot, path, then = std::move(then)](const std::atomic<bool>& stopping) {
        const char* refusal = unmountAndEject(*volumes, commands, kind, bsd, wholeDisk, &stopping);
        if (stopping.load()) return;  // the program is closing
        windowThread->post([this, alive, slot, path, refusal, then] {
            if (!alive.lock()) return;  // the list was rebuilt meanwhile: this model is gone
            m_ejecting[index(slot)] = false;
            if (m_services.redraw) m_services.redraw();
            finishStop(slot, path, refusal);
            if (then) then();
        });
    });
}

void AdaptorModel::finishStop(int slot, const QString& path, const char* refusal) {
    if (!refusal) {
        // Copied before forgetCard clears the slot, because `ejected` needs the medium that was
        // there.
        const DeviceEntry gone = medium(slot);
        forgetCard(slot);
        if (m_services.ejected) m_services.ejected(gone);
        return;
    }
    ModelLog::write(QStringLiteral("The card in %1 could not be ejected").arg(path));
    if (m_services.alert) m_services.alert(QString::fromLatin1(refusal));
}

// ---- KR43Model ----

void KR43Model::setDeviceID(const DeviceEntry& device) {
    // A null device keeps identification and name, while takeSlot still clears the slot's device.
    if (device) {
        setIdentificationId(device);
        readAdapterName();
    }
    takeSlot(device, 1);
}

// The card sits in slot 1 but its button is the second one, so m_ejectable2 follows the name and
// m_ejectable1 stays false.
void KR43Model::setVolumeName1(const QString& name) {
    m_slot[0].volumeName = name;
    m_ejectable2 = !name.isEmpty();
}

// Leaves m_ejectable2 alone; setting it here would overwrite what slot 1's volume decided.
void KR43Model::setVolumeName2(const QString& name) { m_slot[1].volumeName = name; }

void KR43Model::ejectMedia2() { stop(1); }

// ---- KW500Model ----

KW500Model::KW500Model(DisplayServices& services) : AdaptorModel(ReaderKind::KW500, services) { m_hidden = false; }

// The parity rule flips with the connection: USB bus 3 gives slot 2 and USB bus 4 slot 1, while
// off USB bus 4 gives slot 2 and bus 3 slot 1.
int KW500Model::slotFor(int busNumber, bool usb) {
    const bool odd = busNumber % 2 != 0;
    return (usb && odd) || (!usb && !odd) ? 2 : 1;
}

// Called once for each of the two devices. Only the slot-2 device sets identification and name, so
// the order of the calls does not matter.
void KW500Model::setDeviceID(const DeviceEntry& device, int busNumber, bool usb) {
    m_isUSBConnect = usb;
    const int slot = slotFor(busNumber, usb);
    if (slot == 2 && device) {
        setIdentificationId(device);
        readAdapterName();
    }
    takeSlot(device, slot);
}

// ---- Q88Model ----

void Q88Model::setDeviceID(const DeviceEntry& device) {
    if (device) {
        setIdentificationId(device);
        readAdapterName();
    }
    // One look: a medium that appears later is an arrival the watcher rebuilds the list for.
    takeSlot(device, 1);
}

// Uses the endpoint GUID in place of the USB serial number; as in the base class, an empty result
// keeps the earlier identification.
void Q88Model::setIdentificationId(const DeviceEntry& device) {
    if (!m_services.tree) return;
    const QString id = guidIdentification(m_name, GetEndpointGUID(*m_services.tree, device));
    if (!id.isEmpty()) m_identificationId = id;
}

DeviceEntry Q88Model::findMedia(const DeviceEntry& device) const {
    if (!m_services.tree || !device) return {};
    return mediaNamed(*m_services.tree, device, "Tavo Kiv Media");
}

void Q88Model::setVolumeName1(const QString& name) {
    m_slot[0].volumeName = name;
    m_ejectable2 = !name.isEmpty();
}

void Q88Model::setVolumeName2(const QString& name) { m_slot[1].volumeName = name; }

// The notification follows a refusal and a missing node as well as a successful eject.
void Q88Model::ejectMedia2() {
    // The status change follows the eject's outcome.
    stop(1, [this] {
        if (m_services.statusChanged) m_services.statusChanged();
    });
}

void Q88Model::stop(int slot, std::function<void()> then) {
    // Tested here as well as in the base class, so that a click during a running eject writes no
    // log line. A missing node is only logged here; the base class then does the reload.
    if (ejecting(slot)) return;
    const QString path = deviceFilePath(slot);
    if (path.isEmpty() || !m_services.volumes || !m_services.volumes->nodeExists(path))
        ModelLog::write(QStringLiteral("%1 is not exist.").arg(path));
    AdaptorModel::stop(slot, std::move(then));
}

bool Q88Model::isQ88Device(const DeviceTree& tree, const DeviceEntry& service, bool recursive) {
    const auto vendor = bytesNumber<std::uint32_t>(readProperty(tree, service, "Tunnel Endpoint Device Vendor ID", recursive));
    const auto model = bytesNumber<std::uint32_t>(readProperty(tree, service, "Tunnel Endpoint Device Model ID", recursive));
    // An absent number or one of the wrong size is an empty optional, which never equals a
    // constant, so both properties must be present and match.
    return vendor == kQ88VendorId && model == kQ88ModelId;
}

// A PCI device must carry the tunnel properties itself; for the controller service they may sit on
// an ancestor.
bool Q88Model::IsQ88Device(const DeviceTree& tree, const DeviceEntry& service) {
    if (tree.className(service) == "IOPCIDevice") return isQ88Device(tree, service, false);
    if (tree.conformsTo(service, platform::kKivControllerServiceClass)) return isQ88Device(tree, service, true);
    return false;
}

bool Q88Model::isKivQ88Media(const DeviceTree& tree, const DeviceEntry& service) {
    std::string n;
    if (!tree.conformsTo(service, "IOMedia") || tree.name(service, n) != platform::kReturnSuccess ||
        n != "Tavo Kiv Media")
        return false;
    // The medium's name alone does not settle it: the search for the tunnel properties starts at
    // its parent and goes upwards.
    return isQ88Device(tree, tree.parent(service), true);
}

// The service's class decides where the GUID is looked for. Another class, a missing property and
// one that is not 8 bytes long all give 0.
std::uint64_t Q88Model::GetEndpointGUID(const DeviceTree& tree, const DeviceEntry& service) {
    bool recursive;
    std::string n;
    if (tree.className(service) == "IOPCIDevice")
        recursive = false;
    else if (tree.conformsTo(service, platform::kKivControllerServiceClass))
        recursive = true;
    else if (tree.conformsTo(service, "IOUserBlockStorageDevice") && tree.name(service, n) == platform::kReturnSuccess &&
             n == "kivDKStorage")
        recursive = true;
    else
        return 0;
    return bytesNumber<std::uint64_t>(readProperty(tree, service, "Tunnel Endpoint GUID", recursive)).value_or(0);
}

// Hides the base class's static function of the same name, so the class named in the call decides
// which kind of service is accepted.
bool Q88ModelDK::IsQ88Device(const DeviceTree& tree, const DeviceEntry& service) {
    std::string n;
    if (!tree.conformsTo(service, "IOUserBlockStorageDevice") || tree.name(service, n) != platform::kReturnSuccess ||
        n != "kivDKStorage")
        return false;
    return isQ88Device(tree, service, true);
}
