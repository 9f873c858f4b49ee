#pragma once
// User clients on Linux: the card drivers that serve them do not exist here, so there are
// no services and every open is refused.
#include "platform/UserClients.h"

namespace platform::linuxhost {

class LinuxUserClients final : public UserClients {
public:
    std::vector<ServiceHandle> services(const std::string& className) override;
    std::string className(ServiceHandle service) override;
    ServiceHandle parent(ServiceHandle service) override;
    std::optional<std::string> stringProperty(ServiceHandle service, const std::string& key) override;
    // Always kReturnNotPermitted.
    int open(ServiceHandle service, std::uint32_t type, std::unique_ptr<UserClientConnection>& out) override;
};

} // namespace platform::linuxhost
