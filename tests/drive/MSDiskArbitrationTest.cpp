// The disk-arbitration session's blocking requests on the simulated machine, with a manual
// clock (a request the service does not answer times out at once, the clock moving by the
// time-out): every request kind against every kind of answer, the unmount repeat, the forms that
// name no disk, the URL forms, IsValid and labels that are not UTF-8.
#include "drive/MSDiskArbitration.h"

#include "drive/support/DriveTestSupport.h"

#include "platform/Clock.h"
#include "platform/DiskArbitration.h"
#include "platform/sim/SimDiskArbitration.h"

#include <gtest/gtest.h>

#include <syslog.h>

#include <chrono>
#include <limits>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using platform::DiskOp;
using platform::kDiskStatusBusy;
using platform::kDiskStatusNotMounted;
using platform::sim::SimDiskAnswer;
using Lines = std::vector<std::pair<std::string, std::string>>;

// gtest builds a new fixture for each test, so the clock and the log start fresh per test. Within
// one test they are shared by all its cases, which is why the loops below compare clock
// differences and clear the captured lines.
class MSDiskArbitrationTest : public ::testing::Test {
protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp and the test body does not run, so no CardMachine is built
        // without the card template.
        if (drivetest::cardTemplate().empty()) GTEST_SKIP() << "mkfs.fat (dosfstools) is missing";
    }

    platform::ManualClock clock;
    // It must follow clock: members are initialised in declaration order and destroyed in reverse,
    // so the clock exists before it is installed and is still there when this goes.
    platform::ScopedClock scopedClock{clock};
    drivetest::SyslogCapture log;
};

// Issues one request of kind op by disk reference (the unmount without repeat) on the disk the
// kind acts on: the whole disk for eject, else the volume.
bool issue(HXB::MSDiskArbitration& da, DiskOp op, const platform::Disk& disk) {
    switch (op) {
    case DiskOp::Mount: return da.Mount(disk, nullptr, platform::kDiskMountOptionDefault);
    // The last argument switches the repeat off. With it on, a successful unmount would send two
    // requests and break the check for exactly one call.
    case DiskOp::Unmount: return da.Unmount(disk, platform::kDiskUnmountOptionDefault, false);
    case DiskOp::Eject: return da.Eject(disk, 0);
    case DiskOp::Claim: return da.LockExclusive(disk, 0);
    case DiskOp::Rename: return da.RenameLabel(disk, "RENAMED", 0);
    }
    // Reached only for a value outside the enumerators. It gives every path a return value, while
    // the switch without a default lets a compiler point out a kind that was added and not
    // handled.
    return false;
}

// The same name is used to set the answer, to make the disk reference and to check the recorded
// call, so the three cannot drift apart. A claim acts on the volume, although a whole disk could
// be claimed too.
const char* targetOf(DiskOp op) { return op == DiskOp::Eject ? "sdb" : "sdb1"; }

// The class prefix and the opening parenthesis enclose the name, so a longer name that merely
// begins or ends the same does not match. "MSDiskArbitration::Mount(" is not found in a head that
// names Unmount.
const char* functionOf(DiskOp op) {
    switch (op) {
    case DiskOp::Mount: return "HXB::MSDiskArbitration::Mount(";
    case DiskOp::Unmount: return "HXB::MSDiskArbitration::Unmount(";
    case DiskOp::Eject: return "HXB::MSDiskArbitration::Eject(";
    case DiskOp::Claim: return "HXB::MSDiskArbitration::LockExclusive(";
    case DiskOp::Rename: return "HXB::MSDiskArbitration::RenameLabel(";
    }
    return "";
}

