// MSHxbMediaImpl against the simulated HXB medium: the probe, the protocol steps' status bits,
// the command frame, every command, the progress loop and the password rules. On every path the
// medium's log must show each command in protocol order, closed by its end sector.
#include "drive/MSHxbMediaImpl.h"

#include "drive/HxbSectors.h"
#include "drive/IncorrectDeviceException.h"
#include "drive/MSDiskArbitration.h"
#include "fuzz/HxbAttributeFuzz.h"

#include "drive/support/HxbBytes.h"
#include "drive/support/HxbMediumSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

namespace {

using drivetest::Bytes;
using drivetest::Hex;
using drivetest::Sector;
using platform::sim::HxbFaults;
using platform::sim::HxbStatusRule;
using Words = std::array<std::uint32_t, 6>;

// Flattens a record into an array that EXPECT_EQ can compare in one go. The order of the fields is
// the order of the expected words in the attribute tests: in {2, 1, 1, 0, 2, 0x12345678} the
// fourth word is the password expiration and the last the activity ratio.
Words WordsOf(const HXB::HXBMediaState& s) {
    return {s.reliabilityMode, s.accessLockMode, s.accessLockState, s.passwordExpiration, s.lifeStatus,
            s.mediaActivityRatio};
}

// The fill values occur in no expected record, so a read that fails but still clears or partly
// fills the caller's record shows up as a difference from kSentinelWords.
HXB::HXBMediaState Sentinel() {
    HXB::HXBMediaState s;
    s.reliabilityMode = s.accessLockMode = s.accessLockState = 0xDEAD;
    s.passwordExpiration = s.lifeStatus = s.mediaActivityRatio = 0xBEEF;
    return s;
}

const Words kSentinelWords = WordsOf(Sentinel());

// Compares the whole sector, so stray bytes behind the text count as well. This form of std::equal
// reads as many bytes from the second range as the first one holds, which is why the expected
// bytes are built to a full 512.
bool IsEndSector(const Sector& s) {
    const Bytes end = Hex(drivetest::AsciiHex("HXB LBA1 Command"), 512);
    return std::equal(s.begin(), s.end(), end.begin());
}

// Gives the medium a prepared attribute area. With moreClearedAfter at 0 the cases below see all
// sixteen sectors transferred; with 3 the transfer stops after the third.
HxbFaults WithArea(Bytes area, int moreClearedAfter = 0) {
    HxbFaults f;
    f.attributeArea = std::move(area);
    f.moreClearedAfter = moreClearedAfter;
    return f;
}

// Forces the status byte of one step of one command. Data sector 0 stands for the start status and
// 1 for the first data sector, so WithRule(0x24, 2, 0x21) lets an attribute read start and deliver
// one sector, then fails it on the second.
HxbFaults WithRule(int code, int dataSector, std::uint8_t bits) {
    HxbFaults f;
    f.status = {HxbStatusRule{code, dataSector, bits}};
    return f;
}

// Refuses a single command code. A sequence of two commands can therefore have one refused while
// the other runs, which the reliability mode cases depend on.
HxbFaults Refusing(std::uint8_t code) {
    HxbFaults f;
    f.refusedCommands = {code};
    return f;
}

// Whether the volume of a partition is mounted, as the disk-arbitration service describes it.
bool VolumeMounted(const char* bsdName) {
    HXB::MSDiskArbitration session;
    const auto d = session.GetDiskDescription(bsdName);
    // A partition without a description counts as not mounted; d is tested first because it must
    // not be dereferenced when empty.
    return d && d->volumePath.has_value();
}

// Progress reports of a command.
struct Progress {
    // Both vectors grow by one entry per report, so their size is also the number of reports
    // received so far.
    std::vector<double> percents;
    std::vector<void*> contexts;
    HXB::MSHxbMediaImpl* cancelOn = nullptr;
    std::size_t cancelAt = 0;  // cancel in the n-th report (1-based; 0: never)

