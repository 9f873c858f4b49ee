/*
 * Reads a card's identity and geometry and formats it, with commands taken from a transport table
 * and sent over a card link. The Send methods go through exchange, which opens a session for one
 * command, while CheckExpirebit keeps one session for all its polls. readSystemInformation
 * collects the raw replies, has decodeSystemInformation interpret them without touching the
 * object, and then stores the result. ExecuteFormat calls it first, because the erase range and
 * the sector count are computed from the stored geometry, and then unmounts, erases and calls the
 * file system writers.
 */
#include "model/cards/CardCommandMedia.h"

#include "model/base/ModelLog.h"

#include "platform/Clock.h"
#include "platform/DeviceTree.h"
#include "platform/Dispatcher.h"
#include "platform/Machine.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>

namespace {

constexpr auto kFormatPollPause = std::chrono::seconds(1);
constexpr auto kExpireBitPause = std::chrono::milliseconds(100);
constexpr auto kLookupPause = std::chrono::seconds(1);

constexpr std::size_t kExpireBitByte = 68;
// While this bit is clear the query is repeated; once it is set, bit 0 of the same byte is the
// answer.
constexpr std::uint8_t kExpireBitValid = 0x80;

constexpr char kControllerDriver[] = "com.tavo.pci.Kiv";

// This is a prefix of kDriverBoundNub, so readerNub finds driver-bound nubs too and
// isDriverBoundNub has to tell them apart.
constexpr char kReaderNubPrefix[] = "IOSCSIPeripheralDeviceType00";
constexpr char kDriverBoundNub[] = "IOSCSIPeripheralDeviceType004KR41";
constexpr int kControllerDriverExpireBitMajor = 3;  // first major version that answers the query

// Shared by all card objects: it holds the result of the latest driver check and reads false until
// one has run.
std::atomic<bool> g_controllerDriverSupportsExpireBit{false};

// The low byte comes first: 34 12 reads as 0x1234. In le32 each byte is widened to unsigned before
// its shift, so a top byte of 0x80 or more does not reach the sign bit of an int.
std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t le32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}

void putBE32(std::uint8_t* p, std::uint32_t v) {
    // The shifts run 24, 16, 8, 0, so 0x00012000 is stored as 00 01 20 00.
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

// Text of at most width bytes, up to the first NUL.
QString fieldText(const std::uint8_t* p, std::size_t width) {
    // A text that fills the whole field has no NUL, so width is what ends the scan then.
    std::size_t n = 0;
    while (n < width && p[n] != 0) ++n;
    return QString::fromLatin1(reinterpret_cast<const char*>(p), static_cast<qsizetype>(n));
}

// The same with trailing blanks removed.
QString trimmedFieldText(const std::uint8_t* p, std::size_t width) {
    QString s = fieldText(p, width);
    qsizetype end = s.size();
    while (end > 0 && s.at(end - 1) == QLatin1Char(' ')) --end;
    s.truncate(end);
    return s;
}

QString identifierText(const std::uint8_t (&b)[8]) {
    return QString::asprintf("%02x:%02x:%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3], b[4], b[5], b[6],
                             b[7]);
}

} // namespace

CardCommandMedia::CardCommandMedia(platform::DeviceEntry service, platform::DeviceEntry media,
                                   const CardTransportTable& table, const CardLink& link)
    : WqMedia(std::move(service), std::move(media)), m_table(table), m_link(link) {}

// ---- commands ----

bool CardCommandMedia::exchange(CardCommand command, std::vector<std::uint8_t>& reply, const std::uint8_t* cdb) {
    const CardCommandForm& form = m_table.form(command);
    // Sized before the open, so that a link that cannot reach the card still leaves a zeroed reply
    // of the expected length.
    reply.assign(form.transfer, 0);
    auto session = m_link.open(*this, form);
    if (!session) return false;
    // A null cdb means the table's own block; a caller passes one only when it had to fill in
    // fields, as SendKiv_ERASEFrom does. The session ends when this method returns.
    return session->send(form, cdb ? cdb : form.cdb.data(), reply);
}

