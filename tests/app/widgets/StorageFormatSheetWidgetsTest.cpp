// The storage format sheets' windows on Qt's offscreen platform: both sheets as they show (with
// ORLUNE_SCREENSHOTS naming a folder, saved there), and a full format of the default lab's drive
// through the tab, cancelled on its sheet, which ends reported as cancelled and leaves no new
// file system behind.
#include "platform/sim/Lab.h"

#include "model/support/ModelTestSupport.h"
#include "model/support/WatcherSettle.h"
#include "platform/support/LoopDeviceSupport.h"

#include "app/core/StorageDiskRecord.h"
#include "app/core/StorageTabController.h"
#include "app/support/AppTestSupport.h"
#include "app/support/Screenshots.h"
#include "app/support/StorageSheetSupport.h"
#include "app/support/StorageTabTestSupport.h"
#include "app/widgets/StorageProgressSheets.h"
#include "app/widgets/StorageTabView.h"

#include "model/base/NotificationCenter.h"
#include "model/base/Strings.h"
#include "model/storage/StorageDevice.h"
#include "model/watcher/DeviceClasses.h"
#include "model/watcher/DeviceWatcher.h"
#include "platform/Clock.h"
#include "platform/Machine.h"
#include "smartdriver/GLDSMARTDriver.h"
#include "store/CoreDataManager.h"
#include "store/StoreContainer.h"

#include <QComboBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QTimer>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

