#pragma once
// Test support for the format flows and the facade: a progress callback that records the
// reports and can answer "stop" (or throw), scripted mount-status answers, the disk-arbitration
// requests as text, and two rigs on a simulated machine with a manual clock: a Kiv card behind
// one of its transports, and a disk (with a partition for the volume flow) over a sparse image.
#include "engine/support/CardTestSupport.h"
#include "engine/support/FatImageSupport.h"
#include "engine/support/FoundationFakes.h"

#include "engine/drive/DriveCtrl.h"
#include "engine/format/FormatterImpl.h"
#include "engine/udf/check/KivVolumeStatus.h"
#include "engine/base/ProcessCallback.h"
#include "engine/base/UTF16StringInformation.h"
#include "platform/Clock.h"
#include "platform/Records.h"
#include "platform/sim/SimDiskArbitration.h"
#include "platform/sim/SimMachine.h"
#include "platform/sim/SimSystemTools.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace flowtest {

namespace sim = platform::sim;

// Records every report. Answers false to every report (refuseAll) or to every report whose
// percentage is in stopAt; true otherwise. A thrower, when set, is called at the report of
// throwAt instead of answering.
class Answers final : public quelnkiv::ProcessCallback {
public:
    std::vector<unsigned> reports;
    bool refuseAll = false;
    std::set<unsigned> stopAt;
    std::optional<unsigned> throwAt;
    std::function<void()> thrower;

    bool progress(unsigned percent) override {
        reports.push_back(percent);
        if (throwAt && *throwAt == percent && thrower) thrower();
        return !refuseAll && stopAt.count(percent) == 0;
    }
};

// One answer of the card file system's mount-information request: an errno value, or 0 and
// the status.
struct MountAnswer {
    int error = 0;
    std::uint32_t status = 0;
};

inline MountAnswer status(std::uint32_t s) { return {0, s}; }
inline MountAnswer failure(int error) { return {error, 0}; }

// Answers the device's mount-information requests in order; the last answer repeats.
// Counts the requests.
class MountScript {
public:
    MountScript(sim::SimDevice& device, std::vector<MountAnswer> answers)
        : m_state(std::make_shared<State>()) {
        m_state->answers.assign(answers.begin(), answers.end());
        device.setMountInfoResponder([state = m_state](platform::mountinfo_t& info) {
            std::lock_guard<std::mutex> lock(state->mutex);
            ++state->asked;
            const MountAnswer a = state->answers.empty() ? MountAnswer{} : state->answers.front();
            if (state->answers.size() > 1) state->answers.pop_front();
            if (a.error != 0) return a.error;
            info = platform::mountinfo_t{};
            info.MountStatus = a.status;
            info.MasterVDSExtentLength = 65536;
            info.MasterVDSExtentLocation = 257;
            return 0;
        });
    }
    int asked() const {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        return m_state->asked;
    }

private:
    struct State {
        std::mutex mutex;
        std::deque<MountAnswer> answers;
        int asked = 0;
    };
    std::shared_ptr<State> m_state;
};

// The disk-arbitration requests made so far, as "unmount sdb" (options appended when set).
inline std::vector<std::string> arbiterCalls(sim::SimDiskArbitration& arbiter) {
    std::vector<std::string> out;
    for (const sim::SimDiskCall& c : arbiter.calls()) {
        std::string line = std::string(platform::diskOpName(c.op)) + " " + c.bsdName;
        if (c.options != 0) line += " options " + std::to_string(c.options);
        out.push_back(line);
    }
    return out;
}

