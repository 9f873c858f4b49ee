#include "platform/linux/LinuxUserClients.h"

namespace platform::linuxhost {

std::vector<ServiceHandle> LinuxUserClients::services(const std::string&) { return {}; }

std::string LinuxUserClients::className(ServiceHandle) { return {}; }

ServiceHandle LinuxUserClients::parent(ServiceHandle) { return 0; }

std::optional<std::string> LinuxUserClients::stringProperty(ServiceHandle, const std::string&) { return std::nullopt; }

int LinuxUserClients::open(ServiceHandle, std::uint32_t, std::unique_ptr<UserClientConnection>& out) {
    out.reset();
    return kReturnNotPermitted;
}

} // namespace platform::linuxhost
