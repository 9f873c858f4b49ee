// The HXB medium wrapper over a simulated HXB medium: made from paths and from other wrappers
// (an ordinary disk gives none and is handed back mounted), the cached state and its change
// signals, the commands with their progress, cancel and password rules, and every command
// answering false when the layer raises or the disk is gone.
#include "drive/MSIOObjectFactory.h"
#include "drive/wrappers/MSDriveWrapper.h"
#include "drive/wrappers/MSHxbMediaWrapper.h"
#include "drive/wrappers/MSVolumeWrapper.h"
#include "platform/sim/SimHxbMedium.h"

#include "drive/support/DriveTreeSupport.h"
#include "drive/support/HxbDiskSupport.h"
#include "drive_wrappers/support/WrapperTestSupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

namespace {

using platform::sim::HxbFaults;
using platform::sim::HxbLogEntry;
using platform::sim::HxbMediumState;
using platform::sim::SimHxbMedium;
namespace hxb = platform::sim::hxb;

// The order here is a contract: FollowState names the signals by index into this list, Words
// returns the values in the same order, and tests compare a whole signal log with it. Equality
// with the list therefore means that the six signals came once each and in this order. Reordering
// one of the three means reordering the others.
const std::vector<std::string> kStateSignals = {"reliabilityMode",    "accessLockMode", "accessLockState",
                                                "passwordExpiration", "lifeStatus",     "mediaActivityRatio"};

// Tests put a simulated medium behind a disk, make a wrapper for it, and then compare three views:
// the medium's own command log, the words the wrapper has cached, and the signals it sent. The
// medium stays in the test's hands, so its state and faults can be changed without the wrapper
// knowing.
class HxbMediaWrapperTest : public drivetest::DriveTest {
protected:
    // formatPolls sets how many progress reports a format gives before it is done: with 4, the
    // delegate is told four times.
    std::shared_ptr<SimHxbMedium> AddHxbMedium(const std::string& name, int formatPolls = 3) {
        // The namespace must be spelled out, since the unqualified name would find this member
        // first and hide the shared helper.
        return drivetest::AddHxbMedium(machine, dir.file(name + ".img"), name, formatPolls);
    }

    // Takes the name of the whole disk, such as "sdb"; a partition name such as "sdb1" gives null,
    // as does a path that is not an HXB medium.
    std::shared_ptr<MSHxbMediaWrapper> HxbWrapper(const std::string& bsdName) {
        return MSHxbMediaWrapper::initWithRegistryPath(PathOf(Media(bsdName)).c_str());
    }

    // The commands of the medium's log with this code.
    static std::vector<HxbLogEntry> Commands(const SimHxbMedium& medium, std::uint8_t code) {
        // The entries are copied out, so a result stays usable after the medium's log is cleared.
        std::vector<HxbLogEntry> out;
        for (const HxbLogEntry& e : medium.log()) {
            if (e.kind == HxbLogEntry::Kind::Command && e.code == code) out.push_back(e);
        }
        return out;
    }

    // Follow before the first getter call to see the signals of the first load. Follow after it
    // when only the signals of a later command should be in the log.
    static void FollowState(wrappertest::SignalLog& log, MSHxbMediaWrapper* w) {
        log.follow(w, &MSHxbMediaWrapper::reliabilityModeChanged, kStateSignals[0]);
        log.follow(w, &MSHxbMediaWrapper::accessLockModeChanged, kStateSignals[1]);
        log.follow(w, &MSHxbMediaWrapper::accessLockStateChanged, kStateSignals[2]);
        log.follow(w, &MSHxbMediaWrapper::passwordExpirationChanged, kStateSignals[3]);
        log.follow(w, &MSHxbMediaWrapper::lifeStatusChanged, kStateSignals[4]);
        log.follow(w, &MSHxbMediaWrapper::mediaActivityRatioChanged, kStateSignals[5]);
    }

    // On a fresh wrapper this is also what loads the cache: a braced list is evaluated left to
    // right, so reliabilityMode() does the reading and the other five answer from the cache.
    static std::vector<quint32> Words(MSHxbMediaWrapper& w) {
        return {w.reliabilityMode(),    w.accessLockMode(), w.accessLockState(),
                w.passwordExpiration(), w.lifeStatus(),     w.mediaActivityRatio()};
    }

