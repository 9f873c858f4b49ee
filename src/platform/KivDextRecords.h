#pragma once
// The card driver extension's contract: the service it publishes, its methods, and the
// byte layouts of its SCSI request and reply. The engine's client and the simulated driver
// extension are both written against this file.
#include <cstddef>
#include <cstdint>

namespace platform {

// Class of the service the driver extension publishes for each card it serves. The service
// also conforms to "IOUserBlockStorageDevice" and carries the card disk's "BSD Name".
inline constexpr char kDextServiceClass[] = "kivDKStorage";
inline constexpr char kDextServiceSuperclass[] = "IOUserBlockStorageDevice";

// Connection type to open, and the structure methods of a connection.
inline constexpr std::uint32_t kDextConnectionType = 0;
inline constexpr std::uint32_t kDextMethodScsi = 2;       // KivDextRequest in; header + data out
inline constexpr std::uint32_t kDextMethodMountInfo = 4;  // no input; mountinfo_t (24 bytes) out

// Data direction of a request.
inline constexpr std::uint32_t kDextDirectionIn = 1;    // data from the card follow the header
inline constexpr std::uint32_t kDextDirectionNone = 2;  // header only

// One SCSI command (method 2 input), 32 bytes, little-endian.
struct KivDextRequest {
    std::uint32_t direction;    // kDextDirectionIn / kDextDirectionNone
    std::uint32_t flags;        // always 0
    std::uint8_t cdb[16];       // command descriptor block; bytes past cdbLength are 0
    std::uint8_t cdbLength;     // 1..16
    std::uint8_t reserved[3];   // 0
    std::uint32_t dataLength;   // bytes of data in (direction 1)
};
static_assert(sizeof(KivDextRequest) == 32);
static_assert(offsetof(KivDextRequest, flags) == 4);
static_assert(offsetof(KivDextRequest, cdb) == 8);
static_assert(offsetof(KivDextRequest, cdbLength) == 24);
static_assert(offsetof(KivDextRequest, dataLength) == 28);

// The reply (method 2 output): a 60-byte header, followed for direction 1 by dataLength
// bytes of data. The caller offers dextReplySize() bytes; less room is refused with
// kReturnBadArgument. A command that reached the card answers kReturnSuccess whatever its
// SCSI status; the status is in the header. A transport failure fails the call itself.
inline constexpr std::size_t kDextReplyHeaderSize = 60;
inline constexpr std::size_t kDextReplyDataOffset = kDextReplyHeaderSize;

inline constexpr std::size_t dextReplySize(std::uint32_t direction, std::uint32_t dataLength) {
    return direction == kDextDirectionIn ? kDextReplyHeaderSize + dataLength : kDextReplyHeaderSize;
}

// Header fields. Clients rely on the status byte only; the others are what the simulated
// driver extension also reports, for diagnosis.
inline constexpr std::size_t kDextReplyStatusOffset = 2;       // u8 SCSI status; 0 = success
inline constexpr std::size_t kDextReplySenseLengthOffset = 3;  // u8 sense bytes at kDextReplySenseOffset
inline constexpr std::size_t kDextReplyMovedOffset = 4;        // u32 LE data bytes moved
inline constexpr std::size_t kDextReplySenseOffset = 8;        // up to 48 bytes of sense data

// The driver extension delivers mode page 0x20 with two more bytes after the page code and
// page length, at offsets 10-11 of the returned mode data: every field from offset 10 on
// lies 2 bytes further than over the device node.
inline constexpr std::size_t kDextPage20InsertOffset = 10;
inline constexpr std::size_t kDextPage20InsertLength = 2;

} // namespace platform
