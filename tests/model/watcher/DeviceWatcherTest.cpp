// The device watcher's card and reader side on a simulated machine: what it lists and posts,
// in order, as cards and readers come and go (the lab's hot-plug operations, in-process), and
// how it copes with missing or old drivers, old reader firmware, refused subscriptions and
// entries that vanish while they are being looked at.
#include "model/support/WatcherSupport.h"

#include "model/base/Resources.h"
#include "model/base/Strings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using watchertest::LabOptions;
using watchertest::readerJson;
using watchertest::WatcherLab;

const QString kInsert = QString::fromLatin1(kKivInsertNotification);
const QString kRemove = QString::fromLatin1(kKivRemoveNotification);
const QString kDisconnect = QString::fromLatin1(kMolaDisConnectNotification);

QString localized(const char* key) {
    return Strings::localized(QString::fromLatin1(key));
}

struct Firmware {
    std::string kr41 = "1.06";
    std::string kr42 = "2.12";
    std::string kr43 = "2.16";
    std::string kw500 = "2.16";
};

// One reader of each model at the oldest firmware its cards work with, every slot empty (a
// KW500 has one slot per half).
std::string everyReader(bool driverBound = true, const Firmware& f = {}) {
    return readerJson("kr41", "MOLA-KR41", "KR41000001", f.kr41, driverBound, {"", "", ""}) + ", " +
           readerJson("kr42", "MOLA-KR42", "KR42000001", f.kr42, driverBound, {"", "", ""}) + ", " +
           readerJson("kr43", "MOLA-KR43", "KR43000001", f.kr43, driverBound, {""}) + ", " +
           readerJson("kw500", "MOLA-KW500", "KW50000001", f.kw500, driverBound, {"", ""},
                      R"(, "location": "0x14400000", "pair": "KW50000002")");
}

// Where a card goes, and what its reader's connect notification is ("" for the driver
// extension's slot, which has no reader).
struct Transport {
    const char* name;
    const char* holder;
    const char* connect;
    const char* readerSerial;
};

const Transport kTransports[] = {
    {"DriverExtension", "pcie", "", ""},
    {"KR41", "kr41", kMolakr41ConnectNotification, "KR41000001"},
    {"KR42", "kr42", kMolakr42ConnectNotification, "KR42000001"},
    {"KR43", "kr43", kMolakr43ConnectNotification, "KR43000001"},
    {"KW500", "kw500", kMolakw500ConnectNotification, "KW50000001"},
};

class WatcherTransportTest : public testing::TestWithParam<Transport> {};

// A card inserted into each transport is listed with its reader and announced (card, then
// reader, each with its object); taking it out removes the card only (no object), and
// disconnecting the reader removes the reader (no object).
TEST_P(WatcherTransportTest, CardInsertedAndRemovedThenReaderDisconnected) {
    const Transport& t = GetParam();
    WatcherLab w({.readers = everyReader()});
    ASSERT_TRUE(w.watcher->startWatcher());
    EXPECT_TRUE(w.observer.posts.empty());

    w.lab->insertCard("c1", t.holder, 0);
    w.drain();
    const bool reader = *t.connect != '\0';
    ASSERT_EQ(w.watcher->getDeviceList().size(), 1U);
    ASSERT_EQ(w.watcher->getAdaptorList().size(), reader ? 1U : 0U);
    QStringList expected{kInsert};
    if (reader) expected << QString::fromLatin1(t.connect);
    EXPECT_EQ(w.observer.names(), expected);
    EXPECT_EQ(w.observer.posts[0].second, w.watcher->getDeviceList()[0].get());
    if (reader) {
        EXPECT_EQ(w.readerSerials(), QStringList{QString::fromLatin1(t.readerSerial)});
        EXPECT_EQ(w.observer.posts[1].second, w.watcher->getAdaptorList()[0].get());
    }
    EXPECT_TRUE(w.alerts().isEmpty());

    w.observer.posts.clear();
    w.lab->removeCard("c1");
    w.drain();
    EXPECT_TRUE(w.watcher->getDeviceList().empty());
    EXPECT_EQ(w.watcher->getAdaptorList().size(), reader ? 1U : 0U);
    ASSERT_EQ(w.observer.names(), QStringList{kRemove});
    EXPECT_EQ(w.observer.posts[0].second, nullptr);

    if (!reader) return;
    w.observer.posts.clear();
    w.lab->disconnectDevice(t.holder);
    w.drain();
    EXPECT_TRUE(w.watcher->getAdaptorList().empty());
    ASSERT_EQ(w.observer.names(), QStringList{kDisconnect});
    EXPECT_EQ(w.observer.posts[0].second, nullptr);
}

