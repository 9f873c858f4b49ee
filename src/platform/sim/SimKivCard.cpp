/*
 * Simulates a removable memory card that answers SCSI commands from an image file. A responder
 * binds the card to one transport profile and passes each request to execute, which calls run
 * under m_mutex, copies the resulting Answer into the request and logs it. run takes an injected
 * fault first, then checks the medium, then dispatches to a handler. Erase and blank commands
 * start a simulated format that moves on only when its progress is asked for. openImage must have
 * succeeded before a command reads, writes or erases, because those use m_fd.
 */
#include "platform/sim/SimKivCard.h"

#include "platform/ByteOrder.h"
#include "platform/KivDextRecords.h"
#include "platform/sim/SimScsiData.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace platform::sim {

namespace {

constexpr std::uint32_t kSectorBytes = 2048;
constexpr std::size_t kInfoBytes = 2048;     // media information, response register, expire-bit reply
constexpr std::size_t kProgressBytes = 16;   // GET PROGRESS reply
constexpr std::size_t kInquiryBytes = 96;    // standard INQUIRY data the card offers
constexpr std::size_t kPage20Bytes = 265;  // 8-byte header + page code, length 0xFF, 255 page bytes
// Not an offset into the image: mediaInfoLocked compares the address with it to choose the second
// information block.
constexpr std::uint32_t kExtraInfoAddress = 0xFFFFF800U;
constexpr std::size_t kMaxLogEntries = 65536;  // the card's log keeps the latest commands

constexpr std::uint8_t kGood = 0x00;
constexpr std::uint8_t kCheckCondition = 0x02;

// Opcodes.
constexpr std::uint8_t kTestUnitReady = 0x00;
constexpr std::uint8_t kInquiry = 0x12;
constexpr std::uint8_t kStartStopUnit = 0x1B;
constexpr std::uint8_t kReadCapacity10 = 0x25;
constexpr std::uint8_t kRead10 = 0x28;
constexpr std::uint8_t kWrite10 = 0x2A;
constexpr std::uint8_t kModeSense10 = 0x5A;
constexpr std::uint8_t kCardVendor = 0xFB;
constexpr std::uint8_t kReaderKR41 = 0xFC;
constexpr std::uint8_t kReaderKR42 = 0xF7;

// Card vendor sub-codes (0xFB bytes 2-3).
constexpr std::uint16_t kSubBlank = 0x0004;
constexpr std::uint16_t kSubMediaInfo = 0x0008;
constexpr std::uint16_t kSubResponseRegister = 0x000F;
constexpr std::uint16_t kSubGetProgressPci = 0x0012;
constexpr std::uint16_t kSubErase = 0x0019;
constexpr std::uint16_t kSubGetProgress = 0x0020;
constexpr std::uint16_t kSubExpireBit = 0xCC04;

// Reader-wrapped forms (0xFC / 0xF7 byte 2) and the card sub-code they carry in byte 4.
constexpr std::uint8_t kWrapMediaInfo = 0xF1;
constexpr std::uint8_t kWrapErase = 0xF2;

// Rounds to the nearest decimal gigabyte by adding half of one first: 1,499,999,999 bytes give 1
// and 1,500,000,000 give 2.
std::uint32_t capacityGb(std::uint64_t bytes) {
    return static_cast<std::uint32_t>((bytes + 500000000ULL) / 1000000000ULL);
}

// Profiles whose mode page 0x20 gets extra bytes inserted at the end of page20Locked.
bool isDkShape(KivTransportProfile p) {
    return p == KivTransportProfile::DriverExtension || p == KivTransportProfile::PciController;
}

// Finds the part of the CDB that tells commands with the same opcode apart: two bytes for the
// card's vendor opcode, byte 2 for the reader-wrapped forms, and the page code for MODE SENSE(10).
// Masking with 0x3F drops the page control bits, so 0x60 still counts as page 0x20.
std::optional<std::uint16_t> subCodeOf(const scsireq_t& req) {
    const std::uint8_t op = req.cmd[0];
    if (op == kCardVendor) return be16(req.cmd + 2);
    if (op == kReaderKR41 || op == kReaderKR42) return req.cmd[2];
    if (op == kModeSense10) return static_cast<std::uint16_t>(req.cmd[2] & 0x3F);
    return std::nullopt;
}

bool matches(const KivCommandMatch& m, const scsireq_t& req) {
    if (req.cmd[0] != m.opcode) return false;
    // Without a sub-code the opcode alone decides. With one, an opcode for which subCodeOf has no
    // answer can't match.
    if (!m.subCode) return true;
    const auto sub = subCodeOf(req);
    return sub && *sub == *m.subCode;
}

// Accepts one to eight hex digits with an optional 0x in front. Checking each digit before
// std::stoul keeps out signs and blanks, and the length limit keeps it from overflowing. With max
// 0xFF, "0xFB" gives 251 while "100" gives nothing.
std::optional<unsigned long> parseHex(const std::string& s, unsigned long max) {
    std::string t = s;
    if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) t = t.substr(2);
    if (t.empty() || t.size() > 8) return std::nullopt;
    for (char c : t)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    const unsigned long v = std::stoul(t, nullptr, 16);
    if (v > max) return std::nullopt;
    return v;
}

} // namespace

