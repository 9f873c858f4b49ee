/*
 * Answers the commands a simulated card reader handles itself and returns false for those it
 * leaves to its caller. runLocked picks a handler by opcode and sub-code; the handlers share the
 * ROM image, the vendor mode flag and the injected faults. Vendor mode must be on before a ROM
 * read or write gets through. With a state prefix, the constructor loads ROM and firmware text
 * from files, and a stored write saves the whole ROM again. The public accessors lock m_mutex,
 * while runLocked and its handlers take no lock, so their caller must hold it.
 */
#include "platform/sim/SimKR42Reader.h"

#include "platform/ByteOrder.h"
#include "platform/ReaderRomRecords.h"
#include "platform/sim/SimScsiData.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace platform::sim {

namespace {

using namespace kr42;

constexpr std::uint8_t kInquiry = 0x12;
constexpr std::size_t kInquiryBytes = 96;

constexpr std::uint32_t kReaderBlock = 0x00A0;
constexpr std::uint32_t kReaderBlockBytes = 32;

// A file that can't be opened and an empty one both give an empty vector, which the constructor
// takes as nothing kept.
std::vector<std::uint8_t> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void invalidField(ReaderAnswer& a) { a.fail(0x05, 0x24); }   // INVALID FIELD IN CDB
void outOfRange(ReaderAnswer& a) { a.fail(0x05, 0x21); }     // LOGICAL BLOCK ADDRESS OUT OF RANGE
void outOfSequence(ReaderAnswer& a) { a.fail(0x05, 0x2C); }  // COMMAND SEQUENCE ERROR

} // namespace

std::uint32_t SimKR42Reader::romBytes(const std::string& model) {
    if (model == "MOLA-KR42") return kKR42RomBytes;
    if (model == "MOLA-KR43" || model == "MOLA-KW500") return kKR43RomBytes;
    return 0;
}

std::vector<std::uint8_t> SimKR42Reader::defaultRom(const std::string& model) {
    std::vector<std::uint8_t> rom(romBytes(model));
    // The low byte of i * 7 repeats every 256 bytes, so i >> 8 is added to make neighbouring
    // 256-byte pages differ. At i = 0x123 the sum is 2037 + 1 = 2038, which stores 0xF6.
    for (std::size_t i = 0; i < rom.size(); ++i) rom[i] = static_cast<std::uint8_t>((i * 7 + (i >> 8)) & 0xFF);
    // An unknown model has size 0 and leaves here, before the fixed offsets below are written.
    if (rom.size() < kKR42RomBytes) return rom;
    for (std::uint32_t i = 0; i < kReaderBlockBytes; ++i) rom[kReaderBlock + i] = static_cast<std::uint8_t>(0xB0 + i);
    if (rom.size() == kKR42RomBytes) {
        const std::uint8_t marker[4] = {0x5A, 0xA5, 0xAA, 0x55};
        std::memcpy(rom.data() + 0x7FFC, marker, 4);
    } else {
        rom[2] = 0x06;
    }
    return rom;
}

std::shared_ptr<SimKR42Reader> SimKR42Reader::create(std::string id, std::string model, std::string firmware,
                                                     std::string statePrefix, std::vector<std::uint8_t> rom) {
    const std::uint32_t size = romBytes(model);
    if (size == 0) throw std::invalid_argument("reader model \"" + model + "\" has no serial ROM");
    // An empty rom passes, because the constructor fills it from the state or the default pattern.
    if (!rom.empty() && rom.size() != size)
        throw std::invalid_argument("a " + model + " ROM holds " + std::to_string(size) + " bytes, not " +
                                    std::to_string(rom.size()));
    return std::shared_ptr<SimKR42Reader>(
        new SimKR42Reader(std::move(id), std::move(model), std::move(firmware), std::move(statePrefix), std::move(rom)));
}

SimKR42Reader::SimKR42Reader(std::string id, std::string model, std::string firmware, std::string statePrefix,
                             std::vector<std::uint8_t> rom)
    : m_id(std::move(id)), m_model(std::move(model)), m_firmware(std::move(firmware)),
      m_statePrefix(std::move(statePrefix)), m_rom(std::move(rom)) {
    // Kept state wins over the arguments: a ROM file replaces rom, a version file replaces
    // firmware, and the default pattern is the last resort.
    if (!m_statePrefix.empty()) {
        std::vector<std::uint8_t> kept = readFile(m_statePrefix + ".rom.bin");
        if (!kept.empty()) {
            // A kept ROM of the wrong size stops construction, since the later range checks go by
            // m_rom.size().
            if (kept.size() != romBytes(m_model))
                throw std::invalid_argument("state " + m_statePrefix + ".rom.bin holds " + std::to_string(kept.size()) +
                                            " bytes, not the " + std::to_string(romBytes(m_model)) + " of a " + m_model +
                                            " ROM");
            m_rom = std::move(kept);
        }
        const std::vector<std::uint8_t> version = readFile(m_statePrefix + ".version");
        if (!version.empty()) m_firmware.assign(version.begin(), version.end());
    }
    if (m_rom.empty()) m_rom = defaultRom(m_model);
}