    // The context pointer leads back to the Progress object, since a static function has no object
    // of its own. The report is stored before the size is compared: with cancelAt 2, Cancel() runs
    // inside the second report, while the command is still in progress.
    static void Report(double percent, void* context) {
        auto* p = static_cast<Progress*>(context);
        p->percents.push_back(percent);
        p->contexts.push_back(context);
        if (p->cancelOn && p->percents.size() == p->cancelAt) p->cancelOn->Cancel();
    }
};

using drivetest::HxbMediumTest;

// The constructor runs the probe, so the descriptor count and the mounted state have to be taken
// before the object exists.
TEST_F(HxbMediumTest, ProbeNamesTheMediumAndLeavesItClosedAndUnmounted) {
    const int descriptors = drivetest::OpenDescriptorCount();
    ASSERT_TRUE(VolumeMounted("sdb1"));
    HXB::MSHxbMediaImpl impl(Media("sdb"));
    EXPECT_STREQ(impl.GetModelName(), "Quondel 32GB");
    EXPECT_EQ(impl.GetDensity(), 32);
    EXPECT_STREQ(impl.GetUnit(), "GB");
    EXPECT_FALSE(impl.IsAlreadyOpened());

    // The probe's reads of LBA 12, 18, 25, the media information, then one attribute read.
    std::vector<std::uint64_t> probeReads;
    int infoReads = 0;
    for (const auto& e : medium->log()) {
        if (e.kind == platform::sim::HxbLogEntry::Kind::ProbeRead) probeReads.push_back(e.lba);
        if (e.kind == platform::sim::HxbLogEntry::Kind::InfoRead) ++infoReads;
    }
    // The vector is filled in log order, so this checks the sequence of the three reads and that
    // none is repeated, not just which sectors were touched.
    EXPECT_EQ(probeReads, (std::vector<std::uint64_t>{12, 18, 25}));
    EXPECT_EQ(infoReads, 1);
    ExpectProtocol({0x24});
    EXPECT_FALSE(VolumeMounted("sdb1"));  // HXB media stay unmounted for their commands
    ExpectNodeFree();
    EXPECT_EQ(drivetest::OpenDescriptorCount(), descriptors);

    EXPECT_TRUE(HXB::MSHxbMediaImpl::IsHxbMediaEntry(PathOf(Media("sdb")).c_str()));
    EXPECT_FALSE(HXB::MSHxbMediaImpl::IsHxbMediaEntry("IOService:/no/such/entry"));
    // The cast selects the overload that takes a path; the function also accepts a device entry,
    // as the next call shows.
    EXPECT_FALSE(HXB::MSHxbMediaImpl::IsHxbMediaEntry(static_cast<const char*>(nullptr)));
    EXPECT_FALSE(HXB::MSHxbMediaImpl::IsHxbMediaEntry(Media("sdb1")));  // a partition is no medium
}

TEST_F(HxbMediumTest, FailedProbesRejectCloseAndMountAgain) {
    // Each entry holds a four-byte offset, a four-byte length and the identifier 0x11, which is
    // 17. Here the block would run from 0x1ff0 to 0x2030, past the 0x2000 bytes of sixteen
    // sectors.
    const Bytes outside = drivetest::AttributeArea(1, {"00 00 1f f0  00 00 00 40  11"}, {});
    // The block at 0x200 has good contents; only the length in its entry, 0x3f or 63 bytes, is one
    // short of the 64 required. The case therefore fails on the length alone.
    const Bytes small = drivetest::AttributeArea(1, {"00 00 02 00  00 00 00 3f  11"}, {{0x200, drivetest::VendorHex()}});
    const Bytes onlyBad = drivetest::AttributeArea(1, {"00 00 02 00  00 00 00 40  11"}, {{0x200, drivetest::BadVendorHex()}});
    HxbFaults badInfo;
    badInfo.badMediaInfoSignature = true;
    HxbFaults failingInfoRead;
    failingInfoRead.failReadAt = 4;  // after LBA 12, 18 and 25
    struct Case {
        const char* what;
        HxbFaults faults;
        std::vector<std::uint8_t> commands;
    };
    // An empty command list means that the probe gave up before it sent a command. The first two
    // cases stop at the media information, while the others get as far as the attribute read,
    // which must be closed even when it is refused.
    const std::vector<Case> cases = {
        {"wrong media information signature", badInfo, {}},
        {"failing media information read", failingInfoRead, {}},
        {"attribute read refused", Refusing(0x24), {0x24}},
        {"attribute sector failing", WithRule(0x24, 2, 0x21), {0x24}},
        {"only a bad vendor block", WithArea(onlyBad), {0x24}},
        {"vendor entry outside the area", WithArea(outside), {0x24}},
        {"vendor block under 64 bytes", WithArea(small), {0x24}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        medium->setFaults(c.faults);
        // Without this the log would still hold the commands of the previous case, and
        // ExpectProtocol would see them too.
        ClearLogs();
        // Each case needs the volume mounted when it starts. From the second case on, that holds
        // only because the probe before it mounted the medium again.
        ASSERT_TRUE(VolumeMounted("sdb1"));
        const int descriptors = drivetest::OpenDescriptorCount();
        EXPECT_FALSE(HXB::MSHxbMediaImpl::IsHxbMediaEntry(Media("sdb")));
        ExpectProtocol(c.commands);
        EXPECT_EQ(drivetest::OpenDescriptorCount(), descriptors);
        // The probe unmounted the medium, so it mounts it again.
        EXPECT_TRUE(VolumeMounted("sdb1"));
    }
    medium->setFaults(WithArea(outside));
    // The static check answers false for such a medium, whereas the constructor throws.
    // ADD_FAILURE is reached only when nothing was thrown; an exception of another type passes the
    // handler and makes the test fail as well.
    try {
        HXB::MSHxbMediaImpl impl(Media("sdb"));
        ADD_FAILURE() << "no exception";
    } catch (const HXB::IncorrectDeviceException& e) {
        EXPECT_STREQ(e.what(), "Initialize() returned false");
    }
}

TEST_F(HxbMediumTest, OrdinaryDisksAreRejectedAndMountedAgainOnlyWhenTheyWereMounted) {
    AddDisk("sdc");
    AddDisk("sdd", drivetest::DiskShape{.fs = drivetest::Fs::None});
    // A skip requested inside a helper function leaves only that helper, so the test body has to
    // notice it and return by itself.
    if (IsSkipped()) return;
    ASSERT_TRUE(VolumeMounted("sdc1"));
    const int descriptors = drivetest::OpenDescriptorCount();
    // Drops the calls made so far, so that the list examined below comes from the two probes
    // alone.
    arb().clearCalls();
    EXPECT_FALSE(HXB::MSHxbMediaImpl::IsHxbMediaEntry(Media("sdc")));
    EXPECT_TRUE(VolumeMounted("sdc1"));
    EXPECT_FALSE(HXB::MSHxbMediaImpl::IsHxbMediaEntry(Media("sdd")));
    EXPECT_EQ(drivetest::OpenDescriptorCount(), descriptors);

    std::vector<std::pair<platform::DiskOp, std::string>> calls;
    for (const auto& c : arb().calls()) calls.emplace_back(c.op, c.bsdName);
    // The mount request names the whole disk, sdc, although the volume that comes back is on sdc1.
    EXPECT_NE(std::find(calls.begin(), calls.end(), std::make_pair(platform::DiskOp::Mount, std::string("sdc"))),
              calls.end());
    // The disk without a volume had nothing to give back.
    for (const auto& [op, name] : calls) EXPECT_FALSE(op == platform::DiskOp::Mount && name == "sdd");
}

TEST_F(HxbMediumTest, StartStatusAcceptsOnlyASignedAcceptedBit) {
    auto impl = Probed();
    HxbFaults badSignature;
    badSignature.badStatusSignature = true;
    struct Case {
        const char* what;
        HxbFaults faults;
        bool started;
    };
    // The start succeeds when the status is signed and has bit 0x20 set. 0x21 and 0x60 both
    // contain that bit and pass despite their other bits, 0x00 does not, and a wrong signature
    // spoils even an accepted status.
    const std::vector<Case> cases = {
        {"accepted", {}, true},
        {"accepted bit with a wrong signature", badSignature, false},
        {"refused", Refusing(0x10), false},
        {"failure bit not examined at the start", WithRule(0x10, 0, 0x21), true},
        {"error bit not examined at the start", WithRule(0x10, 0, 0x60), true},
        {"no accepted bit", WithRule(0x10, 0, 0x00), false},
    };
    // The single steps work on a descriptor the caller has opened; one Open() serves all the
    // cases.
    ASSERT_TRUE(impl->Open());
    for (const Case& c : cases) {
        medium->setFaults(c.faults);
        EXPECT_EQ(impl->StartCommand(HXB::LogicalBlockCommandStart(0x10, 0, 1)), c.started) << c.what;
        // The end sector is sent after a refused start too, because the protocol check wants every
        // command closed.
        EXPECT_TRUE(impl->EndCommand()) << c.what;
    }
    EXPECT_TRUE(impl->Close());
    // Builds one 0x10 for each case. Refused starts are in the medium's log as well, so they count
    // here.
    ExpectProtocol(std::vector<std::uint8_t>(cases.size(), 0x10));
    ExpectNodeFree();
}

TEST_F(HxbMediumTest, DataPhaseStatusBits) {
    auto impl = Probed();
    struct Case {
        std::uint8_t bits;
        bool ok;
        bool more;
    };
    // Either of the bits 0x01 and 0x40 makes the step fail, while 0x20 alone decides whether more
    // data follows. The two answers are independent: 0x21 fails and still reports more, and 0x00
    // succeeds and reports the end.
    const Case cases[] = {
        {0x20, true, true},   {0x00, true, false},  {0x01, false, false}, {0x21, false, true},
        {0x40, false, false}, {0x60, false, true},  {0x41, false, false}, {0x61, false, true},
    };
    ASSERT_TRUE(impl->Open());
    std::vector<std::uint8_t> codes;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "status 0x" << std::hex << int{c.bits});
        // A read data phase (format progress) and a write data phase (reliability mode).
        medium->setFaults(WithRule(0x10, 1, c.bits));
        ASSERT_TRUE(impl->StartCommand(HXB::LogicalBlockCommandStart(0x10, 0, 1)));
        HXB::LogicalBlockFormatData progress;
        // Starts with the opposite of the expected value, so a step that never sets the flag
        // cannot pass by chance.
        bool more = !c.more;
        EXPECT_EQ(impl->ReadCommandData(progress, more), c.ok);
        EXPECT_EQ(more, c.more);
        impl->EndCommand();

        // The rule applies to data sector 1 only, so the start of 0xF1 is still accepted and the
        // forced bits meet the write phase.
        medium->setFaults(WithRule(0xF1, 1, c.bits));
        ASSERT_TRUE(impl->StartCommand(HXB::LogicalBlockCommandStart(0xF1, 0, 1)));
        more = !c.more;
        EXPECT_EQ(impl->WriteCommandData(HXB::LogicalBlockReliabilityModeData(1), more), c.ok);
        EXPECT_EQ(more, c.more);
        impl->EndCommand();
        // The log is not cleared between the cases; it collects two commands per round, and the
        // list has to grow in the same order.
        codes.insert(codes.end(), {0x10, 0xF1});
    }
    // The data phase does not check the status signature.
    medium->setFaults({});
    // The command has to start while the signature is still good, because StartCommand does check
    // it. The bad signature is switched on only afterwards, for the data phase.
    ASSERT_TRUE(impl->StartCommand(HXB::LogicalBlockCommandStart(0x10, 0, 1)));
    HxbFaults badSignature;
    badSignature.badStatusSignature = true;
    medium->setFaults(badSignature);
    HXB::LogicalBlockFormatData progress;
    bool more = false;
    EXPECT_TRUE(impl->ReadCommandData(progress, more));
    // The medium's format takes three progress sectors, so after the first one more are still to
    // come.
    EXPECT_TRUE(more);
    impl->EndCommand();
    codes.push_back(0x10);
    impl->Close();
    ExpectProtocol(codes);
}

