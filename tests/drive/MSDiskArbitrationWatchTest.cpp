// The disk-arbitration session's watch callbacks: what is relayed (the registry path of the
// medium or volume), registrations that repeat or are removed, scheduling, and the session's
// end on another thread or inside one of its callbacks.
#include "drive/MSDiskArbitration.h"

#include "drive/support/DriveTestSupport.h"

#include "platform/Dispatcher.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// Keeps its own copy of the path, so a record does not depend on the callback's pointer after the
// call. The context is compared by address, which tells which registration was called.
struct Seen {
    std::string path;
    const void* context;
    bool operator==(const Seen&) const = default;
};

// It outlives the fixtures, so SetUp empties it for each test. Tests also clear it between steps
// to look at new events only.
std::vector<Seen> g_seen;

void record(const char* path, void* context) { g_seen.push_back({path, context}); }

// Only the addresses of these two matter, as two distinct contexts; their values are not used.
int g_a = 0;
int g_b = 0;
void* const A = &g_a;
void* const B = &g_b;

class MSDiskArbitrationWatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (drivetest::cardTemplate().empty()) GTEST_SKIP() << "mkfs.fat (dosfstools) is missing";
        g_seen.clear();
    }

    // The registry path the service gives for a disk.
    static std::string pathOf(const char* bsdName) {
        HXB::MSDiskArbitration da;
        const auto d = da.GetDiskDescription(bsdName);
        return d && d->mediaPath ? *d->mediaPath : std::string("(none)");
    }

    drivetest::SyslogCapture log;
};

TEST_F(MSDiskArbitrationWatchTest, MediaAndVolumesComeAndGoWithTheirRegistryPaths) {
    drivetest::CardMachine rig;
    platform::QueueDispatcher queue;
    HXB::MSDiskArbitration da;
    // Each callback gets a different address as its context, so one record function is enough to
    // show which of the four was called.
    int mediaIn = 0, mediaOut = 0, volumeIn = 0, volumeOut = 0;
    da.RegisterMediaAppearedCallback(record, &mediaIn);
    da.RegisterMediaDisappearedCallback(record, &mediaOut);
    da.RegisterVolumeAppearedCallback(record, &volumeIn);
    da.RegisterVolumeDisappearedCallback(record, &volumeOut);

    // Nothing is delivered before the session is scheduled.
    rig.addCard("sdc");
    EXPECT_EQ(queue.drain(), 0u);
    EXPECT_TRUE(g_seen.empty());

    // Once scheduled, the disks that are there are reported.
    da.ScheduleWatcher(queue);
    queue.drain();
    // Read while sdc is still there, since its paths are needed for the comparison after its
    // removal.
    const std::string sdb = pathOf("sdb"), sdb1 = pathOf("sdb1"), sdc = pathOf("sdc"), sdc1 = pathOf("sdc1");
    EXPECT_EQ(g_seen, (std::vector<Seen>{{sdb, &mediaIn}, {sdb1, &volumeIn}, {sdc, &mediaIn}, {sdc1, &volumeIn}}));

    g_seen.clear();
    rig.machine.removeDisk("sdc");
    EXPECT_TRUE(g_seen.empty());  // delivered only through the dispatcher
    queue.drain();
    // The order is the reverse of the arrival: the volume goes before the medium that holds it.
    EXPECT_EQ(g_seen, (std::vector<Seen>{{sdc1, &volumeOut}, {sdc, &mediaOut}}));
}

// Registrations are kept one by one, even when callback and context are the same, so (record, A)
// registered twice reports each medium twice.
TEST_F(MSDiskArbitrationWatchTest, EachRegistrationCallsOnceAndUnregisteringRemovesTheFirstOfEachKind) {
    drivetest::CardMachine rig;
    platform::QueueDispatcher queue;
    HXB::MSDiskArbitration da;
    da.RegisterMediaAppearedCallback(record, A);
    da.RegisterMediaAppearedCallback(record, A);
    da.RegisterMediaDisappearedCallback(record, A);
    da.RegisterMediaAppearedCallback(record, B);
    da.RegisterMediaAppearedCallback(nullptr, A);  // relays nothing
    da.RegisterVolumeAppearedCallback(record, A);
    da.ScheduleWatcher(queue);
    queue.drain();
    const std::string sdb = pathOf("sdb"), sdb1 = pathOf("sdb1");
    EXPECT_EQ(g_seen, (std::vector<Seen>{{sdb, A}, {sdb, A}, {sdb, B}, {sdb1, A}}));

    // One media registration of (record, A) of each kind goes; the volume one stays.
    da.UnregisterMediaWatchCallback(record, A);
    g_seen.clear();
    rig.addCard("sdc");
    queue.drain();
    const std::string sdc = pathOf("sdc"), sdc1 = pathOf("sdc1");
    EXPECT_EQ(g_seen, (std::vector<Seen>{{sdc, A}, {sdc, B}, {sdc1, A}}));

    g_seen.clear();
    rig.machine.removeDisk("sdc");
    queue.drain();
    EXPECT_TRUE(g_seen.empty());

    // Unregistering what was never registered changes nothing.
    da.UnregisterVolumeWatchCallback(record, B);
    da.UnregisterMediaWatchCallback(nullptr, A);
    rig.addCard("sdd");
    queue.drain();
    EXPECT_EQ(g_seen, (std::vector<Seen>{{pathOf("sdd"), A}, {pathOf("sdd"), B}, {pathOf("sdd1"), A}}));
}

