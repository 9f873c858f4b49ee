// The storage disk's identification, health and volumes. Its format entry points are in
// StorageFormat.cpp.
#include "model/storage/StorageDisk.h"

#include "model/utility/Func_Class.h"
#include "model/base/ModelLog.h"
#include "model/base/PropertyList.h"
#include "model/base/Resources.h"
#include "model/storage/StorageChangeWait.h"
#include "model/storage/StorageUtility.h"
#include "model/base/Strings.h"
#include "model/raid/VandrelOperations.h"
#include "model/smart/ZAR1jsonPaser.h"

#include "platform/AtaSmart.h"
#include "platform/DiskNaming.h"
#include "platform/Machine.h"
#include "platform/SmartDriverRecords.h"
#include "platform/UserClients.h"


#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <utility>

namespace {

using namespace std::chrono_literals;

// Compared with the name of a tree node, not with its class; findDeviceWithUpTree() looks for it
// when the disk has no pass-through driver.
constexpr char kAhciEntryName[] = "IOAHCIBlockStorageDevice";
constexpr char kRaidProduct[] = "QTR-RA";

// Bounds of the waits (each a number of looks times their spacing).
constexpr auto kFirewireSettle = 1s;       // before a FireWire disk is read
constexpr auto kVandrelSettle = 500ms;     // before the RAID enclosure is asked
constexpr auto kPartitionNameBound = 10s;  // a partition's "BSD Name": 10 looks, 1 s apart
constexpr auto kVolumeMountBound = 12s;    // a partition's mount: 12 looks, 1 s apart
constexpr auto kDiskNameBound = 1s;        // the disk's "BSD Name": 3 looks, 0.5 s apart
constexpr int kMountRounds = 30;           // the volume's mount: 30 rounds, 0.5 s apart
// Serves the mount rounds (30 x 0.5 s = 15 s) and also the pause between two looks in
// readVolumes(), so a longer step makes that loop slower to notice a stop.
constexpr auto kMountStep = 500ms;
constexpr auto kFreeSizeBound = 2s;        // a free size of 0: 4 more looks, 0.5 s apart
constexpr int kSliceSearch = 10;           // partitions 1..10 are searched for the volume

const platform::DeviceTree& tree() { return platform::deviceTree(); }

// A missing property or one that is not a string gives a null text. Callers such as
// setUSBVendorAndProductName() test isNull() to keep the value they already have.
QString stringProperty(const platform::DeviceEntry& e, const char* key) {
    const auto value = tree().property(e, key);
    const std::string* s = value ? value->asString() : nullptr;
    return s ? QString::fromStdString(*s) : QString();
}

QString searchedString(const platform::DeviceEntry& e, const char* key, platform::DeviceTree::Search where) {
    const auto value = tree().searchProperty(e, key, where);
    const std::string* s = value ? value->asString() : nullptr;
    return s ? QString::fromStdString(*s) : QString();
}

// The threshold table of one evaluation (read afresh each time, as the loader intends).
struct Thresholds {
    ZAR1jsonPaser parser;
    // Null when no table was loaded. Callers hold the Thresholds object in a local variable for as
    // long as they use the pointer, since the parser goes away with it.
    const ThresholdTable* table() const { return parser.getDic() ? &*parser.getDic() : nullptr; }
};

// A connection to the SMART pass-through driver's service of one disk (the service carrying
// the disk's "BSD Name"): method 0 with the 48-byte record, reading 512 bytes into a buffer of
// ours.
class DriverCommandChannel final : public StorageSmart::SmartCommandChannel {
public:
    explicit DriverCommandChannel(QString bsdName) : m_bsdName(std::move(bsdName)) {}

    // Returns 0 on success and an error code otherwise. The service is looked up by the disk's
    // name on each call, and the handle 0 stands for none found.
    std::uint32_t open() override {
        auto& clients = platform::machine().userClients();
        const std::string wanted = m_bsdName.toStdString();
        platform::ServiceHandle service = 0;
        // An empty name identifies no disk, so the services are not searched and the call ends
        // with kReturnNoDevice.
        if (!wanted.empty())
            for (const platform::ServiceHandle s : clients.services(platform::kSmartDriverServiceClass))
                if (clients.stringProperty(s, "BSD Name") == wanted) {
                    service = s;
                    break;
                }
        if (!service) return static_cast<std::uint32_t>(platform::kReturnNoDevice);
        const int rc = clients.open(service, platform::kSmartDriverConnectionType, m_connection);
        if (rc != platform::kReturnSuccess) {
            // Whatever the failed call left behind is dropped, so a later sendCommand() answers
            // kReturnNotOpen.
            m_connection.reset();
            return static_cast<std::uint32_t>(rc);
        }
        // A success code without a connection object becomes an error, so a caller that gets 0 can
        // count on having a connection.
        return m_connection ? 0U : static_cast<std::uint32_t>(platform::kReturnError);
    }