TEST_F(HxbMediumTest, StepsNeedAnOpenDescriptor) {
    // The probe has closed its descriptor again and the test opens none, so every step below meets
    // a closed object.
    auto impl = Probed();
    HXB::LogicalBlock block;
    // Set to true beforehand, and again before the write, so that the false found afterwards must
    // have been stored by the failing call.
    bool more = true;
    EXPECT_FALSE(impl->StartCommand(HXB::LogicalBlockCommandStart(0x24, 0, 16)));
    EXPECT_FALSE(impl->ReadCommandData(block, more));
    EXPECT_FALSE(more);
    more = true;
    EXPECT_FALSE(impl->WriteCommandData(block, more));
    EXPECT_FALSE(more);
    EXPECT_FALSE(impl->EndCommand());
    EXPECT_FALSE(impl->ReadLBA(1, block));
    EXPECT_FALSE(impl->WriteLBA(1, block));
    EXPECT_TRUE(impl->Close());  // nothing open
    // Returning false would not be enough: the empty device log shows that none of these calls
    // reached the node.
    EXPECT_TRUE(machine.device("/dev/sdb")->log().empty());
}

// The wrong signature makes the command fail at its start, the earliest point after the command
// sector has gone out. The end sector must follow even then, the caller's record stays untouched
// and the descriptor opened for the command is closed.
TEST_F(HxbMediumTest, FrameSendsTheEndSectorAndClosesOnEveryPath) {
    auto impl = Probed();
    HxbFaults badSignature;
    badSignature.badStatusSignature = true;
    medium->setFaults(badSignature);
    HXB::HXBMediaState state = Sentinel();
    EXPECT_FALSE(impl->ReadAttribute(state));
    EXPECT_EQ(WordsOf(state), kSentinelWords);
    ExpectProtocol({0x24});
    const std::vector<Sector> written = recorder->written();
    // Asserted rather than expected, because back() on an empty vector would be undefined.
    ASSERT_EQ(written.size(), 2u);  // the command sector, then the end sector
    EXPECT_TRUE(IsEndSector(written.back()));
    EXPECT_FALSE(impl->IsAlreadyOpened());
    ExpectNodeFree();

    // A descriptor the caller opened stays open across commands.
    medium->setFaults({});
    ClearLogs();
    ASSERT_TRUE(impl->Open());
    EXPECT_TRUE(impl->ReadAttribute(state));
    EXPECT_TRUE(impl->Format(1, nullptr, nullptr));
    EXPECT_TRUE(impl->IsAlreadyOpened());
    // Two commands ran on one open: a command opens the node only when it finds it closed, and
    // closes only what it opened itself.
    EXPECT_EQ(DeviceOpens(), 1);
    ExpectProtocol({0x24, 0x10});
    EXPECT_TRUE(impl->Close());
    EXPECT_FALSE(impl->IsAlreadyOpened());
}

