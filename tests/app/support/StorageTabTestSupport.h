#pragma once
// The storage tab's tests on a simulated lab: the default lab with one value of its lab.json
// changed, a drive registered in the library as the record editor would, the program's windows
// as far as the tab needs them (the format sheets), the wait for the tab's reads, and the whole
// tab with its view over the lab's drive.
#include "platform/sim/Lab.h"

#include "model/support/ModelTestSupport.h"
#include "model/support/WatcherSettle.h"
#include "platform/support/SimTestSupport.h"

#include "app/core/AppContext.h"
#include "app/core/ModalScope.h"
#include "app/core/StorageDiskRecord.h"
#include "app/core/StorageTabController.h"
#include "app/core/UiPort.h"
#include "app/support/AppTestSupport.h"
#include "app/support/NoWindows.h"
#include "app/support/StorageSheetSupport.h"
#include "app/widgets/StorageProgressSheets.h"
#include "app/widgets/StorageTabView.h"

#include "model/base/NotificationCenter.h"
#include "model/storage/StorageDevice.h"
#include "model/watcher/DeviceClasses.h"
#include "model/watcher/DeviceWatcher.h"
#include "platform/Clock.h"
#include "platform/Dispatcher.h"
#include "platform/Machine.h"
#include "smartdriver/GLDSMARTDriver.h"
#include "store/CoreDataManager.h"
#include "store/StorageInformation.h"
#include "store/StoreContainer.h"

#include <QCoreApplication>
#include <QSettings>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace storagetabtest {