    std::uint32_t sendCommand(const StorageSmart::Cdb& cdb, StorageSmart::Sector& sector) override {
        if (!m_connection) return static_cast<std::uint32_t>(platform::kReturnNotOpen);
        // Clears what an earlier command left, so that old bytes cannot be taken for the answer to
        // this one.
        sector.fill(0);
        SCSI_COMMAND_PARAMETER record;
        // The record goes to the driver as raw bytes, so the fields not set below and any padding
        // must be zero rather than stack content.
        std::memset(&record, 0, sizeof record);
        record.size = sizeof record;
        record.cdbLength = static_cast<std::uint8_t>(cdb.size());
        record.one = 1;
        record.transferLength = static_cast<std::uint32_t>(sector.size());
        // The buffer's address travels as a number inside the record and the answer arrives there,
        // which is why callStruct() gets no output arguments. The sector has to stay in place
        // until that call returns.
        record.buffer = reinterpret_cast<std::uintptr_t>(sector.data());
        std::memcpy(record.cdb, cdb.data(), cdb.size());
        return static_cast<std::uint32_t>(
            m_connection->callStruct(platform::kSmartDriverSendCommand, &record, sizeof record, nullptr, nullptr));
    }

    void close() override { m_connection.reset(); }

private:
    QString m_bsdName;
    // Owned by the channel: destroying the channel releases the connection, also on a path that
    // does not reach close().
    std::unique_ptr<platform::UserClientConnection> m_connection;
};

// Set while a VolumeWaitSkipped lives on this thread.
thread_local bool t_storageVolumeWaitSkipped = false;

// look() once, or, with wait, StorageChangeWait::until(bound, watched, look).
template <typename Look>
auto lookOrWait(bool wait, std::chrono::nanoseconds bound, const platform::DeviceEntry& watched, Look look)
    -> decltype(look()) {
    // Without wait the first answer counts, even when it is false, empty or zero.
    if (!wait) return look();
    return StorageChangeWait::until(bound, watched, look);
}

// Whether the partition's volume is mounted, with wait waiting for its mount within the bound.
bool isMounted(const platform::DeviceEntry& partition, const QString& path, bool wait) {
    return lookOrWait(wait, kVolumeMountBound, partition,
                      [&] { return !Func_Class::volumeNameWithBSDPath(path).isEmpty(); });
}

// The whole disk's "BSD Name" (see StorageDisk::BSDName), with wait within its bound.
QString diskBsdName(const platform::DeviceEntry& media, bool wait) {
    return lookOrWait(wait, kDiskNameBound, media, [&] { return stringProperty(media, "BSD Name"); });
}

// A null pointer means that the caller has no way to stop the reading.
bool volumeReadStopped(const std::atomic<bool>* stopping) { return stopping && stopping->load(); }

} // namespace

// ---- creation and set-up ----

std::shared_ptr<StorageDisk> StorageDisk::initWithService(const platform::DeviceEntry& media) {
    // Callers get null for a null entry and have to test for it.
    if (!media) return nullptr;
    return std::make_shared<StorageDisk>(media);
}

StorageDisk::StorageDisk(platform::DeviceEntry media) : m_thisDevice(std::move(media)) {
    // The pass-through driver has precedence, and the AHCI entry is looked up only without it, so
    // at most one of the two is set. The identity and health methods choose their way of reading
    // by which one it is.
    m_userClient = findDeviceWithUpTree(m_thisDevice, platform::kSmartDriverServiceClass);
    if (!m_userClient) m_thunderboltClient = findDeviceWithUpTree(m_thisDevice, kAhciEntryName);
}

StorageDisk::~StorageDisk() = default;

// The order matters. The product name decides the storage type that readDeviceInfo() branches on;
// readDeviceInfo() supplies the RAID mode and model that setSMARTValue() needs; the path must be
// known before setVolumes() hands it to the volumes; and acquireVolumeInformation() works on the
// list setVolumes() made. The connection type comes first because smartTransport() depends on it.
void StorageDisk::setUSBDiskData() {
    m_connectType = 0;
    setDevicePathFromEntry();
    setUSBVendorAndProductName();
    readDeviceInfo();
    setVolumes();
    setSMARTValue();
    acquireVolumeInformation();
}

void StorageDisk::setFirewireDiskData() {
    m_connectType = 1;
    // The bridge names itself on its unit a moment after the disk appears: wait for the
    // unit's names, at most a second.
    const platform::DeviceEntry unit = getParentObject("IOFireWireUnit");
    // The result is not used: when the bound passes without both names, the set-up goes on with
    // what the tree holds.
    StorageChangeWait::until(kFirewireSettle, unit, [&] {
        return unit && tree().property(unit, "FireWire Vendor Name") && tree().property(unit, "FireWire Product Name");
    });
    setDevicePathFromEntry();
    setFirewireVendorAndProductName();
    readDeviceInfo();
    setVolumes();
    setSMARTValue();
    acquireVolumeInformation();
}

// The caller supplies both names, so no parent is searched for them. They must be set before
// readDeviceInfo(), because setProductID() also chooses the storage type. The disk vendor name is
// not touched here.
void StorageDisk::setThunderboltDiskDataWithVendorName(QString vendorName, QString productName) {
    m_connectType = 2;
    setDevicePathFromEntry();
    setVendorID(vendorName);
    setProductID(productName);
    readDeviceInfo();
    setVolumes();
    setSMARTValue();
    acquireVolumeInformation();
}

