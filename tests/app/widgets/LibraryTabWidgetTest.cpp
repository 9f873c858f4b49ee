// The two library tabs of the running program on Qt's offscreen platform over the simulated
// default lab: the lab's cards and drive, registered as they come, fill the tables; worn records
// show red and yellow rows; an edit through the record editor (a stand-in that renames) and a
// customisation through the real dialog reach the table; the side box hides and comes back.
// With ORLUNE_SCREENSHOTS set, the tabs and the dialog are saved as pictures.
#include "platform/sim/Lab.h"

#include "app/widgets/CustomizeWindow.h"
#include "app/widgets/LibraryTabView.h"
#include "app/widgets/MainProgram.h"

#include "app/support/AppTestSupport.h"
#include "app/support/ProgramLabSupport.h"
#include "app/support/StorageTabTestSupport.h"
#include "app/support/CardTabTestSupport.h"
#include "app/support/PrivateBus.h"
#include "app/support/Screenshots.h"

#include "app/core/CardTabController.h"
#include "app/core/LibraryController.h"
#include "app/core/StorageDiskRecord.h"
#include "app/core/StorageTabController.h"
#include "model/base/Strings.h"
#include "model/watcher/DeviceWatcher.h"
#include "platform/Machine.h"
#include "smartdriver/GLDSMARTDriver.h"
#include "store/CoreDataManager.h"
#include "store/RewritingLifes.h"
#include "store/StorageInformation.h"

#include <QButtonGroup>
#include <QComboBox>
#include <QDeadlineTimer>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QThread>
#include <QSettings>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>

namespace {

// The program's waits here allow twenty seconds.
template <typename F>
bool waitFor(F done, int ms = 20000) {
    return apptest::waitFor(done, ms);
}

// Answers every modal window that shows while it lives: message boxes with their first button,
// the customisation window by the script given.
class ModalAnswerer {
public:
    ModalAnswerer() {
        m_timer.setInterval(20);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            QWidget* modal = QApplication::activeModalWidget();
            if (auto* box = qobject_cast<QMessageBox*>(modal)) {
                shown << box->text();
                const auto buttons = box->buttons();
                if (buttons.isEmpty()) {
                    box->reject();
                } else {
                    // The buttons in the order they were added (the box lays them out its own way).
                    QAbstractButton* chosen = buttons.constFirst();
                    for (QAbstractButton* b : buttons)
                        if (b->text() == pressTitle) chosen = b;
                    chosen->click();
                }
            } else if (auto* window = qobject_cast<CustomizeWindow*>(modal)) {
                if (onCustomize) {
                    // Run outside this timer's slot, so that the message boxes the script
                    // raises are answered by the next ticks.
                    auto script = std::move(onCustomize);
                    onCustomize = nullptr;
                    QTimer::singleShot(0, window, [script, window] { script(*window); });
                }
            }
        });
        m_timer.start();
    }
    QStringList shown;
    QString pressTitle;  // the button to press when a box has it; else the first
    std::function<void(CustomizeWindow&)> onCustomize;

private:
    QTimer m_timer;
};

class LibraryTabsOnLab : public ::testing::Test, protected apptest::ProgramOnDefaultLab {
protected:
    void SetUp() override {
        apptest::ensureApplication();
        answerer = std::make_unique<ModalAnswerer>();
        cardtabtest::useTemporaryStore();
        cardtabtest::clearLibrary();
        clearDrives();
        openDefaultLab();
    }
    void TearDown() override {
        program.reset();
        closeDefaultLab();
        cardtabtest::clearLibrary();
        clearDrives();
        forgetSettings();
    }
    static void clearDrives() {
        CoreDataManager& m = CoreDataManager::getInstance(StorageInformation::kEntity);
        m.rollback();
        const auto records = m.select(StorageInformation::kEntity);
        ASSERT_TRUE(records);
        for (const auto& r : *records) m.deleteRecord(r);
        ASSERT_FALSE(m.save());
    }

