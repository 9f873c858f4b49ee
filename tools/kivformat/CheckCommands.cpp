// check and repair: a simulated Kiv card of a lab, as card names it (--card, --lab).
//
// check reads the card through the engine's drive controller, opened read-only, and prints the
// card's mount information: the card file system's answer where there is one, else (Linux, the
// simulated machine) the engine's own reading of the volume (KivVolumeStatus), which checks the
// volume's top-level structures. Whatever they answer, the volume is then read the way the
// repair reads it, without writing (RepairerImpl::findDamage): the directory tree, both
// metadata files (the mirror compared with the metadata file), both space bitmaps and the
// recognition sequence; what that finds is printed as "Damage" lines beside the mount status.
// The volume is consistent when its MountStatus is NO_ERROR, nothing but the driver's own
// restriction write-protects it and the repair's reading finds no damage.
//
// repair runs the facade's repair (KivUtility::doRepair) as the product calls it; on a sound
// volume it writes nothing and says there is nothing to repair (exit 0). Otherwise it prints
// every file and folder the repair removed, re-sealed, shortened or mended, by path, and the
// counts.
#include "Commands.h"
#include "FacadeRun.h"
#include "LabCard.h"
#include "RunState.h"
#include "Target.h"

#include "engine/base/ErrorCodes.h"
#include "engine/base/ThrowException.h"
#include "engine/drive/DriveCtrl.h"
#include "engine/format/KivUtility.h"
#include "engine/udf/check/KivVolumeStatus.h"
#include "engine/udf/repair/RepairerImpl.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kivformat {

namespace {

bool soundAndWritable(const kivutill::mountinfo_t& info) {
    return info.MountStatus == platform::MOUNT_STATUS_NO_ERROR &&
           (info.WriteProtectReasonFlags & ~platform::WP_DRIVER_RESTRICTION) == 0;
}

// What check reads of a card.
struct VolumeReading {
    kivutill::mountinfo_t info{};
    std::vector<std::string> damage;       // found by the repair's reading of the volume
    std::optional<std::string> unmendable;  // the repair's failure on it ("code=0x... text")
};

// The card's mount information through a drive controller opened read-only and classified, as
// the engine's repairable test asks it, and the repair's reading of the volume. Raises 0x12009
// when the mount information cannot be had.
VolumeReading readVolume(const std::string& node) {
    // Where no card file system answers, the engine reads the volume itself.
    kivutill::installKivVolumeStatusReader();
    kivutill::DriveCtrl drive(node, false, 0);
    drive.open(false);
    (void)drive.getKind(false);
    VolumeReading r;
    const bool got = drive.getMountInformation(r.info);
    const int error = errno;
    if (!got) {
        drive.close();
        // ENOTTY: the engine's reader of the volume found none to read.
        KIV_THROW(kivutill::KIV_ERR_IOCTL_MOUNTINFO, "ioctl error: KIVFSIOC_GETMOUNTINFO errno=%d%s", error,
                  error == ENOTTY ? " (no Kiv UDF volume on this card)" : "");
    }
    try {
        r.damage = kivutill::RepairerImpl::findDamage(drive, r.info);
    } catch (const kivutill::KivUtilityException& e) {
        char code[32];
        std::snprintf(code, sizeof code, "code=0x%llX ", static_cast<unsigned long long>(e.code()));
        r.unmendable = code + std::string(e.what());
    }
    drive.close();
    return r;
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
        const VolumeReading reading = readVolume(target.place->node);
        const kivutill::mountinfo_t& info = reading.info;

        printWord("MountStatus", info.MountStatus, kivutill::mountStatusName(info.MountStatus));
        printWord("WriteProtectReasonFlags", info.WriteProtectReasonFlags,
                  kivutill::writeProtectNames(info.WriteProtectReasonFlags));
        printWord("Reserved", info.Reserved, "");
        printWord("MountFlags", info.MountFlags, info.MountFlags == 0 ? "main sequence" : "reserve sequence");
        printWord("MasterVDSExtentLength", info.MasterVDSExtentLength, "");
        printWord("MasterVDSExtentLocation", info.MasterVDSExtentLocation, "");

        for (const std::string& d : reading.damage) std::printf("%-24s %s\n", "Damage", d.c_str());

        const bool sound = info.MountStatus == platform::MOUNT_STATUS_NO_ERROR;
        if (soundAndWritable(info) && reading.damage.empty() && !reading.unmendable) {
            std::printf("%s: the volume is consistent\n", target.describe().c_str());
            return 0;
        }
        std::string why;
        const auto add = [&why](const std::string& reason) { why += (why.empty() ? "" : "; ") + reason; };
        if (!sound)
            add("MountStatus is not NO_ERROR");
        else if (!soundAndWritable(info))
            add("it is write protected");
        // (Damage the repair mends on a volume whose status is not sound is in the lines above.)
        if (reading.unmendable)
            add("damage the repair cannot mend: " + *reading.unmendable);
        else if (!reading.damage.empty() && sound)
            add("damage below the mount status, which the repair mends");
        std::printf("%s: the volume is not consistent (%s)\n", target.describe().c_str(), why.c_str());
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
        // The repair consults the progress answer once, before its first write: a Ctrl-C until
        // then cancels it with the card unchanged. Its writes end with the report of 90.
        options.writesDoneAt = 90;
        cancellableUntilWritten();
        kivutill::RepairReport report;
        kivutill::RepairReport decided;
        const int status = runThroughFacade(options, installed.counted(), target.card->spec().image, true,
                                            [&](kivutill::KivUtility& facade) {
                                                try {
                                                    report = facade.doRepair(target.place->node);
                                                } catch (...) {
                                                    decided = facade.repairDecisions();
                                                    throw;
                                                }
                                            });
        if (status != 0) {
            // Stopped during its writes: what it had decided is partly on the card, and the next
            // repair will no longer find the removed ones, so they are named now.
            if (mediumWritten() && !decided.entries.empty()) {
                std::printf("%s: the repair stopped after it began writing; it was mending these:\n",
                            target.describe().c_str());
                for (const kivutill::RepairedEntry& e : decided.entries)
                    std::printf("%s\n", kivutill::describeRepairedEntry(e).c_str());
                std::printf("%s\n", kivutill::describeRepairCounts(decided).c_str());
            }
            return status;
        }
        if (report.nothingToRepair) {
            std::printf("%s: nothing to repair, the volume is sound (nothing was written)\n",
                        target.describe().c_str());
            return status;
        }
        // Every file and folder the repair touched, a line each, then the counts.
        for (const kivutill::RepairedEntry& e : report.entries)
            std::printf("%s\n", kivutill::describeRepairedEntry(e).c_str());
        if (!report.entries.empty()) std::printf("%s\n", kivutill::describeRepairCounts(report).c_str());
        const std::size_t removed = report.removed();
        if (removed > 0)
            std::printf("%s: repaired, %zu %s removed\n", target.describe().c_str(), removed,
                        removed == 1 ? "file" : "files");
        else
            std::printf("%s: repaired, no files removed\n", target.describe().c_str());
        return status;
    });
}

} // namespace kivformat
