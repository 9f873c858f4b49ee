// The display program whole, on the simulated display lab and Qt's offscreen platform: the
// window lists every reader with its card and the card's name from a store the main program's
// store layer wrote; readers of one model are told apart; a rename is saved (read back with the
// sqlite3 tool), a name cut to 10 characters said so; an eject through the window unmounts and
// ejects the card behind the window (its button resting meanwhile, a reload meanwhile taking
// nothing from it), and the card leaves the list; the edited signal on a private session bus reloads
// the window once, and a burst of them once with one snapshot; a card whose volume waits for
// its mount holds no reload and is filled in when the mount comes. With ORLUNE_SCREENSHOTS set,
// each window state is saved there as a PNG.
#include "platform/sim/Lab.h"

#include "display/bus/DisplayBus.h"
#include "display/core/AdapterNameStore.h"
#include "display/core/DeviceWatcherReaderWriterDisplay.h"
#include "display/core/DisplayController.h"
#include "display/core/DisplayDevicePorts.h"
#include "display/core/MediaNameSearch.h"
#include "display/widgets/AdaptorView.h"
#include "display/widgets/DisplayWindow.h"

#include "drive/MSDiskArbitration.h"

#include "display/support/DisplayTestSupport.h"

#include "model/base/Resources.h"
#include "model/cards/DeviceKiv_Express.h"
#include "model/cards/DeviceKiv_KR41.h"
#include "model/cards/DeviceKiv_KR42.h"
#include "model/cards/DeviceKiv_KW500.h"
#include "platform/Clock.h"
#include "platform/Machine.h"
#include "store/CoreDataManager.h"
#include "store/StoreContainer.h"
#include "store/StoreSchema.h"

#include <QApplication>
#include <QDBusConnection>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>

extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

using namespace displaytest;
namespace fs = std::filesystem;

namespace {

constexpr char kCardB[] = "11:22:33:44:55:66:77:88-20221103:140510";  // card-b in kr42-1
constexpr char kCardE[] = "55:66:77:88:99:aa:bb:cc-20240701:102030";  // card-e in kw500-tb2

void ensureApplication() {
    if (QCoreApplication::instance()) return;
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "test_display";
    static char* argv[] = {name, nullptr};
    new QApplication(argc, argv);
}

std::string run(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[256];
        while (std::fgets(buf, sizeof buf, p)) out += buf;
        ::pclose(p);
    }
    return out;
}

void screenshot(QWidget& w, const char* name) {
    const QByteArray dir = qgetenv("ORLUNE_SCREENSHOTS");
    if (dir.isEmpty()) return;
    fs::create_directories(dir.toStdString());
    w.grab().save(QString::fromUtf8(dir) + QLatin1Char('/') + QString::fromLatin1(name) + QStringLiteral(".png"));
}