// Each row sets one answer, issues one request and compares the result, the waited time, the
// recorded call and the log. Read together, the rows hold these rules: "not mounted" is a success
// for an unmount and a failure for a mount or an eject, and a late answer looks just like none
// until it is delivered.
TEST_F(MSDiskArbitrationTest, EveryRequestKindAgainstEveryAnswer) {
    const auto refusedWithText = SimDiskAnswer::refuse(kDiskStatusBusy, "in use by pid 42");
    const auto refused = SimDiskAnswer::refuse(kDiskStatusBusy);
    const auto notMounted = SimDiskAnswer::refuse(kDiskStatusNotMounted, "sdb1 is not mounted");
    // Only the mount and unmount rows expect this line. Eject, claim and rename get the same
    // refusal text, but their rows expect nothing beyond their own "Could not" line.
    const std::pair<std::string, std::string> dissenter{"WARNING", "dissenter = in use by pid 42"};
    const struct Case {
        DiskOp op;
        const char* answerName;
        SimDiskAnswer answer;
        bool expected;
        // Level and message pairs in the order they are logged. The dissenter's text comes first
        // and the request's own line last, which the check of the line head further down relies on
        // when it takes back().
        Lines lines;
    } cases[] = {
        {DiskOp::Mount, "done", SimDiskAnswer::perform(), true, {}},
        {DiskOp::Mount, "refused with a text", refusedWithText, false,
         {dissenter, {"WARNING", "DADiskMount(): Could not mount"}}},
        {DiskOp::Mount, "refused", refused, false, {{"WARNING", "DADiskMount(): Could not mount"}}},
        {DiskOp::Mount, "not mounted", notMounted, false,
         {{"WARNING", "dissenter = sdb1 is not mounted"}, {"WARNING", "DADiskMount(): Could not mount"}}},
        {DiskOp::Mount, "no answer", SimDiskAnswer::never(), false, {{"INFO", "DADiskMount(): timeout occurred"}}},
        {DiskOp::Mount, "late", SimDiskAnswer::late(), false, {{"INFO", "DADiskMount(): timeout occurred"}}},

        {DiskOp::Unmount, "done", SimDiskAnswer::perform(), true, {}},
        {DiskOp::Unmount, "refused with a text", refusedWithText, false,
         {dissenter, {"WARNING", "DADiskUnmount(): Could not unmount"}}},
        {DiskOp::Unmount, "refused", refused, false, {{"WARNING", "DADiskUnmount(): Could not unmount"}}},
        {DiskOp::Unmount, "not mounted", notMounted, true, {{"WARNING", "dissenter = sdb1 is not mounted"}}},
        {DiskOp::Unmount, "not mounted without a text", SimDiskAnswer::refuse(kDiskStatusNotMounted), true, {}},
        {DiskOp::Unmount, "no answer", SimDiskAnswer::never(), false, {{"INFO", "DADiskUnmount(): timeout occurred"}}},
        {DiskOp::Unmount, "late", SimDiskAnswer::late(), false, {{"INFO", "DADiskUnmount(): timeout occurred"}}},

        {DiskOp::Eject, "done", SimDiskAnswer::perform(), true, {}},
        {DiskOp::Eject, "refused with a text", refusedWithText, false,
         {{"WARNING", "DADiskEject(): Could not eject the media"}}},
        {DiskOp::Eject, "not mounted", notMounted, false, {{"WARNING", "DADiskEject(): Could not eject the media"}}},
        {DiskOp::Eject, "no answer", SimDiskAnswer::never(), false, {{"INFO", "DADiskEject(): timeout occurred"}}},
        {DiskOp::Eject, "late", SimDiskAnswer::late(), false, {{"INFO", "DADiskEject(): timeout occurred"}}},

        {DiskOp::Claim, "done", SimDiskAnswer::perform(), true, {}},
        {DiskOp::Claim, "refused with a text", refusedWithText, false,
         {{"WARNING", "DADiskClaim(): Could not claim the media"}}},
        {DiskOp::Claim, "no answer", SimDiskAnswer::never(), false, {{"INFO", "DADiskClaim(): timeout occurred"}}},
        {DiskOp::Claim, "late", SimDiskAnswer::late(), false, {{"INFO", "DADiskClaim(): timeout occurred"}}},

        {DiskOp::Rename, "done", SimDiskAnswer::perform(), true, {}},
        {DiskOp::Rename, "refused with a text", refusedWithText, false,
         {{"WARNING", "DADiskRename(): Could not rename volume label"}}},
        {DiskOp::Rename, "no answer", SimDiskAnswer::never(), false, {{"INFO", "DADiskRename(): timeout occurred"}}},
        {DiskOp::Rename, "late", SimDiskAnswer::late(), false, {{"INFO", "DADiskRename(): timeout occurred"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(platform::diskOpName(c.op)) + ", " + c.answerName);
        // A new machine for each row, because a performed request changes it: after the eject or
        // rename of one row, the next would not start from the same mounted card.
        drivetest::CardMachine rig;
        if (c.op == DiskOp::Eject || c.op == DiskOp::Claim) {
            // A mounted volume can be neither ejected nor claimed: unmount it first.
            HXB::MSDiskArbitration prepare;
            // This form repeats a successful unmount, so it leaves two recorded calls. They are
            // cleared next, or the count of one call below would fail for eject and claim.
            ASSERT_TRUE(prepare.Unmount("sdb1", 0));
            rig.arb().clearCalls();
        }
        // Clearing comes after the preparing unmount, so that anything it logged is not compared
        // with the lines of this row.
        log.lines.clear();
        rig.arb().setAnswer(c.op, targetOf(c.op), c.answer);

        HXB::MSDiskArbitration da;
        const auto disk = da.CreateDiskRef(targetOf(c.op));
        // The reference is dereferenced below, so a missing one has to stop here. ASSERT leaves
        // the whole test, not just this row: the rows after it do not run.
        ASSERT_TRUE(disk);
        const auto before = clock.now();
        EXPECT_EQ(issue(da, c.op, *disk), c.expected);
        // Late counts as timed out as well, since that answer is held back until
        // deliverLateAnswers() and the request has given up by then.
        const bool timedOut = c.answer.kind == platform::sim::SimAnswerKind::Never ||
                              c.answer.kind == platform::sim::SimAnswerKind::Late;
        // Waited the default time-out for an answer that did not come, not at all otherwise.
        EXPECT_EQ(clock.now() - before, timedOut ? std::chrono::steady_clock::duration(5s)
                                                 : std::chrono::steady_clock::duration::zero());

        // The request reaches the service even when it is refused or times out, so one call is
        // expected in every row, whatever the result.
        const auto calls = rig.arb().calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].op, c.op);
        EXPECT_EQ(calls[0].bsdName, targetOf(c.op));
        EXPECT_EQ(log.levelsAndMessages(), c.lines);
        // The level word is part of the captured message and is separate from the syslog priority:
        // WARNING lines are also sent with LOG_INFO.
        for (const drivetest::LogLine& l : log.lines) EXPECT_EQ(l.priority, LOG_INFO) << l.head;
        // The request's own line names this request's function.
        if (!c.lines.empty() && c.lines.back().second.rfind("dissenter", 0) != 0) {
            // A row whose last line is a dissenter text is left out: the unmount answered "not
            // mounted" with a text succeeds, so it has no closing line of its own. rfind with
            // position 0 tests only the start of the message.
            const std::string& head = log.lines.back().head;
            EXPECT_NE(head.find("drive/MSDiskArbitration.cpp("), std::string::npos) << head;
            EXPECT_NE(head.find(functionOf(c.op)), std::string::npos) << head;
        }

        // The answer that comes after the time-out changes nothing of the finished request.
        if (c.answer.kind == platform::sim::SimAnswerKind::Late) {
            // Cleared so that the emptiness checked below is about the late delivery alone, not
            // about the time-out line already logged.
            log.lines.clear();
            // The count of 1 shows that an answer really was held back and handed over now.
            // Without it, the empty log would prove nothing. The session is still alive at this
            // point.
            EXPECT_EQ(rig.arb().deliverLateAnswers(), 1u);
            EXPECT_TRUE(log.lines.empty());
        }
    }
}

