#pragma once
// A simulated Vandrel RAID enclosure: the drive side of the sector-encoded commands
// (platform/VandrelRecords.h). It is a SectorResponder (SimMachine.h): installed on a disk with
// SimDevice::setSectorResponder, it watches the disk's reads, decodes the words, answers through
// the reply sector and leaves the bytes of every other sector to the image.
//
// What the enclosure sees of a read is the first sector it covers (a read of several sectors
// is one read at that sector, as a drive sees one read command). Sectors at or above the word
// limit, other than the separator, are ordinary sectors and do not touch the decoder.
//   idle      words are ignored until a header's first word (0x043) starts a command; that read
//             also clears the reply of the command before.
//   command   the rest of the header, then type, command, data and check words in that order
//             (at least one type and one command word); after the fourth check word the
//             command is complete. A word out of that order abandons the command (logged).
//   repeat    a read of the sector just decoded, with no separator read since, is a repeat and
//             not a word (logged): a sender that leaves out a separator loses the word.
//   check     a complete command whose check words differ from the CRC-32 is dropped (logged):
//             no reply.
//   reply     an accepted command's reply is in the reply sector from the replyAfterPolls+1-th
//             read of it on (bytes 0..15 and 496..511 the signatures, status @48, payload
//             @80..207): the identify check answers status 0x00, the mode read status 0x20 and
//             the mode code @116, a command with a page of spec.pages status 0x00 and that page.
//             Until then, and without a reply, the sector reads as the image.
//   members   a set (type 01 05 00 00, command B1 <sel> <member> 00) selects a member's
//             sector (sel EC IDENTIFY DEVICE, D0 SMART data, D1 SMART thresholds) and answers
//             status 0x00; a get (type 00 04 00 00, command B2 <sel> <member> <page 1-4>)
//             answers status 0x00 and bytes 128(page-1)..128page-1 of the sector the last set
//             selected. A get of another selection, page or member, or any other command,
//             answers status kStatusRejected and a zero payload; a failing step (failSteps)
//             answers its status and a zero payload, and leaves the selection as it was.
//
// Thread safety: every member may be called from any thread; knobs take effect at the next
// read. The responder calls run with the simulated machine's lock held and never call into
// the machine.
#include "platform/AtaCommands.h"
#include "platform/sim/SimMachine.h"

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace platform::sim {

// Reads of another process (a prober, an automounter) that reach the enclosure between the
// sender's: the sectors are decoded, in order, just before the beforeRead-th read from now
// (1-based, any read of the disk), once.
struct VandrelNoise {
    int beforeRead = 0;  // 0: off
    std::vector<std::uint64_t> sectors;
};

// One failing member step: every matching set or get answers status and a zero payload.
struct VandrelStepFault {
    std::uint8_t selector = 0;  // 0xEC IDENTIFY DEVICE, 0xD0 SMART data, 0xD1 SMART thresholds
    bool set = true;            // the set; false: a get
    int member = 0;             // 0 or 1
    int page = 0;               // gets: 1-4, 0 every page
    std::uint8_t status = 0x51;
};

// The status of a get the enclosure cannot answer (no such selection, page or member).
inline constexpr std::uint8_t kStatusRejected = 0x04;

// Fault knobs; all off by default. Counters count down as they fire.
struct VandrelFaults {
    int badCrc = 0;             // the next N complete commands fail the check (no reply)
    int lostSeparators = 0;     // the next N separator reads are not seen
    bool oneSignature = false;  // replies carry the leading signature only
    int failReplyReads = 0;     // the next N reads of the reply sector fail with EIO
    VandrelNoise noise;
    std::vector<VandrelStepFault> failSteps;
};

// A member disk's sectors as it answers them: IDENTIFY DEVICE, SMART READ DATA and SMART READ
// THRESHOLDS (zeros: none).
using VandrelMember = ata::DiskSectors;

struct VandrelEnclosureSpec {
    std::uint8_t modeCode = 0;  // answered by the mode read (VandrelRecords.h: kMode...)
    int replyAfterPolls = 0;    // reply-sector reads that still find no reply after a command
    // Payload pages of other commands, keyed by their command bytes.
    std::map<std::vector<std::uint8_t>, std::vector<std::uint8_t>> pages;
    std::array<VandrelMember, 2> members{};
};

// One line of the enclosure's log.
struct VandrelLogEntry {
    enum class Kind {
        Accepted,  // a command that passed the check; its reply is pending
        Dropped,   // a complete command that failed the check
        Abandoned, // a word out of order ended the command
        Repeat,    // a repeated read without a separator, not taken as a word
    };
    Kind kind = Kind::Accepted;
    std::vector<std::uint8_t> type, command, data;  // Accepted, Dropped
    std::uint32_t word = 0;                          // Abandoned, Repeat: the word read
};

class SimVandrelEnclosure final : public SectorResponder {
public:
    explicit SimVandrelEnclosure(VandrelEnclosureSpec spec = {});
    ~SimVandrelEnclosure() override;

    ssize_t read(Image& image, void* buf, std::size_t len, std::uint64_t offset) override;
    ssize_t write(Image& image, const void* buf, std::size_t len, std::uint64_t offset) override;
    ssize_t zero(Image& image, std::size_t len, std::uint64_t offset) override;

    VandrelFaults faults() const;
    void setFaults(VandrelFaults f);
    void setModeCode(std::uint8_t code);

    // The latest 1024 entries.
    std::vector<VandrelLogEntry> log() const;
    void clearLog();

    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
};

} // namespace platform::sim