    // The program with the record editors as stand-ins that register what they are given, up to
    // the lab's cards and drive listed in the tabs.
    void startProgram() {
        MainProgramOptions options;
        options.singleInstance = false;
        options.splashDelayMs = 0;
        options.trayIcon = false;
        program = std::make_unique<MainProgram>(options);
        program->windows().cardRecordEditor = [this](const QString& serial) {
            if (cardtabtest::recordOf(serial)) return editCard ? editCard(serial) : kDialogNotStored;
            const auto card = program->watcher()->getDeviceAtSerial(serial);
            cardtabtest::registerCard(serial, "Lab card " + serial.right(4), card ? card->seriesName() : QString());
            return kDialogStored;
        };
        program->windows().storageRecordEditor = [this](const QString& serial) {
            return storagetabtest::registerDriveOf(*program->watcher(), serial, "Lab drive");
        };
        ASSERT_FALSE(program->start());
        ASSERT_TRUE(waitFor([&] { return program->controller().mainWindowShown() && program->watcher(); }));
        bool built = false;
        program->watcher()->whenBuilt([&] { built = true; });
        ASSERT_TRUE(waitFor([&] { return built; }));
        MainWindow& window = program->window();
        auto* cards = window.findChild<QComboBox*>(QStringLiteral("combo_Drive"));
        auto* drives = window.findChild<QComboBox*>(QStringLiteral("combo_Drive_Storage"));
        ASSERT_TRUE(cards && drives);
        const std::size_t listed = program->watcher()->getDeviceList().size();
        ASSERT_TRUE(waitFor([&] {
            return listed > 0 && static_cast<std::size_t>(cards->count()) == listed && drives->count() == 1 &&
                   !program->cardTab().isReading() && !program->storageTab().isReading();
        }));
        apptest::drainEvents();
    }

    LibraryTabView* page(MainTab tab) { return qobject_cast<LibraryTabView*>(program->window().page(tab)); }
    void show(MainTab tab) {
        QTabWidget* tabs = program->window().tabView();
        tabs->setCurrentWidget(program->window().page(tab));
        apptest::drainEvents();
    }
    static QList<int> health(LibraryController& library) {
        QList<int> out;
        for (int row = 0; row < library.model().rowCount(); ++row) out << library.model().rowHealth(row);
        return out;
    }
    // The colour the view paints row with (none: invalid).
    static QColor rowColor(LibraryTabView& view, int row) {
        return view.table()->model()->data(view.table()->model()->index(row, 0), Qt::BackgroundRole).value<QColor>();
    }

    apptest::ShippedResources resources;
    std::unique_ptr<MainProgram> program;
    std::unique_ptr<ModalAnswerer> answerer;
    std::function<int(const QString&)> editCard;
};

