// The program's own record editors and feature dialog over the simulated default lab, on Qt's
// offscreen platform: the lab's unknown cards and drive are registered through the editors'
// windows as the user would (a name typed, OK pressed twice), a card is renamed through its
// edit (each card save told on the program's session bus, a private one here), and the feature
// dialog's confirmed choice takes the card tabs away at once.
#include "platform/sim/Lab.h"

#include "app/widgets/MainProgram.h"
#include "app/widgets/RecordEditorDialog.h"
#include "app/widgets/SettingsDialogWidgets.h"

#include "app/support/AppTestSupport.h"
#include "app/support/ProgramLabSupport.h"
#include "app/support/CardTabTestSupport.h"
#include "app/support/PrivateBus.h"
#include "app/support/Screenshots.h"

#include "model/base/SessionBusNames.h"
#include "model/base/Strings.h"
#include "model/watcher/DeviceWatcher.h"
#include "platform/Machine.h"
#include "smartdriver/GLDSMARTDriver.h"
#include "store/CoreDataManager.h"
#include "store/KivInformation.h"
#include "store/StorageInformation.h"

#include <QAction>
#include <QCheckBox>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDeadlineTimer>
#include <QLineEdit>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QSettings>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

namespace {

using apptest::waitFor;  // ten seconds

// Plays the user while it lives: answers message boxes with their first button, names each
// record editor that opens ("<prefix> <n>", OK, OK) and confirms the feature dialog with the
// card features off.
class User {
public:
    User() {
        m_boxes.setInterval(20);
        QObject::connect(&m_boxes, &QTimer::timeout, [this] {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                shown << box->text();
                box->buttons().isEmpty() ? box->reject() : box->buttons().constFirst()->click();
            }
        });
        m_boxes.start();
        m_dialogs.setInterval(20);
        QObject::connect(&m_dialogs, &QTimer::timeout, [this] { playDialog(); });
        m_dialogs.start();
    }
    QStringList shown;
    QStringList dialogs;  // each dialog played, with the name typed
    QString rename;       // the name typed into an edit (a registration types a fresh one)

private:
    void playDialog() {
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal || modal == m_playing) return;
        if (auto* editor = qobject_cast<RecordEditorDialog*>(modal)) {
            m_playing = editor;
            auto* name = editor->findChild<QLineEdit*>(QStringLiteral("text_MediaName"));
            const bool edit = !name->text().isEmpty();
            const QString typed = edit ? rename : QStringLiteral("%1 %2").arg(editor->objectName()).arg(dialogs.size() + 1);
            dialogs << editor->objectName() + QLatin1Char(' ') + typed;
            name->setText(typed);
            Q_EMIT name->textEdited(typed);
            auto* ok = editor->findChild<QPushButton*>(QStringLiteral("button_ok"));
            ok->click();
            apptest::saveScreenshot(editor, QStringLiteral("program-") + editor->objectName());
            // The second press runs from the dialog's own loop (its alert nests there).
            QTimer::singleShot(0, ok, [ok] { ok->click(); });
        } else if (auto* features = qobject_cast<FeatureSettingsDialog*>(modal)) {
            m_playing = features;
            dialogs << QStringLiteral("FeatureSettings");
            features->findChild<QCheckBox*>(QStringLiteral("kivRadioButton"))->setChecked(false);
            auto* ok = features->findChild<QPushButton*>(QStringLiteral("okButton"));
            ok->click();
            QTimer::singleShot(0, ok, [ok] { ok->click(); });
        }
    }
    QTimer m_boxes;
    QTimer m_dialogs;
    QWidget* m_playing = nullptr;
};

class ProgramEditors : public ::testing::Test, protected apptest::ProgramOnDefaultLab {
protected:
    void SetUp() override {
        apptest::ensureApplication();
        cardtabtest::useTemporaryStore();
        clearLibraries();
        openDefaultLab();
    }
    void TearDown() override {
        program.reset();
        closeDefaultLab();
        QDBusConnection::disconnectFromBus(QStringLiteral("program-listener"));
        qunsetenv("DBUS_SESSION_BUS_ADDRESS");
        forgetSettings();
        clearLibraries();
    }
    // The process's store is shared by the program's tests: each starts and leaves it empty.
    static void clearLibraries() {
        cardtabtest::clearLibrary();
        auto& drives = CoreDataManager::getInstance(StorageInformation::kEntity);
        const auto records = drives.select(StorageInformation::kEntity);
        ASSERT_TRUE(records);
        for (const auto& r : *records) drives.deleteRecord(r);
        ASSERT_FALSE(drives.save());
    }

    apptest::ShippedResources resources;
    std::unique_ptr<MainProgram> program;
    std::optional<int> exitStatus;
};

