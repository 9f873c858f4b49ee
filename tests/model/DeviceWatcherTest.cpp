// The device watcher's card and reader side on a simulated machine: what it lists and posts,
// in order, as cards and readers come and go (the lab's hot-plug operations, in-process), and
// how it copes with missing or old drivers, old reader firmware, refused subscriptions and
// entries that vanish while they are being looked at.
#include "model/support/WatcherSupport.h"

#include "model/Strings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using watchertest::LabOptions;
using watchertest::readerJson;
using watchertest::WatcherLab;

const QString kInsert = QString::fromLatin1(kKivInsertNotification);
const QString kRemove = QString::fromLatin1(kKivRemoveNotification);
const QString kDisconnect = QString::fromLatin1(kMolaDisConnectNotification);

QString localized(const char* key) { return Strings::localized(QString::fromLatin1(key)); }

// One reader of each model, every slot empty (a KW500 has one slot per half).
std::string everyReader(bool driverBound = true, const std::string& kr41Firmware = "1.06",
                        const std::string& laterFirmware = "2.16") {
    const std::string kr42Firmware = laterFirmware == "2.16" ? "2.12" : laterFirmware;
    return readerJson("kr41", "MOLA-KR41", "KR41000001", kr41Firmware, driverBound, {"", ""}) + ", " +
           readerJson("kr42", "MOLA-KR42", "KR42000001", kr42Firmware, driverBound, {"", ""}) + ", " +
           readerJson("kr43", "MOLA-KR43", "KR43000001", laterFirmware, driverBound, {""}) + ", " +
           readerJson("kw500", "MOLA-KW500", "KW50000001", laterFirmware, driverBound, {"", ""},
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

// A reader connected with its card in: both listed; disconnected: both leave, one post each.
TEST_P(WatcherTransportTest, ReaderWithItsCardConnectedAndDisconnected) {
    const Transport& t = GetParam();
    if (*t.connect == '\0') GTEST_SKIP() << "the driver extension's slot has no reader";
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

INSTANTIATE_TEST_SUITE_P(Transports, WatcherTransportTest, testing::ValuesIn(kTransports),
                         [](const testing::TestParamInfo<Transport>& p) { return std::string(p.param.name); });

} // namespace
