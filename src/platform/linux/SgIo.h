#pragma once
// Mapping between the card drivers' pass-through request (scsireq_t) and the Linux SCSI
// generic v3 interface (sg_io_hdr). Pure functions, so the mapping is testable without a
// device; LinuxDeviceNodes issues the SG_IO request itself.
#include "platform/Records.h"

#include <cstddef>
#include <cstdint>
#include <scsi/sg.h>

namespace platform::linuxhost {

// Room for sense data handed to the kernel; scsireq_t::sense has the same size.
inline constexpr std::size_t kSgSenseBytes = sizeof(scsireq_t::sense);
// Sense bytes asked for when the request offers none.
inline constexpr std::uint8_t kSgDefaultSenseLen = 24;
// Time-out used when the request gives 0 seconds.
inline constexpr std::uint32_t kSgDefaultTimeoutMs = 10000;

// Host and driver codes of sg_io_hdr (values of the kernel's SCSI midlayer).
inline constexpr std::uint16_t kHostTimeOut = 0x03;     // DID_TIME_OUT
inline constexpr std::uint16_t kDriverMask = 0x0F;      // driver byte without the suggestion bits
inline constexpr std::uint16_t kDriverTimeout = 0x06;   // DRIVER_TIMEOUT
inline constexpr std::uint16_t kDriverSense = 0x08;     // DRIVER_SENSE: sense data was returned

// Fills hdr for req. sense (kSgSenseBytes) receives the sense data. When data comes from the
// device, the request's data buffer is zeroed first: some bridges report no residue on a
// short read, and the bytes past what was read must not be stale.
// Answers 0, or EINVAL (flags other than none/in/out, CDB length not 1..16) or EFAULT (data
// length without a buffer); hdr is then unusable.
int toSgIo(const scsireq_t& req, std::uint8_t* sense, sg_io_hdr_t& hdr);

// Copies the outcome of a completed SG_IO request into req: data length done, sense, SCSI
// status, transport result and error. A host or driver failure is a transport failure even
// when the SCSI status is GOOD.
void fromSgIo(const sg_io_hdr_t& hdr, const std::uint8_t* sense, scsireq_t& req);

// Marks req as not issued: the SG_IO call itself failed with err.
void failSgIo(scsireq_t& req, int err);

} // namespace platform::linuxhost