    // Adds one failure for each violation instead of comparing a count, so the test's output shows
    // what the medium objected to. The test goes on afterwards.
    static void ExpectNoViolation(const SimHxbMedium& medium) {
        for (const HxbLogEntry& e : medium.violations()) ADD_FAILURE() << platform::sim::describe(e);
    }
};

// Records the progress it is told of; cancels at the progress report numbered cancelAt (1-based).
class ProgressDelegate final : public MSHxbMediaWrapperDelegate {
public:
    // The default 0 means no cancel: a report is stored before the count is compared, so the count
    // is at least 1 by then.
    explicit ProgressDelegate(int cancelAt = 0) : m_cancelAt(cancelAt) {}
    // Calls cancel() from inside the running command. The report is stored first, so with cancelAt
    // 2 the second percentage is in percents when the cancel goes out, and a size of 2 afterwards
    // shows that no report followed.
    void HxbMediaWrapperDidReachProgress(MSHxbMediaWrapper& wrapper, double percent) override {
        percents.push_back(percent);
        if (static_cast<int>(percents.size()) == m_cancelAt) wrapper.cancel();
    }
    std::vector<double> percents;

private:
    int m_cancelAt;
};

// Walks each way to an HXB wrapper with an HXB disk and an ordinary disk present together, so a
// probe that accepted too much would show up in the list at the end.
TEST_F(HxbMediaWrapperTest, MadeOnlyForHxbMedia) {
    const auto medium = AddHxbMedium("sdb");
    AddDisk("sdc");  // an ordinary removable disk, its volume mounted
    const auto w = HxbWrapper("sdb");
    ASSERT_TRUE(w);
    EXPECT_TRUE(w->isValid());
    // The expected name carries the density and unit checked just below; it is not the model
    // string that AddHxbMedium gives the disk.
    EXPECT_EQ(w->modelName(), "Quondel 32GB");
    EXPECT_EQ(w->density(), 32u);
    EXPECT_EQ(w->unit(), "GB");
    EXPECT_EQ(w->deviceFilePath(), "/dev/sdb");

    // Other kinds and unknown paths give none.
    for (const std::string& path : {PathOf(Drive("sdb")), PathOf(Media("sdb1")), std::string("IOService:/None@0")}) {
        // The partition sdb1 lies on the HXB medium and its own path is still refused; the volume
        // wrapper has to be asked for the medium instead, as done further down.
        EXPECT_EQ(MSHxbMediaWrapper::initWithRegistryPath(path.c_str()), nullptr) << path;
    }
    EXPECT_EQ(MSHxbMediaWrapper::initWithRegistryPath(nullptr), nullptr);

    // Through the drive and the volume wrappers.
    const auto drive = MSDriveWrapper::initWithRegistryPath(PathOf(Drive("sdb")).c_str());
    const auto volume = MSVolumeWrapper::initWithRegistryPath(PathOf(Media("sdb1")).c_str());
    ASSERT_TRUE(drive && volume);
    const auto viaDrive = drive->hxbMediaWrapper();
    const auto viaVolume = volume->hxbMediaWrapper();
    ASSERT_TRUE(viaDrive && viaVolume);
    // Paths are compared, not pointers: the point is that both routes end at the same medium,
    // whether or not they share an object.
    EXPECT_EQ(viaDrive->ioRegistryPath(), w->ioRegistryPath());
    EXPECT_EQ(viaVolume->ioRegistryPath(), w->ioRegistryPath());

    // The list holds the HXB medium only; the ordinary disk is handed back mounted.
    const auto all = HXB::MSIOObjectFactory::CreateHxbMediaInstance();
    // Fatal on a mismatch, because the next line indexes the first element.
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0]->GetRegistryPath(), PathOf(Media("sdb")));
    EXPECT_TRUE(MSVolumeWrapper::initWithRegistryPath(PathOf(Media("sdc1")).c_str())->isMounted());
    ExpectNoViolation(*medium);
}