inline bool contains(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Whether the recorded log has a line with text.
inline bool logged(const foundationtest::RecordingLog& log, const std::string& text) {
    return std::any_of(log.lines.begin(), log.lines.end(),
                       [&](const foundationtest::RecordingLog::Line& l) { return l.text == text; });
}

// The last lines of the recorded log, for readable failures.
inline std::string tail(const foundationtest::RecordingLog& log, std::size_t lines = 25) {
    std::string out;
    const std::size_t from = log.lines.size() > lines ? log.lines.size() - lines : 0;
    for (std::size_t i = from; i < log.lines.size(); ++i) out += "\n  " + log.lines[i].text;
    return out;
}

// The percentages as text, for readable failures.
inline std::string join(const std::vector<unsigned>& values) {
    std::string out;
    for (unsigned v : values) out += (out.empty() ? "" : " ") + std::to_string(v);
    return out;
}

// ---- a simulated card --------------------------------------------------------------------

namespace k = kivutill;
using Profile = sim::KivTransportProfile;

inline constexpr std::uint32_t kSector = 2048;

enum class Transport { DeviceNode, DriverExtension, UserClient, Reader };

inline const char* transportName(Transport t) {
    switch (t) {
    case Transport::DeviceNode: return "device node";
    case Transport::DriverExtension: return "driver extension";
    case Transport::UserClient: return "user client";
    case Transport::Reader: return "reader";
    }
    return "?";
}

// A simulated machine with a manual clock and one Kiv card on /dev/sdb behind a transport,
// installed for the rig's lifetime; the card's image is removed with it.
struct CardRig {
    using Tweak = std::function<void(sim::KivCardSpec&)>;

    explicit CardRig(Transport transport, const Tweak& tweak = nullptr) {
        machine.diskArbitration().setVolumesFolder(dir / "volumes");
        sim::KivCardSpec spec = cardtest::cardSpec(dir / "card.img");
        // Cards hold whole erase blocks (page 0x20 gives the capacity in erase blocks).
        const std::uint64_t eraseBlockBytes = std::uint64_t{spec.eraseBlockPages} * kSector;
        spec.capacityBytes = spec.capacityBytes / eraseBlockBytes * eraseBlockBytes;
        if (tweak) tweak(spec);
        card = sim::SimKivCard::create(spec);
        sim::DiskSpec ds = card->diskSpec("sdb");
        ds.cardDriverClient = transport == Transport::UserClient;
        disk = &machine.addDisk(ds);
        disk->setScsiResponder(
            card->responder(transport == Transport::Reader ? Profile::ReaderKR41 : Profile::DeviceNode));
        if (transport == Transport::DriverExtension) {
            service = machine.addDriverExtensionService("sdb", card->responder(Profile::DriverExtension));
            // The card file system behind the driver extension answers by the engine's own
            // check of the volume.
            disk->setMountInfoResponder([](platform::mountinfo_t& info) {
                k::DriveCtrl drive("/dev/sdb", false, 0);
                drive.open(false);
                return k::checkKivVolumeStatus(drive, info) ? 0 : (errno != 0 ? errno : EIO);
            });
        }
        if (transport == Transport::UserClient) {
            // Neither the node nor the opening helper may be used: the user client serves.
            sim::Faults refused;
            refused.openErrno = EACCES;
            disk->setFaults(refused);
            machine.setHelperRefuses("/dev/sdb", true);
        }
    }

    sim::SimDiskArbitration& arbiter() { return machine.diskArbitration(); }

    void format(bool physical, const char* label = "CARD", k::FileSystem type = k::FS_KIV_UDF) {
        k::FormatterImpl formatter(service);
        formatter.Format("/dev/sdb", physical, label, type, &answers);
    }
    // The card mounted as if the system had (no file system needed).
    void mountCard() {
        const std::string point = dir / "mnt";
        ::mkdir(point.c_str(), 0700);
        machine.addMount({"/dev/sdb", point, "udf", "", false});
    }
    bool cardMounted() {
        const auto mounts = machine.topology().mounts();
        return mounts && std::any_of(mounts->begin(), mounts->end(),
                                     [](const platform::MountEntry& m) { return m.device == "/dev/sdb"; });
    }
    std::size_t writes() const {
        std::size_t n = 0;
        for (const sim::LogEntry& e : disk->log())
            if (e.wrote()) ++n;
        return n;
    }
    std::vector<std::uint8_t> read(std::uint64_t sector, std::size_t sectors = 1) const {
        std::vector<std::uint8_t> out(sectors * kSector);
        const int fd = ::open(card->spec().image.c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::pread(fd, out.data(), out.size(), static_cast<off_t>(sector * kSector)),
                  static_cast<ssize_t>(out.size()));
        ::close(fd);
        return out;
    }
    void put(std::uint64_t sector, const std::vector<std::uint8_t>& bytes) const {
        const int fd = ::open(card->spec().image.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(sector * kSector)),
                  static_cast<ssize_t>(bytes.size()));
        ::close(fd);
    }
    std::uint64_t lastLBA() const { return card->sectors() - 1; }

    devtest::TempDir dir;
    sim::SimMachine machine;
    platform::ScopedMachine guard{machine};
    platform::ManualClock clock;
    platform::ScopedClock clockGuard{clock};
    std::shared_ptr<sim::SimKivCard> card;
    sim::SimDevice* disk = nullptr;
    platform::ServiceHandle service = 0;
    Answers answers;
    foundationtest::RecordingLog log;
};

