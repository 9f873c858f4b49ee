#pragma once
// The simulated first-generation reader (MOLA-KR41) itself: on the disk node of its slot it
// answers its own firmware commands (vendor opcode 0xFC, 12-byte blocks) and hands every
// other command to the card's responder behind it.
//
//   FC 00 C3  version: 16 bytes in; the first four are the firmware text ("1.06"), the rest 0
//   FC 00 C0  start update: 4 bytes in, the division size big-endian (65536); opens an update
//   FC 00 C2 k <BE32 n> 00 00 00 00  flash write: n = chunk size C + 1024 bytes out, k the
//             chunk's sequence count ((chunk index + 1) mod 256). The data: the tag
//             "PelorinFirmware " @0, vendor (8) @16, product (16) @24, version tag (4) @40,
//             63 checksums @44 (byte sum mod 256 of each KiB of the chunk; KiB 64 has none),
//             zeros to 1024, then the chunk (C bytes, C a non-zero multiple of 1024, at most
//             the division size; the same for every chunk of an update). The reader checks
//             the count, the lengths, the tag and the checksums; a mismatch answers CHECK
//             CONDITION 5/26/00 and spoils the update. An update holds at most 16 MiB.
//   FC 00 C1  end update: the chunks of a clean update, concatenated in order, become the
//             flashed image (n chunks of C bytes: the sender's image, zero-padded to whole
//             KiB); a spoiled update, or one without chunks, is dropped (CHECK CONDITION
//             5/26/00) and the image kept.
// A write or end without a started update answers 5/2C/00 (command sequence error). Injected
// refusals answer 4/44/00. The flashed image is kept in a file (the lab's
// "state/<reader id>.firmware.bin"), written whole (a new file renamed over the old one), so
// that every program on the lab sees the same one.
#include "platform/ReaderFirmwareRecords.h"
#include "platform/sim/SimMachine.h"
#include "platform/sim/SimReaderCommands.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace platform::sim {

// Fault knobs of the reader's own commands. Sequence counts are the k of the flash write.
struct KR41ReaderFaults {
    bool refuseInquiry = false;               // INQUIRY answers CHECK CONDITION
    bool refuseVersion = false;               // FC C3
    bool refuseStart = false;                 // FC C0
    std::optional<std::uint32_t> divisionSize;  // FC C0 answers this instead of 65536
    int refuseWriteAt = 0;                    // the write of count k is refused (0: off)
    int checksumMismatchAt = 0;               // the write of count k fails its checksum check (0: off)
    bool refuseEnd = false;                   // FC C1
    std::optional<std::string> versionText;   // FC C3 answers this text (at most 16 bytes)
};

// One command that reached the reader's node, answered by the reader or by the card.
using KR41ReaderLogEntry = ReaderLogEntry;

class SimKR41Reader : public SimReaderNode {
public:
    // firmware: the version text ("1.06"); stateFile: where the flashed image is kept (empty:
    // in memory only). The header's vendor, product and version fields are not checked.
    static std::shared_ptr<SimKR41Reader> create(std::string id, std::string firmware, std::string stateFile);

    const std::string& id() const { return m_id; }

    void setFaults(KR41ReaderFaults f);
    KR41ReaderFaults faults() const;

    // The flashed image as the state file holds it (every program on the lab sees it); empty
    // when nothing was flashed.
    std::vector<std::uint8_t> flashedImage() const;

private:
    SimKR41Reader(std::string id, std::string firmware, std::string stateFile);
    using Answer = ReaderAnswer;
    bool runLocked(const scsireq_t& req, const std::uint8_t* data, Answer& a) override;
    void answerVersion(Answer& a) const;
    void answerStart(Answer& a);
    void answerFlashWrite(const scsireq_t& req, const std::uint8_t* data, Answer& a);
    void answerEnd(Answer& a);
    // Stores image as the flashed one; false (4/44/00 answered) when the state file cannot be written.
    bool keepImage(const std::vector<std::uint8_t>& image);

    std::string m_id;
    std::string m_firmware;
    std::string m_stateFile;
    KR41ReaderFaults m_faults;
    bool m_updating = false;
    bool m_spoiled = false;
    std::uint8_t m_nextCount = 1;
    std::uint32_t m_chunkSize = 0;
    std::vector<std::uint8_t> m_staged;
    std::vector<std::uint8_t> m_flashed;  // the image when no state file is kept
};

} // namespace platform::sim
