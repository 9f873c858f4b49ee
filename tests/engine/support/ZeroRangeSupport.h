#pragma once
// Whether a writer's zero ranges leave on the medium the bytes that plain writes of zeros leave.
// The format runs three times on simulated disks of one shape: on a blank image, to learn every
// byte it touches; then twice over images whose touched bytes hold the same pseudo-random old
// contents (so that a zero range that zeroed nothing shows), once with the device's zero ranges
// and once on a device that refuses them, where every zero is written from the engine's shared
// zero block. Elsewhere both images keep the same old contents, so hashes of the touched bytes
// compare the whole images.
#include "engine/support/FatImageSupport.h"

#include "engine/drive/DriveCtrl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <unistd.h>
#include <utility>
#include <vector>

namespace zerotest {

using Range = std::pair<std::uint64_t, std::uint64_t>;  // [first, end) bytes of the disk

// The disk a format writes: its size, its sector size, and the partition the drive is opened
// on (none: the whole disk).
struct Shape {
    std::uint64_t bytes = 0;
    std::uint32_t sectorSize = 512;
    std::optional<fattest::SimDisk::Partition> partition;
};

using Format = std::function<void(kivutill::DriveCtrl&)>;

// What the two seeded runs did.
struct Runs {
    std::size_t zeroRanges = 0;                  // of the run with zero ranges
    std::vector<Range> touched;                  // every byte of the disk the format touches
    std::vector<std::uint64_t> zeroRangeHashes;  // one a range of touched, from each run
    std::vector<std::uint64_t> plainWriteHashes;
};

// Sorted, joined ranges.
inline std::vector<Range> merged(std::vector<Range> ranges) {
    std::sort(ranges.begin(), ranges.end());
    std::vector<Range> out;
    for (const Range& r : ranges) {
        if (!out.empty() && r.first <= out.back().second)
            out.back().second = std::max(out.back().second, r.second);
        else
            out.push_back(r);
    }
    return out;
}

// Whether every range of inner lies in one range of outer (both merged).
inline bool covers(const std::vector<Range>& outer, const std::vector<Range>& inner) {
    return std::all_of(inner.begin(), inner.end(), [&](const Range& r) {
        return std::any_of(outer.begin(), outer.end(),
                           [&](const Range& o) { return o.first <= r.first && r.second <= o.second; });
    });
}

// The old contents of the 1 MiB from byte offset at (a multiple of 512): the same random block
// everywhere, each 512 bytes of it stamped with their offset, so that no two sectors are alike.
inline std::vector<std::uint8_t> oldContents(std::uint64_t at, std::size_t length) {
    static const std::vector<std::uint8_t> block = [] {
        std::vector<std::uint8_t> bytes(1u << 20);
        std::mt19937_64 random(20240305);
        for (std::size_t i = 0; i < bytes.size(); i += 8) {
            const std::uint64_t word = random();
            std::memcpy(bytes.data() + i, &word, 8);
        }
        return bytes;
    }();
    std::vector<std::uint8_t> bytes(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(length));
    for (std::size_t i = 0; i + 8 <= length; i += 512) {
        const std::uint64_t offset = at + i;
        std::memcpy(bytes.data() + i, &offset, 8);
    }
    return bytes;
}

inline void seed(const std::string& image, const std::vector<Range>& ranges) {
    for (const Range& r : ranges) {
        for (std::uint64_t at = r.first; at < r.second;) {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(r.second - at, 1u << 20));
            fattest::SparseImage::patch(image, at, oldContents(at, n));
            at += n;
        }
    }
}

// A hash of the bytes of r in the file at path.
inline std::uint64_t hashOf(const std::string& path, const Range& r) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << path;
    std::uint64_t h = 0;
    std::vector<char> bytes(1u << 20);
    for (std::uint64_t at = r.first; fd >= 0 && at < r.second;) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(r.second - at, bytes.size()));
        const ssize_t got = ::pread(fd, bytes.data(), n, static_cast<off_t>(at));
        EXPECT_EQ(got, static_cast<ssize_t>(n)) << path << " at " << at;
        if (got <= 0)
            break;
        h = h * 0x100000001B3ull ^ std::hash<std::string_view>{}(std::string_view(bytes.data(), static_cast<std::size_t>(got)));
        at += static_cast<std::uint64_t>(got);
    }
    if (fd >= 0)
        ::close(fd);
    return h;
}

// One run of format on an image prepared by prepare, on a device that refuses zero ranges with
// zeroRangeErrno (0: none): its transfers (writes and zero ranges), the number of zero ranges
// and the hashes of the ranges asked for.
struct Run {
    std::vector<Range> transfers;
    std::size_t zeroRanges = 0;
    std::vector<std::uint64_t> hashes;
};

inline Run runOnce(const std::string& image, const Shape& shape, const Format& format, int zeroRangeErrno,
                   const std::function<void(const std::string&)>& prepare, const std::vector<Range>& hashed) {
    fattest::SimDisk disk(image, shape.bytes, shape.sectorSize, shape.partition, prepare);
    platform::sim::Faults faults;
    faults.zeroRangeErrno = zeroRangeErrno;
    disk.disk().setFaults(faults);
    format(disk.drive());
    const std::uint64_t base = shape.partition ? shape.partition->startByte : 0;
    Run run;
    for (const auto& [offset, length] : disk.writes(base))
        run.transfers.emplace_back(offset, offset + length);
    run.zeroRanges = disk.writes(base, "zero").size();
    for (const Range& r : hashed)
        run.hashes.push_back(hashOf(disk.image(), r));
    EXPECT_LT(disk.disk().log().size(), 65536u) << "the command log dropped lines";
    return run;
}

inline Runs compareWithPlainWrites(const std::string& dir, const Shape& shape, const Format& format) {
    const std::string image = dir + "/zero-range.img";
    Runs runs;
    runs.touched = merged(runOnce(image, shape, format, 0, {}, {}).transfers);
    const auto seeded = [&](const std::string& path) { seed(path, runs.touched); };
    const Run zero = runOnce(image, shape, format, 0, seeded, runs.touched);
    const Run plain = runOnce(image, shape, format, EOPNOTSUPP, seeded, runs.touched);
    EXPECT_TRUE(covers(runs.touched, merged(zero.transfers))) << "the seeded run touched other bytes";
    EXPECT_TRUE(covers(runs.touched, merged(plain.transfers))) << "the refusing device saw other bytes";
    runs.zeroRanges = zero.zeroRanges;
    runs.zeroRangeHashes = zero.hashes;
    runs.plainWriteHashes = plain.hashes;
    return runs;
}

} // namespace zerotest
