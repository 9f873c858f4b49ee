#pragma once
// Versions of the card drivers the product works with, and the system's own drivers that do
// their work where the product's are not installed.
#include <optional>
#include <string>

namespace platform {

enum class DriverVersionResult {
    Ok = 0,
    BadPath,      // the path names no driver
    NotPresent,   // no such driver on this machine
    NoInfo,       // the driver carries no version information
    Unreadable,   // the version could not be read as text
};

// The operating system's own driver that does the work of one of the product's driver bundles.
struct SystemDriver {
    std::string name;        // the system's name of it ("usb-storage", "udf"), for log lines
    bool available = false;  // loaded, built into the kernel, or a module the kernel can load

    bool operator==(const SystemDriver&) const = default;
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
    // The system's own driver that stands in for the bundle at bundlePath, when there is one:
    // the bundle's version then means nothing, only whether that driver is available. nullopt
    // when the bundle itself is what counts (version() answers for it).
    virtual std::optional<SystemDriver> systemDriverFor(const std::string& bundlePath) {
        (void)bundlePath;
        return std::nullopt;
    }
};

} // namespace platform
