#pragma once
// The simulated Kiv card: a sparse image file plus the command set a card answers (standard
// SCSI, the 0xFB vendor set, and the reader-wrapped 0xFC / 0xF7 forms), in the forms of the
// transport it sits behind, with the physical-format state machine and fault knobs.
//
// Attach it to a simulated disk:
//     auto card = SimKivCard::create(spec);
//     SimDevice& d = sim.addDisk(card->diskSpec("sdb"));
//     d.setScsiResponder(card->responder(KivTransportProfile::DeviceNode));
// The disk's byte I/O and the card's READ/WRITE(10) work on the same image.
//
// Page 0x20 of MODE SENSE(10) ("node shape", offsets into the returned data, integers
// little-endian unless said otherwise; 265 bytes, page length 0xFF):
//   0-1 mode data length (BE)  2 medium type 0x80  3 bit 7 write protected, other bits 0
//   6-7 block-descriptor length 0   8 page code 0x20   9 page length
//   18-25 serial bytes: 22-25 = serial[0..3], 18-21 = serial[4..7]
//   date (reader profile KR41): year u16 @26, minute 30, hour 31, day 32, month 33, second 37
//   date (every other profile): year u16 @28, month 30, day 31, hour 32, minute 33, second 34
//   38-39 vendor word   42-43 page size field   44-45 page-group size (pages)
//   46-49 erase-block size (pages)
//   50-57 capacity in erase blocks: u64; in the KR41 profile 50-53 the high and 54-57 the
//         low 32 bits
//   74-89 device name (16 chars, blank-padded)   90-99 capacity text (10 chars)
//   122 and 137 vendor byte
// "DK shape" (driver extension, PCIe controller): the same with two bytes inserted at 10-11
// (the page length, BE16), 267 bytes, mode data length 265.
//
// Media information (2048 bytes each), address 0: 8-15 serial, u16 @28 life counter, 127
// spare rate. Address 0xFFFFF800: u16 @0, 2, 6, 8, 10, 12 identity words (6 = capacity in
// GB unless given), 2012-2027 series text, 2028-2043 model text, u32 @2044 media format
// version. Expire-bit reply: byte 68 = 0x80 | expired.
//
// Physical format: BLANK erases the whole image (hole punched, sparse), ERASE the pages it
// names; both set the media state code to 1 with done 0 of total kKivFormatTotal. Each GET
// PROGRESS advances done; after KivCardFaults::formatPolls polls done = total and the state
// code is 0. READ RESPONSE REGISTER answers u16 done @4, u16 total @6, u32 state @12.
#include "platform/Records.h"
#include "platform/sim/SimMachine.h"

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace platform::sim {

// The command forms a card answers, by where it sits.
enum class KivTransportProfile {
    DeviceNode,       // the card's own disk node (PCIe slot): node shape
    DriverExtension,  // the driver extension's method 2: DK shape
    PciController,    // the PCIe controller's selector 4: DK shape
    ReaderKR41,       // first-generation reader's node: node shape, 0xFC F1/F2 forms
    ReaderKR42,       // KR42 / KR43 / KW500 reader's node: node shape, 0xF7 F1/F2 forms
};

const char* kivTransportProfileName(KivTransportProfile p);

struct KivDate {
    std::uint16_t year = 2023;
    std::uint8_t month = 1;
    std::uint8_t day = 1;
    std::uint8_t hour = 0;
    std::uint8_t minute = 0;
    std::uint8_t second = 0;
};

struct KivCardSpec {
    std::string id;
    std::string vendor = "Tavo";            // INQUIRY vendor
    std::string product = "Kiv-PRO";        // INQUIRY product when the card answers for itself
    std::string revision = "1.00";          // INQUIRY revision
    std::uint64_t capacityBytes = 0;        // a multiple of 2048; the image's size
    std::uint16_t pageBytes = 2048;         // page-size field as reported (1 stands for 2048)
    std::uint16_t pageGroupPages = 64;
    std::uint32_t eraseBlockPages = 4096;
    std::array<std::uint8_t, 8> serial{};
    bool writeProtected = false;
    bool expired = false;                   // expire bit
    std::uint16_t life = 0;                 // life counter (media information u16 @28)
    std::uint8_t spareRate = 0;             // alternative rate (media information @127)
    std::uint32_t mediaFormatVersion = 16;
    std::string series;                     // extra media information texts (16 chars)
    std::string model;
    std::string deviceName = "Kiv";         // page 0x20 device name ("Kiv" = a Kiv card)
    std::string capacityText;               // page 0x20 capacity text; empty: "%4uGB" of the GB
    std::optional<std::array<std::uint16_t, 6>> identityWords;  // extra words @0,2,6,8,10,12
    KivDate manufactured;
    std::uint16_t vendorWord = 0;
    std::uint8_t vendorByte = 0;
    std::string image;                      // image file; created sparse when missing
};

// Which commands a fault applies to: an opcode and, when given, its sub-code (0xFB: bytes
// 2-3 BE; 0xFC / 0xF7: byte 2; 0x5A: the page code).
struct KivCommandMatch {
    std::uint8_t opcode = 0;
    std::optional<std::uint16_t> subCode;
    // Parses "0x28", "0xFB/0x0004", "0x5A/0x20".
    static std::optional<KivCommandMatch> parse(const std::string& text);
};

enum class KivFaultKind {
    Sense,      // the command is not run; status (default CHECK CONDITION) with the sense data
    ShortData,  // the command runs; at most `moved` data bytes come back
    Transport,  // the command is not run; status 0, retsts and error set
};

struct KivCommandFault {
    KivCommandMatch match;
    KivFaultKind kind = KivFaultKind::Sense;
    std::uint8_t status = 0x02;
    std::uint8_t key = 0;
    std::uint8_t asc = 0;
    std::uint8_t ascq = 0;
    std::uint32_t moved = 0;
    std::uint8_t retsts = SCCMD_UNKNOWN;
    std::int32_t error = 5;                 // EIO
    int times = 0;                          // 0: every matching command; n: the next n
};

struct KivCardFaults {
    bool noMedium = false;                  // NOT READY 2/3A/00
    bool unitAttention = false;             // one-shot 6/28/00 on the next command but INQUIRY
    bool unitAttentionOnInsert = false;     // insert() arms unitAttention
    std::optional<std::uint64_t> reportedSectors;  // READ CAPACITY reports this many sectors
    bool formatNeverFinishes = false;       // the state code stays 1, done stays below total
    int formatPolls = 4;                    // GET PROGRESS polls a BLANK / ERASE takes (>= 1)
    std::vector<KivCommandFault> commands;  // first match wins
};

inline constexpr std::uint16_t kKivFormatTotal = 1000;

struct KivFormatState {
    std::uint32_t state = 0;  // media state code; 1 = running
    std::uint16_t done = 0;
    std::uint16_t total = 0;
    int polls = 0;
};

// INQUIRY identity of the device that answers for the card; empty fields fall back to the
// profile's reader ("MOLA-KR41", "MOLA-KR42") or to the card's own identity.
struct KivInquiryIdentity {
    std::string vendor;
    std::string product;
    std::string revision;
};

// One command the card answered.
struct KivCardLogEntry {
    KivTransportProfile profile = KivTransportProfile::DeviceNode;
    std::vector<std::uint8_t> cdb;
    std::uint32_t dataLength = 0;
    std::uint8_t status = 0;
    std::uint8_t retsts = 0;
    std::uint8_t key = 0;
    std::uint8_t asc = 0;
    std::uint8_t ascq = 0;
    std::uint32_t moved = 0;
};

class SimKivCard : public std::enable_shared_from_this<SimKivCard> {
public:
    // Validates the card description (std::invalid_argument) and, unless openImageNow is false (a
    // card on the shelf, whose image is left alone), opens the image (openImage()).
    static std::shared_ptr<SimKivCard> create(KivCardSpec spec, bool openImageNow = true);
    // Opens the image, creating it or extending it sparse to the card's capacity
    // (std::system_error); nothing once it is open. The card's medium reads and writes need it.
    void openImage();
    ~SimKivCard();
    SimKivCard(const SimKivCard&) = delete;
    SimKivCard& operator=(const SimKivCard&) = delete;

    KivCardSpec spec() const;
    std::uint64_t sectors() const;  // capacityBytes / 2048

    // A disk of 2048-byte blocks on the card's image, named name ("sdb").
    DiskSpec diskSpec(const std::string& name) const;
    // Answers pass-through requests in the forms of profile; keeps the card alive.
    ScsiResponder responder(KivTransportProfile profile, KivInquiryIdentity identity = {});
    // One request, as the responder runs it.
    void execute(KivTransportProfile profile, const KivInquiryIdentity& identity, scsireq_t& req, std::uint8_t* data);

    void setFaults(KivCardFaults f);
    KivCardFaults faults() const;
    void setWriteProtected(bool wp);
    void setExpired(bool expired);
    // Medium removal and insertion (START STOP UNIT eject does the former).
    void eject();
    void insert();
    bool mediumPresent() const;
    KivFormatState formatState() const;

    // Mode page 0x20 as the profile delivers it, whole (before allocation-length truncation).
    std::vector<std::uint8_t> modePage20(KivTransportProfile profile) const;

    std::vector<KivCardLogEntry> log() const;
    void clearLog();

private:
    explicit SimKivCard(KivCardSpec spec);
    struct Answer;
    // One command, with the card's mutex held: its injected fault, the medium check (every
    // command but INQUIRY), then the command's handler below.
    void run(KivTransportProfile profile, const KivInquiryIdentity& identity, const scsireq_t& req,
             std::uint8_t* data, Answer& a);
    // The first injected fault that matches req, counted down (a fault of n times goes after
    // its n-th use).
    std::optional<KivCommandFault> takeFault(const scsireq_t& req);
    // A sense or transport fault, answered instead of the command.
    static void answerFault(const KivCommandFault& f, Answer& a);
    // A short-data fault: at most moved bytes of a good answer come back.
    static void limitData(std::uint32_t moved, Answer& a);
    // False, with NOT READY or a pending UNIT ATTENTION answered, when no command may run.
    bool mediumReady(Answer& a);

    // Standard commands, one handler each.
    void answerInquiry(KivTransportProfile profile, const KivInquiryIdentity& identity, const scsireq_t& req,
                       Answer& a) const;
    void answerReadCapacity10(Answer& a) const;
    void answerModeSense10(KivTransportProfile profile, const scsireq_t& req, Answer& a) const;
    void answerRead10(const scsireq_t& req, std::uint8_t* data, Answer& a) const;
    void answerWrite10(const scsireq_t& req, const std::uint8_t* data, Answer& a);
    void answerStartStopUnit(const scsireq_t& req);
    // The LBA and block count of a READ(10) / WRITE(10); false with the answer when the command
    // is short or the blocks lie beyond the card.
    bool transferExtent(const scsireq_t& req, std::uint64_t& lba, std::uint64_t& count, Answer& a) const;

    // The vendor sets: 0xFB by its sub-code (bytes 2-3), and the reader-wrapped 0xFC / 0xF7
    // forms (byte 2, with the card's sub-code in byte 4). One handler per sub-command.
    void runVendor(KivTransportProfile profile, const scsireq_t& req, Answer& a);
    void runReaderWrapped(KivTransportProfile profile, const scsireq_t& req, Answer& a);
    void answerBlank(Answer& a);
    void answerErase(const scsireq_t& req, Answer& a);
    void answerGetProgress(Answer& a);
    void answerResponseRegister(Answer& a) const;
    void answerMediaInfo(std::uint32_t address, Answer& a) const;
    void answerExpireBit(Answer& a) const;
    // The physical-format register (u16 done @4, u16 total @6, u32 state @12) in bytes bytes.
    std::vector<std::uint8_t> formatRegisterLocked(std::size_t bytes) const;

    void startFormat();
    void poll();
    void eraseCommand(std::uint64_t firstPage, std::uint64_t pages, Answer& a);
    bool eraseRange(std::uint64_t firstPage, std::uint64_t pages);
    bool eraseAll();
    std::vector<std::uint8_t> page20Locked(KivTransportProfile profile) const;
    std::vector<std::uint8_t> mediaInfoLocked(std::uint32_t address, bool& ok) const;

    mutable std::mutex m_mutex;
    KivCardSpec m_spec;
    int m_fd = -1;  // the image; -1 until openImage()
    KivCardFaults m_faults;
    bool m_ejected = false;
    KivFormatState m_format;
    std::deque<KivCardLogEntry> m_log;
};

} // namespace platform::sim
