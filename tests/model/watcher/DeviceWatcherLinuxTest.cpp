// The device watcher on this machine's tree (the Linux backend: the devices found at start and
// udev's hot-plug): it lists none of the maker's devices, and a loop device coming and going
// is neither posted nor listed.
#include "model/watcher/DeviceClasses.h"
#include "model/watcher/DeviceWatcher.h"
#include "model/base/NotificationCenter.h"
#include "model/support/WatcherSettle.h"

#include "backend/Backend.h"
#include "platform/DeviceTree.h"
#include "platform/Dispatcher.h"
#include "platform/Machine.h"
#include "platform/support/DispatcherPump.h"
#include "platform/support/LoopDeviceSupport.h"
#include "platform/support/SimTestSupport.h"
#include "platform/support/TreeTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

using platform::DeviceEntry;

using platformtest::pumpUntil;

TEST(DeviceWatcherLinuxTest, ListsNoMakerDeviceAndIgnoresALoopDevice) {
    const std::unique_ptr<platform::Machine> machine = backend::makeMachine("linux");
    ASSERT_NE(machine, nullptr);
    platform::ScopedMachine installed(*machine);
    platform::DeviceTree& tree = machine->deviceTree();
    platform::QueueDispatcher dispatcher;
    NotificationCenter center;
    std::vector<std::string> posted;
    const auto observer = center.addObserver(QString(), nullptr,
                                             [&](const DeviceNotification& n) { posted.push_back(n.name.toStdString()); });

    DeviceWatcher watcher(tree, dispatcher, DeviceClasses::standard(), center);
    EXPECT_TRUE(watcher.startWatcher());
    EXPECT_TRUE(watcher.startStorageWatcher());
    watchertest::settle(dispatcher, &watcher);
    const auto nothingListed = [&] {
        return watcher.getDeviceList().empty() && watcher.getAdaptorList().empty() &&
               watcher.getDeviceList_Storage().empty() && watcher.getNewOneDiskJBODList().empty();
    };
    EXPECT_TRUE(nothingListed());
    EXPECT_TRUE(posted.empty()) << ::testing::PrintToString(posted);

    // Subscribed after the watcher, on its dispatcher: once these are delivered, the watcher's
    // own notifications of the same change have been handled.
    std::vector<DeviceEntry> appeared, terminated;
    const auto came = tree.notifyFirstMatch(platform::EntryMatch::byClass("IOMedia"), dispatcher,
                                            [&](const DeviceEntry& e) { appeared.push_back(e); });
    const auto went = tree.notifyTerminated(platform::EntryMatch::byClass("IOMedia"), dispatcher,
                                            [&](const DeviceEntry& e) { terminated.push_back(e); });
    platformtest::TempDir tmp;
    looptest::LoopDevice loop(tmp.file("disk.img"), 8 * 1024 * 1024);
    if (!loop.attached()) GTEST_SKIP() << loop.skipReason();
    // Entries, not names: loop device names are reused at once by other processes' tests.
    DeviceEntry medium;
    ASSERT_TRUE(pumpUntil(dispatcher, [&] {
        medium = platformtest::mediaEntry(loop.name(), tree);
        return medium && std::count(appeared.begin(), appeared.end(), medium) > 0;
    })) << loop.name() << " never appeared";
    watchertest::settle(dispatcher, &watcher);
    EXPECT_TRUE(nothingListed());
    EXPECT_TRUE(posted.empty()) << ::testing::PrintToString(posted);

    loop.detach();
    ASSERT_TRUE(pumpUntil(dispatcher, [&] { return std::count(terminated.begin(), terminated.end(), medium) > 0; }));
    watchertest::settle(dispatcher, &watcher);
    EXPECT_TRUE(nothingListed());
    EXPECT_TRUE(posted.empty()) << ::testing::PrintToString(posted);
}

} // namespace
