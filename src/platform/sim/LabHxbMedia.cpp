/*
 * Lays out a blank FAT16 volume inside an existing disk image, and keeps a medium's state in a
 * JSON file. The partition computed from an image's size stays within the lengths the FAT16
 * geometry search can serve, and the disk writer turns such a partition into a partition table,
 * boot sector, two FATs and a root folder. The state half is independent of this: a store binds
 * one path to a reader and a writer, which share one table of names and one field lookup, so both
 * agree on the file's keys.
 */
#include "platform/sim/LabHxbMedia.h"

#include "platform/ByteOrder.h"
#include "platform/sim/LabImageWrites.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace platform::sim {

namespace {

constexpr std::uint64_t kSector = 512;
constexpr std::uint64_t kPartitionStart = 2048;          // sectors: 1 MiB
constexpr std::uint64_t kMinPartitionSectors = 8192;     // 4 MiB: a FAT16 volume's clusters fit
constexpr std::uint64_t kMaxPartitionSectors = 4000000;  // FAT16 with 32 KiB clusters
constexpr std::uint32_t kRootEntries = 512;
// A folder entry takes 32 bytes, so 512 entries fill 16384 bytes, or 32 sectors.
constexpr std::uint32_t kRootSectors = kRootEntries * 32 / kSector;

// Sectors per cluster, and the length of one FAT copy; the volume holds two copies.
struct FatGeometry {
    std::uint32_t clusterSectors = 0;
    std::uint32_t fatSectors = 0;
};

// The smallest cluster that keeps the cluster count within FAT16's range.
FatGeometry fat16Geometry(std::uint64_t sectors) {
    for (std::uint32_t spc = 1; spc <= 64; spc *= 2) {
        // Two bytes per cluster, plus two reserved entries, rounded up to whole sectors. Counting
        // the volume's sectors as if all were data makes the FAT slightly too long at worst, never
        // too short.
        const std::uint64_t fat = ((sectors / spc + 2) * 2 + kSector - 1) / kSector;
        const std::uint64_t clusters = (sectors - 1 - 2 * fat - kRootSectors) / spc;
        // For 100000 sectors, one sector per cluster gives 99185 clusters, too many; two give a
        // FAT of 196 sectors and 49787 clusters, so {2, 196} is returned.
        if (clusters >= 4085 && clusters <= 65524) return {spc, static_cast<std::uint32_t>(fat)};
    }
    throw std::invalid_argument("no FAT16 layout for " + std::to_string(sectors) + " sectors");
}

// The order must match the pointers in words(): index i names the same field in both, and the
// loops over them run to 6.
const char* const kWordNames[] = {"reliabilityMode", "accessLockMode", "accessLockState",
                                  "passwordExpiration", "lifeStatus", "mediaActivityRatio"};

// Returns a pointer into s, valid as long as s is; i must be below 6, as nothing checks it.
std::uint32_t* words(HxbMediumState& s, std::size_t i) {
    std::uint32_t* w[] = {&s.reliabilityMode,    &s.accessLockMode, &s.accessLockState,
                          &s.passwordExpiration, &s.lifeStatus,     &s.mediaActivityRatio};
    return w[i];
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string hex(const std::array<std::uint8_t, 16>& b) {
    std::string out;
    char d[3];
    for (std::uint8_t c : b) {
        std::snprintf(d, sizeof d, "%02x", c);
        out += d;
    }
    return out;
}

// Takes the state by value because words() needs a state it may change. The text goes to a
// temporary file in the same folder and is then renamed over path, so a reader finds the old file
// or the new one, not a half-written one. Failures are not reported to the caller.
void writeStateFile(const std::string& path, HxbMediumState s) {
    nlohmann::json j = nlohmann::json::object();
    for (std::size_t i = 0; i < 6; ++i) j[kWordNames[i]] = *words(s, i);
    j["password"] = hex(s.password);
    j["wrongPasswordTries"] = s.wrongPasswordTries;
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    // The process id keeps two processes saving the same state from sharing a temporary file.
    const std::string tmp = path + ".tmp" + std::to_string(::getpid());
    {
        std::ofstream out(tmp, std::ios::trunc);
        out << j.dump(2) << '\n';
        if (!out) return;  // the state stays in memory; the next change tries again
    }
    // The block above has closed the stream by now, so its buffered text is written out before the
    // file takes its final name.
    if (std::rename(tmp.c_str(), path.c_str()) != 0) std::remove(tmp.c_str());
}

} // namespace

// Needs 2048 + 8192 = 10240 sectors, exactly 5 MiB. A trailing part of a sector is dropped, and
// space beyond 4000000 partition sectors stays outside the partition.
PartitionSpec hxbLabPartition(std::uint64_t sizeBytes) {
    const std::uint64_t sectors = sizeBytes / kSector;
    if (sectors < kPartitionStart + kMinPartitionSectors)
        throw std::invalid_argument("an HXB medium of the lab holds at least 5 MiB (its FAT volume)");
    const std::uint64_t length = std::min(sectors - kPartitionStart, kMaxPartitionSectors);
    return PartitionSpec{kPartitionStart * kSector, length * kSector};
}

// The image must already exist, since it is opened without O_CREAT, and must read as zeros where
// the FATs and root folder go: only their first bytes are written here.
void writeBlankFatDisk(const std::string& image, const PartitionSpec& part, const std::string& label) {
    const std::uint64_t first = part.startByte / kSector;
    const std::uint64_t sectors = part.lengthBytes / kSector;
    const FatGeometry g = fat16Geometry(sectors);
    const int fd = ::open(image.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + image);
    try {
        // The partition table: one FAT16 (LBA) partition.
        writeImageBytes(fd, onePartitionMbr(kSector, 0x48584221, 0x0E, first, sectors), 0, image);

        // The volume's boot sector.
        std::vector<std::uint8_t> boot(kSector, 0);
        boot[0] = 0xEB, boot[1] = 0x3C, boot[2] = 0x90;
        std::memcpy(boot.data() + 3, "MSWIN4.1", 8);
        putLe16(boot.data() + 11, kSector);
        boot[13] = static_cast<std::uint8_t>(g.clusterSectors);
        putLe16(boot.data() + 14, 1);  // reserved sectors
        boot[16] = 2;                  // FATs
        putLe16(boot.data() + 17, kRootEntries);
        // The 16-bit count holds up to 65535 sectors; from 65536 on it stays zero and the 32-bit
        // field at offset 32 carries the count.
        if (sectors < 65536) putLe16(boot.data() + 19, static_cast<std::uint16_t>(sectors));
        boot[21] = 0xF8;
        putLe16(boot.data() + 22, static_cast<std::uint16_t>(g.fatSectors));
        putLe16(boot.data() + 24, 63);
        putLe16(boot.data() + 26, 255);
        putLe32(boot.data() + 28, static_cast<std::uint32_t>(first));
        if (sectors >= 65536) putLe32(boot.data() + 32, static_cast<std::uint32_t>(sectors));
        boot[36] = 0x80;
        boot[38] = 0x29;
        putLe32(boot.data() + 39, 0x2026C0DE);
        // Cut or padded with spaces to exactly 11 bytes, and used again for the root folder's
        // label entry so that the two agree.
        std::string name = label.substr(0, 11);
        name.resize(11, ' ');
        std::memcpy(boot.data() + 43, name.data(), 11);
        std::memcpy(boot.data() + 54, "FAT16   ", 8);
        boot[510] = 0x55, boot[511] = 0xAA;
        writeImageBytes(fd, boot, part.startByte, image);

        // Both FATs: the media entry and the end-of-chain marker, every cluster free.
        const std::vector<std::uint8_t> fatStart = {0xF8, 0xFF, 0xFF, 0xFF};
        for (std::uint32_t k = 0; k < 2; ++k)
            writeImageBytes(fd, fatStart, part.startByte + (1 + std::uint64_t{k} * g.fatSectors) * kSector, image);
        // The root folder: the volume label entry.
        std::vector<std::uint8_t> root(32, 0);
        std::memcpy(root.data(), name.data(), 11);
        root[11] = 0x08;
        // The root folder follows the boot sector and both FATs: with 33-sector FATs these start
        // at sectors 1 and 34 of the partition, and the root at 67.
        writeImageBytes(fd, root, part.startByte + (1 + 2 * std::uint64_t{g.fatSectors}) * kSector, image);
    } catch (...) {
        ::close(fd);
        // The descriptor is closed first; what was written before the failure stays in the image.
        throw;
    }
    ::close(fd);
}

// All or nothing: a missing file, broken JSON, or one absent or ill-typed field gives nullopt, not
// a partly filled state. Unknown keys are ignored.
std::optional<HxbMediumState> readHxbStateFile(const std::string& path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    // With exceptions turned off, malformed text yields a discarded value, which the object check
    // below turns away.
    const nlohmann::json j = nlohmann::json::parse(in, nullptr, false);
    if (!j.is_object()) return std::nullopt;
    HxbMediumState s;
    for (std::size_t i = 0; i < 6; ++i) {
        auto it = j.find(kWordNames[i]);
        // The range is checked at 64 bits before narrowing; otherwise 4294967296 would be taken as
        // 0.
        if (it == j.end() || !it->is_number_unsigned() || it->get<std::uint64_t>() > UINT32_MAX) return std::nullopt;
        *words(s, i) = it->get<std::uint32_t>();
    }
    auto pw = j.find("password");
    // Exactly 32 characters, so the loop's highest index, 2 * 15 + 1 = 31, stays inside the text.
    if (pw == j.end() || !pw->is_string() || pw->get<std::string>().size() != 32) return std::nullopt;
    const std::string text = pw->get<std::string>();
    for (std::size_t i = 0; i < 16; ++i) {
        const int hi = hexDigit(text[2 * i]);
        const int lo = hexDigit(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // The first digit is the high half: "a5" gives 10 * 16 + 5 = 165.
        s.password[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    auto tries = j.find("wrongPasswordTries");
    if (tries == j.end() || !tries->is_number_unsigned() || tries->get<std::uint64_t>() > UINT32_MAX) return std::nullopt;
    s.wrongPasswordTries = tries->get<std::uint32_t>();
    return s;
}

// Both functions hold their own copy of path, so the store may outlive the argument. The file is
// touched only when they are called.
HxbStateStore hxbStateFile(const std::string& path) {
    HxbStateStore store;
    store.load = [path] { return readHxbStateFile(path); };
    store.save = [path](const HxbMediumState& s) { writeStateFile(path, s); };
    return store;
}

} // namespace platform::sim