// The program as main() wires it, over a copy of the display lab whose card-b is a small FAT
// volume, with the main program's store and the program's own in the test's folder.
class DisplayProgram : public ::testing::Test {
protected:
    void SetUp() override {
        ensureApplication();
        Resources::setDirectory(QStringLiteral(ORLUNE_SOURCE_DIR "/resources"));
        const fs::path labDir = dir.path() / "lab";
        fs::create_directories(labDir / "media");
        std::string json;
        {
            std::ifstream in(fs::path(ORLUNE_SOURCE_DIR) / "resources/lab-display/lab.json");
            json.assign(std::istreambuf_iterator<char>(in), {});
        }
        const std::string big = "\"capacityBytes\": 128000000000";
        const auto at = json.find(big);
        ASSERT_NE(at, std::string::npos);
        json.replace(at, big.size(), "\"capacityBytes\": 67108864");
        std::ofstream(labDir / "lab.json") << json;
        const std::string image = (labDir / "media/card-b.img").string();
        ASSERT_EQ(std::system(("truncate -s 67108864 '" + image + "' && mkfs.fat -n CARTB '" + image + "' >/dev/null").c_str()), 0);

        lab = platform::sim::Lab::load(labDir.string());
        machine = std::make_unique<platform::ScopedMachine>(lab->machine());

        StoreContainer mainStore(dir.path() / "main", StoreSchema::library(), kLibraryStoreFile);
        auto& cards = mainStore.getInstance("KivInformation", kLibraryStoreFile);
        for (const auto& [key, name] : {std::pair{kCardB, "Cart B"}, std::pair{kCardE, "Chain E"}}) {
            auto r = cards.newRecord("KivInformation");
            r->setText("SerialNumber", key);
            r->setText("MediaName", name);
        }
        ASSERT_FALSE(cards.save());

        clockScope = std::make_unique<platform::ScopedClock>(clock);
        watcherPtr = std::make_unique<DeviceWatcherReaderWriterDisplay>(lab->machine().deviceTree(), dispatcher, services);
        controllerPtr = std::make_unique<DisplayController>(*watcherPtr, names);
        services.tree = &lab->machine().deviceTree();
        services.commands = &commands;
        services.volumes = &volumes;
        services.names = &names;
        const fs::path mainFile = dir.path() / "main" / kLibraryStoreFile;
        const fs::path runtime = dir.path();
        services.makeSearch = [this, mainFile, runtime] {
            ++snapshots;
            return std::make_unique<MediaNameSearch>(std::vector{mainFile}, runtime);
        };
        services.reload = [this] { dispatcher.post([this] { controller().reloadButtonClicked(); }); };
        services.statusChanged = [this] { dispatcher.post([this] { controller().statusChangedNotification(); }); };
        services.alert = [this](const QString& key) { alerts << key; };
        watcher().setStatusChanged([this] { controller().statusChangedNotification(); });
        window = std::make_unique<DisplayWindow>(controller());
        controller().alert = [this](const QString& key) { alerts << key; };
        controller().readCardsWith(services, dispatcher);
        controller().start();
        window->show();
        settle();
    }

    // Until the cards of the list are read and every result is in the window.
    void settle(int timeoutMs = 10000) {
        QElapsedTimer timer;
        timer.start();
        while ((controller().filling() || dispatcher.pending() != 0) && timer.elapsed() < timeoutMs) {
            if (dispatcher.drain() == 0) QTest::qWait(2);
        }
        QApplication::processEvents();
    }

    // Until pred() holds, the window's queue drained meanwhile (an eject's outcome comes there).
    template <typename Pred>
    bool waitUntil(Pred pred, int timeoutMs = 10000) {
        QElapsedTimer timer;
        timer.start();
        while (!pred() && timer.elapsed() < timeoutMs) {
            if (dispatcher.drain() == 0) QTest::qWait(2);
        }
        QApplication::processEvents();
        return pred();
    }

    void TearDown() override {
        window.reset();
        controllerPtr.reset();
        watcherPtr.reset();
        clockScope.reset();
        Resources::setDirectory(QString());
    }

    DeviceWatcherReaderWriterDisplay& watcher() { return *watcherPtr; }
    DisplayController& controller() { return *controllerPtr; }

    AdaptorView* item(const QString& type, int index = 0) {
        for (AdaptorView* v : window->items())
            if (v->model().adaptorTypeName() == type && index-- == 0) return v;
        return nullptr;
    }
    QString textOf(AdaptorView* v, const char* id) { return v->findChild<QLabel*>(QString::fromLatin1(id))->text(); }
    bool kr42CardShown() {
        AdaptorView* v = item(QStringLiteral("KR42"));
        return v && (!textOf(v, "volumeName1").isEmpty() || !textOf(v, "mediaName1").isEmpty() ||
                     v->ejectButton(2)->isVisible());
    }
    // START STOP UNITs with the eject bit the KR42 answered good.
    static int ejectsIn(const platform::sim::SimKR42Reader& reader) {
        int n = 0;
        for (const auto& e : reader.log())
            if (e.cdb.size() == 6 && e.cdb[0] == 0x1B && e.cdb[4] == 0x02 && e.status == 0) ++n;
        return n;
    }

