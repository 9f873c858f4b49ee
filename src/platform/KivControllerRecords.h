#pragma once
// The PCIe card controller driver's contract: its service, the selectors of its user client
// and the 48-byte command block of selector 4.
#include <cstddef>
#include <cstdint>

namespace platform {

inline constexpr char kKivControllerServiceClass[] = "com_tavo_pci_WqController";

inline constexpr std::uint32_t kKivControllerConnectionType = 0;
// Scalar methods without arguments, and the structure method that sends one command.
inline constexpr std::uint32_t kKivControllerUserClientOpen = 0;
inline constexpr std::uint32_t kKivControllerUserClientClose = 1;
inline constexpr std::uint32_t kKivControllerUserClientSendCommand = 4;  // kiv_controller_command_t in, nothing out

inline constexpr std::uint8_t kKivControllerDirectionIn = 1;    // data from the card into `buffer`
inline constexpr std::uint8_t kKivControllerDirectionNone = 2;

// One command, 48 bytes, little-endian. The reply data are written to `buffer`, an address
// in the calling process with room for transferLength bytes.
struct kiv_controller_command_t {
    std::uint16_t size;            // 48
    std::uint8_t cdbLength;        // 12, or 16 for MODE SENSE
    std::uint8_t reserved0;
    std::uint8_t direction;        // kKivControllerDirectionIn / kKivControllerDirectionNone
    std::uint8_t reserved1[3];
    std::uint32_t transferLength;  // bytes
    std::uint32_t reserved2;
    std::uint64_t buffer;          // 0 when nothing moves
    std::uint64_t reserved3;
    std::uint8_t cdb[16];          // zero-padded
};
static_assert(sizeof(kiv_controller_command_t) == 48);
static_assert(offsetof(kiv_controller_command_t, cdbLength) == 2);
static_assert(offsetof(kiv_controller_command_t, direction) == 4);
static_assert(offsetof(kiv_controller_command_t, transferLength) == 8);
static_assert(offsetof(kiv_controller_command_t, buffer) == 16);
static_assert(offsetof(kiv_controller_command_t, cdb) == 32);

} // namespace platform
