#pragma once
// Services of drivers that the product reaches by method calls (the card driver's user
// client, the driver extension, the PCIe card controller, the SMART pass-through driver).
// A service is an opaque handle (0 = none); a connection calls numbered methods with scalars
// or structures. Method results are 0 for success, any other value is the driver's error.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

using ServiceHandle = std::uint64_t;

// Results of service calls other than success.
inline constexpr int kReturnSuccess = 0;
inline constexpr int kReturnError = 0x2bc;
inline constexpr int kReturnNoDevice = 0x2c0;
inline constexpr int kReturnBadArgument = 0x2c2;
inline constexpr int kReturnUnsupported = 0x2c7;
inline constexpr int kReturnNotOpen = 0x2cd;
inline constexpr int kReturnNotPermitted = 0x2e2;

class UserClientConnection {
public:
    virtual ~UserClientConnection() = default;
    virtual int callScalar(std::uint32_t selector, const std::uint64_t* in, std::uint32_t inCount,
                           std::uint64_t* out, std::uint32_t* outCount) = 0;
    // outSize: in, the room at out; out, the bytes written.
    virtual int callStruct(std::uint32_t selector, const void* in, std::size_t inSize, void* out,
                           std::size_t* outSize) = 0;
};

class UserClients {
public:
    virtual ~UserClients() = default;
    // Every service whose class is className or derives from it.
    virtual std::vector<ServiceHandle> services(const std::string& className) = 0;
    virtual std::string className(ServiceHandle service) = 0;
    // Parent in the service plane; 0 for none.
    virtual ServiceHandle parent(ServiceHandle service) = 0;
    virtual std::optional<std::string> stringProperty(ServiceHandle service, const std::string& key) = 0;
    // Opens a connection of the given type; answers kReturnSuccess and sets out, or an error.
    virtual int open(ServiceHandle service, std::uint32_t type, std::unique_ptr<UserClientConnection>& out) = 0;
};

} // namespace platform
