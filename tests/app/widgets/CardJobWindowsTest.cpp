// The multi-card format dialog and the firmware-update dialog through their real windows and the
// progress panel's window, over the simulated default lab with the program's watcher on Qt's
// event loop: a multi-card format of two cards leaves two media udfinfo accepts; a KR42 update
// leaves in the emulated reader's ROM, in every range the update writes, the shipped image.
// With ORLUNE_SCREENSHOTS naming a folder, each window is saved there.
#include "platform/sim/Lab.h"  // before Qt's headers (a field of the lab is named like a Qt macro)

#include "app/core/Panel_Progress.h"
#include "app/widgets/CardJobDialogs.h"
#include "app/widgets/CardJobWindows.h"

#include "app/support/AppTestSupport.h"
#include "app/support/CardTabTestSupport.h"
#include "app/support/Screenshots.h"

#include "model/alerts/AlertPresenter.h"
#include "model/base/NotificationCenter.h"
#include "model/base/Resources.h"
#include "model/base/Strings.h"
#include "model/dispatch/MainThreadDelegate.h"
#include "model/watcher/DeviceClasses.h"
#include "model/watcher/DeviceWatcher.h"

#include "platform/Clock.h"
#include "platform/Machine.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QFile>
#include <QPushButton>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <random>
#include <string>

namespace {

using namespace std::chrono_literals;

QString loc(const char* key) { return Strings::localized(QString::fromLatin1(key)); }

using cardtabtest::runCommand;
using cardtabtest::waitUntil;

// The default lab in a temporary folder, its watcher on the event loop, the model's own alerts
// answered by a port of their own.
struct LabRig {
    explicit LabRig(const std::function<void(QByteArray&)>& editLab = nullptr) {
        clockScope.emplace(clock);
        apptest::ensureApplication();
        cardtabtest::useTemporaryStore();
        cardtabtest::clearLibrary();
        QFile source(QStringLiteral(ORLUNE_SOURCE_DIR "/resources/lab-old-pcie-driver/lab.json"));
        EXPECT_TRUE(source.open(QIODevice::ReadOnly));
        QByteArray json = source.readAll();
        if (editLab) editLab(json);
        QFile target(dir.filePath("lab.json"));
        EXPECT_TRUE(target.open(QIODevice::WriteOnly));
        target.write(json);
        target.close();
        lab = platform::sim::Lab::load(dir.path().toStdString());
        machine = std::make_unique<platform::ScopedMachine>(lab->machine());
        for (int i = 0; i < 64; ++i) modelAlerts.alertAnswers.push_back(kAlertFirstButtonReturn);
    }
    void startWatcher() {
        watcher = std::make_unique<DeviceWatcher>(lab->machine().deviceTree(), mainLoop, DeviceClasses::standard(), center);
        ASSERT_TRUE(watcher->startWatcher());
        ASSERT_TRUE(waitUntil([&] { return watcher->pendingBuilds() == 0 && watcher->pendingVolumeReads() == 0; }));
    }
    ~LabRig() { watcher.reset(); }