TEST_F(HxbMediaWrapperTest, AnOrdinaryDiskGivesNoneAndIsMountedAgain) {
    AddDisk("sdc");
    const auto drive = MSDriveWrapper::initWithRegistryPath(PathOf(Drive("sdc")).c_str());
    const auto volume = MSVolumeWrapper::initWithRegistryPath(PathOf(Media("sdc1")).c_str());
    ASSERT_TRUE(drive && volume);
    // Without this precondition the mount checks that follow would say nothing about the probe
    // handing the disk back.
    ASSERT_TRUE(volume->isMounted());

    // The mount state is checked after each of the four ways to ask, not once at the end, so a
    // failure points at the route that left the volume unmounted.
    EXPECT_EQ(drive->hxbMediaWrapper(), nullptr);
    EXPECT_TRUE(volume->isMounted());
    EXPECT_EQ(volume->hxbMediaWrapper(), nullptr);
    EXPECT_TRUE(volume->isMounted());
    EXPECT_EQ(MSHxbMediaWrapper::initWithRegistryPath(PathOf(Media("sdc")).c_str()), nullptr);
    EXPECT_TRUE(volume->isMounted());
    EXPECT_TRUE(HXB::MSIOObjectFactory::CreateHxbMediaInstance().empty());
    EXPECT_TRUE(volume->isMounted());
    // The ordinary medium is still there for the plain medium wrapper.
    EXPECT_TRUE(drive->mediaWrapper());
}

TEST_F(HxbMediaWrapperTest, TheFirstStateReadReadsTheMediumOnceLaterReadsDoNot) {
    const auto medium = AddHxbMedium("sdb");
    const auto w = HxbWrapper("sdb");
    ASSERT_TRUE(w);
    // Drops what making the wrapper may have logged, so that the exact counts below cover the
    // state reads alone.
    medium->clearLog();
    wrappertest::SignalLog log;
    FollowState(log, w.get());

    // Asking for a single word loads all six: one read-attribute command goes out, and the six
    // signals follow although just one value was wanted.
    EXPECT_EQ(w->accessLockState(), 0u);
    EXPECT_EQ(Commands(*medium, hxb::kReadAttribute).size(), 1u);
    EXPECT_EQ(log.names, kStateSignals);
    // The values 1, 2 and 40 are what AddHxbMedium puts into the medium's initial state; the three
    // words it leaves alone read as 0.
    EXPECT_EQ(Words(*w), (std::vector<quint32>{1, 0, 0, 0, 2, 40}));
    EXPECT_EQ(medium->log().size(), 1u);  // nothing but that one read

    // The medium changes behind the wrapper's back: the cache answers until a reload.
    HxbMediumState changed = medium->state();
    // This edits a copy; the medium reports the new value once setState has handed it back.
    changed.accessLockState = 1;
    medium->setState(changed);
    EXPECT_EQ(w->accessLockState(), 0u);
    EXPECT_EQ(medium->log().size(), 1u);
    ASSERT_TRUE(w->reloadMediaState());
    EXPECT_EQ(w->accessLockState(), 1u);
    EXPECT_EQ(Commands(*medium, hxb::kReadAttribute).size(), 2u);
}

// A refused first read counts as done. The getters then answer 0 without signals and without
// trying again, and an explicit reload is what fetches the real values.
TEST_F(HxbMediaWrapperTest, AFailedFirstReadLeavesZeros) {
    const auto medium = AddHxbMedium("sdb");
    const auto w = HxbWrapper("sdb");
    ASSERT_TRUE(w);
    HxbFaults refuse;
    refuse.refusedCommands = {hxb::kReadAttribute};
    medium->setFaults(refuse);
    medium->clearLog();
    wrappertest::SignalLog log;
    FollowState(log, w.get());

    // Six getters run here, yet the log holds one read afterwards, so a failure is not retried by
    // each getter in turn.
    EXPECT_EQ(Words(*w), std::vector<quint32>(6, 0));
    EXPECT_TRUE(log.names.empty());
    EXPECT_EQ(Commands(*medium, hxb::kReadAttribute).size(), 1u);  // the record exists from then on
    EXPECT_FALSE(w->reloadMediaState());
    medium->setFaults({});
    EXPECT_TRUE(w->reloadMediaState());
    // The 1 is the medium's initial reliability mode, which replaces the 0 left by the failed read
    // once a reload gets through.
    EXPECT_EQ(w->reliabilityMode(), 1u);
}