const char* kivTransportProfileName(KivTransportProfile p) {
    switch (p) {
    case KivTransportProfile::DeviceNode: return "device node";
    case KivTransportProfile::DriverExtension: return "driver extension";
    case KivTransportProfile::PciController: return "PCIe controller";
    case KivTransportProfile::ReaderKR41: return "KR41 reader";
    case KivTransportProfile::ReaderKR42: return "KR42 reader";
    }
    // Reached only by a value outside the named profiles.
    return "?";
}

// Reads "opcode" or "opcode/sub-code" in hex: "FB/0019" gives opcode 0xFB with sub-code 0x0019,
// and "12" matches on its opcode alone. A slash with nothing after it is rejected, not taken as a
// missing sub-code.
std::optional<KivCommandMatch> KivCommandMatch::parse(const std::string& text) {
    KivCommandMatch m;
    const auto slash = text.find('/');
    // Without a slash, find returns npos and substr takes the whole text.
    const auto op = parseHex(text.substr(0, slash), 0xFF);
    if (!op) return std::nullopt;
    m.opcode = static_cast<std::uint8_t>(*op);
    if (slash != std::string::npos) {
        const auto sub = parseHex(text.substr(slash + 1), 0xFFFF);
        if (!sub) return std::nullopt;
        m.subCode = static_cast<std::uint16_t>(*sub);
    }
    return m;
}

// What one command answers, before it is written into the request.
struct SimKivCard::Answer {
    // The defaults describe success without data, so a handler with nothing to return can leave
    // the Answer as it is.
    std::uint8_t status = kGood;
    std::uint8_t retsts = SCCMD_OK;
    std::int32_t error = 0;
    std::uint8_t key = 0;
    std::uint8_t asc = 0;
    std::uint8_t ascq = 0;
    bool sense = false;
    // execute fills this in for a reply it copies; READ(10) and WRITE(10) set it themselves.
    std::uint32_t moved = 0;
    std::vector<std::uint8_t> reply;  // data in, when not moved in place
    bool inPlace = false;             // data already written to the buffer (READ(10))

    // Turns the answer into CHECK CONDITION with sense data and drops whatever data was prepared,
    // so a failing command reports no bytes moved.
    void fail(std::uint8_t k, std::uint8_t c, std::uint8_t q) {
        status = kCheckCondition;
        retsts = SCCMD_SENSE;
        key = k;
        asc = c;
        ascq = q;
        sense = true;
        reply.clear();
        inPlace = false;
        moved = 0;
    }
    void illegalOpcode() { fail(0x05, 0x20, 0x00); }
    void invalidField() { fail(0x05, 0x24, 0x00); }
    void outOfRange() { fail(0x05, 0x21, 0x00); }
    void notReady() { fail(0x02, 0x3A, 0x00); }
    void writeProtected() { fail(0x07, 0x27, 0x00); }
    void mediumError() { fail(0x03, 0x11, 0x00); }
};

std::shared_ptr<SimKivCard> SimKivCard::create(KivCardSpec spec, bool openImageNow) {
    const std::string who = "Kiv card " + (spec.id.empty() ? std::string("(no id)") : spec.id);
    if (spec.image.empty()) throw std::invalid_argument(who + ": no image");
    if (spec.capacityBytes == 0 || spec.capacityBytes % kSectorBytes != 0)
        throw std::invalid_argument(who + ": capacityBytes must be a non-zero multiple of 2048");
    // These are the widths of the INQUIRY text fields: 8, 16 and 4 characters.
    if (spec.vendor.size() > 8 || spec.product.size() > 16 || spec.revision.size() > 4)
        throw std::invalid_argument(who + ": vendor, product or revision too long for INQUIRY");
    std::shared_ptr<SimKivCard> card(new SimKivCard(std::move(spec)));
    // With openImageNow false the file is left alone until openImage is called.
    if (openImageNow) card->openImage();
    return card;
}

void SimKivCard::openImage() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // A second call does nothing, so callers need not track whether the image is open.
    if (m_fd >= 0) return;
    const std::string who = "Kiv card " + (m_spec.id.empty() ? std::string("(no id)") : m_spec.id);
    const int fd = ::open(m_spec.image.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), who + ": image " + m_spec.image);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const int err = errno ? errno : EINVAL;
        ::close(fd);
        throw std::system_error(err, std::generic_category(), who + ": image " + m_spec.image);
    }
    // A shorter file is extended, and the added range reads as zeros. A longer file keeps its
    // size, but the sector checks stop commands at capacityBytes.
    if (static_cast<std::uint64_t>(st.st_size) < m_spec.capacityBytes &&
        ::ftruncate(fd, static_cast<off_t>(m_spec.capacityBytes)) != 0) {
        // errno is saved first because close may change it.
        const int err = errno;
        ::close(fd);
        throw std::system_error(err, std::generic_category(), who + ": image " + m_spec.image);
    }
    // Set only after the checks pass, so a failed call leaves the card unopened and can be
    // repeated.
    m_fd = fd;
}

