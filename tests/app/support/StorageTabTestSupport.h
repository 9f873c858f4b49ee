#pragma once
// The storage tab's tests on a simulated lab: the default lab with one value of its lab.json
// changed, a drive registered in the library as the record editor would, the program's windows
// as far as the tab needs them (the format sheets), and the wait for the tab's reads.
#include "app/core/StorageDiskRecord.h"
#include "app/core/StorageTabController.h"
#include "app/support/NoWindows.h"
#include "app/widgets/StorageProgressSheets.h"

#include "model/storage/StorageDevice.h"
#include "store/CoreDataManager.h"
#include "store/StorageInformation.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

namespace storagetabtest {

// Writes the default lab's lab.json to file with the first `from` in it replaced by `to`; false
// (and nothing written) when the default lab holds no `from`.
inline bool writeDefaultLabWith(const std::string& file, const std::string& from, const std::string& to) {
    std::ifstream in(std::filesystem::path(ORLUNE_SOURCE_DIR) / "resources/lab/lab.json");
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

}  // namespace storagetabtest
