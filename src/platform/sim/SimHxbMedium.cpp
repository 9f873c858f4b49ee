/*
 * Simulates a medium that takes commands through two of its sectors, LBA 1 and LBA 2, and passes
 * other access to the image. A host writes a command sector to LBA 1, reads the start status at
 * LBA 2, moves data sectors through LBA 1 with a status read after each, and closes with the end
 * sector. Phase tracks that order; a step out of turn is logged as a violation and fails with EIO.
 * Changes a command makes to the medium state wait until the status is read. Impl's methods expect
 * the public method that calls them to hold the mutex.
 */
#include "platform/sim/SimHxbMedium.h"

#include "platform/ByteOrder.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <stdexcept>

namespace platform::sim {

using namespace hxb;

namespace {

constexpr std::size_t kMaxLog = 4096;
constexpr std::uint64_t kCommandOffset = kCommandLba * kSectorBytes;
constexpr std::uint64_t kStatusOffset = kStatusLba * kSectorBytes;
constexpr std::uint64_t kProtocolEnd = kStatusOffset + kSectorBytes;
constexpr std::uint64_t kProbeLbas[] = {12, 18, 25};

// Where the vendor block and a second, unrelated entry sit in the area the medium builds.
constexpr std::uint32_t kOtherBlockAddress = 0x100;
constexpr std::uint32_t kVendorBlockAddress = 0x200;
constexpr std::uint32_t kVendorBlockBytes = 64;

using Sector = std::array<std::uint8_t, kSectorBytes>;

// Commands whose data sectors the host reads from LBA 1; the other known ones take data sectors
// written there.
bool isReadingCommand(std::uint8_t code) { return code == kReadAttribute || code == kFormat || code == kSuperFormat; }

bool isKnownCommand(std::uint8_t code) {
    return isReadingCommand(code) || code == kReliabilityMode || code == kAccessLock || code == kUnlock;
}

bool hasCommandSignature(const std::uint8_t* s) { return std::memcmp(s, kCommandSignature, 16) == 0; }

// The end sector: the command signature, then zeros.
bool isEndSector(const std::uint8_t* s) {
    return hasCommandSignature(s) && std::all_of(s + 16, s + kSectorBytes, [](std::uint8_t b) { return b == 0; });
}

std::array<std::uint8_t, 16> passwordAt(const std::uint8_t* p) {
    std::array<std::uint8_t, 16> pw{};
    std::memcpy(pw.data(), p, pw.size());
    return pw;
}

} // namespace

struct SimHxbMedium::Impl {
    enum class Phase {
        Idle,
        Started,     // command sector written, start status not read yet
        Data,        // the next data sector is due
        DataStatus,  // a data sector moved, its status not read yet
        Done,        // data phase over (or command refused): only the end sector is due
    };

    mutable std::mutex mutex;
    HxbMediumState state;
    HxbFaults faults;
    int formatPolls = 1;
    std::uint32_t maxTries = 1;
    HxbStateStore store;
    std::deque<HxbLogEntry> log;

    Phase phase = Phase::Idle;
    std::optional<HxbLogEntry> current;   // the open command's log entry
    std::uint8_t pendingBits = 0;         // the status answered at the next status read
    bool pendingFailureCounts = false;    // an unlock with a wrong password is waiting for its status
    std::function<void()> pendingEffect;  // applied when a clean status (no 0x01, 0x40) is read
    std::optional<std::uint32_t> pendingReliability;  // written by 0xF1, applied by a finished format
    std::vector<std::uint8_t> area;       // the attribute area of the running 0x24
    int polls = 0;                        // progress sectors of the running format

    void append(HxbLogEntry e) {
        if (log.size() >= kMaxLog) log.pop_front();
        log.push_back(std::move(e));
    }

    // Leaves the phase and the pending status alone, so after the error the host can still take
    // the step that was due. A range is logged under the LBA of its first byte: one starting at
    // offset 0 gets LBA 0 even if it failed for covering LBA 1.
    ssize_t violation(std::uint64_t offset, std::string text) {
        HxbLogEntry e;
        e.kind = HxbLogEntry::Kind::Violation;
        e.lba = offset / kSectorBytes;
        e.text = std::move(text);
        append(std::move(e));
        errno = EIO;
        return -1;
    }

    void save() {
        if (store.save) store.save(state);
    }

