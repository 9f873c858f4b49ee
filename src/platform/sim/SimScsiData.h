#pragma once
// Standard SCSI data the simulated devices answer with (T10 SPC-3, SBC-2): fixed-format sense
// data, standard INQUIRY data and READ CAPACITY(10) data. Every emulated device builds these
// records here, so that a disk, a card and a reader answer in the same layout.
#include "platform/Records.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform::sim {

// Fixed-format sense data (SPC-3 4.5.3): response code 0x70 (current error), the sense key,
// additional length 10, the additional sense code and its qualifier; 18 bytes.
inline constexpr std::size_t kSimFixedSenseBytes = 18;
std::array<std::uint8_t, kSimFixedSenseBytes> simFixedSense(std::uint8_t key, std::uint8_t asc, std::uint8_t ascq);

// Puts fixed-format sense data into a request: as many of its bytes as the request offers
// (senselen, bounded by the 48 bytes of the sense buffer), the rest of the buffer zero, and
// senselen_used the count copied. Status and transport result are the caller's.
void simSetSense(scsireq_t& req, std::uint8_t key, std::uint8_t asc, std::uint8_t ascq);

// Standard INQUIRY data of `length` bytes (at least 36): a direct-access device, version 5
// (SPC-3), response data format 2, additional length length - 5, and the vendor (8 bytes),
// product (16) and revision (4) blank-padded at 8, 16 and 32. Longer texts are cut.
std::vector<std::uint8_t> simInquiryData(std::size_t length, const std::string& vendor, const std::string& product,
                                         const std::string& revision);

// READ CAPACITY(10) data (SBC-2 5.10.2): the address of the last block (0xFFFFFFFF when it
// does not fit in 32 bits; 0 for an empty medium) and the block length, both big-endian.
std::array<std::uint8_t, 8> simReadCapacity10Data(std::uint64_t blocks, std::uint32_t blockBytes);

// Writes text into width bytes, blank-padded, cut when longer.
void simPutPadded(std::uint8_t* p, std::size_t width, const std::string& text);

} // namespace platform::sim