// The service does not answer, so the manual clock moves by exactly the time-out in force, and its
// difference shows the value the session used. One session serves all rows, so each SetTimeout
// must replace the one before.
TEST_F(MSDiskArbitrationTest, TimeOutIsTheSessionsOwnAndNeverNegative) {
    drivetest::CardMachine rig;
    rig.arb().setAnswer(DiskOp::Mount, "", SimDiskAnswer::never());
    HXB::MSDiskArbitration da;
    EXPECT_EQ(da.GetTimeout(), 5.0);

    // 0.25 seconds must come out as 250 ms, so fractions are kept. Zero, a negative number and NaN
    // all wait for nothing, but the request is still made and still ends as a time-out.
    const struct {
        double seconds;
        std::chrono::steady_clock::duration waited;
    } cases[] = {
        {1.0, 1s},
        {0.25, 250ms},
        {0.0, 0s},
        {-3.0, 0s},
        {std::numeric_limits<double>::quiet_NaN(), 0s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seconds);
        da.SetTimeout(c.seconds);
        const auto before = clock.now();
        EXPECT_FALSE(da.Mount("sdb1", nullptr, 0));
        EXPECT_EQ(clock.now() - before, c.waited);
        // The log is not cleared between rows and grows by row, so only its last line is looked
        // at.
        EXPECT_EQ(log.levelsAndMessages().back(), std::make_pair(std::string("INFO"), std::string("DADiskMount(): timeout occurred")));
    }
}