    TempDir dir;
    std::unique_ptr<platform::sim::Lab> lab;
    std::unique_ptr<platform::ScopedMachine> machine;
    StoreContainer displayStore{dir.path() / "display", StoreSchema::readerNames(), kReaderNamesStoreFile};
    AdapterNameStore names{&displayStore};
    DeviceCardCommands commands;
    DiskArbitrationVolumes volumes;
    platform::QueueDispatcher dispatcher;
    DisplayServices services;
    platform::ManualClock clock;
    std::unique_ptr<platform::ScopedClock> clockScope;
    std::unique_ptr<DeviceWatcherReaderWriterDisplay> watcherPtr;
    std::unique_ptr<DisplayController> controllerPtr;
    std::unique_ptr<DisplayWindow> window;
    QStringList alerts;
    std::atomic<int> snapshots{0};
};

TEST_F(DisplayProgram, ListsEveryReaderWithItsCardAndTheCardsRegisteredName) {
    QStringList types;
    for (AdaptorView* v : window->items())
        types << v->model().adaptorTypeName() + QStringLiteral(" %1/%2").arg(v->model().cascadeNumber()).arg(v->model().cascadeCount());
    // Chains in the order of their root paths: the USB hub's location before the Thunderbolt
    // switch's registry path; within the chain the reader farthest from the computer first.
    EXPECT_EQ(types, (QStringList{"Q88 0/0", "KW500 0/0", "KW500 2/2", "KW500 1/2", "KR43 0/0", "KR42 0/0", "KR41 0/0"}));
    EXPECT_FALSE(window->noReaderWritersText()->isVisible());

    AdaptorView* kr42 = item(QStringLiteral("KR42"));
    ASSERT_TRUE(kr42);
    EXPECT_EQ(textOf(kr42, "volumeName1"), QStringLiteral("CARTB"));
    EXPECT_EQ(textOf(kr42, "mediaName1"), QStringLiteral("Cart B"));
    EXPECT_FALSE(kr42->ejectButton(1)->isVisible()) << "a one-slot reader's card is ejected by the second button";
    EXPECT_TRUE(kr42->ejectButton(2)->isVisible());
    EXPECT_EQ(kr42->model().identificationId(), QStringLiteral("KR42-KR42000123"));

    AdaptorView* chained = item(QStringLiteral("KW500"), 1);
    EXPECT_EQ(chained->model().mediaName2(), QStringLiteral("Chain E"));
    EXPECT_EQ(chained->model().identificationId(), QStringLiteral("KW500-KW500T0004"));
    EXPECT_EQ(item(QStringLiteral("Q88"))->model().identificationId(), QStringLiteral("Q88-f0c7a58800000001"));
    screenshot(*window, "display-window");
}

TEST_F(DisplayProgram, EveryCardsKeyIsTheMainProgramsSerialNumberText) {
    auto& tree = lab->machine().deviceTree();
    const auto mediaOf = [&tree](const char* name) {
        std::vector<platform::DeviceEntry> found;
        tree.matching(platform::EntryMatch::byName(name), found);
        return found;
    };
    const auto keyOf = [this](const QString& type) {
        for (AdaptorView* v : window->items())
            if (v->model().adaptorTypeName() == type) return v->model().serialNumber(1);
        return QString();
    };
    const auto kr42 = mediaOf("Tavo MOLA-KR42 Media");
    const auto kr41 = mediaOf("Tavo MOLA-KR41 Media");
    ASSERT_EQ(kr42.size(), 1U);
    ASSERT_EQ(kr41.size(), 1U);
    EXPECT_EQ(keyOf(QStringLiteral("KR42")), QString::fromLatin1(kCardB));
    EXPECT_EQ(keyOf(QStringLiteral("KR42")), DeviceKiv_KR42::initWithService(kr42[0])->serialNumber());
    EXPECT_EQ(keyOf(QStringLiteral("KR41")), DeviceKiv_KR41::initWithService(kr41[0])->serialNumber());
    std::vector<platform::DeviceEntry> controllers;
    tree.matching(platform::EntryMatch::byClass("com_tavo_pci_WqController"), controllers);
    ASSERT_EQ(controllers.size(), 1U);
    EXPECT_EQ(keyOf(QStringLiteral("Q88")), DeviceKiv_Express::initWithService(controllers[0])->serialNumber());
    // The KW500 half's card in the chain.
    const auto kw = mediaOf("Tavo MOLA-KW500 Media");
    ASSERT_FALSE(kw.empty());
    QStringList keys;
    for (AdaptorView* v : window->items())
        for (int slot : {1, 2})
            if (!v->model().serialNumber(slot).isEmpty()) keys << v->model().serialNumber(slot);
    for (const auto& media : kw) EXPECT_TRUE(keys.contains(DeviceKiv_KW500::initWithService(media)->serialNumber()));
}