// Writes the default lab's lab.json to file with the first `from` in it replaced by `to`; false
// (and nothing written) when the default lab holds no `from`.
inline bool writeDefaultLabWith(const std::string& file, const std::string& from, const std::string& to) {
    std::ifstream in(std::filesystem::path(ORLUNE_SOURCE_DIR) / "resources/lab-old-pcie-driver/lab.json");
    std::string json((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t at = json.find(from);
    if (at == std::string::npos) return false;
    json.replace(at, from.size(), to);
    std::ofstream(file) << json;
    return true;
}

// Registers device in store under name, its disks as they read now; the save's error, if any.
inline std::optional<StoreError> registerDrive(CoreDataManager& store, const StorageDevice& device, const char* name) {
    auto record = store.newRecord<StorageInformation>();
    record->setText("mediaName", name);
    for (const auto& disk : device.disks()) record->setDiskData(storageDiskData(*disk, device.smartValue()));
    record->setDate("registeredDate", StoreClock::now());
    return store.save();
}

// The storage record editor's stand-in: registers the drive of watcher's that holds serial in the
// process's library as name; kDialogStored, or kDialogNotStored when no drive holds it.
inline int registerDriveOf(const DeviceWatcher& watcher, const QString& serial, const char* name) {
    CoreDataManager& store = CoreDataManager::getInstance(StorageInformation::kEntity);
    for (const auto& device : watcher.getDeviceList_Storage()) {
        if (!device->serialNumberArray().contains(serial)) continue;
        EXPECT_FALSE(registerDrive(store, *device, name));
        return kDialogStored;
    }
    return kDialogNotStored;
}

// The program's windows as far as the storage tab needs them: the format sheets.
class SheetWindows final : public apptest::NoWindows {
public:
    explicit SheetWindows(StorageFormatWindows& sheets) : m_sheets(sheets) {}
    bool runStorageFormat(const StorageFormatRequest& request) override { return m_sheets.runStorageFormat(request); }

private:
    StorageFormatWindows& m_sheets;
};

// Runs the main loop until the controller's reads are done (a minute at most).
inline void waitForReads(const StorageTabController& controller) {
    const auto bound = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (controller.isReading() && std::chrono::steady_clock::now() < bound) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_FALSE(controller.isReading()) << "the drive's read did not end";
}

// The storage tab and its view over the default lab's drive (labFrom replaced by labTo in its
// lab.json), the drive registered as "Lab drive", its format sheets counting the inhibitor's
// holds; everything a test of the tab reaches is a member. open() stops at the view shown, before
// the drive's connect notification. Destroyed, the view, the controller and the watcher go
// first, then the lab's devices are disconnected.
class LabDriveTab {
public:
    // Call through ASSERT_NO_FATAL_FAILURE; labHolds says what labFrom is, for a lab without it.
    void open(const std::string& labFrom, const std::string& labTo, const char* labHolds) {
        std::filesystem::create_directories(std::filesystem::path(settingsSandbox.systemFile()).parent_path());
        std::filesystem::copy_file(ORLUNE_SYSTEM_SETTINGS_FILE, settingsSandbox.systemFile());
        registerGLDSMARTDriver();

        ASSERT_TRUE(writeDefaultLabWith(labDir.file("lab.json"), labFrom, labTo)) << labHolds;
        lab = platform::sim::Lab::load(labDir.path());
        ASSERT_FALSE(lab->drives().empty()) << "the default lab has a storage drive";
        machine = std::make_unique<platform::ScopedMachine>(lab->machine());
        clocked = std::make_unique<platform::ScopedClock>(clock);

        watcher = std::make_unique<DeviceWatcher>(lab->machine().deviceTree(), queue, DeviceClasses::standard(), center);
        ASSERT_TRUE(watcher->startStorageWatcher());
        watchertest::settle(queue, watcher.get());
        ASSERT_EQ(watcher->getDeviceList_Storage().size(), lab->drives().size());
        device = watcher->getDeviceList_Storage().front();
        serial = device->serialNumberArray().front();

        // The drive is in the library.
        container = std::make_unique<StoreContainer>(std::filesystem::path(storeDir.path()));
        store = &container->getInstance(StorageInformation::kEntity);
        ASSERT_FALSE(registerDrive(*store, *device, "Lab drive"));

        dispatcher = std::make_unique<ModalScopeDispatcher>();
        ui = std::make_unique<apptest::FakeUiPort>(dispatcher.get());
        inhibitor = std::make_shared<sheettest::CountingInhibitor>();
        sheets = std::make_unique<StorageFormatWindows>(*ui, *dispatcher, nullptr, inhibitor);
        windows = std::make_unique<SheetWindows>(*sheets);
        settings = std::make_unique<QSettings>(QString::fromStdString(storeDir.file("settings.ini")), QSettings::IniFormat);
        context = std::make_unique<AppContext>(AppContext{*ui, *dispatcher, center, [this] { return watcher.get(); }, *settings, *windows});
        controller = std::make_unique<StorageTabController>(*context, *store);
        view = std::make_unique<StorageTabView>(*controller);
        view->resize(640, 760);
        view->show();
    }
    ~LabDriveTab() {
        view.reset();
        controller.reset();
        watcher.reset();
        if (lab)
            for (const auto& d : lab->drives())
                if (lab->isConnected(d.id)) lab->disconnectDevice(d.id);
    }

    modeltest::SettingsSandbox settingsSandbox;
    platformtest::TempDir labDir;
    std::unique_ptr<platform::sim::Lab> lab;
    std::unique_ptr<platform::ScopedMachine> machine;
    platform::ManualClock clock;
    std::unique_ptr<platform::ScopedClock> clocked;
    NotificationCenter center;
    platform::QueueDispatcher queue;
    std::unique_ptr<DeviceWatcher> watcher;
    std::shared_ptr<StorageDevice> device;
    QString serial;
    platformtest::TempDir storeDir;
    std::unique_ptr<StoreContainer> container;
    CoreDataManager* store = nullptr;
    std::unique_ptr<ModalScopeDispatcher> dispatcher;
    std::unique_ptr<apptest::FakeUiPort> ui;
    std::shared_ptr<sheettest::CountingInhibitor> inhibitor;
    std::unique_ptr<StorageFormatWindows> sheets;
    std::unique_ptr<SheetWindows> windows;
    std::unique_ptr<QSettings> settings;
    std::unique_ptr<AppContext> context;
    std::unique_ptr<StorageTabController> controller;
    std::unique_ptr<StorageTabView> view;
};

}  // namespace storagetabtest
