#include "display/core/AdaptorModel.h"

#include "display/core/AdapterNameStore.h"

#include "model/base/ModelLog.h"
#include "platform/Clock.h"
#include "platform/DiskNaming.h"
#include "platform/KivControllerRecords.h"
#include "platform/UserClients.h"

#include <algorithm>
#include <chrono>
#include <cstring>

using platform::DeviceEntry;
using platform::DeviceTree;

namespace {

constexpr auto kUnmountPause = std::chrono::milliseconds(100);
constexpr std::size_t kMaxPartitions = 10;
constexpr std::uint32_t kQ88VendorId = 35;
constexpr std::uint32_t kQ88ModelId = 6;

QString textProperty(const DeviceTree& tree, const DeviceEntry& e, const char* key) {
    const auto v = tree.property(e, key);
    const std::string* s = v ? v->asString() : nullptr;
    return s ? QString::fromStdString(*s) : QString();
}

// A bytes property of exactly N bytes read as a host-order number.
template <typename T>
std::optional<T> bytesNumber(const std::optional<platform::PropertyValue>& v) {
    const auto* bytes = v ? v->asBytes() : nullptr;
    if (!bytes || bytes->size() != sizeof(T)) return std::nullopt;
    T out;
    std::memcpy(&out, bytes->data(), sizeof(T));
    return out;
}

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
        if (tree.name(e, n) == platform::kReturnSuccess && n == name) return e;
    }
    return {};
}

} // namespace

// ---- AdaptorModel ----

AdaptorModel::AdaptorModel(ReaderKind kind, DisplayServices& services)
    : m_kind(kind), m_services(services), m_name(readerTypeName(kind)) {}

AdaptorModel::~AdaptorModel() = default;

void AdaptorModel::setVolumeName1(const QString& name) {
    m_slot[0].volumeName = name;
    m_ejectable1 = !name.isEmpty();
}

void AdaptorModel::setVolumeName2(const QString& name) {
    m_slot[1].volumeName = name;
    m_ejectable2 = !name.isEmpty();
}

QString AdaptorModel::deviceFilePath(int slot) const {
    const QString& bsd = bsdName(slot);
    return bsd.isEmpty() ? QString() : QStringLiteral("/dev/") + bsd;
}

void AdaptorModel::setIdentificationId(const DeviceEntry& device) {
    if (!m_services.tree) return;
    const QString id = usbIdentification(m_name, textProperty(*m_services.tree, device, "USB Serial Number"));
    if (!id.isEmpty()) m_identificationId = id;
}

void AdaptorModel::readAdapterName() {
    if (m_identificationId.isEmpty() || !m_services.names) return;
    const QString name = m_services.names->readAdapterName(m_identificationId);
    if (!name.isEmpty()) m_adaptorName = name;
}

DeviceEntry AdaptorModel::findMedia(const DeviceEntry& device) const {
    if (!m_services.tree || !device) return {};
    return mediaNamed(*m_services.tree, device, "Tavo MOLA-" + m_name.toStdString() + " Media");
}

QString AdaptorModel::volumeNameOf(const platform::DiskDescription& d) {
    if (d.volumeName && !d.volumeName->empty()) return QString::fromStdString(*d.volumeName);
    if (!d.volumePath) return {};
    QString path = QString::fromStdString(*d.volumePath);
    while (path.endsWith(QLatin1Char('/'))) path.chop(1);
    return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
}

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
    if (bsd.isEmpty()) return;
    Slot& s = m_slot[index(slot)];
    s.medium = medium;
    s.bsdName = bsd;
    s.bsdPath = QStringLiteral("/dev/") + bsd;
}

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
        if (!d) continue;
        out.path = QStringLiteral("/dev/") + part;
        if (isPartitionTableVolume(*d) == 1) {
            out.name = volumeNameOf(*d);
            break;
        }
    }
    return out;
}

void AdaptorModel::applyVolume(int slot, const QString& name, const QString& path) {
    Slot& s = m_slot[index(slot)];
    if (s.bsdName.isEmpty()) return;  // forgotten meanwhile (ejected)
    s.bsdPath = path;
    if (name.isEmpty()) return;
    if (slot == 2)
        setVolumeName2(name);
    else
        setVolumeName1(name);
}

QString AdaptorModel::readCardKey(CardCommandPort& commands, ReaderKind kind, const QString& bsd) {
    if (bsd.isEmpty()) return {};
    std::vector<std::uint8_t> reply;
    if (!commands.send(kind, bsd, CardCommand::ModeSense, reply)) return {};
    CardCommandMedia::ModeHeader header{};
    CardCommandMedia::PageBytes page{};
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
    m_slot[index(slot)].device = device;
    if (!device) return;
    if (const DeviceEntry medium = findMedia(device)) setBSDNameAndVolumeName(medium, slot);
}

