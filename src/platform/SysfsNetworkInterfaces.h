#pragma once
// NetworkInterfaces read from sysfs: one folder per interface below class/net, with its link
// type ("type") and hardware address ("address"). The Linux machine reads its sysfs root; the
// simulated machine has no network of its own and reports the host's.
#include "platform/NetworkInterfaces.h"

#include <string>

namespace platform {

class SysfsNetworkInterfaces final : public NetworkInterfaces {
public:
    // classNet: the sysfs class/net folder ("/sys/class/net").
    explicit SysfsNetworkInterfaces(std::string classNet) : m_classNet(std::move(classNet)) {}

    std::optional<MacAddress> firstMacAddress() override;

private:
    std::string m_classNet;
};

} // namespace platform