    // The first matching rule wins, and its bits replace the natural ones entirely. dataSector 0
    // is the start status. A rule with dataSector -1 matches the status of data sector 1 and later
    // but not the start status, and a code of -1 matches every command.
    std::uint8_t ruleBits(int dataSector, std::uint8_t natural) const {
        const int code = current ? current->code : -1;
        for (const HxbStatusRule& r : faults.status) {
            if (r.code != -1 && r.code != code) continue;
            if (r.dataSector == dataSector || (r.dataSector == -1 && dataSector >= 1)) return r.bits;
        }
        return natural;
    }

    Sector statusSector(std::uint8_t bits) const {
        Sector s{};
        std::memcpy(s.data(), kStatusSignature, sizeof(kStatusSignature));  // with its zero byte
        if (faults.badStatusSignature) s[14] = 'x';
        s[16] = bits;
        return s;
    }

    Sector mediaInfoSector(const HxbMediumSpec& spec) const {
        Sector s{};
        std::memcpy(s.data(), kMediaInfoSignature, 16);
        if (faults.badMediaInfoSignature) s[15] = '0';
        char digits[8];
        // The constructor caps density at 9999, so this gives exactly four digits: 64 becomes
        // 0064.
        std::snprintf(digits, sizeof digits, "%04u", static_cast<unsigned>(spec.density));
        std::memcpy(s.data() + 16, digits, 4);
        std::memcpy(s.data() + 20, spec.unit.data(), spec.unit.size());
        return s;
    }

    // Lays out the area from the present state. A table of two 12-byte entries starts at byte 16,
    // each with a big-endian address and size and then the block id. The vendor block follows at
    // 0x200 with little-endian fields, and zeros fill the rest.
    std::vector<std::uint8_t> builtArea() const {
        std::vector<std::uint8_t> a(kAttributeAreaBytes, 0);
        putLe16(a.data(), 0x4858);  // signature code and version: not read by hosts
        putLe16(a.data() + 2, 1);
        a[4] = 2;
        // Entry 0: a block the hosts pass over; entry 1: the vendor block.
        putBe32(a.data() + 16, kOtherBlockAddress);
        putBe32(a.data() + 20, kVendorBlockBytes);
        a[24] = 1;
        putBe32(a.data() + 28, kVendorBlockAddress);
        putBe32(a.data() + 32, kVendorBlockBytes);
        a[36] = kVendorBlockId;
        std::uint8_t* v = a.data() + kVendorBlockAddress;
        std::memcpy(v, kMediaInfoSignature, 16);
        putLe32(v + 16, state.reliabilityMode);
        putLe32(v + 32, state.accessLockMode);
        putLe32(v + 36, state.accessLockState);
        putLe32(v + 40, state.passwordExpiration);
        putLe32(v + 48, state.lifeStatus);
        putLe32(v + 52, state.mediaActivityRatio);
        return a;
    }

    // ---- the protocol

    ssize_t startCommand(const std::uint8_t* s, bool chained) {
        // A state found in the store replaces the one in memory at each command start, so changes
        // made to the store since the last command are seen.
        if (store.load) {
            if (auto loaded = store.load()) state = *loaded;
        }
        // A reliability command followed directly by a format gets no end sector, so its log entry
        // is filed here before current is overwritten.
        if (chained && current) {
            current->chained = true;
            append(*current);
        }
        HxbLogEntry e;
        e.code = s[16];
        e.address = le32(s + 20);
        e.count = le16(s + 24);
        current = std::move(e);
        phase = Phase::Started;
        polls = 0;
        pendingEffect = nullptr;
        pendingFailureCounts = false;
        // A mode waiting from the reliability command survives only into a chained format; a
        // command started separately must not pick it up.
        if (!chained) pendingReliability.reset();
        return static_cast<ssize_t>(kSectorBytes);
    }

    // The end sector is accepted in any open phase, so it can also abort a command. An effect
    // whose status was not read is dropped, and so is a reliability mode that no finished format
    // has applied.
    void endCommand() {
        if (current) {
            current->ended = true;
            append(*current);
        }
        current.reset();
        phase = Phase::Idle;
        pendingEffect = nullptr;
        pendingFailureCounts = false;
        pendingReliability.reset();
        area.clear();
    }