void StorageDisk::setDevicePathFromEntry() {
    // A name "disk2" gives "/dev/disk2". Without a name the path becomes null, which devicePath()
    // returns as an empty text.
    const QString bsd = searchedString(m_thisDevice, "BSD Name", platform::DeviceTree::Search::Children);
    setDevicePath(bsd.isEmpty() ? QString() : QStringLiteral("/dev/") + bsd);
}

// ---- tree ----

platform::DeviceEntry StorageDisk::getIOUSBDevice() const { return getParentObject("IOUSBDevice"); }
platform::DeviceEntry StorageDisk::getIOPCIDevice() const { return getParentObject("IOPCIDevice"); }

// The walk begins at the parent, so the disk's own entry is never the answer, and the nearest
// ancestor of the class wins. A null entry is returned once the root is passed.
platform::DeviceEntry StorageDisk::getParentObject(const char* className) const {
    for (platform::DeviceEntry e = tree().parent(m_thisDevice); e; e = tree().parent(e))
        if (tree().conformsTo(e, className)) return e;
    return {};
}

// Unlike getParentObject(), this begins at the entry itself and compares names instead of classes.
// A node whose name cannot be read ends the search with a null entry; it is not skipped.
platform::DeviceEntry StorageDisk::findDeviceWithUpTree(const platform::DeviceEntry& entry, const char* name) {
    for (platform::DeviceEntry e = entry; e; e = tree().parent(e)) {
        std::string entryName;
        if (tree().name(e, entryName) != platform::kReturnSuccess) return {};
        if (entryName == name) return e;
    }
    return {};
}

// ---- identity ----

int StorageDisk::firstSerialIndex() const {
    // Empty entries are passed over: {"", "B"} gives 1, and a list without any text gives -1.
    for (int i = 0; i < m_serialNumbers.size(); ++i)
        if (!m_serialNumbers[i].isEmpty()) return i;
    return -1;
}

int StorageDisk::secondSerialIndex() const {
    // Only a full pair has a second number: {"A", "B"} gives 1. For {"", "B"} the answer is -1,
    // because firstSerialIndex() already reports "B" and it would otherwise appear twice.
    return m_serialNumbers.size() == 2 && !m_serialNumbers[0].isEmpty() && !m_serialNumbers[1].isEmpty() ? 1 : -1;
}

QString StorageDisk::serialNumber() const {
    const int index = firstSerialIndex();
    if (index < 0 || m_modelName.isNull()) return QString(QLatin1String(""));
    // Both texts go into one arg() call, so a "%1" or "%2" inside the model name is not replaced
    // again. Model "M" with serial "S" gives "M_S".
    return QStringLiteral("%1_%2").arg(m_modelName, m_serialNumbers[index]);
}

QString StorageDisk::serialNumber2() const {
    // A null text means that there is no second number; StorageDevice tests isNull() to leave it
    // out of the identity.
    if (secondSerialIndex() != 1 || m_modelName.isNull()) return {};
    return QStringLiteral("%1_%2").arg(m_modelName, m_serialNumbers[1]);
}

QString StorageDisk::seriesName() const {
    if (m_productID.isEmpty()) return QString(QLatin1String(""));
    if (m_storageType == 1) return Strings::localized(QStringLiteral("ST0-1"));
    if (m_storageType == 2) return Strings::localized(QStringLiteral("ST0-2"));
    return m_productID;
}

QString StorageDisk::firmwareName() const { return m_firmwareName.isNull() ? QString(QLatin1String("")) : m_firmwareName; }

// Takes the first size class whose limit is not below the disk's size, so the table must list its
// classes in ascending order. With limits of 600 and 1100 billion bytes, a disk of 1000 billion
// gets the second. A size above the last limit gives "Unknown"; a missing path, product, size or
// table entry gives a null text.
QString StorageDisk::modelNameQTR() const {
    if (m_devicePath.isEmpty() || m_productID.isEmpty()) return {};
    double size = static_cast<double>(StorageUtility::diskSizeOfDevicePath(m_devicePath));
    if (size < 1) return {};
    // The table: product identification -> size classes in order, each {"maxByteSize" (integer
    // or real), "modelName"}.
    const auto list = PropertyList::read(Resources::path(QStringLiteral("QTRmodelName"), QStringLiteral("plist")));
    if (!list || list->typeId() != QMetaType::QVariantMap) return {};
    const QVariantMap table = list->toMap();
    if (m_productID == QLatin1String(kRaidProduct)) {
        // Both members hold the data in these modes: the drive is as large as the two together.
        const QString mode = VandrelOperations::VandrelMode(vandrelTarget());
        // The mode is asked from the enclosure at this moment and not taken from m_raidMode. A
        // size of 500 billion in "RAID 1" is looked up as 1000 billion.
        if (mode == QLatin1String("JBOD") || mode == QLatin1String("RAID 1")) size *= 2;
    }
    const auto it = table.constFind(m_productID);
    if (it == table.constEnd()) return {};
    for (const QVariant& entry : it->toList()) {
        const QVariantMap c = entry.toMap();
        // An entry without a usable limit converts to 0 and cannot match, since size is at least 1
        // here.
        if (c.value(QStringLiteral("maxByteSize")).toDouble() >= size)
            return c.value(QStringLiteral("modelName")).toString();
    }
    return QStringLiteral("Unknown");
}