SimKivCard::SimKivCard(KivCardSpec spec) : m_spec(std::move(spec)) {}

SimKivCard::~SimKivCard() {
    if (m_fd >= 0) ::close(m_fd);
}

KivCardSpec SimKivCard::spec() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_spec;
}

// Takes no lock, since handlers call it while execute holds m_mutex and locking a std::mutex twice
// in one thread would hang.
std::uint64_t SimKivCard::sectors() const { return m_spec.capacityBytes / kSectorBytes; }

// Describes the card as a disk over the same image path that openImage uses.
DiskSpec SimKivCard::diskSpec(const std::string& name) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    DiskSpec d;
    d.name = name;
    d.image = m_spec.image;
    d.sizeBytes = m_spec.capacityBytes;
    d.blockSize = kSectorBytes;
    d.vendor = m_spec.vendor;
    d.model = m_spec.product;
    // A card is a removable medium: a volume on it is mounted when the card appears.
    d.removable = true;
    d.ejectable = true;
    return d;
}

// The returned function holds a shared pointer, so the card lives at least as long as its
// responders. Profile and identity are copied into it, so one card can be reached through several
// profiles that share its contents, faults and log.
ScsiResponder SimKivCard::responder(KivTransportProfile profile, KivInquiryIdentity identity) {
    std::shared_ptr<SimKivCard> self = shared_from_this();
    return [self, profile, identity](scsireq_t& req, std::uint8_t* data) {
        self->execute(profile, identity, req, data);
    };
}

// Replaces the whole set, including a pending unit attention and the remaining counts of command
// faults.
void SimKivCard::setFaults(KivCardFaults f) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_faults = std::move(f);
}

KivCardFaults SimKivCard::faults() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_faults;
}

void SimKivCard::setWriteProtected(bool wp) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_spec.writeProtected = wp;
}

void SimKivCard::setExpired(bool expired) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_spec.expired = expired;
}

void SimKivCard::eject() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_ejected = true;
    // A medium that is gone has no change left to announce; insert sets the flag again if the
    // faults ask for it.
    m_faults.unitAttention = false;
}

// Undoes an eject, but not the noMedium fault, so mediumPresent can still be false afterwards.
void SimKivCard::insert() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_ejected = false;
    if (m_faults.unitAttentionOnInsert) m_faults.unitAttention = true;
}

bool SimKivCard::mediumPresent() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return !m_ejected && !m_faults.noMedium;
}

// Only looks at the format; unlike a GET PROGRESS command it doesn't move it on.
KivFormatState SimKivCard::formatState() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_format;
}

// Locks for outside callers. The MODE SENSE(10) handler already runs under m_mutex and calls
// page20Locked directly.
std::vector<std::uint8_t> SimKivCard::modePage20(KivTransportProfile profile) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return page20Locked(profile);
}

std::vector<KivCardLogEntry> SimKivCard::log() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return {m_log.begin(), m_log.end()};
}

void SimKivCard::clearLog() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_log.clear();
}