    // Called only in Started or DataStatus, when current is set. The start status decides between
    // Data and Done. A data status settles what the moved sector prepared, then leads to Data
    // again while the more bit is set.
    ssize_t readStatus(std::uint8_t* out) {
        std::uint8_t bits = 0;
        if (phase == Phase::Started) {
            const std::uint8_t code = current->code;
            const bool accept = isKnownCommand(code) && !faults.refusedCommands.count(code);
            bits = ruleBits(0, accept ? kStatusMore : kStatusFailure);
            if (bits & kStatusMore) {
                phase = Phase::Data;
                if (code == kReadAttribute) {
                    // Taken once at the start, so later sectors come from one snapshot even if
                    // setState is called between them.
                    area = faults.attributeArea ? *faults.attributeArea : builtArea();
                    area.resize(kAttributeAreaBytes, 0);
                }
            } else {
                phase = Phase::Done;
            }
        } else {
            bits = pendingBits;
            // A fault rule that puts a failure or error bit here also stops the state change, as
            // the effect runs only on a clean status.
            const bool clean = (bits & (kStatusFailure | kStatusError)) == 0;
            if (clean && pendingEffect) pendingEffect();
            if (pendingFailureCounts) countWrongPassword();
            pendingEffect = nullptr;
            pendingFailureCounts = false;
            phase = (bits & kStatusMore) ? Phase::Data : Phase::Done;
        }
        current->statuses.push_back(bits);
        const Sector s = statusSector(bits);
        std::memcpy(out, s.data(), kSectorBytes);
        return static_cast<ssize_t>(kSectorBytes);
    }

    // With maxTries 3 and a count of 0, the first two wrong passwords are only counted. The third
    // sets passwordExpiration to 1, after which unlocks fail even with the right password and are
    // no longer counted.
    void countWrongPassword() {
        ++state.wrongPasswordTries;
        if (state.wrongPasswordTries >= maxTries) state.passwordExpiration = 1;
        save();
    }

    // A data sector read at LBA 1: the next attribute or progress sector.
    ssize_t readData(std::uint8_t* out, const HxbMediumSpec& spec) {
        const std::uint8_t code = current->code;
        // Data sectors count from 1, because ruleBits keeps 0 for the start status.
        const int n = ++current->dataSectors;
        Sector s{};
        std::uint8_t natural = 0;
        if (code == kReadAttribute) {
            const std::size_t at = static_cast<std::size_t>(n - 1) * kSectorBytes;
            if (at < area.size()) std::memcpy(s.data(), area.data() + at, kSectorBytes);
            int last = kAttributeSectors;
            if (faults.moreClearedAfter > 0) last = std::min(last, faults.moreClearedAfter);
            // moreClearedAfter can only shorten the transfer: with 2, the status of sector 2 no
            // longer has the more bit and the phase becomes Done.
            natural = n < last ? kStatusMore : 0;
        } else {
            const std::uint64_t all = std::min<std::uint64_t>(spec.sizeBytes / kSectorBytes, UINT32_MAX);
            const auto p = static_cast<std::uint64_t>(formatPolls);
            // Each progress read advances the format one step. With 1000 sectors and formatPolls
            // 4, the reads answer 250, 500, 750 and 1000 processed, and the fourth status has no
            // more bit. With formatNeverFinishes, k stops at 3 and 750 is repeated.
            std::uint64_t k = static_cast<std::uint64_t>(++polls);
            const bool finished = !faults.formatNeverFinishes && k >= p;
            if (!finished) k = std::min(k, p - 1);
            const std::uint64_t processed = finished ? all : all * k / p;
            putBe32(s.data(), static_cast<std::uint32_t>(all));
            putBe32(s.data() + 4, static_cast<std::uint32_t>(processed));
            natural = finished ? 0 : kStatusMore;
            if (finished) {
                const bool super = code == kSuperFormat;
                const std::optional<std::uint32_t> mode = pendingReliability;
                // Nothing changes until the final status is read clean; a host that stops polling
                // earlier leaves the state as it was. Only a super format also clears the lock,
                // the password and the tries.
                pendingEffect = [this, super, mode] {
                    if (mode) state.reliabilityMode = *mode;
                    if (super) {
                        state.accessLockMode = 0;
                        state.accessLockState = 0;
                        state.passwordExpiration = 0;
                        state.password = {};
                        state.wrongPasswordTries = 0;
                    }
                    save();
                };
            }
        }
        pendingBits = ruleBits(n, natural);
        phase = Phase::DataStatus;
        std::memcpy(out, s.data(), kSectorBytes);
        return static_cast<ssize_t>(kSectorBytes);
    }

