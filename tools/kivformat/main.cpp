// kivformat: a developer tool for tests and benchmarks. Formats image files, device nodes and
// the simulated cards of a lab through the engine, in two ways:
//
//   - through the engine's facade (card, disk, volume): the whole format flows the product runs
//     (unmount, checks, physical format or zero-fill, writing, re-read, remount, status check),
//     with the engine's coded errors;
//   - through the engine's writers alone (udf, fat32, exfat, hfsplus): a new, empty volume laid out and
//     written on a drive opened for writing, nothing around it.
//
// It also checks and repairs the simulated cards of a lab (check, repair).
//
// Exit status: 0 done, 1 the engine refused or failed (its error is printed), 2 bad usage or a
// target refused, 3 (check) a volume that is not consistent, 130 stopped by Ctrl-C.
#include "Commands.h"
#include "EngineLog.h"
#include "RunState.h"

#include "engine/base/ErrorCodes.h"
#include "engine/base/KivUtilityException.h"
#include "engine/base/TextConversion.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <malloc.h>
#include <string>
#include <vector>

namespace kivformat {

namespace {

const char* const kUsage =
    "usage: kivformat FORMAT [TARGET] [options]\n"
    "       kivformat check|repair --card ID [options]\n"
    "\n"
    "Through the engine's facade (the whole format flows):\n"
    "  card   --card ID [--lab DIR] [--physical] [--label TEXT]\n"
    "         a simulated Kiv card of a lab as Kiv UDF (label \"QUELN_UDF\" unless given); --lab: the\n"
    "         folder holding lab.json (default: $XDG_DATA_HOME/orlune/lab, or\n"
    "         ~/.local/share/orlune/lab, copied from resources/lab on first use); --physical: the\n"
    "         card's own physical format first\n"
    "  disk   TARGET --fs fat32|exfat [--zero-fill] [--label TEXT] [--size BYTES] [--sector-size S]\n"
    "         a whole disk (MBR and one partition); --zero-fill: zeros over the whole disk first;\n"
    "         --size: the disk's size (default: the image's or the device's; needed to make an image)\n"
    "  volume TARGET [--partition N] [--zero-fill] [--label TEXT]\n"
    "         one partition as FAT32: partition N (default 1) of the disk image TARGET, or with\n"
    "         --backend=linux the partition node TARGET\n"
    "  options of these: --progress (print each progress report), --log (print the engine's log),\n"
    "         --timings (print the time of every log line and report), --stats, --no-fsync\n"
    "\n"
    "A card of a lab (--card, --lab as for card):\n"
    "  check  --card ID [--lab DIR] [--log]\n"
    "         prints the card's mount information (the engine's own reading of the volume where no\n"
    "         card file system answers) and whether the volume is consistent: MountStatus NO_ERROR,\n"
    "         no write protection but the driver's, and no damage found where the repair looks (the\n"
    "         directory tree, the metadata file and its mirror, the bitmaps, the recognition\n"
    "         sequence: one \"Damage\" line each, whatever the mount status, nothing written); exit 3\n"
    "         when it is not\n"
    "  repair --card ID [--lab DIR] [--progress] [--log] [--timings] [--stats] [--no-fsync]\n"
    "         the engine's repair of the card's Kiv UDF volume through the facade (options as for\n"
    "         card); it mends a volume that check finds damaged, and writes nothing to a sound one\n"
    "         (\"nothing to repair\", exit 0)\n"
    "\n"
    "Through the engine's writers alone (no unmount, checks, remount or status check):\n"
    "  udf    TARGET (--size BYTES | --last-lba N) [--page-group G] [--erase-block E] [--label TEXT]\n"
    "         Kiv UDF card volume (2048-byte sectors)\n"
    "  fat32  TARGET --size BYTES [--sector-size S] [--label TEXT] [--first-lba F | --card MODEL ...]\n"
    "         FAT32: a whole disk (MBR, partition at sector 2048), one volume (--first-lba), or a\n"
    "         Kiv card's fixed layout (--card)\n"
    "  exfat  TARGET --size BYTES [--sector-size S] [--label TEXT] [--volume]\n"
    "         exFAT on a whole disk (MBR, partition at 2 MiB); --volume: on a volume alone (no\n"
    "         partition table), of any size exFAT holds (above 2 TiB too)\n"
    "  hfsplus TARGET --size BYTES [--sector-size S] [--label TEXT]\n"
    "         Mac OS Extended (journaled) on a volume alone (label \"Untitled\" unless given)\n"
    "\n"
    "TARGET    the image file (created sparse at exactly --size when missing), or the device node\n"
    "          with --backend=linux. Refused: a symbolic link, anything but a regular file or a block\n"
    "          device, the backing file of a loop device, a mounted device that is not the maker's,\n"
    "          a device another device stacks on (a loop device, device mapper, md);\n"
    "          without --force also a file holding anything but a FAT32, exFAT, UDF or HFS Plus volume (or\n"
    "          zeros) and a device that is not the maker's card or drive\n"
    "\n"
    "Ctrl-C cancels a disk or volume format where its flow allows it, and a repair until its first\n"
    "write; a second one ends the tool, saying what the medium holds.\n"
    "Exit status: 0 done, 1 the engine refused or failed, 2 bad usage or a refused target, 3 check:\n"
    "the volume is not consistent, 130 stopped by Ctrl-C.\n"
    "\n"
    "options\n"
    "  --size BYTES        size of the image, the card or the disk; suffixes K, M, G, T (powers of\n"
    "                      1024); with --backend=linux the device's size when omitted\n"
    "  --last-lba N        udf: the card's last logical block address instead of --size\n"
    "  --page-group G      udf, fat32 --card: page-group size in sectors (default 64)\n"
    "  --erase-block E     udf, fat32 --card: erase-block size in sectors (default 4096)\n"
    "  --sector-size S     disk, fat32, exfat, hfsplus: 512, 1024, 2048 or 4096 (default 512; 2048 with\n"
    "                      --card)\n"
    "  --label TEXT        volume label (UTF-8); udf without a label: \"QUELN yyyymmdd_hhmmss\"\n"
    "  --first-lba F       fat32: format one volume that starts at sector F of its disk\n"
    "  --card MODEL        fat32: the card form for a card of model MODEL\n"
    "  --backend=sim|linux sim (default): the image through a simulated disk; linux: the real node\n"
    "  --force             disk, volume, udf, fat32, exfat, hfsplus: format a target that holds something\n"
    "                      else or a device that is not the maker's\n"
    "  --dump              udf, fat32, exfat, hfsplus: print the layout\n"
    "  --stats             print the bytes written and read on the device, the calls and the wall time\n"
    "  --no-fsync          leave what was written unflushed (for benchmarks); by default the target\n"
    "                      is flushed to the medium once written, before the time is taken and the\n"
    "                      tool ends (--fsync says so)\n"
    "  --help, -h          this text\n";

constexpr const char* kFormats = "udf, fat32, exfat, hfsplus; card, disk, volume; check, repair";

} // namespace

std::string readBackend(const Arguments& a) {
    const std::string backend = a.value("--backend").value_or("sim");
    if (backend != "sim" && backend != "linux")
        throw UsageError("--backend: \"" + backend + "\" is neither sim nor linux");
    return backend;
}

std::uint32_t checkedSectorSize(std::uint64_t bytes) {
    if (bytes != 512 && bytes != 1024 && bytes != 2048 && bytes != 4096)
        throw ArgumentError("--sector-size: " + std::to_string(bytes) + " is not 512, 1024, 2048 or 4096");
    return static_cast<std::uint32_t>(bytes);
}

namespace {

// The --label of the run, for the reason of a label the engine could not convert.
std::string gLabel;

// Why the engine could not convert the label (its iconv error EILSEQ): text that is not UTF-8,
// or characters a FAT32 label cannot hold. A FAT32 label is ASCII or code page 932 (Shift
// JIS), and a character with no form there is refused rather than written as another.
std::string labelReason(const std::string& label) {
    std::string composed;
    try {
        composed = kivutill::convertText(label, "UTF-8");  // NFC, as the engine converts it
    } catch (const kivutill::KivUtilityException&) {
        return "the label is not valid UTF-8";
    }
    std::string missing;
    for (std::size_t at = 0; at < composed.size();) {
        const auto lead = static_cast<unsigned char>(composed[at]);
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        const std::string character = composed.substr(at, length);
        at += length;
        try {
            (void)kivutill::convertText(character, "CP932");
        } catch (const kivutill::KivUtilityException&) {
            if (missing.find(character) == std::string::npos) missing += character;
        }
    }
    if (missing.empty()) return "the label cannot be converted";
    return "a FAT32 label holds ASCII and the characters of code page 932 (Shift JIS) only; \"" + missing +
           "\" has no form there";
}

} // namespace

void printEngineError(const kivutill::KivUtilityException& e, const char* actionCode) {
    std::fprintf(stderr, "kivformat: code=0x%" PRIX64 " action-code %s %s\n", e.code(), actionCode, e.what());
    // The engine logs why before it raises a coded error that does not say it.
    std::vector<std::string> reasons;
    if (const EngineLog* log = EngineLog::installed()) reasons = log->errors(3);
    if (e.code() == kivutill::KIV_ERR_ICONV && std::string(e.what()).find("errno=" + std::to_string(EILSEQ)) !=
                                                   std::string::npos)
        reasons.push_back(labelReason(gLabel));
    for (const std::string& reason : reasons)
        if (reason != e.what()) std::fprintf(stderr, "kivformat: reason: %s\n", reason.c_str());
}

namespace {

int run(int argc, char** argv) {
    const Arguments arguments = parseArguments(argc, argv);
    if (arguments.help) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (arguments.positional.empty()) throw UsageError("no format given");
    // Ctrl-C is watched (by a thread of its own) from here: --help and a missing format end at
    // once, without starting it.
    const std::string& format = arguments.positional[0];
    gLabel = arguments.value("--label").value_or("");
    // What Ctrl-C's sentences call the run.
    if (format == "check") nameOperation("check");
    if (format == "repair") nameOperation("repair");
    watchInterrupts();
    const EngineLog log(arguments.flag("--log"));
    if (format == "udf" || format == "fat32" || format == "exfat" || format == "hfsplus")
        return runWriterFormat(arguments);
    if (format == "card") return runCard(arguments);
    if (format == "disk") return runDisk(arguments);
    if (format == "volume") return runVolume(arguments);
    if (format == "check") return runCheck(arguments);
    if (format == "repair") return runRepair(arguments);
    throw UsageError("unknown format \"" + format + "\" (" + kFormats + ")");
}

} // namespace

} // namespace kivformat