class WatcherReaderTest : public WatcherTransportTest {};

// A reader connected with its card in: both listed; disconnected: both leave, one post each.
TEST_P(WatcherReaderTest, ReaderWithItsCardConnectedAndDisconnected) {
    const Transport& t = GetParam();
    WatcherLab w({.readers = everyReader()});
    w.lab->disconnectDevice(t.holder);
    w.lab->insertCard("c1", t.holder, 0);
    ASSERT_TRUE(w.watcher->startWatcher());
    w.drain();
    EXPECT_TRUE(w.observer.posts.empty());

    w.lab->connectDevice(t.holder);
    w.drain();
    EXPECT_EQ(w.observer.names(), (QStringList{kInsert, QString::fromLatin1(t.connect)}));
    EXPECT_EQ(w.watcher->getDeviceList().size(), 1U);
    EXPECT_EQ(w.readerSerials(), QStringList{QString::fromLatin1(t.readerSerial)});

    w.observer.posts.clear();
    w.lab->disconnectDevice(t.holder);
    w.drain();
    EXPECT_EQ(w.observer.names(), (QStringList{kRemove, kDisconnect}));
    EXPECT_TRUE(w.watcher->getDeviceList().empty());
    EXPECT_TRUE(w.watcher->getAdaptorList().empty());
}

std::string transportName(const testing::TestParamInfo<Transport>& p) {
    return p.param.name;
}

INSTANTIATE_TEST_SUITE_P(Transports, WatcherTransportTest, testing::ValuesIn(kTransports), transportName);
// The driver extension's slot (the first transport) has no reader.
INSTANTIATE_TEST_SUITE_P(Readers, WatcherReaderTest,
                         testing::ValuesIn(std::begin(kTransports) + 1, std::end(kTransports)), transportName);

const QString kConnect41 = QString::fromLatin1(kMolakr41ConnectNotification);

// A card in every transport before the watch starts.
void seatEveryCard(WatcherLab& w) {
    w.lab->insertCard("dk", "pcie", 0);
    w.lab->insertCard("c1", "kr41", 0);
    w.lab->insertCard("c2", "kr42", 0);
    w.lab->insertCard("c3", "kr43", 0);
    w.lab->insertCard("c4", "kw500", 0);
}

// Starting reports what is there, port by port in the start order; a second start of each
// port answers NO and makes nothing again.
TEST(DeviceWatcherTest, StartingTwiceReportsOnceAndEveryPortRefusesTheSecondStart) {
    WatcherLab w({.readers = everyReader()});
    seatEveryCard(w);
    ASSERT_TRUE(w.watcher->startWatcher());
    w.drain();
    EXPECT_EQ(w.observer.names(),
              (QStringList{kInsert, kInsert, kConnect41, kInsert, QString::fromLatin1(kMolakr42ConnectNotification),
                           kInsert, QString::fromLatin1(kMolakr43ConnectNotification), kInsert,
                           QString::fromLatin1(kMolakw500ConnectNotification)}));
    const auto cards = w.watcher->getDeviceList();
    const auto readers = w.watcher->getAdaptorList();
    EXPECT_EQ(cards.size(), 5U);
    EXPECT_EQ(w.readerSerials(), (QStringList{QStringLiteral("KR41000001"), QStringLiteral("KR42000001"),
                                              QStringLiteral("KR43000001"), QStringLiteral("KW50000001")}));
    for (int port = 1; port <= DeviceWatcher::kPortCount; ++port)
        EXPECT_EQ(w.watcher->isPortOpen(port), port != DeviceWatcher::kPortStorage) << port;

    DeviceWatcher& d = *w.watcher;
    for (bool (DeviceWatcher::*start)() :
         {&DeviceWatcher::startKivExpress, &DeviceWatcher::startKivExpressDK, &DeviceWatcher::startMOLAKR41,
          &DeviceWatcher::startKivKR41, &DeviceWatcher::startMOLAKR42, &DeviceWatcher::startKivKR42,
          &DeviceWatcher::startMOLAKR43, &DeviceWatcher::startKivKR43, &DeviceWatcher::startMOLAKW500,
          &DeviceWatcher::startKivKW500})
        EXPECT_FALSE((d.*start)());
    EXPECT_TRUE(d.startWatcher());
    w.drain();
    EXPECT_EQ(w.observer.posts.size(), 9U);
    EXPECT_EQ(d.getDeviceList(), cards);
    EXPECT_EQ(d.getAdaptorList(), readers);
    EXPECT_TRUE(w.alerts().isEmpty());
}

