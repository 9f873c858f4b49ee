// The card format flows on a simulated Kiv card: the medium checks in their order, unmount
// tolerance and the forced unmount, remount and the final mount status, progress, the
// serial-number rule, the physical format, interrupted writes, and whole formats on every
// transport judged by udfinfo and 7-Zip.
#include "engine/support/FormatterTestSupport.h"

#include "engine/base/ErrorCodes.h"
#include "engine/format/FormatterImpl.h"
#include "engine/format/KivUtility.h"
#include "engine/base/KivUtilityException.h"
#include "engine/scsi/SptiCtrlPCI.h"
#include "platform/Clock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace flowtest;
using platform::DiskOp;
using sim::SimDiskAnswer;

constexpr std::uint32_t kInconsistent = platform::MOUNT_STATUS_INCONSISTED_VOLUME;

// Answers READ CAPACITY with a block length of 512 bytes.
sim::ScsiResponder withBlockLength512(sim::ScsiResponder inner) {
    return [inner](platform::scsireq_t& req, std::uint8_t* data) {
        inner(req, data);
        if (req.cmd[0] == 0x25 && req.status == 0 && data && req.datalen >= 8) {
            data[4] = 0;
            data[5] = 0;
            data[6] = 2;
            data[7] = 0;
        }
    };
}

std::uint16_t tagSerial(const std::vector<std::uint8_t>& sector) {
    return static_cast<std::uint16_t>(sector[6] | (sector[7] << 8));
}

// Sets the serial number of a descriptor tag and its checksum.
void setTagSerial(std::vector<std::uint8_t>& sector, std::uint16_t serial) {
    sector[6] = static_cast<std::uint8_t>(serial);
    sector[7] = static_cast<std::uint8_t>(serial >> 8);
    unsigned sum = 0;
    for (int i = 0; i < 16; ++i)
        if (i != 4) sum += sector[static_cast<std::size_t>(i)];
    sector[4] = static_cast<std::uint8_t>(sum);
}

// ---- checks --------------------------------------------------------------------------------

// Each case carries its own fault and every fault checked after it, so the first failing check
// in the order is what must be raised.
TEST(FormatterCardTest, ChecksFailInTheirOrderAndTheCardIsMountedAgain) {
    struct Check {
        const char* what;
        std::uint64_t code;
        std::string text;
        std::vector<unsigned> reports;
    };
    const std::vector<Check> checks = {
        {"no medium", k::KIV_ERR_MEDIA_NOT_EXIST, "Error: Media not exist", {0}},
        {"not a Kiv card", k::KIV_ERR_MEDIA_NOT_KIV, "Error: Media is not Kiv (ModelName=Oth", {0, 15}},
        {"write protected", k::KIV_ERR_WRITE_PROTECTED, "Error: Media is write protected", {0, 15}},
        {"page size", k::KIV_ERR_PAGE_SIZE, "Error: Invalid Page Size 4096 bytes", {0, 15}},
        {"page group", k::KIV_ERR_PAGE_GROUP_SIZE, "Error: Invalid Page Group Size 3 sectors", {0, 15}},
        {"erase block", k::KIV_ERR_ERASE_BLOCK_SIZE, "Error: Invalid Erase Block Size 1000 sectors", {0, 15}},
        {"block length", k::KIV_ERR_LAST_LBA, "Error: Invalid Block Length 512 bytes", {0, 15}},
        {"last address", k::KIV_ERR_LAST_LBA, "Error: Invalid Last Logical Block Address 1048575", {0, 15}},
    };
    for (std::size_t first = 0; first < checks.size(); ++first) {
        SCOPED_TRACE(checks[first].what);
        const auto from = [&](std::size_t check) { return check >= first; };
        CardRig rig(Transport::Reader, [&](sim::KivCardSpec& s) {
            if (from(1)) s.deviceName = "Oth";
            if (from(2)) s.writeProtected = true;
            if (from(3)) s.pageBytes = 4096;
            if (from(4)) s.pageGroupPages = 3;
            if (from(5)) s.eraseBlockPages = 1000;
            if (from(7)) s.capacityBytes = 2ULL << 30;
        });
        if (from(0)) {
            sim::KivCardFaults f = rig.card->faults();
            f.noMedium = true;
            rig.card->setFaults(f);
        }
        if (from(6)) rig.disk->setScsiResponder(withBlockLength512(rig.card->responder(Profile::ReaderKR41)));
        MountScript status(*rig.disk, {flowtest::status(0)});

        cardtest::expectKivError(checks[first].code, {checks[first].text}, [&] { rig.format(false); });
        EXPECT_EQ(join(rig.answers.reports), join(checks[first].reports));
        // Unmounted before the checks, mounted again after the failure; nothing written.
        EXPECT_EQ(arbiterCalls(rig.arbiter()), (std::vector<std::string>{"unmount sdb", "mount sdb"}));
        EXPECT_TRUE(logged(rig.log, "mount in catch"));
        EXPECT_EQ(rig.writes(), 0u);
    }
}

