#pragma once
// A simulated HXB medium: the device side of the sector command protocol that HXB media speak
// through ordinary 512-byte sector reads and writes of their whole-disk node. It is a
// SectorResponder (SimMachine.h): installed on a disk with SimDevice::setSectorResponder, it
// answers the protocol sectors (LBA 1 and 2) itself and leaves every other sector to the image.
//
// The protocol, as the medium sees it (sector layouts in the comments of the constants below):
//   idle        a read of LBA 1 answers the media information sector; a command sector written
//               to LBA 1 starts a command.
//   started     the next read of LBA 2 answers the start status: 0x20 when the command is
//               accepted (its data phase follows), otherwise not (only the end sector follows).
//   data phase  per data sector: a read of LBA 1 (attribute, format and super-format commands)
//               or a write to LBA 1 (reliability mode, access lock, unlock), then a read of LBA 2
//               answering that sector's status: 0x20 set while more data follows, 0x01 failure,
//               0x40 error. When 0x20 is clear the data phase is over.
//   end         the end sector written to LBA 1 (the command signature, code 0) closes the
//               command from any of the states above and returns the medium to idle.
// One exception to "one command, one end sector": a format (0x10) may follow a reliability-mode
// command (0xF1) before the end sector; it applies the reliability mode written by 0xF1 when it
// finishes. One end sector then closes both.
//
// Anything else breaks the protocol order and is REFUSED (the call fails with EIO and moves no
// byte; the medium's state does not change) and logged as a violation: a status read with no
// status pending, a data read or write before the pending status was read, a read or write of
// LBA 1 that the state does not expect, a second command before the end sector, any write to
// LBA 2, and any read or write that covers LBA 1 or 2 without being exactly that one sector
// (what read-ahead or a cached node would do). Tests assert "no violation" after a run.
//
// The medium's own behaviour:
//   0x24  read attributes, 16 data sectors: the 8192-byte attribute area (header: signature
//         code and version u16 LE, entry count u8; entries at 16 + 12*i: address u32 BE, size
//         u32 BE, identifier u8) with one identifier-17 entry whose 64-byte block holds
//         "HXB for DELVO 01" and the six state words (u32 LE at 16, 32, 36, 40, 48, 52).
//   0xF1  reliability mode, 1 data sector written: mode u32 LE at 0, applied by the following
//         format when it finishes.
//   0x10  format, count = format mode: formatPolls progress sectors (all sectors u32 BE at 0,
//         processed sectors u32 BE at 4; the last one reports all processed and clears 0x20).
//   0xF9  super format, as a format; when it finishes it also clears the access lock (mode,
//         state, password, expiration and the wrong-password count).
//   0xF4  access lock, 1 data sector written: mode u32 LE at 0, password at 16 (16 bytes, zero
//         padded). Refused with failure status (0x01) while the medium is locked; otherwise it
//         sets the mode and the password (mode 0 clears the password and the lock state). The
//         medium never locks itself: accessLockState is set through setState (or the lab's
//         state), as for a locked medium just inserted.
//   0xF6  unlock, 1 data sector written: the 16-byte password. Right (and not expired): the
//         medium is unlocked and the wrong-password count cleared. Wrong: failure status
//         (0x01); the count goes up and, at maxPasswordTries, passwordExpiration becomes 1,
//         after which every unlock fails until a super format.
// Other command codes are refused at the start (status 0x01).
//
// Thread safety: every member may be called from any thread at any time; the knobs take effect
// at the next sector. The responder calls run with the simulated machine's lock held, so the
// medium never calls into the machine (the state store hooks must not either).
#include "platform/sim/SimMachine.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace platform::sim {

namespace hxb {

inline constexpr std::size_t kSectorBytes = 512;
inline constexpr std::uint64_t kCommandLba = 1;  // command, end, data and media information sectors
inline constexpr std::uint64_t kStatusLba = 2;   // status sectors
inline constexpr std::size_t kAttributeAreaBytes = 8192;
inline constexpr std::uint16_t kAttributeSectors = 16;
inline constexpr std::uint8_t kVendorBlockId = 17;

// Sector signatures. The command signature fills bytes 0..15 (no terminator); the status
// signature is 15 characters followed by a zero byte at offset 15.
inline constexpr char kCommandSignature[] = "HXB LBA1 Command";
inline constexpr char kStatusSignature[] = "HXB LBA2 Status";
inline constexpr char kMediaInfoSignature[] = "HXB for DELVO 01";  // also the vendor block's

// Status bits.
inline constexpr std::uint8_t kStatusMore = 0x20;     // accepted / more data follows
inline constexpr std::uint8_t kStatusFailure = 0x01;
inline constexpr std::uint8_t kStatusError = 0x40;

// Command codes.
inline constexpr std::uint8_t kReadAttribute = 0x24;
inline constexpr std::uint8_t kReliabilityMode = 0xF1;
inline constexpr std::uint8_t kFormat = 0x10;
inline constexpr std::uint8_t kSuperFormat = 0xF9;
inline constexpr std::uint8_t kAccessLock = 0xF4;
inline constexpr std::uint8_t kUnlock = 0xF6;

} // namespace hxb

// What the medium keeps: the six state words and the access-lock password.
struct HxbMediumState {
    std::uint32_t reliabilityMode = 0;     // 0 standard, 1 mirroring, 2 high speed
    std::uint32_t accessLockMode = 0;      // 0 off
    std::uint32_t accessLockState = 0;     // 1 locked
    std::uint32_t passwordExpiration = 0;  // 0 while unlock attempts are allowed
    std::uint32_t lifeStatus = 0;          // 2 near the rewrite limit
    std::uint32_t mediaActivityRatio = 0;
    std::array<std::uint8_t, 16> password{};  // zero padded
    std::uint32_t wrongPasswordTries = 0;     // since the last right one