TEST_F(LibraryTabsOnLab, TheLabsRecordsFillTheTablesWithWornRowsColoured) {
    startProgram();
    LibraryTabView* cards = page(MainTab::KivLibrary);
    LibraryTabView* drives = page(MainTab::StorageLibrary);
    ASSERT_TRUE(cards && drives);
    LibraryController& cardLibrary = program->cardLibrary();
    LibraryController& driveLibrary = program->storageLibrary();
    // Shown, each tab lists what the device tabs registered.
    show(MainTab::KivLibrary);
    show(MainTab::StorageLibrary);
    const int listed = static_cast<int>(program->watcher()->getDeviceList().size());
    ASSERT_EQ(cardLibrary.model().rowCount(), listed);
    ASSERT_EQ(driveLibrary.model().rowCount(), 1);
    EXPECT_EQ(driveLibrary.model().data(driveLibrary.model().index(0, 0)).toString(), "Lab drive");

    // One card worn out, the drive wearing (as a reading and a SMART check would leave them).
    {
        auto first = cardtabtest::recordOf(cardLibrary.model().data(cardLibrary.model().index(0, 0),
                                                                    LibraryTableModel::SerialRole).toString());
        ASSERT_TRUE(first);
        first->setText("NewRewritingLife", "Bad");
        auto reading = cardtabtest::cards().newRecord<RewritingLifes>();
        reading->setInteger("RewritingLife", 0);
        reading->setDate("CheckDate", StoreClock::now());
        reading->setRelated("Kiv", first);
        ASSERT_FALSE(cardtabtest::cards().save());
        CoreDataManager& store = CoreDataManager::getInstance(StorageInformation::kEntity);
        auto drive = store.select(StorageInformation::kEntity)->front();
        drive->setText("newRewritingLife", "Warning");
        ASSERT_FALSE(store.save());
    }
    cardLibrary.reload();
    driveLibrary.reload();
    EXPECT_EQ(health(cardLibrary).front(), 2);
    EXPECT_EQ(health(driveLibrary), QList<int>{1});
    EXPECT_EQ(rowColor(*cards, 0), QColor(255, 150, 150));
    EXPECT_EQ(rowColor(*drives, 0), QColor(255, 236, 130));
    if (listed > 1) {
        EXPECT_FALSE(rowColor(*cards, 1).isValid());
    }

    // The coloured rows as they show unselected, then a selected row fills the side box.
    cardLibrary.selectRecordWithSerials({});
    driveLibrary.selectRecordWithSerials({});
    EXPECT_TRUE(cards->table()->selectionModel()->selectedRows().isEmpty());
    show(MainTab::KivLibrary);
    apptest::saveScreenshot(&program->window(), QStringLiteral("library-cards"));
    show(MainTab::StorageLibrary);
    apptest::saveScreenshot(&program->window(), QStringLiteral("library-storage"));
    show(MainTab::KivLibrary);
    cards->table()->selectRow(0);
    apptest::drainEvents();
    EXPECT_EQ(cardLibrary.selectedRows(), QList<int>{0});
    auto* series = cards->findChild<QLabel*>(QStringLiteral("text_Series2"));
    ASSERT_TRUE(series);
    EXPECT_FALSE(series->text().isEmpty());
    apptest::saveScreenshot(&program->window(), QStringLiteral("library-cards-selected"));
    show(MainTab::StorageLibrary);
    drives->table()->selectRow(0);
    apptest::drainEvents();
    auto* raid = drives->findChild<QLabel*>(QStringLiteral("text_RAIDMode2_Storage"));
    ASSERT_TRUE(raid);
    EXPECT_FALSE(raid->text().isEmpty());
    apptest::saveScreenshot(&program->window(), QStringLiteral("library-storage-selected"));

    // The side box hides and comes back.
    const int tableWidth = drives->table()->width();
    drives->findChild<QPushButton*>(QStringLiteral("button_LibraryOpen_Storage"))->click();
    apptest::drainEvents();
    EXPECT_FALSE(drives->sideBoxShown());
    EXPECT_GT(drives->table()->width(), tableWidth);
    apptest::saveScreenshot(&program->window(), QStringLiteral("library-storage-box-hidden"));
    drives->findChild<QPushButton*>(QStringLiteral("button_LibraryClose_Storage"))->click();
    apptest::drainEvents();
    EXPECT_TRUE(drives->sideBoxShown());
    EXPECT_EQ(drives->table()->width(), tableWidth);
}