// A reader whose firmware is too old for its cards is listed and announced; its card is not.
TEST(DeviceWatcherTest, OldReaderFirmwareListsTheReaderButNotTheCard) {
    struct Case {
        const char* reader;
        Firmware firmware;
        const char* connect;
    };
    const Case cases[] = {
        {"kr41", {.kr41 = "1.05"}, kMolakr41ConnectNotification},
        {"kr42", {.kr42 = "2.11"}, kMolakr42ConnectNotification},
        {"kr43", {.kr43 = "2.15"}, kMolakr43ConnectNotification},
        {"kw500", {.kw500 = "2.15"}, kMolakw500ConnectNotification},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reader);
        WatcherLab w({.readers = everyReader(true, c.firmware)});
        w.lab->insertCard("c1", c.reader, 0);
        w.watcher->startWatcher();
        w.drain();
        EXPECT_EQ(w.observer.names(), QStringList{QString::fromLatin1(c.connect)});
        EXPECT_TRUE(w.watcher->getDeviceList().empty());
        EXPECT_EQ(w.watcher->getAdaptorList().size(), 1U);
        EXPECT_TRUE(w.alerts().isEmpty());
    }
}

// Two cards in one reader: one reader object, announced once per card. Either card leaving
// takes only itself; the reader going takes the rest with one post of each kind.
TEST(DeviceWatcherTest, TwoCardsInOneReaderShareOneReaderObject) {
    for (const char* reader : {"kr41", "kr42"}) {
        SCOPED_TRACE(reader);
        WatcherLab w({.readers = everyReader()});
        w.watcher->startWatcher();
        w.lab->insertCard("c1", reader, 0);
        w.lab->insertCard("c2", reader, 1);
        w.drain();
        ASSERT_EQ(w.watcher->getDeviceList().size(), 2U);
        ASSERT_EQ(w.watcher->getAdaptorList().size(), 1U);
        ASSERT_EQ(w.observer.posts.size(), 4U);
        EXPECT_EQ(w.observer.names()[0], kInsert);
        EXPECT_EQ(w.observer.names()[2], kInsert);
        const void* object = w.watcher->getAdaptorList()[0].get();
        EXPECT_EQ(w.observer.posts[1].second, object);
        EXPECT_EQ(w.observer.posts[3].second, object);
        EXPECT_EQ(w.observer.names()[1], w.observer.names()[3]);

        w.observer.posts.clear();
        w.lab->removeCard("c1");
        w.drain();
        EXPECT_EQ(w.observer.names(), QStringList{kRemove});
        EXPECT_EQ(w.watcher->getDeviceList().size(), 1U);
        EXPECT_EQ(w.watcher->getAdaptorList().size(), 1U);

        w.observer.posts.clear();
        w.lab->disconnectDevice(reader);
        w.drain();
        EXPECT_EQ(w.observer.names(), (QStringList{kRemove, kDisconnect}));
        EXPECT_TRUE(w.watcher->getDeviceList().empty());
        EXPECT_TRUE(w.watcher->getAdaptorList().empty());
    }
}