QString StorageDisk::raidMode() const {
    // A RAID drive whose mode could not be read also shows "-", so comparisons with "JBOD" fail
    // for it.
    return m_storageType == 2 && !m_raidMode.isEmpty() ? m_raidMode : QStringLiteral("-");
}

QString StorageDisk::getDisplayName() const { return QStringLiteral("%1 %2 Media").arg(vendorID(), productID()); }

QString StorageDisk::devicePath() const { return m_devicePath.isNull() ? QString(QLatin1String("")) : m_devicePath; }
QString StorageDisk::vendorID() const { return m_vendorID.isNull() ? QString(QLatin1String("")) : m_vendorID; }
QString StorageDisk::productID() const { return m_productID.isNull() ? QString(QLatin1String("")) : m_productID; }
QString StorageDisk::diskVendorName() const { return m_diskVendorName; }

// This can block for up to a second, and so can the methods that build on it, such as
// vandrelTarget() and UsbSMARTValue().
QString StorageDisk::BSDName() const { return diskBsdName(m_thisDevice, true); }

void StorageDisk::setDevicePath(const QString& path) { m_devicePath = path; }
void StorageDisk::setVendorID(const QString& vendor) { m_vendorID = vendor; }
void StorageDisk::setDiskVendorName(const QString& vendor) { m_diskVendorName = vendor; }
void StorageDisk::setProductID(const QString& product) {
    m_productID = product;
    // More than a setter: the exact product text decides between the RAID drive (2) and an
    // ordinary disk (1), and the later reading steps branch on that.
    m_storageType = product == QLatin1String(kRaidProduct) ? 2 : 1;
}
void StorageDisk::setVolumeLabel(const QString& label) { m_volumeLabel = label; }
void StorageDisk::SetMountPath(const QString& path) {
    // The mount path shares this mutex with the volume list, the file system and the free size,
    // which applyFigures() and applyVolumes() replace.
    std::lock_guard<std::mutex> lock(m_volumeMutex);
    m_mountPath = path;
}

void StorageDisk::setUSBVendorAndProductName() {
    for (platform::DeviceEntry e = tree().parent(m_thisDevice); e; e = tree().parent(e)) {
        if (!tree().conformsTo(e, "IOSCSIPeripheralDeviceNub")) continue;
        const QString vendor = stringProperty(e, "Vendor Identification");
        setVendorID(vendor);
        setDiskVendorName(vendor);
        const QString product = stringProperty(e, "Product Identification");
        // A missing product text must not reach setProductID(), which would clear the product and
        // reset the storage type to 1.
        if (!product.isNull()) setProductID(product);
        return;
    }
}

// One walk upwards gathers names from two levels: the SCSI nub gives the vendor of the disk, and
// the FireWire unit above it gives the vendor and product shown to the user. The unit ends the
// walk, so a nub above it is not seen.
void StorageDisk::setFirewireVendorAndProductName() {
    for (platform::DeviceEntry e = tree().parent(m_thisDevice); e; e = tree().parent(e)) {
        if (tree().conformsTo(e, "IOSCSIPeripheralDeviceNub"))
            setDiskVendorName(stringProperty(e, "Vendor Identification"));
        if (tree().conformsTo(e, "IOFireWireUnit")) {
            setVendorID(searchedString(e, "FireWire Vendor Name", platform::DeviceTree::Search::Children));
            const QString product = searchedString(e, "FireWire Product Name", platform::DeviceTree::Search::Children);
            if (!product.isNull()) setProductID(product);
            return;
        }
    }
}

VandrelTarget StorageDisk::vandrelTarget() const {
    VandrelTarget t;
    t.bsdName = BSDName();
    t.storageType = m_storageType;
    // Both disks of a JBOD pair hang below the drive's one USB device: its path names the
    // enclosure.
    if (const platform::DeviceEntry usb = getIOUSBDevice()) {
        std::string path;
        // The key stays empty when there is no USB ancestor or its path cannot be read.
        if (tree().path(usb, path) == platform::kReturnSuccess) t.enclosureKey = QString::fromStdString(path);
    }
    return t;
}

bool StorageDisk::readDeviceInfo() {
    // Needs the storage type, so setProductID() has to run earlier. For an ordinary disk the
    // result is true whatever readUSBInformation() could read.
    if (m_storageType == 2) return readVandrelDiskInfo();
    readUSBInformation();
    return true;
}