TEST_F(DisplayProgram, ARenameIsSavedAndReadBack) {
    QTest::mouseClick(window->renameCancelButton(), Qt::LeftButton);
    ASSERT_TRUE(window->okButton()->isVisible());
    AdaptorView* kr42 = item(QStringLiteral("KR42"));
    ASSERT_TRUE(kr42);
    EXPECT_FALSE(kr42->nameField()->isReadOnly());
    EXPECT_FALSE(kr42->ejectButton(2)->isEnabled()) << "no eject while renaming";
    kr42->nameField()->clear();
    QTest::keyClicks(kr42->nameField(), QStringLiteral("Bob's cart 12"));
    screenshot(*window, "display-window-rename");
    QTest::mouseClick(window->okButton(), Qt::LeftButton);
    // Saved as its first 10 characters, and the user is told.
    EXPECT_EQ(alerts, QStringList{QStringLiteral("NameCut")});
    EXPECT_FALSE(window->okButton()->isVisible());
    EXPECT_EQ(item(QStringLiteral("KR42"))->nameField()->text(), QStringLiteral("Bob's cart"));
    const std::string file = (dir.path() / "display" / kReaderNamesStoreFile).string();
    EXPECT_EQ(run("sqlite3 '" + file +
                  "' \"SELECT ZADAPTERNAME FROM ZADAPTERINFORMATION WHERE ZIDENTIFICATIONID = 'KR42-KR42000123'\""),
              "Bob's cart\n");
}

TEST_F(DisplayProgram, AnEjectThroughTheWindowUnmountsAndEjectsTheCard) {
    AdaptorView* kr42 = item(QStringLiteral("KR42"));
    ASSERT_TRUE(kr42);
    const QString bsd = kr42->model().bsdName(1);
    const auto before = volumes.describe(bsd);
    ASSERT_TRUE(before && before->volumePath) << "the sim mounts a removable card's volume as it arrives";
    // The KR42 answers START STOP UNIT itself (the card stays in the simulated reader).
    auto reader = lab->kr42Reader("kr42-1");
    ASSERT_TRUE(reader);
    reader->clearLog();
    const auto cardShown = [this] { return kr42CardShown(); };
    QTest::mouseClick(kr42->ejectButton(2), Qt::LeftButton);
    // The card leaves the item as the eject ends, and stays gone after a reload while its
    // medium is there.
    EXPECT_TRUE(waitUntil([&] { return !cardShown(); }));
    EXPECT_TRUE(alerts.isEmpty()) << alerts.join(QLatin1Char(',')).toStdString();
    const auto after = volumes.describe(bsd);
    EXPECT_FALSE(after && after->volumePath) << "unmounted";
    EXPECT_EQ(ejectsIn(*reader), 1);
    screenshot(*window, "display-window-ejected");
    QTest::mouseClick(window->reloadButton(), Qt::LeftButton);
    settle();
    EXPECT_FALSE(cardShown()) << "an ejected card is not listed again by a reload";
    // The card taken out and put back: a new medium, listed again.
    lab->removeCard("card-b");
    lab->insertCard("card-b", "kr42-1", 0);
    QTest::mouseClick(window->reloadButton(), Qt::LeftButton);
    settle();
    ASSERT_TRUE(cardShown());
    EXPECT_EQ(textOf(item(QStringLiteral("KR42")), "mediaName1"), QStringLiteral("Cart B"));

    // A reader that refuses the eject: the card stays, and the message says the reader did not
    // eject it (its volume was unmounted).
    platform::sim::KR42ReaderFaults refuse;
    refuse.refuseEject = true;
    reader->setFaults(refuse);
    kr42 = item(QStringLiteral("KR42"));
    QTest::mouseClick(kr42->ejectButton(2), Qt::LeftButton);
    waitUntil([this] { return !alerts.isEmpty(); });
    EXPECT_EQ(alerts, QStringList{QStringLiteral("EjectRefused")});
    EXPECT_EQ(textOf(item(QStringLiteral("KR42")), "mediaName1"), QStringLiteral("Cart B"));

    // A volume that cannot be unmounted: "CR1-5", which asks to close the card's files.
    alerts.clear();
    reader->setFaults({});
    QTest::mouseClick(window->reloadButton(), Qt::LeftButton);
    settle();
    kr42 = item(QStringLiteral("KR42"));
    ASSERT_TRUE(kr42);
    auto fail = FakeVolumes{};
    services.volumes = &fail;
    fail.unmounts = false;
    fail.disks[kr42->model().bsdName(1)] = platform::DiskDescription{};
    kr42->model().ejectMedia2();
    services.volumes = &volumes;
    waitUntil([this] { return !alerts.isEmpty(); });
    EXPECT_EQ(alerts, QStringList{QStringLiteral("CR1-5")});
}

