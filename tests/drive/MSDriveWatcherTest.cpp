// The drive watcher over the device tree: drives present at scheduling, drives attached and
// detached later, other interest messages, scheduling states, and what it holds afterwards.
#include "drive/MSDiskArbitration.h"
#include "drive/MSDriveWatcher.h"

#include "drive/support/DriveTreeSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using HXB::MSDriveWatcher;
using platform::DeviceEntry;

// The context shared by both callbacks. When the watcher pointer is set, the disappeared callback
// unschedules that watcher from inside its own delivery.
struct Calls {
    std::vector<std::string> appeared;
    std::vector<std::string> disappeared;
    MSDriveWatcher* unscheduleOnDisappeared = nullptr;
};

void OnAppeared(const char* path, void* context) { static_cast<Calls*>(context)->appeared.push_back(path); }

void OnDisappeared(const char* path, void* context) {
    auto* calls = static_cast<Calls*>(context);
    // Recorded before unscheduling, so the call that stops the watcher is itself counted.
    calls->disappeared.push_back(path);
    if (calls->unscheduleOnDisappeared) calls->unscheduleOnDisappeared->UnscheduleWatcher();
}

class MSDriveWatcherTest : public drivetest::DriveTest {
protected:
    DeviceEntry Attach(const std::string& location) { return AttachDrive(location, {{"Product Name", "QTR-S1"}}); }

    // As fixture members these outlive the watchers, which are locals of the test bodies, so
    // callbacks and posted messages find them in place.
    Calls calls;
    platform::QueueDispatcher dispatcher;
};

TEST_F(MSDriveWatcherTest, ReportsPresentDrivesBeforeScheduleReturnsThenChanges) {
    const DeviceEntry a = Attach("1");
    const DeviceEntry b = Attach("2");
    MSDriveWatcher watcher(&OnAppeared, &calls, &OnDisappeared, &calls);
    watcher.ScheduleWatcher(dispatcher);
    // Compared before any drain: the drives already attached are reported by ScheduleWatcher
    // itself, in the order of attachment, while later changes wait for the dispatcher.
    EXPECT_EQ(calls.appeared, (std::vector<std::string>{PathOf(a), PathOf(b)}));

    // A second schedule reports nothing again.
    watcher.ScheduleWatcher(dispatcher);
    dispatcher.drain();
    EXPECT_EQ(calls.appeared.size(), 2u);

    const DeviceEntry c = Attach("3");
    dispatcher.drain();
    ASSERT_EQ(calls.appeared.size(), 3u);
    EXPECT_EQ(calls.appeared[2], PathOf(c));

    // Taken before the detachment, so the expected path is that of a drive still in the tree.
    const std::string pathOfA = PathOf(a);
    tree().detach(a);
    dispatcher.drain();
    EXPECT_EQ(calls.disappeared, std::vector<std::string>{pathOfA});
}

TEST_F(MSDriveWatcherTest, WithoutDisappearedCallbackTerminationsAreNotReported) {
    const DeviceEntry a = Attach("1");
    MSDriveWatcher watcher(&OnAppeared, &calls, nullptr, nullptr);
    watcher.ScheduleWatcher(dispatcher);
    tree().detach(a);
    dispatcher.drain();
    EXPECT_EQ(calls.appeared.size(), 1u);
    EXPECT_TRUE(calls.disappeared.empty());
    // No interest was registered: the detachment posted nothing.
    EXPECT_EQ(dispatcher.pending(), 0u);
}

TEST_F(MSDriveWatcherTest, OtherMessagesLeaveTheRecordInPlace) {
    const DeviceEntry a = Attach("1");
    // There is no callback for appearing drives, yet the drive must still be recorded, or its
    // later detachment could not be reported.
    MSDriveWatcher watcher(nullptr, nullptr, &OnDisappeared, &calls);
    watcher.ScheduleWatcher(dispatcher);
    tree().setProperty(a, "Busy", true);  // a properties-changed message
    dispatcher.drain();
    EXPECT_TRUE(calls.disappeared.empty());

    // The termination is still reported after the other message, which shows that the earlier one
    // did not use up the drive's record.
    const std::string path = PathOf(a);
    tree().detach(a);
    dispatcher.drain();
    EXPECT_EQ(calls.disappeared, std::vector<std::string>{path});
}

TEST_F(MSDriveWatcherTest, NothingIsReportedAfterUnschedule) {
    const DeviceEntry a = Attach("1");
    MSDriveWatcher watcher(&OnAppeared, &calls, &OnDisappeared, &calls);
    watcher.ScheduleWatcher(dispatcher);
    // Its report is waiting in the dispatcher when the watcher is unscheduled, and must be dropped
    // instead of being delivered by the later drain.
    const DeviceEntry queued = Attach("2");  // posted, not yet delivered
    watcher.UnscheduleWatcher();
    watcher.UnscheduleWatcher();
    Attach("3");
    tree().detach(a);
    tree().detach(queued);
    dispatcher.drain();
    EXPECT_EQ(calls.appeared.size(), 1u);
    EXPECT_TRUE(calls.disappeared.empty());

    // Scheduling again reports what is there now.
    watcher.ScheduleWatcher(dispatcher);
    // The count goes from 1 to 2 because only drive 3 is still attached; drives 1 and 2 were
    // detached in the meantime.
    EXPECT_EQ(calls.appeared.size(), 2u);
}