// Builds the mode header and page 0x20 in one buffer, with offsets counted from the start of the
// 8-byte header. The profile decides the layout of the date and the block count, and whether bytes
// are inserted at the end. The caller must hold m_mutex.
std::vector<std::uint8_t> SimKivCard::page20Locked(KivTransportProfile profile) const {
    std::vector<std::uint8_t> p(kPage20Bytes, 0);
    // The length leaves out its own two bytes: 265 - 2 = 263, stored as 01 07.
    putBe16(p.data(), static_cast<std::uint16_t>(kPage20Bytes - 2));
    p[2] = 0x80;
    p[3] = m_spec.writeProtected ? 0x80 : 0x00;
    p[8] = 0x20;
    // Counts the bytes after this one: 265 - 10 = 255.
    p[9] = static_cast<std::uint8_t>(kPage20Bytes - 10);
    // Serial bytes, so that the identifier printed from 22-25 then 18-21 reads in order.
    std::memcpy(p.data() + 22, m_spec.serial.data(), 4);
    // With the serial ABCDEFGH, bytes 22-25 hold ABCD and bytes 18-21 hold EFGH. The serial must
    // therefore supply eight bytes.
    std::memcpy(p.data() + 18, m_spec.serial.data() + 4, 4);
    const KivDate& d = m_spec.manufactured;
    // This profile keeps the year two bytes earlier, runs from minute up to month, and sets the
    // seconds apart at byte 37. A reader using the other layout would take the minute for the
    // month.
    if (profile == KivTransportProfile::ReaderKR41) {
        putLe16(p.data() + 26, d.year);
        p[30] = d.minute;
        p[31] = d.hour;
        p[32] = d.day;
        p[33] = d.month;
        p[37] = d.second;
    } else {
        putLe16(p.data() + 28, d.year);
        p[30] = d.month;
        p[31] = d.day;
        p[32] = d.hour;
        p[33] = d.minute;
        p[34] = d.second;
    }
    putLe16(p.data() + 38, m_spec.vendorWord);
    putLe16(p.data() + 42, m_spec.pageBytes);
    putLe16(p.data() + 44, m_spec.pageGroupPages);
    putLe32(p.data() + 46, m_spec.eraseBlockPages);
    const std::uint64_t pages = m_spec.capacityBytes / kSectorBytes;
    // A block size of 0 gives 0 blocks instead of a division by zero, and a partial last block
    // isn't counted. A card of 1,048,576 bytes has 512 pages, which makes 8 blocks of 64 pages.
    const std::uint64_t blocks = m_spec.eraseBlockPages ? pages / m_spec.eraseBlockPages : 0;
    if (profile == KivTransportProfile::ReaderKR41) {
        // The high half comes first here, each half little-endian. For 8 blocks the 08 lands at
        // byte 54, while the other profiles have it at byte 50.
        putLe32(p.data() + 50, static_cast<std::uint32_t>(blocks >> 32));
        putLe32(p.data() + 54, static_cast<std::uint32_t>(blocks));
    } else {
        putLe64(p.data() + 50, blocks);
    }
    simPutPadded(p.data() + 74, 16, m_spec.deviceName);
    std::string capText = m_spec.capacityText;
    if (capText.empty()) {
        char buf[16];
        // The number is padded to four places, so 64 becomes "  64GB". Even a ten-digit value fits
        // the buffer.
        std::snprintf(buf, sizeof(buf), "%4uGB", capacityGb(m_spec.capacityBytes));
        capText = buf;
    }
    simPutPadded(p.data() + 90, 10, capText);
    p[122] = m_spec.vendorByte;
    p[137] = m_spec.vendorByte;
    // This comes last because all the offsets above are for the page without the insert; fields
    // behind the insert point move up.
    if (isDkShape(profile)) {
        // p[9] is copied out before the insert, which may move the vector's storage.
        const std::uint8_t extra[kDextPage20InsertLength] = {0x00, p[9]};
        p.insert(p.begin() + static_cast<std::ptrdiff_t>(kDextPage20InsertOffset), extra,
                 extra + kDextPage20InsertLength);
        // The page has grown, so the length written at the top has to be set again.
        putBe16(p.data(), static_cast<std::uint16_t>(p.size() - 2));
    }
    return p;
}

// Knows two addresses, each with its own 2048-byte block. For another address ok becomes false and
// the zeroed block is not meant to be used.
std::vector<std::uint8_t> SimKivCard::mediaInfoLocked(std::uint32_t address, bool& ok) const {
    std::vector<std::uint8_t> info(kInfoBytes, 0);
    ok = true;
    if (address == 0) {
        std::memcpy(info.data() + 8, m_spec.serial.data(), 8);
        putLe16(info.data() + 28, m_spec.life);
        info[127] = m_spec.spareRate;
    } else if (address == kExtraInfoAddress) {
        std::array<std::uint16_t, 6> words{};
        if (m_spec.identityWords)
            words = *m_spec.identityWords;
        else
            words[2] = static_cast<std::uint16_t>(std::min<std::uint32_t>(capacityGb(m_spec.capacityBytes), 0xFFFF));
        // Word 2 goes to offset 6, not 4, so bytes 4-5 stay zero. Without identityWords only that
        // word is set: a 64 GB card gets 40 00 at bytes 6-7.
        const std::size_t at[6] = {0, 2, 6, 8, 10, 12};
        for (std::size_t i = 0; i < 6; ++i) putLe16(info.data() + at[i], words[i]);
        simPutPadded(info.data() + 2012, 16, m_spec.series);
        simPutPadded(info.data() + 2028, 16, m_spec.model);
        // These four bytes end the 2048-byte block exactly, right after the two 16-byte text
        // fields at 2012 and 2028.
        putLe32(info.data() + 2044, m_spec.mediaFormatVersion);
    } else {
        ok = false;
    }
    return info;
}