namespace {

QString loc(const char* key) { return Strings::localized(QString::fromLatin1(key)); }

// Both sheets over a target that reports 50 % until it is cancelled: what each window
// holds, pictures of both, and Cancel through the window's button (and its close, which is
// Cancel too).
TEST(StorageFormatSheetWidgetsTest, BothSheetsShowAndCancelThroughTheirButton) {
    apptest::ensureApplication();
    apptest::ShippedResources resources;
    for (const auto kind : {StorageFormatSheet::Kind::Indicator, StorageFormatSheet::Kind::Circle}) {
        const bool circle = kind == StorageFormatSheet::Kind::Circle;
        SCOPED_TRACE(circle);
        sheettest::Watchdog watchdog("BothSheetsShowAndCancelThroughTheirButton", 60);
        ModalScopeDispatcher dispatcher;
        apptest::FakeUiPort ui(&dispatcher);
        ui.alertAnswers = {kAlertFirstButtonReturn};
        sheettest::CountingInhibitor inhibitor;
        sheettest::FakeFormatTarget target;
        target.behaviour = sheettest::FakeFormatTarget::Behaviour::UntilCancelled;
        target.result = 9;
        StorageFormatSheet sheet(kind, ui, dispatcher, inhibitor);
        StorageProgressSheetWindow window(sheet);
        sheet.setView(&window);
        sheet.setMessage(loc("MESSAGE_NOW_FORMAT"), loc("TITLE_FORMAT"));
        bool checked = false;
        sheet.onShown = [&] {
            target.waitForStart();
            // The frames turn and the percentage arrives through the event loop.
            const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while ((circle ? sheet.frame() < 3 : sheet.progress() != 50) && std::chrono::steady_clock::now() < bound)
                QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            EXPECT_EQ(window.objectName(),
                      circle ? QStringLiteral("Storage_Panel_Progress_Circle") : QStringLiteral("Storage_Panel_Progress_Indicator"));
            EXPECT_EQ(window.windowTitle(), loc("TITLE_FORMAT"));
            EXPECT_EQ(window.findChild<QLabel*>(QStringLiteral("text_Message"))->text(), loc("MESSAGE_NOW_FORMAT"));
            if (circle) {
                auto* image = window.findChild<QLabel*>(QStringLiteral("indicatorCircle"));
                ASSERT_NE(image, nullptr);
                EXPECT_FALSE(image->pixmap().isNull());
                EXPECT_EQ(window.findChild<QProgressBar*>(), nullptr);
                EXPECT_GE(sheet.frame(), 3);
            } else {
                EXPECT_EQ(window.findChild<QProgressBar*>(QStringLiteral("progress_data"))->value(), 50);
                EXPECT_EQ(window.findChild<QLabel*>(QStringLiteral("text_progress"))->text(), QStringLiteral("50%"));
            }
            apptest::saveScreenshot(&window, circle ? QStringLiteral("storage-sheet-circle") : QStringLiteral("storage-sheet-indicator"));
            auto* cancel = window.findChild<QPushButton*>(QStringLiteral("button_cancel"));
            ASSERT_NE(cancel, nullptr);
            EXPECT_EQ(cancel->text(), loc("TITLE_CANCEL"));
            if (circle)
                window.reject();  // Escape or the window's close
            else
                cancel->click();
            EXPECT_FALSE(cancel->isEnabled());
            EXPECT_TRUE(window.isVisible());  // until the format has ended
            EXPECT_EQ(window.findChild<QLabel*>(QStringLiteral("text_Message"))->text(), loc("MESSAGE_NOW_STOPPING"));
            apptest::saveScreenshot(&window, circle ? QStringLiteral("storage-sheet-circle-stopping")
                                                    : QStringLiteral("storage-sheet-indicator-stopping"));
            checked = true;
        };
        EXPECT_EQ(sheet.execFormat(target.target(), circle ? 1 : 0, false), StorageFormatSheet::kCancelled);
        EXPECT_TRUE(checked);
        EXPECT_FALSE(window.isVisible());
        ASSERT_EQ(ui.shown.size(), 1U);
        EXPECT_EQ(ui.shown[0].code, QStringLiteral("2003"));
        EXPECT_EQ(inhibitor.acquires.load(), 1);
        EXPECT_EQ(inhibitor.releases.load(), 1);
    }
}

// A full exFAT format of the default lab's drive through the tab, cancelled as its sheet shows:
// the one outcome is the cancel panel (never "Completed."), the tab reads the drive again and
// does not report an exFAT file system, and the disk holds none.
TEST(StorageFormatSheetWidgetsTest, CancelledFormatOfTheLabDriveIsReportedCancelled) {
    if (const auto missing = looptest::missingTool({"sfdisk", "blkid"})) GTEST_SKIP() << *missing;
    apptest::ensureApplication();
    apptest::ShippedResources resources;
    // The default lab, its drive's disk 4 GiB instead of 512 GB: a cancel that did not reach
    // the format would otherwise zero-fill half a terabyte of sparse image.
    storagetabtest::LabDriveTab tab;
    ASSERT_NO_FATAL_FAILURE(tab.open("\"sizeBytes\": 512110190592", "\"sizeBytes\": 4294967296",
                                     "the default lab's drive has its 512 GB disk"));
    const auto& lab = tab.lab;
    auto& dispatcher = *tab.dispatcher;
    auto& ui = *tab.ui;
    auto& inhibitor = tab.inhibitor;
    auto& sheets = *tab.sheets;
    auto& controller = tab.controller;
    auto& view = tab.view;
    controller->addStorageDiskNotification(tab.serial);
    storagetabtest::waitForReads(*controller);
    apptest::drainEvents();
    ui.shown.clear();

    auto* fileSystems = view->findChild<QComboBox*>(QStringLiteral("combo_FileSystem_Storage"));
    ASSERT_EQ(fileSystems->count(), 3);
    fileSystems->setCurrentIndex(2);
    Q_EMIT fileSystems->activated(2);
    view->findChild<QAbstractButton*>(QStringLiteral("button_Fullformat_Storage"))->click();
    bool sheetSeen = false;
    sheets.onSheetShown = [&](QDialog& shown, StorageFormatSheet& sheet) {
        sheetSeen = true;
        EXPECT_EQ(shown.objectName(), QStringLiteral("Storage_Panel_Progress_Indicator"));
        EXPECT_EQ(dispatcher.depth(), 1);
        shown.findChild<QPushButton*>(QStringLiteral("button_cancel"))->click();
        EXPECT_TRUE(sheet.isCancelling());
        apptest::saveScreenshot(&shown, QStringLiteral("storage-format-sheet-cancelled-lab"));
    };
    ui.alertAnswers = {kAlertFirstButtonReturn, kAlertFirstButtonReturn};  // confirm; the outcome
    view->findChild<QPushButton*>(QStringLiteral("button_Format_Storage"))->click();
    storagetabtest::waitForReads(*controller);
    apptest::drainEvents();
    EXPECT_TRUE(sheetSeen);
    ASSERT_EQ(ui.shown.size(), 2U);
    EXPECT_EQ(ui.shown[1].kind, apptest::FakeUiPort::Kind::ErrorPanel);
    EXPECT_EQ(ui.shown[1].code, QStringLiteral("2003"));
    EXPECT_EQ(ui.shown[1].messageKey, QStringLiteral("MESSAGE_CANCEL"));
    EXPECT_EQ(inhibitor->acquires.load(), 1);
    EXPECT_EQ(inhibitor->releases.load(), 1);
    EXPECT_NE(view->findChild<QLabel*>(QStringLiteral("text_Filesystem_Storage"))->text(), QStringLiteral("exFAT"));

    // The disk itself, by the system's tools: no exFAT volume on it or on any partition.
    const std::string image = lab->drives().front().disks.front().image;
    const auto whole = looptest::run(looptest::tool("blkid") + " -p -o export " + looptest::quote(image));
    EXPECT_EQ(whole.output.find("TYPE=exfat"), std::string::npos) << whole.output;
    const auto table = looptest::run(looptest::tool("sfdisk") + " -J " + looptest::quote(image));
    const auto at = table.output.find("\"start\":");
    if (at != std::string::npos) {
        const std::uint64_t start = std::stoull(table.output.substr(at + 8));
        const auto part = looptest::run(looptest::tool("blkid") + " -p -o export --offset " + std::to_string(start * 512) +
                                        " " + looptest::quote(image));
        EXPECT_EQ(part.output.find("TYPE=exfat"), std::string::npos) << part.output;
    }
}

}  // namespace