bool CardCommandMedia::SendSCSI_MODE_SENSE10_GetHeader(ModeHeader& header, PageBytes& page) {
    // Both outputs are cleared first, so a false return leaves zeros. readSystemInformation counts
    // on this where it decodes the page after a failed read.
    header.fill(0);
    page.fill(0);
    std::vector<std::uint8_t> reply;
    if (!exchange(CardCommand::ModeSense, reply)) return false;
    // The reply is the header followed directly by the page. Each part is clipped to what arrived
    // and to its own array, so a short reply leaves zeros at the end and a long one is cut.
    const std::size_t h = std::min(reply.size(), kModeHeaderBytes);
    std::copy_n(reply.begin(), h, header.begin());
    if (reply.size() > kModeHeaderBytes)
        std::copy_n(reply.begin() + kModeHeaderBytes, std::min(reply.size() - kModeHeaderBytes, kPageBytes),
                    page.begin());
    return true;
}

bool CardCommandMedia::readMediaInformation(CardCommand command, InfoBytes& info) {
    info.fill(0);
    std::vector<std::uint8_t> reply;
    if (!exchange(command, reply)) return false;
    std::copy_n(reply.begin(), std::min(reply.size(), info.size()), info.begin());
    return true;
}

bool CardCommandMedia::SendSCSI_READ_MEDIAINFO_GetInfo(InfoBytes& info) {
    return readMediaInformation(CardCommand::MediaInfo, info);
}

bool CardCommandMedia::SendSCSI_READ_MEDIAINFO_GetInfoExtra(InfoBytes& info) {
    return readMediaInformation(CardCommand::MediaInfoExtra, info);
}

bool CardCommandMedia::SendSCSI_TEST_UNIT_READY() {
    std::vector<std::uint8_t> reply;
    return exchange(CardCommand::TestUnitReady, reply);
}

// Either pointer may be null. ExecuteFormat passes two nulls and uses only whether the command
// succeeded.
bool CardCommandMedia::SendSCSI_READ_CAPACITY_LastLBA(std::uint32_t* lastLBA, std::uint32_t* blockSize) {
    std::vector<std::uint8_t> reply;
    if (!exchange(CardCommand::ReadCapacity, reply) || reply.size() < 8) return false;
    if (lastLBA) std::memcpy(lastLBA, reply.data(), 4);
    if (blockSize) std::memcpy(blockSize, reply.data() + 4, 4);
    return true;
}

bool CardCommandMedia::SendKiv_BLANK() {
    std::vector<std::uint8_t> reply;
    return exchange(CardCommand::Blank, reply);
}

bool CardCommandMedia::SendKiv_ERASEFrom(std::uint32_t from, std::uint32_t to) {
    // from and to count erase blocks, to being exclusive, and are scaled here to the unit of the
    // command. With an EraseBlockSize of 8192, the range 0 to 1 gives start 0 and count 0x2000,
    // stored high byte first as 20 00. The geometry must have been read before, as a size of 0
    // makes both fields 0.
    const std::uint64_t eraseBlock = m_mediaSysInfo.EraseBlockSize;
    const auto start = static_cast<std::uint32_t>(eraseBlock * from);
    const auto count = static_cast<std::uint16_t>((std::uint64_t{to} - from) * eraseBlock & 0xFFFF);
    // A copy, because the table's block is a template that later commands start from again.
    std::array<std::uint8_t, 16> cdb = m_table.form(CardCommand::Erase).cdb;
    putBE32(cdb.data() + kEraseStartAt, start);
    cdb[kEraseCountAt] = static_cast<std::uint8_t>(count >> 8);
    cdb[kEraseCountAt + 1] = static_cast<std::uint8_t>(count & 0xFF);
    std::vector<std::uint8_t> reply;
    return exchange(CardCommand::Erase, reply, cdb.data());
}

bool CardCommandMedia::SendKiv_GET_PROGRESS() {
    std::vector<std::uint8_t> reply;
    return exchange(CardCommand::GetProgress, reply);
}

bool CardCommandMedia::SendKiv_READ_RESPONSE_REGISTER(std::uint16_t* target, std::uint16_t* current,
                                                      std::uint32_t* status) {
    std::vector<std::uint8_t> reply;
    // All fields are read only from a reply of 16 bytes or more, since status takes the last four
    // of them; on failure the targets of the pointers are left untouched.
    if (!exchange(CardCommand::ReadResponseRegister, reply) || reply.size() < 16) return false;
    if (target) *target = le16(reply.data() + 4);
    if (current) *current = le16(reply.data() + 6);
    if (status) *status = le32(reply.data() + 12);
    return true;
}