TEST_F(MSDiskArbitrationWatchTest, SchedulingDecidesWhereAndWhetherEventsArrive) {
    drivetest::CardMachine rig;
    platform::QueueDispatcher first, second;
    HXB::MSDiskArbitration da;
    da.RegisterMediaAppearedCallback(record, A);

    // Without a dispatcher there is nowhere to schedule.
    ASSERT_EQ(HXB::MSDiskArbitration::GetDefaultDispatcher(), nullptr);
    da.ScheduleWatcher();
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].level, "ERROR");
    rig.addCard("sdc");
    EXPECT_EQ(first.drain() + second.drain(), 0u);

    // Scheduled twice on the default dispatcher: delivered once.
    HXB::MSDiskArbitration::SetDefaultDispatcher(&first);
    da.ScheduleWatcher();
    da.ScheduleWatcher();
    // Taken away before the queue is drained: the session keeps the dispatcher it was scheduled
    // on. It also leaves no pointer to a local queue behind for later tests.
    HXB::MSDiskArbitration::SetDefaultDispatcher(nullptr);
    first.drain();
    // sdc was added while the session was unscheduled and is still reported, because the first
    // scheduling reports the disks that are present.
    EXPECT_EQ(g_seen, (std::vector<Seen>{{pathOf("sdb"), A}, {pathOf("sdc"), A}}));

    // Moved to another dispatcher: only that one delivers.
    g_seen.clear();
    da.ScheduleWatcher(second);
    rig.addCard("sdd");
    EXPECT_EQ(first.drain(), 0u);
    second.drain();
    // Moving the session does not report sdb and sdc again; only the card added after the move
    // arrives.
    EXPECT_EQ(g_seen, (std::vector<Seen>{{pathOf("sdd"), A}}));

    // Events while unscheduled are not kept.
    g_seen.clear();
    da.UnscheduleWatcher();
    rig.addCard("sde");
    da.ScheduleWatcher(second);
    second.drain();
    // Unlike the first scheduling, this one does not report the disks already there, so sde is
    // missed for good.
    EXPECT_TRUE(g_seen.empty());
}

// A disk-arbitration service whose disks are whatever the test describes; every request is done.
class DescribedDisks final : public platform::DiskArbitration {
public:
    using DiskArbitration::DiskArbitration;
    std::optional<platform::DiskDescription> describe(const std::string& name) override {
        const auto it = m_disks.find(name);
        return it == m_disks.end() ? std::nullopt : std::optional(it->second);
    }
    std::vector<std::string> presentDisks() override {
        std::vector<std::string> names;
        for (const auto& [name, d] : m_disks) names.push_back(name);
        return names;
    }
    std::optional<std::string> nodePath(const std::string& name) override {
        return m_disks.count(name) ? std::optional("/dev/" + name) : std::nullopt;
    }
    // Answers before submit() returns, and an empty answer means done, so no request made on this
    // service has to wait.
    void submit(const platform::DiskRequest&, platform::DiskAnswer answer) override { answer(std::nullopt); }

    void appear(const std::string& name, std::optional<std::string> mediaPath) {
        platform::DiskDescription d;
        // Described as whole media, so the test's media callback is the one that hears of it.
        d.mediaKind = platform::kDiskMediaKind;
        d.mediaWhole = d.mediaRemovable = d.mediaEjectable = d.mediaWritable = true;
        d.bsdName = name;
        d.mediaPath = std::move(mediaPath);
        // Stored before it is published, so a lookup by name made during the publication already
        // finds the disk.
        m_disks[name] = d;
        publishAppeared(d);
    }

private:
    std::map<std::string, platform::DiskDescription> m_disks;
};

// The simulated machine with the service above in place of its own.
class MachineWithDescribedDisks final : public platform::Machine {
public:
    MachineWithDescribedDisks() : disks(sim.nodes(), sim.userClients()) {}
    const char* backendName() const override { return "sim"; }
    platform::DeviceNodes& nodes() override { return sim.nodes(); }
    platform::BlockTopology& topology() override { return sim.topology(); }
    platform::UserClients& userClients() override { return sim.userClients(); }
    platform::HelperLauncher& helperLauncher() override { return sim.helperLauncher(); }
    platform::Drivers& drivers() override { return sim.drivers(); }
    platform::DiskArbitration& diskArbitration() override { return disks; }
    platform::SystemTools& systemTools() override { return sim.systemTools(); }
    platform::HostFiles& hostFiles() override { return sim.hostFiles(); }
    platform::NetworkInterfaces& network() override { return sim.network(); }
    platform::DeviceTree& deviceTree() override { return sim.deviceTree(); }

