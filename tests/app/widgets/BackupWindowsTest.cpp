// The backup's progress window and the HXB pane's backup tab, offscreen: the window shows the
// progress, its Cancel ends the backup as cancelled; the tab writes the settings it shows.
#include "app/core/BackupController.h"
#include "app/core/MSBackupController.h"
#include "app/widgets/BackupProgressWindow.h"
#include "app/widgets/HxbBackupView.h"

#include "app/support/AppTestSupport.h"
#include "app/support/NoWindows.h"
#include "app/support/Screenshots.h"

#include "drive/MSFileOps.h"
#include "model/base/Strings.h"

#include <QCheckBox>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

namespace {

// Drives a real backup through BackupController and the settings tab through MSBackupController,
// with FakeUiPort giving the alert and folder answers a user would give. In the first test a timer
// reads the progress window, and presses its Cancel, while the run call is still blocking, so the
// checks after the call use values recorded during it. In the second, settings are stored before
// the view is built, then clicks and typed text are followed back into the settings and the
// controller. Answers have to be queued before the call or click that uses them.
QString loc(const char* key) { return Strings::localized(QString::fromUtf8(key)); }

using apptest::RoomyVolumes;

// Writes in blocks of 1 MiB, the last one cut to what is left: 2.5 MiB gives two full blocks and
// one of half a block, and a size of 0 leaves an empty file. A failed open returns from this
// helper only; the calling test goes on.
void writeFile(const QString& path, qint64 size) {
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    const QByteArray block(1 << 20, 'v');
    for (qint64 left = size; left > 0; left -= block.size()) f.write(block.constData(), std::min<qint64>(left, block.size()));
}

TEST(BackupWindowsTest, ProgressWindowShowsTheBackupAndItsCancelEndsIt) {
    apptest::ensureApplication();
    apptest::ShippedResources resources;
    QTemporaryDir dir;
    writeFile(dir.filePath("card/CLIP/C0001.MP4"), 40 << 20);
    QDir().mkpath(dir.filePath("one"));
    QDir().mkpath(dir.filePath("two"));
    ModalScopeDispatcher dispatcher;
    apptest::FakeUiPort port(&dispatcher);

    // The dispatcher, the port and the folders are shared by both runs, so whatever one run leaves
    // behind is seen by the next.
    for (const bool cancel : {false, true}) {
        SCOPED_TRACE(cancel ? "cancelled" : "to its end");
        // The alerts are checked by index below, so those of the previous run must not be counted.
        port.shown.clear();
        HXB::MSFaultyFileOps ops;  // each write a little slower, so that the window is seen working
        HXB::MSFileFault slow;
        slow.op = HXB::MSFileOp::Write;
        slow.before = [](const std::string&) { QThread::msleep(2); };
        ops.AddFault(slow);
        // A QPointer turns null when the dialog is destroyed, which lets the timer test it on any
        // tick and lets the end of the run be checked without touching a dead window.
        QPointer<QDialog> shown;
        int depthWhileShown = 0;
        QString title, information;
        BackupController controller(port, dispatcher, backupProgressWindows(&dispatcher, [&](QWidget* w) {
                                        shown = qobject_cast<QDialog*>(w);
                                        depthWhileShown = dispatcher.depth();
                                        title = w->windowTitle();
                                    }),
                                    std::make_unique<RoomyVolumes>());
        controller.setSourceDirectory(dir.filePath("card"));
        controller.addDestinationDirectory(dir.filePath("one"), true);
        // An empty location that is switched off, between two enabled ones, must not keep the
        // backup from succeeding.
        controller.addDestinationDirectory(QString(), false);
        controller.addDestinationDirectory(dir.filePath("two"), true);
        // A folder name of its own for each run keeps the second from meeting the files the first
        // one copied.
        controller.setDestName(cancel ? QStringLiteral("20261213_0002") : QStringLiteral("20261213_0001"));
        controller.setCompareMode(true);
        controller.setFileOps(&ops);
        double seen = 0;
        bool pictured = false;
        QTimer poll;
        poll.setInterval(20);
        // Runs on the event loop that turns inside runBackupNewFunc, on the window's own thread,
        // so it may read and click widgets directly.
        QObject::connect(&poll, &QTimer::timeout, [&] {
            if (!shown || !shown->isVisible()) return;
            auto* bar = shown->findChild<QProgressBar*>(QStringLiteral("progressIndicator"));
            // The cast avoids integer division: with a maximum of 100, a value of 15 gives 0.15
            // and not 0.
            const double fraction = bar ? double(bar->value()) / bar->maximum() : 0;
            seen = std::max(seen, fraction);
            information = shown->findChild<QLabel*>(QStringLiteral("informationField"))->text();
            if (!pictured && fraction > 0.1) {
                pictured = true;
                apptest::saveScreenshot(shown, QStringLiteral("backup-progress"));
            }
            // Cancelling waits until more than a tenth is done, so the run is stopped in the
            // middle of copying and the check on seen holds for both runs. The picture is taken
            // first, since the click may close the window.
            if (cancel && fraction > 0.1) {
                if (auto* button = shown->findChild<QPushButton*>(QStringLiteral("cancelButton"))) button->click();
            }
        });
        poll.start();
        // One answer for the question before the backup, one for the message with its result.
        port.alertAnswers = {kAlertFirstButtonReturn, kAlertFirstButtonReturn};
        const bool ok = controller.runBackupNewFunc();
        poll.stop();
        EXPECT_TRUE(shown.isNull());  // gone with the run
        EXPECT_GE(depthWhileShown, 1);  // device notifications held while it shows
        EXPECT_EQ(title, loc("Backup"));
        EXPECT_EQ(information, loc("MESSAGE_BACKING_UP"));
        EXPECT_GT(seen, 0.1);
        ASSERT_EQ(port.shown.size(), 2u);
        if (cancel) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(port.shown[1].code, QStringLiteral("1003"));
        } else {
            EXPECT_TRUE(ok);
            // The second line of the message is there because compare mode was switched on above.
            EXPECT_EQ(port.shown[1].alert.messageText,
                      loc("Backup process is complete.") + "\n" + loc("File comparison completed."));
            // Progress reaches the window coalesced: far fewer updates than the engine's reports.
            EXPECT_LT(controller.progressEvents(), controller.incrementsReceived());
        }
        // The engine can outlive the run, and it writes through ops, which dies at the end of this
        // pass. The loop waits up to 4000 times 5 ms, about 20 s, and keeps handling events so
        // that work posted to this thread can finish and release it.
        const auto engine = controller.lastEngine();
        for (int i = 0; i < 4000 && !engine.expired(); ++i) {
            QCoreApplication::processEvents();
            QThread::msleep(5);
        }
        ASSERT_TRUE(engine.expired());
    }
    // Each modal scope entered during the two runs has been left again, the cancelled one
    // included.
    EXPECT_EQ(dispatcher.depth(), 0);
}