// Reads the same reply as SendKiv_READ_RESPONSE_REGISTER, but over a session the caller keeps open
// and as four whole words: words[1] holds the target in its low half and the current value in its
// high half, and words[3] is the status.
bool CardCommandMedia::internalSend_GetResponseRegister(CardLinkSession& session,
                                                         std::array<std::uint32_t, 4>& words) {
    const CardCommandForm& form = m_table.form(CardCommand::ReadResponseRegister);
    std::vector<std::uint8_t> reply;
    if (!session.send(form, form.cdb.data(), reply) || reply.size() < 16) return false;
    for (std::size_t i = 0; i < words.size(); ++i) words[i] = le32(reply.data() + 4 * i);
    return true;
}

// Returns 1 only when the card gave a valid answer with the bit set. 0 covers a clear bit as well
// as an unsupported driver, a card that cannot be reached, a failed or short reply, and polls that
// ran out.
int CardCommandMedia::CheckExpirebit() {
    if (m_table.expireBit == ExpireBitGate::ControllerDriverVersion) {
        checkControllerDriverExpireBitSupport();
        if (!controllerDriverSupportsExpireBit()) return 0;
    }
    const CardCommandForm& form = m_table.form(CardCommand::ExpireBit);
    auto session = m_link.open(*this, form);
    if (!session) return 0;
    std::vector<std::uint8_t> reply;
    for (int poll = 0; poll < kExpireBitPolls; ++poll) {
        // The pause stands before each repeat, not after each poll, so a card that answers at once
        // costs no wait.
        if (poll > 0) platform::clock().sleepFor(kExpireBitPause);
        if (!session->send(form, form.cdb.data(), reply) || reply.size() <= kExpireBitByte) return 0;
        if (reply[kExpireBitByte] & kExpireBitValid) return reply[kExpireBitByte] & 1;
    }
    return 0;
}

void CardCommandMedia::checkControllerDriverExpireBitSupport() {
    std::string version;
    bool supported = false;
    if (platform::machine().drivers().version(kControllerDriver, version) == platform::DriverVersionResult::Ok &&
        !version.empty()) {
        // The first "."-separated component as an integer (its leading digits; none reads 0).
        const std::string major = version.substr(0, version.find('.'));
        // Version 3.1.4 gives 3 and is supported, 2.9 gives 2 and is not, and a text without
        // leading digits is not either. Nine digits at most keep the number within a 32-bit int,
        // and the test for digits > 0 comes first because stoi throws on an empty text.
        std::size_t digits = 0;
        while (digits < major.size() && digits < 9 && major[digits] >= '0' && major[digits] <= '9') ++digits;
        supported = digits > 0 && std::stoi(major.substr(0, digits)) >= kControllerDriverExpireBitMajor;
    }
    // Stored after failed lookups too, so an earlier true does not outlast a driver that can no
    // longer be found.
    g_controllerDriverSupportsExpireBit.store(supported);
}

bool CardCommandMedia::controllerDriverSupportsExpireBit() { return g_controllerDriverSupportsExpireBit.load(); }

