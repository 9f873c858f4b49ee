/*
 * Looks at a UDF volume image from several independent sides so that tests can compare the
 * answers. Shell tools print text that is parsed into maps keyed by field name or path, and the
 * expected maps are built from the in-memory Tree with the same path form, so the two compare
 * directly. The engine's check and the repair's search for damage run against the image mounted as
 * the simulated disk /dev/sdb. At sector level, metadataAreas gives the ranges to leave out,
 * snapshotSectors hashes the rest, and changedSectors compares two snapshots, which should be
 * taken with the same exclusions.
 */
#include "engine/support/UdfOracles.h"

#include "support/ShellCommand.h"

#include "engine/drive/DriveCtrl.h"
#include "engine/base/KivUtilityException.h"
#include "engine/udf/check/KivVolumeStatus.h"
#include "engine/udf/repair/RepairerImpl.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <fstream>
#include <sstream>

namespace udftree {

namespace fs = std::filesystem;

CommandResult runCommand(const std::string& command) {
    const testsupport::ShellResult r = testsupport::runShell(command);
    return CommandResult{r.status, r.output};
}

std::string shellQuote(const std::string& text) { return testsupport::shellQuote(text); }

std::string UdfInfo::field(const std::string& key) const {
    auto it = fields.find(key);
    return it == fields.end() ? std::string() : it->second;
}

std::uint64_t UdfInfo::number(const std::string& key) const {
    const std::string v = field(key);
    // The digits-only test turns away signs, spaces and units, so "12 MB" gives 0 just as a
    // missing key does. A digit string beyond 64 bits passes it and makes stoull throw.
    if (v.empty() || v.find_first_not_of("0123456789") != std::string::npos) return 0;
    return std::stoull(v);
}

UdfInfo runUdfinfo(const std::string& image) {
    const CommandResult r = runCommand("udfinfo " + shellQuote(image) + " 2>/dev/null");
    UdfInfo info;
    info.status = r.status;
    std::istringstream in(r.output);
    std::string line;
    while (std::getline(in, line)) {
        const std::size_t eq = line.find('=');
        // The layout lines ("start=0, blocks=16, type=...") repeat; the first of a key stays.
        if (eq != std::string::npos && line.find(',') == std::string::npos)
            info.fields.emplace(line.substr(0, eq), line.substr(eq + 1));
    }
    return info;
}

Listing listImage(const std::string& image) {
    const CommandResult r = runCommand("7zz l -slt -ba " + shellQuote(image) + " 2>&1");
    Listing out;
    if (r.status != 0) return out;
    out.ok = true;
    std::istringstream in(r.output);
    std::string line, path;
    ListedItem item;
    bool have = false;
    // Stores the item collected so far. An item is complete only when the next Path line or the
    // end of the output arrives, because its Folder and Size lines follow its Path line.
    auto finish = [&] {
        if (have && !path.empty()) out.items[path] = item;
        have = false;
        path.clear();
        item = ListedItem{};
    };
    while (std::getline(in, line)) {
        if (line.rfind("Path = ", 0) == 0) {
            finish();
            path = line.substr(7);
            have = true;
        } else if (line.rfind("Folder = ", 0) == 0) {
            item.directory = line.substr(9) == "+";
        } else if (line.rfind("Size = ", 0) == 0 && line.size() > 7) {
            // "Size = " is 7 characters, so a line with an empty value does not get here; stoull
            // would throw on it.
            item.size = std::stoull(line.substr(7));
        }
    }
    finish();
    // Directories count as size 0 whatever 7zz printed, to match what expectedListing records for
    // them.
    for (auto& [p, i] : out.items)
        if (i.directory) i.size = 0;
    return out;
}

std::optional<std::map<std::string, std::uint64_t>> extractHashes(const std::string& image, const std::string& folder) {
    std::error_code ec;
    // Files left in the folder by an earlier extraction would otherwise be hashed as if they came
    // from this image.
    fs::remove_all(folder, ec);
    fs::create_directories(folder);
    const CommandResult r = runCommand("7zz x -y -bd -o" + shellQuote(folder) + " " + shellQuote(image) + " 2>&1");
    if (r.status != 0) return std::nullopt;
    std::map<std::string, std::uint64_t> out;
    std::vector<char> buffer(1 << 20);
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(folder)) {
        if (!e.is_regular_file()) continue;
        std::ifstream in(e.path(), std::ios::binary);
        // Hashing nothing yields the start value, so folding in chunk after chunk gives the same
        // result as contentHash gets from the whole contents at once.
        std::uint64_t h = hashBytes(nullptr, 0);
        // The last read comes up short and ends the loop; gcount() is what it did get. For an
        // empty file that is 0, which leaves h unchanged.
        while (in) {
            in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
            h = hashBytes(reinterpret_cast<const std::uint8_t*>(buffer.data()), static_cast<std::size_t>(in.gcount()), h);
        }
        // Relative, with forward slashes on every platform: the same form as the paths walk
        // builds.
        out[fs::relative(e.path(), folder).generic_string()] = h;
    }
    fs::remove_all(folder, ec);
    return out;
}