// By name, the unmount sends a second request only if the first counted as done, and the second
// then decides the result. For {done, busy} that gives two requests and false; for {busy} it gives
// one request and false.
TEST_F(MSDiskArbitrationTest, UnmountByNameOrEntryRepeatsAFirstSuccessOnce) {
    const SimDiskAnswer done = SimDiskAnswer::perform();
    const SimDiskAnswer busy = SimDiskAnswer::refuse(kDiskStatusBusy);
    const struct {
        const char* name;
        // Requests beyond the queued answers are left to the simulated machine. The first row
        // queues nothing: its first request really unmounts the volume, and its second finds it
        // unmounted.
        std::vector<SimDiskAnswer> answers;  // queued, in order
        bool expected;
        std::size_t requests;
    } cases[] = {
        // The second request finds the volume unmounted already: that counts as done.
        {"success, then not mounted", {}, true, 2},
        {"success, then refused", {done, busy}, false, 2},
        {"success, then no answer", {done, SimDiskAnswer::never()}, false, 2},
        {"refused", {busy}, false, 1},
        {"no answer", {SimDiskAnswer::never()}, false, 1},
        {"late", {SimDiskAnswer::late()}, false, 1},
        {"not mounted, then not mounted", {SimDiskAnswer::refuse(kDiskStatusNotMounted)}, true, 2},
    };
    for (const auto& c : cases) {
        // Both spellings must reach the service as plain "sdb1", which the recorded calls confirm.
        for (const char* name : {"sdb1", "/dev/sdb1"}) {
            SCOPED_TRACE(std::string(c.name) + " by " + name);
            drivetest::CardMachine rig;
            for (const SimDiskAnswer& a : c.answers) rig.arb().queueAnswer(DiskOp::Unmount, "sdb1", a);
            HXB::MSDiskArbitration da;
            EXPECT_EQ(da.Unmount(name, platform::kDiskUnmountOptionWhole), c.expected);
            const auto calls = rig.arb().calls();
            ASSERT_EQ(calls.size(), c.requests);
            for (const auto& call : calls) {
                EXPECT_EQ(call.op, DiskOp::Unmount);
                EXPECT_EQ(call.bsdName, "sdb1");
                // Checked on every call, so the repeat has to carry the same options as the first
                // request.
                EXPECT_EQ(call.options, platform::kDiskUnmountOptionWhole);
            }
        }
    }

    // The disk form repeats only when asked to; the entry form always does.
    drivetest::CardMachine rig;
    HXB::MSDiskArbitration da;
    const auto disk = da.CreateDiskRef("sdb1");
    ASSERT_TRUE(disk);
    // The counts below add up over one session: one request here, two more with the repeat (3),
    // two more by entry (5). The volume is already unmounted after this line, so the later
    // requests succeed because "not mounted" counts as done.
    EXPECT_TRUE(da.Unmount(*disk, platform::kDiskUnmountOptionForce, false));
    EXPECT_EQ(rig.arb().calls().size(), 1u);
    EXPECT_TRUE(da.Unmount(*disk, platform::kDiskUnmountOptionForce, true));
    EXPECT_EQ(rig.arb().calls().size(), 3u);
    const platform::DeviceEntry entry = rig.machine.deviceTree().attach(
        {}, {"Volume", "", {"IOMedia"}, {{"BSD Name", platform::PropertyValue("sdb1")}}, {}});
    EXPECT_TRUE(da.Unmount(entry, 0));
    EXPECT_EQ(rig.arb().calls().size(), 5u);
}

TEST_F(MSDiskArbitrationTest, EntryFormsActOnTheDiskTheEntryNamesWhileItIsAttached) {
    drivetest::CardMachine rig;
    platform::DeviceTree& tree = rig.machine.deviceTree();
    // The entry is called CARD while its "BSD Name" property says sdb1. The description found
    // through it below has the name sdb1, so the property picks the disk and the entry's own name
    // does not.
    const platform::DeviceEntry volume =
        tree.attach({}, {"CARD", "", {"IOMedia"}, {{"BSD Name", platform::PropertyValue("sdb1")}}, {}});
    HXB::MSDiskArbitration da;

    EXPECT_TRUE(da.IsValid(volume));
    const auto description = da.GetDiskDescription(volume);
    ASSERT_TRUE(description);
    EXPECT_EQ(description->bsdName, "sdb1");
    EXPECT_TRUE(da.Mount(volume, nullptr, 0));
    EXPECT_TRUE(da.RenameLabel(volume, "NEW", 0));
    ASSERT_EQ(rig.arb().calls().size(), 2u);
    // Calls are kept in order: the mount is index 0 and the rename index 1.
    EXPECT_EQ(rig.arb().calls()[1].label, "NEW");

    // A detached entry names nothing, even while a disk of its name is there.
    tree.detach(volume);
    rig.arb().clearCalls();
    EXPECT_FALSE(da.IsValid(volume));
    EXPECT_FALSE(da.CreateDiskRef(volume));
    EXPECT_FALSE(da.Mount(volume, nullptr, 0));
    EXPECT_TRUE(rig.arb().calls().empty());
    // The disk itself has not gone, only the entry in the tree. That separates a dead entry from a
    // missing disk.
    EXPECT_TRUE(da.IsValid("sdb1"));
}