void SimKivCard::execute(KivTransportProfile profile, const KivInquiryIdentity& identity, scsireq_t& req,
                         std::uint8_t* data) {
    Answer a;
    KivCardLogEntry entry;
    entry.profile = profile;
    // The copy is limited to the size of the CDB array, whatever cmdlen claims.
    entry.cdb.assign(req.cmd, req.cmd + std::min<std::size_t>(req.cmdlen, sizeof(req.cmd)));
    entry.dataLength = req.datalen;
    // Rejecting a length without a buffer here lets the handlers write to data whenever datalen is
    // above zero. It also happens before run, so no injected fault is used up.
    if (req.datalen > 0 && !data) {
        a.invalidField();
    } else {
        // The lock covers only the command itself. The log entry is added under a second lock, so
        // commands from two threads may be logged in another order than they ran.
        std::lock_guard<std::mutex> lock(m_mutex);
        run(profile, identity, req, data, a);
    }
    if (!a.inPlace && !a.reply.empty() && data) {
        // The smaller of buffer and reply wins: a 2048-byte reply to a 16-byte request moves 16
        // bytes.
        const std::size_t n = std::min<std::size_t>(req.datalen, a.reply.size());
        std::memcpy(data, a.reply.data(), n);
        a.moved = static_cast<std::uint32_t>(n);
    }
    req.status = a.status;
    req.retsts = a.retsts;
    req.error = a.error;
    req.datalen_used = a.moved;
    if (a.sense) {
        simSetSense(req, a.key, a.asc, a.ascq);
    } else {
        // Clears sense data that an earlier use of the same request may have left behind.
        req.senselen_used = 0;
        std::memset(req.sense, 0, sizeof(req.sense));
    }
    entry.status = a.status;
    entry.retsts = a.retsts;
    entry.key = a.key;
    entry.asc = a.asc;
    entry.ascq = a.ascq;
    entry.moved = a.moved;
    std::lock_guard<std::mutex> lock(m_mutex);
    // The oldest entry goes before the new one is added, so the log stays within its limit.
    if (m_log.size() >= kMaxLogEntries) m_log.pop_front();
    m_log.push_back(std::move(entry));
}

void SimKivCard::run(KivTransportProfile profile, const KivInquiryIdentity& identity, const scsireq_t& req,
                     std::uint8_t* data, Answer& a) {
    if (req.cmdlen == 0) {
        a.invalidField();
        return;
    }
    const std::uint8_t op = req.cmd[0];
    // Faults are taken before the medium check, so they strike on an ejected card as well.
    const std::optional<KivCommandFault> fault = takeFault(req);
    // A ShortData fault lets the command run as usual and trims its data at the end of this
    // method.
    if (fault && fault->kind != KivFaultKind::ShortData) {
        answerFault(*fault, a);
        return;
    }
    // INQUIRY is answered without a medium, and it leaves a pending unit attention for the next
    // command.
    if (op != kInquiry && !mediumReady(a)) return;

    switch (op) {
    case kTestUnitReady:
        break;  // a data-in buffer (some transports offer 100 bytes) is accepted; nothing moves
    case kInquiry:
        answerInquiry(profile, identity, req, a);
        break;
    case kReadCapacity10:
        answerReadCapacity10(a);
        break;
    case kModeSense10:
        answerModeSense10(profile, req, a);
        break;
    case kRead10:
        answerRead10(req, data, a);
        break;
    case kWrite10:
        answerWrite10(req, data, a);
        break;
    case kStartStopUnit:
        answerStartStopUnit(req);
        break;
    case kCardVendor:
    case kReaderKR41:
    case kReaderKR42:
        runVendor(profile, req, a);
        break;
    default:
        a.illegalOpcode();
        break;
    }

    // A command that failed by itself keeps its own answer, though the fault taken above has
    // already been counted.
    if (fault && a.status == kGood) limitData(fault->moved, a);
}

// The first matching entry in the list wins. An entry with times 2 strikes twice and is then
// removed, while one with times 0 stays and strikes each time it is reached.
std::optional<KivCommandFault> SimKivCard::takeFault(const scsireq_t& req) {
    for (auto it = m_faults.commands.begin(); it != m_faults.commands.end(); ++it) {
        if (!matches(it->match, req)) continue;
        // Copied before the erase below, which would leave the iterator invalid.
        const KivCommandFault f = *it;
        if (f.times > 0 && --it->times == 0) m_faults.commands.erase(it);
        return f;
    }
    return std::nullopt;
}

void SimKivCard::answerFault(const KivCommandFault& f, Answer& a) {
    // A transport failure has no SCSI status or sense to show; only retsts and error tell the
    // caller about it.
    if (f.kind == KivFaultKind::Transport) {
        a.status = kGood;
        a.retsts = f.retsts;
        a.error = f.error;
        return;
    }
    a.fail(f.key, f.asc, f.ascq);
    // fail sets CHECK CONDITION, so the fault's own status has to be written after it. With GOOD,
    // retsts goes back to OK but the sense data is still delivered.
    a.status = f.status;
    if (f.status == kGood) a.retsts = SCCMD_OK;
}

void SimKivCard::limitData(std::uint32_t moved, Answer& a) {
    if (a.inPlace) {
        // READ(10) has already filled the caller's buffer, so only the reported count can shrink.
        // With a limit of 100, a 2048-byte read reports 100, whereas a reply is really cut to 100
        // bytes.
        a.moved = std::min(a.moved, moved);
    } else if (a.reply.size() > moved) {
        a.reply.resize(moved);
    }
}

