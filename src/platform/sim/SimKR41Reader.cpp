/*
 * Answers the reader's firmware commands and carries one update from start to flashed image. A
 * start resets the update's shared state, each good write appends its chunk to m_staged, and the
 * end closes the update and passes the bytes to keepImage. A bad write does not close the update:
 * it sets m_spoiled, so later writes may still succeed but the end is refused. The command
 * handlers take no lock themselves, while the accessors hold m_mutex.
 */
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


// Bounds m_staged: 256 chunks of 65536 bytes fill it exactly.
constexpr std::size_t kMaxImageBytes = 16u << 20;

// Sums in a wider type and keeps the low byte: 1024 bytes of 0xFF give 261120, which is 0 mod 256.
std::uint8_t byteSum(const std::uint8_t* p, std::size_t n) {
    unsigned sum = 0;
    for (std::size_t i = 0; i < n; ++i) sum += p[i];
    return static_cast<std::uint8_t>(sum);
}

} // namespace

namespace {

void badParameters(ReaderAnswer& a) { a.fail(0x05, 0x26, 0x00); }  // INVALID FIELD IN PARAMETER LIST
void outOfSequence(ReaderAnswer& a) { a.fail(0x05, 0x2C, 0x00); }  // COMMAND SEQUENCE ERROR

} // namespace

std::shared_ptr<SimKR41Reader> SimKR41Reader::create(std::string id, std::string firmware, std::string stateFile) {
    return std::shared_ptr<SimKR41Reader>(new SimKR41Reader(std::move(id), std::move(firmware), std::move(stateFile)));
}

SimKR41Reader::SimKR41Reader(std::string id, std::string firmware, std::string stateFile)
    : m_id(std::move(id)), m_firmware(std::move(firmware)), m_stateFile(std::move(stateFile)) {}

// True means the answer is in a; false leaves the command to the card, including an INQUIRY
// without its fault set.
bool SimKR41Reader::runLocked(const scsireq_t& req, const std::uint8_t* data, Answer& a) {
    if (req.cmdlen == 0) return false;
    if (req.cmd[0] == kInquiry) {
        if (!m_faults.refuseInquiry) return false;
        a.refused();
        return true;
    }
    // The length test also guards the handlers, which read the count at byte 3 and the length at
    // bytes 4 to 7.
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

// A start during an open update discards its chunks; a refused start leaves that update untouched.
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
    // The knob changes only the size announced: answerFlashWrite still limits chunks to
    // kDivisionSize.
    putBe32(a.reply.data(), m_faults.divisionSize.value_or(kDivisionSize));
}

void SimKR41Reader::answerFlashWrite(const scsireq_t& req, const std::uint8_t* data, Answer& a) {
    if (!m_updating) {
        outOfSequence(a);
        return;
    }
    const std::uint8_t count = req.cmd[3];
    if (m_faults.refuseWriteAt > 0 && count == m_faults.refuseWriteAt) {
        m_spoiled = true;
        a.refused();
        return;
    }
    const std::uint32_t length = be32(req.cmd + 4);
    // Avoids unsigned wrap: a length of 66560 gives 65536, while 1024 or less gives 0 and is
    // refused below.
    const std::uint32_t chunk = length > kHeaderBytes ? length - static_cast<std::uint32_t>(kHeaderBytes) : 0;
    // Must precede the tag comparison: it proves data is present and longer than the header. The
    // first accepted chunk fixes the size for the rest.
    const bool wellFormed = req.flags == SCCMD_WRITE && data && length == req.datalen && chunk > 0 &&
                            chunk % kChecksumBlockBytes == 0 && chunk <= kDivisionSize &&
                            (m_chunkSize == 0 || chunk == m_chunkSize) && count == m_nextCount &&
                            m_staged.size() + chunk <= kMaxImageBytes;
    if (!wellFormed || std::memcmp(data, kTag, kTagBytes) != 0) {
        m_spoiled = true;
        badParameters(a);
        return;
    }
    const std::uint8_t* body = data + kHeaderBytes;
    // A 4096-byte chunk has 4 sums checked; a 65536-byte one has 63 of its 64 blocks checked.
    const std::size_t checked = std::min<std::size_t>(kSentChecksums, chunk / kChecksumBlockBytes);
    for (std::size_t k = 0; k < checked; ++k) {
        std::uint8_t sum = byteSum(body + k * kChecksumBlockBytes, kChecksumBlockBytes);
        // The injected mismatch: the first KiB reads as if a byte had changed on the way.
        if (k == 0 && m_faults.checksumMismatchAt > 0 && count == m_faults.checksumMismatchAt) ++sum;
        if (sum != data[kChecksumOffset + k]) {
            m_spoiled = true;
            badParameters(a);
            return;
        }
    }
    // Reached only after every check, so a failed write leaves the expected count and size
    // unchanged.
    m_chunkSize = chunk;
    m_staged.insert(m_staged.end(), body, body + chunk);
    ++m_nextCount;  // wraps after 255, as the sender's count does
    a.movedOut = length;
}

// An injected refusal comes first and leaves the update open, so the end can be sent again.
void SimKR41Reader::answerEnd(Answer& a) {
    if (m_faults.refuseEnd) {
        a.refused();
        return;
    }
    if (!m_updating) {
        outOfSequence(a);
        return;
    }
    // Closed before the outcome is known: if keepImage fails, the chunks are gone and a new start
    // is needed.
    m_updating = false;
    std::vector<std::uint8_t> staged;
    staged.swap(m_staged);
    if (m_spoiled || staged.empty()) {
        badParameters(a);
        return;
    }
    if (!keepImage(staged)) a.refused();
}

bool SimKR41Reader::keepImage(const std::vector<std::uint8_t>& image) {
    if (m_stateFile.empty()) {
        m_flashed = image;
        return true;
    }
    return writeStateFile(m_stateFile, image.data(), image.size());
}

void SimKR41Reader::setFaults(KR41ReaderFaults f) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_faults = std::move(f);
}

KR41ReaderFaults SimKR41Reader::faults() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_faults;
}

// Reads the file afresh on each call; one that cannot be opened yields an empty vector.
std::vector<std::uint8_t> SimKR41Reader::flashedImage() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_stateFile.empty()) return m_flashed;
    std::ifstream in(m_stateFile, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

} // namespace platform::sim