TEST_F(HxbMediaWrapperTest, CommandsSignalTheSixKeysOnceInOrderOnlyWhenTheySucceed) {
    // The flag succeeds is both the expected return value and the choice between two sets of
    // checks: six signals and fresh words, or no signal and the old words.
    struct Case {
        const char* what;
        std::function<bool(MSHxbMediaWrapper&)> run;
        std::set<std::uint8_t> refused;  // commands the medium refuses
        bool succeeds;
    } cases[] = {
        {"format", [](MSHxbMediaWrapper& w) { return w.formatWithMode(0x101); }, {}, true},
        {"format refused", [](MSHxbMediaWrapper& w) { return w.formatWithMode(1); }, {hxb::kFormat}, false},
        {"super format", [](MSHxbMediaWrapper& w) { return w.superFormat(); }, {}, true},
        {"super format refused", [](MSHxbMediaWrapper& w) { return w.superFormat(); }, {hxb::kSuperFormat}, false},
        {"reliability mode", [](MSHxbMediaWrapper& w) { return w.changeReliabilityMode(2); }, {}, true},
        {"reliability mode refused",
         [](MSHxbMediaWrapper& w) { return w.changeReliabilityMode(2); },
         {hxb::kReliabilityMode},
         false},
        {"access lock", [](MSHxbMediaWrapper& w) { return w.changeAccessLockMode(1, "secret"); }, {}, true},
        {"access lock refused",
         [](MSHxbMediaWrapper& w) { return w.changeAccessLockMode(1, "secret"); },
         {hxb::kAccessLock},
         false},
        {"access lock, 17 characters",
         [](MSHxbMediaWrapper& w) { return w.changeAccessLockMode(1, "0123456789abcdefg"); },
         {},
         false},
    };
    // Each row gets a new disk under the same name, so the old one has to be removed at the end of
    // the pass. The 17-character row refuses no command at all, so its false comes from the
    // password's length and not from a fault.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto medium = AddHxbMedium("sdb");
        const auto w = HxbWrapper("sdb");
        ASSERT_TRUE(w);
        // Must come before the medium's state is changed. It fixes the ratio 40 in the cache; read
        // later, the cache would already hold 77 and a reload could not be told from none.
        const std::vector<quint32> before = Words(*w);
        // What the medium would report now, unseen by the wrapper unless it reloads.
        HxbMediumState behind = medium->state();
        behind.mediaActivityRatio = 77;
        medium->setState(behind);
        HxbFaults faults;
        // None of the rows refuses read-attribute. An old ratio after a failed command thus means
        // that the wrapper did not reload, not that it could not.
        faults.refusedCommands = c.refused;
        medium->setFaults(faults);
        wrappertest::SignalLog log;
        // Followed after the first load, so the log holds the signals of the command alone.
        FollowState(log, w.get());

        EXPECT_EQ(c.run(*w), c.succeeds);
        if (c.succeeds) {
            EXPECT_EQ(log.names, kStateSignals);
            // 77 was set behind the wrapper's back, so seeing it proves that the command was
            // followed by a reload.
            EXPECT_EQ(w->mediaActivityRatio(), 77u);
        } else {
            EXPECT_TRUE(log.names.empty());
            EXPECT_EQ(Words(*w), before);
        }
        ExpectNoViolation(*medium);
        machine.removeDisk("sdb");
    }
}

TEST_F(HxbMediaWrapperTest, FormatReportsProgressToTheDelegate) {
    const auto medium = AddHxbMedium("sdb", 4);
    const auto w = HxbWrapper("sdb");
    ASSERT_TRUE(w);
    auto delegate = std::make_shared<ProgressDelegate>();
    w->setDelegate(delegate);
    EXPECT_EQ(w->delegate(), delegate);

    ASSERT_TRUE(w->formatWithMode(1));
    // Matches the 4 polls asked for above, and being fatal it also keeps back() off an empty
    // vector.
    ASSERT_EQ(delegate->percents.size(), 4u);
    EXPECT_DOUBLE_EQ(delegate->percents.back(), 100.0);
    // Starts at 1 to compare each report with the one before it; the rise must be strict, so a
    // repeated percentage fails.
    for (std::size_t i = 1; i < delegate->percents.size(); ++i)
        EXPECT_LT(delegate->percents[i - 1], delegate->percents[i]);

    // A delegate without the progress message, and none at all: the command runs the same.
    w->setDelegate(std::make_shared<MSHxbMediaWrapperDelegate>());
    EXPECT_TRUE(w->superFormat());
    w->setDelegate(nullptr);
    EXPECT_TRUE(w->formatWithMode(1));
}