TEST_F(ProgramEditors, TheLabsDevicesAreRegisteredAndEditedThroughTheProgramsDialogs) {
    // The process's session connection is made once, on its first use, and an earlier test in
    // this process may have made it: the test runs in a process of its own, whose first use
    // of the session bus is the program's.
    if (qEnvironmentVariableIsEmpty("ORLUNE_PROGRAM_EDITORS_ALONE")) {
        QProcess alone;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("ORLUNE_PROGRAM_EDITORS_ALONE"), QStringLiteral("1"));
        env.remove(QStringLiteral("GTEST_TOTAL_SHARDS"));
        env.remove(QStringLiteral("GTEST_SHARD_INDEX"));
        alone.setProcessEnvironment(env);
        alone.setProcessChannelMode(QProcess::MergedChannels);
        alone.start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("--gtest_filter=ProgramEditors.TheLabsDevicesAreRegisteredAndEditedThroughTheProgramsDialogs")});
        ASSERT_TRUE(alone.waitForFinished(600000));
        const QByteArray output = alone.readAll();
        EXPECT_EQ(alone.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(alone.exitCode(), 0) << output.toStdString();
        EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.toStdString();
        return;
    }
    // The program's session bus is a private one, on which the test listens for the edited
    // signal (the process's session connection is made on its first use, by the editors).
    apptest::PrivateBus bus;
    if (bus.address.isEmpty()) GTEST_SKIP() << "no dbus-daemon";
    qputenv("DBUS_SESSION_BUS_ADDRESS", bus.address.toUtf8());
    QDBusConnection listener = QDBusConnection::connectToBus(bus.address, QStringLiteral("program-listener"));
    ASSERT_TRUE(listener.isConnected());
    int edited = 0;
    QAction slot;
    QObject::connect(&slot, &QAction::triggered, [&] { ++edited; });
    ASSERT_TRUE(listener.connect(QString(), QString::fromLatin1(sessionbus::kEditedPath),
                                 QString::fromLatin1(sessionbus::kEditedInterface),
                                 QString::fromLatin1(sessionbus::kEditedSignal), &slot, SLOT(trigger())));

    User user;
    MainProgramOptions options;
    options.singleInstance = false;
    options.splashDelayMs = 0;
    options.exit = [this](int status) { exitStatus = status; };
    program = std::make_unique<MainProgram>(options);
    ASSERT_FALSE(program->start());
    ASSERT_TRUE(waitFor([&] { return program->controller().mainWindowShown() && program->watcher(); }));
    bool built = false;
    program->watcher()->whenBuilt([&] { built = true; });
    ASSERT_TRUE(waitFor([&] { return built; }));
    const std::size_t cards = program->watcher()->getDeviceList().size();
    ASSERT_GT(cards, 0U);
    auto& cardStore = CoreDataManager::getInstance(KivInformation::kEntity);
    auto& driveStore = CoreDataManager::getInstance(StorageInformation::kEntity);
    ASSERT_TRUE(waitFor([&] {
        return cardStore.select(KivInformation::kEntity).value().size() == cards &&
               driveStore.select(StorageInformation::kEntity).value().size() == 1U && !program->cardTab().isReading();
    })) << user.dialogs.join(QStringLiteral(", ")).toStdString();
    apptest::drainEvents();
    ASSERT_TRUE(QDBusConnection::sessionBus().isConnected());
    // Told once per card registered (the drive's registration tells nothing).
    EXPECT_TRUE(waitFor([&] { return edited == static_cast<int>(cards); })) << edited;

    // One registration per device, each confirmed and completed.
    EXPECT_EQ(user.dialogs.size(), static_cast<qsizetype>(cards + 1)) << user.dialogs.join(QStringLiteral(", ")).toStdString();
    EXPECT_EQ(user.shown.count(Strings::localized(QStringLiteral("MESSAGE_COMPLETE_ENTRY"))), static_cast<qsizetype>(cards + 1));
    for (const auto& card : program->watcher()->getDeviceList()) {
        const auto record = cardtabtest::recordOf(card->serialNumber());
        ASSERT_TRUE(record);
        EXPECT_TRUE(record->text("MediaName").value_or("").starts_with("EditMediaInfo ")) << *record->text("MediaName");
        EXPECT_EQ(record->text("Series"), card->seriesName().toStdString());
    }
    const auto drive = driveStore.select<StorageInformation>().value().front();
    EXPECT_TRUE(drive->text("mediaName").value_or("").starts_with("EditStorageInfo "));
    EXPECT_EQ(drive->serials(), std::vector<std::string>{program->watcher()->getDeviceList_Storage().front()->serialNumberArray().front().toStdString()});

    // A rename through the card's edit.
    const QString serial = program->watcher()->getDeviceList().front()->serialNumber();
    user.rename = QStringLiteral("Renamed A");
    EXPECT_EQ(program->windows().runCardRecordEditor(serial), kDialogStored);
    EXPECT_EQ(cardtabtest::recordOf(serial)->text("MediaName"), "Renamed A");
    EXPECT_EQ(user.shown.count(Strings::localized(QStringLiteral("MESSAGE_COMPLETE_CHANGE"))), 1);
    EXPECT_TRUE(waitFor([&] { return edited == static_cast<int>(cards) + 1; })) << edited;
    // Nothing to show for a serial that is neither registered nor connected.
    EXPECT_EQ(program->windows().runCardRecordEditor(QStringLiteral("NO-SUCH-CARD")), kDialogNotStored);
    EXPECT_EQ(program->windows().runStorageRecordEditor(QStringLiteral("NO-SUCH-DRIVE")), kDialogNotStored);

    // The feature dialog, confirmed with the card features off: the card tabs go at once.
    program->window().menuItem(MenuAction::featureSetting)->trigger();
    QStringList tabs;
    for (int i = 0; i < program->window().tabView()->count(); ++i)
        tabs << program->window().tabView()->widget(i)->property("identifier").toString();
    EXPECT_EQ(tabs, (QStringList{"Storage", "Storage Library"}));
    EXPECT_EQ(edited, static_cast<int>(cards) + 1);
    EXPECT_FALSE(QSettings(QSettings::NativeFormat, QSettings::UserScope, "Tavo", "Orlune Utility")
                     .value(QStringLiteral("MainWindow.FeatureSetting.Kiv"), true)
                     .toBool());
}

}  // namespace