TEST(BackupWindowsTest, HxbBackupTabShowsAndWritesItsSettings) {
    apptest::ensureApplication();
    apptest::ShippedResources resources;
    QTemporaryDir dir;
    QSettings settings(dir.filePath("settings.ini"), QSettings::IniFormat);
    // Stored before the controller and the view exist, so that the tab has to pick the values up
    // when it is built.
    settings.setValue(MSBackupController::destPathKey(1), QStringLiteral("/media/backup one"));
    settings.setValue(MSBackupController::radioKey(1), true);
    ModalScopeDispatcher dispatcher;
    apptest::FakeUiPort port(&dispatcher);
    MSBackupController controller(port, dispatcher, settings, backupProgressWindows(&dispatcher));
    controller.setSourcePath(QStringLiteral("/media/HXB_0001"));
    HxbBackupView view(controller);
    view.resize(520, 260);
    view.show();
    QCoreApplication::processEvents();
    EXPECT_TRUE(view.findChild<QCheckBox*>(QStringLiteral("radio_Location1"))->isChecked());
    EXPECT_EQ(view.findChild<QLineEdit*>(QStringLiteral("text_DestPath1"))->text(), QStringLiteral("/media/backup one"));
    EXPECT_EQ(view.findChild<QLineEdit*>(QStringLiteral("sourcePathLabel"))->text(), QStringLiteral("/media/HXB_0001"));

    view.findChild<QCheckBox*>(QStringLiteral("radio_Location3"))->click();
    view.findChild<QCheckBox*>(QStringLiteral("check_VerifyContents"))->click();
    // The folder the port hands back when the button asks for one.
    port.paths = {dir.filePath("chosen")};
    view.findChild<QPushButton*>(QStringLiteral("button_Refer2"))->click();
    EXPECT_TRUE(settings.value(MSBackupController::radioKey(3)).toBool());
    EXPECT_TRUE(settings.value(QString::fromLatin1(MSBackupController::kVerifyContentsKey)).toBool());
    EXPECT_EQ(settings.value(MSBackupController::destPathKey(2)).toString(), dir.filePath("chosen"));
    EXPECT_EQ(view.findChild<QLineEdit*>(QStringLiteral("text_DestPath2"))->text(), dir.filePath("chosen"));
    auto* source = view.findChild<QLineEdit*>(QStringLiteral("sourcePathLabel"));
    // setText emits textChanged but not textEdited, so a view listening to the latter alone would
    // leave the controller with the old path.
    source->setText(QStringLiteral("/media/HXB_0002"));
    EXPECT_EQ(controller.sourcePath(), QStringLiteral("/media/HXB_0002"));
    apptest::saveScreenshot(&view, QStringLiteral("hxb-backup-tab"));
}

} // namespace
