#include "platform/sim/SimKR41Reader.h"

#include "platform/ByteOrder.h"
#include "platform/ReaderFirmwareRecords.h"
#include "platform/sim/SimScsiData.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace platform::sim {

namespace {

using namespace kr41;

constexpr std::uint8_t kInquiry = 0x12;

constexpr std::uint8_t kGood = 0x00;
constexpr std::uint8_t kCheckCondition = 0x02;

constexpr std::size_t kMaxImageBytes = 16u << 20;
constexpr std::size_t kMaxLogEntries = 65536;

std::uint8_t byteSum(const std::uint8_t* p, std::size_t n) {
    unsigned sum = 0;
    for (std::size_t i = 0; i < n; ++i) sum += p[i];
    return static_cast<std::uint8_t>(sum);
}

} // namespace

struct SimKR41Reader::Answer {
    std::uint8_t status = kGood;
    std::uint8_t key = 0;
    std::uint8_t asc = 0;
    std::uint8_t ascq = 0;
    std::vector<std::uint8_t> reply;  // data in
    std::uint32_t movedOut = 0;       // data out taken

    void fail(std::uint8_t k, std::uint8_t c, std::uint8_t q) {
        status = kCheckCondition;
        key = k;
        asc = c;
        ascq = q;
        reply.clear();
        movedOut = 0;
    }
    void refused() { fail(0x04, 0x44, 0x00); }          // HARDWARE ERROR / INTERNAL TARGET FAILURE
    void badParameters() { fail(0x05, 0x26, 0x00); }    // INVALID FIELD IN PARAMETER LIST
    void outOfSequence() { fail(0x05, 0x2C, 0x00); }    // COMMAND SEQUENCE ERROR
};

std::shared_ptr<SimKR41Reader> SimKR41Reader::create(std::string id, std::string firmware, std::string stateFile) {
    return std::shared_ptr<SimKR41Reader>(new SimKR41Reader(std::move(id), std::move(firmware), std::move(stateFile)));
}

SimKR41Reader::SimKR41Reader(std::string id, std::string firmware, std::string stateFile)
    : m_id(std::move(id)), m_firmware(std::move(firmware)), m_stateFile(std::move(stateFile)) {}

ScsiResponder SimKR41Reader::responder(ScsiResponder card) {
    std::shared_ptr<SimKR41Reader> self = shared_from_this();
    return [self, card = std::move(card)](scsireq_t& req, std::uint8_t* data) { self->execute(card, req, data); };
}

void SimKR41Reader::execute(const ScsiResponder& card, scsireq_t& req, std::uint8_t* data) {
    Answer a;
    bool own = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        own = runLocked(req, data, a);
    }
    if (own) {
        const std::size_t n = data ? std::min<std::size_t>(req.datalen, a.reply.size()) : 0;
        if (n > 0) std::memcpy(data, a.reply.data(), n);
        req.datalen_used = a.status == kGood ? static_cast<std::uint32_t>(n) + a.movedOut : 0;
        req.status = a.status;
        req.retsts = SCCMD_OK;
        if (a.status != kGood) {
            simSetSense(req, a.key, a.asc, a.ascq);
            req.retsts = SCCMD_SENSE;
        }
    } else if (card) {
        card(req, data);
    } else {
        simSetSense(req, 0x05, 0x20, 0x00);
        req.status = kCheckCondition;
        req.retsts = SCCMD_SENSE;
    }
    KR41ReaderLogEntry entry;
    entry.cdb.assign(req.cmd, req.cmd + std::min<std::size_t>(req.cmdlen, sizeof(req.cmd)));
    entry.dataLength = req.datalen;
    entry.status = req.status;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_log.size() >= kMaxLogEntries) m_log.pop_front();
    m_log.push_back(std::move(entry));
}

bool SimKR41Reader::runLocked(const scsireq_t& req, const std::uint8_t* data, Answer& a) {
    if (req.cmdlen == 0) return false;
    if (req.cmd[0] == kInquiry) {
        if (!m_faults.refuseInquiry) return false;
        a.refused();
        return true;
    }
    if (req.cmd[0] != kOpcode || req.cmdlen < 12) return false;
    switch (req.cmd[2]) {
    case kVersion:
        answerVersion(a);
        return true;
    case kStartUpdate:
        answerStart(a);
        return true;
    case kFlashWrite:
        answerFlashWrite(req, data, a);
        return true;
    case kEndUpdate:
        answerEnd(a);
        return true;
    default:
        return false;  // the card commands the reader carries (F1, F2)
    }
}

