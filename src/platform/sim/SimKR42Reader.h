#pragma once
// The simulated serial-ROM reader (MOLA-KR42 with 32 KiB of ROM; MOLA-KR43 and each half of a
// MOLA-KW500 with 48 KiB): on the disk node of its slot it answers its own commands
// (ReaderRomRecords.h) and hands every other one (the card's F7/FB forms, READ CAPACITY, ...)
// to the card's responder behind it.
//   INQUIRY       standard data (96 bytes, cut to the allocation length): vendor "Tavo", the
//                 model as product, the firmware text as revision
//   START STOP    GOOD; the card stays in (the reader's own eject before its ROM work)
//   vendor mode   FC FF "RARUDA" 01/00 enters/leaves; another key or flag: 5/24/00
//   ROM read      in vendor mode: the bytes asked for; a range past the ROM: 5/21/00
//   ROM write     in vendor mode: stored at once and kept in the state file
// ROM commands outside vendor mode answer 5/2C/00 (command sequence error); injected
// refusals answer 4/44/00. The ROM is kept in "<state>.rom.bin" (written whole: a new file
// renamed over the old one) and the firmware text in "<state>.version", so every program on
// the lab sees the same reader.
#include "platform/sim/SimMachine.h"
#include "platform/sim/SimReaderCommands.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace platform::sim {

// Fault knobs of the reader's own commands. Counted knobs count down as they strike.
struct KR42ReaderFaults {
    bool refuseEject = false;                  // START STOP UNIT answers CHECK CONDITION
    int refuseVendorOn = 0;                    // the next n requests to enter vendor mode are refused
    std::optional<std::uint32_t> refuseReadPiece;  // a ROM read starting in this 2 KiB piece (address / 2048) is refused
    int refuseWrites = 0;                      // the next n ROM writes are refused (nothing stored)
    std::optional<std::uint32_t> refuseWriteAddress;  // ... counting only writes to this start address
    int mismatches = 0;                        // the next n ROM writes store their first byte inverted
    std::optional<std::uint32_t> mismatchAddress;     // ... counting only writes to this start address
    std::optional<std::string> revisionText;   // INQUIRY revision instead of the firmware (at most 4 characters)
    std::optional<std::uint32_t> inquiryBytes; // INQUIRY answers at most this many bytes
};

// One command that reached the reader's node, answered by the reader or by the card.
using KR42ReaderLogEntry = ReaderLogEntry;

class SimKR42Reader : public SimReaderNode {
public:
    // model: "MOLA-KR42" (32 KiB ROM), "MOLA-KR43" or "MOLA-KW500" (48 KiB); firmware: the
    // version text unless the state holds one; statePrefix: the lab's "state/<id>" of this
    // reader (empty: in memory only); rom: the ROM to start from unless the state holds one
    // (empty: a made-up ROM of the model's size; otherwise exactly that size).
    static std::shared_ptr<SimKR42Reader> create(std::string id, std::string model, std::string firmware,
                                                 std::string statePrefix, std::vector<std::uint8_t> rom = {});
    // The ROM size of a model; 0 for one without a serial ROM.
    static std::uint32_t romBytes(const std::string& model);
    // The ROM a reader of model starts with when nothing else is given: a fixed pattern, the
    // reader block at 0x00A0, a KR42's validity marker 5A A5 AA 55 at 0x7FFC and a KR43's
    // ROM byte 2 of 06.
    static std::vector<std::uint8_t> defaultRom(const std::string& model);

    const std::string& id() const { return m_id; }
    const std::string& model() const { return m_model; }

    void setFaults(KR42ReaderFaults f);
    KR42ReaderFaults faults() const;

    std::vector<std::uint8_t> rom() const;
    std::string firmware() const;
    // Replaces the firmware text (kept in the state).
    void setFirmware(const std::string& text);
    bool inVendorMode() const;

private:
    SimKR42Reader(std::string id, std::string model, std::string firmware, std::string statePrefix,
                  std::vector<std::uint8_t> rom);
    using Answer = ReaderAnswer;
    bool runLocked(const scsireq_t& req, const std::uint8_t* data, Answer& a) override;
    void answerInquiry(const scsireq_t& req, Answer& a) const;
    void answerVendorMode(const scsireq_t& req, Answer& a);
    void answerRomRead(const scsireq_t& req, Answer& a);
    void answerRomWrite(const scsireq_t& req, const std::uint8_t* data, Answer& a);
    bool keepRom();

    std::string m_id;
    std::string m_model;
    std::string m_firmware;
    std::string m_statePrefix;
    std::vector<std::uint8_t> m_rom;
    KR42ReaderFaults m_faults;
    bool m_vendorMode = false;
};

} // namespace platform::sim
