/*
 * Asks the machine's driver registry for a driver's version and maps the outcomes other than
 * success to exception codes, so that a caller can tell a bad path, an absent driver, missing
 * information and unreadable text apart.
 */
#include "engine/device/DriverVersion.h"

#include "engine/base/EngineUtil.h"

#include "platform/Machine.h"

namespace kivutill {

void getDriverVersion(const std::string& bundlePath, std::string& version) {
    // The registry fills this local string, and version is assigned only on Ok, so a throw leaves
    // the caller's text as it was.
    std::string found;
    const platform::DriverVersionResult result = platform::machine().drivers().version(bundlePath, found);
    switch (result) {
    case platform::DriverVersionResult::Ok:
        version = found;
        return;
    case platform::DriverVersionResult::BadPath:
        // The throw is what ends this case and the two after it; they have no break.
        KIV_THROW(KIV_ERR_DRIVER_PATH, "getDriverVersion(CFURLCreateWithFileSystemPath) error: filepath=\"%.512s\"",
                  bundlePath.c_str());
    case platform::DriverVersionResult::NotPresent:
        KIV_THROW(KIV_ERR_DRIVER_BUNDLE, "getDriverVersion(CFBundleCreate) error: filepath=\"%.512s\"",
                  bundlePath.c_str());
    case platform::DriverVersionResult::NoInfo:
        KIV_THROW(KIV_ERR_DRIVER_INFO, "getDriverVersion(CFBundleGetInfoDictionary) error: filepath=\"%.512s\"",
                  bundlePath.c_str());
    case platform::DriverVersionResult::Unreadable:
        break;
    }
    // Unreadable, or an answer this engine does not know.
    KIV_THROW(KIV_ERR_DRIVER_VERSION_TEXT, "getDriverVersion(CFStringGetCStringPtr) error: filepath=\"%.512s\"",
              bundlePath.c_str());
}

} // namespace kivutill
