#pragma once
// Versions of the card drivers the product works with.
#include <string>

namespace platform {

enum class DriverVersionResult {
    Ok = 0,
    BadPath,      // the path names no driver
    NotPresent,   // no such driver on this machine
    NoInfo,       // the driver carries no version information
    Unreadable,   // the version could not be read as text
};

class Drivers {
public:
    virtual ~Drivers() = default;
    // Version text of the driver named by bundlePath (for example
    // "/System/Library/Extensions/Kiv Memory Card.kext"); empty when it has none.
    virtual DriverVersionResult version(const std::string& bundlePath, std::string& version) = 0;
    // Whether the kernel has the file system of the product's volume kind type ("kivudf")
    // registered, so that volumes of that kind can be mounted now.
    virtual bool fileSystemRegistered(const std::string& type) = 0;
};

} // namespace platform
