// check and repair: a simulated Kiv card of a lab, as card names it (--card, --lab).
//
// check reads the card through the engine's drive controller, opened read-only, and prints the
// card's mount information: the card file system's answer where there is one, else (Linux, the
// simulated machine) the engine's own reading of the volume (KivVolumeStatus), which checks the
// whole Kiv UDF volume. The volume is consistent when its MountStatus is NO_ERROR and nothing
// but the driver's own restriction write-protects it.
//
// repair runs the facade's repair (KivUtility::doRepair) as the product calls it.
#include "Commands.h"
#include "FacadeRun.h"
#include "LabCard.h"
#include "Target.h"

#include "engine/base/ErrorCodes.h"
#include "engine/base/ThrowException.h"
#include "engine/drive/DriveCtrl.h"
#include "engine/format/KivUtility.h"
#include "engine/udf/check/KivVolumeStatus.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <set>
#include <string>

namespace kivformat {

namespace {

// The card's mount information through a drive controller opened read-only and classified, as
// the engine's repairable test asks it. Raises 0x12009 when it cannot be had.
kivutill::mountinfo_t readMountInformation(const std::string& node) {
    // Where no card file system answers, the engine reads the volume itself.
    kivutill::installKivVolumeStatusReader();
    kivutill::DriveCtrl drive(node, false, 0);
    drive.open(false);
    (void)drive.getKind(false);
    kivutill::mountinfo_t info{};
    const bool got = drive.getMountInformation(info);
    const int error = errno;
    drive.close();
    // ENOTTY: the engine's reader of the volume found none to read.
    if (!got)
        KIV_THROW(kivutill::KIV_ERR_IOCTL_MOUNTINFO, "ioctl error: KIVFSIOC_GETMOUNTINFO errno=%d%s", error,
                  error == ENOTTY ? " (no Kiv UDF volume on this card)" : "");
    return info;
}

void printWord(const char* name, std::uint32_t value, const std::string& meaning) {
    std::printf("%-24s 0x%08X%s%s\n", name, static_cast<unsigned>(value), meaning.empty() ? "" : " ",
                meaning.c_str());
}

} // namespace

int runCheck(const Arguments& a) {
    a.allowOnly("check", {"--lab", "--card", "--log"});
    const LabCardOptions where = readLabCardOptions("check", a);
    return inEngineErrorReport([&] {
        const LabCard target = loadLabCard(where);
        InstalledMachine installed(target.lab->machine());
        const kivutill::mountinfo_t info = readMountInformation(target.place->node);

        printWord("MountStatus", info.MountStatus, kivutill::mountStatusName(info.MountStatus));
        printWord("WriteProtectReasonFlags", info.WriteProtectReasonFlags,
                  kivutill::writeProtectNames(info.WriteProtectReasonFlags));
        printWord("Reserved", info.Reserved, "");
        printWord("MountFlags", info.MountFlags, info.MountFlags == 0 ? "main sequence" : "reserve sequence");
        printWord("MasterVDSExtentLength", info.MasterVDSExtentLength, "");
        printWord("MasterVDSExtentLocation", info.MasterVDSExtentLocation, "");

        const bool sound = info.MountStatus == platform::MOUNT_STATUS_NO_ERROR;
        const bool writable = (info.WriteProtectReasonFlags & ~platform::WP_DRIVER_RESTRICTION) == 0;
        if (sound && writable) {
            std::printf("%s: the volume is consistent\n", target.describe().c_str());
            return 0;
        }
        std::printf("%s: the volume is not consistent (%s)\n", target.describe().c_str(),
                    !sound ? "MountStatus is not NO_ERROR" : "it is write protected");
        return kInconsistentExit;
    });
}

int runRepair(const Arguments& a) {
    std::set<std::string> allowed = {"--lab", "--card"};
    allowed.insert(std::begin(kFacadeOptions), std::end(kFacadeOptions));
    a.allowOnly("repair", allowed);
    const LabCardOptions where = readLabCardOptions("repair", a);
    FacadeOptions options = readFacadeOptions(a);
    options.operation = "repair";

    return inEngineErrorReport([&] {
        const LabCard target = loadLabCard(where);
        InstalledMachine installed(target.lab->machine());
        // The repair does not consult the progress answer: it cannot be cancelled.
        const int status = runThroughFacade(options, installed.counted(), target.card->spec().image, false,
                                            [&](kivutill::KivUtility& facade) { facade.doRepair(target.place->node); });
        if (status == 0) std::printf("%s: repaired\n", target.describe().c_str());
        return status;
    });
}

} // namespace kivformat