    // A data sector written to LBA 1 by 0xF1, 0xF4 or 0xF6.
    ssize_t writeData(const std::uint8_t* s) {
        const std::uint8_t code = current->code;
        const int n = ++current->dataSectors;
        std::uint8_t natural = 0;
        if (code == kReliabilityMode) {
            const std::uint32_t mode = le32(s);
            if (mode > 2) {
                natural = kStatusFailure;
            } else {
                // Only notes the mode. state.reliabilityMode changes when a chained format
                // finishes, so this command alone has no lasting result.
                pendingEffect = [this, mode] { pendingReliability = mode; };
            }
        } else if (code == kAccessLock) {
            if (state.accessLockState == 1) {
                natural = kStatusFailure;  // locked: unlock first
            } else {
                // Mode 0 removes the lock: the password is zeroed and the lock state cleared.
                // Another mode stores the password from bytes 16 to 31 and leaves accessLockState
                // as it is, so this command does not itself lock the medium.
                const std::uint32_t mode = le32(s);
                const auto pw = mode != 0 ? passwordAt(s + 16) : std::array<std::uint8_t, 16>{};
                pendingEffect = [this, mode, pw] {
                    state.accessLockMode = mode;
                    state.password = pw;
                    if (mode == 0) state.accessLockState = 0;
                    save();
                };
            }
        } else if (code == kUnlock) {
            const bool right = passwordAt(s) == state.password;
            if (state.passwordExpiration != 0 || !right) {
                natural = kStatusFailure;
                // Only a wrong password on an unexpired medium counts, and the count waits until
                // the host reads the status.
                pendingFailureCounts = state.passwordExpiration == 0;
            } else {
                pendingEffect = [this] {
                    state.accessLockState = 0;
                    state.wrongPasswordTries = 0;
                    save();
                };
            }
        }
        pendingBits = ruleBits(n, natural);
        phase = Phase::DataStatus;
        return static_cast<ssize_t>(kSectorBytes);
    }

    // Reads of LBA 1 or 2, exactly one sector.
    ssize_t readProtocolSector(std::uint8_t* out, std::uint64_t offset, const HxbMediumSpec& spec) {
        if (offset == kStatusOffset) {
            switch (phase) {
            case Phase::Started:
            case Phase::DataStatus:
                return readStatus(out);
            case Phase::Idle:
            case Phase::Done:
                return violation(offset, "status read with no status pending");
            case Phase::Data:
                return violation(offset, "status read before the data sector moved");
            }
        }
        switch (phase) {
        // LBA 1 gives the media information only while no command is open; during a command the
        // same read fetches data.
        case Phase::Idle: {
            HxbLogEntry e;
            e.kind = HxbLogEntry::Kind::InfoRead;
            e.lba = kCommandLba;
            append(std::move(e));
            const Sector s = mediaInfoSector(spec);
            std::memcpy(out, s.data(), kSectorBytes);
            return static_cast<ssize_t>(kSectorBytes);
        }
        case Phase::Started:
            return violation(offset, "data read before the start status was read");
        case Phase::DataStatus:
            return violation(offset, "data read before the previous status was read");
        case Phase::Done:
            return violation(offset, "data read after the data phase ended");
        case Phase::Data:
            if (!isReadingCommand(current->code)) return violation(offset, "data read during a writing command");
            return readData(out, spec);
        }
        return violation(offset, "unknown state");
    }

    // Judges a sector written to LBA 1 by phase and content. In the Data phase of a writing
    // command it is taken as data even if it begins with the command signature, since data may
    // hold any bytes. The exceptions are the end sector and a format that follows the reliability
    // command.
    ssize_t writeCommandSector(const std::uint8_t* s, std::uint64_t offset) {
        const bool command = hasCommandSignature(s);
        const bool end = isEndSector(s);
        if (phase == Phase::Idle) {
            if (end) return violation(offset, "end sector with no command open");
            // The signature with code 0 and some later byte set is neither a command nor the end
            // sector.
            if (!command || s[16] == 0) return violation(offset, "write to LBA 1 that is no command sector");
            return startCommand(s, false);
        }
        // A command is open.
        if (phase == Phase::Data && !isReadingCommand(current->code) && !end &&
            !(command && s[16] == kFormat && current->code == kReliabilityMode))
            return writeData(s);
        if (end) {
            endCommand();
            return static_cast<ssize_t>(kSectorBytes);
        }
        // Accepted in any open phase of the reliability command, but its mode is carried over only
        // if its data status was read clean before.
        if (command && s[16] == kFormat && current->code == kReliabilityMode) return startCommand(s, true);
        if (command) return violation(offset, "second command before the end sector");
        switch (phase) {
        case Phase::Started:
            return violation(offset, "data write before the start status was read");
        case Phase::DataStatus:
            return violation(offset, "data write before the previous status was read");
        case Phase::Done:
            return violation(offset, "data write after the data phase ended");
        default:
            return violation(offset, "data write during a reading command");
        }
    }

