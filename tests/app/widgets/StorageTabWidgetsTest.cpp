// The storage tab's widgets on Qt's offscreen platform over the simulated default lab: the lab's
// drive in the pop-up with its details, and a format through the tab and the progress
// sheet that leaves an exFAT volume the system's fsck accepts. With ORLUNE_SCREENSHOTS naming a
// folder, the tab and the sheet are saved there as PNG files.
#include "platform/sim/Lab.h"

#include "model/support/ModelTestSupport.h"
#include "model/support/StorageFormatSupport.h"
#include "model/support/WatcherSettle.h"
#include "platform/support/LoopDeviceSupport.h"

#include "app/core/StorageDiskRecord.h"
#include "app/core/StorageTabController.h"
#include "app/support/AppTestSupport.h"
#include "app/support/StorageSheetSupport.h"
#include "app/support/StorageTabTestSupport.h"
#include "app/widgets/StorageProgressSheets.h"
#include "app/widgets/StorageTabView.h"

#include "model/base/NotificationCenter.h"
#include "model/base/Strings.h"
#include "model/storage/StorageDevice.h"
#include "model/utility/Func_Class.h"
#include "model/watcher/DeviceClasses.h"
#include "model/watcher/DeviceWatcher.h"
#include "platform/Clock.h"
#include "platform/DiskNaming.h"
#include "platform/Machine.h"
#include "smartdriver/GLDSMARTDriver.h"
#include "store/CoreDataManager.h"
#include "store/StoreContainer.h"

#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>

