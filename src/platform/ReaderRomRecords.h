#pragma once
// The serial-ROM readers (MOLA-KR42, MOLA-KR43, MOLA-KW500): their own commands are 12-byte
// blocks with vendor opcode 0xFC (sub-command in byte 1) and START STOP UNIT; everything else
// on their node reaches the card. The reader object of the model and the simulated reader are
// both written against this file.
//   vendor mode   FC FF "RARUDA" E 00 00 00, no data; E = 01 enters, 00 leaves
//   ROM read      FC FC 00 00 AH AL 00 SH SL 00 01 01, SH SL bytes in from address AH AL
//   ROM write     FC FD 00 00 AH AL 00 SH SL 00 01 01, SH SL bytes out to address AH AL
//   eject         1B 00 00 00 02 00 00 00 00 00 00 00
// Addresses and sizes are 16-bit, most significant byte first. ROM reads and writes are
// refused outside vendor mode.
#include <cstddef>
#include <cstdint>

namespace platform::kr42 {

inline constexpr std::uint8_t kOpcode = 0xFC;
inline constexpr std::uint8_t kVendorMode = 0xFF;
inline constexpr std::uint8_t kRomRead = 0xFC;
inline constexpr std::uint8_t kRomWrite = 0xFD;
inline constexpr char kVendorKey[] = "RARUDA";  // bytes 2-7 of the vendor-mode block
inline constexpr std::size_t kVendorKeyBytes = sizeof(kVendorKey) - 1;
inline constexpr std::size_t kVendorFlagOffset = 8;

inline constexpr std::uint8_t kStartStopUnit = 0x1B;
inline constexpr std::uint8_t kEjectFlags = 0x02;  // byte 4: load/eject, not start

inline constexpr std::uint32_t kKR42RomBytes = 0x8000;  // MOLA-KR42
inline constexpr std::uint32_t kKR43RomBytes = 0xC000;  // MOLA-KR43, MOLA-KW500
inline constexpr std::uint32_t kRomPieceBytes = 2048;   // one read of a whole-ROM pass

} // namespace platform::kr42