bool StorageDisk::readVandrelDiskInfo() {
    // The enclosure may not answer at once after it appears: its check is asked again, on a
    // change, within the settling time.
    const VandrelTarget target = vandrelTarget();
    if (!StorageChangeWait::until(kVandrelSettle, m_thisDevice, [&] { return VandrelOperations::IsVandrelOK(target); }))
        return false;
    // Asked only after the enclosure has answered its check; an empty mode ends the reading before
    // any identity is taken over.
    m_raidMode = VandrelOperations::VandrelMode(target);
    if (m_raidMode.isEmpty()) return false;
    if (m_raidMode == QLatin1String("JBOD")) {
        readUSBInformation();  // each disk of a JBOD is seen as a disk of its own
        return true;
    }
    // The current values go in and come back out, and they are stored even when ok is false, so
    // whatever the call left in info replaces the members.
    VandrelDiskInfo info{m_serialNumbers, m_firmwareName, m_modelName};
    const bool ok = VandrelOperations::GetVandrelDiskInfo(target, info);
    m_serialNumbers = info.serialNumbers;
    m_firmwareName = info.firmwareName;
    m_modelName = info.modelName;
    return ok;
}

// With the pass-through driver the disk is sent an identify command; otherwise the texts come from
// the AHCI entry's properties. A failure leaves the earlier identity as it was, and a failed
// driver call is also logged. Without either entry nothing is read.
void StorageDisk::readUSBInformation() {
    if (m_userClient) {
        DriverCommandChannel channel(BSDName());
        // Zero means success, so the branch is entered with an error code only.
        if (const std::uint32_t rc = channel.open()) {
            ModelLog::write(QString::asprintf("IOServiceOpen() error = 0x%08x\n", rc));
            return;
        }
        StorageSmart::Sector sector{};
        const std::uint32_t rc = channel.sendCommand(
            StorageSmart::commandFor(smartTransport(), StorageSmart::AtaRequest::IdentifyDevice), sector);
        if (rc != 0) {
            ModelLog::write(QString::asprintf("IOConnectCallStructMethod(READ SMART Command) error = 0x%08x\n", rc));
        } else if (const auto texts = StorageSmart::decodeIdentify(sector)) {
            // The serial number is appended while the other two texts are replaced: one identify
            // adds one entry, and serialNumber2() answers only when the list has exactly two.
            m_serialNumbers.append(texts->serialNumber);
            m_firmwareName = texts->firmwareName;
            m_modelName = texts->modelName;
        }
        channel.close();
        return;
    }
    if (m_thunderboltClient) {
        const auto chars = tree().property(m_thunderboltClient, "Device Characteristics");
        const platform::PropertyDict* dict = chars ? chars->asDictionary() : nullptr;
        if (!dict) return;
        // Surrounding blanks are trimmed. A key that is missing or holds no string gives a null
        // text, and the lines below then keep the member they would set.
        const auto text = [&](const char* key) -> QString {
            const auto it = dict->find(key);
            const std::string* s = it == dict->end() ? nullptr : it->second.asString();
            return s ? QString::fromStdString(*s).trimmed() : QString();
        };
        if (const QString serial = text("Serial Number"); !serial.isNull()) m_serialNumbers.append(serial);
        if (const QString firmware = text("Product Revision Level"); !firmware.isNull()) m_firmwareName = firmware;
        if (const QString model = text("Product Name"); !model.isNull()) m_modelName = model;
    }
}

StorageSmart::SmartTransport StorageDisk::smartTransport() const {
    // USB disks (connection type 0) take the 12-byte ATA pass-through; FireWire and Thunderbolt
    // disks that have the driver use the bridge's own command form.
    return m_connectType == 0 ? StorageSmart::SmartTransport::AtaPassThrough12 : StorageSmart::SmartTransport::BridgeVendor;
}

// ---- health ----

StorageSmart::SmartRawValueDictionary StorageDisk::smartRawValues() const {
    const int index = firstSerialIndex();
    // The limit keeps the index at 0 or 1: if the first filled serial number stood at position 2,
    // the second dictionary would be returned.
    return index < 0 ? StorageSmart::SmartRawValueDictionary() : m_smartRawValueDictionaries[static_cast<std::size_t>(std::min(index, 1))];
}

StorageSmart::SmartRawValueDictionary StorageDisk::smartRawValues2() const {
    const int index = secondSerialIndex();
    return index < 0 ? StorageSmart::SmartRawValueDictionary() : m_smartRawValueDictionaries[static_cast<std::size_t>(index)];
}

bool StorageDisk::IsSSD() const { return StorageSmart::IsSSD(m_productID); }

// The RAID drive is judged through its enclosure first. If that gives no value, it is read like
// any other disk, by the pass-through driver or the AHCI entry, and -1 stands for a disk that
// offers neither.
void StorageDisk::setSMARTValue() {
    if (m_storageType == 2) {
        const Thresholds thresholds;
        // The dictionaries are handed over together with the thresholds so that the call can fill
        // in the raw values for both members.
        const auto value = VandrelOperations::raidSMARTValue(vandrelTarget(), m_raidMode, m_modelName,
                                                             thresholds.table(), m_smartRawValueDictionaries);
        if (value) {
            m_smartValue = *value;
            return;
        }
    }
    if (m_userClient) m_smartValue = UsbSMARTValue();
    else if (m_thunderboltClient) m_smartValue = ThunderboltSMARTValue();
    else m_smartValue = -1;
}