    bool operator==(const HxbMediumState&) const = default;
};

// The medium's fixed description.
struct HxbMediumSpec {
    std::uint64_t sizeBytes = 0;           // the disk's size; the progress sectors' all-sectors
                                           // count is sizeBytes / 512 (cut to 32 bits)
    std::uint32_t density = 32;            // media information: four ASCII digits (0..9999)
    std::string unit = "GB";               // media information: at most two characters
    int formatPolls = 3;                   // progress sectors a format or super format takes (>= 1)
    std::uint32_t maxPasswordTries = 5;    // wrong unlocks before the password expires (>= 1)
    HxbMediumState initial;
};

// Status bits answered instead of the medium's own, for the commands and sectors chosen.
// The medium then acts on them: a start status without 0x20 refuses the command, a data-phase
// status without 0x20 ends the data phase, and one with 0x01 or 0x40 means the sector's effect
// (a mode, a password, a finished format) is not applied.
struct HxbStatusRule {
    int code = -1;          // command code; -1: every command
    int dataSector = 0;     // 0: the start status; n >= 1: the status after the n-th data sector
                            // of the command; -1: after every data sector
    std::uint8_t bits = 0;  // the status bits answered
};

// Fault knobs; all off by default. The first rule that matches a status wins.
struct HxbFaults {
    std::vector<HxbStatusRule> status;
    bool badStatusSignature = false;       // every status sector carries a wrong signature
    bool badMediaInfoSignature = false;    // the media information sector carries a wrong one
    int failReadAt = 0;                    // the n-th read of the medium from now (1-based, any
                                           // sector) fails with EIO (0: off)
    std::optional<std::uint64_t> failReadAtLba;  // every read covering this LBA fails with EIO
    bool formatNeverFinishes = false;      // formats report progress below 100 % with 0x20 forever
    int moreClearedAfter = 0;              // 0x24 clears 0x20 after this many sectors (0: off)
    // The attribute area answered by 0x24 instead of the one built from the state: raw bytes,
    // zero padded or cut to 8192 (any content: several identifier-17 entries, bad signatures,
    // entries pointing outside the area, sizes under 64).
    std::optional<std::vector<std::uint8_t>> attributeArea;
    std::set<std::uint8_t> refusedCommands;  // answered with start status 0x01 (not accepted)
};

// One line of the medium's protocol log.
struct HxbLogEntry {
    enum class Kind {
        Command,    // one command, from its command sector to its end sector
        InfoRead,   // a read of the media information sector (LBA 1 while idle)
        ProbeRead,  // a read of LBA 12, 18 or 25 (the probe's)
        Violation,  // a refused read or write
    };
    Kind kind = Kind::Command;
    std::uint8_t code = 0;               // Command: command code
    std::uint16_t count = 0;             // Command: data count field
    std::uint32_t address = 0;           // Command: data address field
    int dataSectors = 0;                 // Command: data sectors moved (read or written)
    std::vector<std::uint8_t> statuses;  // Command: status bits answered, start status first
    bool ended = false;                  // Command: its end sector arrived
    bool chained = false;                // Command: followed another before the end sector
                                         // (a format after a reliability-mode command)
    std::uint64_t lba = 0;               // InfoRead, ProbeRead, Violation: first LBA touched
    std::string text;                    // Violation: what was wrong

    bool accepted() const { return !statuses.empty() && (statuses.front() & hxb::kStatusMore) != 0; }
};

// One line of text for a log entry, e.g.
//   "command 0x24 count 16: accepted, 16 data sectors, status 20 20 ... 00, end"
//   "violation at LBA 2: status read with no status pending"
std::string describe(const HxbLogEntry& e);

// Where the medium keeps its state across programs (the lab's state folder): load is asked
// when a command starts and answers the state saved last (nullopt: keep the state in memory);
// save is called whenever the state changed. Both run with the machine's lock held.
struct HxbStateStore {
    std::function<std::optional<HxbMediumState>()> load;
    std::function<void(const HxbMediumState&)> save;
};

class SimHxbMedium final : public SectorResponder {
public:
    // Throws std::invalid_argument for a bad spec (size under 32 sectors, density over 9999,
    // unit over two characters, formatPolls or maxPasswordTries under 1).
    explicit SimHxbMedium(HxbMediumSpec spec, HxbStateStore store = {});
    ~SimHxbMedium() override;

    // SectorResponder: offsets are byte offsets on the whole disk.
    ssize_t read(Image& image, void* buf, std::size_t len, std::uint64_t offset) override;
    ssize_t write(Image& image, const void* buf, std::size_t len, std::uint64_t offset) override;
    ssize_t zero(Image& image, std::size_t len, std::uint64_t offset) override;

    const HxbMediumSpec& spec() const { return m_spec; }
    HxbMediumState state() const;
    // Replaces the state (saved through the store); a command in progress keeps running.
    void setState(const HxbMediumState& s);
    void setFormatPolls(int polls);  // >= 1

    HxbFaults faults() const;
    void setFaults(HxbFaults f);

    // The protocol log (latest 4096 entries) and its lines through describe().
    std::vector<HxbLogEntry> log() const;
    std::vector<std::string> logLines() const;
    // The violations logged so far.
    std::vector<HxbLogEntry> violations() const;
    void clearLog();

    // The attribute area the medium answers for its current state (without the knob).
    std::vector<std::uint8_t> attributeArea() const;

    // Whether a command is open (its end sector has not arrived).
    bool busy() const;

    struct Impl;

private:
    HxbMediumSpec m_spec;
    std::unique_ptr<Impl> m_impl;
};

} // namespace platform::sim