bool SimKR42Reader::runLocked(const scsireq_t& req, const std::uint8_t* data, Answer& a) {
    if (req.cmdlen == 0) return false;
    switch (req.cmd[0]) {
    case kInquiry:
        answerInquiry(req, a);
        return true;
    case kStartStopUnit:
        if (m_faults.refuseEject) a.refused();
        return true;
    case kOpcode:
        break;
    default:
        return false;
    }
    // The handlers below index well into the CDB, so a shorter command is handed back before they
    // run.
    if (req.cmdlen < 12) return false;
    switch (req.cmd[1]) {
    case kVendorMode:
        answerVendorMode(req, a);
        return true;
    case kRomRead:
        answerRomRead(req, a);
        return true;
    case kRomWrite:
        answerRomWrite(req, data, a);
        return true;
    default:
        return false;
    }
}

void SimKR42Reader::answerInquiry(const scsireq_t& req, Answer& a) const {
    const std::string revision = m_faults.revisionText.value_or(m_firmware);
    std::vector<std::uint8_t> inq = simInquiryData(kInquiryBytes, "Tavo", m_model, revision);
    // Bytes 3-4 hold the allocation length; a CDB too short to have them gets no data. The
    // smallest of 96, this length and the fault's limit wins: length 255 with a limit of 36 gives
    // 36 bytes.
    std::size_t n = req.cmdlen >= 5 ? be16(req.cmd + 3) : 0;
    if (m_faults.inquiryBytes) n = std::min<std::size_t>(n, *m_faults.inquiryBytes);
    inq.resize(std::min(inq.size(), n));
    a.reply = std::move(inq);
}

void SimKR42Reader::answerVendorMode(const scsireq_t& req, Answer& a) {
    const std::uint8_t flag = req.cmd[kVendorFlagOffset];
    if (std::memcmp(req.cmd + 2, kVendorKey, kVendorKeyBytes) != 0 || flag > 1) {
        invalidField(a);
        return;
    }
    // Key and flag are checked first, so a malformed request uses up no refusal. Leaving the mode
    // is not counted, and a refusal keeps the mode as it was.
    if (flag == 1 && m_faults.refuseVendorOn > 0) {
        --m_faults.refuseVendorOn;
        a.refused();
        return;
    }
    m_vendorMode = flag == 1;
}

void SimKR42Reader::answerRomRead(const scsireq_t& req, Answer& a) {
    const std::uint32_t address = be16(req.cmd + 4);
    const std::uint32_t size = be16(req.cmd + 7);
    if (!m_vendorMode) {
        outOfSequence(a);
        return;
    }
    // Both fields are 16 bits wide, so their 32-bit sum can't wrap. In a 0x8000-byte ROM, address
    // 0x7800 with size 0x800 just fits, while size 0x801 fails.
    if (address + size > m_rom.size() || size == 0 || req.flags != SCCMD_READ || req.datalen < size) {
        outOfRange(a);
        return;
    }
    if (m_faults.refuseReadPiece && address / kRomPieceBytes == *m_faults.refuseReadPiece) {
        a.refused();
        return;
    }
    a.reply.assign(m_rom.begin() + address, m_rom.begin() + address + size);
}

void SimKR42Reader::answerRomWrite(const scsireq_t& req, const std::uint8_t* data, Answer& a) {
    const std::uint32_t address = be16(req.cmd + 4);
    const std::uint32_t size = be16(req.cmd + 7);
    if (!m_vendorMode) {
        outOfSequence(a);
        return;
    }
    if (address + size > m_rom.size() || size == 0 || req.flags != SCCMD_WRITE || !data || req.datalen < size) {
        outOfRange(a);
        return;
    }
    // A count goes down only when no address is set or the address matches. With refuseWrites and
    // mismatches both 1, the first write is refused, the second is stored with its first byte
    // changed and the third lands as sent.
    const auto strikes = [address](int& count, const std::optional<std::uint32_t>& at) {
        if (count <= 0 || (at && *at != address)) return false;
        --count;
        return true;
    };
    if (strikes(m_faults.refuseWrites, m_faults.refuseWriteAddress)) {
        a.refused();
        return;
    }
    std::memcpy(m_rom.data() + address, data, size);
    // The injected mismatch: the first byte lands changed, as a flaky bus would leave it.
    if (strikes(m_faults.mismatches, m_faults.mismatchAddress)) m_rom[address] = static_cast<std::uint8_t>(~m_rom[address]);
    // Saving comes after the injected change, so the state file holds the mismatch too. A failed
    // save is answered as a refusal.
    if (!keepRom()) {
        a.refused();
        return;
    }
    a.movedOut = size;
}

bool SimKR42Reader::keepRom() {
    if (m_statePrefix.empty()) return true;
    return writeStateFile(m_statePrefix + ".rom.bin", m_rom.data(), m_rom.size());
}

// Replaces the whole set, including counts that are not used up yet.
void SimKR42Reader::setFaults(KR42ReaderFaults f) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_faults = std::move(f);
}

KR42ReaderFaults SimKR42Reader::faults() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_faults;
}

std::vector<std::uint8_t> SimKR42Reader::rom() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_rom;
}

std::string SimKR42Reader::firmware() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_firmware;
}

void SimKR42Reader::setFirmware(const std::string& text) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_firmware = text;
    if (!m_statePrefix.empty()) writeStateFile(m_statePrefix + ".version", text.data(), text.size());
}

bool SimKR42Reader::inVendorMode() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_vendorMode;
}

} // namespace platform::sim
