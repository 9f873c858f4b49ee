#pragma once
// One sector-encoded command to the Vandrel RAID drive (platform/VandrelRecords.h): type,
// command and data bytes protected by a CRC-32, sent as single-sector reads of the drive's
// whole-disk node and answered in the reply sector.
//
// The reads go through platform::nodes() on a descriptor from kivutill::openDev: raw-node
// reads, one read of exactly that sector each, in order, never served from a cache (the Linux
// backend reads block devices with O_DIRECT). The encoding assumes 512-byte logical sectors;
// a node with any other logical block size is refused before anything is read.
//
// Created, used once and dropped by one thread; no lock of its own. Its waits go through
// platform::clock().
#include <cstdint>
#include <vector>

class VandrelCommand {
public:
    // The reply polls: kReplyPolls reads of the reply sector, each after a wait of
    // kReplyPollIntervalMicroseconds.
    static constexpr int kReplyPolls = 20;
    static constexpr std::int64_t kReplyPollIntervalMicroseconds = 100;

    // A command with the four header bytes and no type, command or data bytes.
    VandrelCommand();

    // Append one byte; values keep only their low 8 bits.
    void addType(unsigned value);
    void addCommand(unsigned value);
    void addData(unsigned value);
    // Appends the four header bytes (the constructor's).
    void addHeader();

    // The word sequence: header, type, command, data and check words, in that order.
    std::vector<std::uint32_t> makeCommand() const;
    // The CRC-32 of the header prefix and the type, command and data bytes.
    std::uint32_t checksum() const;

    // Sends the command on fd and waits for the reply. buffer: at least 512 bytes; it receives
    // every read. YES when a reply sector carrying both signatures is in the buffer. NO at once
    // when a sending read does not move exactly 512 bytes (or the node's logical block size is
    // not 512); NO after the last poll when no reply came. A poll read that does not move 512
    // bytes is a poll without a reply: its buffer is never taken for one.
    bool readFileHandle(int fd, std::uint8_t* buffer) const;

    const std::vector<std::uint8_t>& header() const { return m_header; }
    const std::vector<std::uint8_t>& type() const { return m_type; }
    const std::vector<std::uint8_t>& command() const { return m_command; }
    const std::vector<std::uint8_t>& data() const { return m_data; }

private:
    std::vector<std::uint8_t> m_header;
    std::vector<std::uint8_t> m_type;
    std::vector<std::uint8_t> m_command;
    std::vector<std::uint8_t> m_data;
};