TEST_F(HxbMediaWrapperTest, CancelActsOnlyWhileACommandRuns) {
    const auto medium = AddHxbMedium("sdb", 5);
    const auto w = HxbWrapper("sdb");
    ASSERT_TRUE(w);
    (void)w->reliabilityMode();
    // The state was read just above, so the signals of the first load cannot mix with those of the
    // format.
    wrappertest::SignalLog log;
    FollowState(log, w.get());

    // Idle: nothing happens, and the next command runs to its end.
    medium->clearLog();
    // A cancel with no command running must not be remembered: the format that follows has to
    // succeed and signal as usual.
    w->cancel();
    EXPECT_TRUE(medium->log().empty());
    EXPECT_TRUE(w->formatWithMode(1));
    EXPECT_EQ(log.names, kStateSignals);

    // From the delegate, at the second progress report: the format stops there, its end sector
    // is written, and nothing is reloaded.
    log.names.clear();
    medium->clearLog();
    // Two out of five polls, so the cancel falls well before the format would have ended by
    // itself.
    auto delegate = std::make_shared<ProgressDelegate>(2);
    w->setDelegate(delegate);
    EXPECT_FALSE(w->formatWithMode(1));
    EXPECT_EQ(delegate->percents.size(), 2u);
    const auto formats = Commands(*medium, hxb::kFormat);
    ASSERT_EQ(formats.size(), 1u);
    // One data sector for each of the two progress reports: the medium saw no further polling
    // after the cancel.
    EXPECT_EQ(formats[0].dataSectors, 2);
    EXPECT_TRUE(formats[0].ended);
    EXPECT_TRUE(Commands(*medium, hxb::kReadAttribute).empty());
    EXPECT_TRUE(log.names.empty());
    ExpectNoViolation(*medium);

    // The next command starts uncancelled.
    w->setDelegate(nullptr);
    EXPECT_TRUE(w->formatWithMode(1));
}

TEST_F(HxbMediaWrapperTest, UnlockReloadsWhateverTheOutcome) {
    const auto medium = AddHxbMedium("sdb");
    const auto w = HxbWrapper("sdb");
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->changeAccessLockMode(1, "secret"));
    // The lock is closed directly on the medium, after the reload that changeAccessLockMode ended
    // with. The wrapper does not know of it until it reads again.
    HxbMediumState locked = medium->state();
    locked.accessLockState = 1;
    medium->setState(locked);
    wrappertest::SignalLog log;
    FollowState(log, w.get());
    medium->clearLog();

    EXPECT_FALSE(w->unlockWithPassword("wrong"));
    EXPECT_EQ(log.names, kStateSignals);
    // The 1 can only have come from a reload after the wrong password, since it was set on the
    // medium after the wrapper's last read.
    EXPECT_EQ(w->accessLockState(), 1u);
    // Exactly two commands, the refused unlock and then the read. Other commands skip the reload
    // when they fail; unlock is the exception.
    ASSERT_EQ(medium->log().size(), 2u);
    EXPECT_EQ(medium->log()[0].code, hxb::kUnlock);
    EXPECT_EQ(medium->log()[1].code, hxb::kReadAttribute);

    log.names.clear();
    EXPECT_TRUE(w->unlockWithPassword("secret"));
    EXPECT_EQ(log.names, kStateSignals);
    EXPECT_EQ(w->accessLockState(), 0u);
    ExpectNoViolation(*medium);
}