namespace {

// Wakes a waiting thread whenever the tree reports an attach. The posted callbacks are dropped,
// never run: the waiter only needs to know that the tree changed, and nothing of the product
// may run on the thread that attached.
class TreeChangeWaker final : public platform::Dispatcher {
public:
    void post(std::function<void()>) override {
        {
            // The count changes under the mutex the waiter holds while it tests its condition, so
            // a change cannot slip in between that test and the sleep.
            std::lock_guard<std::mutex> lock(mutex);
            ++changes;
        }
        // Notified after the mutex is released, so the woken thread does not run straight into a
        // lock still held here.
        changed.notify_all();
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::uint64_t changes = 0;  // guarded by mutex
};

} // namespace

platform::DeviceEntry CardCommandMedia::retryLookup(const std::function<platform::DeviceEntry()>& lookup) {
    // Subscribed before the first look, so that an entry attached between a look and the wait
    // still wakes it. The waker outlives the subscription (declared first, destroyed last).
    TreeChangeWaker waker;
    const auto subscription =
        platform::deviceTree().notifyFirstMatch(platform::EntryMatch{}, waker, [](const platform::DeviceEntry&) {});
    // Fixed once for the whole search: attaches of unrelated entries wake the loop but do not
    // lengthen it.
    const auto deadline = platform::deadlineAfter(platform::clock().now(), kLookupRetries * kLookupPause);
    std::uint64_t seen = 0;
    for (;;) {
        // The lookup runs without the waker's mutex, so a thread that reports an attach meanwhile
        // is not held up by it.
        if (auto found = lookup()) return found;
        std::unique_lock<std::mutex> lock(waker.mutex);
        if (!subscription) {
            // The tree refused the subscription: no change will be reported, so the wait is
            // the whole bound, then one last look.
            platform::waitOnClock(waker.changed, lock, deadline, [] { return false; });
            lock.unlock();
            return lookup();
        }
        // An attach during the lookup is not lost: with seen at 0 and changes already at 1, the
        // condition holds at once and the loop looks again without sleeping.
        const bool changed = platform::waitOnClock(waker.changed, lock, deadline, [&] { return waker.changes != seen; });
        // Taken while the lock is still held and before the next look, so a change that comes
        // during that look counts as new.
        seen = waker.changes;
        lock.unlock();
        // The time ran out without a change; one last look decides.
        if (!changed) return lookup();
    }
}

platform::DeviceEntry CardCommandMedia::findUpwards(const platform::DeviceEntry& entry, const char* prefix) {
    const platform::DeviceTree& tree = platform::deviceTree();
    const std::string wanted(prefix);
    // The search starts with the entry itself, so an entry that already matches is returned. A
    // name that cannot be read ends the search with an empty entry instead of being stepped over.
    for (platform::DeviceEntry e = entry; e; e = tree.parent(e)) {
        std::string name;
        if (tree.name(e, name) != platform::kReturnSuccess) return {};
        if (name.rfind(wanted, 0) == 0) return e;
    }
    return {};
}

platform::DeviceEntry CardCommandMedia::readerNub(const platform::DeviceEntry& entry) {
    return findUpwards(entry, kReaderNubPrefix);
}

bool CardCommandMedia::isDriverBoundNub(const platform::DeviceEntry& nub, bool exact) {
    std::string name;
    if (!nub || platform::deviceTree().name(nub, name) != platform::kReturnSuccess) return false;
    // A name that continues after the constant passes only when exact is false.
    return exact ? name == kDriverBoundNub : name.rfind(kDriverBoundNub, 0) == 0;
}

void CardCommandMedia::logInitEnd(const char* what) {
    ModelLog::write(QStringLiteral("initWithService end(%1)\n").arg(QLatin1String(what)));
}

// ---- reading the card ----

CardCommandMedia::SystemInformation CardCommandMedia::decodeSystemInformation(const CardTransportTable& table,
                                                                               const ModeHeader& header,
                                                                               const PageBytes& page,
                                                                               const InfoBytes& info,
                                                                               const InfoBytes& extra) {
    SystemInformation out;
    out.writeProtected = header[3] != 0;

    const CardPageLayout& at = table.page;
    std::uint8_t id[8];
    std::copy_n(info.begin() + 8, 8, id);
    // An identifier of eight zero bytes counts as missing, which includes a failed read that left
    // info cleared. If the layout has a fallback, the bytes are then gathered from eight separate
    // page offsets in the order it lists them.
    if (at.identifierFallback && std::all_of(id, id + 8, [](std::uint8_t b) { return b == 0; }))
        for (std::size_t i = 0; i < 8; ++i) id[i] = page[(*at.identifierFallback)[i]];
    const QString identifier = identifierText(id);

    out.lifeTimeStatus = le16(info.data() + 28);
    out.alternativeRate = info[127];

    const std::uint16_t sectorSize = le16(page.data() + at.sectorSize);
    // A stored 1 stands for 2048 bytes; other values are taken as they are, 0 included.
    out.sectorSize = sectorSize == 1 ? 2048 : sectorSize;
    out.pageGroupSize = le16(page.data() + at.pageGroupSize);
    out.eraseBlockSize = le32(page.data() + at.eraseBlockSize);
    // The two halves are joined in 64 bits: high 1 and low 0 give 4294967296. Without the
    // widening, the shift by 32 would be undefined on a 32-bit value.
    out.totalCapacity =
        std::uint64_t{le32(page.data() + at.capacityLow)} | (std::uint64_t{le32(page.data() + at.capacityHigh)} << 32);

    out.deviceName = fieldText(page.data() + at.deviceName, 16);
    const QString capacityText = fieldText(page.data() + at.capacityText, 10);

    // The version stands in the last four of the first 2048 bytes and decides how the fields
    // before it are read. The tests run in order and the first match wins; for an unknown version
    // the model, series and capacity texts keep their defaults while the version is still
    // reported.
    const std::uint32_t version = le32(extra.data() + 2044);
    const auto word = [&extra](std::size_t offset) { return le16(extra.data() + offset); };
    if (isOrbe(version)) {
        GetModelName(capacityText, version, 0, word(12), word(10), word(8), word(0), word(2), out.modelName,
                     out.seriesName, out.capacity);
    } else if (isWaxen(version)) {
        out.modelName = trimmedFieldText(extra.data() + 2028, 16);
        out.seriesName = trimmedFieldText(extra.data() + 2012, 16);
        // Bytes 00 02 at offset 6 read as 512 and give 512GB.
        out.capacity = QStringLiteral("%1GB").arg(word(6));
    } else if (isGelm5(version)) {
        GetModelName(capacityText, 0, word(10), 0, 0, 0, 0, 0, out.modelName, out.seriesName, out.capacity);
    }
    out.mediaFormatVersion = version;

    // The fields are plain binary numbers: year 2021, month 3, day 9 and time 14, 5, 7 give
    // 20210309:140507. The serial number is the identifier, a dash and this text.
    const QString date =
        QString::asprintf("%04d%02d%02d:%02d%02d%02d", le16(page.data() + at.year), page[at.month], page[at.day],
                          page[at.hour], page[at.minute], page[at.second]);
    out.serialNumber = identifier + QLatin1Char('-') + date;
    return out;
}

void CardCommandMedia::readSystemInformation() {
    ModeHeader header{};
    PageBytes page{};
    InfoBytes info{};
    InfoBytes extra{};
    const bool modeSense = SendSCSI_MODE_SENSE10_GetHeader(header, page);
    // With this gate set, a failed mode sense returns before a member is changed, so earlier
    // values stay. Without it the zeroed page is decoded like an answer and overwrites them.
    if (m_table.modeSenseGatesIdentity) {
        if (!modeSense) return;
        m_isLoadExtension = true;
    }
    // A failed read leaves its buffer cleared, which stands for the card's answer.
    SendSCSI_READ_MEDIAINFO_GetInfo(info);
    SendSCSI_READ_MEDIAINFO_GetInfoExtra(extra);

    const SystemInformation decoded = decodeSystemInformation(m_table, header, page, info, extra);
    m_isWriteProtected = decoded.writeProtected;
    m_lifeTimeStatus = decoded.lifeTimeStatus;
    m_alternativeRate = decoded.alternativeRate;
    // The fields are set one by one, not by replacing the struct, so the MediaType and ClusterSize
    // that ExecuteFormat set just before stay in place.
    m_mediaSysInfo.SectorSize = decoded.sectorSize;
    m_mediaSysInfo.PageGroupSize = decoded.pageGroupSize;
    m_mediaSysInfo.EraseBlockSize = decoded.eraseBlockSize;
    m_mediaSysInfo.TotalCapacity = decoded.totalCapacity;

    m_expireBit = CheckExpirebit() == 1 ? 1 : 0;

    m_modelName = decoded.modelName;
    m_seriesName = decoded.seriesName;
    m_capacity = decoded.capacity;
    m_deviceName = decoded.deviceName;
    mMediaformatVersion = decoded.mediaFormatVersion;
    // The serial number doubles as the name of the object, so cards of the same model get
    // different names.
    SetName(decoded.serialNumber);
    m_serialNumber = decoded.serialNumber;
}

// ---- the card-level format ----

bool CardCommandMedia::waitForCardFormat() {
    // The card works on its own after accepting the command, and it is done when its current value
    // has reached the target. Each poll asks for progress first and then reads the register; if
    // either command fails, the wait ends as a failure. The first poll comes at once and the later
    // ones follow a one-second pause, so the number of polls bounds the wait.
    for (int poll = 0; poll < kFormatPolls; ++poll) {
        if (poll > 0) platform::clock().sleepFor(kFormatPollPause);
        if (!SendKiv_GET_PROGRESS()) return false;
        std::uint16_t target = 0;
        std::uint16_t current = 0;
        if (!SendKiv_READ_RESPONSE_REGISTER(&target, &current, nullptr)) return false;
        if (target == current) return true;
    }
    return false;
}

// The wait starts only if the card accepted the command; otherwise the register would be polled
// for a format that never began.
bool CardCommandMedia::execPhysicalFormat() { return SendKiv_BLANK() && waitForCardFormat(); }

// The range from 0 to 1 is the first erase block alone.
bool CardCommandMedia::execEraseFormat() { return SendKiv_ERASEFrom(0, 1) && waitForCardFormat(); }

bool CardCommandMedia::ExecuteFormat(int fileSystem, int option, int index) {
    // Held until the method returns, the remount included, so another thread's operation on this
    // object's lock waits for the whole format.
    const OperationLock operation = beginOperation();
    // Set before the read, which does not touch these two fields; the cluster size is needed again
    // for MaxPageGroupCluster below.
    m_mediaSysInfo.MediaType = 0;
    m_mediaSysInfo.ClusterSize = 16;
    readSystemInformation();

    // A write-protected card is refused without being asked whether it is ready. Nothing has been
    // unmounted yet, so there is nothing to mount again.
    if (m_isWriteProtected || !SendSCSI_TEST_UNIT_READY()) {
        sendFinish(false, index);
        return false;
    }

    const bool writer = fileSystem == kFileSystemFat32 || fileSystem == kFileSystemExFat;
    const bool unmount = m_table.unmount == FormatUnmount::Always || writer;
    // Stays true when no unmount is asked for, so it means that no unmount failed, not that one
    // took place.
    bool unmounted = true;
    // The steps of the table are also the points where a cancel is noticed. They all come before
    // the first command that erases, so a cancel seen here leaves the card's data as it was.
    for (std::size_t step = 0; step < m_table.progressSteps.size(); ++step) {
        if (unmount && step == m_table.unmountBeforeStep && !unmountMyDisk()) {
            // The format fails: this is its one finish text.
            sendFinish(false, index);
            unmounted = false;
        }
        NotifyProgress(m_table.progressSteps[step]);
        if (IsCanceled()) return false;
    }

    bool result = false;
    // The failed unmount has already sent its finish text in the loop, so this branch sends none
    // and only keeps the writers away from a card that is still in use.
    if (!unmounted) {
        result = false;
    } else if (writer) {
        if (option == kOptionFull) execPhysicalFormat();
        // Sent after a full erase to see that the card still answers. Its numbers are not needed,
        // since the geometry comes from readSystemInformation.
        if (!SendSCSI_READ_CAPACITY_LastLBA(nullptr, nullptr)) {
            sendFinish(false, index);
        } else {
            // The capacity counts erase blocks, so it is multiplied by the block size. The product
            // is taken in 64 bits: 8192 times 1000000 is 8192000000, which does not fit 32.
            m_mediaSysInfo.SectorCount = std::uint64_t{m_mediaSysInfo.EraseBlockSize} * m_mediaSysInfo.TotalCapacity;
            // With the cluster size of 16, a page group of 64 gives 64 and one of 8 gives 16.
            m_mediaSysInfo.MaxPageGroupCluster = std::max(m_mediaSysInfo.ClusterSize, m_mediaSysInfo.PageGroupSize);
            // The quick erase comes after the capacity check and the full one before it, so a
            // quick format of a card that no longer answers erases nothing.
            if (option == kOptionQuick) execEraseFormat();
            result = fileSystem == kFileSystemExFat ? formatExFATWithIndex(index) : formatFat32WithIndex(index);
        }
    } else if (fileSystem == kFileSystemKivUdf) {
        // This file system gets the option passed on, as no erase is done for it here.
        result = formatUDFWithIndex(index, option);
    } else {
        sendFinish(false, index);
    }
    // Failed formats come through here as well, a failed unmount among them, so a mount is tried
    // whatever the result.
    mountMyDisk();
    return result;
}
