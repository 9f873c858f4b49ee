/*
 * Runs one SCSI request on a reader's node and keeps the reader's state file. The reader's
 * runLocked either claims the command and fills a ReaderAnswer or leaves it to the card's
 * responder; completeReaderCommand puts the outcome into the request, which is logged last. The
 * log has its own mutex, so reading it does not wait for a command in progress.
 */
#include "platform/sim/SimReaderCommands.h"

#include "platform/sim/SimScsiData.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace platform::sim {

namespace {
constexpr std::uint8_t kGood = 0x00;
constexpr std::uint8_t kCheckCondition = 0x02;
constexpr std::size_t kMaxLogEntries = 65536;
} // namespace

void ReaderAnswer::fail(std::uint8_t k, std::uint8_t c, std::uint8_t q) {
    status = kCheckCondition;
    key = k;
    asc = c;
    ascq = q;
    reply.clear();
    movedOut = 0;
}

void completeReaderCommand(bool own, const ReaderAnswer& a, const ScsiResponder& card, scsireq_t& req,
                           std::uint8_t* data) {
    if (own) {
        // The reply is cut to the caller's buffer: 36 bytes for a datalen of 20 copy 20 and report
        // 20 used.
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
}

void ReaderCommandLog::record(const scsireq_t& req) {
    ReaderLogEntry entry;
    entry.cdb.assign(req.cmd, req.cmd + std::min<std::size_t>(req.cmdlen, sizeof(req.cmd)));
    entry.dataLength = req.datalen;
    entry.status = req.status;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_log.size() >= kMaxLogEntries) m_log.pop_front();
    m_log.push_back(std::move(entry));
}

std::vector<ReaderLogEntry> ReaderCommandLog::entries() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return {m_log.begin(), m_log.end()};
}

void ReaderCommandLog::clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_log.clear();
}

ScsiResponder SimReaderNode::responder(ScsiResponder card) {
    // Needs a reader already owned by a shared_ptr; shared_from_this throws std::bad_weak_ptr
    // otherwise.
    std::shared_ptr<SimReaderNode> self = shared_from_this();
    return [self, card = std::move(card)](scsireq_t& req, std::uint8_t* data) { self->execute(card, req, data); };
}

void SimReaderNode::execute(const ScsiResponder& card, scsireq_t& req, std::uint8_t* data) {
    ReaderAnswer a;
    bool own = false;
    {
        // Guards only the reader's own state; the card's responder runs after the release.
        std::lock_guard<std::mutex> lock(m_mutex);
        own = runLocked(req, data, a);
    }
    completeReaderCommand(own, a, card, req, data);
    // Logged after completion, so the entry holds the final status.
    m_log.record(req);
}

bool writeStateFile(const std::string& path, const void* bytes, std::size_t n) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path target(path);
    if (target.has_parent_path()) fs::create_directories(target.parent_path(), ec);
    // Lies in the target's folder, so the rename stays on one file system; the inner scope closes
    // the stream before it.
    const std::string fresh = path + ".new";
    {
        std::ofstream out(fresh, std::ios::binary | std::ios::trunc);
        out.write(static_cast<const char*>(bytes), static_cast<std::streamsize>(n));
        if (!out) return false;
    }
    fs::rename(fresh, target, ec);
    return !ec;
}

} // namespace platform::sim