TEST_F(HxbMediumTest, NothingIsSentWhenTheUnmountOrTheOpenFails) {
    auto impl = Probed();
    arb().setAnswer(platform::DiskOp::Unmount, "sdb", platform::sim::SimDiskAnswer::refuse(platform::kDiskStatusBusy));
    HXB::HXBMediaState state;
    EXPECT_FALSE(impl->ReadAttribute(state));
    EXPECT_FALSE(impl->Format(1, nullptr, nullptr));
    // No open was even tried, which shows the order of the steps: the medium is unmounted first,
    // and a refusal ends the command there.
    EXPECT_EQ(DeviceOpens(), 0);
    ExpectProtocol({});
    // The unmount must work again, or the second half would stop at the same place and never come
    // to the failing open.
    arb().clearAnswers();

    // Someone else holds the node exclusively.
    const int other = platform::nodes().open("/dev/sdb", O_RDWR | O_EXCL);
    ASSERT_GE(other, 0);
    EXPECT_FALSE(impl->Unlock("pw"));
    EXPECT_FALSE(impl->IsAlreadyOpened());
    // This descriptor belongs to the test, so the test has to give it back; it stays open until
    // after the Unlock attempt that has to collide with it.
    platform::nodes().close(other);
    ExpectProtocol({});
}