bool SimKivCard::mediumReady(Answer& a) {
    // Absence is checked first, so a unit attention pending under the noMedium fault waits until
    // the medium is back.
    if (m_ejected || m_faults.noMedium) {
        a.notReady();
        return false;
    }
    if (m_faults.unitAttention) {
        // Reported once: this command fails and the next one goes through.
        m_faults.unitAttention = false;
        a.fail(0x06, 0x28, 0x00);  // UNIT ATTENTION / NOT READY TO READY CHANGE, MEDIUM MAY HAVE CHANGED
        return false;
    }
    return true;
}

// ---- standard commands ----

void SimKivCard::answerInquiry(KivTransportProfile profile, const KivInquiryIdentity& identity, const scsireq_t& req,
                               Answer& a) const {
    // Text from the responder's identity comes first, then for the two reader profiles a built-in
    // product name, then the card's own spec.
    const std::string vendor = identity.vendor.empty() ? m_spec.vendor : identity.vendor;
    std::string product = identity.product;
    if (product.empty()) {
        if (profile == KivTransportProfile::ReaderKR41)
            product = "MOLA-KR41";
        else if (profile == KivTransportProfile::ReaderKR42)
            product = "MOLA-KR42";
        else
            product = m_spec.product;
    }
    const std::string revision = identity.revision.empty() ? m_spec.revision : identity.revision;
    std::vector<std::uint8_t> inq = simInquiryData(kInquiryBytes, vendor, product, revision);
    // A CDB too short to hold the allocation length counts as asking for 0 bytes.
    const std::size_t alloc = req.cmdlen >= 5 ? be16(req.cmd + 3) : 0;
    inq.resize(std::min(inq.size(), alloc));
    a.reply = std::move(inq);
}

void SimKivCard::answerReadCapacity10(Answer& a) const {
    // The fault changes only what is reported. If a card of 1000 sectors reports 2000, a read at
    // sector 1500 still fails as out of range.
    const std::uint64_t n = m_faults.reportedSectors ? *m_faults.reportedSectors : sectors();
    const auto cap = simReadCapacity10Data(n, kSectorBytes);
    a.reply.assign(cap.begin(), cap.end());
}

void SimKivCard::answerModeSense10(KivTransportProfile profile, const scsireq_t& req, Answer& a) const {
    if (req.cmdlen < 10) {
        a.invalidField();
        return;
    }
    const std::uint8_t page = req.cmd[2] & 0x3F;
    const std::size_t alloc = be16(req.cmd + 7);
    std::vector<std::uint8_t> reply;
    if (page == 0x20) {
        reply = page20Locked(profile);
    } else if (page == 0x08) {
        reply.assign(28, 0);  // header + caching page (SBC), length 0x12
        putBe16(reply.data(), static_cast<std::uint16_t>(reply.size() - 2));
        reply[3] = m_spec.writeProtected ? 0x80 : 0x00;
        reply[8] = 0x08;
        reply[9] = 0x12;
    } else {
        a.invalidField();
        return;
    }
    // The cut leaves the length field alone, so a caller that asks for only the 8-byte header
    // still learns the full size.
    reply.resize(std::min(reply.size(), alloc));
    a.reply = std::move(reply);
}

// Reads the start sector and count shared by READ(10) and WRITE(10), and answers the error itself
// when it returns false.
bool SimKivCard::transferExtent(const scsireq_t& req, std::uint64_t& lba, std::uint64_t& count, Answer& a) const {
    if (req.cmdlen < 10) {
        a.invalidField();
        return false;
    }
    lba = be32(req.cmd + 2);
    count = be16(req.cmd + 7);
    // The sum is made in 64 bits, so a start near the 32-bit limit can't wrap. On 1000 sectors,
    // start 999 with count 1 passes and count 2 fails; a count of 0 passes and moves nothing.
    if (lba + count > sectors()) {
        a.outOfRange();
        return false;
    }
    return true;
}

void SimKivCard::answerRead10(const scsireq_t& req, std::uint8_t* data, Answer& a) const {
    std::uint64_t lba = 0;
    std::uint64_t count = 0;
    if (!transferExtent(req, lba, count, a)) return;
    const std::uint64_t bytes = count * kSectorBytes;
    // A buffer smaller than the range gets the first part of the data, not an error.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(bytes, req.datalen));
    // With nothing to read pread is skipped, and data may then be null.
    const ssize_t n = want ? ::pread(m_fd, data, want, static_cast<off_t>(lba * kSectorBytes)) : 0;
    if (n < 0) {
        a.mediumError();
        return;
    }
    // The image is as long as the card; a short read past its data means zeros.
    if (static_cast<std::size_t>(n) < want) std::memset(data + n, 0, want - static_cast<std::size_t>(n));
    a.moved = static_cast<std::uint32_t>(want);
    a.inPlace = true;
}