bool AdaptorModel::isExistAdaptorName(const QString& name, const QStringList& ignore) {
    return m_services.names && m_services.names->isExistAdaptorName(name, m_identificationId, ignore);
}

bool AdaptorModel::updateCoreData(const QString& name) {
    return m_services.names && m_services.names->updateCoreData(m_identificationId, name);
}

void AdaptorModel::ejectMedia1() { stop(1); }
void AdaptorModel::ejectMedia2() { stop(2); }

bool AdaptorModel::unmount(const QString& bsdName) {
    if (!m_services.volumes) return false;
    for (int attempt = 0; attempt < kUnmountAttempts; ++attempt) {
        if (m_services.volumes->unmountWhole(bsdName)) return true;
        if (!m_services.volumes->isValid(bsdName)) return false;
        platform::clock().sleepFor(kUnmountPause);
    }
    return false;
}

bool AdaptorModel::ejectDisk(const QString& bsdName) {
    if (!m_services.volumes) return false;
    for (int attempt = 0; attempt < kUnmountAttempts; ++attempt) {
        if (m_services.volumes->ejectWhole(bsdName)) return true;
        if (!m_services.volumes->isValid(bsdName)) return false;
        platform::clock().sleepFor(kUnmountPause);
    }
    return false;
}

bool AdaptorModel::sendEject(int slot) {
    return m_services.commands && m_services.commands->startStopEject(m_kind, bsdName(slot));
}

bool AdaptorModel::stop(int slot) {
    const QString path = deviceFilePath(slot);
    if (path.isEmpty() || !m_services.volumes || !m_services.volumes->nodeExists(path)) {
        if (m_services.reload) m_services.reload();
        return false;
    }
    const char* refusal = !unmount(bsdName(slot)) ? "CR1-5" : !sendEject(slot) ? "EjectRefused" : nullptr;
    if (!refusal) {
        const DeviceEntry gone = medium(slot);
        forgetCard(slot);
        if (m_services.ejected) m_services.ejected(gone);
        return true;
    }
    ModelLog::write(QStringLiteral("The card in %1 could not be ejected").arg(path));
    if (m_services.alert) m_services.alert(QString::fromLatin1(refusal));
    return false;
}

// ---- KR43Model ----

void KR43Model::setDeviceID(const DeviceEntry& device) {
    if (device) {
        setIdentificationId(device);
        readAdapterName();
    }
    takeSlot(device, 1);
}

void KR43Model::setVolumeName1(const QString& name) {
    m_slot[0].volumeName = name;
    m_ejectable2 = !name.isEmpty();
}

void KR43Model::setVolumeName2(const QString& name) { m_slot[1].volumeName = name; }

void KR43Model::ejectMedia2() { stop(1); }

// ---- KW500Model ----

KW500Model::KW500Model(DisplayServices& services) : AdaptorModel(ReaderKind::KW500, services) { m_hidden = false; }

int KW500Model::slotFor(int busNumber, bool usb) {
    const bool odd = busNumber % 2 != 0;
    return (usb && odd) || (!usb && !odd) ? 2 : 1;
}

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

void Q88Model::ejectMedia2() {
    stop(1);
    if (m_services.statusChanged) m_services.statusChanged();
}

bool Q88Model::stop(int slot) {
    const QString path = deviceFilePath(slot);
    if (path.isEmpty() || !m_services.volumes || !m_services.volumes->nodeExists(path))
        ModelLog::write(QStringLiteral("%1 is not exist.").arg(path));
    return AdaptorModel::stop(slot);
}

bool Q88Model::sendEject(int slot) { return ejectDisk(bsdName(slot)); }

bool Q88Model::isQ88Device(const DeviceTree& tree, const DeviceEntry& service, bool recursive) {
    const auto vendor = bytesNumber<std::uint32_t>(readProperty(tree, service, "Tunnel Endpoint Device Vendor ID", recursive));
    const auto model = bytesNumber<std::uint32_t>(readProperty(tree, service, "Tunnel Endpoint Device Model ID", recursive));
    return vendor == kQ88VendorId && model == kQ88ModelId;
}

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
    return isQ88Device(tree, tree.parent(service), true);
}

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

bool Q88ModelDK::IsQ88Device(const DeviceTree& tree, const DeviceEntry& service) {
    std::string n;
    if (!tree.conformsTo(service, "IOUserBlockStorageDevice") || tree.name(service, n) != platform::kReturnSuccess ||
        n != "kivDKStorage")
        return false;
    return isQ88Device(tree, service, true);
}