// Three cards in a reader without the card driver's client when the watch starts: one alert for
// the pass, nothing listed, nothing posted.
TEST(DeviceWatcherTest, ThreeCardsWithoutTheCardDriverGiveOneAlertAndNoListing) {
    for (const char* reader : {"kr41", "kr42"}) {
        SCOPED_TRACE(reader);
        WatcherLab w({.readers = everyReader(false)});
        w.lab->insertCard("c1", reader, 0);
        w.lab->insertCard("c2", reader, 1);
        w.lab->insertCard("c3", reader, 2);
        w.watcher->startWatcher();
        w.drain();
        EXPECT_EQ(w.alerts(), QStringList{localized("MESSAGE_ERROR_DRIVER")});
        ASSERT_EQ(w.presenter.shown.size(), 1U);
        EXPECT_EQ(w.presenter.shown[0].style, AlertStyle::Critical);
        EXPECT_TRUE(w.presenter.shown[0].buttons.isEmpty());
        EXPECT_EQ(w.presenter.shown[0].informativeText, QString());
        EXPECT_TRUE(w.watcher->getDeviceList().empty());
        EXPECT_TRUE(w.watcher->getAdaptorList().empty());
        EXPECT_TRUE(w.observer.posts.empty());
    }
}

// Where the system's own driver drives the readers (the kernel's USB storage driver on Linux),
// no bundle version is asked for: the cards are listed however old the lab's bundle is, and a
// missing system driver cautions per card as an old bundle does.
TEST(DeviceWatcherTest, TheSystemsOwnReaderDriverStandsInForTheCardDriver) {
    const char* unit = "/System/Library/Extensions/KivLogicalUnitDriverKR41.kext";
    for (const bool available : {true, false}) {
        SCOPED_TRACE(available ? "available" : "missing");
        WatcherLab w({.kr41DriverVersion = "4.9.0", .readers = everyReader()});
        w.lab->machine().setSystemDriver(unit, platform::SystemDriver{"usb-storage", available});
        w.lab->insertCard("c1", "kr41", 0);
        ASSERT_TRUE(w.watcher->startMOLAKR41());
        ASSERT_TRUE(w.watcher->startKivKR41());
        w.watcher->startMOLAKR42();
        w.watcher->startKivKR42();
        w.lab->insertCard("c2", "kr42", 0);
        w.drain();
        EXPECT_EQ(w.watcher->getDeviceList().size(), available ? 2U : 0U);
        const QStringList cautions = {localized("MESSAGE_CAUTION_UPDATE"), localized("MESSAGE_CAUTION_UPDATE")};
        EXPECT_EQ(w.alerts(), available ? QStringList() : cautions);
    }
}

// A card driver too old for the cards: a caution per card, the cards not listed, their reader
// listed and announced per card. The alerts wait until the pass is over: by the first one,
// every post of the pass has been made.
TEST(DeviceWatcherTest, OldCardDriverCautionsPerCardAfterThePass) {
    WatcherLab w({.kr41DriverVersion = "4.9.0", .readers = everyReader()});
    w.lab->insertCard("c1", "kr41", 0);
    w.lab->insertCard("c2", "kr41", 1);
    std::vector<std::size_t> postsAtAlert;
    struct Watching final : AlertPresenter {
        std::function<void()> onAlert;
        int runModal(const AlertContent&) override {
            onAlert();
            return kAlertFirstButtonReturn;
        }
    } watching;
    watching.onAlert = [&] {
        postsAtAlert.push_back(w.observer.posts.size());
        w.presenter.runModal({});
    };
    ScopedAlertPresenter scope(watching);
    ASSERT_TRUE(w.watcher->startMOLAKR41());
    ASSERT_TRUE(w.watcher->startKivKR41());
    w.drain();
    EXPECT_EQ(postsAtAlert, (std::vector<std::size_t>{2, 2}));
    EXPECT_EQ(w.observer.names(), (QStringList{kConnect41, kConnect41}));
    EXPECT_TRUE(w.watcher->getDeviceList().empty());
    EXPECT_EQ(w.watcher->getAdaptorList().size(), 1U);

    // The same for the later models' cards.
    postsAtAlert.clear();
    w.observer.posts.clear();
    w.watcher->startMOLAKR42();
    w.watcher->startKivKR42();
    w.lab->insertCard("c3", "kr42", 0);
    w.drain();
    w.lab->insertCard("c4", "kr42", 1);
    w.drain();
    EXPECT_EQ(postsAtAlert, (std::vector<std::size_t>{1, 2}));
    EXPECT_EQ(w.watcher->getDeviceList().size(), 0U);
}