TEST_F(MSDiskArbitrationTest, FormsThatNameNoDiskAnswerFalseWithoutARequest) {
    drivetest::CardMachine rig;
    platform::DeviceTree& tree = rig.machine.deviceTree();
    HXB::MSDiskArbitration da;
    const platform::DeviceEntry noName = tree.attach({}, {"Bare", "", {"IOMedia"}, {}, {}});
    const platform::DeviceEntry unknownName =
        tree.attach({}, {"Gone", "", {"IOMedia"}, {{"BSD Name", platform::PropertyValue("sdz")}}, {}});
    // This one names sdb, which is present on the machine, but its class is not IOMedia. The name
    // alone is therefore not enough to make an entry stand for a disk.
    const platform::DeviceEntry notMedia =
        tree.attach({}, {"Drive", "", {"IOBlockStorageServices"}, {{"BSD Name", platform::PropertyValue("sdb")}}, {}});
    const platform::DeviceEntry entries[] = {platform::DeviceEntry(), noName, unknownName, notMedia};
    const char* names[] = {nullptr, "", "sdz", "/dev/sdz"};

    // A generic lambda, so the same list runs through the overloads for entries and for names,
    // chosen by the type of target. The URL used here is well formed, so a false result comes from
    // the target.
    const auto expectNoDisk = [&](const auto& target) {
        EXPECT_FALSE(da.CreateDiskRef(target));
        EXPECT_FALSE(da.GetDiskDescription(target));
        EXPECT_FALSE(da.Mount(target, nullptr, 0));
        EXPECT_FALSE(da.Mount(target, HXB::MSURL("file:///media/x"), 0));
        EXPECT_FALSE(da.Unmount(target, 0));
        EXPECT_FALSE(da.Eject(target, 0));
        EXPECT_FALSE(da.RenameLabel(target, "X", 0));
    };
    for (const auto& entry : entries) expectNoDisk(entry);
    EXPECT_FALSE(da.IsValid(platform::DeviceEntry()));
    for (const char* name : names) {
        SCOPED_TRACE(name ? name : "(null)");
        expectNoDisk(name);
        EXPECT_FALSE(da.IsValid(name));
    }
    // Looked at once after all targets, because calls and lines pile up: a single request or
    // message from any of them would show here. A target without a disk is thus silent, unlike a
    // refused label, which logs a warning.
    EXPECT_TRUE(rig.arb().calls().empty());
    EXPECT_TRUE(log.lines.empty());
}

// A reference stands for one particular disk, while a name stands for whatever disk bears it now.
// Removing sdb and adding a new sdb therefore leaves the old reference invalid and makes the name
// valid again.
TEST_F(MSDiskArbitrationTest, IsValidFollowsTheDisk) {
    drivetest::CardMachine rig;
    HXB::MSDiskArbitration da;
    const auto disk = da.CreateDiskRef("/dev/sdb");
    ASSERT_TRUE(disk);
    EXPECT_TRUE(da.IsValid(*disk));
    EXPECT_TRUE(da.IsValid("sdb"));
    EXPECT_TRUE(da.IsValid("/dev/sdb1"));

    rig.machine.removeDisk("sdb");
    EXPECT_FALSE(da.IsValid(*disk));
    EXPECT_FALSE(da.IsValid("sdb"));

    // A disk of the same name that comes back is another disk.
    rig.addCard("sdb");
    EXPECT_FALSE(da.IsValid(*disk));
    EXPECT_TRUE(da.IsValid("sdb"));
}

