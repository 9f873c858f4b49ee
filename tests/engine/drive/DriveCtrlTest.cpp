// The drive controller over a simulated card: path normalisation (BSD-style and Linux names,
// mount points), device kinds and their command sets, mount information and repairability,
// formattability, and the operations that need a command set.
#include "engine/support/CardTestSupport.h"

#include "engine/scsi/BsaicInformation.h"
#include "engine/drive/DriveCtrl.h"
#include "engine/base/ErrorCodes.h"
#include "engine/scsi/SptiCtrlCam.h"
#include "engine/scsi/SptiCtrlKR41.h"
#include "engine/scsi/SptiCtrlPCI.h"
#include "engine/scsi/SptiCtrlPCIDK.h"
#include "engine/scsi/SptiCtrlPexa.h"
#include "engine/udf/check/KivVolumeStatus.h"
#include "platform/Clock.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <typeinfo>

namespace {

using namespace cardtest;
using kivutill::DriveCtrl;
using Profile = sim::KivTransportProfile;

// Runs DriveCtrl against a simulated machine and checks both the answers it gives and the traffic
// it causes. A test usually puts a card on /dev/sdb, constructs a controller, opens it, lets
// getKind choose a command set and then calls the operations. That order matters, because without
// a command set the forwarding calls throw and the yes/no queries answer false. Many expectations
// read the logs of card commands and node accesses, which are cleared just before the step under
// examination. The volume status reader is static state of DriveCtrl, shared between tests, so the
// fixture installs it anew for each one.
constexpr std::uint64_t kMiB = 1ULL << 20;

// Shared set-up for the tests below: helpers that populate the simulated machine with a card,
// plain disks, mounted volumes and a canned mount-information answer. GoogleTest builds a new
// fixture per test, so the constructor also restores the reader after a test that has removed it.
class DriveCtrlTest : public CardFixture {
protected:
    // The engine's entry points install the volume status reader; these tests make drive
    // controllers directly.
    DriveCtrlTest() { kivutill::installKivVolumeStatusReader(); }