namespace {
// Visits a directory before its children and joins names with '/', with no leading slash. Only
// children are followed, so named streams are not visited.
template <typename F>
void walk(const std::vector<Node>& nodes, const std::string& prefix, F&& visit) {
    for (const Node& n : nodes) {
        const std::string path = prefix.empty() ? n.name : prefix + "/" + n.name;
        visit(n, path);
        if (n.isDir()) walk(n.children, path, visit);
    }
}
} // namespace

std::map<std::string, ListedItem> expectedListing(const Tree& tree) {
    std::map<std::string, ListedItem> out;
    walk(tree.root.children, "", [&](const Node& n, const std::string& path) {
        out[path] = ListedItem{n.isDir(), n.isDir() ? 0 : n.byteSize()};
    });
    return out;
}

std::map<std::string, std::uint64_t> expectedHashes(const Tree& tree) {
    std::map<std::string, std::uint64_t> out;
    walk(tree.root.children, "", [&](const Node& n, const std::string& path) {
        if (!n.isDir()) out[path] = contentHash(n);
    });
    return out;
}

bool volumeStatus(const std::string& image, platform::mountinfo_t& info) {
    // Declared before the drive so that the simulated disk outlives the drive opened on it.
    ImageMachine machine(image);
    kivutill::DriveCtrl drive("/dev/sdb", false, 0);
    drive.open(false);
    const bool ok = kivutill::checkKivVolumeStatus(drive, info);
    drive.close();
    return ok;
}

std::optional<std::vector<std::string>> repairFindings(const std::string& image) {
    ImageMachine machine(image);
    kivutill::installKivVolumeStatusReader();
    kivutill::DriveCtrl drive("/dev/sdb", false, 0);
    drive.open(false);
    platform::mountinfo_t info{};
    std::optional<std::vector<std::string>> found;
    if (drive.getMountInformation(info)) {
        try {
            found = kivutill::RepairerImpl::findDamage(drive, info);
        } catch (const kivutill::KivUtilityException& e) {
            char code[32];
            std::snprintf(code, sizeof code, "code=0x%llX ", static_cast<unsigned long long>(e.code()));
            // An exception becomes a single finding, so a caller can tell a volume that could not
            // be mended from a check that could not run. Code 0x12 gives "code=0x12 " followed by
            // the text.
            found = std::vector<std::string>{code + std::string(e.what())};
        }
    }
    drive.close();
    return found;
}

std::vector<SectorRange> metadataAreas(const Geometry& g, const MetadataImage& metadata) {
    const Areas a = areasOf(g);
    std::vector<SectorRange> out = {
        {0, 16},                                    // system area
        {a.vrs, 4},                                 // recognition sequence
        {a.anchors[0], 1},
        {a.mvds, a.vdsSectors},
        {a.lvid, a.lvidSectors},
        {511, 1},                                   // where a foreign integrity descriptor is saved
        {a.usb, a.mffe - a.usb},                    // space bitmap, to the metadata entries
        {a.mffe, a.eraseBlock},                     // metadata entries and the metadata bitmap
        {a.mirrorFE, 1},
        {a.anchors[1], 1},
        {a.rvds, a.vdsSectors},
        {a.anchors[2], 1},
    };
    // Extents count blocks from the partition start and lengths in bytes, while the ranges here
    // are absolute sectors; a length of one block and one byte takes two sectors.
    for (const std::vector<Extent>* list : {&metadata.mainExtents, &metadata.mirrorExtents})
        for (const Extent& e : *list) out.push_back({std::uint64_t{a.partitionStart} + e.block, (e.length + kBlock - 1) / kBlock});
    return out;
}

