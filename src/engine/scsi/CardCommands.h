#pragma once
// The card command set, each command built once over a CardTransport: the same function
// serves the device node and the driver extension, the transport's CardCommandForms supply
// what differs. Each answers the transport's result (the SCSI status, 0 = good, over the
// device node; kDext* through the driver extension). Lengths: in, the caller's buffer; out,
// the bytes handed back, unless said otherwise.
#include "engine/scsi/CardTransport.h"

#include <cstdint>

namespace kivutill::cardcmd {

// Most bytes one READ(10) or WRITE(10) moves.
inline constexpr std::uint32_t kTransferChunkBytes = 32768;

// INQUIRY, standard data: asks for `length` bytes (the whole 36 where the transport moves
// whole answers).
int inquiry(CardTransport& transport, std::uint8_t* data, std::uint8_t& length, SF_SENSE_DATA* sense);
// READ CAPACITY(10).
int readCapacity10(CardTransport& transport, std::uint8_t* data, std::uint16_t& length, SF_SENSE_DATA* sense);
// MODE SENSE(10) of `page` with allocation length `length`. In the DK shape the caller's
// buffer is cleared first, page 0x20 comes back in the device node's offsets and length is
// left as given.
int modeSense10(CardTransport& transport, std::uint8_t* data, std::uint16_t& length, std::uint8_t page,
                SF_SENSE_DATA* sense);
// TEST UNIT READY (in the driver extension's form with a data-in reply that is dropped).
int testUnitReady(CardTransport& transport, SF_SENSE_DATA* sense);
// Chunked transfers: each chunk of kTransferChunkBytes / sectorSize sectors (at least one) is
// one command; the first failing chunk ends the transfer and its result is the answer. Count
// 0 sends nothing. -1 without sending when the range does not fit the command's 32-bit block
// address, the sector size is 0 or there is no buffer. bytesDone: the bytes moved.
int read10(CardTransport& transport, std::uint32_t sectorSize, std::uint32_t start, std::uint16_t count,
           void* buffer, std::uint32_t& bytesDone, SF_SENSE_DATA* sense);
int write10(CardTransport& transport, std::uint32_t sectorSize, std::uint32_t start, std::uint16_t count,
            const void* buffer, SF_SENSE_DATA* sense);
// The card vendor set (0xFB): BLANK (physical format), GET PROGRESS (advances it) and READ
// RESPONSE REGISTER (its progress and media state; one 2048-byte page).
int blank(CardTransport& transport, SF_SENSE_DATA* sense);
int getProgress(CardTransport& transport, SF_SENSE_DATA* sense);
int readResponseRegister(CardTransport& transport, std::uint8_t* data, std::uint16_t& length, SF_SENSE_DATA* sense);

} // namespace kivutill::cardcmd