// The lab's disks, with each unmount held until the test opens the way (at most 5 s: an unmount
// run on the window's thread then goes on, and the test fails instead of hanging) and refused a
// given number of times before the lab's own answer.
class HeldVolumes final : public VolumePort {
public:
    explicit HeldVolumes(VolumePort& lab) : m_lab(lab) {}
    void open() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_open = true;
        }
        m_cv.notify_all();
    }
    int refusals = 0;  // set before the eject
    std::atomic<int> unmountCalls{0};

    std::optional<platform::DiskDescription> describe(const QString& bsd) override { return m_lab.describe(bsd); }
    bool unmountWhole(const QString& bsd) override {
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_cv.wait_for(lock, std::chrono::seconds(5), [this] { return m_open; });
        }
        return ++unmountCalls > refusals && m_lab.unmountWhole(bsd);
    }
    bool ejectWhole(const QString& bsd) override { return m_lab.ejectWhole(bsd); }
    bool isValid(const QString& bsd) override { return m_lab.isValid(bsd); }
    bool nodeExists(const QString& path) override { return m_lab.nodeExists(path); }

private:
    VolumePort& m_lab;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_open = false;
};

TEST_F(DisplayProgram, AnEjectHoldsNeitherTheWindowNorASecondClick) {
    AdaptorView* kr42 = item(QStringLiteral("KR42"));
    ASSERT_TRUE(kr42);
    auto reader = lab->kr42Reader("kr42-1");
    ASSERT_TRUE(reader);
    reader->clearLog();
    HeldVolumes held(volumes);
    held.refusals = 2;  // a busy volume, then free
    services.volumes = &held;
    const auto sleptBefore = clock.slept();
    QTest::mouseClick(kr42->ejectButton(2), Qt::LeftButton);
    // The unmount is held on the worker: the window is back, having slept nothing.
    EXPECT_EQ(clock.slept(), sleptBefore) << "the window's thread slept";
    EXPECT_FALSE(kr42->ejectButton(2)->isEnabled()) << "the button rests while its eject runs";
    screenshot(*window, "display-window-ejecting");
    kr42->model().ejectMedia2();  // a second click, past the resting button
    QTest::mouseClick(kr42->ejectButton(2), Qt::LeftButton);
    held.open();
    EXPECT_TRUE(waitUntil([this] { return !kr42CardShown(); }));
    services.volumes = &volumes;
    EXPECT_TRUE(alerts.isEmpty()) << alerts.join(QLatin1Char(',')).toStdString();
    EXPECT_EQ(held.unmountCalls.load(), 3);
    EXPECT_EQ(clock.slept() - sleptBefore, std::chrono::milliseconds(200)) << "the retries' pauses, on the worker";
    EXPECT_EQ(ejectsIn(*reader), 1);
}