TEST_F(LibraryTabsOnLab, AnEditAndACustomisationReachTheTable) {
    startProgram();
    LibraryTabView* cards = page(MainTab::KivLibrary);
    ASSERT_TRUE(cards);
    LibraryController& library = program->cardLibrary();
    show(MainTab::KivLibrary);
    cards->table()->selectRow(0);
    apptest::drainEvents();
    const QString serial = library.model().data(library.model().index(0, 0), LibraryTableModel::SerialRole).toString();
    editCard = [](const QString& s) {
        auto record = cardtabtest::recordOf(s);
        record->setText("MediaName", "Renamed in the editor");
        EXPECT_FALSE(cardtabtest::cards().save());
        return kDialogStored;
    };
    cards->findChild<QPushButton*>(QStringLiteral("button_Edit"))->click();
    apptest::drainEvents();
    EXPECT_EQ(cards->table()->model()->data(cards->table()->model()->index(0, 0)).toString(), "Renamed in the editor");
    // The card tab's pop-up follows.
    auto* popUp = program->window().findChild<QComboBox*>(QStringLiteral("combo_Drive"));
    ASSERT_TRUE(waitFor([&] { return !program->cardTab().isReading(); }));
    QStringList items;
    for (int i = 0; i < popUp->count(); ++i) items << popUp->itemText(i);
    EXPECT_TRUE(items.contains("Renamed in the editor")) << items.join(", ").toStdString();
    EXPECT_EQ(program->cardTab().state().currentSerial.isEmpty(), false);
    (void)serial;

    // The customisation window: a title for free column 1, shown; the comment hidden.
    answerer->onCustomize = [](CustomizeWindow& window) {
        apptest::saveScreenshot(&window, QStringLiteral("library-customize"));
        window.titleField(0)->setFocus();
        window.titleField(0)->clear();
        window.titleField(0)->insert(QStringLiteral("Owner"));
        Q_EMIT window.titleField(0)->textEdited(window.titleField(0)->text());
        window.choice(9)->button(0)->click();   // free column 1: show
        window.choice(12)->button(1)->click();  // comment: hide
        window.findChild<QPushButton*>(QStringLiteral("mOKButton"))->click();
    };
    cards->findChild<QPushButton*>(QStringLiteral("button_Customize"))->click();
    apptest::drainEvents();
    EXPECT_TRUE(answerer->shown.contains(Strings::localized(QStringLiteral("MESSAGE_CONFIRM_APPLY_CUSTOMIZE"))));
    EXPECT_FALSE(cards->table()->isColumnHidden(9));
    EXPECT_EQ(cards->table()->model()->headerData(9, Qt::Horizontal).toString(), "Owner");
    EXPECT_TRUE(cards->table()->isColumnHidden(12));
    apptest::saveScreenshot(&program->window(), QStringLiteral("library-cards-customized"));
}

TEST_F(LibraryTabsOnLab, ARemoveTellsTheDisplayProgramOnTheSessionBusAndACancelDoesNot) {
    apptest::PrivateBus bus;
    if (bus.address.isEmpty()) GTEST_SKIP() << "no dbus-daemon";
    // The program's session bus is this one (no earlier test of the process connected to one).
    qputenv("DBUS_SESSION_BUS_ADDRESS", bus.address.toUtf8());
    QProcess monitor;
    monitor.start(QStringLiteral("dbus-monitor"),
                  {QStringLiteral("--address"), bus.address, QStringLiteral("type='signal',member='OrluneEditedNotification'")});
    ASSERT_TRUE(monitor.waitForStarted(5000));
    QByteArray seen;
    auto heard = [&] {
        seen += monitor.readAllStandardOutput();
        return seen.contains("member=OrluneEditedNotification");
    };
    // Its match rule in place before anything is sent.
    QThread::msleep(500);

    startProgram();
    show(MainTab::KivLibrary);
    LibraryController& library = program->cardLibrary();
    const int rows = library.model().rowCount();
    ASSERT_GT(rows, 0);
    auto* remove = program->window().findChild<QPushButton*>(QStringLiteral("button_Remove"));
    ASSERT_TRUE(remove);
    library.selectRecordWithSerials({});
    page(MainTab::KivLibrary)->table()->selectRow(0);
    apptest::drainEvents();

    answerer->pressTitle = Strings::localized(QStringLiteral("TITLE_CANCEL"));
    remove->click();
    apptest::drainEvents();
    EXPECT_FALSE(waitFor(heard, 1000));
    EXPECT_EQ(library.model().rowCount(), rows);

    answerer->pressTitle = Strings::localized(QStringLiteral("TITLE_OK"));
    remove->click();
    EXPECT_TRUE(waitFor(heard, 5000)) << seen.toStdString();
    EXPECT_EQ(library.model().rowCount(), rows - 1);
    monitor.terminate();
    monitor.waitForFinished(5000);
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
}

} // namespace