std::int64_t StorageDisk::UsbSMARTValue() {
    if (!m_userClient) return -1;
    DriverCommandChannel channel(BSDName());
    const Thresholds thresholds;
    // The raw values go to the first dictionary, the one smartRawValues() returns for a disk with
    // a single serial number.
    return StorageSmart::UsbSMARTValue({m_modelName, m_productID, smartTransport()}, channel, thresholds.table(),
                                       m_smartRawValueDictionaries[0]);
}

std::int64_t StorageDisk::ThunderboltSMARTValue() {
    if (!m_thunderboltClient) return -1;
    const auto capable = tree().property(m_thunderboltClient, "SMART Capable");
    const auto isCapable = capable ? capable->asBool() : std::nullopt;
    // An absent or non-boolean property ends quietly; an explicit false is also written to the
    // log.
    if (!isCapable) return -1;
    if (!*isCapable) {
        ModelLog::write(QStringLiteral("SMART is not capable."));
        return -1;
    }
    if (!tree().parent(m_thunderboltClient)) return -1;
    const auto smart = platform::createAtaSmartInterface(m_thunderboltClient);
    if (!smart) return -1;
    platform::AtaSector data{};
    platform::AtaSector thresholds{};
    // Values and thresholds must both be read before anything is stored, so a failure of either
    // leaves the earlier raw values in place.
    if (smart->SMARTReadData(data) != platform::kReturnSuccess) return -1;
    if (smart->SMARTReadDataThresholds(thresholds) != platform::kReturnSuccess) return -1;
    StorageSmart::setSMARTRawValues(StorageSmart::smartTable(data), m_smartRawValueDictionaries[0]);
    const Thresholds table;
    return StorageSmart::HDDSMARTValueCheck(StorageSmart::smartTable(data), StorageSmart::smartTable(thresholds), true,
                                            m_modelName, table.table());
}

// ---- volumes ----

StorageDisk::VolumeWaitSkipped::VolumeWaitSkipped() : m_previous(t_storageVolumeWaitSkipped) {
    // The previous state is remembered in the constructor, so these objects can be nested: the
    // inner one's end does not switch the waits on while the outer one still lives.
    t_storageVolumeWaitSkipped = true;
}

// The flag belongs to the thread, so the object must be destroyed on the thread that created it.
StorageDisk::VolumeWaitSkipped::~VolumeWaitSkipped() { t_storageVolumeWaitSkipped = m_previous; }

QString StorageDisk::FileSystem() const {
    std::lock_guard<std::mutex> lock(m_volumeMutex);
    return m_fileSystem.isNull() ? QString(QLatin1String("")) : m_fileSystem;
}

QString StorageDisk::GetFreeSize() const {
    const std::uint64_t free = freeBytes();
    if (free == 0) return QStringLiteral("-");
    const double bytes = static_cast<double>(free);
    // The limit is where one decimal would round up to "1000.0 GB": 999,949,999,999 bytes show as
    // "999.9 GB", while 999,950,000,000 show as "1.0 TB".
    if (free < 999950000000ULL) return QString::asprintf("%0.1lf GB", bytes / 1e9);
    return QString::asprintf("%0.1lf TB", bytes / 1e12);
}

QString StorageDisk::firstVolumeName() const {
    QString first;
    bool any = false;
    for (const auto& volume : volumeList()) {
        // The name the scan listed it under: this runs on the main thread (a drive's disks are
        // sorted as the watcher lists them), where the system is not asked and waited for.
        const QString name = volume->listedName();
        // The flag lets the first volume in. Without it, the empty starting text would compare as
        // smaller than every name and would remain the result.
        if (!any || first > name) first = name;
        any = true;
    }
    return any ? first : QString(QLatin1String(""));
}

bool StorageDisk::volumeNotKnownYet() const {
    std::lock_guard<std::mutex> lock(m_volumeMutex);
    // Also true when volumes are listed but no file system could be read for them, so the caller
    // can tell that another reading is worthwhile.
    return m_hasUnknown || (!m_VolumeList.empty() && (m_fileSystem.isEmpty() || m_fileSystem == QLatin1String("-")));
}

// Reads health and volume figures again for the volumes already listed. Partitions that came or
// went are noticed by rereadDevicePathAndVolumes() instead.
void StorageDisk::Refresh() {
    setSMARTValue();
    acquireVolumeInformation();
}

void StorageDisk::rereadDevicePathAndVolumes() {
    setDevicePathFromEntry();
    // Must come before setVolumes(), which can raise this mark but does not take it back.
    setHasUnkownVolume(false);
    setVolumes();
}

void StorageDisk::removeAllPartitionVolume() {
    std::lock_guard<std::mutex> lock(m_volumeMutex);
    m_VolumeList.clear();
}

void StorageDisk::setVolumes() {
    // The old list goes first, so readers see an empty list during the scan instead of outdated
    // volumes.
    removeAllPartitionVolume();
    // Runs without the mutex: the scan can wait many seconds per partition, and readers of the
    // volume data would be blocked for that time.
    const VolumeScan scan = scanVolumes(m_thisDevice, m_devicePath, !t_storageVolumeWaitSkipped, nullptr);
    std::lock_guard<std::mutex> lock(m_volumeMutex);
    m_VolumeList = scan.volumes;
    if (scan.hasUnknown) m_hasUnknown = true;
}