TEST_F(HxbMediaWrapperTest, APasswordWithoutAnAsciiFormReachesNothing) {
    const auto medium = AddHxbMedium("sdb");
    const auto w = HxbWrapper("sdb");
    ASSERT_TRUE(w);
    medium->clearLog();
    arb().clearCalls();
    // Three ways to fall outside ASCII: a letter that Latin-1 has, a sign beyond Latin-1, and a
    // character that QString holds as two UTF-16 units.
    for (const QString& password :
         {QStringLiteral("pässword"), QStringLiteral("key\u20ac"), QString::fromUtf8("\xf0\x9f\x94\x91")}) {
        EXPECT_FALSE(w->changeAccessLockMode(1, password));
        // Unlike a wrong password, this does not even lead to a reload: the medium's log is
        // checked to be empty below.
        EXPECT_FALSE(w->unlockWithPassword(password));
    }
    EXPECT_TRUE(medium->log().empty());
    EXPECT_TRUE(arb().calls().empty());  // not even the unmount before a command
}

TEST_F(HxbMediaWrapperTest, EveryCommandAnswersFalseOnALayerExceptionOrALostDisk) {
    const std::vector<std::pair<const char*, std::function<bool(MSHxbMediaWrapper&)>>> commands = {
        {"changeReliabilityMode", [](MSHxbMediaWrapper& w) { return w.changeReliabilityMode(0); }},
        {"formatWithMode", [](MSHxbMediaWrapper& w) { return w.formatWithMode(1); }},
        {"superFormat", [](MSHxbMediaWrapper& w) { return w.superFormat(); }},
        {"changeAccessLockMode", [](MSHxbMediaWrapper& w) { return w.changeAccessLockMode(1, "pw"); }},
        {"unlockWithPassword", [](MSHxbMediaWrapper& w) { return w.unlockWithPassword("pw"); }},
        {"reloadMediaState", [](MSHxbMediaWrapper& w) { return w.reloadMediaState(); }},
    };
    const auto medium = AddHxbMedium("sdb");
    const auto w = HxbWrapper("sdb");
    ASSERT_TRUE(w);
    const std::vector<quint32> before = Words(*w);

    // The device layer raises in the middle of each command.
    wrappertest::RaisingReadsMachine raising(machine);
    {
        // The inner block limits how long the raising machine is in use; the checks on the cache
        // and the lost disk come after it.
        platform::ScopedMachine scoped(raising);
        for (const auto& [name, run] : commands) {
            // Armed anew for each command, so that each one meets its own exception.
            raising.armNextRead();
            EXPECT_FALSE(run(*w)) << name;
            // False alone could have another cause; this shows that the command really got as far
            // as the read that raised.
            EXPECT_TRUE(raising.raised()) << name;
        }
        w->cancel();
    }
    // Holds for reload and unlock as well: a reload that raises must leave the old words in place
    // and not zeros.
    EXPECT_EQ(Words(*w), before);
    ExpectNoViolation(*medium);

    // The disk is gone.
    machine.removeDisk("sdb");
    for (const auto& [name, run] : commands) EXPECT_FALSE(run(*w)) << name;
    EXPECT_FALSE(w->isValid());
    // The cached words outlive the disk, so a caller has to ask isValid() to learn that they are
    // stale.
    EXPECT_EQ(Words(*w), before);
}

TEST_F(HxbMediaWrapperTest, DescriptionFollowsTheMediumWrappersText) {
    AddHxbMedium("sdb");
    const auto w = HxbWrapper("sdb");
    ASSERT_TRUE(w);
    // Supplies the shared first part of the text, so the test pins down just the block added for
    // HXB media and does not depend on the wording of the plain one.
    MSMediaWrapper plain(HXB::MSIOObjectFactory::CreateMediaInstance(Media("sdb")));
    // No getter ran before this, so building the text loads the state itself; otherwise the words
    // 1, 2 and 40 would not appear in it.
    EXPECT_EQ(w->description().toStdString(),
              plain.description().toStdString() +
                  "MSHxbMediaWrapper {\nmodelName: Quondel 32GB\ndensity: 32\nunit: GB\nreliabilityMode: 1\n"
                  "accessLockMode: 0\naccessLockState: 0\npasswordExpiration: 0\nlifeStatus: 2\n"
                  "mediaActivityRatio: 40\n}\n");
}

}  // namespace
