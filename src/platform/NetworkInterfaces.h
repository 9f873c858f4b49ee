#pragma once
// The machine's network interfaces, as far as the product needs them: a hardware address that
// makes identifiers unique to the machine.
#include <array>
#include <cstdint>
#include <optional>

namespace platform {

using MacAddress = std::array<std::uint8_t, 6>;

class NetworkInterfaces {
public:
    virtual ~NetworkInterfaces() = default;
    // The address of the first interface by name that is no loopback and whose address is not
    // all zeros; nullopt when there is none.
    virtual std::optional<MacAddress> firstMacAddress() = 0;
};

} // namespace platform