// The sectors one quick format of rig's card writes, and what they held before it: taken over
// a card formatted once already, so that a format failed at one of its writes can be undone.
struct FormatWrites {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> written;  // {first sector, sectors}
    std::vector<std::vector<std::uint8_t>> former;

    explicit FormatWrites(CardRig& rig) {
        rig.format(false, "FIRST");
        rig.disk->clearLog();
        rig.format(false, "FIRST");
        for (const sim::LogEntry& e : rig.disk->log())
            if (e.wrote()) written.emplace_back(e.offset / kSector, e.length / kSector);
        for (const auto& [sector, count] : written) former.push_back(rig.read(sector, count));
    }
    std::size_t size() const { return written.size(); }
    // Writes to fail, 1-based: the first head, the last tail, and about parts more between.
    std::vector<std::size_t> failing(std::size_t head, std::size_t tail, std::size_t parts) const {
        std::vector<std::size_t> out;
        const std::size_t total = written.size();
        for (std::size_t k = 1; k <= total; ++k)
            if (k <= head || k + tail >= total || k % (total / parts) == 0) out.push_back(k);
        return out;
    }
    void restore(const CardRig& rig) const {
        for (std::size_t i = 0; i < written.size(); ++i) rig.put(written[i].first, former[i]);
    }
    bool unchanged(const CardRig& rig) const {
        for (std::size_t i = 0; i < written.size(); ++i)
            if (rig.read(written[i].first, written[i].second) != former[i]) return false;
        return true;
    }
};

// ---- a simulated disk --------------------------------------------------------------------

constexpr std::uint64_t kMiB = 1ULL << 20;
constexpr std::uint64_t kDiskBytes = 64 * kMiB;
constexpr std::uint64_t kDiskLast = kDiskBytes / 512 - 1;
// The volume: partition 1 of a 72 MiB disk, 64 MiB from 1 MiB.
constexpr std::uint64_t kVolumeFirst = 2048;
constexpr std::uint64_t kVolumeLast = kVolumeFirst + kDiskBytes / 512 - 1;
constexpr std::uint64_t kFillWrites = kDiskBytes / 65536;

enum class Flow { DiskFat, DiskExFat, Volume };

inline const char* flowName(Flow f) {
    switch (f) {
    case Flow::DiskFat: return "disk FAT32";
    case Flow::DiskExFat: return "disk exFAT";
    case Flow::Volume: return "volume FAT32";
    }
    return "?";
}

inline const std::u16string kExFatLabel = u"Ärchiv";