// Works from its arguments alone, touching no member, so readVolumes() can use it without the
// lock. It goes down two levels, from the disk to its partition schemes and from these to their
// partitions. With wait, one partition can take up to 10 s for its node name and 12 s for its
// mount, besides the wait for its volume name.
StorageDisk::VolumeScan StorageDisk::scanVolumes(const platform::DeviceEntry& media, const QString& diskDevicePath,
                                                 bool wait, const std::atomic<bool>* stopping) {
    VolumeScan scan;
    std::vector<platform::DeviceEntry> schemes;
    if (tree().children(media, schemes) != platform::kReturnSuccess) return scan;
    for (const auto& scheme : schemes) {
        if (!tree().conformsTo(scheme, "IOPartitionScheme")) continue;
        std::vector<platform::DeviceEntry> partitions;
        if (tree().children(scheme, partitions) != platform::kReturnSuccess) continue;
        for (const auto& partition : partitions) {
            // Looked at before each partition; a stopped scan returns the part gathered so far.
            if (volumeReadStopped(stopping)) return scan;
            if (!tree().conformsTo(partition, "IOMedia")) continue;
            const QString bsd = lookOrWait(wait, kPartitionNameBound, partition,
                                           [&] { return stringProperty(partition, "BSD Name"); });
            // A partition without a node name is passed over and does not set hasUnknown.
            if (bsd.isEmpty()) continue;
            const QString path = QStringLiteral("/dev/") + bsd;
            if (Func_Class::isPartitionTableVolume(path) == 0) continue;
            auto volume = StorageVolume::initWithVolume(partition);
            volume->setDiskDevicePath(diskDevicePath);
            volume->setDevicePath(path);
            // Without the wait the volume's name is looked at once (getDisplayName waits for it).
            // The name is kept in the volume: the main thread shows and sorts by it.
            volume->setListedName(wait ? volume->getDisplayName() : Func_Class::VolumeNameOfBSDPath(path));
            const bool named = !volume->listedName().isEmpty();
            // The name is tested first, so a nameless partition costs no mount wait. A partition
            // that lacks either name or mount is kept out of the list and only marks it as
            // incomplete, which volumeNotKnownYet() reports.
            if (named && isMounted(partition, path, wait))
                scan.volumes.push_back(std::move(volume));
            else
                scan.hasUnknown = true;
        }
    }
    return scan;
}

void StorageDisk::acquireVolumeInformation() {
    // The figures are read before applyFigures() takes the mutex, so the waits for a mount or a
    // free size do not happen under it.
    applyFigures(readVolumeFigures(m_thisDevice, volumeList(), !t_storageVolumeWaitSkipped, nullptr));
}

void StorageDisk::applyFigures(const VolumeFigures& figures) {
    std::lock_guard<std::mutex> lock(m_volumeMutex);
    m_fileSystem = figures.fileSystem;
    m_freeSize = figures.freeSize;
    // An absent mount path keeps the earlier one, whereas file system and free size are replaced
    // in any case.
    if (figures.mountPath) m_mountPath = *figures.mountPath;
}

StorageDisk::VolumeReading StorageDisk::readVolumes(const platform::DeviceEntry& media, const QString& diskDevicePath,
                                                    const std::atomic<bool>* stopping) {
    // Looks at the volumes every half second until every partition is named and mounted and
    // the one volume's figures are read, at most as long as the mount waits of the scan and of
    // the volume information together; a stop is seen within one pause (the watcher's end
    // waits for no long wait).
    const auto deadline = platform::deadlineAfter(platform::clock().now(), kVolumeMountBound + kMountRounds * kMountStep);
    // The deadline lies 12 s + 30 x 0.5 s = 27 s after the start. It is tested after a look, so at
    // least one full look is made unless a stop was already requested.
    for (;;) {
        // This result is returned without done being set, and applyVolumes() then ignores it.
        if (volumeReadStopped(stopping)) return {};
        VolumeScan scan = scanVolumes(media, diskDevicePath, false, stopping);
        VolumeFigures figures = readVolumeFigures(media, scan.volumes, false, stopping);
        // Figures count only for exactly one volume, because readVolumeFigures() reads none for
        // zero or several; waiting for them there would always last until the deadline.
        const bool complete = !scan.hasUnknown && (scan.volumes.size() != 1 || (figures.fileSystem != QLatin1String("-") &&
                                                                                 figures.freeSize > 0));
        // After the deadline the incomplete reading is delivered as done, with hasUnknown telling
        // what is missing.
        if (complete || platform::clock().now() >= deadline) {
            VolumeReading reading;
            reading.done = true;
            reading.volumes = std::move(scan.volumes);
            reading.hasUnknown = scan.hasUnknown;
            reading.fileSystem = std::move(figures.fileSystem);
            reading.mountPath = std::move(figures.mountPath);
            reading.freeSize = figures.freeSize;
            return reading;
        }
        platform::clock().sleepFor(kMountStep);
    }
}