SectorSnapshot snapshotSectors(const std::string& image, const std::vector<SectorRange>& exclusions) {
    std::vector<SectorRange> sorted = exclusions;
    std::sort(sorted.begin(), sorted.end(), [](const SectorRange& x, const SectorRange& y) { return x.first < y.first; });
    std::vector<SectorRange> ex;  // merged, so that one range at most holds a sector
    for (const SectorRange& r : sorted) {
        // Touching ranges merge too: {0,16} and {16,4} become {0,20}. The max keeps a range inside
        // the previous one from shortening it: {110,5} after {100,50} leaves 50.
        if (!ex.empty() && r.first <= ex.back().first + ex.back().count)
            ex.back().count = std::max(ex.back().count, r.first + r.count - ex.back().first);
        else
            ex.push_back(r);
    }
    auto excluded = [&](std::uint64_t s) {
        // Finds the first range that begins after s, so only the one before it can hold s. With
        // {0,20} and {256,1}, sector 19 is excluded and sector 20 is not.
        auto it = std::upper_bound(ex.begin(), ex.end(), s, [](std::uint64_t v, const SectorRange& r) { return v < r.first; });
        return it != ex.begin() && s < std::prev(it)->first + std::prev(it)->count;
    };
    SectorSnapshot snap;
    const int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return snap;
    const off_t end = ::lseek(fd, 0, SEEK_END);
    std::vector<std::uint8_t> buffer(1 << 20);
    off_t pos = 0;
    while (pos < end) {
        // Skips the holes of a sparse image. The call fails when no data follows pos, which ends
        // the walk.
        const off_t data = ::lseek(fd, pos, SEEK_DATA);
        if (data < 0) break;
        off_t hole = ::lseek(fd, data, SEEK_HOLE);
        if (hole < 0) hole = end;
        // Data may begin inside a sector, so the start is rounded down to a sector boundary.
        for (off_t at = data / kBlock * kBlock; at < hole;) {
            const std::size_t want = static_cast<std::size_t>(std::min<off_t>(static_cast<off_t>(buffer.size()), hole - at));
            const ssize_t n = ::pread(fd, buffer.data(), want, at);
            if (n <= 0) break;
            for (ssize_t off = 0; off + static_cast<ssize_t>(kBlock) <= n; off += kBlock) {
                const std::uint8_t* p = buffer.data() + off;
                // Leaving out zero sectors makes a hole and written zeros look the same, so
                // allocating a block without changing its contents is no difference.
                if (std::all_of(p, p + kBlock, [](std::uint8_t b) { return b == 0; })) continue;
                const std::uint64_t sector = static_cast<std::uint64_t>(at + off) / kBlock;
                if (!excluded(sector)) snap.sectors[sector] = hashBytes(p, kBlock);
            }
            at += n;
        }
        pos = hole;
    }
    ::close(fd);
    return snap;
}

std::vector<std::uint64_t> changedSectors(const SectorSnapshot& before, const SectorSnapshot& after) {
    std::vector<std::uint64_t> out;
    // This pass finds sectors that changed or became zero, the next one those that were zero
    // before. No sector can be in both, so the result has no duplicates.
    for (const auto& [s, h] : before.sectors) {
        auto it = after.sectors.find(s);
        if (it == after.sectors.end() || it->second != h) out.push_back(s);
    }
    for (const auto& [s, h] : after.sectors)
        if (before.sectors.count(s) == 0) out.push_back(s);
    std::sort(out.begin(), out.end());
    return out;
}

} // namespace udftree
