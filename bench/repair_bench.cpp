// repair_bench: the check and the repair of generated Kiv UDF volumes, for bench/repair.sh.
//
//   repair_bench make IMAGE wide|deep FILES [--damage]
//       writes a volume holding FILES files of 1 KiB: wide, all in one directory; deep, spread
//       over min(FILES, 1000) nested directories. --damage leaves the integrity descriptor open
//       and one file's information length wrong, so the repair rewrites the main metadata too.
//   repair_bench check IMAGE
//       what `kivformat check` does, on a simulated disk: the engine's check of the volume (its
//       mount information), then for a volume it calls sound and writable the repair's reading
//       of it without writing (the directory tree, both metadata files, both space bitmaps)
//   repair_bench repair IMAGE
//       the facade's repair on a simulated card whose medium is IMAGE (the card file system
//       calls the volume inconsistent before the repair, and answers by the engine's check
//       after it)
//
// check and repair print one line of key=value: seconds (the operation), io_calls and io_bytes
// (the device reads and writes it made), io_seconds (the same reads and writes replayed alone on
// the image: what the I/O costs), work_seconds = seconds - io_seconds (the walk and everything
// else), and the answer. Peak memory is measured around the process (/usr/bin/time -v).
#include "engine/support/UdfDamage.h"
#include "engine/support/UdfOracles.h"
#include "engine/support/UdfTreeFixture.h"

#include "engine/base/KivUtilityException.h"
#include "engine/base/ProcessCallback.h"
#include "engine/drive/DriveCtrl.h"
#include "engine/format/KivUtility.h"
#include "engine/udf/check/KivVolumeStatus.h"
#include "engine/udf/repair/RepairerImpl.h"
#include "platform/Clock.h"
#include "platform/Machine.h"
#include "platform/sim/SimKivCard.h"
#include "platform/sim/SimMachine.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace udftree;
namespace sim = platform::sim;
using Clock = std::chrono::steady_clock;

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

int usage() {
    std::fprintf(stderr,
                 "usage: repair_bench make IMAGE wide|deep FILES [--damage]\n"
                 "       repair_bench check IMAGE\n"
                 "       repair_bench repair IMAGE\n");
    return 2;
}

Tree deepFiles(std::uint32_t files) {
    const std::uint32_t levels = std::min<std::uint32_t>(std::max<std::uint32_t>(files, 1), 1000);
    Tree t;
    t.root = dir("");
    Node inner;
    std::uint32_t seed = 0;
    for (std::uint32_t level = levels; level >= 1; --level) {
        Node d = dir(numbered("d", level, 4));
        // The files spread evenly, the remainder in the outermost levels.
        const std::uint32_t here = files / levels + (level <= files % levels ? 1 : 0);
        for (std::uint32_t i = 0; i < here; ++i) {
            d.children.push_back(file(numbered("f", i, 6), 1024, ++seed));
        }
        if (level < levels) d.children.push_back(std::move(inner));
        inner = std::move(d);
    }
    t.root.children.push_back(std::move(inner));
    return t;
}

int make(const std::string& image, const std::string& shape, std::uint32_t files, bool damage) {
    const Tree tree = shape == "wide" ? wideTree(files, 1024) : deepFiles(files);
    const auto start = Clock::now();
    const MetadataImage mi = makeVolumeImage(image, tree);
    if (damage) {
        damageLvid(image, LvidDamage::Open);
        const EntryPlace* first = nullptr;
        for (const EntryPlace& e : mi.entries)
            if (e.kind == EntryPlace::Kind::File) {
                first = &e;
                break;
            }
        if (first)
            damageMetadata(image, mi, Copy::Main,
                           [&](Partition& p) { setEntryLengths(p, mi, first->path, first->size + 1, first->size + 1); });
    }
    std::printf("made files=%u directories=%u metadata_blocks=%u seconds=%.3f\n", mi.counts.files, mi.counts.directories,
                mi.blocks(), since(start));
    return 0;
}

// The reads and writes of the device log replayed on image (a write rewrites the bytes it
// finds there), through the same page cache and without a flush, as the operation made them:
// the cost of the I/O alone.
struct Io {
    std::uint64_t calls = 0;
    std::uint64_t bytes = 0;
    double seconds = 0;
};

Io replay(const std::string& image, const std::vector<sim::LogEntry>& log) {
    Io io;
    std::vector<std::uint8_t> buffer;
    const int fd = ::open(image.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return io;
    const auto start = Clock::now();
    for (const sim::LogEntry& e : log) {
        // Node reads and writes, and the card's READ(10) / WRITE(10).
        std::uint64_t offset = e.offset;
        std::uint64_t length = e.length;
        bool write = e.op == "write" || e.op == "zero";
        if (e.op == "scsi" && e.cdb.size() >= 10 && (e.cdb[0] == 0x28 || e.cdb[0] == 0x2A)) {
            const std::uint64_t lba = (std::uint64_t{e.cdb[2]} << 24) | (std::uint64_t{e.cdb[3]} << 16) |
                                      (std::uint64_t{e.cdb[4]} << 8) | e.cdb[5];
            offset = lba * kBlock;
            length = ((std::uint64_t{e.cdb[7]} << 8) | e.cdb[8]) * kBlock;
            write = e.cdb[0] == 0x2A;
        } else if (e.op != "read" && !write) {
            continue;
        }
        ++io.calls;
        io.bytes += length;
        buffer.resize(static_cast<std::size_t>(length));
        const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(offset));
        if (write && n > 0) (void)!::pwrite(fd, buffer.data(), static_cast<std::size_t>(n), static_cast<off_t>(offset));
    }
    io.seconds = since(start);
    ::close(fd);
    return io;
}