void StorageDisk::applyVolumes(const VolumeReading& reading) {
    // A stopped reading changes nothing, so the disk keeps the volumes it had.
    if (!reading.done) return;
    {
        std::lock_guard<std::mutex> lock(m_volumeMutex);
        m_VolumeList = reading.volumes;
        // Assigned, not just raised as in setVolumes(): a complete later reading clears the mark.
        m_hasUnknown = reading.hasUnknown;
    }
    // Stands outside the block above because applyFigures() locks the same mutex, which is not
    // recursive; calling it while the lock is held would deadlock.
    applyFigures({reading.fileSystem, reading.mountPath, reading.freeSize});
}

// The result fills up in steps: the defaults while no single volume or no file system is known,
// then file system and mount path, and the free size only for a volume found mounted. Members are
// not touched; applyFigures() or applyVolumes() stores the outcome.
StorageDisk::VolumeFigures StorageDisk::readVolumeFigures(const platform::DeviceEntry& media,
                                                          const std::vector<std::shared_ptr<StorageVolume>>& volumes,
                                                          bool wait, const std::atomic<bool>* stopping) {
    VolumeFigures figures;
    const QString bsd = diskBsdName(media, wait);
    // The figures describe one volume, so a disk with none or several keeps the defaults.
    if (bsd.isEmpty() || volumes.size() != 1) return figures;

    // The volume's partition among the disk's partitions 1..10: the listed volume's own node;
    // when it is none of them, the first with a content other than a system partition's (the
    // last one tried when none has). Taking the first ordinary partition alone would report
    // another partition than the listed volume (one left unmounted before it).
    const QString listed = volumes.front()->devicePath();
    const auto findSlice = [&bsd, &listed] {
        std::vector<QString> paths;
        for (int n = 1; n <= kSliceSearch; ++n)
            paths.push_back(QStringLiteral("/dev/") +
                            QString::fromStdString(platform::partitionName(bsd.toStdString(), static_cast<std::size_t>(n))));
        // Comparing names comes first because it needs no question to the system; the content of
        // the partitions is asked for only when the listed path is not among the ten.
        if (std::find(paths.begin(), paths.end(), listed) != paths.end()) return listed;
        for (const QString& path : paths)
            if (Func_Class::isPartitionTableVolume(path) == 1) return path;
        // back() needs a filled list, which the loop above provides as long as kSliceSearch is at
        // least 1.
        return paths.back();
    };
    QString slice = findSlice();
    QString fileSystem = Func_Class::filesystemWithBSDPath(slice);
    QString mountPath = Func_Class::volumeNameWithBSDPath(slice);

    bool gaveUp = false;
    // A mount found at the first look skips the rounds and leaves gaveUp false.
    if (mountPath.isEmpty()) {
        // One round: the whole disk's volume, else the partition's, looked at again.
        const auto lookRound = [&] {
            const QString whole = QStringLiteral("/dev/") + bsd;
            // The whole disk is tried before the partition; when it has a mounted volume, the file
            // system must be read from the same path so that the two figures belong together.
            mountPath = Func_Class::volumeNameWithBSDPath(whole);
            if (!mountPath.isEmpty()) {
                fileSystem = Func_Class::filesystemWithBSDPath(whole);
                return true;
            }
            // Chosen anew in each round, since the partitions can change while the mount is
            // awaited.
            slice = findSlice();
            mountPath = Func_Class::volumeNameWithBSDPath(slice);
            fileSystem = Func_Class::filesystemWithBSDPath(slice);
            return !mountPath.isEmpty();
        };
        if (wait) {
            StorageChangeWait waiter;
            waiter.watch(media);
            int round = 0;
            const auto mounted = waiter.retry(kMountRounds * kMountStep, [&] {
                // Returning true ends the retry without a mount, both after 30 rounds and on a
                // stop, so the result of retry() alone does not prove success.
                if (round == kMountRounds || volumeReadStopped(stopping)) return true;  // every round done: given up
                ++round;
                ModelLog::write(QStringLiteral("wait for mount %1 times...").arg(round));
                return lookRound();
            });
            // For that reason the path is tested as well: an empty one means that the rounds ran
            // out.
            gaveUp = !mounted || mountPath.isEmpty();
        } else {
            gaveUp = !lookRound();
        }
        // On a stop the defaults are returned, even if a round had already found a file system.
        if (volumeReadStopped(stopping)) return figures;
    }

    if (fileSystem.isEmpty() || fileSystem == QLatin1String("-")) return figures;
    figures.fileSystem = fileSystem;
    // Set even when it is empty after giving up, so applyFigures() replaces the path of a volume
    // that is no longer mounted.
    figures.mountPath = mountPath;
    // Without a mount there is no volume whose free space could be asked, so the free size keeps
    // its default.
    if (gaveUp) return figures;

    // No tree entry is passed to watch. A result of 0 counts as not known yet and is asked for
    // again within the bound; without wait it is accepted at once, and readVolumes() looks again
    // in its next round.
    figures.freeSize = lookOrWait(wait, kFreeSizeBound, {}, [&] { return Func_Class::freeSizeWithVolumeName(mountPath); });
    return figures;
}