    QTemporaryDir dir;
    std::unique_ptr<platform::sim::Lab> lab;
    std::unique_ptr<platform::ScopedMachine> machine;
    platform::ManualClock clock;  // the devices' fixed waits take no time (reset it: real time)
    std::optional<platform::ScopedClock> clockScope;
    ModalScopeDispatcher dispatcher;
    apptest::FakeUiPort modelAlerts;
    PortAlertPresenter presenter{modelAlerts};
    ScopedAlertPresenter presenterScope{presenter};
    apptest::FakeUiPort port{&dispatcher};
    NotificationCenter center;
    MainLoopDispatcher mainLoop;
    std::unique_ptr<DeviceWatcher> watcher;
};

// The alerts and panels shown (the dialogs' own runs left out).
std::vector<apptest::FakeUiPort::Shown> alerts(const apptest::FakeUiPort& port) {
    std::vector<apptest::FakeUiPort::Shown> a;
    for (const auto& s : port.shown)
        if (s.kind != apptest::FakeUiPort::Kind::Dialog) a.push_back(s);
    return a;
}

QStringList messages(const apptest::FakeUiPort& port) {
    QStringList m;
    for (const auto& s : alerts(port)) m << s.alert.messageText + QStringLiteral(" [") + s.code + QLatin1Char(']');
    return m;
}

// A resource folder with the strings, the settings and one firmware image of random bytes; the
// resources are looked up there while it lives.
struct FirmwareFolder {
    FirmwareFolder(const QString& imageName, qsizetype size) : image(size, Qt::Uninitialized) {
        EXPECT_TRUE(QDir().mkpath(folder.filePath("strings")));
        EXPECT_TRUE(QFile::copy(QStringLiteral(ORLUNE_SOURCE_DIR "/resources/strings/en.json"),
                                folder.filePath("strings/en.json")));
        EXPECT_TRUE(QFile::copy(QStringLiteral(ORLUNE_SOURCE_DIR "/resources/OrluneUtilitySettings.plist"),
                                folder.filePath("OrluneUtilitySettings.plist")));
        std::mt19937 random(42);
        for (auto& c : image) c = static_cast<char>(random());
        QFile f(folder.filePath(imageName));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(image);
        f.close();
        Resources::setDirectory(folder.path());
    }
    ~FirmwareFolder() { Resources::setDirectory(QString()); }
    QTemporaryDir folder;
    QByteArray image;
};

// Runs script on a dialog's window once its loop runs. A failed assertion returns from the
// script early, and a click the dialog refuses leaves it open: either way the window is rejected
// after the script, so that the dialog's run ends (nothing is started) and the test fails on
// what follows instead of waiting for ever.
void scriptDialog(QDialog* w, std::function<void(QDialog*)> script) {
    QTimer::singleShot(0, w, [w, script = std::move(script)] {
        script(w);
        if (w->isVisible()) w->reject();
    });
}

// A script that fails an assertion before it closes its dialog.
void runDialogWhoseScriptFails() {
    QDialog dialog;
    scriptDialog(&dialog, [](QDialog*) { ASSERT_TRUE(false) << "a scripted failure"; });
    dialog.exec();
}

TEST(CardJobWindowsTest, AFailedScriptStillClosesItsDialog) {
    apptest::ensureApplication();
    EXPECT_FATAL_FAILURE(runDialogWhoseScriptFails(), "a scripted failure");
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(CardJobWindowsTest, MultiFormatOfTwoCardsLeavesTwoUdfMedia) {
    apptest::ShippedResources resources;
    LabRig rig;
    rig.lab->insertCard("card-d", "kr43-1", 0);
    rig.startWatcher();
    const auto& cards = rig.watcher->getDeviceList();
    int rowB = -1, rowD = -1, row = 0;
    QStringList serials;  // of the listed cards, in the rows' order
    for (const auto& c : cards) {
        if (!c) continue;
        serials << c->serialNumber();
        if (c->serialNumber().startsWith(QStringLiteral("11:22:33:44"), Qt::CaseInsensitive)) rowB = row;
        if (c->serialNumber().startsWith(QStringLiteral("00:FF:00:FF"), Qt::CaseInsensitive)) rowD = row;
        ++row;
    }
    ASSERT_GE(rowB, 0) << serials.join(' ').toStdString();
    ASSERT_GE(rowD, 0) << serials.join(' ').toStdString();

    // The card in the KR42 reader is registered; the other is not.
    cardtabtest::registerCard(serials[rowB], QStringLiteral("Shoot B"),
                              QStringLiteral("Kiv PRO"));
    CardJobWindows jobs(rig.port, rig.dispatcher, [&] { return rig.watcher.get(); });
    bool progressShown = false;
    jobs.onProgressShown = [&](QWidget* w, Panel_Progress&) {
        progressShown = true;
        apptest::saveScreenshot(w, QStringLiteral("multi_format_progress"));
    };
    rig.port.dialogs[QStringLiteral("MultiFormat")] = [&](UiDialog& d) {
        auto& dialog = static_cast<MultiFormatWindow&>(d);
        scriptDialog(dialog.window(), [&](QDialog* w) {
            auto* table = w->findChild<QTableWidget*>(QStringLiteral("tableView_Format"));
            ASSERT_NE(table, nullptr);
            EXPECT_EQ(table->rowCount(), row);
            table->setCurrentCell(rowB, 1);  // the details show the selected row
            EXPECT_EQ(w->findChild<QLabel*>(QStringLiteral("text_Series"))->text(), QStringLiteral("Kiv PRO"));
            EXPECT_EQ(w->findChild<QLabel*>(QStringLiteral("text_RewritingLife"))->text(), QStringLiteral("-"));
            table->item(rowB, 0)->setCheckState(Qt::Checked);
            table->item(rowD, 0)->setCheckState(Qt::Checked);
            w->findChild<QComboBox*>(QStringLiteral("combo_FileSystem"))->setCurrentText(QStringLiteral("UDF"));
            w->findChild<QCheckBox*>(QStringLiteral("check_Quick"))->setChecked(true);
            apptest::saveScreenshot(w, QStringLiteral("multi_format_dialog"));
            w->findChild<QPushButton*>(QStringLiteral("button_ok"))->click();
        });
        return d.execDialog();
    };
    rig.port.alertAnswers = {kAlertFirstButtonReturn, kAlertFirstButtonReturn};  // confirm, outcome
    EXPECT_TRUE(jobs.runMultiFormat());
    EXPECT_TRUE(progressShown);
    const auto shown = alerts(rig.port);
    ASSERT_EQ(shown.size(), 2u) << messages(rig.port).join(" | ").toStdString();
    EXPECT_EQ(shown[1].alert.messageText, loc("MESSAGE_COMPLETE")) << messages(rig.port).join(" | ").toStdString();
    for (const char* image : {"card-b", "card-d"}) {
        const std::string info = runCommand("udfinfo '" + rig.lab->folder() + "/media/" + image + ".img' 2>&1");
        EXPECT_NE(info.find("status=0"), std::string::npos) << image << ": " << info;
    }
}

TEST(CardJobWindowsTest, Kr42UpdateThroughTheDialogFlashesTheShippedImage) {
    // The KR42 runs firmware older than the shipped image's 2.12.
    LabRig rig([](QByteArray& json) {
        json.replace("\"serial\": \"KR42000123\", \"firmware\": \"2.12\"", "\"serial\": \"KR42000123\", \"firmware\": \"2.11\"");
    });
    FirmwareFolder resources(QStringLiteral("FW_KR42_V212.ROM"), 32768);
    const QByteArray& image = resources.image;
    // A KR43 holding a card, like the KR42: only the exact model is listed.
    rig.lab->insertCard("card-d", "kr43-1", 0);
    rig.startWatcher();

    CardJobWindows jobs(rig.port, rig.dispatcher, [&] { return rig.watcher.get(); });
    jobs.onProgressShown = [&](QWidget* w, Panel_Progress&) { apptest::saveScreenshot(w, QStringLiteral("firmware_progress")); };
    rig.port.dialogs[QStringLiteral("KR41FirmwareUpdate")] = [&](UiDialog& d) {
        auto& dialog = static_cast<KR41FirmwareUpdateWindow&>(d);
        scriptDialog(dialog.window(), [&](QDialog* w) {
            EXPECT_EQ(w->windowTitle(), loc("TITLE_FIRMWARE_UPDATE_MOLA_KR42"));
            auto* table = w->findChild<QTableWidget*>(QStringLiteral("table_Update"));
            ASSERT_NE(table, nullptr);
            ASSERT_EQ(table->rowCount(), 1);  // the KR41 and the KR43 are other models
            EXPECT_EQ(table->item(0, 1)->text(), QStringLiteral("KR42000123"));
            EXPECT_TRUE(table->item(0, 0)->flags() & Qt::ItemIsUserCheckable);
            table->item(0, 0)->setCheckState(Qt::Checked);
            apptest::saveScreenshot(w, QStringLiteral("firmware_dialog"));
            w->findChild<QPushButton*>(QStringLiteral("button_ok"))->click();
        });
        return d.execDialog();
    };
    rig.port.alertAnswers = {kAlertFirstButtonReturn, kAlertFirstButtonReturn};  // confirm, outcome
    jobs.runFirmwareUpdate(ReaderKind::KR42);
    const auto shown = alerts(rig.port);
    ASSERT_EQ(shown.size(), 2u) << messages(rig.port).join(" | ").toStdString();
    EXPECT_EQ(shown[0].alert.messageText,
              loc("MESSAGE_QUESTION_UPDATE_DRIVE").replace(QStringLiteral("%@"), QStringLiteral("KR42000123")));
    EXPECT_EQ(shown[1].alert.messageText, loc("MESSAGE_COMPLETE") + loc("MESSAGE_REMOVE_MEMORY_MOLA_KR42"))
        << messages(rig.port).join(" | ").toStdString();

    const std::string rom = readFile(rig.lab->folder() + "/state/kr42-1.rom.bin");
    ASSERT_EQ(rom.size(), 32768u);
    const auto same = [&](std::size_t romAt, std::size_t imageAt, std::size_t n) {
        return rom.compare(romAt, n, image.constData() + imageAt, n) == 0;
    };
    // Every range the update writes holds the image's bytes; the marker says the ROM is valid.
    EXPECT_TRUE(same(0x0004, 0x0004, 8));
    EXPECT_TRUE(same(0x0010, 0x0010, 0x90));
    EXPECT_TRUE(same(0x00C0, 0x00C0, 0x7800 - 0x00C0));
    EXPECT_TRUE(same(0x7FF8, 0x000C, 4));
    EXPECT_EQ(rom.substr(0x7FFC, 4), std::string("\x5A\xA5\xAA\x55", 4));
}

// Cancel through the panel's window during a full format of the lab card (its card-level format
// polls in real time, about 3 s): the button disables at once, the window says it is stopping,
// and the user is told the format was cancelled.
TEST(CardJobWindowsTest, CancelButtonDuringAFullFormatStopsItAndTellsTheUser) {
    apptest::ShippedResources resources;
    LabRig rig;
    rig.startWatcher();
    rig.clockScope.reset();
    QString serial;
    for (const auto& c : rig.watcher->getDeviceList())
        if (c && c->serialNumber().startsWith(QStringLiteral("11:22:33:44"), Qt::CaseInsensitive)) serial = c->serialNumber();
    ASSERT_FALSE(serial.isEmpty());
    CardJobWindows jobs(rig.port, rig.dispatcher, [&] { return rig.watcher.get(); });
    qint64 clickMs = -1;
    bool stoppingShown = false;
    jobs.onProgressShown = [&](QWidget* w, Panel_Progress&) {
        EXPECT_EQ(w->windowTitle(), loc("TITLE_FORMAT"));
        apptest::saveScreenshot(w, QStringLiteral("card_format_progress"));
        QTimer::singleShot(50, w, [&, w] {
            auto* cancel = w->findChild<QPushButton*>(QStringLiteral("button_cancel"));
            ASSERT_NE(cancel, nullptr);
            QElapsedTimer t;
            t.start();
            cancel->click();
            clickMs = t.elapsed();
            EXPECT_FALSE(cancel->isEnabled());
            stoppingShown = w->findChild<QLabel*>(QStringLiteral("text_Message"))->text() == loc("MESSAGE_CANCELLING");
            apptest::saveScreenshot(w, QStringLiteral("card_format_stopping"));
        });
    };
    AppWindows::CardFormatRequest request;
    request.serial = serial;
    request.fileSystem = 1;
    request.quick = false;
    rig.port.alertAnswers = {kAlertFirstButtonReturn};
    EXPECT_FALSE(jobs.runCardFormat(request));
    EXPECT_GE(clickMs, 0);
    EXPECT_LT(clickMs, 200);  // the click never waits for the card
    EXPECT_TRUE(stoppingShown);
    const auto shown = alerts(rig.port);
    ASSERT_EQ(shown.size(), 1u) << messages(rig.port).join(" | ").toStdString();
    EXPECT_EQ(shown[0].code, QStringLiteral("2003"));
    // A card that is gone: "2002" without a panel.
    request.serial = QStringLiteral("gone");
    rig.port.alertAnswers = {kAlertFirstButtonReturn};
    EXPECT_FALSE(jobs.runCardFormat(request));
    EXPECT_EQ(alerts(rig.port).back().code, QStringLiteral("2002"));
}

// A Thunderbolt reader's two halves on USB: one row named by both serials; ticking it updates
// both halves, each ROM then holding the shipped image but for the reader's own block.
TEST(CardJobWindowsTest, Kw500UnitIsOneRowAndItsUpdateFlashesBothHalves) {
    apptest::ensureApplication();
    QTemporaryDir dir;
    {
        const char* json = R"({ "drivers": { "/System/Library/Extensions/KivLogicalUnitDriverKR41.kext": "5.1.0" }, "pcie": [],
  "readers": [
    { "id": "kw-usb", "model": "MOLA-KW500", "serial": "KWU0000001", "pair": "KWU0000002", "firmware": "2.15",
      "bus": "usb", "location": "0x14300000", "driverBound": true,
      "slots": [ { "card": "card-u" }, { "card": "card-v" } ] } ],
  "cards": [
    { "id": "card-u", "serial": "0102030405060708", "image": "media/card-u.img", "product": "Kiv-PRO",
      "capacityBytes": 67108864, "pageBytes": 2048, "pageGroupPages": 64, "eraseBlockPages": 64, "mediaFormatVersion": 16 },
    { "id": "card-v", "serial": "1112131415161718", "image": "media/card-v.img", "product": "Kiv-PRO",
      "capacityBytes": 67108864, "pageBytes": 2048, "pageGroupPages": 64, "eraseBlockPages": 64, "mediaFormatVersion": 16 } ] })";
        QFile f(dir.filePath("lab.json"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(json);
    }
    cardtabtest::useTemporaryStore();
    auto lab = platform::sim::Lab::load(dir.path().toStdString());
    platform::ScopedMachine machine(lab->machine());
    platform::ManualClock clock;
    platform::ScopedClock clockScope(clock);
    ModalScopeDispatcher dispatcher;
    apptest::FakeUiPort modelAlerts;
    for (int i = 0; i < 16; ++i) modelAlerts.alertAnswers.push_back(kAlertFirstButtonReturn);
    PortAlertPresenter presenter(modelAlerts);
    ScopedAlertPresenter presenterScope(presenter);
    apptest::FakeUiPort port(&dispatcher);
    NotificationCenter center;
    MainLoopDispatcher mainLoop;
    FirmwareFolder resources(QStringLiteral("KW500_FW_V216_ALL.ROM"), 49152);
    auto watcher = std::make_unique<DeviceWatcher>(lab->machine().deviceTree(), mainLoop, DeviceClasses::standard(), center);
    ASSERT_TRUE(watcher->startWatcher());
    ASSERT_TRUE(waitUntil([&] { return watcher->pendingBuilds() == 0 && watcher->pendingVolumeReads() == 0; }));
    const std::string before = readFile(lab->folder() + "/state/kw-usb.rom.bin");

    CardJobWindows jobs(port, dispatcher, [&] { return watcher.get(); });
    port.dialogs[QStringLiteral("KR41FirmwareUpdate")] = [&](UiDialog& d) {
        auto& dialog = static_cast<KR41FirmwareUpdateWindow&>(d);
        scriptDialog(dialog.window(), [&](QDialog* w) {
            auto* table = w->findChild<QTableWidget*>(QStringLiteral("table_Update"));
            ASSERT_NE(table, nullptr);
            ASSERT_EQ(table->rowCount(), 1);
            EXPECT_EQ(table->item(0, 1)->text(), QStringLiteral("KWU0000001, KWU0000002"));
            table->item(0, 0)->setCheckState(Qt::Checked);
            apptest::saveScreenshot(w, QStringLiteral("firmware_dialog_kw500"));
            w->findChild<QPushButton*>(QStringLiteral("button_ok"))->click();
        });
        return d.execDialog();
    };
    port.alertAnswers = {kAlertFirstButtonReturn, kAlertFirstButtonReturn};  // confirm, outcome
    jobs.runFirmwareUpdate(ReaderKind::KW500);
    const auto shown = alerts(port);
    ASSERT_EQ(shown.size(), 2u) << messages(port).join(" | ").toStdString();
    EXPECT_EQ(shown[0].alert.messageText,
              loc("MESSAGE_QUESTION_UPDATE_DRIVE").replace(QStringLiteral("%@"), QStringLiteral("KWU0000001, KWU0000002")));
    EXPECT_EQ(shown[1].alert.messageText, loc("MESSAGE_COMPLETE") + loc("MESSAGE_REMOVE_MEMORY_MOLA_KW500"))
        << messages(port).join(" | ").toStdString();
    for (const char* state : {"/state/kw-usb.rom.bin", "/state/kw-usb.pair.rom.bin"}) {
        SCOPED_TRACE(state);
        const std::string rom = readFile(lab->folder() + state);
        ASSERT_EQ(rom.size(), 49152u);
        const auto same = [&](std::size_t at, std::size_t n) { return rom.compare(at, n, resources.image.constData() + at, n) == 0; };
        // The whole ROM is the image but for the reader's own block, kept in its two places.
        EXPECT_TRUE(same(0, 0x100));
        EXPECT_TRUE(same(0x120, 0x80A0 - 0x120));
        EXPECT_TRUE(same(0x80C0, 49152 - 0x80C0));
        EXPECT_EQ(rom.substr(0x100, 0x20), rom.substr(0x80A0, 0x20));
    }
    EXPECT_NE(before, readFile(lab->folder() + "/state/kw-usb.rom.bin"));
    watcher.reset();
}

} // namespace
