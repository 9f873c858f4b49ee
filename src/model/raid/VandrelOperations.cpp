/*
 * Asks a two-member RAID drive for its mode, its members' identities and their SMART state, using
 * commands that VandrelCommand encodes and sends. Each operation on the drive runs inside one
 * Session, which takes the enclosure's lock, opens the node and keeps both until the operation
 * returns. Member data takes two stages under that lock: a set passes a request to one member,
 * then gets fetch the answer page by page, so another operation must not slip in between. Replies
 * are decoded by functions that need no drive, and failures come back as false, an empty string or
 * -1.
 */
#include "model/raid/VandrelOperations.h"

#include "model/base/ModelLog.h"
#include "model/raid/VandrelCommand.h"

#include "engine/device/OpenDev.h"
#include "platform/Machine.h"
#include "platform/VandrelRecords.h"

#include <fcntl.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace VandrelOperations {

namespace {

namespace vandrel = platform::vandrel;
using Reply = std::array<std::uint8_t, vandrel::kSectorBytes>;

constexpr std::size_t kPages = 4;

// The ATA commands a member is asked for, and the set's register frame: frame type 0x27
// (host to device), command flag 0x80, then command, features, count, LBA mid and high.
constexpr std::uint8_t kIdentify = 0xEC;
// The two SMART selectors travel in the features byte of the register frame, while kIdentify is
// itself the command byte.
constexpr std::uint8_t kSmartData = 0xD0;
constexpr std::uint8_t kSmartThresholds = 0xD1;

// One lock per enclosure key, alive while an operation holds it.
std::shared_ptr<std::mutex> enclosureLock(const std::string& key) {
    static std::mutex registryMutex;
    static std::map<std::string, std::weak_ptr<std::mutex>> registry;
    // Guards only the map and is released on return, so waiting for one busy enclosure never holds
    // up a caller that needs another.
    std::lock_guard<std::mutex> guard(registryMutex);
    std::erase_if(registry, [](const auto& entry) { return entry.second.expired(); });
    std::weak_ptr<std::mutex>& slot = registry[key];
    std::shared_ptr<std::mutex> lock = slot.lock();
    // Sessions drop their lock without holding registryMutex, so an entry that survived the erase
    // above can still have expired by now; a new key arrives here empty too.
    if (!lock) {
        lock = std::make_shared<std::mutex>();
        slot = lock;
    }
    return lock;
}

// The open node of one operation, holding the enclosure's lock while it lives.
class Session {
public:
    explicit Session(const VandrelTarget& disk) {
        if (disk.storageType != 2 || disk.bsdName.isEmpty()) return;
        const std::string path = "/dev/" + disk.bsdName.toStdString();
        // Without an enclosure key the path serves as key, which serialises only operations on
        // that same node.
        m_lock = enclosureLock(disk.enclosureKey.isEmpty() ? path : disk.enclosureKey.toStdString());
        // Blocks until the previous session on this enclosure ends. The mutex is not recursive, so
        // a thread must not open a second Session for an enclosure while it still holds one.
        m_guard = std::unique_lock<std::mutex>(*m_lock);
        m_fd = kivutill::openDev(path.c_str(), O_RDONLY);
        if (m_fd < 0) ModelLog::write(QString::asprintf("openDev Error %s", path.c_str()));
    }
    ~Session() {
        // Runs before the members are destroyed, so the node is closed while the enclosure is
        // still locked.
        if (m_fd >= 0) platform::nodes().close(m_fd);
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    bool isOpen() const { return m_fd >= 0; }

    // Sends one command; true when a reply came. On false the reply holds zeros (never the
    // bytes of an ordinary sector the sending read).
    bool send(const VandrelCommand& command, Reply& reply) const {
        reply.fill(0);
        if (command.readFileHandle(m_fd, reply.data())) return true;
        reply.fill(0);
        return false;
    }

    // One step of a member read: true when a reply of status 0 came.
    bool step(const VandrelCommand& command, Reply& reply) const {
        return send(command, reply) && reply[vandrel::kReplyStatusOffset] == vandrel::kStatusDone;
    }

private:
    // Must stay declared before m_guard: members are destroyed in reverse order, so the guard
    // unlocks before the last reference to the mutex can go.
    std::shared_ptr<std::mutex> m_lock;
    std::unique_lock<std::mutex> m_guard;
    int m_fd = -1;
};

VandrelCommand checkCommand(const std::array<std::uint8_t, 4>& commandBytes) {
    VandrelCommand c;
    for (std::uint8_t b : vandrel::kCheckType) c.addType(b);
    for (std::uint8_t b : commandBytes) c.addCommand(b);
    return c;
}

// The "set" of a member's ATA command: the register frame the enclosure passes to the member.
VandrelCommand setCommand(std::uint8_t selector, int member) {
    // For selector 0xD0 and member 1 the type is 01 05 00 00, the command B1 D0 01 00, and the
    // data 27 80 B0 D0 00 4F C2 followed by zeros up to the full payload length.
    VandrelCommand c;
    for (unsigned b : {0x01u, 0x05u, 0x00u, 0x00u}) c.addType(b);
    for (unsigned b : {0xB1u, unsigned{selector}, static_cast<unsigned>(member), 0x00u}) c.addCommand(b);
    std::array<std::uint8_t, vandrel::kReplyPayloadBytes> data{};
    if (selector == kIdentify) {
        data[0] = 0x27;
        data[1] = 0x80;
        data[2] = kIdentify;
    } else {
        const std::uint8_t frame[] = {0x27, 0x80, 0xB0, selector, 0x00, 0x4F, 0xC2};
        std::copy(std::begin(frame), std::end(frame), data.begin());
    }
    for (std::uint8_t b : data) c.addData(b);
    return c;
}

// The "get" of one page (1-4) of a member's answer to the last set.
VandrelCommand getCommand(std::uint8_t selector, int member, int page) {
    // Selector and member repeat those of the set; page 3 of member 0's thresholds is command B2
    // D1 00 03, with no data bytes.
    VandrelCommand c;
    for (unsigned b : {0x00u, 0x04u, 0x00u, 0x00u}) c.addType(b);
    for (unsigned b : {0xB2u, unsigned{selector}, static_cast<unsigned>(member), static_cast<unsigned>(page)})
        c.addCommand(b);
    return c;
}

// A view into reply, not a copy: the next send on the same reply overwrites what it shows.
std::span<const std::uint8_t> payloadOf(const Reply& reply) {
    return std::span<const std::uint8_t>(reply).subspan(vandrel::kReplyPayloadOffset, vandrel::kReplyPayloadBytes);
}

unsigned statusOf(const Reply& reply) { return reply[vandrel::kReplyStatusOffset]; }

// An ATA text field with each word's bytes swapped and spaces dropped; nullopt when a
// character is not printable ASCII.
std::optional<QString> memberText(std::span<const std::uint8_t> page, std::size_t offset, std::size_t length) {
    // The bytes "BA C" give "ABC": the pairs swap to "AB" and "C ", then the space goes. A zero
    // byte makes the whole field fail, and a field of spaces alone yields a null string. The
    // caller must ensure that offset + length fits in the page.
    QString text;
    for (std::size_t i = 0; i + 1 < length; i += 2) {
        for (const std::uint8_t c : {page[offset + i + 1], page[offset + i]}) {
            if (!isAsciiChar(c)) return std::nullopt;
            if (c != ' ') text.append(QLatin1Char(static_cast<char>(c)));
        }
    }
    return text;
}

// Reads the SMART sector (data or thresholds) of a member into sector: the set, then the four
// pages. False after logging the failing step.
bool readMemberSector(const Session& session, std::uint8_t selector, int member, StorageSmart::Sector& sector) {
    const char* what = selector == kSmartData ? "SMART READ" : "SMART THRESHOLD";
    Reply reply{};
    if (!session.step(setCommand(selector, member), reply)) {
        // When no reply came, send has zeroed the buffer and the logged status is 0x00.
        ModelLog::write(QString::asprintf("%s (Set) Error  (Status=0x%02x)", what, statusOf(reply)));
        return false;
    }
    for (std::size_t page = 1; page <= kPages; ++page) {
        if (!session.step(getCommand(selector, member, static_cast<int>(page)), reply)) {
            ModelLog::write(QString::asprintf("%s (Get) Error : Page %d  (Status=0x%02x)", what, static_cast<int>(page),
                                              statusOf(reply)));
            return false;
        }
        const auto payload = payloadOf(reply);
        // Pages count from 1, so page 1 lands at offset 0 and page 4 at three payload lengths. A
        // failure on a later page leaves the sector partly filled.
        std::copy(payload.begin(), payload.end(), sector.begin() + (page - 1) * vandrel::kReplyPayloadBytes);
    }
    return true;
}

} // namespace

bool isAsciiChar(std::uint8_t c) { return c >= 0x20 && c <= 0x7E; }

std::optional<MemberIdentity> decodeMemberIdentity(std::span<const std::uint8_t> page) {
    // Covers the fixed offsets below, the furthest of which ends at byte 73. One unreadable field
    // rejects the whole identity.
    if (page.size() < vandrel::kReplyPayloadBytes) return std::nullopt;
    const auto serial = memberText(page, 30, 10);
    const auto firmware = memberText(page, 46, 4);
    const auto model = memberText(page, 54, 20);
    if (!serial || !firmware || !model) return std::nullopt;
    return MemberIdentity{*serial, *firmware, *model};
}

QString modeText(std::int8_t code) {
    switch (code) {
    case vandrel::kModeJbod: return QStringLiteral("JBOD");
    case vandrel::kModeRaid0:
    case vandrel::kModeRaid0Alt: return QStringLiteral("RAID 0");
    case vandrel::kModeRaid1: return QStringLiteral("RAID 1");
    default: return QStringLiteral("-");
    }
}

QString modeOfReply(std::span<const std::uint8_t> reply) {
    if (reply.size() < vandrel::kSectorBytes || reply[vandrel::kReplyStatusOffset] != vandrel::kStatusModeRead)
        return QString(QLatin1String(""));
    // The mode byte is compared as a signed value, so 0xFF counts as -1.
    return modeText(static_cast<std::int8_t>(reply[vandrel::kReplyModeOffset]));
}

bool IsVandrelOK(const VandrelTarget& disk) {
    const Session session(disk);
    if (!session.isOpen()) return false;
    Reply reply{};
    if (!session.send(checkCommand(vandrel::kIdentifyCheckCommand), reply)) return false;
    if (statusOf(reply) == vandrel::kStatusDone) return true;
    ModelLog::write(QStringLiteral("IDENTIFY Error"));
    return false;
}

QString VandrelMode(const VandrelTarget& disk) {
    const Session session(disk);
    Reply reply{};
    // Uses send rather than step because a mode reply is recognised by kStatusModeRead, which
    // modeOfReply checks.
    if (!session.isOpen() || !session.send(checkCommand(vandrel::kModeReadCommand), reply))
        return QString(QLatin1String(""));
    return modeOfReply(reply);
}

bool GetVandrelDiskInfo(const VandrelTarget& disk, VandrelDiskInfo& info) {
    const Session session(disk);
    for (int member = 0; session.isOpen() && member < 2; ++member) {
        Reply reply{};
        if (!session.step(setCommand(kIdentify, member), reply)) {
            ModelLog::write(QStringLiteral("IDENTIFY DEVICE(Set) Error"));
            continue;
        }
        // Page 1 is enough, as all three identity fields lie within the first payload.
        if (!session.step(getCommand(kIdentify, member, 1), reply)) {
            ModelLog::write(QStringLiteral("IDENTIFY DEVICE(Get) Error"));
            continue;
        }
        const std::optional<MemberIdentity> identity = decodeMemberIdentity(payloadOf(reply));
        if (!identity) {
            ModelLog::write(QStringLiteral("IDENTIFY DEVICE(Get) Invalid value"));
            // A member that answered with unreadable text still counts as present; one that failed
            // a step adds no entry and so makes the result false.
            info.serialNumbers.append(QString(QLatin1String("")));
            continue;
        }
        info.serialNumbers.append(identity->serialNumber);
        // The first member with a non-null name supplies it, so member 1 fills in what member 0
        // left blank.
        if (info.firmwareName.isNull()) info.firmwareName = identity->firmwareName;
        if (info.modelName.isNull()) info.modelName = identity->modelName;
    }
    // Entries are appended, so info must arrive with an empty list for this count to mean that
    // both members answered.
    return info.serialNumbers.size() == 2;
}

std::int64_t GetVandrelSMARTInfo(const VandrelTarget& disk, const QString& modelName, const ThresholdTable* table,
                                 std::array<StorageSmart::SmartRawValueDictionary, 2>& rawValues) {
    const Session session(disk);
    std::int64_t result = -1;
    for (int member = 0; session.isOpen() && member < 2; ++member) {
        StorageSmart::Sector data{};
        StorageSmart::Sector thresholds{};
        // Both sectors must be read before anything is stored, so a failing member leaves its raw
        // values and the result untouched; if neither can be read, the result stays -1.
        if (!readMemberSector(session, kSmartData, member, data) ||
            !readMemberSector(session, kSmartThresholds, member, thresholds))
            continue;
        const auto dataTable = StorageSmart::smartTable(data);
        StorageSmart::setSMARTRawValues(dataTable, rawValues[static_cast<std::size_t>(member)]);
        const std::int64_t value =
            StorageSmart::HDDSMARTValueCheck(dataTable, StorageSmart::smartTable(thresholds), false, modelName, table);
        result = StorageSmart::foldMemberSmartValue(result, value);
    }
    return result;
}

QString raidModeText(const QString& readMode) {
    return readMode.isEmpty() ? QStringLiteral("-") : readMode;
}

std::optional<std::int64_t> raidSMARTValue(const VandrelTarget& disk, const QString& readMode,
                                           const QString& modelName, const ThresholdTable* table,
                                           std::array<StorageSmart::SmartRawValueDictionary, 2>& rawValues) {
    // JBOD returns before any session is opened, leaving rawValues as they were.
    if (readMode == QLatin1String("JBOD")) return std::nullopt;
    const std::int64_t value = GetVandrelSMARTInfo(disk, modelName, table, rawValues);
    // With an empty or "-" mode the members have still been read and rawValues filled, but the
    // value is reported as 0, even where the read gave -1.
    return raidModeText(readMode) == QLatin1String("-") ? 0 : value;
}

} // namespace VandrelOperations