void SimKivCard::answerWrite10(const scsireq_t& req, const std::uint8_t* data, Answer& a) {
    std::uint64_t lba = 0;
    std::uint64_t count = 0;
    if (!transferExtent(req, lba, count, a)) return;
    // The range is checked before this, so a bad address on a protected card is reported as out of
    // range.
    if (m_spec.writeProtected) {
        a.writeProtected();
        return;
    }
    const std::uint64_t bytes = count * kSectorBytes;
    // Unlike a read, a write with too little data is refused whole, because pwrite would otherwise
    // read past the buffer.
    if (req.datalen < bytes) {
        a.invalidField();
        return;
    }
    const ssize_t n =
        bytes ? ::pwrite(m_fd, data, static_cast<std::size_t>(bytes), static_cast<off_t>(lba * kSectorBytes)) : 0;
    // A partial write counts as a failure too, and no bytes are reported as moved.
    if (n < 0 || static_cast<std::uint64_t>(n) != bytes) {
        a.fail(0x03, 0x0C, 0x00);  // MEDIUM ERROR / WRITE ERROR
        return;
    }
    a.moved = static_cast<std::uint32_t>(bytes);
}

void SimKivCard::answerStartStopUnit(const scsireq_t& req) {
    const std::uint8_t loej = req.cmdlen >= 5 ? (req.cmd[4] & 0x02) : 0;
    const std::uint8_t start = req.cmdlen >= 5 ? (req.cmd[4] & 0x01) : 0;
    // Only a load/eject request with the start bit clear ejects: 0x02 in byte 4 does, 0x01 and
    // 0x03 change nothing. The flag is set directly because eject() would lock m_mutex again.
    if (loej && !start) m_ejected = true;
}

// ---- vendor commands ----

void SimKivCard::runVendor(KivTransportProfile profile, const scsireq_t& req, Answer& a) {
    // The erase handler reads up to byte 10, so shorter commands are turned away for all vendor
    // forms.
    if (req.cmdlen < 12) {
        a.invalidField();
        return;
    }
    const std::uint8_t op = req.cmd[0];
    if (op == kReaderKR41 || op == kReaderKR42) {
        runReaderWrapped(profile, req, a);
        return;
    }
    switch (be16(req.cmd + 2)) {
    case kSubBlank:
        answerBlank(a);
        break;
    case kSubErase:
        answerErase(req, a);
        break;
    case kSubGetProgress:
    case kSubGetProgressPci:
        answerGetProgress(a);
        break;
    case kSubResponseRegister:
        answerResponseRegister(a);
        break;
    case kSubMediaInfo:
        answerMediaInfo(be32(req.cmd + 5), a);
        break;
    case kSubExpireBit:
        answerExpireBit(a);
        break;
    default:
        a.invalidField();
        break;
    }
}

void SimKivCard::runReaderWrapped(KivTransportProfile profile, const scsireq_t& req, Answer& a) {
    // Card commands wrapped in the reader's vendor opcode: only the reader of that
    // generation knows them.
    const std::uint8_t op = req.cmd[0];
    // A wrapped opcode sent through any other profile is answered as an unknown opcode: 0xFC on
    // the KR42 profile gives 5/20/00.
    const bool known = (op == kReaderKR41 && profile == KivTransportProfile::ReaderKR41) ||
                       (op == kReaderKR42 && profile == KivTransportProfile::ReaderKR42);
    if (!known) {
        a.illegalOpcode();
        return;
    }
    // Bytes 2 and 4 must name the same operation; F2 with 19 erases, while F2 with 08 is an
    // invalid field. Address and count sit where the card's own form has them, so both share the
    // handlers.
    const std::uint8_t wrap = req.cmd[2];
    const std::uint8_t card = req.cmd[4];
    if (wrap == kWrapMediaInfo && card == kSubMediaInfo)
        answerMediaInfo(be32(req.cmd + 5), a);
    else if (wrap == kWrapErase && card == kSubErase)
        answerErase(req, a);
    else
        a.invalidField();
}

void SimKivCard::answerBlank(Answer& a) {
    if (m_spec.writeProtected) {
        a.writeProtected();
        return;
    }
    // The contents are gone at once; the format started afterwards only simulates the time it
    // takes. If the erase fails, no format starts.
    if (!eraseAll()) {
        a.fail(0x03, 0x31, 0x00);  // MEDIUM ERROR / MEDIUM FORMAT CORRUPTED
        return;
    }
    startFormat();
}

void SimKivCard::answerErase(const scsireq_t& req, Answer& a) {
    if (m_spec.writeProtected) {
        a.writeProtected();
        return;
    }
    // Bytes 5-8 give the first page and bytes 9-10 the page count, so one command covers at most
    // 65535 pages.
    eraseCommand(be32(req.cmd + 5), be16(req.cmd + 9), a);
}

void SimKivCard::answerGetProgress(Answer& a) {
    // Polling comes first, so the reply already shows the step this request caused.
    poll();
    a.reply = formatRegisterLocked(kProgressBytes);
}

// Shows the same fields as GET PROGRESS in a larger block, without moving the format on.
void SimKivCard::answerResponseRegister(Answer& a) const { a.reply = formatRegisterLocked(kInfoBytes); }