void report(const char* what, double seconds, const Io& io, const std::string& answer) {
    std::printf("%s seconds=%.6f io_calls=%" PRIu64 " io_bytes=%" PRIu64 " io_seconds=%.6f work_seconds=%.6f answer=%s\n", what,
                seconds, io.calls, io.bytes, io.seconds, seconds - io.seconds, answer.c_str());
}

int check(const std::string& image) {
    ImageMachine machine(image);
    platform::mountinfo_t info{};
    const auto start = Clock::now();
    bool ok = false;
    std::string damage = "unread";
    {
        kivutill::DriveCtrl drive("/dev/sdb", false, 0);
        drive.open(false);
        ok = kivutill::checkKivVolumeStatus(drive, info);
        const bool writable = (info.WriteProtectReasonFlags & ~platform::WP_DRIVER_RESTRICTION) == 0;
        if (ok && info.MountStatus == platform::MOUNT_STATUS_NO_ERROR && writable) {
            try {
                damage = std::to_string(kivutill::RepairerImpl::findDamage(drive, info).size());
            } catch (const kivutill::KivUtilityException&) {
                damage = "unmendable";
            }
        }
        drive.close();
    }
    const double seconds = since(start);
    char answer[96];
    std::snprintf(answer, sizeof answer, "%s/0x%08X/damage=%s", ok ? "read" : "unread", info.MountStatus, damage.c_str());
    report("check", seconds, replay(image, machine.disk().log()), answer);
    return ok && info.MountStatus == platform::MOUNT_STATUS_NO_ERROR && damage == "0" ? 0 : 1;
}

struct Quiet final : quelnkiv::ProcessCallback {
    bool progress(unsigned) override { return true; }
};

int repair(const std::string& image) {
    const Geometry g = readGeometry(image);
    const std::filesystem::path folder = std::filesystem::path(image).parent_path() / "repair_bench.volumes";
    sim::SimMachine machine;
    platform::ScopedMachine scoped(machine);
    platform::ManualClock clock;
    platform::ScopedClock clockGuard(clock);
    machine.diskArbitration().setVolumesFolder(folder.string());
    sim::KivCardSpec spec;
    spec.id = "bench";
    spec.product = "Kiv-PRO";
    spec.capacityBytes = (std::uint64_t{g.lastLBA} + 1) * kBlock;
    spec.pageGroupPages = g.pageGroup;
    spec.eraseBlockPages = g.eraseBlock;
    spec.deviceName = "Kiv-PRO";
    spec.image = image;
    auto card = sim::SimKivCard::create(spec);
    sim::SimDevice& disk = machine.addDisk(card->diskSpec("sdb"));
    disk.setScsiResponder(card->responder(sim::KivTransportProfile::DeviceNode));
    bool first = true;
    disk.setMountInfoResponder([&first](platform::mountinfo_t& info) {
        if (!first) return ENOTTY;  // the engine's own check answers
        first = false;
        info = platform::mountinfo_t{};
        info.MountStatus = platform::MOUNT_STATUS_INCONSISTED_VOLUME;
        info.WriteProtectReasonFlags = platform::WP_DRIVER_RESTRICTION;
        info.MasterVDSExtentLength = 65536;
        info.MasterVDSExtentLocation = 257;
        return 0;
    });
    disk.clearLog();
    Quiet quiet;
    std::string answer = "done";
    int rc = 0;
    const auto start = Clock::now();
    try {
        kivutill::KivUtility facade(nullptr);
        facade.setCallback(&quiet);
        facade.doRepair("/dev/sdb");
    } catch (const kivutill::KivUtilityException& e) {
        char code[32];
        std::snprintf(code, sizeof code, "0x%" PRIX64, static_cast<std::uint64_t>(e.code()));
        answer = std::string("error/") + code;
        rc = 1;
    } catch (const std::exception& e) {
        answer = std::string("error/") + e.what();
        rc = 1;
    }
    const double seconds = since(start);
    const std::vector<sim::LogEntry> log = disk.log();
    report("repair", seconds, replay(image, log), answer);
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    return rc;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) return usage();
    const std::string what = argv[1];
    try {
        if (what == "make" && (argc == 5 || argc == 6)) {
            const std::string shape = argv[3];
            if (shape != "wide" && shape != "deep") return usage();
            return make(argv[2], shape, static_cast<std::uint32_t>(std::stoul(argv[4])),
                        argc == 6 && std::string(argv[5]) == "--damage");
        }
        if (what == "check" && argc == 3) return check(argv[2]);
        if (what == "repair" && argc == 3) return repair(argv[2]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "repair_bench: %s\n", e.what());
        return 1;
    }
    return usage();
}
