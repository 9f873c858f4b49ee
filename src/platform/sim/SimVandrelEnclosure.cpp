/*
 * Decodes commands spelled out as the numbers of the sectors being read and answers them through
 * one reply sector. A read passes through see, which sorts its first sector into separator, reply
 * poll or word; word gathers the bytes, complete checks their CRC and answer builds the reply.
 * Decoder state, fault counters and log share one Impl. Its methods take no lock and rely on the
 * public calls that use them to hold the mutex.
 */
#include "platform/sim/SimVandrelEnclosure.h"

#include "platform/VandrelRecords.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>

namespace platform::sim {

using namespace platform::vandrel;

namespace {

constexpr std::size_t kMaxLog = 1024;
using Sector = std::array<std::uint8_t, kSectorBytes>;

// The prefix is part of the checksum but not of the words received, so a sender has to start from
// the same prefix.
std::uint32_t crcOf(const std::vector<std::uint8_t>& payload) {
    uLong crc = ::crc32(0L, Z_NULL, 0);
    crc = ::crc32(crc, kCrcPrefix.data(), static_cast<uInt>(kCrcPrefix.size()));
    // zlib's crc32 returns its initial value when given a null buffer, which an empty vector may
    // supply; that would throw away the prefix.
    if (!payload.empty())
        crc = ::crc32(crc, payload.data(), static_cast<uInt>(payload.size()));
    return static_cast<std::uint32_t>(crc);
}

bool equalBytes(const std::vector<std::uint8_t>& v, const std::array<std::uint8_t, 4>& a) {
    return v.size() == a.size() && std::equal(v.begin(), v.end(), a.begin());
}

} // namespace

struct SimVandrelEnclosure::Impl {
    mutable std::mutex mutex;
    VandrelEnclosureSpec spec;
    VandrelFaults faults;
    std::deque<VandrelLogEntry> log;

    // The decoder.
    bool inCommand = false;
    std::size_t headerSeen = 0;
    unsigned wordClass = 0;  // class (word >> 8) of the last body word; 0 in the header
    std::vector<std::uint8_t> type, command, data, check;
    // Not cleared when a command starts or ends, so a repeat is recognised across commands too.
    // Empty until the first word, which therefore cannot count as a repeat.
    std::optional<std::uint32_t> lastWord;
    bool separated = false;

    // The member sector the last set selected: selector and member.
    std::optional<std::pair<std::uint8_t, int>> selection;

    // The reply.
    std::optional<Sector> reply;
    int pollsBeforeReply = 0;

    int readsSeen = 0;

    void append(VandrelLogEntry e) {
        if (log.size() >= kMaxLog)
            log.pop_front();
        log.push_back(std::move(e));
    }

    // Gathered bytes stay behind until start clears them. A header's first word does not come
    // here: word restarts the command on it without logging.
    void abandon(std::uint32_t word) {
        VandrelLogEntry e;
        e.kind = VandrelLogEntry::Kind::Abandoned;
        e.word = word;
        append(std::move(e));
        inCommand = false;
    }

    // headerSeen begins at 1 because the first header word has just been matched. The selection is
    // left alone, since a get is a separate command that depends on an earlier set.
    void start() {
        inCommand = true;
        headerSeen = 1;
        wordClass = 0;
        type.clear();
        command.clear();
        data.clear();
        check.clear();
        reply.reset();
    }

    // Returns null for an unknown selector or member. The range check guards the index into the
    // two-element array.
    const Sector* memberSector(std::uint8_t selector, int member) const {
        if (member < 0 || member > 1) return nullptr;
        const VandrelMember& m = spec.members[static_cast<std::size_t>(member)];
        switch (selector) {
        case 0xEC: return &m.identify;
        case 0xD0: return &m.smartData;
        case 0xD1: return &m.smartThresholds;
        default: return nullptr;
        }
    }