TEST_F(DisplayProgram, AReloadDuringAnEjectTakesNothingFromItsOutcome) {
    ASSERT_TRUE(item(QStringLiteral("KR42")));
    HeldVolumes held(volumes);
    held.refusals = AdaptorModel::kUnmountAttempts;  // "CR1-5" for the list that asked
    services.volumes = &held;
    QTest::mouseClick(item(QStringLiteral("KR42"))->ejectButton(2), Qt::LeftButton);
    QTest::mouseClick(window->reloadButton(), Qt::LeftButton);  // every model replaced
    settle();
    held.open();
    EXPECT_TRUE(waitUntil([&held] { return held.unmountCalls.load() == AdaptorModel::kUnmountAttempts; }));
    waitUntil([] { return false; }, 300);  // whatever the worker still hands over
    services.volumes = &volumes;
    EXPECT_TRUE(alerts.isEmpty()) << alerts.join(QLatin1Char(',')).toStdString();
    EXPECT_TRUE(kr42CardShown());
    EXPECT_TRUE(item(QStringLiteral("KR42"))->ejectButton(2)->isEnabled()) << "the new list's button takes a click";
}

TEST_F(DisplayProgram, ReadersOfOneModelAreToldApart) {
    QStringList shown;
    for (AdaptorView* v : window->items())
        if (v->model().adaptorTypeName() == QLatin1String("KW500")) {
            const auto* field = v->findChild<QLabel*>(QStringLiteral("adaptorSerialField"));
            shown << (field ? field->text() : QString());
        }
    ASSERT_EQ(shown.size(), 3);
    EXPECT_EQ(shown.count(QString()), 0) << shown.join(QLatin1Char(',')).toStdString();
    shown.removeDuplicates();
    EXPECT_EQ(shown.size(), 3) << "three KW500 with three texts";
    const auto* kr42 = item(QStringLiteral("KR42"))->findChild<QLabel*>(QStringLiteral("adaptorSerialField"));
    ASSERT_TRUE(kr42);
    EXPECT_EQ(kr42->text(), QStringLiteral("KR42000123"));
    screenshot(*window, "display-window-serials");
}

TEST_F(DisplayProgram, ACardWhoseVolumeWaitsForItsMountHoldsNoReloadAndIsFilledInWhenItComes) {
    AdaptorView* kr42 = item(QStringLiteral("KR42"));
    ASSERT_TRUE(kr42);
    const QString bsd = kr42->model().bsdName(1);
    // Its volume without a label and unmounted (no automounter): the mount may still come.
    ASSERT_TRUE(volumes.unmountWhole(bsd));
    const std::string image = (dir.path() / "lab/media/card-b.img").string();
    ASSERT_EQ(std::system(("mkfs.fat '" + image + "' >/dev/null").c_str()), 0);
    const auto d = volumes.describe(bsd);
    ASSERT_TRUE(d && d->volumeKind && !d->volumePath && (!d->volumeName || d->volumeName->empty()));

    clockScope.reset();  // real time: a wait would show
    QElapsedTimer timer;
    timer.start();
    QTest::mouseClick(window->reloadButton(), Qt::LeftButton);
    const qint64 held = timer.elapsed();
    EXPECT_LT(held, 1000) << "the reload held the window " << held << " ms";
    // The rest comes in while the volume is still waited for, behind the window.
    timer.restart();
    while (textOf(item(QStringLiteral("KR42")), "mediaName1").isEmpty() && timer.elapsed() < 5000) {
        dispatcher.drain();
        QTest::qWait(5);
    }
    kr42 = item(QStringLiteral("KR42"));
    ASSERT_TRUE(kr42);
    EXPECT_EQ(textOf(kr42, "mediaName1"), QStringLiteral("Cart B"));
    EXPECT_TRUE(controller().filling());
    EXPECT_EQ(textOf(kr42, "volumeName1"), QString());
    screenshot(*window, "display-window-volume-pending");

    // The mount comes: the volume is filled in.
    HXB::MSDiskArbitration da;
    ASSERT_TRUE(da.Mount(bsd.toStdString().c_str(), static_cast<const char*>(nullptr), 0));
    timer.restart();
    while (textOf(item(QStringLiteral("KR42")), "volumeName1").isEmpty() && timer.elapsed() < 5000) {
        dispatcher.drain();
        QTest::qWait(20);
    }
    EXPECT_FALSE(textOf(item(QStringLiteral("KR42")), "volumeName1").isEmpty());
    EXPECT_TRUE(item(QStringLiteral("KR42"))->ejectButton(2)->isVisible());
    settle();
    EXPECT_FALSE(controller().filling());
}

