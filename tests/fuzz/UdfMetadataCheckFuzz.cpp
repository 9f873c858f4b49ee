/*
 * Makes one small UDF volume as an image file, then for each input overwrites four of its sectors
 * and runs the repair over it. The constructor finds those sectors and keeps their bytes as the
 * seed. A run lays its input over a copy of the seed and writes the four sectors back, so nothing
 * of the input before it stays in them. The machine and the drive last as long as the bench, while
 * the layout and the command are made anew for each run.
 */
#include "fuzz/UdfMetadataCheckFuzz.h"

#include "engine/base/ErrorCodes.h"
#include "engine/base/KivUtilityException.h"
#include "engine/drive/DriveCtrl.h"
#include "engine/udf/build/KivBuilderFactory.h"
#include "engine/udf/layout/FormatData.h"
#include "engine/udf/write/Command.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace kivutill {

namespace {

constexpr std::uint32_t kBlock = udftree::kBlock;
constexpr std::uint16_t kTagLVD = 6;

// A tree with a bit of everything the walk follows (nested and short-AD directories, named
// streams, a system stream directory), small enough to walk in well under a millisecond.
udftree::Tree benchTree() {
    using udftree::dir;
    using udftree::file;
    udftree::Tree t;
    t.root = dir("");
    udftree::Node clip = file("CLIP.MXF", 5000, 1);
    clip.streams = {file("meta", 100, 2)};
    udftree::Node clips = dir("CLIPS", {file("B1.MXF", 3000, 3), file("B2.MXF", 10, 4)});
    clips.shortAds = true;
    t.root.children = {dir("DCIM", {std::move(clip), dir("EMPTY")}), std::move(clips), file("INDEX.XML", 700, 5)};
    t.systemStreams = {file("sys", 10, 6)};
    return t;
}

} // namespace

bool MetadataCheckFuzzOutcome::reachedWrite() const { return !completed && code == KIV_ERR_WRITE; }

MetadataCheckBench::MetadataCheckBench() {
    // mkdtemp replaces the six X characters in place, so it needs the string's own writable
    // buffer.
    std::string folder = (std::filesystem::temp_directory_path() / "orlune_fuzz_XXXXXX").string();
    if (!::mkdtemp(folder.data())) throw std::runtime_error("cannot make a temporary folder");
    m_folder = folder;
    m_image = m_folder + "/card.img";
    (void)udftree::makeVolumeImage(m_image, benchTree(), m_geometry);
    const udftree::Areas a = udftree::areasOf(m_geometry);
    m_sectors[MetadataFE] = a.mffe;
    m_sectors[MirrorFE] = a.mirrorFE;
    m_sectors[FileSet] = a.body;
    const std::vector<std::uint8_t> vds = udftree::readSectors(m_image, a.mvds, a.vdsSectors);
    // The search stops at the first match, because the entry is then no longer 0; 0 stands for
    // "not found". The tag identifier is compared as two little-endian bytes, 6 and 0.
    for (std::uint32_t i = 0; i < a.vdsSectors && m_sectors[LogicalVolume] == 0; ++i)
        if (vds[std::size_t{i} * kBlock] == kTagLVD && vds[std::size_t{i} * kBlock + 1] == 0)
            m_sectors[LogicalVolume] = a.mvds + i;
    if (m_sectors[LogicalVolume] == 0) throw std::runtime_error("no logical volume descriptor on the volume");
    for (const std::uint64_t sector : m_sectors) {
        const std::vector<std::uint8_t> s = udftree::readSectors(m_image, sector, 1);
        m_seed.insert(m_seed.end(), s.begin(), s.end());
    }
    // The switches follow the sectors: 4 * 2048 + 1 = 8193 bytes.
    m_seed.push_back(0);
    m_fd = ::open(m_image.c_str(), O_WRONLY | O_CLOEXEC);
    if (m_fd < 0) throw std::runtime_error("cannot open " + m_image);
    // The machine has to be in place before the drive opens its simulated device.
    m_machine = std::make_unique<udftree::ImageMachine>(m_image);
    // Open for reading only: the repair's first write is refused.
    m_drive = std::make_unique<DriveCtrl>("/dev/sdb", false, 0);
    m_drive->open(false);
}

MetadataCheckBench::~MetadataCheckBench() {
    // Reverse order of the constructor: the drive goes while its machine still stands. The
    // error_code form of remove_all reports a failed removal without throwing from the destructor.
    m_drive.reset();
    m_machine.reset();
    if (m_fd >= 0) ::close(m_fd);
    std::error_code ec;
    std::filesystem::remove_all(m_folder, ec);
}

MetadataCheckFuzzOutcome MetadataCheckBench::run(const std::uint8_t* data, std::size_t size) {
    if (!data) size = 0;
    std::vector<std::uint8_t> input = m_seed;
    // Bytes past the seed's length are cut off. For null data the source is the buffer itself with
    // length 0, since memcpy wants valid pointers even then.
    std::memcpy(input.data(), data ? data : input.data(), std::min(size, input.size()));
    const std::uint8_t switches = input.back();
    for (std::size_t i = 0; i < kSectors; ++i) {
        std::uint8_t* sector = input.data() + i * kBlock;
        // Bit 0 is the geometry switch, so sector i uses bit 1 + i: MetadataFE bit 1, FileSet bit
        // 4.
        if ((switches >> (1 + i)) & 1) (void)udftree::resealTag(sector, kBlock);
        if (::pwrite(m_fd, sector, kBlock, static_cast<off_t>(m_sectors[i] * kBlock)) != static_cast<ssize_t>(kBlock))
            throw std::runtime_error("cannot write " + m_image);
    }
    m_machine->disk().clearLog();

    FormatData layout(static_cast<std::uint16_t>(kBlock), m_geometry.eraseBlock, m_geometry.pageGroup,
                      m_geometry.lastLBA, "Kiv-PRO", 0x12, false, makeKivBuilderFactory());
    Command command(m_drive.get(), &layout);
    platform::mountinfo_t info{};
    info.MountStatus = platform::MOUNT_STATUS_INCONSISTED_VOLUME;
    info.MasterVDSExtentLocation = udftree::areasOf(m_geometry).mvds;
    info.MasterVDSExtentLength = 65536;
    MetadataCheckFuzzOutcome outcome;
    try {
        // The second argument is true when bit 0 is clear.
        command.doRepair(info, (switches & kGeometryFromVolume) == 0);
        outcome.completed = true;
    } catch (const KivUtilityException& e) {
        outcome.code = e.code();
    }
    return outcome;
}

namespace {
// The bench of the libFuzzer program: made on first use, for the process's lifetime.
MetadataCheckBench& processBench() {
    // A function-local static: if the constructor throws, the next call tries again.
    static MetadataCheckBench bench;
    return bench;
}
} // namespace

int fuzzUdfMetadataCheck(const std::uint8_t* data, std::size_t size) {
    (void)processBench().run(data, size);
    return 0;
}

std::vector<std::uint8_t> udfMetadataFuzzSeed() {
    // Tags made again after every mutation, so that the fuzzer reaches the fields behind them.
    std::vector<std::uint8_t> seed = processBench().seed();
    // 0x1E sets bits 1 to 4, one for each of the four sectors, and leaves bit 0 clear.
    seed.back() = 0x1E;
    return seed;
}

} // namespace kivutill
