/*
 * Finds out whether a medium is too small for a layout by constructing the engine's layout objects
 * and seeing whether they throw. refuseBelowMinimum() first tries the real size; on a refusal it
 * tries growing sizes until one is taken, and names that one in its error. The engine's log is
 * silenced throughout, since these trials are expected to fail.
 */
#include "LayoutLimits.h"

#include "Arguments.h"

#include "engine/base/KivUtilityException.h"
#include "engine/base/UtilityLog.h"
#include "engine/exfat/exFatData.h"
#include "engine/fat/KIV_FAT_DATA.h"

#include <string>

namespace kivformat {

namespace {

constexpr std::uint64_t kMiB = 1ull << 20;
// The smallest layouts are a few hundred MiB at most (FAT32 on 4096-byte sectors).
constexpr std::uint64_t kSearchLimit = 4096 * kMiB;

// Whether the layout takes a medium of bytes; its refusals are not logged.
bool takes(Layout layout, std::uint32_t s, std::uint64_t firstLBA, std::uint64_t bytes) {
    // Less than one sector would make bytes / s - 1 wrap around below. Otherwise 1 MiB of 512-byte
    // sectors from LBA 0 gives a last LBA of 2047.
    if (bytes < s) return false;
    const std::uint64_t lastLBA = firstLBA + bytes / s - 1;
    try {
        if (layout == Layout::ExFatDisk) {
            const std::uint32_t unit = kivutill::exFatData::kUnitBytes / s;
            const kivutill::exFatData probe(s, unit, lastLBA / unit, 0, 0, nullptr, lastLBA);
        } else {
            const kivutill::KIV_FAT_DATA probe(
                layout == Layout::Fat32Disk ? kivutill::KIV_FAT_DATA::TARGET_DISK : kivutill::KIV_FAT_DATA::TARGET_VOLUME,
                s, firstLBA, lastLBA, std::string());
        }
        return true;
    } catch (const kivutill::KivUtilityException&) {
        return false;
    }
}

// Installs the discarding sink while it lives.
class QuietLog {
public:
    QuietLog() : m_previous(kivutill::setLogOut(&kivutill::defaultLog)) {}
    // Also runs when refuseBelowMinimum() throws, so the caller's sink comes back on that path
    // too.
    ~QuietLog() { kivutill::setLogOut(m_previous); }
    QuietLog(const QuietLog&) = delete;
    QuietLog& operator=(const QuietLog&) = delete;

private:
    quelnkiv::UtilityLogBase* m_previous;
};

} // namespace

void refuseBelowMinimum(Layout layout, std::uint32_t sectorSize, std::uint64_t firstLBA, std::uint64_t bytes) {
    const QuietLog quiet;
    if (takes(layout, sectorSize, firstLBA, bytes)) return;
    // Steps by whole MiB, so the size named is the first whole MiB taken, not the exact sector
    // limit. If nothing up to 4096 MiB is taken, the loop ends at 4097 MiB.
    std::uint64_t smallest = kMiB;
    while (smallest <= kSearchLimit && !takes(layout, sectorSize, firstLBA, smallest)) smallest += kMiB;
    // If a size no larger than the medium is taken, smallness is not the reason for the refusal;
    // if none was found, there is no limit to name. Both cases return without an error.
    if (smallest <= bytes || smallest > kSearchLimit) return;
    const char* what = layout == Layout::ExFatDisk    ? "an exFAT disk"
                       : layout == Layout::Fat32Disk ? "a FAT32 disk"
                                                     : "a FAT32 volume";
    throw ArgumentError("the medium of " + std::to_string(bytes) + " bytes is smaller than " + what + " of " +
                        std::to_string(sectorSize) + "-byte sectors can be (at least " +
                        std::to_string(smallest / kMiB) + " MiB)");
}

} // namespace kivformat