    // A member step's status; a get's page goes into the payload of s.
    std::uint8_t memberStep(Sector& s) {
        static constexpr std::array<std::uint8_t, 4> kSetType = {0x01, 0x05, 0x00, 0x00};
        static constexpr std::array<std::uint8_t, 4> kGetType = {0x00, 0x04, 0x00, 0x00};
        // The four command bytes are indexed below, so the length has to be settled first.
        if (command.size() != 4) return kStatusRejected;
        const bool set = command[0] == 0xB1 && equalBytes(type, kSetType);
        const bool get = command[0] == 0xB2 && equalBytes(type, kGetType);
        if (!set && !get) return kStatusRejected;
        const std::uint8_t selector = command[1];
        const int member = command[2];
        const int pageNumber = command[3];
        // Faults are tried before the request is validated, so one can answer even for a member
        // that does not exist. The first match wins, and a failing set returns before the
        // selection changes.
        for (const VandrelStepFault& f : faults.failSteps)
            if (f.selector == selector && f.set == set && f.member == member && (set || f.page == 0 || f.page == pageNumber))
                return f.status;
        const Sector* sector = memberSector(selector, member);
        if (!sector) return kStatusRejected;
        if (set) {
            selection = std::make_pair(selector, member);
            return kStatusDone;
        }
        // An empty selection compares unequal, so a get before any set is rejected.
        if (selection != std::make_pair(selector, member) || pageNumber < 1 || pageNumber > 4) return kStatusRejected;
        // With 128-byte pages, page 3 copies bytes 256 to 383 and page 4 ends at byte 511.
        std::copy_n(sector->begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(pageNumber - 1) * kReplyPayloadBytes), kReplyPayloadBytes,
                    s.begin() + kReplyPayloadOffset);
        return kStatusDone;
    }

    // Tries the mode read, the identify check, the configured pages and then the member steps.
    // Pages are looked up by command bytes alone, so a page stored under a member command's bytes
    // hides that step.
    Sector answer() {
        Sector s{};
        std::memcpy(s.data(), kReplyLeadSignature, kSignatureBytes);
        if (!faults.oneSignature)
            std::memcpy(s.data() + kReplyTrailOffset, kReplyTrailSignature, kSignatureBytes);
        s[kReplyStatusOffset] = kStatusDone;
        if (equalBytes(type, kCheckType) && equalBytes(command, kModeReadCommand)) {
            s[kReplyStatusOffset] = kStatusModeRead;
            s[kReplyModeOffset] = spec.modeCode;
        } else if (!(equalBytes(type, kCheckType) && equalBytes(command, kIdentifyCheckCommand))) {
            // A longer page is cut to the payload size; a shorter one leaves the rest zero.
            auto page = spec.pages.find(command);
            if (page != spec.pages.end())
                std::copy_n(page->second.begin(), std::min(page->second.size(), kReplyPayloadBytes),
                            s.begin() + kReplyPayloadOffset);
            else
                s[kReplyStatusOffset] = memberStep(s);
        }
        return s;
    }

    // Runs on the last check word. The checksum covers type, command and data bytes in that order,
    // without header or check words.
    void complete() {
        inCommand = false;
        std::vector<std::uint8_t> payload = type;
        payload.insert(payload.end(), command.begin(), command.end());
        payload.insert(payload.end(), data.begin(), data.end());
        const std::uint32_t crc = crcOf(payload);
        // Check bytes arrive most significant first: 12 34 56 78 gives 0x12345678.
        const std::uint32_t sent = std::uint32_t{check[0]} << 24 | std::uint32_t{check[1]} << 16 |
                                   std::uint32_t{check[2]} << 8 | check[3];
        bool good = sent == crc;
        // The counter drops just for commands that would have passed; one with a wrong checksum
        // does not use it up.
        if (good && faults.badCrc > 0) {
            --faults.badCrc;
            good = false;
        }
        VandrelLogEntry e;
        e.kind = good ? VandrelLogEntry::Kind::Accepted : VandrelLogEntry::Kind::Dropped;
        e.type = type;
        e.command = command;
        e.data = data;
        append(std::move(e));
        if (good) {
            // Built at acceptance, so a mode code set later does not alter a reply already
            // waiting.
            reply = answer();
            pollsBeforeReply = spec.replyAfterPolls;
        }
    }

    void word(std::uint32_t w) {
        // The type 00 04 00 00 arrives as 0x100, 0x104, 0x100, 0x100. The last two are equal, so
        // without a separator between them the type comes out one byte short.
        if (lastWord == w && !separated) {
            VandrelLogEntry e;
            e.kind = VandrelLogEntry::Kind::Repeat;
            e.word = w;
            append(std::move(e));
            return;
        }
        lastWord = w;
        // One separator covers one word; the next equal word needs another.
        separated = false;
        if (w == kHeaderWords[0]) {
            start();
            return;
        }
        if (!inCommand)
            return;
        if (headerSeen < kHeaderWords.size()) {
            if (w != kHeaderWords[headerSeen])
                return abandon(w);
            ++headerSeen;
            return;
        }
        // The high part is the class and the low byte the value: 0x2B1 is class 2, command byte
        // 0xB1.
        const unsigned cls = w >> 8;
        const auto byte = static_cast<std::uint8_t>(w & 0xFF);
        // Classes never go back; data may be left out; check needs a type and a command.
        const bool inOrder = cls >= 1 && cls <= 4 && cls >= wordClass && (cls != 2 || !type.empty()) &&
                             (cls < 3 || !command.empty());
        // Once a data word has set wordClass to 3, a word such as 0x105 is class 1 and abandons
        // the command.
        if (!inOrder)
            return abandon(w);
        wordClass = cls;
        switch (cls) {
        case 1: type.push_back(byte); break;
        case 2: command.push_back(byte); break;
        case 3: data.push_back(byte); break;
        default:
            check.push_back(byte);
            // complete clears inCommand, so further check words are ignored.
            if (check.size() == kCheckWords)
                complete();
            break;
        }
    }

