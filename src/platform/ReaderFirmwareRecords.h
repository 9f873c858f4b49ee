#pragma once
// The first-generation card reader's (MOLA-KR41) firmware commands: vendor opcode 0xFC in
// 12-byte blocks, the sub-command in byte 2, and the data block of a flash write. The reader
// object of the model and the simulated reader are both written against this file.
#include <cstddef>
#include <cstdint>

namespace platform::kr41 {

inline constexpr std::uint8_t kOpcode = 0xFC;
inline constexpr std::uint8_t kStartUpdate = 0xC0;  // 4 bytes in: the division size, big-endian
inline constexpr std::uint8_t kEndUpdate = 0xC1;    // no data
inline constexpr std::uint8_t kFlashWrite = 0xC2;   // byte 3 the sequence count, 4-7 the data length (BE32)
inline constexpr std::uint8_t kVersion = 0xC3;      // kVersionBytes in: the text "M.mm" in the first four

inline constexpr std::uint32_t kVersionBytes = 16;
// The largest chunk, and the division size a reader is expected to answer.
inline constexpr std::uint32_t kDivisionSize = 65536;

// A flash write's data: a header of kHeaderBytes, then the chunk (a whole number of KiB).
inline constexpr std::uint32_t kHeaderBytes = 1024;
inline constexpr std::uint32_t kChecksumBlockBytes = 1024;  // one checksum (byte sum mod 256) per KiB
inline constexpr char kTag[] = "PelorinFirmware ";          // @0, 16 bytes
inline constexpr std::size_t kTagBytes = sizeof(kTag) - 1;
inline constexpr std::size_t kVendorOffset = 16;            // INQUIRY vendor, 8 bytes
inline constexpr std::size_t kProductOffset = 24;           // INQUIRY product, 16 bytes
inline constexpr std::size_t kVersionTagOffset = 40;        // the image's version tag, 4 bytes
inline constexpr std::size_t kChecksumOffset = 44;
inline constexpr std::size_t kSentChecksums = 63;           // of the first 63 KiB; a 64th is never sent

} // namespace platform::kr41