// The PCIe card controller only raises its caution (critical, no buttons), naming its slot, and
// once while the program runs: the watcher started again meets it again and says nothing.
TEST(DeviceWatcherTest, PcieControllerRaisesItsCautionOnceNamingItsSlot) {
    // The shipped texts, so that the slot's text is the one users read.
    Resources::setDirectory(QStringLiteral(ORLUNE_SOURCE_DIR "/resources"));
    struct Restore {
        ~Restore() { Resources::setDirectory(QString()); }
    } restore;
    WatcherLab w({.pciController = true, .readers = everyReader()});
    ASSERT_TRUE(w.watcher->startWatcher());
    w.drain();
    ASSERT_EQ(w.presenter.shown.size(), 1U);
    std::vector<platform::DeviceEntry> controllers;
    ASSERT_EQ(w.tree().matching(platform::EntryMatch::byName("com_tavo_pci_WqController"), controllers), platform::kReturnSuccess);
    ASSERT_EQ(controllers.size(), 1U);
    std::string path;
    ASSERT_EQ(w.tree().path(controllers[0], path), platform::kReturnSuccess);
    const QString slot = localized("MESSAGE_CAUTION_KIV_UPDATE_SLOT")
                             .replace(QStringLiteral("%1"), QString::fromStdString(w.tree().location(controllers[0])))
                             .replace(QStringLiteral("%2"), QString::fromStdString(path));
    EXPECT_EQ(w.presenter.shown[0], (AlertContent{AlertStyle::Critical, localized("MESSAGE_CAUTION_KIV_UPDATE_SHOW"), slot, {}, {}}))
        << w.presenter.shown[0].informativeText.toStdString() << " / " << slot.toStdString();
    EXPECT_TRUE(slot.contains(QString::fromStdString(path)));
    EXPECT_FALSE(w.tree().location(controllers[0]).empty());
    EXPECT_TRUE(w.observer.posts.empty());
    EXPECT_TRUE(w.watcher->getDeviceList().empty());

    w.watcher->stopWatcher();
    ASSERT_TRUE(w.watcher->startWatcher());
    w.drain();
    EXPECT_EQ(w.presenter.shown.size(), 1U);
}

// Only the terminated message removes: a property change on a listed card's medium is ignored
// and leaves its registration in place.
TEST(DeviceWatcherTest, MessagesOtherThanTerminatedAreIgnored) {
    WatcherLab w({.readers = everyReader()});
    w.lab->insertCard("c1", "kr41", 0);
    w.watcher->startWatcher();
    w.drain();
    w.observer.posts.clear();
    const auto media = w.watcher->getDeviceList().at(0)->GetMedia();
    w.tree().setProperty(media, "Test Property", 1);
    w.tree().setProperty(w.watcher->getAdaptorList().at(0)->GetService(), "Test Property", 2);
    w.drain();
    EXPECT_TRUE(w.observer.posts.empty());
    EXPECT_EQ(w.watcher->getDeviceList().size(), 1U);
    EXPECT_EQ(w.watcher->getAdaptorList().size(), 1U);

    w.lab->removeCard("c1");
    w.drain();
    EXPECT_EQ(w.observer.names(), QStringList{kRemove});
}

// A dispatcher that passes posts on to another, except that it holds those made on other
// threads than its maker's (the watcher's workers) while hold is set, until release().
class HoldingDispatcher final : public platform::Dispatcher {
public:
    explicit HoldingDispatcher(platform::Dispatcher& next) : m_next(next) {}
    void post(std::function<void()> fn) override {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (hold && std::this_thread::get_id() != m_maker) {
                m_held.push_back(std::move(fn));
                return;
            }
        }
        m_next.post(std::move(fn));
    }
    std::size_t held() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_held.size();
    }
    void release() {
        std::vector<std::function<void()>> held;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            hold = false;
            held.swap(m_held);
        }
        for (auto& fn : held) m_next.post(std::move(fn));
    }
    bool hold = false;  // set before the watcher's workers run

