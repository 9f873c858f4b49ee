// disk: formats a whole disk as FAT32 or exFAT through KivUtility::doFormatDisk, as the
// storage objects call it (a sector size and the last address given): the whole disk flow
// with its unmount, optional zero-fill, writing, partition-table re-read and mount.
#include "Commands.h"
#include "FacadeRun.h"
#include "LayoutLimits.h"
#include "Target.h"
#include "TargetGuard.h"

#include "engine/format/KivUtility.h"
#include "engine/base/TextConversion.h"
#include "engine/base/UTF16StringInformation.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <set>
#include <string>

namespace kivformat {

// Options are read and checked first, so a usage mistake ends the command before the target is
// looked at. The rest runs inside inEngineErrorReport, which turns engine failures into exit 1 but
// lets ArgumentError pass to the caller. There the size is settled first, because the minimum
// check, lastLBA and Target all depend on it.
int runDisk(const Arguments& a) {
    std::set<std::string> allowed = {"--fs",          "--zero-fill", "--label", "--size",
                                     "--sector-size", "--backend",   "--force"};
    allowed.insert(std::begin(kFacadeOptions), std::end(kFacadeOptions));
    a.allowOnly("disk", allowed);
    // positional[0] is the command word itself, so exactly one more word, the target, is expected.
    if (a.positional.size() != 2)
        throw UsageError(a.positional.size() == 1 ? "no target given" : "too many arguments");
    const std::string target = a.positional[1];
    if (target.empty()) throw UsageError("the target is empty");
    const auto fs = a.value("--fs");
    if (!fs) throw UsageError("disk: --fs fat32 or --fs exfat is needed");
    if (*fs != "fat32" && *fs != "exfat") throw UsageError("--fs: \"" + *fs + "\" is neither fat32 nor exfat");
    const bool exfat = *fs == "exfat";
    const std::string backend = readBackend(a);
    const auto size = a.count("--size", true);
    if (size && *size == 0) throw UsageError("--size: the size is 0");
    // Suffixes are off here, so "4096" is read but "4K" is refused; without the option the size is
    // 512.
    const std::uint32_t sectorSize = checkedSectorSize(a.count("--sector-size", false).value_or(512));
    const bool zeroFill = a.flag("--zero-fill");
    const auto label = a.value("--label");
    const FacadeOptions options = readFacadeOptions(a);

    return inEngineErrorReport([&] {
        guardTarget(backend, target, a.flag("--force"), sectorSize);
        // The disk's size: --size, else the image's or the device's own.
        std::uint64_t bytes = 0;
        // An explicit --size wins even for a real device; it is compared with the device's own
        // size once Target exists.
        if (size) {
            bytes = *size;
        } else if (backend == "linux") {
            bytes = Target::linuxDeviceBytes(target);
        } else if (const auto existing = imageSize(target)) {
            bytes = *existing;
        } else {
            throw ArgumentError("--size is needed to make the image " + target);
        }
        // Also keeps the subtraction below from wrapping: lastLBA is at least 1.
        if (bytes < 2ull * sectorSize) throw ArgumentError("the disk is smaller than two sectors");
        refuseBelowMinimum(exfat ? Layout::ExFatDisk : Layout::Fat32Disk, sectorSize, 0, bytes);
        // The division drops a trailing partial sector: 1048000 bytes at 512 give 2046 sectors, so
        // lastLBA is 2045.
        const std::uint64_t lastLBA = bytes / sectorSize - 1;

        // The exFAT label in UTF-16 (a label the engine refuses is its error, not ours).
        std::u16string units;
        // text only points into units, so both are declared outside the if and must outlive the
        // facade call; resizing units after text.text is set could leave that pointer dangling.
        kivutill::UTF16StringInformation text;
        if (exfat && label) {
            const std::string bytes16 = kivutill::convertText(*label, "UTF-16LE");
            units.resize(bytes16.size() / 2);
            std::memcpy(units.data(), bytes16.data(), units.size() * 2);
            text.text = units.data();
            // Counts UTF-16 units, not characters as seen: "DISK" gives 4 units and 8 bytes, while
            // a character outside the basic plane counts as two.
            text.characterLength = static_cast<std::uint32_t>(units.size());
            text.byteLength = static_cast<std::uint32_t>(units.size() * 2);
        }

        Target disk(backend, target, bytes, sectorSize);
        // Only a --size that is too large is refused; a smaller one passes, and lastLBA then
        // follows it instead of the device's end.
        if (bytes > disk.bytes())
            throw ArgumentError("--size: the device holds " + std::to_string(disk.bytes()) + " bytes, fewer than " +
                                std::to_string(bytes));
        // A missing label is passed as a null pointer for exFAT but as an empty string for FAT32.
        const int status = runThroughFacade(options, disk.counted(), target, true, [&](kivutill::KivUtility& facade) {
            if (exfat)
                facade.doFormatDisk(disk.node(), zeroFill, label ? &text : nullptr, kivutill::FS_EXFAT, sectorSize,
                                    lastLBA);
            else
                facade.doFormatDisk(disk.node(), zeroFill, label ? label->c_str() : "", kivutill::FS_FAT32, sectorSize,
                                    lastLBA);
        });
        const std::string named =
            backend == "sim" ? "disk image " + target + " (as the simulated disk " + disk.node() + ")" : "disk " + target;
        if (status == 0)
            std::printf("%s: %s, %" PRIu64 " sectors of %u bytes%s\n", named.c_str(), exfat ? "exFAT" : "FAT32",
                        lastLBA + 1, sectorSize, zeroFill ? ", zero-filled" : "");
        return status;
    });
}

} // namespace kivformat