// A failed request still leaves the watcher with its port, and a watcher that has a port takes
// itself as scheduled. Only UnscheduleWatcher clears that state, after which both attached drives
// are reported at once.
TEST_F(MSDriveWatcherTest, FailedFirstMatchRequestLeavesAPortWithoutNotifications) {
    Attach("1");
    MSDriveWatcher watcher(&OnAppeared, &calls, &OnDisappeared, &calls);
    tree().setMatchingFault(platform::kReturnError);
    watcher.ScheduleWatcher(dispatcher);
    EXPECT_TRUE(calls.appeared.empty());

    // The fault has cleared, but the port is still there: scheduling does nothing.
    tree().setMatchingFault(0);
    watcher.ScheduleWatcher(dispatcher);
    Attach("2");
    dispatcher.drain();
    EXPECT_TRUE(calls.appeared.empty());

    watcher.UnscheduleWatcher();
    watcher.ScheduleWatcher(dispatcher);
    EXPECT_EQ(calls.appeared.size(), 2u);
}

TEST_F(MSDriveWatcherTest, UnreadablePathSkipsOnlyThatDrive) {
    const DeviceEntry a = Attach("1");
    const DeviceEntry b = Attach("2");
    // The fault is set on one entry only, so drive 2 must still be reported although drive 1 comes
    // before it.
    tree().setFaults(a, {.path = platform::kReturnError});
    MSDriveWatcher watcher(&OnAppeared, &calls, &OnDisappeared, &calls);
    watcher.ScheduleWatcher(dispatcher);
    EXPECT_EQ(calls.appeared, std::vector<std::string>{PathOf(b)});
}

TEST_F(MSDriveWatcherTest, RecordsOfAttachedDrivesGoWithTheWatcher) {
    const DeviceEntry a = Attach("1");
    const DeviceEntry b = Attach("2");
    {
        MSDriveWatcher watcher(&OnAppeared, &calls, &OnDisappeared, &calls);
        watcher.ScheduleWatcher(dispatcher);
        tree().detach(a);  // posted while the watcher lives, delivered after it is gone
    }
    // Detached once the watcher is gone, whereas drive 1's message was already posted. The drain
    // covers both cases, and neither may reach the callback.
    tree().detach(b);
    dispatcher.drain();
    EXPECT_TRUE(calls.disappeared.empty());
}

TEST_F(MSDriveWatcherTest, DisappearedCallbackMayUnschedule) {
    const DeviceEntry a = Attach("1");
    const DeviceEntry b = Attach("2");
    MSDriveWatcher watcher(&OnAppeared, &calls, &OnDisappeared, &calls);
    calls.unscheduleOnDisappeared = &watcher;
    watcher.ScheduleWatcher(dispatcher);
    // Both terminations are posted before the drain. The first one delivered unschedules the
    // watcher, so the second is dropped and the count stays at 1.
    tree().detach(a);
    tree().detach(b);
    dispatcher.drain();
    EXPECT_EQ(calls.disappeared.size(), 1u);
}

TEST_F(MSDriveWatcherTest, DriveGoneBeforeItsReportIsNotReported) {
    MSDriveWatcher watcher(&OnAppeared, &calls, &OnDisappeared, &calls);
    watcher.ScheduleWatcher(dispatcher);
    const DeviceEntry a = Attach("1");
    tree().detach(a);  // before the first-match report is delivered
    dispatcher.drain();
    EXPECT_TRUE(calls.appeared.empty());
    // A drive that was not reported as appeared is not reported as disappeared either, so the two
    // callbacks stay paired.
    EXPECT_TRUE(calls.disappeared.empty());
}

TEST_F(MSDriveWatcherTest, ScheduleWithoutDispatcherUsesTheProgramsDefault) {
    Attach("1");
    MSDriveWatcher watcher(&OnAppeared, &calls, &OnDisappeared, &calls);
    // The setter hands back the dispatcher set before, and the last line restores it. The default
    // is shared by the program and would otherwise keep pointing at this fixture's member.
    platform::Dispatcher* previous = HXB::MSDiskArbitration::SetDefaultDispatcher(nullptr);
    watcher.ScheduleWatcher();  // none set: logs and schedules nothing
    EXPECT_TRUE(calls.appeared.empty());
    HXB::MSDiskArbitration::SetDefaultDispatcher(&dispatcher);
    watcher.ScheduleWatcher();
    EXPECT_EQ(calls.appeared.size(), 1u);
    HXB::MSDiskArbitration::SetDefaultDispatcher(previous);
}

}  // namespace