TEST_F(MSDiskArbitrationTest, MountUrlNeedsAFileSystemPathThatFits) {
    drivetest::CardMachine rig;
    HXB::MSDiskArbitration da;
    // This is 1 + 1021 = 1022 characters. With "b" the path has 1023, which together with the
    // terminator fills 1024 bytes and passes; with "bc" it needs 1025 and is refused. "%20" adds
    // three characters to the URL but one byte to the path, and "%62%63" decodes to "bc", so it is
    // refused too.
    const std::string longest = "/" + std::string(1021, 'a');  // with its terminator, 1023 bytes
    const struct {
        std::string url;
        bool requested;
    } cases[] = {
        {"file:///Volumes/CARD", true},
        {"file://localhost/Volumes/CARD%201", true},
        {"file://" + longest + "b", true},                           // 1023 bytes and the terminator
        {"file://" + longest + "%20", true},                         // counted once decoded
        {"file://" + longest + "bc", false},                         // 1024 bytes and the terminator
        {"file://" + longest + "%62%63", false},
        {"http://example.org/Volumes/CARD", false},
        {"file://otherhost/Volumes/CARD", false},
        {"file:///Volumes/CA%2", false},
        {"file:///Volumes/CA%zzRD", false},
        {"file:///Volumes/CA%00RD", false},
        {"file://", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url.substr(0, 60));
        rig.arb().clearCalls();
        // A rejected URL must give false and also leave no recorded call, which shows that the
        // path is checked before the service is asked.
        EXPECT_EQ(da.Mount("sdb1", HXB::MSURL(c.url), 0), c.requested);
        EXPECT_EQ(rig.arb().calls().size(), c.requested ? 1u : 0u);
    }
    // An escape takes exactly two hex digits, so "%201" is a space followed by "1". The query and
    // the fragment are not part of the path.
    EXPECT_EQ(HXB::MSURL("file://localhost/Volumes/CARD%201?x#y").FileSystemPath(), "/Volumes/CARD 1");
}

TEST_F(MSDiskArbitrationTest, RenameToALabelThatIsNotUtf8SendsNothing) {
    drivetest::CardMachine rig;
    HXB::MSDiskArbitration da;
    const char* bad[] = {
        nullptr,
        "\xC3\x28",          // a lead byte without its continuation
        "CARD\xFF",          // never in UTF-8
        "\xC0\xAF",          // overlong "/"
        "\xE0\x80\xAF",      // overlong "/"
        "\xED\xA0\x80",      // a surrogate
        "\xF4\x90\x80\x80",  // above U+10FFFF
        "\xE2\x82",          // cut short
    };
    for (const char* label : bad) {
        log.lines.clear();
        EXPECT_FALSE(da.RenameLabel("sdb1", label, 0));
        // The label is refused before any request, yet the line is the same one a refusal by the
        // service gives. The log alone does not tell the two apart.
        EXPECT_EQ(log.levelsAndMessages(), (Lines{{"WARNING", "DADiskRename(): Could not rename volume label"}}));
    }
    EXPECT_TRUE(rig.arb().calls().empty());

    // Valid sequences of two and four bytes. The hex escape before "T" ends there because T is not
    // a hex digit; a letter from A to F in its place would be read as part of the escape.
    const char* good = "CARTE \xC3\x89T\xC3\x89 \xF0\x9F\x93\xB7";
    EXPECT_TRUE(da.RenameLabel("sdb1", good, 0));
    ASSERT_EQ(rig.arb().calls().size(), 1u);
    EXPECT_EQ(rig.arb().calls()[0].label, good);
}

TEST_F(MSDiskArbitrationTest, ClaimIsReleasedAtOnce) {
    drivetest::CardMachine rig;
    HXB::MSDiskArbitration da;
    HXB::MSDiskArbitration other;
    // Needed first, because a mounted volume cannot be claimed.
    ASSERT_TRUE(da.Unmount("sdb1", 0));
    const auto disk = da.CreateDiskRef("sdb1");
    // Each session makes its own reference to the same volume, so the claim is contested between
    // sessions and not between two uses of one reference.
    const auto otherDisk = other.CreateDiskRef("sdb1");
    ASSERT_TRUE(disk && otherDisk);
    ASSERT_TRUE(da.LockExclusive(*disk, 0));
    EXPECT_FALSE(other.LockExclusive(*otherDisk, 0));
    EXPECT_FALSE(other.UnlockExclusive(*otherDisk));  // the claim of another session stays
    EXPECT_TRUE(da.UnlockExclusive(*disk));
    // Nothing runs between the release and this claim, so the volume has to be free by the time
    // UnlockExclusive returns.
    EXPECT_TRUE(other.LockExclusive(*otherDisk, 0));
}

}  // namespace
