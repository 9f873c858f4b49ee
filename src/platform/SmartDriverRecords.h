#pragma once
// The SMART pass-through driver's contract with user space: its service class, the connection
// type and method a caller uses, and the 48-byte record method 0 takes. The driver (src/smartdriver)
// and its callers (the storage disk) share these.
#include <cstddef>
#include <cstdint>

namespace platform {

// The class (and tree name) of the driver's service above a storage disk.
inline constexpr char kSmartDriverServiceClass[] = "com_tavo_memory_apps_GLDSMARTDriver";
inline constexpr std::uint32_t kSmartDriverConnectionType = 0;
// Structure method: one SCSI_COMMAND_PARAMETER in, nothing out.
inline constexpr std::uint32_t kSmartDriverSendCommand = 0;

} // namespace platform

// The record a process hands to the driver's method 0: one SCSI command reading from the device
// into a buffer of that process. 48 bytes, little-endian, naturally aligned; the caller zero-fills
// it before setting the fields.
struct SCSI_COMMAND_PARAMETER {
    std::uint16_t size;            // 48
    std::uint8_t cdbLength;        // 12 or 16
    std::uint8_t reserved3;        // 0
    std::uint8_t one;              // 1
    std::uint8_t reserved5[3];     // 0
    std::uint32_t transferLength;  // bytes: the buffer's size and the count the command reads
    std::uint32_t reserved12;      // 0
    std::uint64_t buffer;          // address of the data buffer in the calling process
    std::uint64_t reserved24;      // 0
    std::uint8_t cdb[16];          // with length 12 only the first 12 bytes are sent
};
static_assert(sizeof(SCSI_COMMAND_PARAMETER) == 48);
static_assert(offsetof(SCSI_COMMAND_PARAMETER, cdbLength) == 2);
static_assert(offsetof(SCSI_COMMAND_PARAMETER, transferLength) == 8);
static_assert(offsetof(SCSI_COMMAND_PARAMETER, buffer) == 16);
static_assert(offsetof(SCSI_COMMAND_PARAMETER, cdb) == 32);
