#pragma once
// The Vandrel RAID drive's sector-encoded commands. The drive is commanded through ordinary
// 512-byte sector reads of its whole-disk node: the sector numbers read, in order, are the
// command's words, and the drive answers in one fixed sector. The model's encoder and the
// simulated enclosure are both written against this file.
//
// Words, in order (every word is below kWordLimit):
//   header   0x043 0x071 0x0A7 0x0DF
//   type     kTypeWord | byte, per type byte
//   command  kCommandWord | byte, per command byte
//   data     kDataWord | byte, per data byte (none for a command without data)
//   check    kCheckWord | byte, the four bytes of the CRC-32, most significant first
// Word w is delivered by reading the sector w. A word equal to the word just delivered is
// preceded by a read of kSeparatorSector: the drive takes a second read of the same sector
// without one for a repeat of the first, not for a new word.
//
// CRC-32: zlib's crc32 (reflected polynomial 0xEDB88320, initial value all ones, final
// complement) over kCrcPrefix (the header words as 16-bit little-endian values), then the
// type, command and data bytes.
//
// The reply: polled by reading kReplySector; valid when kReplyLeadSignature fills bytes 0..15
// and kReplyTrailSignature bytes 496..511. Between them: the status byte, the RAID mode code
// and one 128-byte payload page, at the offsets below.
#include <array>
#include <cstddef>
#include <cstdint>

namespace platform::vandrel {

inline constexpr std::size_t kSectorBytes = 512;
inline constexpr std::array<std::uint16_t, 4> kHeaderWords = {0x043, 0x071, 0x0A7, 0x0DF};
inline constexpr std::uint16_t kTypeWord = 0x100;
inline constexpr std::uint16_t kCommandWord = 0x200;
inline constexpr std::uint16_t kDataWord = 0x300;
inline constexpr std::uint16_t kCheckWord = 0x400;
inline constexpr std::uint16_t kWordLimit = 0x500;
inline constexpr std::size_t kCheckWords = 4;

inline constexpr std::array<std::uint8_t, 8> kCrcPrefix = {0x43, 0x00, 0x71, 0x00, 0xA7, 0x00, 0xDF, 0x00};

inline constexpr std::uint64_t kSeparatorSector = 24575;  // byte offset 12582400
inline constexpr std::uint64_t kReplySector = 17;         // byte offset 8704

inline constexpr char kReplyLeadSignature[] = "__ASMEDIA2109A__";   // bytes 0..15, no terminator
inline constexpr char kReplyTrailSignature[] = "_PORTMULTIPLIER_";  // bytes 496..511
inline constexpr std::size_t kSignatureBytes = 16;
inline constexpr std::size_t kReplyTrailOffset = kSectorBytes - kSignatureBytes;

inline constexpr std::size_t kReplyStatusOffset = 48;
inline constexpr std::size_t kReplyPayloadOffset = 80;
inline constexpr std::size_t kReplyPayloadBytes = 128;
inline constexpr std::size_t kReplyModeOffset = 116;  // inside the payload area: the mode read's

// Status answered by the identify check (and by every other accepted command), and by the
// RAID mode read.
inline constexpr std::uint8_t kStatusDone = 0x00;
inline constexpr std::uint8_t kStatusModeRead = 0x20;

// The commands whose replies the drive computes from its RAID set-up (type bytes first).
inline constexpr std::array<std::uint8_t, 4> kCheckType = {0x00, 0x04, 0xEF, 0xFF};
inline constexpr std::array<std::uint8_t, 4> kIdentifyCheckCommand = {0x10, 0xCF, 0xDF, 0xEF};
inline constexpr std::array<std::uint8_t, 4> kModeReadCommand = {0x11, 0xCF, 0xDF, 0xEF};

// RAID mode codes of the mode read: 0 JBOD, 1 or 15 RAID 0, 2 RAID 1; anything else unknown.
inline constexpr std::uint8_t kModeJbod = 0;
inline constexpr std::uint8_t kModeRaid0 = 1;
inline constexpr std::uint8_t kModeRaid0Alt = 15;
inline constexpr std::uint8_t kModeRaid1 = 2;

} // namespace platform::vandrel