    // Counts the read against the read-failure knobs: true when it must fail.
    bool readFails(std::uint64_t offset, std::size_t len) {
        // Both knobs are checked on every read, including reads of ordinary image data.
        bool fail = false;
        // A countdown: 3 lets two reads pass, fails the third and then stays at 0, which is off.
        if (faults.failReadAt > 0 && --faults.failReadAt == 0) fail = true;
        if (faults.failReadAtLba) {
            const std::uint64_t at = *faults.failReadAtLba * kSectorBytes;
            // Unlike the countdown this stays on, and an overlap is enough: with LBA 5, a read of
            // three sectors from LBA 4 fails each time.
            if (at + kSectorBytes > offset && at < offset + len) fail = true;
        }
        return fail;
    }
};

namespace {

// Whether [offset, offset + len) touches LBA 1 or 2.
bool touchesProtocol(std::uint64_t offset, std::size_t len) {
    // The end is exclusive: a range that ends exactly at kCommandOffset or starts at kProtocolEnd
    // touches neither sector.
    return len > 0 && offset < kProtocolEnd && offset + len > kCommandOffset;
}

bool isProtocolSector(std::uint64_t offset, std::size_t len) {
    return len == kSectorBytes && (offset == kCommandOffset || offset == kStatusOffset);
}

std::string coverText(std::size_t len, std::uint64_t offset) {
    return std::to_string(len) + " bytes at offset " + std::to_string(offset) + " cover the command sectors";
}

} // namespace

// Rejects values the protocol code cannot represent, then copies the start values into Impl. The
// store is first read when a command starts, so until then state() gives the spec's initial state
// unless setState changed it.
SimHxbMedium::SimHxbMedium(HxbMediumSpec spec, HxbStateStore store) : m_spec(std::move(spec)), m_impl(std::make_unique<Impl>()) {
    if (m_spec.sizeBytes < 32 * kSectorBytes) throw std::invalid_argument("HXB medium: size under 32 sectors");
    if (m_spec.density > 9999) throw std::invalid_argument("HXB medium: density over four digits");
    if (m_spec.unit.size() > 2) throw std::invalid_argument("HXB medium: unit over two characters");
    // readData divides by formatPolls and subtracts 1 from it as an unsigned value, so 0 must not
    // get in.
    if (m_spec.formatPolls < 1) throw std::invalid_argument("HXB medium: formatPolls under 1");
    if (m_spec.maxPasswordTries < 1) throw std::invalid_argument("HXB medium: maxPasswordTries under 1");
    m_impl->state = m_spec.initial;
    m_impl->formatPolls = m_spec.formatPolls;
    m_impl->maxTries = m_spec.maxPasswordTries;
    m_impl->store = std::move(store);
}

SimHxbMedium::~SimHxbMedium() = default;

ssize_t SimHxbMedium::read(Image& image, void* buf, std::size_t len, std::uint64_t offset) {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    Impl& m = *m_impl;
    // Checked before the protocol, so a failed read does not move the phase and the host can
    // repeat it.
    if (m.readFails(offset, len)) {
        errno = EIO;
        return -1;
    }
    if (!touchesProtocol(offset, len)) {
        // A probe read is only noted, and only when it starts exactly at a probed LBA with no
        // command open; its data still comes from the image.
        if (len > 0 && m.phase == Impl::Phase::Idle) {
            for (std::uint64_t lba : kProbeLbas) {
                if (offset == lba * kSectorBytes) {
                    HxbLogEntry e;
                    e.kind = HxbLogEntry::Kind::ProbeRead;
                    e.lba = lba;
                    m.append(std::move(e));
                }
            }
        }
        return image.pread(buf, len, offset);
    }
    // A range that covers a protocol sector along with other bytes is refused whole, not split
    // between image and protocol.
    if (!isProtocolSector(offset, len)) return m.violation(offset, coverText(len, offset));
    return m.readProtocolSector(static_cast<std::uint8_t*>(buf), offset, m_spec);
}

ssize_t SimHxbMedium::write(Image& image, const void* buf, std::size_t len, std::uint64_t offset) {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    Impl& m = *m_impl;
    if (!touchesProtocol(offset, len)) return image.pwrite(buf, len, offset);
    if (!isProtocolSector(offset, len)) return m.violation(offset, coverText(len, offset));
    if (offset == kStatusOffset) return m.violation(offset, "write to the status sector");
    return m.writeCommandSector(static_cast<const std::uint8_t*>(buf), offset);
}

ssize_t SimHxbMedium::zero(Image& image, std::size_t len, std::uint64_t offset) {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    if (!touchesProtocol(offset, len)) return image.zero(len, offset);
    return m_impl->violation(offset, "zero range: " + coverText(len, offset));
}

HxbMediumState SimHxbMedium::state() const {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    return m_impl->state;
}

void SimHxbMedium::setState(const HxbMediumState& s) {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    m_impl->state = s;
    // Saved as well, because startCommand loads the store and could otherwise bring the old state
    // back.
    m_impl->save();
}

// A running format uses the new value from its next progress sector on, and the polls already made
// still count.
void SimHxbMedium::setFormatPolls(int polls) {
    if (polls < 1) throw std::invalid_argument("HXB medium: formatPolls under 1");
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    m_impl->formatPolls = polls;
}

HxbFaults SimHxbMedium::faults() const {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    return m_impl->faults;
}

void SimHxbMedium::setFaults(HxbFaults f) {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    m_impl->faults = std::move(f);
}

// The open command is added last. Commands are filed when they end, so a violation during a
// command stands before that command in the log.
std::vector<HxbLogEntry> SimHxbMedium::log() const {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    std::vector<HxbLogEntry> out(m_impl->log.begin(), m_impl->log.end());
    if (m_impl->current) out.push_back(*m_impl->current);
    return out;
}

std::vector<std::string> SimHxbMedium::logLines() const {
    std::vector<std::string> out;
    for (const HxbLogEntry& e : log()) out.push_back(describe(e));
    return out;
}

// Takes no lock itself, because log() does and the mutex is not recursive. Entries are moved out
// of the copy that log() returns, so the stored log keeps its own.
std::vector<HxbLogEntry> SimHxbMedium::violations() const {
    std::vector<HxbLogEntry> out;
    for (HxbLogEntry& e : log())
        if (e.kind == HxbLogEntry::Kind::Violation) out.push_back(std::move(e));
    return out;
}

// An open command keeps its entry, which is filed when the command ends.
void SimHxbMedium::clearLog() {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    m_impl->log.clear();
}

// Built from the present state, so an area set through faults.attributeArea does not show here.
std::vector<std::uint8_t> SimHxbMedium::attributeArea() const {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    return m_impl->builtArea();
}

bool SimHxbMedium::busy() const {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    return m_impl->phase != Impl::Phase::Idle;
}

// Gives one line, for example: command 0xf1 count 1: no status, 0 data sectors, open.
std::string describe(const HxbLogEntry& e) {
    char buf[64];
    switch (e.kind) {
    case HxbLogEntry::Kind::InfoRead:
        return "media information read";
    case HxbLogEntry::Kind::ProbeRead:
        return "probe read of LBA " + std::to_string(e.lba);
    case HxbLogEntry::Kind::Violation:
        return "violation at LBA " + std::to_string(e.lba) + ": " + e.text;
    case HxbLogEntry::Kind::Command:
        break;
    }
    std::snprintf(buf, sizeof buf, "command 0x%02x count %u: ", e.code, static_cast<unsigned>(e.count));
    std::string s = buf;
    s += e.statuses.empty() ? "no status" : (e.accepted() ? "accepted" : "refused");
    s += ", " + std::to_string(e.dataSectors) + " data sectors";
    if (!e.statuses.empty()) {
        s += ", status";
        for (std::uint8_t b : e.statuses) {
            std::snprintf(buf, sizeof buf, " %02x", b);
            s += buf;
        }
    }
    s += e.chained ? ", chained" : (e.ended ? ", end" : ", open");
    return s;
}

} // namespace platform::sim