private:
    platform::Dispatcher& m_next;
    const std::thread::id m_maker = std::this_thread::get_id();
    mutable std::mutex m_mutex;
    std::vector<std::function<void()>> m_held;
};

// A reader unplugged while its card is being made on the watcher's worker, or once the card is
// made but before the main loop has listed it: its card's and its own termination can no longer
// be subscribed to, so neither is listed nor announced (announced, they could never be removed).
// Unplugged once listed, both are announced and then removed, in that order.
TEST(DeviceWatcherTest, DeviceGoneWhileBeingMadeIsNeitherListedNorAnnounced) {
    enum class When { WhileMade, MadeNotListed, Listed };
    const struct {
        const char* what;
        When when;
        QStringList posts;
    } cases[] = {
        {"while made", When::WhileMade, {}},
        {"made, not listed", When::MadeNotListed, {}},
        {"listed", When::Listed,
         {kInsert, QString::fromLatin1(kMolakr42ConnectNotification), kRemove, kDisconnect}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WatcherLab w({.readers = everyReader()});
        DeviceClasses classes = DeviceClasses::standard();
        auto create = classes.kr42.createReader;
        classes.kr42.createReader = [&, create](const platform::DeviceEntry& service) {
            auto reader = create(service);
            if (c.when == When::WhileMade) w.lab->disconnectDevice("kr42");
            return reader;
        };
        HoldingDispatcher holding(w.dispatcher);
        w.watcher = std::make_unique<DeviceWatcher>(w.tree(), holding, classes, w.center);
        ASSERT_TRUE(w.watcher->startWatcher());
        w.drain();
        holding.hold = c.when == When::MadeNotListed;
        w.lab->insertCard("c1", "kr42", 0);
        if (c.when == When::MadeNotListed) {
            // The first match goes to the worker; what it made is held, unlisted.
            w.dispatcher.drain();
            const auto bound = std::chrono::steady_clock::now() + std::chrono::minutes(1);
            while (holding.held() == 0 && std::chrono::steady_clock::now() < bound)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ASSERT_EQ(holding.held(), 1U);
            w.lab->disconnectDevice("kr42");
            holding.release();
        }
        w.drain();
        if (c.when == When::Listed) {
            EXPECT_EQ(w.watcher->getDeviceList().size(), 1U);
            w.lab->disconnectDevice("kr42");
            w.drain();
        }
        EXPECT_EQ(w.observer.names(), c.posts);
        EXPECT_TRUE(w.watcher->getDeviceList().empty());
        EXPECT_TRUE(w.watcher->getAdaptorList().empty());
        EXPECT_TRUE(w.observer.volumes.empty() || c.when == When::Listed);
        EXPECT_FALSE(w.log.lines.join(QString()).contains(QStringLiteral("IOServiceAddInterestNotification")));
        w.watcher.reset();  // before the dispatcher it posts to
    }
}

// A first-match subscription the tree refuses: the start answers NO and logs; the port stays
// open, so starting it again answers NO too, until the watch is stopped.
TEST(DeviceWatcherTest, MatchingFailureKeepsThePortOpen) {
    WatcherLab w({.readers = everyReader()});
    w.lab->insertCard("c1", "kr41", 0);
    w.tree().setMatchingFault(platform::kReturnError);
    EXPECT_FALSE(w.watcher->startKivKR41());
    EXPECT_TRUE(w.watcher->isPortOpen(DeviceWatcher::kPortKivKR41));
    EXPECT_TRUE(w.log.lines.contains(QStringLiteral("IOServiceAddMatchingNotification() error = 0x000002bc\n")));
    EXPECT_FALSE(w.watcher->startKivKR41());
    EXPECT_TRUE(w.watcher->startWatcher());
    w.drain();
    EXPECT_TRUE(w.watcher->getDeviceList().empty());

    w.tree().setMatchingFault(0);
    EXPECT_FALSE(w.watcher->startKivKR41());
    w.watcher->stopWatcher();
    w.watcher->startWatcher();
    w.drain();
    EXPECT_EQ(w.watcher->getDeviceList().size(), 1U);
    EXPECT_EQ(w.observer.names(), (QStringList{kInsert, kConnect41}));
}

// Names are matched by prefix: an entry whose name only begins with a card medium's name is
// taken as that card (intended: the maker's devices may add to their names). The card ports
// subscribe to exact names, so such an entry reaches the pass through the class ports: as a
// whole fixed medium (storage) or as a driver-extension device.
TEST(DeviceWatcherTest, PrefixMatchingTakesLongerNamesAsTheCardTheyBeginWith) {
    struct Case {
        const char* what;
        bool (DeviceWatcher::*start)();
        std::vector<std::string> classChain;
    };
    const Case cases[] = {
        {"storage port", &DeviceWatcher::startStorage, {"IOMedia"}},
        {"driver-extension port", &DeviceWatcher::startKivExpressDK, {"IOUserBlockStorageDevice"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WatcherLab w({.readers = everyReader()});
        w.lab->insertCard("c1", "kr42", 0);
        const auto media = w.entry("Tavo MOLA-KR42 Media");
        ASSERT_TRUE(media);
        platform::EntrySpec longer;
        longer.name = "Tavo MOLA-KR42 MediaX";
        longer.classChain = c.classChain;
        longer.properties = {{"BSD Name", *w.tree().property(media, "BSD Name")},
                             {"Whole", true},
                             {"Removable", false},
                             {"Ejectable", false},
                             {"Writable", true}};
        const auto entry = w.tree().attach(w.tree().parent(media), longer);

        DeviceClasses classes = DeviceClasses::standard();
        std::vector<platform::DeviceEntry> made;
        auto create = classes.kr42.createCard;
        classes.kr42.createCard = [&made, create](const platform::DeviceEntry& e) {
            made.push_back(e);
            return create(e);
        };
        w.watcher = std::make_unique<DeviceWatcher>(w.tree(), w.dispatcher, classes, w.center);
        // The card ports see the medium named exactly, not the longer name.
        ASSERT_TRUE(w.watcher->startKivKR42());
        ASSERT_TRUE(w.watcher->startMOLAKR42());
        w.drain();
        EXPECT_EQ(made, std::vector<platform::DeviceEntry>{media});
        w.observer.posts.clear();

        ASSERT_TRUE((w.watcher.get()->*c.start)());
        w.drain();
        EXPECT_EQ(made, (std::vector<platform::DeviceEntry>{media, entry}));
        ASSERT_EQ(w.watcher->getDeviceList().size(), 2U);
        EXPECT_EQ(w.watcher->getDeviceList()[1]->GetMedia(), entry);
        EXPECT_EQ(w.watcher->getAdaptorList().size(), 1U);
        EXPECT_EQ(w.observer.names(), (QStringList{kInsert, QString::fromLatin1(kMolakr42ConnectNotification)}));
    }
}

// Stopping empties the lists without a post and stops the watch; starting again reports what is
// there again.
TEST(DeviceWatcherTest, StopEmptiesSilentlyAndRestartReportsAgain) {
    WatcherLab w({.readers = everyReader()});
    seatEveryCard(w);
    w.watcher->startWatcher();
    w.drain();
    const QStringList first = w.observer.names();
    ASSERT_EQ(first.size(), 9);
    w.observer.posts.clear();

    EXPECT_TRUE(w.watcher->stopWatcher());
    EXPECT_TRUE(w.watcher->getDeviceList().empty());
    EXPECT_TRUE(w.watcher->getAdaptorList().empty());
    for (int port = 1; port <= DeviceWatcher::kPortCount; ++port) EXPECT_FALSE(w.watcher->isPortOpen(port));
    w.lab->removeCard("c1");
    w.lab->insertCard("c5", "kr42", 1);
    w.drain();
    EXPECT_TRUE(w.observer.posts.empty());

    w.watcher->startWatcher();
    w.drain();
    EXPECT_EQ(w.observer.names().size(), 9);  // c1 went, c5 came (to a reader listed once)
    EXPECT_EQ(w.watcher->getDeviceList().size(), 5U);
    EXPECT_EQ(w.watcher->getAdaptorList().size(), 3U);
}

// A card taken off the list by serial number leaves silently, and its termination later finds
// nothing to remove.
TEST(DeviceWatcherTest, CardRemovedBySerialLeavesSilently) {
    WatcherLab w({.readers = everyReader()});
    w.lab->insertCard("c2", "kr42", 0);
    w.watcher->startWatcher();
    w.drain();
    // The card's serial number: its identifier, then its manufacturing date.
    ASSERT_EQ(w.cardSerials().size(), 1);
    const QString serial = w.cardSerials()[0];
    EXPECT_TRUE(serial.startsWith(QStringLiteral("00:00:00:00:00:00:00:02-"))) << serial.toStdString();
    ASSERT_NE(w.watcher->getDeviceAtSerial(serial), nullptr);
    EXPECT_EQ(w.watcher->getDeviceAtSerial(QStringLiteral("none")), nullptr);
    EXPECT_TRUE(DeviceWatcher::IsExistDeviceForSerial(serial, w.watcher->getDeviceList()));
    w.observer.posts.clear();
    EXPECT_TRUE(w.watcher->removeDeviceAtSerial(serial));
    EXPECT_FALSE(w.watcher->removeDeviceAtSerial(serial));
    EXPECT_TRUE(w.watcher->getDeviceList().empty());
    w.lab->removeCard("c2");
    w.drain();
    EXPECT_TRUE(w.observer.posts.empty());
}

// A card inserted and taken out again before its first match is delivered: the entry is gone by
// the time its pass runs, so nothing is made of it (no card waits for a reader node that will
// never come, nothing is listed that could never leave the list).
TEST(DeviceWatcherTest, EntryGoneBeforeItsPassIsSkipped) {
    WatcherLab w({.readers = everyReader()});
    w.watcher->startWatcher();
    const auto slept = w.clock.slept();
    for (const char* reader : {"kr41", "kr42"}) {
        w.lab->insertCard("c1", reader, 0);
        w.lab->removeCard("c1");
    }
    w.drain();
    EXPECT_TRUE(w.watcher->getDeviceList().empty());
    EXPECT_TRUE(w.watcher->getAdaptorList().empty());
    EXPECT_TRUE(w.observer.posts.empty());
    EXPECT_EQ(w.clock.slept(), slept);
}

// A session written as the lab tool's event lines: after each, the posts it led to and how many
// cards and readers are listed.
TEST(DeviceWatcherTest, ScriptedSessionOfLabEvents) {
    struct Step {
        const char* event;
        QStringList posts;
        std::size_t cards;
        std::size_t readers;
    };
    const QString connect42 = QString::fromLatin1(kMolakr42ConnectNotification);
    const Step script[] = {
        {R"({"op": "insert", "card": "c1", "holder": "kr41", "slot": 0})", {kInsert, kConnect41}, 1, 1},
        {R"({"op": "insert", "card": "c2", "holder": "kr42", "slot": 0})", {kInsert, connect42}, 2, 2},
        {R"({"op": "insert", "card": "dk", "holder": "pcie", "slot": 0})", {kInsert}, 3, 2},
        {R"({"op": "disconnect", "device": "kr41"})", {kRemove, kDisconnect}, 2, 1},
        {R"({"op": "connect", "device": "kr41"})", {kInsert, kConnect41}, 3, 2},
        {R"({"op": "remove", "card": "c2"})", {kRemove}, 2, 2},
        {R"({"op": "disconnect", "device": "kr42"})", {kDisconnect}, 2, 1},
        {R"({"op": "remove", "card": "dk"})", {kRemove}, 1, 1},
        {R"({"op": "remove", "card": "c1"})", {kRemove}, 0, 1},
    };
    WatcherLab w({.readers = everyReader()});
    w.watcher->startWatcher();
    for (const Step& step : script) {
        SCOPED_TRACE(step.event);
        w.observer.posts.clear();
        w.lab->applyEvent(step.event);
        w.drain();
        EXPECT_EQ(w.observer.names(), step.posts);
        EXPECT_EQ(w.watcher->getDeviceList().size(), step.cards);
        EXPECT_EQ(w.watcher->getAdaptorList().size(), step.readers);
    }
    EXPECT_TRUE(w.alerts().isEmpty());
}

}  // namespace