    // The card on /dev/sdb behind profile, with the fixture's own descriptor closed again.
    void attachCard(Profile profile, sim::KivInquiryIdentity identity = {},
                    std::function<void(sim::KivCardSpec&)> tweak = nullptr) {
        // The identity and the tweak are taken by value and moved on, so a caller may pass
        // temporaries or leave both out.
        attach(profile, std::move(identity), std::move(tweak));
        device.Close();
    }
    // Creates the folder with its missing parents and returns its full path. An existing folder is
    // accepted, so a subfolder can be added below one that is already a mount point.
    std::string folder(const std::string& name) {
        const std::string path = dir / name;
        std::filesystem::create_directories(path);
        return path;
    }
    // Adds a disk of 8 MiB backed by an image file named after it in the test's folder. The tests
    // then reach it as /dev/ plus the name, or through the image file itself.
    void addDisk(const std::string& name, std::vector<sim::PartitionSpec> partitions) {
        sim::DiskSpec s;
        s.name = name;
        s.image = dir / (name + ".img");
        s.sizeBytes = 8 * kMiB;
        s.partitions = std::move(partitions);
        machine.addDisk(s);
    }
    // Records a mounted volume, given either by its device node or, with an empty node, by the
    // source string that the mount table shows.
    void mount(const std::string& node, const std::string& point, const std::string& fsType = "vfat",
               const std::string& source = "") {
        sim::MountSpec m;
        m.node = node;
        m.mountPoint = point;
        m.fsType = fsType;
        m.source = source;
        machine.addMount(m);
    }
    // Makes /dev/sdb answer mount-information requests. With a non-zero error the caller's
    // structure is left untouched and the error is returned. Both values are captured by copy,
    // because the responder runs long after this helper has returned.
    void answerMountInfo(platform::mountinfo_t answer, int error = 0) {
        machine.device("/dev/sdb")->setMountInfoResponder([answer, error](platform::mountinfo_t& info) {
            if (error == 0) info = answer;
            return error;
        });
    }
};

// ---- path normalisation ------------------------------------------------------------------

TEST_F(DriveCtrlTest, NormalisationTable) {
    const sim::PartitionSpec one{kMiB, 2 * kMiB};
    const sim::PartitionSpec two{3 * kMiB, 2 * kMiB};
    addDisk("sdb", {one, two});
    addDisk("sdc", {});
    addDisk("mmcblk0", {one});
    addDisk("nvme0n1", {one});
    mount("/dev/sdb1", folder("sdb1"));
    // A path below the mount point, not the mount point itself, must lead to the same disk.
    folder("sdb1/DCIM");
    mount("/dev/sdc", folder("sdc"), "udf");
    mount("/dev/mmcblk0p1", folder("mmc"));
    mount("/dev/nvme0n1p1", folder("nvme"), "exfat");
    // Volumes whose sources carry BSD-style names: a plain source, and one served by the
    // user-space file-system host.
    mount("", folder("disk5s1"), "udf", "/dev/disk5s1");
    // Here the device name has to be picked out of a URL-like source: disk12s3 is the part between
    // the slashes, and the expected device is its whole disk, /dev/disk12.
    mount("", folder("lifs"), "lifs", "msdos://disk12s3/CARD");
    const std::string image = dir / "sdb.img";

    // One row: the path handed to the constructor and the two names expected from it, the block
    // device and its raw counterpart.
    struct Case {
        std::string path;
        std::string device;
        std::string raw;
    };
    // Two rules show in the rows. A /dev name keeps its partition, and for BSD-style names just
    // the r prefix differs between the two results: /dev/rdisk12s3 gives /dev/disk12s3 and
    // /dev/rdisk12s3. A folder resolves to the whole disk of its volume, so a mount of
    // /dev/nvme0n1p1 gives /dev/nvme0n1. Linux names have no raw form, so both results are equal.
    const Case cases[] = {
        {"/dev/disk5", "/dev/disk5", "/dev/rdisk5"},
        {"/dev/rdisk5", "/dev/disk5", "/dev/rdisk5"},
        {"/dev/disk5s1", "/dev/disk5s1", "/dev/rdisk5s1"},
        {"/dev/rdisk12s3", "/dev/disk12s3", "/dev/rdisk12s3"},
        {dir / "disk5s1", "/dev/disk5", "/dev/rdisk5"},
        {dir / "lifs", "/dev/disk12", "/dev/rdisk12"},
        {"/dev/sdb", "/dev/sdb", "/dev/sdb"},
        {"/dev/sdb2", "/dev/sdb2", "/dev/sdb2"},
        {dir / "sdb1", "/dev/sdb", "/dev/sdb"},
        {dir / "sdb1/DCIM", "/dev/sdb", "/dev/sdb"},
        {dir / "sdc", "/dev/sdc", "/dev/sdc"},
        {dir / "mmc", "/dev/mmcblk0", "/dev/mmcblk0"},
        {dir / "nvme", "/dev/nvme0n1", "/dev/nvme0n1"},
        {image, image, image},  // an image file is opened as it stands
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // The names are worked out in the constructor, so no open is needed before asking for
        // them.
        DriveCtrl drive(c.path, false, 0);
        EXPECT_EQ(drive.devicePath(), c.device);
        EXPECT_EQ(drive.rawDevicePath(), c.raw);
    }

    // A path that cannot be examined, and a folder in no mounted volume.
    folder("loose");
    for (const std::string& path : {dir / "missing", dir / "loose"}) {
        SCOPED_TRACE(path);
        // The constructor itself throws, which is why the controller is created inside the
        // callable. The message quotes the path as it was given.
        expectKivError(kivutill::KIV_ERR_STATFS, {"statfs error: mountPath=\"" + path + "\""},
                       [&] { DriveCtrl drive(path, false, 0); });
    }
}

// ---- kinds -------------------------------------------------------------------------------

TEST_F(DriveCtrlTest, KindTable) {
    attachCard(Profile::DeviceNode);
    // The service is published once, but a row uses it only when viaService is set; the others
    // pass 0 and go through the device node.
    const platform::ServiceHandle service = publishDriverExtension();
    const sim::KivInquiryIdentity camcorder{"Tavo", "Camcorder X1", "1.00"};
    const sim::KivInquiryIdentity foreign{"Other", "Disk", "1.00"};

    // One row: what the device claims to be, how the controller is created, and the kind number
    // with either a command set type, no command set, or an error.
    struct Case {
        const char* what;
        Profile profile;
        sim::KivInquiryIdentity identity;
        bool pexa;
        bool viaService;
        bool forFormat;
        std::uint32_t kind;
        const std::type_info* command;  // null: none
        std::uint64_t error;            // 0: none
        std::string message;
    };
    // The format flag changes the outcome for two devices. A camcorder gets a command set for
    // plain use but is refused for formatting, and an unknown device yields null for plain use but
    // an error for formatting. The storage-drive row carries the same foreign identity as the
    // unknown ones, so it is the constructor flag that makes it kind 4.
    const Case cases[] = {
        {"reader", Profile::ReaderKR41, {}, false, false, false, 1, &typeid(kivutill::SptiCtrlKR41), 0, ""},
        {"reader, format", Profile::ReaderKR41, {}, false, false, true, 1, &typeid(kivutill::SptiCtrlKR41), 0, ""},
        {"slot", Profile::DeviceNode, {}, false, false, false, 2, &typeid(kivutill::SptiCtrlPCI), 0, ""},
        {"slot, format", Profile::DeviceNode, {}, false, false, true, 2, &typeid(kivutill::SptiCtrlPCI), 0, ""},
        {"driver extension", Profile::DeviceNode, {}, false, true, true, 2, &typeid(kivutill::SptiCtrlPCIDK), 0, ""},
        {"camcorder", Profile::DeviceNode, camcorder, false, false, false, 3, &typeid(kivutill::SptiCtrlCam), 0, ""},
        {"camcorder, format", Profile::DeviceNode, camcorder, false, false, true, 3, nullptr,
         kivutill::KIV_ERR_CAMCORDER, "Formatter not support QUELN (ProductID=\"Camcorder X1\")"},
        {"storage drive", Profile::DeviceNode, foreign, true, false, true, 4, &typeid(kivutill::SptiCtrlPexa), 0, ""},
        {"unknown", Profile::DeviceNode, foreign, false, false, false, 0, nullptr, 0, ""},
        {"unknown, format", Profile::DeviceNode, foreign, false, false, true, 0, nullptr,
         kivutill::KIV_ERR_UNKNOWN_DEVICE, "UnKnown device driver (VendorID=\"Other\" ProductID=\"Disk\")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Swapping the responder lets one node play a different device in each row. It has to
        // happen before getKind, which classifies by what the device answers.
        machine.device("/dev/sdb")->setScsiResponder(card->responder(c.profile, c.identity));
        card->clearLog();
        DriveCtrl drive("/dev/sdb", c.pexa, c.viaService ? service : 0);
        drive.open(false);
        if (c.error != 0) {
            expectKivError(c.error, {c.message}, [&] { drive.getKind(c.forFormat); });
        } else {
            kivutill::SptiCtrlBase* command = drive.getKind(c.forFormat);
            if (c.command) {
                // Must be fatal: typeid on a dereferenced null pointer would throw instead of
                // reporting a plain failure. With a valid object it gives the dynamic type, which
                // tells the command sets apart behind the common base pointer.
                ASSERT_NE(command, nullptr);
                EXPECT_EQ(typeid(*command), *c.command);
            } else {
                EXPECT_EQ(command, nullptr);
            }
        }
        // Checked after errors too: the kind is recorded before getKind throws, so a camcorder
        // refused for formatting still reports 3.
        EXPECT_EQ(drive.kind(), c.kind);
        if (c.pexa) {
            EXPECT_TRUE(card->log().empty());  // the storage drive is not asked
        }
    }
}

// Follows the calls through to a slot card's command set and compares the results with what the
// simulated card and driver were given.
TEST_F(DriveCtrlTest, ForwardsToTheCommandSet) {
    attachCard(Profile::DeviceNode);
    machine.setDriverVersion(kivutill::SptiCtrlPCI::kCardDriverBundle, "3.0.0");
    DriveCtrl drive("/dev/sdb", false, 0);
    drive.open(false);
    // Fatal, since the calls below would throw without a command set.
    ASSERT_NE(drive.getKind(true), nullptr);

    std::string product, revision, vendor;
    drive.getProductId(product);
    EXPECT_EQ(product, "Kiv-PRO");
    drive.getDiskInfo(product, revision, vendor);
    EXPECT_EQ(product, "Kiv-PRO");
    EXPECT_EQ(revision, "2.12");
    EXPECT_EQ(vendor, "Tavo");

    const DriveCtrl::Capacity capacity = drive.readCapacity();
    std::uint64_t blockLength = capacity.blockLength, lastLBA = capacity.lastLBA;
    EXPECT_EQ(blockLength, 2048u);
    // The controller reports the last address, not the number of sectors, hence the minus one.
    EXPECT_EQ(lastLBA, kCardSectors - 1);
    // Cleared so that the value left by readCapacity cannot satisfy the check on getN.
    lastLBA = 0;
    drive.getN(lastLBA);
    EXPECT_EQ(lastLBA, kCardSectors - 1);

    // Each flag starts as the opposite of its expected value, so a call that leaves it unset is
    // noticed.
    bool isKiv = false, writeProtect = true, exists = false;
    std::uint16_t pageSize = 0, pageGroup = 0;
    std::uint32_t eraseBlock = 0;
    std::string model;
    drive.getModeSense10(isKiv, writeProtect, pageSize, eraseBlock, pageGroup, &model);
    EXPECT_TRUE(isKiv);
    EXPECT_FALSE(writeProtect);
    EXPECT_EQ(pageSize, 2048u);
    EXPECT_EQ(pageGroup, 64u);
    // The erase block is counted in pages, like the page group: 4096 pages of 2048 bytes are 8
    // MiB, and 64 pages are 128 KiB.
    EXPECT_EQ(eraseBlock, 4096u);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test;
    // text may follow the product name.
    EXPECT_EQ(model.rfind("Kiv-PRO", 0), 0u);
    drive.checkMediaExist(exists);
    EXPECT_TRUE(exists);
    EXPECT_TRUE(drive.isSupportCodePage20());

    kivutill::BsaicInformation info;
    drive.getInformation(info);
    EXPECT_EQ(info.kind, 2u);
    EXPECT_TRUE(info.mediaExist);
    // Here the capacity is in bytes and signed, unlike the last block address returned by
    // readCapacity.
    EXPECT_EQ(info.capacity, static_cast<std::int64_t>(kCardBytes));
    EXPECT_EQ(info.driverVersion, "3.0.0");
}

// Checks that a missing command set is reported by an exception before anything is sent or
// written, while the yes/no queries and getInformation stay usable.
TEST_F(DriveCtrlTest, WithoutACommandSet) {
    attachCard(Profile::DeviceNode, {"Other", "Disk", "1.00"});
    DriveCtrl drive("/dev/sdb", false, 0);
    // Opened for writing, so that the two format calls fail for want of a command set and not
    // because the drive is closed.
    drive.open(true);
    // The calls that must throw. The two doPart1Format entries are different overloads: without
    // arguments it formats a card, with a range and block size it fills that range with zeros.
    const std::vector<std::pair<const char*, std::function<void()>>> calls = {
        {"getProductId", [&] { std::string p; drive.getProductId(p); }},
        {"getDiskInfo", [&] { std::string p, r, v; drive.getDiskInfo(p, r, v); }},
        {"getN", [&] { std::uint64_t n = 0; drive.getN(n); }},
        {"readCapacity", [&] { (void)drive.readCapacity(); }},
        {"getModeSense10",
         [&] {
             bool k = false, w = false;
             std::uint16_t p = 0, g = 0;
             std::uint32_t e = 0;
             drive.getModeSense10(k, w, p, e, g, nullptr);
         }},
        {"checkMediaExist", [&] { bool e = false; drive.checkMediaExist(e); }},
        {"card format", [&] { drive.doPart1Format(); }},
        {"zero-fill", [&] { drive.doPart1Format(0, 10, 512); }},
    };
    // Before any classification, and after classifying a device of no known kind.
    for (const bool classified : {false, true}) {
        // Both passes share one controller, so the unclassified pass has to come first.
        SCOPED_TRACE(classified ? "unknown kind" : "not classified");
        if (classified) {
            // Classified with false, because with true an unknown device would throw here instead
            // of returning null.
            ASSERT_EQ(drive.getKind(false), nullptr);
        }
        // Cleared after getKind, whose own questions to the device would otherwise be counted
        // against the calls below.
        card->clearLog();
        machine.device("/dev/sdb")->clearLog();
        for (const auto& [name, call] : calls) {
            SCOPED_TRACE(name);
            expectKivError(kivutill::KIV_ERR_INTERNAL_NO_SPTICTRL, {"Internal error: m_pSptiCtrl is NULL"}, call);
        }
        EXPECT_TRUE(card->log().empty());
        for (const sim::LogEntry& e : machine.device("/dev/sdb")->log()) EXPECT_FALSE(e.wrote()) << e.op;
        EXPECT_FALSE(drive.isFormattable());
        EXPECT_FALSE(drive.isSupportCodePage20());
        kivutill::BsaicInformation info;
        // Marker values show what getInformation touches: the kind is overwritten with 0, while
        // the capacity keeps its -1 because there is nothing to ask for it.
        info.kind = 9;
        info.capacity = -1;
        drive.getInformation(info);
        EXPECT_EQ(info.kind, 0u);
        EXPECT_EQ(info.capacity, -1);
    }
}

// Covers sector transfer and the card's own format on a single opened and classified controller.
TEST_F(DriveCtrlTest, CardPhysicalFormatAndSectorsGoThroughTheDrive) {
    platform::ManualClock clock;
    // The manual clock replaces the real one for the scope of the test. It is set up before the
    // controller, so the time-bounded format runs under it.
    platform::ScopedClock clockGuard(clock);
    ProgressRecorder progress;
    attachCard(Profile::DeviceNode);
    DriveCtrl drive("/dev/sdb", false, 0);
    drive.open(true);
    drive.getKind(true);

    // Sectors written split at page-group boundaries, read in one piece.
    std::vector<std::uint8_t> out(3 * 2048);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i * 7);
    // The last sector before 3 GiB: 3 GiB / 2048 is 1572864, so start is 1572863. The number is
    // odd, which puts it at the end of a two-sector group, and the byte offset is too large for a
    // signed 32-bit integer.
    const std::uint64_t start = (3ULL << 30) / 2048 - 1;
    machine.device("/dev/sdb")->clearLog();
    // With groups of two sectors, the three sectors from 1572863 split into one sector up to the
    // boundary and then a full group of two, which gives the lengths 2048 and 4096 expected below.
    drive.writeSector(2048, 2, start, 3, out.data());
    std::vector<std::uint8_t> in(out.size());
    std::uint32_t bytesRead = 0;
    ASSERT_TRUE(drive.readSector(2048, 64, start, 3, in.data(), bytesRead, false));
    EXPECT_EQ(bytesRead, out.size());
    EXPECT_EQ(in, out);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> writes;
    // The log also holds the read, so entries are filtered by operation.
    for (const sim::LogEntry& e : machine.device("/dev/sdb")->log())
        if (e.op == "write") writes.emplace_back(e.offset, e.length);
    EXPECT_EQ(writes, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{start * 2048, 2048}, {(start + 1) * 2048, 4096}}));

    // Drops the commands sent while classifying, so that the list below begins with those of the
    // format.
    card->clearLog();
    drive.doPart1Format();
    EXPECT_EQ(progress.reports.front(), 10u);
    EXPECT_EQ(progress.reports.back(), 90u);
    // The capacity (for the time bound), then BLANK.
    ASSERT_GE(cdbs().size(), 2u);
    // 0x25 is the SCSI command READ CAPACITY (10).
    EXPECT_EQ(cdbs()[0][0], 0x25);
    EXPECT_EQ(cdbs()[1], (std::vector<std::uint8_t>{0xFB, 0, 0, 0x04, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_FALSE(drive.isTaskCanceled());
}

// ---- mount information ---------------------------------------------------------------------

TEST_F(DriveCtrlTest, RepairabilityTable) {
    attachCard(Profile::DeviceNode);
    const platform::ServiceHandle service = publishDriverExtension();
    struct Case {
        std::uint32_t status;
        std::uint32_t flags;
        int providerError;
        bool repairable;
        bool got;
    };
    // Repairable needs both status 0x80000001 and no flag other than 8. So 9, which is 8 plus 1,
    // is refused, as is 4 alone, and another status is refused even with no flags. When the
    // provider fails there is no information, and the answer is no whatever the values.
    const Case cases[] = {
        {0x80000001, 8, 0, true, true},   // only the driver's own restriction
        {0x80000001, 0, 0, true, true},
        {0x80000001, 9, 0, false, true},  // ... plus a device condition
        {0x80000001, 4, 0, false, true},
        {0x80000002, 0, 0, false, true},
        {0, 0, 0, false, true},
        {0x80000001, 8, EIO, false, false},  // the provider fails
    };
    // The whole table runs over both routes, the device node and the driver extension, which must
    // agree.
    for (const bool viaService : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(::testing::Message() << (viaService ? "driver extension " : "node ") << std::hex << c.status
                                              << "/" << c.flags << " error " << std::dec << c.providerError);
            // The values 1, 0x8000 and 0x20 have no part in the decision; they are there to show
            // that the fields arrive in the right places.
            answerMountInfo({c.status, c.flags, 0, 1, 0x8000, 0x20}, c.providerError);
            DriveCtrl drive("/dev/sdb", false, viaService ? service : 0);
            drive.open(false);
            platform::mountinfo_t info{};
            // Starts as the opposite of the expected value, so a call that does not set it fails
            // the next check.
            bool got = !c.got;
            EXPECT_EQ(drive.isRepairable(info, &got), c.repairable);
            EXPECT_EQ(got, c.got);
            // The second output is optional: null must be accepted and must not change the answer.
            EXPECT_EQ(drive.isRepairable(info, nullptr), c.repairable);
            if (c.got) {
                EXPECT_EQ(info.MountStatus, c.status);
                EXPECT_EQ(info.WriteProtectReasonFlags, c.flags);
                EXPECT_EQ(info.MountFlags, 1u);
                EXPECT_EQ(info.MasterVDSExtentLength, 0x8000u);
                EXPECT_EQ(info.MasterVDSExtentLocation, 0x20u);
            }
        }
    }
}

TEST_F(DriveCtrlTest, MountInformationWithoutAProvider) {
    attachCard(Profile::DeviceNode);
    // No card file system answers (as on Linux): the engine reads the volume itself, and this
    // blank card holds none, so there is no information and nothing to repair.
    DriveCtrl drive("/dev/sdb", false, 0);
    drive.open(false);
    platform::mountinfo_t info{};
    // Reset so that the ENOTTY seen afterwards comes from this call. It is the usual error for a
    // device request that the node does not know.
    errno = 0;
    EXPECT_FALSE(drive.getMountInformation(info));
    EXPECT_EQ(errno, ENOTTY);
    bool got = true;
    EXPECT_FALSE(drive.isRepairable(info, &got));
    EXPECT_FALSE(got);

    // A driver-extension service that cannot be opened.
    DriveCtrl gone("/dev/sdb", false, 0x7777);
    EXPECT_FALSE(gone.getMountInformation(info));
}

TEST_F(DriveCtrlTest, MountInformationWithoutAVolumeStatusReader) {
    attachCard(Profile::DeviceNode);
    sim::SimDevice& node = *machine.device("/dev/sdb");
    // Counts the node's logged reads afresh at each call, so it can be used before and after the
    // reader is installed.
    const auto reads = [&] {
        const auto& log = node.log();
        return std::count_if(log.begin(), log.end(), [](const sim::LogEntry& e) { return e.op == "read"; });
    };
    // Removes the reader for the whole process, not just for one controller. It is put back below,
    // and the fixture's constructor would do so for the next test anyway.
    DriveCtrl::setVolumeStatusReader(nullptr);
    DriveCtrl drive("/dev/sdb", false, 0);
    drive.open(false);
    platform::mountinfo_t info{};
    node.clearLog();
    errno = 0;
    EXPECT_FALSE(drive.getMountInformation(info));
    EXPECT_EQ(errno, ENOTTY);
    // Without a reader the engine must give up without touching the volume; the later check that
    // reads occur shows that this count is able to change.
    EXPECT_EQ(reads(), 0);
    kivutill::installKivVolumeStatusReader();
    EXPECT_EQ(DriveCtrl::volumeStatusReader(), &kivutill::checkKivVolumeStatus);
    // The reader reads the card, which is blank: still no information.
    EXPECT_FALSE(drive.getMountInformation(info));
    EXPECT_EQ(errno, ENOTTY);
    EXPECT_GT(reads(), 0);
}

// ---- formattability -------------------------------------------------------------------------

TEST_F(DriveCtrlTest, FormattabilityTable) {
    attachCard(Profile::ReaderKR41);
    struct Case {
        const char* what;
        std::function<void(sim::KivCardSpec&)> tweak;
        bool mediumTypeZero;
        bool formattable;
    };
    // Builds a tweak that sets the three geometry values. They are captured by copy, since the
    // tweak runs after this call has ended.
    const auto geometry = [](std::uint16_t page, std::uint16_t group, std::uint32_t erase) {
        return [=](sim::KivCardSpec& s) {
            s.pageBytes = page;
            s.pageGroupPages = group;
            s.eraseBlockPages = erase;
        };
    };
    // The page must be 2048 bytes; the accepted limits are 32 KiB to 512 KiB for the group and 2
    // MiB to 64 MiB for the erase block, ends included. Sizes are pages times 2048: 16 pages make
    // 32 KiB and pass, 15 do not. 96 KiB (48 pages) and 3 MiB (1536 pages) lie inside the limits
    // but are refused; neither is a power of two.
    const Case cases[] = {
        {"usual card", nullptr, false, true},
        {"page 4096", geometry(4096, 64, 4096), false, false},
        {"page 1024", geometry(1024, 64, 4096), false, false},
        {"group 32 KiB", geometry(2048, 16, 4096), false, true},
        {"group just under 32 KiB", geometry(2048, 15, 4096), false, false},
        {"group 512 KiB", geometry(2048, 256, 4096), false, true},
        {"group just over 512 KiB", geometry(2048, 257, 4096), false, false},
        {"group 96 KiB", geometry(2048, 48, 4096), false, false},
        {"erase block 2 MiB", geometry(2048, 64, 1024), false, true},
        {"erase block just under 2 MiB", geometry(2048, 64, 1023), false, false},
        {"erase block 64 MiB", geometry(2048, 64, 32768), false, true},
        {"erase block just over 64 MiB", geometry(2048, 64, 32769), false, false},
        {"erase block 3 MiB", geometry(2048, 64, 1536), false, false},
        {"write protected", [](sim::KivCardSpec& s) { s.writeProtected = true; }, false, false},
        {"not a Kiv card", [](sim::KivCardSpec& s) { s.deviceName = "Other"; }, false, false},
        {"medium type not 0x80", nullptr, true, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The counter gives each row its own image file, so a card is not built on the file of the
        // row before.
        sim::KivCardSpec spec = cardSpec(dir / ("geometry" + std::to_string(n++) + ".img"));
        if (c.tweak) c.tweak(spec);
        auto answering = sim::SimKivCard::create(spec);
        auto inner = answering->responder(Profile::ReaderKR41);
        const bool zeroType = c.mediumTypeZero;
        // Wraps the card's responder: the card answers first, then the reply is altered. 0x5A is
        // MODE SENSE (10), whose header holds the medium type in byte 2. The length check keeps
        // the change within the data actually returned.
        machine.device("/dev/sdb")->setScsiResponder([inner, zeroType](platform::scsireq_t& req, std::uint8_t* data) {
            inner(req, data);
            if (zeroType && req.cmd[0] == 0x5A && data && req.datalen_used > 2) data[2] = 0x00;
        });
        DriveCtrl drive("/dev/sdb", false, 0);
        drive.open(false);
        // Needed even though its result is unused, because an unclassified drive is never
        // formattable and the accepted rows would fail.
        drive.getKind(false);
        EXPECT_EQ(drive.isFormattable(), c.formattable);
    }
}

// A camcorder has a command set, yet both queries must answer no from the kind alone.
TEST_F(DriveCtrlTest, KindsWithoutTheMediaPageAreNotFormattable) {
    attachCard(Profile::DeviceNode, {"Tavo", "Camcorder X1", "1.00"});
    DriveCtrl drive("/dev/sdb", false, 0);
    drive.open(false);
    EXPECT_FALSE(drive.isFormattable());  // not classified yet
    ASSERT_NE(drive.getKind(false), nullptr);
    // Classifying has already talked to the device, so the log is emptied to show that the two
    // queries send nothing.
    card->clearLog();
    EXPECT_FALSE(drive.isSupportCodePage20());
    EXPECT_FALSE(drive.isFormattable());
    EXPECT_TRUE(card->log().empty());  // the page is not even asked for
}

} // namespace
