#pragma once
// What a repair did to the files and folders of a card: every one it removed, re-sealed,
// shortened or otherwise mended, named by its path, so that the caller can tell the user what
// was kept and what was lost. The check that writes nothing (Command::checkRepair) names the
// same entries as the damage it found.
#include <cstddef>
#include <string>
#include <vector>

namespace kivutill {

struct RepairedEntry {
    enum class Action {
        Removed,   // no longer in the tree: its blocks are free again
        Resealed,  // kept: only its descriptor's tag checksum or CRC was wrong
        Shortened, // kept, but a damaged part of its directory's stream was dropped
        Mended,    // kept: a recorded field (link count, lengths) corrected
    };
    Action action = Action::Removed;
    bool directory = false;
    // "/MANY/clip_0150.bin"; a named stream "/a/b:s", a stream directory "/a/b:". An entry whose
    // identifier could not be read is named by its directory and the identifier's byte offset:
    // "/MANY/<identifier at 0x1A40>".
    std::string path;
    std::string reason;  // why, in a few words
};

struct RepairReport {
    // In the order the walk met them.
    std::vector<RepairedEntry> entries;
    // Nothing was found to mend and nothing was written.
    bool nothingToRepair = false;

    std::size_t count(RepairedEntry::Action action) const {
        std::size_t n = 0;
        for (const RepairedEntry& e : entries)
            if (e.action == action)
                ++n;
        return n;
    }
    std::size_t removed() const { return count(RepairedEntry::Action::Removed); }
};

// "removed /MANY/clip_0150.bin (entry refused: ...)": one line for the log and the tools.
std::string describeRepairedEntry(const RepairedEntry& entry);
// The counts at the end of the list: "3 removed, 1 re-sealed, 0 shortened, 2 mended".
std::string describeRepairCounts(const RepairReport& report);

} // namespace kivutill