    // One read of sector as the enclosure sees it; true when it answers the reply.
    bool see(std::uint64_t sector) {
        if (sector == kSeparatorSector) {
            if (faults.lostSeparators > 0)
                --faults.lostSeparators;
            else
                separated = true;
            return false;
        }
        if (sector == kReplySector) {
            if (!reply)
                return false;
            // With replyAfterPolls at 2, two reads fall through to the image and the third gets
            // the reply. It then stays readable until a new header starts.
            if (pollsBeforeReply > 0) {
                --pollsBeforeReply;
                return false;
            }
            return true;
        }
        if (sector < kWordLimit)
            word(static_cast<std::uint32_t>(sector));
        return false;
    }
};

SimVandrelEnclosure::SimVandrelEnclosure(VandrelEnclosureSpec spec) : m_impl(std::make_unique<Impl>()) {
    m_impl->spec = std::move(spec);
}

// Defined here because unique_ptr needs the complete Impl to destroy it.
SimVandrelEnclosure::~SimVandrelEnclosure() = default;

ssize_t SimVandrelEnclosure::read(Image& image, void* buf, std::size_t len, std::uint64_t offset) {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    Impl& m = *m_impl;
    // An empty read is not counted and does not reach the decoder.
    if (len == 0)
        return image.pread(buf, len, offset);
    ++m.readsSeen;
    if (m.faults.noise.beforeRead > 0 && m.readsSeen >= m.faults.noise.beforeRead) {
        // Switched off before the sectors are fed, so the noise fires once. The sectors go through
        // see like real reads and can break a command or use up a reply poll, but they do not
        // count in readsSeen.
        m.faults.noise.beforeRead = 0;
        for (std::uint64_t s : m.faults.noise.sectors)
            m.see(s);
    }
    const std::uint64_t sector = offset / kSectorBytes;
    // Fails before see is called, so a failed read does not use up a reply poll.
    if (sector == kReplySector && m.faults.failReplyReads > 0) {
        --m.faults.failReplyReads;
        errno = EIO;
        return -1;
    }
    const bool single = len == kSectorBytes && offset % kSectorBytes == 0;
    // see must come first in the condition: a read of several sectors still has to reach the
    // decoder, though just an aligned read of exactly one sector can receive the reply.
    if (m.see(sector) && single) {
        std::memcpy(buf, m.reply->data(), kSectorBytes);
        return static_cast<ssize_t>(kSectorBytes);
    }
    return image.pread(buf, len, offset);
}

// Writes bypass the decoder and touch no shared state here, so no lock is taken; zero does the
// same.
ssize_t SimVandrelEnclosure::write(Image& image, const void* buf, std::size_t len, std::uint64_t offset) {
    return image.pwrite(buf, len, offset);
}

ssize_t SimVandrelEnclosure::zero(Image& image, std::size_t len, std::uint64_t offset) {
    return image.zero(len, offset);
}

// The copy shows the counters as they stand now, after any that have fired.
VandrelFaults SimVandrelEnclosure::faults() const {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    return m_impl->faults;
}

void SimVandrelEnclosure::setFaults(VandrelFaults f) {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    m_impl->faults = std::move(f);
    // beforeRead counts from this call: a value of 3 fires on the third non-empty read after it.
    m_impl->readsSeen = 0;
}

void SimVandrelEnclosure::setModeCode(std::uint8_t code) {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    m_impl->spec.modeCode = code;
}

std::vector<VandrelLogEntry> SimVandrelEnclosure::log() const {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    return {m_impl->log.begin(), m_impl->log.end()};
}

void SimVandrelEnclosure::clearLog() {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    m_impl->log.clear();
}

} // namespace platform::sim
