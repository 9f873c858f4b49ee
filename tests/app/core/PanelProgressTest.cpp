// The progress panel headless: scripted cards and readers on the panel's real worker thread,
// Qt's event loop on the main thread, the port's fake answering the outcome message.
#include "app/core/Panel_Progress.h"

#include "app/support/AppTestSupport.h"
#include "app/support/CardTabTestSupport.h"
#include "app/support/ProgressFakes.h"

#include "model/base/Resources.h"
#include "model/base/Strings.h"

#include <QElapsedTimer>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

namespace {

using namespace progresstest;
using apptest::FakeUiPort;

QString loc(const char* key) { return Strings::localized(QString::fromLatin1(key)); }

struct Rig {
    Rig() : port(&dispatcher), panel(port, dispatcher, view) {
        apptest::ensureApplication();
        port.alertAnswers = {kAlertFirstButtonReturn, kAlertFirstButtonReturn};
        // A job that never ends fails the test instead of hanging it.
        watchdog.setSingleShot(true);
        watchdog.setInterval(20000);
        QObject::connect(&watchdog, &QTimer::timeout, [this] {
            ADD_FAILURE() << "the job did not end";
            panel.cancel_Click();
        });
        panel.onShown = [this] { watchdog.start(); };
    }
    apptest::ShippedResources resources;
    ModalScopeDispatcher dispatcher;
    FakeUiPort port;
    RecordingView view;
    Panel_Progress panel;
    QTimer watchdog;
};

std::shared_ptr<ScriptedCard> card(const QString& serial, Script script = {}) {
    return std::make_shared<ScriptedCard>(serial, std::move(script));
}
std::shared_ptr<ScriptedReader> reader(const QString& serial, Script script = {}) {
    return std::make_shared<ScriptedReader>(serial, std::move(script));
}

// Clicks cancel (on the main thread, inside the panel's loop) once ready() holds.
void cancelWhen(Rig& rig, std::function<bool()> ready, qint64* clickMs = nullptr) {
    auto* poll = new QTimer(&rig.watchdog);
    poll->setInterval(1);
    QObject::connect(poll, &QTimer::timeout, [poll, ready, &rig, clickMs] {
        if (!ready()) return;
        poll->stop();
        QElapsedTimer t;
        t.start();
        rig.panel.cancel_Click();
        rig.panel.cancel_Click();  // a second click changes nothing
        if (clickMs) *clickMs = t.elapsed();
    });
    poll->start();
}

TEST(PanelProgressTest, ThreeCardsMoveTheBarByThirdsAndCompleteWithOneAlert) {
    Rig rig;
    std::vector<std::shared_ptr<ScriptedCard>> cards{card("A", {{60}}), card("B", {{60}}), card("C", {{60}})};
    rig.panel.setMessage(loc("MESSAGE_NOW_MULTI_FORMAT"), loc("TITLE_MULTI_FORMAT"));
    const auto outcome = rig.panel.startFormat(Panel_Progress::Job::FormatSeveral, 2, 1, {cards.begin(), cards.end()});
    EXPECT_EQ(outcome, Panel_Progress::Outcome::Completed);
    // Each increment moves the bar by a third of it (integer division); the ends set 33, 66, 100.
    EXPECT_EQ(rig.view.bars, (std::vector<int>{0, 20, 33, 53, 66, 86, 100}));
    EXPECT_DOUBLE_EQ(rig.view.lastValue, 1.0);
    EXPECT_EQ(rig.view.shows, 1);
    EXPECT_EQ(rig.view.hides, 1);
    EXPECT_EQ(rig.view.title, loc("TITLE_MULTI_FORMAT"));
    ASSERT_EQ(rig.port.shown.size(), 1u);
    EXPECT_EQ(rig.port.shown[0].kind, FakeUiPort::Kind::Alert);
    EXPECT_EQ(rig.port.shown[0].alert.messageText, loc("MESSAGE_COMPLETE"));
    EXPECT_TRUE(rig.port.shown[0].alert.informativeText.isEmpty());
    for (const auto& c : cards) {
        EXPECT_EQ(c->calls, 1);
        EXPECT_EQ(c->lastType, 2);
        EXPECT_EQ(c->lastOption, 1);
        EXPECT_EQ(c->delegate(), nullptr);
    }
    EXPECT_EQ(cards[2]->lastIndex, 2);
}

// Failed cards by name ("Memory" without a serial or a name); an item without an end report
// and one that throws end the job as failures; the single-card panel has its own text.
TEST(PanelProgressTest, FailuresAreListedByNameAndItemsWithoutAnEndReportFail) {
    cardtabtest::useTemporaryStore();
    cardtabtest::clearLibrary();
    cardtabtest::registerCard("B", "Bee");
    cardtabtest::registerCard("D", "Dee");
    cardtabtest::registerCard("E", "Eee");
    ASSERT_FALSE(cardtabtest::cards().save());
    {
        Rig rig;
        Script fail;
        fail.finish = false;
        Script silent;
        silent.finish.reset();
        Script throws;
        throws.throws = true;
        std::vector<std::shared_ptr<ScriptedCard>> cards{card("A"), card("B", fail), card("", fail),
                                                         card("D", silent), card("E", throws), card("F")};
        rig.panel.setMessage(QString(), QStringLiteral("any title"));
        EXPECT_EQ(rig.panel.startFormat(Panel_Progress::Job::FormatSeveral, 0, 0, {cards.begin(), cards.end()}),
                  Panel_Progress::Outcome::Failed);
        for (const auto& c : cards) EXPECT_EQ(c->calls, 1);
        ASSERT_EQ(rig.port.shown.size(), 1u);
        EXPECT_EQ(rig.port.shown[0].kind, FakeUiPort::Kind::ErrorPanel);
        EXPECT_EQ(rig.port.shown[0].code, QStringLiteral("2002"));
        EXPECT_EQ(rig.port.shown[0].messageKey, QStringLiteral("MESSAGE_ERROR_MULTI_FORMAT"));
        EXPECT_EQ(rig.port.shown[0].alert.informativeText,
                  QStringLiteral("\nBee\nMemory\nDee\nEee\n\n") + loc("ERROR_2002"));
    }
    {
        Rig rig;
        Script fail;
        fail.finish = false;
        rig.panel.setMessage(loc("MESSAGE_NOW_FORMAT"), loc("TITLE_FORMAT"));
        EXPECT_EQ(rig.panel.startFormat(Panel_Progress::Job::FormatOne, 1, 0, {card("B", fail)}),
                  Panel_Progress::Outcome::Failed);
        ASSERT_EQ(rig.port.shown.size(), 1u);
        EXPECT_EQ(rig.port.shown[0].messageKey, QStringLiteral("MESSAGE_ERROR_FORMAT"));
        EXPECT_EQ(rig.port.shown[0].alert.informativeText, loc("ERROR_2002"));
    }
    cardtabtest::clearLibrary();
}

TEST(PanelProgressTest, UpdateMessagesByModeDeriveTheLaterModelsFromTheKR42Texts) {
    apptest::ensureApplication();
    apptest::ShippedResources resources;
    struct Row {
        int mode;
        const char* cancelCode;
        const char* failCode;
        const char* model;  // the name the texts carry; null: the key's own text
        const char* cancelKey;
        const char* failKey;
    };
    const Row rows[] = {
        {0, "4001", "4002", nullptr, "ERROR_4001", "ERROR_4002"},
        {1, "4003", "4004", nullptr, "ERROR_4003", "ERROR_4004"},
        {2, "4005", "4006", "MOLA-KR43", "ERROR_4003", "ERROR_4004"},
        {3, "4007", "4008", "MOLA-KW500", "ERROR_4003", "ERROR_4004"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.mode);
        QString cancelText = loc(r.cancelKey);
        QString failText = loc(r.failKey);
        if (r.model) {
            ASSERT_TRUE(cancelText.contains(QStringLiteral("MOLA-KR42")));
            cancelText.replace(QStringLiteral("MOLA-KR42"), QLatin1String(r.model));
            failText.replace(QStringLiteral("MOLA-KR42"), QLatin1String(r.model));
        }
        const auto cancel = Panel_Progress::updateCancelMessage(r.mode);
        EXPECT_EQ(cancel.code, QLatin1String(r.cancelCode));
        EXPECT_EQ(cancel.messageKey, QStringLiteral("MESSAGE_CANCEL"));
        EXPECT_EQ(cancel.informative, cancelText);
        const auto fail = Panel_Progress::updateFailureMessage(r.mode, {QStringLiteral("R1"), QStringLiteral("R2")});
        EXPECT_EQ(fail.code, QLatin1String(r.failCode));
        EXPECT_EQ(fail.messageKey, QStringLiteral("MESSAGE_ERROR_UPDATE"));
        EXPECT_EQ(fail.informative, QStringLiteral("\nR1\nR2\n\n") + failText);
        if (r.model) {
            EXPECT_FALSE(fail.informative.contains(QStringLiteral("MOLA-KR42")));
        }
    }
    // A mode outside 0..3: empty code and text.
    EXPECT_TRUE(Panel_Progress::updateCancelMessage(4).code.isEmpty());
    EXPECT_TRUE(Panel_Progress::updateCancelMessage(-1).informative.isEmpty());
    EXPECT_TRUE(Panel_Progress::updateFailureMessage(7, {}).code.isEmpty());
}

// Without its image every reader fails with the mode's code, untouched; with it, each gets the
// image and the completion names the reader to reconnect.
TEST(PanelProgressTest, MissingImageFailsEveryReaderAndAPresentOneIsHandedToEach) {
    for (int mode = 0; mode < 4; ++mode) {
        SCOPED_TRACE(mode);
        Rig rig;
        int loads = 0;
        rig.panel.setImageLoader([&loads](int) {
            ++loads;
            return std::optional<QByteArray>();
        });
        std::vector<std::shared_ptr<ScriptedReader>> readers{reader("R1"), reader("R2")};
        EXPECT_EQ(rig.panel.startFWUpdate({readers.begin(), readers.end()}, mode), Panel_Progress::Outcome::Failed);
        EXPECT_EQ(loads, 1);
        for (const auto& r : readers) EXPECT_EQ(r->calls, 0);
        ASSERT_EQ(rig.port.shown.size(), 1u);
        // The image is said to be missing, with where it goes; not advice about the readers.
        const auto failure = Panel_Progress::updateFailureMessage(mode, {QStringLiteral("R1"), QStringLiteral("R2")});
        EXPECT_EQ(rig.port.shown[0].code, failure.code);
        EXPECT_EQ(rig.port.shown[0].messageKey, QStringLiteral("MESSAGE_ERROR_UPDATE_IMAGE"));
        const QString informative = rig.port.shown[0].alert.informativeText;
        EXPECT_TRUE(informative.contains(Panel_Progress::firmwareImagePath(mode))) << informative.toStdString();
        EXPECT_TRUE(informative.endsWith(QStringLiteral("\nR1\nR2"))) << informative.toStdString();
        EXPECT_NE(informative, failure.informative);
        EXPECT_EQ(rig.view.bars.back(), 100);
    }
    // The shipped loader: nothing for a mode outside 0..3 or a folder without the images.
    EXPECT_FALSE(Panel_Progress::loadFirmwareImage(4).has_value());
    EXPECT_TRUE(Panel_Progress::firmwareImagePath(4).isEmpty());
    EXPECT_EQ(Panel_Progress::firmwareImagePath(kFirmwareKR42), Resources::directory() + QStringLiteral("/FW_KR42_V212.ROM"));
    {
        Rig rig;
        const QByteArray image(32768, '\x5a');
        rig.panel.setImageLoader([&](int mode) { return mode == 1 ? std::optional<QByteArray>(image) : std::nullopt; });
        Script failing;
        failing.finish = false;
        std::vector<std::shared_ptr<ScriptedReader>> readers{reader("R1"), reader("R2")};
        EXPECT_EQ(rig.panel.startFWUpdate({readers.begin(), readers.end()}, 1), Panel_Progress::Outcome::Completed);
        for (const auto& r : readers) EXPECT_EQ(r->image(), image);
        ASSERT_EQ(rig.port.shown.size(), 1u);
        EXPECT_EQ(rig.port.shown[0].alert.messageText, loc("MESSAGE_COMPLETE") + loc("MESSAGE_REMOVE_MEMORY_MOLA_KR42"));
    }
    {
        // A reader that fails, one without an end report: both listed by serial.
        Rig rig;
        rig.panel.setImageLoader([](int) { return std::optional<QByteArray>(QByteArray(16, 'x')); });
        Script failing;
        failing.finish = false;
        Script silent;
        silent.finish.reset();
        std::vector<std::shared_ptr<ScriptedReader>> readers{reader("R1", failing), reader("R2"), reader("R3", silent)};
        EXPECT_EQ(rig.panel.startFWUpdate({readers.begin(), readers.end()}, 2), Panel_Progress::Outcome::Failed);
        ASSERT_EQ(rig.port.shown.size(), 1u);
        EXPECT_EQ(rig.port.shown[0].code, QStringLiteral("4006"));
        EXPECT_TRUE(rig.port.shown[0].alert.informativeText.startsWith(QStringLiteral("\nR1\nR3\n\n")));
    }
}

// Cancel: the click returns at once while the device takes its time to let go, the panel shows
// it is stopping, the next item never starts, the late end report is ignored and the cancel
// message shows once.
TEST(PanelProgressTest, CancelRunsOffTheMainThreadAndShowsOneMessage) {
    struct Row {
        bool update;
        int mode;
        const char* code;
    };
    for (const Row& row : {Row{false, 0, "2003"}, Row{true, 1, "4003"}, Row{true, 3, "4007"}}) {
        SCOPED_TRACE(row.code);
        Rig rig;
        Script hold;
        hold.holdUntilCancelled = true;
        hold.lingerMs = 300;
        qint64 clickMs = -1;
        QElapsedTimer sinceClick;
        Panel_Progress::Outcome outcome;
        if (row.update) {
            rig.panel.setImageLoader([](int) { return std::optional<QByteArray>(QByteArray(4, 'x')); });
            std::vector<std::shared_ptr<ScriptedReader>> readers{reader("R1", hold), reader("R2")};
            cancelWhen(rig, [&] { return readers[0]->holding.load() && (sinceClick.start(), true); }, &clickMs);
            outcome = rig.panel.startFWUpdate({readers.begin(), readers.end()}, row.mode);
            EXPECT_TRUE(readers[0]->IsCanceled());
            EXPECT_EQ(readers[1]->calls, 0);
        } else {
            std::vector<std::shared_ptr<ScriptedCard>> cards{card("A", hold), card("B")};
            cancelWhen(rig, [&] { return cards[0]->holding.load() && (sinceClick.start(), true); }, &clickMs);
            outcome = rig.panel.startFormat(Panel_Progress::Job::FormatSeveral, 1, 1, {cards.begin(), cards.end()});
            EXPECT_TRUE(cards[0]->IsCanceled());
            EXPECT_EQ(cards[1]->calls, 0);
        }
        EXPECT_EQ(outcome, Panel_Progress::Outcome::Cancelled);
        EXPECT_GE(clickMs, 0);
        EXPECT_LT(clickMs, 100);                 // the click never waits for the device
        EXPECT_GE(sinceClick.elapsed(), 250);    // the message waited for the device to let go
        EXPECT_EQ(rig.view.stopping, 1);
        ASSERT_EQ(rig.port.shown.size(), 1u);
        EXPECT_EQ(rig.port.shown[0].kind, FakeUiPort::Kind::ErrorPanel);
        EXPECT_EQ(rig.port.shown[0].code, QLatin1String(row.code));
        EXPECT_EQ(rig.port.shown[0].messageKey, QStringLiteral("MESSAGE_CANCEL"));
    }
}

// A cancel that lands after the panel made a card (or reader) the running item but before the
// item's operation took its lock is dropped by the operation's start; the panel asks again until
// the item's call returns, so the operation that follows sees the cancel and stops: never a card
// formatted (or a reader flashed) to the end under "cancelled".
TEST(PanelProgressTest, ACancelBeforeTheItemTakesItsLockIsRepeatedUntilTheCallReturns) {
    for (const bool update : {false, true}) {
        SCOPED_TRACE(update ? "firmware update" : "format");
        Rig rig;
        Script late;
        late.cancelBeforeLock = true;
        late.holdUntilCancelled = true;
        late.holdLimitMs = 2000;  // no cancel reaching the operation by then: it runs to its end
        Panel_Progress::Outcome outcome;
        if (update) {
            rig.panel.setImageLoader([](int) { return std::optional<QByteArray>(QByteArray(4, 'x')); });
            std::vector<std::shared_ptr<ScriptedReader>> readers{reader("R1", late), reader("R2")};
            cancelWhen(rig, [&] { return readers[0]->entered.load(); });
            outcome = rig.panel.startFWUpdate({readers.begin(), readers.end()}, kFirmwareKR42);
            EXPECT_FALSE(readers[0]->ranToEnd);
            EXPECT_EQ(readers[1]->calls, 0);
        } else {
            std::vector<std::shared_ptr<ScriptedCard>> cards{card("A", late), card("B")};
            cancelWhen(rig, [&] { return cards[0]->entered.load(); });
            outcome = rig.panel.startFormat(Panel_Progress::Job::FormatSeveral, 1, 1, {cards.begin(), cards.end()});
            EXPECT_FALSE(cards[0]->ranToEnd);
            EXPECT_EQ(cards[1]->calls, 0);
        }
        EXPECT_EQ(outcome, Panel_Progress::Outcome::Cancelled);
        ASSERT_EQ(rig.port.shown.size(), 1u);
        EXPECT_EQ(rig.port.shown[0].messageKey, QStringLiteral("MESSAGE_CANCEL"));
    }
}

// The application quits while a card is formatted: the panel's loop ends from outside; the
// format is cancelled and waited for, and the user is told it was cancelled, never completed.
TEST(PanelProgressTest, ApplicationQuitDuringAFormatCancelsItAndReportsTheCancel) {
    Rig rig;
    Script hold;
    hold.holdUntilCancelled = true;
    std::vector<std::shared_ptr<ScriptedCard>> cards{card("A", hold), card("B")};
    auto* poll = new QTimer(&rig.watchdog);
    poll->setInterval(1);
    QObject::connect(poll, &QTimer::timeout, [poll, &cards] {
        if (!cards[0]->holding) return;
        poll->stop();
        QCoreApplication::exit(0);  // the tray's Exit
    });
    poll->start();
    EXPECT_EQ(rig.panel.startFormat(Panel_Progress::Job::FormatSeveral, 1, 1, {cards.begin(), cards.end()}),
              Panel_Progress::Outcome::Cancelled);
    EXPECT_TRUE(cards[0]->IsCanceled());
    EXPECT_EQ(cards[1]->calls, 0);
    EXPECT_EQ(rig.view.stopping, 1);
    ASSERT_EQ(rig.port.shown.size(), 1u);
    EXPECT_EQ(rig.port.shown[0].code, QStringLiteral("2003"));
    // The quit holds for every loop that starts until the application's own loop has run: let it
    // run once, so that the tests after this one have working loops again.
    QTimer::singleShot(0, [] { QCoreApplication::exit(0); });
    QCoreApplication::exec();
    QEventLoop check;
    bool ran = false;
    QTimer::singleShot(0, [&] {
        ran = true;
        check.quit();
    });
    check.exec();
    EXPECT_TRUE(ran);
}

} // namespace