TEST_F(HxbMediumTest, AttributeTransfer) {
    auto impl = Probed();
    using drivetest::AttributeArea;
    using drivetest::BadVendorHex;
    using drivetest::VendorHex;
    // The entry for a block at offset 0x100, 0x40 bytes long, with identifier 0x11 (17). The good
    // entry differs only in its offset, 0x200.
    const std::string bad17 = "00 00 01 00  00 00 00 40  11";
    const std::string good17 = "00 00 02 00  00 00 00 40  11";
    HxbFaults failingRead;
    failingRead.failReadAt = 4;  // start status, sector 1, its status, sector 2
    // What the good vendor block decodes to, in the order of WordsOf. mediumWords below is the
    // record the simulated medium delivers when no area is given.
    const Words vendorWords = {2, 1, 1, 0, 2, 0x12345678};
    const Words mediumWords = {0, 0, 0, 0, 0, 7};
    struct Case {
        const char* what;
        HxbFaults faults;
        bool ok;
        Words words;      // the record afterwards
        int dataSectors;  // -1: not checked
    };
    // A bad block does not end the search: with blocks at 0x100 and 0x200 the second is used.
    // Where a block ends up outside the delivered data the read fails: offset 0x600 is byte 1536,
    // in the fourth sector, and two sectors bring only 1024 bytes. Every failing case must leave
    // the sentinel words as they were.
    const std::vector<Case> cases = {
        {"sixteen sectors", {}, true, mediumWords, 16},
        {"more cleared after sector 3", WithArea(HXB::hxbAttributeSeed(), 3), true, {1, 1, 1, 0, 2, 40}, 3},
        {"bad then good identifier-17 block",
         WithArea(AttributeArea(2, {bad17, good17}, {{0x100, BadVendorHex()}, {0x200, VendorHex()}})), true,
         vendorWords, 16},
        {"only a bad block", WithArea(AttributeArea(1, {bad17}, {{0x100, BadVendorHex()}})), false, kSentinelWords,
         16},
        // The block lies in a sector the medium did not deliver: it reads as zeros there.
        {"block beyond the delivered sectors",
         WithArea(AttributeArea(1, {"00 00 06 00  00 00 00 40  11"}, {{0x600, VendorHex()}}), 2), false,
         kSentinelWords, 2},
        {"entry outside the area", WithArea(AttributeArea(1, {"00 00 1f f0  00 00 00 40  11"}, {})), false,
         kSentinelWords, 16},
        {"block under 64 bytes", WithArea(AttributeArea(1, {"00 00 02 00  00 00 00 3f  11"}, {{0x200, VendorHex()}})),
         false, kSentinelWords, 16},
        {"failure bit on sector 2", WithRule(0x24, 2, 0x21), false, kSentinelWords, 2},
        {"failing sector read", failingRead, false, kSentinelWords, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        medium->setFaults(c.faults);
        ClearLogs();
        HXB::HXBMediaState state = Sentinel();
        EXPECT_EQ(impl->ReadAttribute(state), c.ok);
        EXPECT_EQ(WordsOf(state), c.words);
        ExpectProtocol({0x24});
        const auto entries = CommandEntries();
        // ExpectProtocol may have failed without ending the test, so the size is checked before
        // entries[0] is used.
        if (c.dataSectors >= 0 && entries.size() == 1) {
            EXPECT_EQ(entries[0].dataSectors, c.dataSectors);
            // The command asks for sixteen sectors each time; when the medium clears its more bit
            // early, fewer arrive, for example 3 of 16.
            EXPECT_EQ(entries[0].count, 16);
        }
        EXPECT_FALSE(impl->IsAlreadyOpened());
    }
    ExpectNodeFree();
}

TEST_F(HxbMediumTest, GettersReadAFreshRecordAndAnswerZeroOnFailure) {
    auto impl = Probed();
    medium->setFaults(WithArea(drivetest::AttributeArea(
        1, {"00 00 02 00  00 00 00 40  11"}, {{0x200, drivetest::VendorHex()}})));
    EXPECT_EQ(impl->GetReliabilityMode(), 2u);
    EXPECT_EQ(impl->GetAccessLockMode(), 1u);
    EXPECT_EQ(impl->GetAccessLockState(), 1u);
    EXPECT_EQ(impl->GetPasswordExpiration(), 0u);
    EXPECT_EQ(impl->GetLifeState(), 2u);
    EXPECT_EQ(impl->GetMediaActivityRatio(), 0x12345678u);
    medium->setFaults(Refusing(0x24));
    EXPECT_EQ(impl->GetReliabilityMode(), 0u);
    EXPECT_EQ(impl->GetAccessLockMode(), 0u);
    EXPECT_EQ(impl->GetAccessLockState(), 0u);
    EXPECT_EQ(impl->GetLifeState(), 0u);
    EXPECT_EQ(impl->GetMediaActivityRatio(), 0u);
    // Every getter call sends its own attribute read: six successful ones and five refused ones
    // make eleven. None answers from a stored record, so the refusal is seen at once.
    ExpectProtocol(std::vector<std::uint8_t>(11, 0x24));
}

TEST_F(HxbMediumTest, ProgressLoopReportsEverySectorAndHonoursCancel) {
    auto impl = Probed();
    {
        SCOPED_TRACE("a whole format");
        Progress p;
        EXPECT_TRUE(impl->Format(1, &Progress::Report, &p));
        // Stops the test here when the count is wrong, since the lines below index the vector.
        ASSERT_EQ(p.percents.size(), 3u);  // the medium takes three progress sectors
        // processed ÷ all × 100, from the medium's counts (all = its sectors, a third done per sector).
        constexpr std::uint64_t all = drivetest::kDiskBytes / 512;
        // The medium counts in whole sectors, so the divisions by three must be done in integers
        // before the conversion to double. With 100 sectors the counts would be 33 and 66, giving
        // 33.0 and 66.0 rather than 33.33 and 66.67.
        EXPECT_DOUBLE_EQ(p.percents[0], static_cast<double>(all / 3) / all * 100.0);
        EXPECT_DOUBLE_EQ(p.percents[1], static_cast<double>(all * 2 / 3) / all * 100.0);
        EXPECT_DOUBLE_EQ(p.percents[2], 100.0);
        EXPECT_EQ(p.contexts, std::vector<void*>(3, &p));
        ASSERT_EQ(CommandEntries().size(), 1u);
        EXPECT_EQ(CommandEntries()[0].dataSectors, 3);
        ExpectProtocol({0x10});
    }
    {
        SCOPED_TRACE("a failing progress read is reported too");
        ClearLogs();
        HxbFaults f;
        f.failReadAt = 4;  // start status, progress 1, its status, progress 2
        medium->setFaults(f);
        Progress p;
        EXPECT_FALSE(impl->Format(1, &Progress::Report, &p));
        // The first report belongs to the good sector and the second to the read that failed, so a
        // callback must expect a last call from a command that ends in false.
        EXPECT_EQ(p.percents.size(), 2u);
        ExpectProtocol({0x10});
        medium->setFaults({});
    }
    {
        SCOPED_TRACE("cancel during the format");
        ClearLogs();
        Progress p;
        p.cancelOn = impl.get();
        p.cancelAt = 2;
        // Cancel() is called from the second report and takes effect before a third sector is
        // read. A cancelled format returns false and is still closed by its end sector.
        EXPECT_FALSE(impl->Format(1, &Progress::Report, &p));
        EXPECT_EQ(p.percents.size(), 2u);
        ASSERT_EQ(CommandEntries().size(), 1u);
        EXPECT_EQ(CommandEntries()[0].dataSectors, 2);
        ExpectProtocol({0x10});
        // Nothing but the command and the end sector was written.
        const auto written = recorder->written();
        ASSERT_EQ(written.size(), 2u);
        EXPECT_TRUE(IsEndSector(written[1]));
    }
    {
        SCOPED_TRACE("cancel of a format that never finishes");
        ClearLogs();
        HxbFaults f;
        // With this fault the progress never reaches its end, so the cancel in the fiftieth report
        // is what makes the loop, and the test, finish.
        f.formatNeverFinishes = true;
        medium->setFaults(f);
        Progress p;
        p.cancelOn = impl.get();
        p.cancelAt = 50;
        EXPECT_FALSE(impl->SuperFormat(&Progress::Report, &p));
        EXPECT_EQ(p.percents.size(), 50u);
        EXPECT_TRUE(std::all_of(p.percents.begin(), p.percents.end(), [](double v) { return v < 100.0; }));
        ExpectProtocol({0xF9});
        medium->setFaults({});
    }
    {
        SCOPED_TRACE("cancel before a command has no effect");
        ClearLogs();
        // A request made while no command runs must not linger: each of the three commands that
        // follow a Cancel() succeeds. Only a call during a command, as from the callback above,
        // stops it.
        impl->Cancel();
        EXPECT_TRUE(impl->Format(1, nullptr, nullptr));
        impl->Cancel();
        EXPECT_TRUE(impl->SuperFormat(nullptr, nullptr));
        impl->Cancel();
        HXB::HXBMediaState state;
        EXPECT_TRUE(impl->ReadAttribute(state));
        ExpectProtocol({0x10, 0xF9, 0x24});
    }
}

TEST_F(HxbMediumTest, FormatCountIsTheModesLowByte) {
    auto impl = Probed();
    // Only the low eight bits of the mode reach the command: 0x101 becomes 1 and 0x2FF becomes
    // 0xFF.
    const std::pair<unsigned, std::uint16_t> cases[] = {{0x101, 1}, {0x02, 2}, {0x2FF, 0xFF}};
    for (const auto& [mode, count] : cases) {
        ClearLogs();
        impl->Format(mode, nullptr, nullptr);
        ASSERT_EQ(CommandEntries().size(), 1u);
        EXPECT_EQ(CommandEntries()[0].count, count) << std::hex << mode;
        EXPECT_EQ(CommandEntries()[0].address, 0u);
        ExpectProtocol({0x10});
    }
    ClearLogs();
    EXPECT_TRUE(impl->SuperFormat(nullptr, nullptr));
    ASSERT_EQ(CommandEntries().size(), 1u);
    // SuperFormat takes no mode, and its command carries a count of zero.
    EXPECT_EQ(CommandEntries()[0].count, 0);
}

TEST_F(HxbMediumTest, ReliabilityModeChange) {
    auto impl = Probed();
    struct Case {
        const char* what;
        HxbFaults faults;
        bool ok;
        std::uint32_t modeAfter;
    };
    const std::vector<Case> cases = {
        {"taken", {}, true, 2},
        // The format is still sent, and the refused change is not reported as done.
        {"0xF1 refused", Refusing(0xF1), false, 0},
        {"mode sector failing", WithRule(0xF1, 1, 0x01), false, 0},
        {"format refused", Refusing(0x10), false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Puts the medium's mode back to 0 before each case. Otherwise the 2 stored by the first
        // case would remain, and the failing ones could not show that nothing changed.
        platform::sim::HxbMediumState s = medium->state();
        s.reliabilityMode = 0;
        medium->setState(s);
        medium->setFaults(c.faults);
        ClearLogs();
        Progress p;
        EXPECT_EQ(impl->ChangeReliabilityMode(2, &Progress::Report, &p), c.ok);
        // The new mode shows only when both commands succeed: in the last case 0xF1 is accepted,
        // but with the format refused the medium stays at 0.
        EXPECT_EQ(medium->state().reliabilityMode, c.modeAfter);
        ExpectProtocol({0xF1, 0x10});
        const auto entries = CommandEntries();
        ASSERT_EQ(entries.size(), 2u);
        EXPECT_EQ(entries[0].count, 1);
        EXPECT_EQ(entries[1].count, 1);
        // One end sector closes both commands.
        const auto written = recorder->written();
        // The end sector goes out after the format, not between the two commands, so whoever
        // changes this sequence must not close 0xF1 on its own.
        EXPECT_EQ(std::count_if(written.begin(), written.end(), IsEndSector), 1);
        EXPECT_TRUE(IsEndSector(written.back()));
    }
}

TEST_F(HxbMediumTest, AccessLockPasswords) {
    auto impl = Probed();
    // Longer than 16 bytes: refused before anything happens (Unlock could never reproduce it).
    EXPECT_FALSE(impl->ChangeAccessLockMode(1, "ABCDEFGHIJKLMNOPQRST"));
    // Seventeen characters, the shortest length that is refused; the sixteen used below are the
    // longest accepted.
    EXPECT_FALSE(impl->ChangeAccessLockMode(1, "ABCDEFGHIJKLMNOPQ"));
    EXPECT_FALSE(impl->ChangeAccessLockMode(1, nullptr));
    EXPECT_FALSE(impl->Unlock(nullptr));
    // The refusal comes before the unmount request and before the open, so a rejected password
    // leaves the volume mounted.
    EXPECT_TRUE(arb().calls().empty());
    EXPECT_EQ(DeviceOpens(), 0);
    ExpectProtocol({});

    const std::string password = "0123456789abcdef";
    EXPECT_TRUE(impl->ChangeAccessLockMode(1, password.c_str()));
    const auto written = recorder->written();
    ASSERT_EQ(written.size(), 3u);  // command, data, end
    // The mode fills the start of the data sector and the password follows at byte 16. In the
    // Unlock sector further down the password begins at byte 0 instead.
    EXPECT_TRUE(std::equal(written[1].begin(), written[1].end(),
                           Hex("01 00 00 00 00000000 00000000 00000000" + drivetest::AsciiHex(password), 512).begin()));
    EXPECT_EQ(medium->state().accessLockMode, 1u);
    ExpectProtocol({0xF4});

    // The lock itself is set directly in the simulated medium, so that the Unlock calls below have
    // something to open.
    platform::sim::HxbMediumState locked = medium->state();
    locked.accessLockState = 1;
    medium->setState(locked);
    ClearLogs();
    // 17 or more characters are sent as 16 random bytes, never as the password's first 16.
    std::vector<Sector> sent;
    for (int i = 0; i < 2; ++i) {
        // Clears the recorded sectors only; the medium's command log goes on, which is why the
        // final check still finds all three 0xF6.
        recorder->clear();
        EXPECT_FALSE(impl->Unlock((password + "XYZ").c_str()));
        const auto w = recorder->written();
        ASSERT_EQ(w.size(), 3u);
        sent.push_back(w[1]);
        EXPECT_FALSE(std::equal(w[1].begin(), w[1].begin() + 16, password.begin()));
        EXPECT_TRUE(std::all_of(w[1].begin() + 16, w[1].end(), [](std::uint8_t b) { return b == 0; }));
    }
    // The two attempts used the same text, so differing sectors show that the replacement bytes
    // are drawn anew each time.
    EXPECT_NE(sent[0], sent[1]);
    EXPECT_EQ(medium->state().accessLockState, 1u);
    // An overlong password is not turned down locally here: it is sent, and each attempt counts as
    // a wrong try on the medium.
    EXPECT_EQ(medium->state().wrongPasswordTries, 2u);

    recorder->clear();
    EXPECT_TRUE(impl->Unlock(password.c_str()));
    const auto w = recorder->written();
    ASSERT_EQ(w.size(), 3u);
    EXPECT_TRUE(std::equal(w[1].begin(), w[1].end(), Hex(drivetest::AsciiHex(password), 512).begin()));
    EXPECT_EQ(medium->state().accessLockState, 0u);
    ExpectProtocol({0xF6, 0xF6, 0xF6});
}

TEST_F(HxbMediumTest, DestructorClosesAnOpenDescriptor) {
    // Taken before the object is made, so the last check covers the probe's descriptors as well as
    // the one left open.
    const int descriptors = drivetest::OpenDescriptorCount();
    {
        auto impl = Probed();
        ASSERT_TRUE(impl->Open());
        EXPECT_TRUE(impl->Open());  // already open
        // The second Open() answers true but opens nothing, so a single close in the destructor is
        // enough.
        EXPECT_EQ(DeviceOpens(), 1);
    }
    ExpectNodeFree();
    EXPECT_EQ(drivetest::OpenDescriptorCount(), descriptors);
}

}  // namespace