void SimKivCard::answerMediaInfo(std::uint32_t address, Answer& a) const {
    bool ok = false;
    auto info = mediaInfoLocked(address, ok);
    if (!ok) {
        a.invalidField();
        return;
    }
    a.reply = std::move(info);
}

void SimKivCard::answerExpireBit(Answer& a) const {
    std::vector<std::uint8_t> reply(kInfoBytes, 0);
    // The high bit is set in either case and the lowest carries the state: 0x81 for an expired
    // card, 0x80 otherwise.
    reply[68] = static_cast<std::uint8_t>(0x80 | (m_spec.expired ? 1 : 0));
    a.reply = std::move(reply);
}

// Lays out the progress: done at byte 4, total at byte 6 and state at byte 12, all little-endian.
// The size asked for must be at least 16, since the state ends at byte 15.
std::vector<std::uint8_t> SimKivCard::formatRegisterLocked(std::size_t bytes) const {
    std::vector<std::uint8_t> reg(bytes, 0);
    putLe16(reg.data() + 4, m_format.done);
    putLe16(reg.data() + 6, m_format.total);
    putLe32(reg.data() + 12, m_format.state);
    return reg;
}

// State 1 means running. Calling this during a format starts it again from zero.
void SimKivCard::startFormat() {
    m_format.state = 1;
    m_format.done = 0;
    m_format.total = kKivFormatTotal;
    m_format.polls = 0;
}

// Moves a running format on by one step, so its length is measured in progress requests and not in
// time. With formatPolls 4, the first three show a quarter, a half and three quarters of the
// total, and the fourth ends it.
void SimKivCard::poll() {
    if (m_format.state != 1) return;
    // Zero or a negative setting counts as 1, which also keeps the division below valid; the
    // format then ends on the first poll.
    const int n = std::max(1, m_faults.formatPolls);
    ++m_format.polls;
    if (m_faults.formatNeverFinishes) {
        const int step = std::min(m_format.polls, n);
        // Dividing by n + 1 makes the progress stall before the end: with n = 4 it stops at four
        // fifths of the total and the state stays 1.
        m_format.done = static_cast<std::uint16_t>(std::min<int>(kKivFormatTotal - 1, kKivFormatTotal * step / (n + 1)));
        return;
    }
    if (m_format.polls >= n) {
        m_format.done = m_format.total;
        // From here on poll returns early, so later requests keep showing the finished total.
        m_format.state = 0;
        return;
    }
    m_format.done = static_cast<std::uint16_t>(kKivFormatTotal * m_format.polls / n);
}

bool SimKivCard::eraseAll() {
    const auto size = static_cast<off_t>(m_spec.capacityBytes);
    // Punching a hole makes the whole range read as zeros and frees its blocks while the file
    // keeps its length.
    if (::fallocate(m_fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, size) == 0) return true;
    // A file system without hole punching: drop the contents and extend again, which keeps
    // the image sparse (open descriptors of the same image see the change).
    return ::ftruncate(m_fd, 0) == 0 && ::ftruncate(m_fd, size) == 0;
}

void SimKivCard::eraseCommand(std::uint64_t firstPage, std::uint64_t pages, Answer& a) {
    const std::uint64_t total = m_spec.capacityBytes / kSectorBytes;
    // Comparing with what is left after firstPage avoids adding the two, and the first test keeps
    // that subtraction from wrapping. On 512 pages, start 500 takes 12 pages but not 13.
    if (firstPage > total || pages > total - firstPage) {
        a.outOfRange();
        return;
    }
    if (!eraseRange(firstPage, pages)) {
        a.fail(0x03, 0x0C, 0x00);  // MEDIUM ERROR / WRITE ERROR
        return;
    }
    // An erase of 0 pages changes no data but gets here as well and starts a format.
    startFormat();
}

bool SimKivCard::eraseRange(std::uint64_t firstPage, std::uint64_t pages) {
    // fallocate rejects a length of zero, so an empty range is settled here as a success.
    if (pages == 0) return true;
    const auto offset = static_cast<off_t>(firstPage * kSectorBytes);
    const auto length = static_cast<off_t>(pages * kSectorBytes);
    if (::fallocate(m_fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, offset, length) == 0) return true;
    // If the hole can't be punched, zeros are written in pieces of up to 1 MiB: 600 pages are
    // 1,228,800 bytes, written as 1,048,576 and then 180,224.
    std::vector<std::uint8_t> zeros(1 << 20, 0);
    for (off_t at = 0; at < length;) {
        const auto n = static_cast<std::size_t>(std::min<off_t>(length - at, static_cast<off_t>(zeros.size())));
        const ssize_t w = ::pwrite(m_fd, zeros.data(), n, offset + at);
        if (w < 0) {
            // An interrupted write is tried again from the same position.
            if (errno == EINTR) continue;
            return false;
        }
        // Moves on by what was really written, so a partial write is continued from where it
        // stopped.
        at += w;
    }
    return true;
}

} // namespace platform::sim