TEST(FormatterCardTest, UnsupportedFormatTypeOnlyLogs) {
    CardRig rig(Transport::DeviceNode);
    rig.format(false, "CARD", k::FS_OTHER_UDF);
    EXPECT_EQ(rig.answers.reports, (std::vector<unsigned>{0}));
    EXPECT_TRUE(logged(rig.log, "UnSupported format"));
    EXPECT_TRUE(rig.arbiter().calls().empty());
    EXPECT_TRUE(rig.disk->log().empty());
}

TEST(FormatterCardTest, BadLabelEndsTheFlowBeforeTheCardIsTouched) {
    CardRig rig(Transport::DeviceNode);
    cardtest::expectKivError(k::KIV_ERR_VOLUME_LABEL, {}, [&] { rig.format(false, "A/B"); });
    EXPECT_TRUE(rig.arbiter().calls().empty());
    EXPECT_TRUE(rig.disk->log().empty());
}

// ---- unmount, remount, final status -----------------------------------------------------------

TEST(FormatterCardTest, UnmountToleranceFollowsTheFirstMountStatus) {
    struct Case {
        const char* what;
        MountAnswer first;
        bool mounted;
        std::vector<SimDiskAnswer> unmountAnswers;  // queued, in order; the last one stands
        std::uint64_t code;                         // 0: the format completes
        std::string text;
        std::vector<std::string> calls;
    };
    const SimDiskAnswer busy = SimDiskAnswer::refuse(platform::kDiskStatusBusy, "in use");
    const std::string forced = "unmount sdb options " + std::to_string(platform::kDiskUnmountOptionForce);
    const Case cases[] = {
        {"good volume that refuses", status(0), true, {busy}, k::KIV_ERR_UNMOUNT, "unmount error", {"unmount sdb"}},
        {"status unknown that refuses", failure(EIO), true, {busy}, k::KIV_ERR_UNMOUNT, "unmount error",
         {"unmount sdb"}},
        {"damaged volume, forced unmount works", status(kInconsistent), true, {busy, SimDiskAnswer::perform()}, 0, "",
         {"unmount sdb", forced, "mount sdb"}},
        {"damaged volume stays mounted", status(kInconsistent), true, {busy}, k::KIV_ERR_UNMOUNT,
         "unmount error: the card is still mounted", {"unmount sdb", forced}},
        {"damaged volume, no answers but nothing mounted", status(kInconsistent), false, {SimDiskAnswer::never()}, 0,
         "", {"unmount sdb", forced, "mount sdb"}},
        {"not mounted at all", status(0), false, {}, 0, "", {"unmount sdb", "mount sdb"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CardRig rig(Transport::DeviceNode);
        if (c.mounted) rig.mountCard();
        for (std::size_t i = 0; i < c.unmountAnswers.size(); ++i) {
            if (i + 1 == c.unmountAnswers.size())
                rig.arbiter().setAnswer(DiskOp::Unmount, "sdb", c.unmountAnswers[i]);
            else
                rig.arbiter().queueAnswer(DiskOp::Unmount, "sdb", c.unmountAnswers[i]);
        }
        MountScript script(*rig.disk, {c.first, status(0)});
        if (c.code == 0) {
            rig.format(false);
            EXPECT_EQ(rig.answers.reports.back(), 100u);
            EXPECT_GT(rig.writes(), 0u);
        } else {
            cardtest::expectKivError(c.code, {c.text}, [&] { rig.format(false); });
            EXPECT_EQ(rig.writes(), 0u);
            EXPECT_FALSE(logged(rig.log, "mount in catch"));
        }
        EXPECT_EQ(arbiterCalls(rig.arbiter()), c.calls);
    }
}

// Without a card file system the engine's own check answers the first mount status: only a
// damaged Kiv volume is forced off a busy card. A blank card or one a camera formatted as
// FAT32 holds no Kiv volume (no information, as the card file system would not be mounted
// there): a refused unmount ends the format with 0x1200a, and the card is not repairable.
TEST(FormatterCardTest, OnlyADamagedKivVolumeIsForcedOffABusyCard) {
    const SimDiskAnswer busy = SimDiskAnswer::refuse(platform::kDiskStatusBusy, "in use");
    const std::string forced = "unmount sdb options " + std::to_string(platform::kDiskUnmountOptionForce);
    struct Case {
        const char* what;
        std::function<void(CardRig&)> prepare;
        bool repairable;
        std::uint64_t code;  // 0: formatted after the forced unmount
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {"blank", [](CardRig&) {}, false, k::KIV_ERR_UNMOUNT, {"unmount sdb"}},
        {"camera FAT32", [](CardRig& rig) { rig.format(false, "CAMERA", k::FS_FAT32); }, false, k::KIV_ERR_UNMOUNT,
         {"unmount sdb1", "unmount sdb"}},
        {"damaged Kiv volume (first anchor cleared)",
         [](CardRig& rig) {
             rig.format(false, "FIRST");
             rig.put(256, std::vector<std::uint8_t>(kSector, 0));
         },
         true, 0, {"unmount sdb", forced, "mount sdb"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A model with a FAT32 layout of its own, so that the card flow can format it.
        CardRig rig(Transport::DeviceNode, [](sim::KivCardSpec& s) {
            s.capacityBytes = 15155200ULL * kSector;
            s.deviceName = "Kiv";
            s.capacityText = "  32GB";
            s.eraseBlockPages = 2048;
        });
        rig.machine.setDriverVersion(k::SptiCtrlPCI::kCardDriverBundle, "3.1.4");
        c.prepare(rig);
        EXPECT_EQ(k::KivUtility(nullptr).isRepairable("/dev/sdb", false), c.repairable);

        rig.mountCard();
        rig.arbiter().clearCalls();
        rig.arbiter().queueAnswer(DiskOp::Unmount, "sdb", busy);
        rig.arbiter().setAnswer(DiskOp::Unmount, "sdb", SimDiskAnswer::perform());
        rig.disk->clearLog();
        if (c.code == 0) {
            rig.format(false, "SECOND");
            EXPECT_GT(rig.writes(), 0u);
        } else {
            cardtest::expectKivError(c.code, {"unmount error"}, [&] { rig.format(false, "SECOND"); });
            EXPECT_EQ(rig.writes(), 0u);
        }
        EXPECT_EQ(arbiterCalls(rig.arbiter()), c.calls);
    }
}

TEST(FormatterCardTest, RemountAndFinalMountStatus) {
    struct Case {
        const char* what;
        bool mountRefused;
        MountAnswer last;
        std::uint64_t code;
        std::string text;
        std::vector<unsigned> reports;
    };
    const Case cases[] = {
        {"mount refused", true, status(0), k::KIV_ERR_MOUNT, "mount error", {0, 15, 30, 45, 60}},
        {"status cannot be read", false, failure(EIO), k::KIV_ERR_IOCTL_MOUNTINFO,
         "ioctl error: KIVFSIOC_GETMOUNTINFO errno=5", {0, 15, 30, 45, 60, 75, 90}},
        {"inconsistent volume", false, status(kInconsistent), k::KIV_ERR_MOUNT_STATUS,
         "MountStatus error: 0x80000001", {0, 15, 30, 45, 60, 75, 90}},
        {"driver error", false, status(platform::MOUNT_STATUS_DRIVER_ERROR), k::KIV_ERR_MOUNT_STATUS,
         "MountStatus error: 0x80000002", {0, 15, 30, 45, 60, 75, 90}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CardRig rig(Transport::DeviceNode);
        if (c.mountRefused)
            rig.arbiter().setAnswer(DiskOp::Mount, "sdb", SimDiskAnswer::refuse(platform::kDiskStatusError));
        MountScript script(*rig.disk, {status(0), c.last});
        cardtest::expectKivError(c.code, {c.text}, [&] { rig.format(false); });
        EXPECT_EQ(join(rig.answers.reports), join(c.reports));
        // Failures after the volume is written are not followed by a second mount.
        EXPECT_FALSE(logged(rig.log, "mount in catch"));
        EXPECT_EQ(arbiterCalls(rig.arbiter()), (std::vector<std::string>{"unmount sdb", "mount sdb"}));
    }
}

// ---- progress ---------------------------------------------------------------------------------

TEST(FormatterCardTest, ProgressOfQuickAndPhysicalFormats) {
    {
        SCOPED_TRACE("quick");
        CardRig rig(Transport::DeviceNode);
        MountScript script(*rig.disk, {status(0)});
        rig.format(false);
        EXPECT_EQ(join(rig.answers.reports), "0 15 30 45 60 75 90 100");
    }
    {
        SCOPED_TRACE("physical");
        CardRig rig(Transport::DeviceNode);
        MountScript script(*rig.disk, {status(0)});
        rig.format(true);
        const std::vector<unsigned>& r = rig.answers.reports;
        ASSERT_GE(r.size(), 6u) << join(r);
        EXPECT_EQ(std::vector<unsigned>(r.begin(), r.begin() + 3), (std::vector<unsigned>{0, 5, 10})) << join(r);
        EXPECT_EQ(std::vector<unsigned>(r.end() - 3, r.end()), (std::vector<unsigned>{90, 95, 100})) << join(r);
        for (std::size_t i = 2; i + 2 < r.size(); ++i) {
            EXPECT_GE(r[i], 10u);
            EXPECT_LE(r[i], 90u);
            EXPECT_LE(r[i], r[i + 1]) << join(r);
        }
    }
}

TEST(FormatterCardTest, CardFormatsDoNotConsultTheAnswers) {
    CardRig rig(Transport::DeviceNode);
    MountScript script(*rig.disk, {status(0)});
    rig.answers.refuseAll = true;
    rig.format(false);
    EXPECT_EQ(join(rig.answers.reports), "0 15 30 45 60 75 90 100");
}

// ---- serial number ----------------------------------------------------------------------------

TEST(FormatterCardTest, SerialNumberFollowsTheFormerVolume) {
    struct Case {
        const char* what;
        std::optional<std::uint16_t> former;  // none: a card without a volume
        std::uint16_t expected;
        std::string line;
    };
    const Case cases[] = {
        {"no volume", std::nullopt, 1, "new Serial No=1"},
        {"serial 7", 7, 8, "get Serial No=7"},
        {"serial 65535", 65535, 0, "get Serial No=65535"},
        {"serial 0", 0, 0, "get Serial No=0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CardRig rig(Transport::DeviceNode);
        MountScript script(*rig.disk, {status(0)});
        const std::uint64_t anchors[] = {256, rig.lastLBA() - 256, rig.lastLBA()};
        if (c.former) {
            rig.format(false);
            for (std::uint64_t at : anchors) {
                std::vector<std::uint8_t> anchor = rig.read(at);
                setTagSerial(anchor, *c.former);
                rig.put(at, anchor);
            }
            rig.log.lines.clear();
        }
        rig.format(false);
        EXPECT_TRUE(logged(rig.log, c.line));
        for (std::uint64_t at : anchors) EXPECT_EQ(tagSerial(rig.read(at)), c.expected) << "anchor at " << at;
    }
}

// ---- physical format --------------------------------------------------------------------------

TEST(FormatterCardTest, PhysicalFormatErasesTheWholeCardFirst) {
    const std::uint64_t junkSector = 1000000;  // far from every structure of the volume
    const std::vector<std::uint8_t> junk(kSector, 0xA5);
    for (bool physical : {false, true}) {
        SCOPED_TRACE(physical ? "physical" : "quick");
        CardRig rig(Transport::DeviceNode);
        MountScript script(*rig.disk, {status(0)});
        rig.put(junkSector, junk);
        rig.format(physical);
        EXPECT_EQ(rig.read(junkSector) == junk, !physical);
        EXPECT_EQ(rig.card->formatState().state, 0u);
    }
}

// ---- whole formats ----------------------------------------------------------------------------

bool haveTool(const std::string& name) { return !fattest::tool(name).empty(); }

// A format through each transport, quick and physical, with the card file system's answers
// left to the engine's own check; the volume is judged by udfinfo and 7-Zip.
TEST(FormatterCardTest, FormatsOnEveryTransportAreReadableUdf) {
    if (!haveTool("udfinfo") || !haveTool("7zz")) GTEST_SKIP() << "udfinfo (udftools) or 7zz (7zip) is missing";
    for (Transport t : {Transport::DeviceNode, Transport::DriverExtension, Transport::UserClient, Transport::Reader}) {
        for (bool physical : {false, true}) {
            SCOPED_TRACE(std::string(transportName(t)) + (physical ? ", physical" : ", quick"));
            CardRig rig(t);
            try {
                rig.format(physical, "CARD E2E");
            } catch (const k::KivUtilityException& e) {
                ADD_FAILURE() << e.what() << tail(rig.log);
                continue;
            }
            EXPECT_EQ(rig.answers.reports.back(), 100u);
            EXPECT_TRUE(rig.cardMounted());

            const std::string image = fattest::quote(rig.card->spec().image);
            const fattest::ToolResult info = fattest::run(fattest::tool("udfinfo") + " " + image);
            EXPECT_EQ(info.rc, 0) << info.output;
            EXPECT_NE(info.output.find("label=CARD E2E"), std::string::npos) << info.output;
            EXPECT_NE(info.output.find("blocksize=2048"), std::string::npos) << info.output;
            const fattest::ToolResult test = fattest::run(fattest::tool("7zz") + " t " + image);
            EXPECT_EQ(test.rc, 0) << test.output;
            EXPECT_NE(test.output.find("Everything is Ok"), std::string::npos) << test.output;
        }
    }
}

// A write failure at a write of a quick format over a good volume: the write error comes back,
// and the card then holds either the former volume unchanged, a volume the mount-status check
// refuses, or (anchors and recognition sequence cleared) no volume at all; never one it
// accepts. Every one of the first writes (the former anchors are cleared there) and the last
// ones (the integrity descriptor is closed last), and writes between.
TEST(FormatterCardTest, InterruptedFormatNeverLeavesAVolumeThatLooksGood) {
    CardRig rig(Transport::DeviceNode);
    const FormatWrites writes(rig);
    const std::size_t total = writes.size();
    ASSERT_GT(total, 8u);

    const std::vector<std::size_t> failing = writes.failing(6, 4, 8);
    std::size_t checked = 0;
    for (std::size_t k : failing) {
        SCOPED_TRACE("failing write " + std::to_string(k) + " of " + std::to_string(total));
        writes.restore(rig);
        rig.log.lines.clear();
        sim::Faults f;
        f.failWriteAt = static_cast<int>(k);
        rig.disk->setFaults(f);
        cardtest::expectKivError(k::KIV_ERR_WRITE, {"write error"}, [&] { rig.format(false, "SECOND"); });
        rig.disk->setFaults(sim::Faults{});
        EXPECT_TRUE(logged(rig.log, "mount in catch"));
        if (writes.unchanged(rig)) continue;

        ++checked;
        k::DriveCtrl drive("/dev/sdb", false, 0);
        drive.open(false);
        platform::mountinfo_t info{};
        errno = 0;
        if (!drive.getMountInformation(info)) {
            // Neither an anchor nor a recognition sequence written yet: no Kiv volume at all.
            EXPECT_EQ(errno, ENOTTY);
            continue;
        }
        EXPECT_NE(info.MountStatus, platform::MOUNT_STATUS_NO_ERROR) << "a half-written volume looks good";
    }
    // Most failures leave a changed card: the check must have been asked.
    EXPECT_GT(checked, failing.size() / 2) << failing.size() << " failures of " << total << " writes";
}

// ---- the card FAT32 flow ----------------------------------------------------------------------

TEST(FormatterCardTest, WriteProtectionFailsTheFatFlowBeforeTheUnmountAndTheUdfFlowAfterIt) {
    const auto protectedCard = [](sim::KivCardSpec& s) { s.writeProtected = true; };
    {
        SCOPED_TRACE("FAT32");
        CardRig rig(Transport::DeviceNode, protectedCard);
        cardtest::expectKivError(k::KIV_ERR_WRITE_PROTECTED, {"Error: Media is write protected"},
                                 [&] { rig.format(false, "CARD", k::FS_FAT32); });
        EXPECT_TRUE(rig.arbiter().calls().empty());
    }
    {
        SCOPED_TRACE("UDF");
        CardRig rig(Transport::DeviceNode, protectedCard);
        MountScript script(*rig.disk, {status(0)});
        cardtest::expectKivError(k::KIV_ERR_WRITE_PROTECTED, {"Error: Media is write protected"},
                                 [&] { rig.format(false); });
        EXPECT_EQ(arbiterCalls(rig.arbiter()), (std::vector<std::string>{"unmount sdb", "mount sdb"}));
        EXPECT_TRUE(logged(rig.log, "mount in catch"));
    }
}

// A 32 GB card of a model with a fixed FAT32 layout, formatted by the card FAT32 flow.
TEST(FormatterCardTest, CardFatFormatIsAFileSystemFsckAccepts) {
    if (!haveTool("fsck.fat")) GTEST_SKIP() << "fsck.fat (dosfstools) is missing";
    constexpr std::uint64_t kLastLBA = 15155199;
    CardRig rig(Transport::DeviceNode, [](sim::KivCardSpec& s) {
        s.capacityBytes = (kLastLBA + 1) * kSector;
        s.deviceName = "Kiv";
        s.capacityText = "  32GB";
        s.eraseBlockPages = 2048;
    });
    rig.machine.setDriverVersion(k::SptiCtrlPCI::kCardDriverBundle, "3.1.4");
    rig.format(false, "card", k::FS_FAT32);
    EXPECT_EQ(join(rig.answers.reports), "0 5 15 30 60 80 100");
    EXPECT_TRUE(logged(rig.log, "mountFAT diskXs1")) << tail(rig.log);

    const std::uint64_t start = 16ULL * kSector;  // the model's partition start
    const std::string part = rig.dir / "part.img";
    fattest::cutOut(rig.card->spec().image, start, (kLastLBA + 1) * kSector - start, part);
    const fattest::ToolResult check = fattest::run(fattest::tool("fsck.fat") + " -n " + fattest::quote(part));
    EXPECT_EQ(check.rc, 0) << check.output;
    ::unlink(part.c_str());
    EXPECT_TRUE(contains(arbiterCalls(rig.arbiter()), "mount sdb1"));
}

} // namespace