TEST_F(DisplayProgram, ABurstOfEditedSignalsIsOneReloadWithOneSnapshot) {
    const int reloads = controller().reloadCount();
    snapshots = 0;
    for (int i = 0; i < 100; ++i) controller().mediaDBChangedNotification();
    EXPECT_EQ(controller().reloadCount(), reloads) << "no reload inside the signal";
    settle();
    EXPECT_EQ(controller().reloadCount(), reloads + 1);
    EXPECT_EQ(snapshots.load(), 1) << "one snapshot for every card of the reload";
    EXPECT_EQ(textOf(item(QStringLiteral("KR42")), "mediaName1"), QStringLiteral("Cart B"));
    EXPECT_EQ(item(QStringLiteral("KW500"), 1)->model().mediaName2(), QStringLiteral("Chain E"));
}

TEST_F(DisplayProgram, AnEjectOfACardWhoseNodeIsGoneReloadsWithoutAnAlert) {
    AdaptorView* kr42 = item(QStringLiteral("KR42"));
    ASSERT_TRUE(kr42);
    const int reloads = controller().reloadCount();
    lab->removeCard("card-b");
    kr42->model().ejectMedia2();  // the button of a list not yet rebuilt
    dispatcher.drain();
    EXPECT_TRUE(alerts.isEmpty());
    EXPECT_GT(controller().reloadCount(), reloads);
    EXPECT_TRUE(item(QStringLiteral("KR42"))->model().bsdName(1).isEmpty());
}

TEST_F(DisplayProgram, TheEditedSignalOnAPrivateSessionBusReloadsOnce) {
    QProcess bus;
    bus.start(QStringLiteral("dbus-daemon"), {QStringLiteral("--session"), QStringLiteral("--nofork"),
                                              QStringLiteral("--print-address=1")});
    ASSERT_TRUE(bus.waitForStarted(5000));
    ASSERT_TRUE(bus.waitForReadyRead(5000));
    const QString address = QString::fromUtf8(bus.readLine()).trimmed();
    ASSERT_FALSE(address.isEmpty());
    {
        QDBusConnection listenerBus = QDBusConnection::connectToBus(address, QStringLiteral("display-listener"));
        QDBusConnection senderBus = QDBusConnection::connectToBus(address, QStringLiteral("display-sender"));
        ASSERT_TRUE(listenerBus.isConnected());
        EditedNotificationListener edited;
        ASSERT_TRUE(edited.listen(listenerBus));
        QObject::connect(&edited, &EditedNotificationListener::edited, [this] { controller().mediaDBChangedNotification(); });
        int signals_ = 0;
        QObject::connect(&edited, &EditedNotificationListener::edited, [&signals_] { ++signals_; });

        const int before = controller().reloadCount();
        ASSERT_TRUE(postEditedNotification(senderBus));
        QElapsedTimer timer;
        timer.start();
        while (signals_ == 0 && timer.elapsed() < 5000) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        for (int i = 0; i < 10; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        settle();
        EXPECT_EQ(signals_, 1);
        EXPECT_EQ(controller().reloadCount(), before + 1);

        // In rename mode the signal changes nothing.
        controller().renameCancelClicked();
        ASSERT_TRUE(postEditedNotification(senderBus));
        timer.restart();
        while (signals_ == 1 && timer.elapsed() < 5000) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        settle();
        EXPECT_EQ(signals_, 2);
        EXPECT_EQ(controller().reloadCount(), before + 1);

        // A second start is told to raise the first one's window.
        SingleInstance first, second;
        int raised = 0;
        QObject::connect(&first, &SingleInstance::raiseRequested, [&raised] { ++raised; });
        EXPECT_EQ(first.claim(listenerBus), SingleInstance::Claim::Owner);
        EXPECT_EQ(second.claim(senderBus), SingleInstance::Claim::RaisedOther);
        timer.restart();
        while (raised == 0 && timer.elapsed() < 5000) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        EXPECT_EQ(raised, 1);
    }
    QDBusConnection::disconnectFromBus(QStringLiteral("display-listener"));
    QDBusConnection::disconnectFromBus(QStringLiteral("display-sender"));
    bus.terminate();
    bus.waitForFinished(5000);
}

} // namespace