namespace {

// Saves a picture of widget as <name>.png in $ORLUNE_SCREENSHOTS (nothing when unset).
void screenshot(QWidget& widget, const QString& name) {
    const QString dir = qEnvironmentVariable("ORLUNE_SCREENSHOTS");
    if (dir.isEmpty()) return;
    QDir().mkpath(dir);
    EXPECT_TRUE(widget.grab().save(dir + QLatin1Char('/') + name + QStringLiteral(".png"))) << name.toStdString();
}

TEST(StorageTabWidgetsTest, DefaultLabDriveShownAndFormattedThroughTheTab) {
    if (const auto missing = looptest::missingTool({"sfdisk", "losetup", "fsck.exfat", "blkid"})) GTEST_SKIP() << *missing;
    if (::geteuid() != 0) GTEST_SKIP() << "loop devices need root";
    apptest::ensureApplication();
    apptest::ShippedResources resources;
    // The lab's drive worn out: its remaining-life attribute reads 0 %, so its health is "Bad".
    storagetabtest::LabDriveTab tab;
    ASSERT_NO_FATAL_FAILURE(tab.open(R"({ "id": 231, "value": 100, "worst": 100, "raw": 100 })",
                                     R"({ "id": 231, "value": 100, "worst": 100, "raw": 0 })",
                                     "the default lab's drive reports its remaining life"));
    const auto& lab = tab.lab;
    const auto& device = tab.device;
    auto& dispatcher = *tab.dispatcher;
    auto& ui = *tab.ui;
    auto& sheet = *tab.sheets;
    auto& controller = tab.controller;
    auto& view = tab.view;

    // The connect notification of the worn drive, as the shell routes it: its health reads "Bad",
    // told once.
    ui.alertAnswers = {kAlertFirstButtonReturn};
    controller->addStorageDiskNotification(tab.serial);
    storagetabtest::waitForReads(*controller);
    apptest::drainEvents();
    auto* drives = view->findChild<QComboBox*>(QStringLiteral("combo_Drive_Storage"));
    ASSERT_NE(drives, nullptr);
    ASSERT_EQ(drives->count(), 1);
    EXPECT_EQ(drives->itemText(0), QStringLiteral("Lab drive"));
    EXPECT_EQ(view->findChild<QLabel*>(QStringLiteral("text_ModelName1_Storage"))->text(), QStringLiteral("QTR-S512 512GB"));
    EXPECT_EQ(view->findChild<QLabel*>(QStringLiteral("text_RewritingStatus1_Storage"))->text(), QStringLiteral("Bad"));
    auto* fileSystems = view->findChild<QComboBox*>(QStringLiteral("combo_FileSystem_Storage"));
    ASSERT_EQ(fileSystems->count(), 3);
    EXPECT_TRUE(view->findChild<QPushButton*>(QStringLiteral("button_Format_Storage"))->isEnabled());
    ASSERT_EQ(ui.shown.size(), 1U);
    EXPECT_EQ(ui.shown[0].alert.messageText, Strings::localized(QStringLiteral("MESSAGE_ERROR_REWRITING_STORAGE")));
    EXPECT_EQ(ui.shown[0].alert.style, AlertStyle::Critical);
    EXPECT_TRUE(device->isDisplayedRewritingLife());
    screenshot(*view, QStringLiteral("storage-tab"));
    ui.shown.clear();

    // A quick exFAT format of the whole disk through the tab.
    fileSystems->setCurrentIndex(2);
    Q_EMIT fileSystems->activated(2);
    auto* label = view->findChild<QLineEdit*>(QStringLiteral("text_VolumeLabel"));
    label->setText(QStringLiteral("  LABTEST "));
    Q_EMIT label->textEdited(label->text());
    Q_EMIT label->editingFinished();
    EXPECT_EQ(label->text(), QStringLiteral("LABTEST"));
    bool sheetSeen = false;
    sheet.onSheetShown = [&](QDialog& shown, StorageFormatSheet&) {
        sheetSeen = true;
        EXPECT_EQ(shown.objectName(), QStringLiteral("Storage_Panel_Progress_Indicator"));
        EXPECT_EQ(dispatcher.depth(), 1);
        screenshot(shown, QStringLiteral("storage-format-sheet"));
    };
    ui.alertAnswers = {kAlertFirstButtonReturn, kAlertFirstButtonReturn};  // confirm; the result
    view->findChild<QPushButton*>(QStringLiteral("button_Format_Storage"))->click();
    storagetabtest::waitForReads(*controller);
    apptest::drainEvents();
    EXPECT_TRUE(sheetSeen);
    ASSERT_EQ(ui.shown.size(), 2U);  // no second health alert while the drive stays connected
    EXPECT_TRUE(ui.shown[0].alert.returnCancels);
    EXPECT_EQ(ui.shown[1].alert.messageText, Strings::localized(QStringLiteral("MESSAGE_COMPLETE")));

    // The tab read the disk again: its new volume, mounted, with its file system, free space and
    // label, offered as a target of its own after the disk.
    EXPECT_EQ(view->findChild<QLabel*>(QStringLiteral("text_Filesystem_Storage"))->text(), QStringLiteral("exFAT"));
    const QString free = view->findChild<QLabel*>(QStringLiteral("text_Capacity1_Storage"))->text();
    EXPECT_TRUE(free.endsWith(QStringLiteral(" GB"))) << free.toStdString();
    auto* targets = view->findChild<QComboBox*>(QStringLiteral("combo_DriveAndDrive_Storage"));
    ASSERT_EQ(targets->count(), 2);
    EXPECT_EQ(targets->itemText(0), QStringLiteral("Lab drive"));
    EXPECT_EQ(targets->itemText(1), QStringLiteral("   LABTEST"));
    ASSERT_EQ(device->disks().size(), 1U);
    EXPECT_EQ(device->disks().front()->volumeList().size(), 1U);
    EXPECT_FALSE(device->disks().front()->HasUnkownVolume());
    screenshot(*view, QStringLiteral("storage-tab-after-format"));

    // What the disk holds now, judged by the system's tools through a loop device over the
    // partition the format wrote.
    const std::string image = lab->drives().front().disks.front().image;
    const auto table = looptest::run(looptest::tool("sfdisk") + " -J " + looptest::quote(image));
    ASSERT_EQ(table.rc, 0) << table.output;
    const auto field = [&](const std::string& key) -> std::uint64_t {
        const auto at = table.output.find("\"" + key + "\":");
        return at == std::string::npos ? 0 : std::stoull(table.output.substr(at + key.size() + 3));
    };
    const std::uint64_t start = field("start"), size = field("size");
    ASSERT_GT(size, 0U) << table.output;
    const auto attach = looptest::run(looptest::tool("losetup") + " --find --show --read-only --offset " +
                                      std::to_string(start * 512) + " --sizelimit " + std::to_string(size * 512) +
                                      " " + looptest::quote(image));
    const std::string loop = attach.output.substr(0, attach.output.find('\n'));
    if (attach.rc != 0 || loop.rfind("/dev/loop", 0) != 0) GTEST_SKIP() << "no loop device: " << attach.output;
    const auto fsck = looptest::run(looptest::tool("fsck.exfat") + " -n " + loop);
    const auto blkid = looptest::run(looptest::tool("blkid") + " -p -o export " + loop);
    looptest::run(looptest::tool("losetup") + " -d " + loop);
    EXPECT_EQ(fsck.rc, 0) << fsck.output;
    EXPECT_NE(blkid.output.find("TYPE=exfat\n"), std::string::npos) << blkid.output;
    EXPECT_NE(blkid.output.find("LABEL=LABTEST\n"), std::string::npos) << blkid.output;
}

// Cancel on the sheet while the format zero-fills: the window's thread never waits for the
// format's lock, the format ends, and the outcome is the cancel panel whatever the format said.
TEST(StorageTabWidgetsTest, SheetCancelEndsTheFormatAsCancelled) {
    apptest::ensureApplication();
    apptest::ShippedResources resources;
    formattest::FormatLab lab;
    lab.addDisk("sdx", 64ull << 20);
    auto disk = lab.disk("sdx", QStringLiteral("QTR-RA"));  // the RAID drive: its tool zero-fills
    auto runner = std::make_shared<formattest::RunnerDouble>();
    runner->longZeroFill = true;
    disk->setFormatRunner(runner);

    ModalScopeDispatcher dispatcher;
    apptest::FakeUiPort ui(&dispatcher);
    ui.alertAnswers = {kAlertFirstButtonReturn};
    auto inhibitor = std::make_shared<sheettest::CountingInhibitor>();
    StorageFormatWindows sheet(ui, dispatcher, nullptr, inhibitor);
    bool cancelReturned = false;
    sheet.onSheetShown = [&](QDialog& shown, StorageFormatSheet&) {
        runner->waitForZeroFill();
        auto* cancel = shown.findChild<QPushButton*>(QStringLiteral("button_cancel"));
        ASSERT_NE(cancel, nullptr);
        cancel->click();
        cancelReturned = true;  // at once: the target's Cancel runs on a helper thread
        EXPECT_FALSE(cancel->isEnabled());
    };
    AppWindows::StorageFormatRequest request;
    request.disk = disk;
    request.formatType = 2;
    request.quick = false;
    request.spinner = true;
    EXPECT_FALSE(sheet.runStorageFormat(request));
    EXPECT_TRUE(cancelReturned);
    ASSERT_EQ(ui.shown.size(), 1U);
    EXPECT_EQ(ui.shown[0].kind, apptest::FakeUiPort::Kind::ErrorPanel);
    EXPECT_EQ(ui.shown[0].code, QStringLiteral("2003"));
    EXPECT_EQ(ui.shown[0].messageKey, QStringLiteral("MESSAGE_CANCEL"));
    EXPECT_EQ(disk->delegate(), nullptr);

    // A request without a target, or with a type the tab does not offer, shows no sheet.
    ui.shown.clear();
    bool shownAgain = false;
    sheet.onSheetShown = [&](QDialog&, StorageFormatSheet&) { shownAgain = true; };
    EXPECT_FALSE(sheet.runStorageFormat(AppWindows::StorageFormatRequest{}));
    request.formatType = 3;
    EXPECT_FALSE(sheet.runStorageFormat(request));
    EXPECT_FALSE(shownAgain);
    EXPECT_TRUE(ui.shown.empty());
}

// Quitting the program while the sheet runs (the tray's Exit): every modal loop returns at once
// from then on, so the sheet cannot wait for the format's report in a loop. The format is
// cancelled and waited for, the outcome is the cancel, and the program goes on ending.
TEST(StorageTabWidgetsTest, QuitDuringTheFormatCancelsItAndReturns) {
    apptest::ensureApplication();
    apptest::ShippedResources resources;
    formattest::FormatLab lab;
    lab.addDisk("sdx", 64ull << 20);
    auto disk = lab.disk("sdx", QStringLiteral("QTR-RA"));
    auto runner = std::make_shared<formattest::RunnerDouble>();
    runner->longZeroFill = true;  // runs until cancelled
    disk->setFormatRunner(runner);

    ModalScopeDispatcher dispatcher;
    apptest::FakeUiPort ui(&dispatcher);
    ui.alertAnswers = {kAlertFirstButtonReturn};
    auto inhibitor = std::make_shared<sheettest::CountingInhibitor>();
    StorageFormatWindows sheet(ui, dispatcher, nullptr, inhibitor);
    AppWindows::StorageFormatRequest request;
    request.disk = disk;
    request.formatType = 2;
    request.quick = false;
    request.spinner = true;
    sheet.onSheetShown = [&](QDialog&, StorageFormatSheet&) {
        runner->waitForZeroFill();
        QCoreApplication::quit();
    };
    // A hang fails the run instead of blocking it.
    std::atomic<bool> returned{false};
    std::thread watchdog([&returned] {
        for (int i = 0; i < 600 && !returned.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (returned.load()) return;
        std::fputs("QuitDuringTheFormatCancelsItAndReturns: the sheet never returned after the quit\n", stderr);
        std::abort();
    });
    bool formatted = true;
    QTimer::singleShot(0, [&] {
        formatted = sheet.runStorageFormat(request);
        returned = true;
    });
    QCoreApplication::exec();
    returned = true;
    watchdog.join();

    EXPECT_FALSE(formatted);
    EXPECT_EQ(dispatcher.depth(), 0);
    ASSERT_EQ(ui.shown.size(), 1U);
    EXPECT_EQ(ui.shown[0].kind, apptest::FakeUiPort::Kind::ErrorPanel);
    EXPECT_EQ(ui.shown[0].code, QStringLiteral("2003"));
    EXPECT_EQ(disk->delegate(), nullptr);
}

// A drive whose volume is not mounted when it arrives (no automounter yet): the watcher lists
// it at once, the tab shows it with "-" for its file system and free space, and both fill in
// when the volume is mounted and the watcher's read of it ends. Real time: the old listing
// waited 12 s for the mount before the drive was announced.
// A clock whose sleeps pass at once on every thread, counting what the thread that made it (the
// window's thread) sleeps.
class WindowThreadClock final : public platform::Clock {
public:
    std::chrono::steady_clock::time_point now() const override { return m_manual.now(); }
    std::chrono::system_clock::time_point wallNow() const override { return m_manual.wallNow(); }
    void sleepFor(std::chrono::nanoseconds d) override {
        if (std::this_thread::get_id() == m_window) m_windowSlept += d.count();
        m_manual.sleepFor(d);
    }
    std::chrono::nanoseconds windowSlept() const { return std::chrono::nanoseconds(m_windowSlept.load()); }

private:
    platform::ManualClock m_manual;
    const std::thread::id m_window = std::this_thread::get_id();
    std::atomic<std::int64_t> m_windowSlept{0};
};

// A listed drive whose volume loses its name afterwards (unmounted and relabelled empty behind
// the program's back):
// selecting the drive fills the tab without the window's thread waiting for the name, and the
// format pane offers the volume under the name it was listed with.
TEST(StorageTabWidgetsTest, VolumeThatLostItsNameIsOfferedUnderItsListedNameWithoutAWait) {
    apptest::ensureApplication();
    apptest::ShippedResources resources;
    WindowThreadClock clock;  // outlives the tab's watcher, whose workers may sleep on it
    storagetabtest::LabDriveTab tab;
    const std::string disk = R"("image": "media/qtr-1.img", "sectorBytes": 512, "sizeBytes": 512110190592,)";
    ASSERT_NO_FATAL_FAILURE(tab.open(disk, disk + R"( "volume": { "fileSystem": "FAT32", "label": "QTR DATA" },)",
                                     "the default lab's drive has an image"));
    const auto& listed = tab.device->disks().front()->volumeList();
    ASSERT_EQ(listed.size(), 1U) << "the lab mounted the drive's volume on arrival";
    const QString name = listed.front()->listedName();
    ASSERT_FALSE(name.isEmpty());

    tab.controller->addStorageDiskNotification(tab.serial);
    storagetabtest::waitForReads(*tab.controller);
    apptest::drainEvents();
    auto* targets = tab.view->findChild<QComboBox*>(QStringLiteral("combo_DriveAndDrive_Storage"));
    ASSERT_NE(targets, nullptr);
    ASSERT_EQ(targets->count(), 2);
    EXPECT_EQ(targets->itemText(1), QStringLiteral("   ") + name);
    watchertest::settle(tab.queue, tab.watcher.get());

    // The volume is unmounted and relabelled empty: the system has no name for it any more.
    const std::string partition = platform::partitionName(tab.lab->drives()[0].disks[0].node, 1);
    const auto request = [&](platform::DiskOp op) {
        platform::DiskRequest r;
        r.op = op;
        r.bsdName = partition;
        std::optional<platform::Dissenter> refused;
        tab.lab->machine().diskArbitration().submit(
            r, [&](std::optional<platform::Dissenter> d) { refused = std::move(d); });
        return !refused;
    };
    ASSERT_TRUE(request(platform::DiskOp::Unmount));
    ASSERT_TRUE(request(platform::DiskOp::Rename));
    ASSERT_TRUE(Func_Class::VolumeNameOfBSDPath(QString::fromStdString("/dev/" + partition)).isEmpty());

    // Selected again (the watcher's read of the volume that follows is not delivered: the tab
    // still lists the volume).
    {
        platform::ScopedClock counted(clock);
        tab.controller->deviceSelectionChanged_Storage(0);
        storagetabtest::waitForReads(*tab.controller);
        apptest::drainEvents();
        EXPECT_EQ(clock.windowSlept(), std::chrono::nanoseconds(0))
            << "the window's thread waited " << std::chrono::duration<double>(clock.windowSlept()).count()
            << " s for the volume's name";
        ASSERT_EQ(targets->count(), 2);
        EXPECT_EQ(targets->itemText(1), QStringLiteral("   ") + name);
        EXPECT_EQ(tab.controller->state().targetTitles.value(1), QStringLiteral("   ") + name);
        screenshot(*tab.view, QStringLiteral("storage-tab-volume-lost-its-name"));
        watchertest::settle(tab.queue, tab.watcher.get());
    }
}

TEST(StorageTabWidgetsTest, DriveWithoutItsVolumeMountedIsListedAtOnceAndFilledInLater) {
    apptest::ensureApplication();
    apptest::ShippedResources resources;
    modeltest::SettingsSandbox settingsSandbox;
    std::filesystem::create_directories(std::filesystem::path(settingsSandbox.systemFile()).parent_path());
    std::filesystem::copy_file(ORLUNE_SYSTEM_SETTINGS_FILE, settingsSandbox.systemFile());
    registerGLDSMARTDriver();
    platformtest::TempDir labDir;
    const std::string disk = R"("image": "media/qtr-1.img", "sectorBytes": 512, "sizeBytes": 512110190592,)";
    ASSERT_TRUE(storagetabtest::writeDefaultLabWith(
        labDir.file("lab.json"), disk, disk + R"( "volume": { "fileSystem": "FAT32", "label": "QTR DATA" },)"));
    auto lab = platform::sim::Lab::load(labDir.path());
    ASSERT_EQ(lab->drives().size(), 1U);
    platform::ScopedMachine machine(lab->machine());
    auto& arbitration = lab->machine().diskArbitration();
    const std::string partition = platform::partitionName(lab->drives()[0].disks[0].node, 1);
    const auto request = [&](platform::DiskOp op) {
        platform::DiskRequest r;
        r.op = op;
        r.bsdName = partition;
        std::optional<platform::Dissenter> refused;
        arbitration.submit(r, [&](std::optional<platform::Dissenter> d) { refused = std::move(d); });
        return !refused;
    };
    ASSERT_TRUE(request(platform::DiskOp::Unmount)) << "the lab mounted the drive's volume on arrival";

    NotificationCenter center;
    platform::QueueDispatcher queue;
    ModalScopeDispatcher dispatcher;
    apptest::FakeUiPort ui(&dispatcher);
    StorageFormatWindows sheets(ui, dispatcher, nullptr, std::make_shared<sheettest::CountingInhibitor>());
    storagetabtest::SheetWindows windows(sheets);
    platformtest::TempDir storeDir;
    StoreContainer container{std::filesystem::path(storeDir.path())};
    CoreDataManager& store = container.getInstance(StorageInformation::kEntity);
    QSettings settings(QString::fromStdString(storeDir.file("settings.ini")), QSettings::IniFormat);
    std::unique_ptr<DeviceWatcher> watcher;
    AppContext context{ui, dispatcher, center, [&] { return watcher.get(); }, settings, windows};
    StorageTabController controller(context, store);
    const auto observer = dispatcher.observe(center, QLatin1String(kStorageVolumeNotification), nullptr,
                                             [&](const DeviceNotification& n) {
                                                 const QString serial =
                                                     n.object ? static_cast<const StorageDisk*>(n.object)->serialNumber()
                                                              : QString();
                                                 return std::function<void()>(
                                                     [&controller, serial] { controller.storageVolumeNotification(serial); });
                                             });
    StorageTabView view(controller);
    view.resize(640, 760);
    view.show();

    // Listed without waiting for the volume.
    const auto started = std::chrono::steady_clock::now();
    watcher = std::make_unique<DeviceWatcher>(lab->machine().deviceTree(), queue, DeviceClasses::standard(), center);
    ASSERT_TRUE(watcher->startStorageWatcher());
    while (watcher->getDeviceList_Storage().empty() && std::chrono::steady_clock::now() - started < std::chrono::seconds(30)) {
        queue.drain();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const double listedAfter = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ASSERT_EQ(watcher->getDeviceList_Storage().size(), 1U);
    EXPECT_LT(listedAfter, 5.0) << "the drive was listed after " << listedAfter << " s";
    const auto device = watcher->getDeviceList_Storage().front();
    const QString serial = device->serialNumberArray().front();
    ASSERT_FALSE(storagetabtest::registerDrive(store, *device, "Lab drive"));

    // Shown at once, its volume as not known yet.
    controller.addStorageDiskNotification(serial);
    storagetabtest::waitForReads(controller);
    apptest::drainEvents();
    auto* drives = view.findChild<QComboBox*>(QStringLiteral("combo_Drive_Storage"));
    ASSERT_EQ(drives->count(), 1);
    auto* fileSystem = view.findChild<QLabel*>(QStringLiteral("text_Filesystem_Storage"));
    auto* capacity = view.findChild<QLabel*>(QStringLiteral("text_Capacity1_Storage"));
    ASSERT_NE(fileSystem, nullptr);
    ASSERT_NE(capacity, nullptr);
    EXPECT_EQ(fileSystem->text(), QStringLiteral("-"));
    EXPECT_EQ(capacity->text(), QStringLiteral("-"));
    const auto targetsBefore = controller.state().targetTitles.size();
    screenshot(view, QStringLiteral("storage-tab-volume-not-yet-known"));

    // The volume is mounted: the watcher's read ends and the tab shows it.
    ASSERT_TRUE(request(platform::DiskOp::Mount));
    watchertest::settle(queue, watcher.get());
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while ((controller.isReading() || fileSystem->text() == QStringLiteral("-")) && std::chrono::steady_clock::now() < bound) {
        apptest::drainEvents();
        queue.drain();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(fileSystem->text(), QStringLiteral("FAT32"));
    EXPECT_NE(capacity->text(), QStringLiteral("-"));
    EXPECT_GT(controller.state().targetTitles.size(), targetsBefore) << "the volume is offered as a target";
    screenshot(view, QStringLiteral("storage-tab-volume-filled-in"));
    const double total = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    RecordProperty("seconds", std::to_string(total));

    watcher.reset();
    lab->disconnectDevice(lab->drives()[0].id);
}

}  // namespace