void SimKR41Reader::answerVersion(Answer& a) const {
    if (m_faults.refuseVersion) {
        a.refused();
        return;
    }
    const std::string& text = m_faults.versionText ? *m_faults.versionText : m_firmware;
    a.reply.assign(kVersionBytes, 0);
    std::memcpy(a.reply.data(), text.data(), std::min<std::size_t>(text.size(), kVersionBytes));
}

void SimKR41Reader::answerStart(Answer& a) {
    if (m_faults.refuseStart) {
        a.refused();
        return;
    }
    m_updating = true;
    m_spoiled = false;
    m_nextCount = 1;
    m_chunkSize = 0;
    m_staged.clear();
    a.reply.assign(4, 0);
    putBe32(a.reply.data(), m_faults.divisionSize.value_or(kDivisionSize));
}

void SimKR41Reader::answerFlashWrite(const scsireq_t& req, const std::uint8_t* data, Answer& a) {
    if (!m_updating) {
        a.outOfSequence();
        return;
    }
    const std::uint8_t count = req.cmd[3];
    if (m_faults.refuseWriteAt > 0 && count == m_faults.refuseWriteAt) {
        m_spoiled = true;
        a.refused();
        return;
    }
    const std::uint32_t length = be32(req.cmd + 4);
    const std::uint32_t chunk = length > kHeaderBytes ? length - static_cast<std::uint32_t>(kHeaderBytes) : 0;
    const bool wellFormed = req.flags == SCCMD_WRITE && data && length == req.datalen && chunk > 0 &&
                            chunk % kChecksumBlockBytes == 0 && chunk <= kDivisionSize &&
                            (m_chunkSize == 0 || chunk == m_chunkSize) && count == m_nextCount &&
                            m_staged.size() + chunk <= kMaxImageBytes;
    if (!wellFormed || std::memcmp(data, kTag, kTagBytes) != 0) {
        m_spoiled = true;
        a.badParameters();
        return;
    }
    const std::uint8_t* body = data + kHeaderBytes;
    const std::size_t checked = std::min<std::size_t>(kSentChecksums, chunk / kChecksumBlockBytes);
    for (std::size_t k = 0; k < checked; ++k) {
        std::uint8_t sum = byteSum(body + k * kChecksumBlockBytes, kChecksumBlockBytes);
        // The injected mismatch: the first KiB reads as if a byte had changed on the way.
        if (k == 0 && m_faults.checksumMismatchAt > 0 && count == m_faults.checksumMismatchAt) ++sum;
        if (sum != data[kChecksumOffset + k]) {
            m_spoiled = true;
            a.badParameters();
            return;
        }
    }
    m_chunkSize = chunk;
    m_staged.insert(m_staged.end(), body, body + chunk);
    ++m_nextCount;  // wraps after 255, as the sender's count does
    a.movedOut = length;
}

void SimKR41Reader::answerEnd(Answer& a) {
    if (m_faults.refuseEnd) {
        a.refused();
        return;
    }
    if (!m_updating) {
        a.outOfSequence();
        return;
    }
    m_updating = false;
    std::vector<std::uint8_t> staged;
    staged.swap(m_staged);
    if (m_spoiled || staged.empty()) {
        a.badParameters();
        return;
    }
    if (!keepImage(staged)) a.refused();
}

bool SimKR41Reader::keepImage(const std::vector<std::uint8_t>& image) {
    if (m_stateFile.empty()) {
        m_flashed = image;
        return true;
    }
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path target(m_stateFile);
    if (target.has_parent_path()) fs::create_directories(target.parent_path(), ec);
    const std::string fresh = m_stateFile + ".new";
    {
        std::ofstream out(fresh, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
        if (!out) return false;
    }
    fs::rename(fresh, target, ec);
    return !ec;
}

void SimKR41Reader::setFaults(KR41ReaderFaults f) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_faults = std::move(f);
}

KR41ReaderFaults SimKR41Reader::faults() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_faults;
}

std::vector<std::uint8_t> SimKR41Reader::flashedImage() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_stateFile.empty()) return m_flashed;
    std::ifstream in(m_stateFile, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::vector<KR41ReaderLogEntry> SimKR41Reader::log() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return {m_log.begin(), m_log.end()};
}

void SimKR41Reader::clearLog() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_log.clear();
}

} // namespace platform::sim