    // Must stay above disks, whose constructor takes services from it. Declaration order also
    // makes disks go first at destruction, while the services it was given still exist.
    platform::sim::SimMachine sim;
    DescribedDisks disks;
};

TEST_F(MSDiskArbitrationWatchTest, OnlyAPathThatFitsTheBufferIsRelayed) {
    MachineWithDescribedDisks machine;
    platform::ScopedMachine scoped(machine);
    platform::QueueDispatcher queue;
    HXB::MSDiskArbitration da;
    da.RegisterMediaAppearedCallback(record, A);
    da.ScheduleWatcher(queue);

    // "IOService:/" has 11 characters, so the whole is 1023 bytes and fills 1024 with its
    // terminator. One more character is too many.
    const std::string longest = "IOService:/" + std::string(1023 - 11, 'p');
    machine.disks.appear("sda", std::nullopt);
    machine.disks.appear("sdb", longest + "q");  // 1024 bytes: no room for the terminator
    machine.disks.appear("sdc", longest);
    // The explicit length of 14 keeps the NUL inside the string: 11 for the prefix, then "a", the
    // NUL and "b". As a C string it would end after "a" and name another path, so it is not
    // relayed.
    machine.disks.appear("sdd", std::string("IOService:/a\0b", 14));
    queue.drain();
    EXPECT_EQ(g_seen, (std::vector<Seen>{{longest, A}}));
}

TEST_F(MSDiskArbitrationWatchTest, DestroyedOnAnotherThreadNothingMoreArrives) {
    drivetest::CardMachine rig;
    platform::QueueDispatcher queue;
    auto da = std::make_unique<HXB::MSDiskArbitration>();
    da->RegisterMediaAppearedCallback(record, A);
    da->RegisterVolumeDisappearedCallback(record, A);
    da->ScheduleWatcher(queue);
    rig.machine.removeDisk("sdb");
    rig.addCard("sdc");
    // Makes sure that events are waiting. With an empty queue the test would pass without showing
    // anything.
    ASSERT_GT(queue.pending(), 0u);

    // join() returns only after the session is destroyed, so the drain below meets deliveries
    // whose session is already gone and does not race with its end.
    std::thread([&] { da.reset(); }).join();
    queue.drain();
    EXPECT_TRUE(g_seen.empty());
}

// A callback that ends its own registration, or its session, while it is being delivered.
struct Ending {
    std::unique_ptr<HXB::MSDiskArbitration> da;
    int calls = 0;
};

void unregisterItself(const char*, void* context) {
    auto* e = static_cast<Ending*>(context);
    ++e->calls;
    // Removes one matching registration per call. With two registered, both are still called once
    // for the disk that is present, and none is left for the next card.
    e->da->UnregisterMediaWatchCallback(unregisterItself, context);
}

void destroyItsSession(const char*, void* context) {
    auto* e = static_cast<Ending*>(context);
    ++e->calls;
    // Destroys the session while it is still delivering. The count is raised first, and the Ending
    // itself stays valid because the test owns it.
    e->da.reset();
}

TEST_F(MSDiskArbitrationWatchTest, ACallbackMayEndItsRegistrationOrItsSession) {
    drivetest::CardMachine rig;
    platform::QueueDispatcher queue;

    Ending unregistering{std::make_unique<HXB::MSDiskArbitration>()};
    unregistering.da->RegisterMediaAppearedCallback(unregisterItself, &unregistering);
    unregistering.da->RegisterMediaAppearedCallback(unregisterItself, &unregistering);
    unregistering.da->ScheduleWatcher(queue);
    queue.drain();
    EXPECT_EQ(unregistering.calls, 2);  // each registration once, each removing one
    rig.addCard("sdc");
    queue.drain();
    EXPECT_EQ(unregistering.calls, 2);

    Ending destroying{std::make_unique<HXB::MSDiskArbitration>()};
    destroying.da->RegisterMediaAppearedCallback(destroyItsSession, &destroying);
    // A second registration, and by now two cards, would give further calls if delivery went on.
    // The expected count of 1 shows that it stops once the session has ended.
    destroying.da->RegisterMediaAppearedCallback(destroyItsSession, &destroying);
    destroying.da->ScheduleWatcher(queue);
    queue.drain();
    EXPECT_EQ(destroying.calls, 1);
    EXPECT_FALSE(destroying.da);
}

}  // namespace
