#include "model/raid/VandrelCommand.h"

#include "platform/Clock.h"
#include "platform/DeviceNodes.h"
#include "platform/Machine.h"
#include "platform/VandrelRecords.h"

#include <zlib.h>

#include <chrono>
#include <cstring>

namespace vandrel = platform::vandrel;

namespace {

std::uint8_t low8(unsigned value) { return static_cast<std::uint8_t>(value & 0xFFu); }

std::uint32_t crcOver(std::uint32_t crc, const std::vector<std::uint8_t>& bytes) {
    if (bytes.empty())
        return crc;
    return static_cast<std::uint32_t>(::crc32(crc, bytes.data(), static_cast<uInt>(bytes.size())));
}

// One 512-byte read of sector; true when exactly 512 bytes came.
bool readSector(int fd, std::uint8_t* buffer, std::uint64_t sector) {
    const ssize_t n = platform::nodes().pread(fd, buffer, vandrel::kSectorBytes, sector * vandrel::kSectorBytes);
    return n == static_cast<ssize_t>(vandrel::kSectorBytes);
}

bool isReply(const std::uint8_t* buffer) {
    return std::memcmp(buffer, vandrel::kReplyLeadSignature, vandrel::kSignatureBytes) == 0 &&
           std::memcmp(buffer + vandrel::kReplyTrailOffset, vandrel::kReplyTrailSignature, vandrel::kSignatureBytes) == 0;
}

} // namespace

VandrelCommand::VandrelCommand() { addHeader(); }

void VandrelCommand::addHeader() {
    for (std::uint16_t w : vandrel::kHeaderWords)
        m_header.push_back(low8(w));
}

void VandrelCommand::addType(unsigned value) { m_type.push_back(low8(value)); }
void VandrelCommand::addCommand(unsigned value) { m_command.push_back(low8(value)); }
void VandrelCommand::addData(unsigned value) { m_data.push_back(low8(value)); }

std::uint32_t VandrelCommand::checksum() const {
    // The header bytes go in as 16-bit little-endian values.
    std::vector<std::uint8_t> header;
    for (std::uint8_t b : m_header) {
        header.push_back(b);
        header.push_back(0);
    }
    std::uint32_t crc = static_cast<std::uint32_t>(::crc32(0L, Z_NULL, 0));
    crc = crcOver(crc, header);
    crc = crcOver(crc, m_type);
    crc = crcOver(crc, m_command);
    return crcOver(crc, m_data);
}

std::vector<std::uint32_t> VandrelCommand::makeCommand() const {
    std::vector<std::uint32_t> words;
    words.reserve(m_header.size() + m_type.size() + m_command.size() + m_data.size() + vandrel::kCheckWords);
    for (std::uint8_t b : m_header)
        words.push_back(b);
    for (std::uint8_t b : m_type)
        words.push_back(vandrel::kTypeWord | b);
    for (std::uint8_t b : m_command)
        words.push_back(vandrel::kCommandWord | b);
    for (std::uint8_t b : m_data)
        words.push_back(vandrel::kDataWord | b);
    const std::uint32_t crc = checksum();
    for (int shift = 24; shift >= 0; shift -= 8)
        words.push_back(vandrel::kCheckWord | ((crc >> shift) & 0xFFu));
    return words;
}

bool VandrelCommand::readFileHandle(int fd, std::uint8_t* buffer) const {
    // On a node of larger logical blocks a 512-byte read reaches the drive as a read of the
    // whole block holding it: the drive would see other sector numbers than the words.
    std::uint64_t bytes = 0;
    std::uint32_t blockSize = 0;
    if (platform::nodes().getSize(fd, bytes, blockSize) != 0 || blockSize != vandrel::kSectorBytes)
        return false;

    std::uint32_t previous = 0;
    for (std::uint32_t word : makeCommand()) {
        if (word == previous && !readSector(fd, buffer, vandrel::kSeparatorSector))
            return false;
        if (!readSector(fd, buffer, word))
            return false;
        previous = word;
    }
    for (int poll = 0; poll < kReplyPolls; ++poll) {
        platform::clock().sleepFor(std::chrono::microseconds(kReplyPollIntervalMicroseconds));
        // A failed poll leaves the buffer as an earlier read left it: never taken for a reply.
        if (readSector(fd, buffer, vandrel::kReplySector) && isReply(buffer))
            return true;
    }
    return false;
}
