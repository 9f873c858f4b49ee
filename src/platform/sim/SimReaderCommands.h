#pragma once
// What the simulated readers (SimKR41Reader, SimKR42Reader) share on the disk node of a slot:
// the answer of a command of their own, the hand-over of every other command to the card's
// responder behind them, the command log, and the whole-file writes of their lab state.
#include "platform/sim/SimMachine.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace platform::sim {

// One command that reached a reader's node, answered by the reader or by the card.
struct ReaderLogEntry {
    std::vector<std::uint8_t> cdb;
    std::uint32_t dataLength = 0;
    std::uint8_t status = 0;
};

// The reader's answer to one of its own commands: GOOD with reply (data in) or movedOut (data
// out taken), or CHECK CONDITION with sense key / ASC / ASCQ.
struct ReaderAnswer {
    std::uint8_t status = 0;
    std::uint8_t key = 0;
    std::uint8_t asc = 0;
    std::uint8_t ascq = 0;
    std::vector<std::uint8_t> reply;
    std::uint32_t movedOut = 0;

    void fail(std::uint8_t k, std::uint8_t c, std::uint8_t q = 0);
    void refused() { fail(0x04, 0x44); }  // HARDWARE ERROR / INTERNAL TARGET FAILURE (injected)
};

// Completes req: with the reader's answer when own, else through card (no card: ILLEGAL
// REQUEST / INVALID COMMAND OPERATION CODE).
void completeReaderCommand(bool own, const ReaderAnswer& a, const ScsiResponder& card, scsireq_t& req,
                           std::uint8_t* data);

// A bounded log of the commands a reader's node saw (the oldest go first).
class ReaderCommandLog {
public:
    void record(const scsireq_t& req);
    std::vector<ReaderLogEntry> entries() const;
    void clear();

private:
    mutable std::mutex m_mutex;
    std::deque<ReaderLogEntry> m_log;
};

// A reader on the disk node of its slot: answers its own commands (runLocked) and hands every
// other one to the card behind it; logs them all.
class SimReaderNode : public std::enable_shared_from_this<SimReaderNode> {
public:
    virtual ~SimReaderNode() = default;
    // Answers the reader's commands and hands the rest to card; keeps the reader alive.
    ScsiResponder responder(ScsiResponder card);
    // One request, as the responder runs it.
    void execute(const ScsiResponder& card, scsireq_t& req, std::uint8_t* data);
    std::vector<ReaderLogEntry> log() const { return m_log.entries(); }
    void clearLog() { m_log.clear(); }

protected:
    // The reader's own command, with m_mutex held; false when the command is not its own.
    virtual bool runLocked(const scsireq_t& req, const std::uint8_t* data, ReaderAnswer& a) = 0;
    mutable std::mutex m_mutex;  // the reader's state

private:
    ReaderCommandLog m_log;
};

// Writes bytes to path whole: a new file renamed over the old one (its folder made when
// missing). False when it cannot be written.
bool writeStateFile(const std::string& path, const void* bytes, std::size_t n);

} // namespace platform::sim
