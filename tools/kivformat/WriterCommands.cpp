// The writer-only formats: udf, fat32, exfat and hfsplus write a new, empty volume through the
// engine's writers alone (FormatData + Command, KIV_FAT_DATA, exFatData, HfsPlusData) on a drive
// opened for writing,
// with none of the format flow around them (no unmount, checks, remount or status check).
//
// The Kiv UDF volume is written as a quick format of the card would write it: the anchors of a
// volume already in the target are read first (the new volume takes the next serial number)
// and cleared first.
#include "Commands.h"
#include "LayoutLimits.h"
#include "Target.h"
#include "TargetGuard.h"

#include "engine/udf/write/Command.h"
#include "engine/drive/DriveCtrl.h"
#include "engine/udf/layout/FormatData.h"
#include "engine/fat/KIV_FAT_DATA.h"
#include "engine/udf/build/KivBuilderFactory.h"
#include "engine/udf/layout/LayoutDump.h"
#include "engine/base/TextConversion.h"
#include "engine/exfat/exFatData.h"
#include "engine/hfsplus/HfsPlusData.h"

#include <cctype>
#include <ctime>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

namespace kivformat {

namespace {

namespace k = kivutill;

// Sector size of every udf layout and the default for fat32 --card. The udf geometry is counted in
// these sectors: the default page group of 64 is 128 KiB, the default erase block of 4096 is 8
// MiB.
constexpr std::uint32_t kCardPageBytes = 2048;
constexpr const char* kProductId = "kivformat";
constexpr std::uint8_t kFormatImplementationSuffix = 0x11;

// The optional fields keep "not given" apart from any value given, so that readOptions can refuse
// an option that does not belong to the format, and each format can apply its own default with
// value_or.
struct Options {
    std::string format;
    std::string target;
    std::optional<std::uint64_t> size;
    std::optional<std::uint64_t> lastLBA;
    std::optional<std::uint64_t> pageGroup;
    std::optional<std::uint64_t> eraseBlock;
    std::optional<std::uint64_t> sectorSize;
    std::optional<std::string> label;
    std::optional<std::uint64_t> firstLBA;
    std::optional<std::string> cardModel;
    std::string backend = "sim";
    bool dump = false;
    bool stats = false;
    bool fsync = true;
    bool force = false;
    bool volume = false;
};

// Reads every option first and then refuses the combinations that make no sense, so a usage error
// ends the run before the target is looked at. The caller must have at least one positional
// argument: positional[0], the format name, is used at once.
Options readOptions(const Arguments& a) {
    a.allowOnly(a.positional[0], {"--size", "--last-lba", "--page-group", "--erase-block", "--sector-size", "--label",
                                  "--first-lba", "--card", "--backend", "--dump", "--stats", "--fsync", "--no-fsync", "--force",
                                  "--volume"});
    Options o;
    o.size = a.count("--size", true);
    o.lastLBA = a.count("--last-lba", false);
    o.pageGroup = a.count("--page-group", false);
    o.eraseBlock = a.count("--erase-block", false);
    o.sectorSize = a.count("--sector-size", false);
    o.label = a.value("--label");
    o.firstLBA = a.count("--first-lba", false);
    o.cardModel = a.value("--card");
    o.backend = readBackend(a);
    o.dump = a.flag("--dump");
    o.stats = a.flag("--stats");
    o.fsync = a.flushWanted();
    o.force = a.flag("--force");
    o.volume = a.flag("--volume");

    // The format name counts as a positional, so a complete command has two; one alone means the
    // target is absent.
    if (a.positional.size() != 2)
        throw UsageError(a.positional.size() == 1 ? "no target given" : "too many arguments");
    o.format = a.positional[0];
    o.target = a.positional[1];
    if (o.target.empty()) throw UsageError("the target is empty");

    // The condition passed in already includes the format test; the lambda only words the refusal.
    auto refuseFor = [&](bool given, const char* option, const char* formats) {
        if (given) throw UsageError(std::string(option) + " is for " + formats + " only");
    };
    const bool udf = o.format == "udf";
    const bool fat = o.format == "fat32";
    refuseFor(!udf && o.lastLBA.has_value(), "--last-lba", "udf");
    // Page group and erase block describe a card, so fat32 takes them only in its --card form.
    const bool cardGeometry = udf || (fat && o.cardModel);
    refuseFor(!cardGeometry && o.pageGroup.has_value(), "--page-group", "udf and fat32 --card");
    refuseFor(!cardGeometry && o.eraseBlock.has_value(), "--erase-block", "udf and fat32 --card");
    refuseFor(udf && o.sectorSize.has_value(), "--sector-size", "fat32 and exfat (udf sectors are 2048 bytes)");
    refuseFor(!fat && o.firstLBA.has_value(), "--first-lba", "fat32");
    refuseFor(!fat && o.cardModel.has_value(), "--card", "fat32");
    refuseFor(o.format != "exfat" && o.volume, "--volume", "exfat (hfsplus is always a volume alone)");
    if (o.firstLBA && o.cardModel) throw UsageError("--first-lba and --card exclude each other");
    if (o.size && o.lastLBA) throw UsageError("--size and --last-lba exclude each other");
    if (o.size && *o.size == 0) throw UsageError("--size: the size is 0");
    // A simulated target has no device to ask for its size. With linux the size may be left out
    // and requestedBytes takes the device's. Only udf can still have a --last-lba here, the other
    // formats having been refused above.
    if (o.backend == "sim" && !o.size && !o.lastLBA)
        throw UsageError(udf ? "--size or --last-lba is needed" : "--size is needed");
    return o;
}

// Runs write on the drive opened for writing; flushes and reports the device I/O and the
// wall time as asked.
template <typename Write>
void writeThrough(const Options& o, const Target& target, Write&& write) {
    // The writers do not consult a progress answer: once started they cannot be cancelled.
    formatStarted(false);
    // Last point at which a cancel request stops the run with nothing written: the drive is not
    // open yet.
    if (cancelRequested()) throw Interrupted(endingSentence(Ending::Cancelled));
    // Started before the open and handed to printStats after the flush, so the opening, writing,
    // closing and any flush all fall after this instant.
    const auto started = std::chrono::steady_clock::now();
    {
        // The inner block destroys the drive before the flush, which works on the target's path
        // and not on this object. If write throws, the flush and the statistics are skipped.
        k::DriveCtrl drive(target.node(), false, 0);
        drive.open(true);
        write(drive);
        drive.close();
    }
    if (o.fsync) flushToMedium(o.target);
    if (o.stats) printStats(target.counted(), started, o.fsync);
    // A request that came during the write changes neither the volume nor the exit status; the
    // user is only told that it had no effect.
    if (cancelRequested()) std::fprintf(stderr, "kivformat: warning: this format cannot be cancelled: it is complete\n");
}

// The size to lay out: --size, else the device's.
std::uint64_t requestedBytes(const Options& o) {
    if (o.size) return *o.size;
    if (o.backend == "linux") return Target::linuxDeviceBytes(o.target);
    // Not reached with options from readOptions: sim then has a --size, or for udf a --last-lba,
    // which formatUdf uses without calling this.
    return 0;
}

// Called once the Target exists and before writeThrough, so a layout larger than the device is
// refused before the first write. An equal size passes.
void requireFits(const Target& target, std::uint64_t bytes) {
    if (bytes > target.bytes())
        throw std::runtime_error("the target holds " + std::to_string(target.bytes()) + " bytes, fewer than the " +
                                 std::to_string(bytes) + " asked");
}

// Checks the geometry, prepares label and layout, and only then makes the Target. The layout is
// completed inside the write, because its serial number depends on the volume read from the
// target.
int formatUdf(const Options& o) {
    const std::uint64_t pageGroup = o.pageGroup.value_or(64);
    const std::uint64_t eraseBlock = o.eraseBlock.value_or(4096);
    // The range test comes first because the cast would hide large values: 2^32 + 64 would become
    // 64 and pass. The limit is 16 bits, not 32, since FormatData takes the page group as a 16-bit
    // number.
    if (pageGroup > 0xFFFF || !k::FormatData::isValidPGSize(kCardPageBytes, static_cast<std::uint32_t>(pageGroup)))
        throw ArgumentError("--page-group: " + std::to_string(pageGroup) +
                            " sectors is not a page group of 32, 64, 128, 256 or 512 KiB (16, 32, 64, 128 or 256)");
    // Same order as above: a value past 32 bits must be refused before the cast cuts it down.
    if (eraseBlock > 0xFFFFFFFF ||
        !k::FormatData::isValidEBSize(kCardPageBytes, static_cast<std::uint32_t>(eraseBlock)))
        throw ArgumentError("--erase-block: " + std::to_string(eraseBlock) +
                            " sectors is not an erase block of 2 to 64 MiB (1024, 2048, ... 32768)");
    if (eraseBlock % pageGroup != 0) throw ArgumentError("--erase-block is not a multiple of --page-group");

    std::uint64_t lastLBA = 0;
    if (o.lastLBA) {
        lastLBA = *o.lastLBA;
    } else {
        const std::uint64_t bytes = requestedBytes(o);
        // Below one sector the subtraction that follows would wrap to 2^64 - 1; asking for two
        // keeps the last LBA at 1 or more.
        if (bytes < 2 * kCardPageBytes) throw ArgumentError("--size: too small for a card");
        // The last LBA is an index, one less than the count, and a trailing part of a sector is
        // dropped. 4 GiB gives 4294967296 / 2048 - 1 = 2097151.
        lastLBA = bytes / kCardPageBytes - 1;
    }
    // Covers both ways of giving the size. At 2 TiB the last LBA is 2^30 - 1, so the later cast to
    // 32 bits loses nothing.
    if (!k::FormatData::isValidNSize(kCardPageBytes, lastLBA))
        throw ArgumentError("the card of " + std::to_string(lastLBA + 1) + " sectors (last LBA " +
                            std::to_string(lastLBA) + ") is outside 3 GiB to 2 TiB");
    // With --size the Target gets the exact bytes asked, even if they do not end on a sector;
    // otherwise the whole sectors laid out.
    const std::uint64_t bytes = o.size ? *o.size : (lastLBA + 1) * kCardPageBytes;

    // The label first: a refused label ends the run before the target is touched.
    const bool labelled = k::FormatData::setVolumeLabel(o.label ? o.label->c_str() : nullptr);
    // The label is not an argument here: the static setVolumeLabel has already taken it, and the
    // constructor is told only whether there is none.
    k::FormatData layout(static_cast<std::uint16_t>(kCardPageBytes), static_cast<std::uint32_t>(eraseBlock),
                         static_cast<std::uint16_t>(pageGroup), static_cast<std::uint32_t>(lastLBA), kProductId,
                         kFormatImplementationSuffix, !labelled, k::makeKivBuilderFactory());
    // First of two init calls. This one runs before the Target is made, so an exception from it
    // leaves the target unwritten.
    layout.init();

    Target target(o.backend, o.target, bytes, kCardPageBytes);
    requireFits(target, (lastLBA + 1) * kCardPageBytes);
    // Declared outside the lambda because the closing message also needs to know whether a volume
    // was found.
    k::ReasultRead found;
    writeThrough(o, target, [&](k::DriveCtrl& drive) {
        k::Command command(&drive, &layout);
        command.readData(found);
        // The serial number after the volume found (0 stays 0); 1 on a target without one.
        const std::uint16_t serial =
            found.bValid ? (found.usSerialNo == 0 ? 0 : static_cast<std::uint16_t>(found.usSerialNo + 1)) : 1;
        // A volume with serial 7 is followed by 8. After 65535 the sum is cut to 16 bits and gives
        // 0, which later formats then keep.
        layout.setSerialNo(serial);
        // init runs again now that the serial number is set, then the descriptors are built, and
        // only then is anything written. Keep this order: the write takes the layout as it stands
        // at that moment.
        layout.init();
        layout.initDescData();
        // Receives what readData found, so that the old volume's anchors can be cleared first;
        // readData must therefore have run on this drive before.
        command.doPart2Format(false, found);
    });
    std::printf("udf: %" PRIu64 " sectors of %u bytes, serial %u%s\n", lastLBA + 1, kCardPageBytes,
                unsigned{layout.getSerialNo()}, found.bValid ? " (a volume was found and replaced)" : "");
    if (o.dump) std::fputs(k::dumpLayout(layout).c_str(), stdout);
    return 0;
}

// The disk and volume flows record the label in upper case (byte by byte).
std::string upperCased(std::string text) {
    // The cast to unsigned char is required: toupper is undefined for negative values, which bytes
    // above 0x7F are where char is signed.
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// The default passes through the same check as a given value. runWriterFormat calls this too, so
// the size guardTarget compares with the device is the one the format will use.
std::uint32_t diskSectorSize(const Options& o, std::uint32_t byDefault) {
    return checkedSectorSize(o.sectorSize.value_or(byDefault));
}

// Writes one of three forms: a card (--card), a volume at a given place (--first-lba) or a whole
// disk. Which one depends on whether the option was given, not on its value, so --first-lba 0
// still makes a volume.
int formatFat32(const Options& o) {
    const bool card = o.cardModel.has_value();
    const std::uint32_t s = diskSectorSize(o, card ? kCardPageBytes : 512);
    const std::uint64_t bytes = requestedBytes(o);
    // Keeps the sector count at 1 or more; at 0 the "sectors - 1" below would wrap.
    if (bytes < s) throw ArgumentError("--size: smaller than one sector");
    // Rounds down: 1000000 bytes in sectors of 512 give 1953 sectors, and the last 64 bytes stay
    // outside the layout.
    const std::uint64_t sectors = bytes / s;

    // The FAT form of the label (empty: none), as FormatData's label rules prepare it.
    auto fatLabel = [](const char* text) {
        // The setter keeps its result in FormatData's static state, so it must be read back at
        // once, and only after success; a label not taken becomes an empty one.
        return k::FormatData::setFatVolumeLabel(text) ? k::FormatData::getFatVolumeLabel() : std::string();
    };
    std::unique_ptr<k::KIV_FAT_DATA> image;
    if (card) {
        const std::uint64_t pageGroup = o.pageGroup.value_or(64);
        const std::uint64_t eraseBlock = o.eraseBlock.value_or(4096);
        // Tests only that the values fit the types they are cast to: 65600 sectors would otherwise
        // turn into a page group of 64.
        if (pageGroup > 0xFFFF || eraseBlock > 0xFFFFFFFF)
            throw ArgumentError("--page-group or --erase-block out of range");
        // The page size stays at 2048 even when --sector-size changes s. The label goes in as
        // typed, or as null when absent, unlike the upper-cased one of the other two forms.
        image = std::make_unique<k::KIV_FAT_DATA>(static_cast<std::uint16_t>(kCardPageBytes),
                                                  static_cast<std::uint32_t>(eraseBlock),
                                                  static_cast<std::uint16_t>(pageGroup), s, sectors - 1, *o.cardModel,
                                                  fatLabel(o.label ? o.label->c_str() : nullptr));
    } else {
        refuseBelowMinimum(o.firstLBA ? Layout::Fat32Volume : Layout::Fat32Disk, s, o.firstLBA.value_or(0), bytes);
        // The temporary upper-cased string lives until the end of this full expression, so its
        // pointer is valid throughout the call to fatLabel.
        const std::string label = fatLabel(o.label ? upperCased(*o.label).c_str() : "");
        const std::uint64_t first = o.firstLBA.value_or(0);
        // Written as a subtraction because first + sectors could itself wrap and look small. With
        // 20 sectors, a first LBA of 2^64 - 10 is refused.
        if (o.firstLBA && first > ~0ull - sectors)
            throw ArgumentError("--first-lba: the volume would end past 2^64 sectors");
        // Both ends are inclusive: 1000 sectors from 2048 end at 3047.
        image = o.firstLBA ? std::make_unique<k::KIV_FAT_DATA>(k::KIV_FAT_DATA::TARGET_VOLUME, s, first,
                                                               first + sectors - 1, label)
                           : std::make_unique<k::KIV_FAT_DATA>(k::KIV_FAT_DATA::TARGET_DISK, s, 0, sectors - 1, label);
    }
    // Done before the Target is made, so running out of memory leaves the target unwritten.
    if (!image->Initialize()) throw std::runtime_error("Error: Not enough memory");

    Target target(o.backend, o.target, bytes, s);
    // Compares the size of the volume itself; --first-lba is not added to it.
    requireFits(target, bytes);
    writeThrough(o, target, [&](k::DriveCtrl& drive) { image->FormatVolume(drive); });
    std::printf("fat32: %" PRIu64 " sectors of %u bytes, %s\n", sectors, s,
                card ? "card form" : o.firstLBA ? "volume form" : "disk form");
    if (o.dump) {
        std::printf("partition start %u, reserved %u, FAT %u sectors x 2, %u sectors a cluster, file system %u "
                    "sectors, %u clusters\n",
                    image->partitionStart(), image->reservedSectors(), image->fatSectors(), image->sectorsPerCluster(),
                    image->fileSystemSectors(), image->clusterCount());
        for (const auto& area : image->areas())
            std::printf("  area %u: sector %" PRIu64 ", %u sectors\n", area.kind, area.firstSector, area.sectorCount);
        std::printf("bytes to write %" PRIu64 "\n", image->bytesToWrite());
    }
    return 0;
}

// exFAT on a volume alone (no partition table): of any size exFAT holds.
int formatExFatVolume(const Options& o) {
    const std::uint32_t s = diskSectorSize(o, 512);
    const std::uint64_t bytes = requestedBytes(o);
    // Sectors in one unit of kUnitBytes. The engine takes both this and the number of units.
    const std::uint32_t unit = k::exFatData::kUnitBytes / s;
    const std::string label = o.label ? k::convertText(*o.label, "UTF-16LE") : std::string();
    // The volume is measured in whole units, so a remainder is dropped. The label is passed as
    // UTF-16 code units and as bytes: three ASCII letters give 3 and 6, and a character outside
    // the basic plane counts as two units.
    k::exFatData image(k::exFatData::VolumeOnly{}, s, unit, bytes / k::exFatData::kUnitBytes,
                       static_cast<std::uint32_t>(label.size() / 2), static_cast<std::uint32_t>(label.size()),
                       label.data());
    // This form needs only initData; MakeData is called for the form with a partition table.
    if (!image.initData()) throw std::runtime_error("Error: Not enough memory");
    Target target(o.backend, o.target, bytes, s);
    requireFits(target, bytes);
    writeThrough(o, target, [&](k::DriveCtrl& drive) { image.Format(drive); });
    std::printf("exfat: a volume of %" PRIu64 " sectors of %u bytes, %u clusters, bitmap of %u clusters\n",
                image.VolumeLength(), s, image.ClusterCount(), image.bitmapClusters());
    return 0;
}

// Mac OS Extended (journaled) on a volume alone.
int formatHfsPlus(const Options& o) {
    const std::uint32_t s = diskSectorSize(o, 512);
    // Evaluated from left to right, this rounds down to whole sectors: 1000000 bytes become 999936
    // with sectors of 512. The Target is then made and checked with the rounded size too.
    const std::uint64_t bytes = requestedBytes(o) / s * s;
    // Mac OS Extended keeps its names decomposed, as the storage disk's format writes them.
    const std::u16string label = k::decomposedUtf16(o.label.value_or("Untitled"));
    const auto now = std::chrono::system_clock::now();
    const std::time_t unix = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    ::localtime_r(&unix, &local);
    // The time goes in as UTC seconds together with the local offset in seconds, 3600 for one hour
    // east. The last argument derives from the same second, so two runs within one second pass the
    // same value; the cast comes first so that the product is unsigned 64-bit.
    k::HfsPlusData image(s, bytes, label, unix, static_cast<std::int32_t>(local.tm_gmtoff),
                         static_cast<std::uint64_t>(unix) * 2654435761u);
    if (!image.initData()) throw std::runtime_error("Error: Not enough memory");
    Target target(o.backend, o.target, bytes, s);
    requireFits(target, bytes);
    writeThrough(o, target, [&](k::DriveCtrl& drive) { image.Format(drive); });
    std::printf("hfsplus: %u blocks of %u bytes, %u free, journal of %u blocks\n", image.totalBlocks(),
                image.blockSize(), image.freeBlocks(), image.journal().blockCount);
    if (o.dump)
        for (const auto& area : image.areas())
            std::printf("  area %u: sector %" PRIu64 ", %u sectors\n", area.kind, area.firstSector, area.sectorCount);
    return 0;
}

// Lays out a whole disk unless --volume was given, which goes to formatExFatVolume.
int formatExFat(const Options& o) {
    if (o.volume) return formatExFatVolume(o);
    const std::uint32_t s = diskSectorSize(o, 512);
    const std::uint64_t bytes = requestedBytes(o);
    // Ensures at least one sector, without which lastLBA would wrap.
    if (bytes < s) throw ArgumentError("--size: smaller than one sector");
    refuseBelowMinimum(Layout::ExFatDisk, s, 0, bytes);
    const std::uint64_t lastLBA = bytes / s - 1;
    const std::uint32_t unit = k::exFatData::kUnitBytes / s;
    const std::string label = o.label ? k::convertText(*o.label, "UTF-16LE") : std::string();
    // The third argument divides the last LBA, not the sector count: if a unit had 64 sectors,
    // 6400 sectors would give 6399 / 64 = 99, the index of the last unit. The volume form passes a
    // count of units instead.
    k::exFatData image(s, unit, lastLBA / unit, static_cast<std::uint32_t>(label.size() / 2),
                       static_cast<std::uint32_t>(label.size()), label.data(), lastLBA);
    // The order matters: MakeData runs only once initData has succeeded, and both come before the
    // Target is made.
    if (!image.initData() || !image.MakeData()) throw std::runtime_error("Error: Not enough memory");

    Target target(o.backend, o.target, bytes, s);
    requireFits(target, bytes);
    writeThrough(o, target, [&](k::DriveCtrl& drive) { image.Format(drive); });
    std::printf("exfat: %" PRIu64 " sectors of %u bytes\n", lastLBA + 1, s);
    if (o.dump) {
        std::printf("partition offset %u, volume length %" PRIu64 ", FAT at %u (%u sectors), heap at %u, %u clusters\n",
                    image.PartitionOffset(), image.VolumeLength(), image.FatOffset(), image.FatLength(),
                    image.ClusterHeapOffset(), image.ClusterCount());
        for (const auto& area : image.areas())
            std::printf("  area %u: sector %" PRIu64 ", %u sectors\n", area.kind, area.firstSector, area.sectorCount);
        std::printf("bytes to write %" PRIu64 "\n", image.bytesToWrite());
    }
    return 0;
}

} // namespace

// Options and sector size are checked outside inEngineErrorReport, so their errors go straight to
// the caller; the guard and the format run inside it.
int runWriterFormat(const Arguments& arguments) {
    const Options o = readOptions(arguments);
    // Must repeat the defaults of the format functions: 2048 for udf and fat32 --card, 512 for the
    // others. With a different value the guard would check the device against a size that is not
    // the one written.
    const std::uint32_t sectorSize =
        o.format == "udf" ? kCardPageBytes
                          : diskSectorSize(o, o.format == "fat32" && o.cardModel ? kCardPageBytes : 512);
    return inEngineErrorReport([&] {
        // Must precede the format: it makes its refusals before anything is opened for writing and
        // pins the target that later opens are compared with.
        guardTarget(o.backend, o.target, o.force, sectorSize);
        if (o.format == "udf") return formatUdf(o);
        if (o.format == "fat32") return formatFat32(o);
        if (o.format == "hfsplus") return formatHfsPlus(o);
        // exfat is the fallback for any name not matched above, so the caller must pass only the
        // four formats.
        return formatExFat(o);
    });
}

} // namespace kivformat
