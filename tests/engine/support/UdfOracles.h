#pragma once
// Independent views of a Kiv UDF volume image for the check and repair tests: what udfinfo
// reports, what 7zz lists and extracts, what the engine's own volume check answers, and which
// sectors outside the metadata areas changed between two moments.
#include "engine/support/UdfTreeFixture.h"
#include "platform/Records.h"

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace udftree {

// Runs a shell command; answers its exit status and standard output.
struct CommandResult {
    int status = -1;
    std::string output;
};
CommandResult runCommand(const std::string& command);
std::string shellQuote(const std::string& text);

// udfinfo's "key=value" lines.
struct UdfInfo {
    int status = -1;  // udfinfo's exit status
    std::map<std::string, std::string> fields;
    std::string field(const std::string& key) const;
    std::uint64_t number(const std::string& key) const;  // 0 when absent or not a number
};
UdfInfo runUdfinfo(const std::string& image);

// One item 7zz lists: a directory, or a file and its size.
struct ListedItem {
    bool directory = false;
    std::uint64_t size = 0;
    bool operator==(const ListedItem&) const = default;
};
inline std::ostream& operator<<(std::ostream& os, const ListedItem& i) {
    return i.directory ? os << "dir" : os << i.size << " bytes";
}
// Path ("a/b", as 7zz names it) -> item. Empty, with ok false, when 7zz fails.
struct Listing {
    bool ok = false;
    std::map<std::string, ListedItem> items;
};
Listing listImage(const std::string& image);
// Extracts the image into folder (created; emptied first) and hashes every file: path -> hash.
// None when 7zz fails.
std::optional<std::map<std::string, std::uint64_t>> extractHashes(const std::string& image, const std::string& folder);

// What the tree must give: the listing (files and directories, streams left out) and the
// hashes of the files' contents, in 7zz's path form.
std::map<std::string, ListedItem> expectedListing(const Tree& tree);
std::map<std::string, std::uint64_t> expectedHashes(const Tree& tree);

// The engine's own check of the volume on image (a simulated disk over it). False when the
// check could not run.
bool volumeStatus(const std::string& image, platform::mountinfo_t& info);
// The damage the repair's own reading of the volume on image finds (nothing written), after
// the engine's check of its top-level structures: none when that check cannot run; "code=0x..."
// and the text when the repair could not mend the volume.
std::optional<std::vector<std::string>> repairFindings(const std::string& image);

// ---- sectors outside the metadata areas ---------------------------------------------------------

struct SectorRange {
    std::uint64_t first = 0;
    std::uint64_t count = 0;
};
// Every area a repair may rewrite: system area and zero sector, recognition sequence, anchors,
// both descriptor sequences, the integrity area, the space bitmap, the erase block of the
// metadata entries and the metadata bitmap, both metadata bodies with their extra extents.
std::vector<SectorRange> metadataAreas(const Geometry& g, const MetadataImage& metadata);

// The hash of every sector that is not all zero and lies outside the exclusions.
struct SectorSnapshot {
    std::map<std::uint64_t, std::uint64_t> sectors;
};
SectorSnapshot snapshotSectors(const std::string& image, const std::vector<SectorRange>& exclusions);
// Sectors whose contents differ (a sector missing on one side is all zero there).
std::vector<std::uint64_t> changedSectors(const SectorSnapshot& before, const SectorSnapshot& after);

} // namespace udftree