// A simulated machine with a manual clock and a disk /dev/sdb (for the volume flow with its
// partition /dev/sdb1), installed for the rig's lifetime; the image goes with it.
struct DiskRig {
    explicit DiskRig(Flow f) : flow(f) {
        machine.diskArbitration().setVolumesFolder(dir / "volumes");
        sim::DiskSpec s;
        s.name = "sdb";
        s.image = dir / "disk.img";
        s.sizeBytes = f == Flow::Volume ? kDiskBytes + 8 * kMiB : kDiskBytes;
        // The disk flows' disk has a former partition (no file system) as well.
        s.partitions.push_back({kVolumeFirst * 512, f == Flow::Volume ? kDiskBytes : kDiskBytes - kMiB});
        disk = &machine.addDisk(s);
    }

    const char* node() const { return flow == Flow::Volume ? "/dev/sdb1" : "/dev/sdb"; }
    sim::SimDiskArbitration& arbiter() { return machine.diskArbitration(); }
    sim::SimSystemTools& tools() { return machine.systemTools(); }

    // Runs the rig's flow; sizes of 0 are passed as 0 ("read them from the device").
    void format(bool zeroFill, const char* label = "disk", std::uint64_t sectorSize = 512,
                std::optional<std::uint64_t> last = std::nullopt, std::optional<std::uint64_t> first = std::nullopt) {
        k::FormatterImpl formatter(0);
        switch (flow) {
        case Flow::DiskFat:
            formatter.FormatDisk("/dev/sdb", zeroFill, label, k::FS_FAT32, &answers, sectorSize,
                                 last.value_or(kDiskLast));
            break;
        case Flow::DiskExFat: {
            k::UTF16StringInformation text;
            text.text = kExFatLabel.data();
            text.characterLength = static_cast<std::uint32_t>(kExFatLabel.size());
            text.byteLength = text.characterLength * 2;
            formatter.FormatDisk("/dev/sdb", zeroFill, &text, k::FS_EXFAT, &answers, sectorSize,
                                 last.value_or(kDiskLast));
            break;
        }
        case Flow::Volume:
            formatter.FormatVolume("/dev/sdb1", zeroFill, label, k::FS_FAT32, &answers, sectorSize,
                                   first.value_or(kVolumeFirst), last.value_or(kVolumeLast));
            break;
        }
        cancelled = formatter.IsTaskCanceled();
    }
    // The node mounted as if the system had.
    void mountNode(const std::string& node) {
        const std::string point = dir / ("mnt" + node.substr(node.rfind('/')));
        ::mkdir(point.c_str(), 0700);
        machine.addMount({node, point, "vfat", "", false});
    }
    std::vector<std::string> mounted() {
        std::vector<std::string> out;
        const auto mounts = machine.topology().mounts();
        for (const platform::MountEntry& m : mounts.value()) out.push_back(m.device);
        return out;
    }
    std::size_t writes() const {
        std::size_t n = 0;
        for (const sim::LogEntry& e : disk->log())
            if (e.wrote()) ++n;
        return n;
    }
    std::vector<std::uint8_t> read(std::uint64_t offset, std::size_t bytes) const {
        std::vector<std::uint8_t> out(bytes);
        const int fd = ::open(disk->imagePath().c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_EQ(::pread(fd, out.data(), bytes, static_cast<off_t>(offset)), static_cast<ssize_t>(bytes));
        ::close(fd);
        return out;
    }
    void failWriteAt(int n) {
        sim::Faults f = disk->faults();
        f.failWriteAt = n;
        disk->setFaults(f);
    }
    // Forget what happened so far (preparation).
    void clear() {
        disk->clearLog();
        arbiter().clearCalls();
        tools().clearCalls();
        answers = Answers{};
        log.lines.clear();
    }

    Flow flow;
    devtest::TempDir dir;
    sim::SimMachine machine;
    platform::ScopedMachine guard{machine};
    platform::ManualClock clock;
    platform::ScopedClock clockGuard{clock};
    sim::SimDevice* disk = nullptr;
    Answers answers;
    bool cancelled = false;
    foundationtest::RecordingLog log;
};

} // namespace flowtest