int main(int argc, char** argv) {
    // Memory freed stays with the process for the next allocation instead of going back to the
    // system: the simulated machine's libblkid probes take and free about a megabyte each, and
    // on a virtual machine a page touched for the first time costs more than the probe's reading
    // (tens of microseconds a page). Buffers up to 1 MiB come from the heap; larger ones (the
    // writers' mostly untouched area images) are still mapped on their own and given back.
    ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 64 << 20);
    int status = 1;
    try {
        status = kivformat::run(argc, argv);
    } catch (const kivformat::UsageError& e) {
        std::fprintf(stderr, "kivformat: %s\nTry 'kivformat --help'.\n", e.what());
        status = 2;
    } catch (const kivformat::ArgumentError& e) {
        std::fprintf(stderr, "kivformat: %s\n", e.what());
        status = 2;
    } catch (const kivformat::Interrupted& e) {
        std::fprintf(stderr, "kivformat: %s\n", e.what());
        status = kivformat::kInterruptedExit;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kivformat: %s\n", e.what());
        status = 1;
    }
    // An image made for a run that did not succeed goes (the ending sentence may have said so).
    if (status != 0) {
        if (const std::string removed = kivformat::removeCreatedImage(); !removed.empty())
            std::fprintf(stderr, "kivformat: the image %s this run made is removed\n", removed.c_str());
    }
    return status;
}
