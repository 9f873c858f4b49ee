// The storage format sheets' logic without widgets: a real worker thread, QtCore's event loop as
// the window, a target that does as scripted, and an inhibitor that counts.
#include "app/core/StorageFormatSheet.h"

#include "app/support/AppTestSupport.h"
#include "app/support/StorageSheetSupport.h"
#include "model/support/StorageFormatSupport.h"

#include "model/base/Strings.h"

#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

namespace {

using sheettest::CountingInhibitor;
using sheettest::EventLoopView;
using sheettest::FakeFormatTarget;
using Behaviour = FakeFormatTarget::Behaviour;
using Clock = std::chrono::steady_clock;

QString loc(const char* key) { return Strings::localized(QString::fromLatin1(key)); }

struct SheetRig {
    explicit SheetRig(StorageFormatSheet::Kind kind = StorageFormatSheet::Kind::Indicator)
        : ui(&dispatcher), sheet(kind, ui, dispatcher, inhibitor) {
        apptest::ensureApplication();
        ui.alertAnswers = {kAlertFirstButtonReturn};
        sheet.setView(&view);
    }
    apptest::ShippedResources resources;
    ModalScopeDispatcher dispatcher;
    apptest::FakeUiPort ui;
    CountingInhibitor inhibitor;
    EventLoopView view;
    StorageFormatSheet sheet;
    FakeFormatTarget target;
};

// Every result code a format can send, through the sheet (worker, queued result, message): what
// is shown, once, with the keep-awake inhibitor taken once and given back once whatever the code.
TEST(StorageFormatSheetTest, ResultCodesEndInTheirOneMessage) {
    enum class Shows { Alert, CriticalAlert, Panel };
    const struct {
        int result;
        int type;
        Shows shows;
        const char* code;         // panels
        const char* messageKey;
        const char* textKey;      // the panel's informative text, or the alert's message
        bool exFatText = false;   // "FAT32" in the text reads "exFAT"
    } cases[] = {
        {0, 0, Shows::Alert, "", "MESSAGE_COMPLETE", "MESSAGE_COMPLETE"},
        {9, 2, Shows::Panel, "2003", "MESSAGE_CANCEL", "ERROR_2003"},
        {2, 0, Shows::Panel, "6002", "MESSAGE_ERROR_FORMAT", "ERROR_6002"},
        {2, 2, Shows::Panel, "6002", "MESSAGE_ERROR_FORMAT", "ERROR_6002", true},
        {3, 0, Shows::CriticalAlert, "", "ERROR_EX_6003", "ERROR_EX_6003"},
        {4, 0, Shows::Panel, "6004", "MESSAGE_ERROR_FORMAT", "ERROR_6004"},
        {4, 2, Shows::Panel, "6004", "MESSAGE_ERROR_FORMAT", "ERROR_6004", true},
        {6, 0, Shows::Panel, "6006", "MESSAGE_ERROR_FORMAT", "ERROR_6006"},
        {8, 0, Shows::Panel, "6008", "MESSAGE_ERROR_FORMAT", "ERROR_6008"},
        {10, 1, Shows::Panel, "6010", "MESSAGE_ERROR_FORMAT", "ERROR_6010"},
        {20, 0, Shows::Panel, "6020", "MESSAGE_ERROR_FORMAT", "ERROR_6020"},
        {30, 2, Shows::Panel, "6030", "MESSAGE_ERROR_FORMAT", "ERROR_6030"},
        {40, 0, Shows::Panel, "6040", "MESSAGE_ERROR_FORMAT", "ERROR_6040"},
        {60, 0, Shows::Panel, "6060", "MESSAGE_ERROR_FORMAT", "ERROR_6060"},
        {50, 0, Shows::Panel, "6050", "MESSAGE_ERROR_FORMAT", "ERROR_6060"},
        {7, 0, Shows::Panel, "6900", "MESSAGE_ERROR_FORMAT", "ERROR_6900"},
        {-9991, 0, Shows::Panel, "6900", "MESSAGE_ERROR_FORMAT", "ERROR_6900"},
        {6900, 2, Shows::Panel, "6900", "MESSAGE_ERROR_FORMAT", "ERROR_6900"},
    };
    // The replacement is seen only where the text names FAT32.
    apptest::ShippedResources resources;
    ASSERT_TRUE(loc("ERROR_6002").contains(QStringLiteral("FAT32")));
    ASSERT_TRUE(loc("ERROR_6004").contains(QStringLiteral("FAT32")));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.result);
        SheetRig rig;
        rig.target.result = c.result;
        const int code = rig.sheet.execFormat(rig.target.target(), c.type, false);
        EXPECT_EQ(code, c.result);
        EXPECT_EQ(rig.target.lastType, static_cast<StorageFormatType>(c.type));
        ASSERT_EQ(rig.ui.shown.size(), 1U);
        const auto& shown = rig.ui.shown[0];
        QString text = loc(c.textKey);
        if (c.exFatText) text.replace(QStringLiteral("FAT32"), QStringLiteral("exFAT"));
        switch (c.shows) {
        case Shows::Alert:
        case Shows::CriticalAlert:
            EXPECT_EQ(shown.kind, apptest::FakeUiPort::Kind::Alert);
            EXPECT_EQ(shown.alert.messageText, text);
            EXPECT_EQ(shown.alert.style, c.shows == Shows::Alert ? AlertStyle::Informational : AlertStyle::Critical);
            break;
        case Shows::Panel:
            EXPECT_EQ(shown.kind, apptest::FakeUiPort::Kind::ErrorPanel);
            EXPECT_EQ(shown.code, QString::fromLatin1(c.code));
            EXPECT_EQ(shown.messageKey, QString::fromLatin1(c.messageKey));
            EXPECT_EQ(shown.alert.informativeText, text);
            break;
        }
        EXPECT_EQ(rig.inhibitor.acquires.load(), 1);
        EXPECT_EQ(rig.inhibitor.releases.load(), 1);
        EXPECT_EQ(rig.inhibitor.lastReason, QStringLiteral("ZAR performActivity"));
        EXPECT_EQ(rig.target.delegate(), nullptr);
        EXPECT_EQ(rig.view.finishes, 1);
        EXPECT_EQ(rig.dispatcher.depth(), 0);
    }
}

// A format that throws (an exception of the library's kind or any other) or that ends without a
// result ends the sheet with the unknown failure, "6900", never with a hang or a terminate.
TEST(StorageFormatSheetTest, ThrowingOrSilentTargetEndsWith6900) {
    for (const Behaviour b : {Behaviour::Throw, Behaviour::ThrowOther, Behaviour::NeverReport}) {
        SCOPED_TRACE(static_cast<int>(b));
        sheettest::Watchdog watchdog("ThrowingOrSilentTargetEndsWith6900", 60);
        SheetRig rig(StorageFormatSheet::Kind::Circle);
        rig.target.behaviour = b;
        EXPECT_EQ(rig.sheet.execFormat(rig.target.target(), 0, true), StorageFormatSheet::kUnreportedFailure);
        ASSERT_EQ(rig.ui.shown.size(), 1U);
        EXPECT_EQ(rig.ui.shown[0].kind, apptest::FakeUiPort::Kind::ErrorPanel);
        EXPECT_EQ(rig.ui.shown[0].code, QStringLiteral("6900"));
        EXPECT_EQ(rig.ui.shown[0].messageKey, QStringLiteral("MESSAGE_ERROR_FORMAT"));
        EXPECT_EQ(rig.inhibitor.acquires.load(), 1);
        EXPECT_EQ(rig.inhibitor.releases.load(), 1);
        EXPECT_EQ(rig.target.delegate(), nullptr);
        EXPECT_FALSE(rig.sheet.isRunning());
    }
}

// The bar follows the callback's percentages (through the target's NotifyProgress), shown as
// "N%"; the sheet closes within a fraction of a second of the result, its threads joined (a
// keep-awake thread that slept its 5 s would hold it).
TEST(StorageFormatSheetTest, ProgressReachesTheBarAndTheSheetEndsPromptly) {
    SheetRig rig;
    rig.target.progress = {0, 10, 25, 50, 75, 100};
    rig.sheet.setMessage(QStringLiteral("Formatting"), QStringLiteral("Format"));
    EXPECT_EQ(rig.view.message, QStringLiteral("Formatting"));
    EXPECT_EQ(rig.view.title, QStringLiteral("Format"));
    const auto start = Clock::now();
    EXPECT_EQ(rig.sheet.execFormat(rig.target.target(), 2, false), 0);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(rig.target.callbackAnswers, std::vector<bool>(6, true));
    ASSERT_FALSE(rig.view.percents.empty());
    EXPECT_EQ(rig.view.percents.back(), 100);
    EXPECT_EQ(rig.view.percentText, QStringLiteral("100%"));
    EXPECT_EQ(rig.sheet.progress(), 100);
    EXPECT_TRUE(std::is_sorted(rig.view.percents.begin(), rig.view.percents.end()));
    EXPECT_FALSE(rig.inhibitor.held.load());
    EXPECT_TRUE(rig.view.frames.empty());  // no spinner on the bar's sheet
}

// Cancel: the click returns at once although the target holds on after it, the window shows it
// is stopping, the format's callback answers false from then on, and the one outcome is the
// cancel panel, also when the format then reports success. A second click does nothing. The
// inhibitor was taken once and given back once.
TEST(StorageFormatSheetTest, CancelAnswersAtOnceAndEndsInTheCancelMessage) {
    for (const int sent : {9, 0}) {
        SCOPED_TRACE(sent);
        sheettest::Watchdog watchdog("CancelAnswersAtOnceAndEndsInTheCancelMessage", 60);
        SheetRig rig;
        rig.target.behaviour = Behaviour::UntilCancelled;
        rig.target.result = sent;
        rig.target.lingerMs = 300;
        Clock::duration clickTook{};
        rig.sheet.onShown = [&] {
            rig.target.waitForStart();
            const auto t0 = Clock::now();
            rig.sheet.clickCancel();
            clickTook = Clock::now() - t0;
            rig.sheet.clickCancel();
            EXPECT_TRUE(rig.sheet.isCancelling());
        };
        EXPECT_EQ(rig.sheet.execFormat(rig.target.target(), 0, true), StorageFormatSheet::kCancelled);
        EXPECT_LT(clickTook, std::chrono::milliseconds(100));
        EXPECT_EQ(rig.view.stopping, 1);
        ASSERT_FALSE(rig.target.callbackAnswers.empty());
        EXPECT_FALSE(rig.target.callbackAnswers.back());
        ASSERT_EQ(rig.ui.shown.size(), 1U);
        EXPECT_EQ(rig.ui.shown[0].code, QStringLiteral("2003"));
        EXPECT_EQ(rig.ui.shown[0].messageKey, QStringLiteral("MESSAGE_CANCEL"));
        EXPECT_EQ(rig.inhibitor.acquires.load(), 1);
        EXPECT_EQ(rig.inhibitor.releases.load(), 1);
        EXPECT_EQ(rig.target.formats.load(), 1);
    }
}

// A cancel that comes before the worker's format has begun still reaches the format (a format's
// start drops a cancel that came before it), so the medium is not formatted behind the cancel
// message.
TEST(StorageFormatSheetTest, CancelBeforeTheFormatBeginsStillStopsIt) {
    sheettest::Watchdog watchdog("CancelBeforeTheFormatBeginsStillStopsIt", 60);
    SheetRig rig;
    rig.target.behaviour = Behaviour::UntilCancelled;  // never ends unless its callback is cancelled
    rig.target.result = 9;
    rig.target.startDelayMs = 200;
    rig.sheet.onShown = [&] {
        EXPECT_EQ(rig.target.formats.load(), 0);
        rig.sheet.clickCancel();
    };
    EXPECT_EQ(rig.sheet.execFormat(rig.target.target(), 0, true), StorageFormatSheet::kCancelled);
    EXPECT_EQ(rig.target.formats.load(), 1);
    ASSERT_FALSE(rig.target.callbackAnswers.empty());
    EXPECT_FALSE(rig.target.callbackAnswers.back());
}

// The spinner turns through the eight frames every 100 ms; on a disk it stops as soon as the
// cancel is pressed, on a volume it turns until the sheet closes.
TEST(StorageFormatSheetTest, SpinnerTurnsAndStopsOnADisksCancelOnly) {
    for (const bool wholeDisk : {true, false}) {
        SCOPED_TRACE(wholeDisk);
        sheettest::Watchdog watchdog("SpinnerTurnsAndStopsOnADisksCancelOnly", 60);
        SheetRig rig(StorageFormatSheet::Kind::Circle);
        rig.target.behaviour = Behaviour::UntilCancelled;
        rig.target.result = 9;
        rig.target.lingerMs = 600;
        std::size_t framesAtCancel = 0;
        rig.sheet.onShown = [&] {
            QTimer::singleShot(450, [&] {
                framesAtCancel = rig.view.frames.size();
                rig.sheet.clickCancel();
            });
        };
        EXPECT_EQ(rig.sheet.execFormat(rig.target.target(wholeDisk), 1, false), StorageFormatSheet::kCancelled);
        ASSERT_GE(framesAtCancel, 3U);
        for (std::size_t i = 0; i < framesAtCancel; ++i) EXPECT_EQ(rig.view.frames[i], static_cast<int>(i % 8)) << i;
        if (wholeDisk)
            EXPECT_LE(rig.view.frames.size(), framesAtCancel + 1);
        else
            EXPECT_GE(rig.view.frames.size(), framesAtCancel + 3);  // 600 ms more of turning
        EXPECT_TRUE(rig.view.percents.empty());  // the circle shows no percentage
        EXPECT_EQ(rig.inhibitor.releases.load(), 1);
    }
}

// An inhibitor that cannot be taken is not given back, and the format runs all the same.
TEST(StorageFormatSheetTest, RefusedInhibitorIsNotReleased) {
    SheetRig rig;
    rig.inhibitor.refuse = true;
    EXPECT_EQ(rig.sheet.execFormat(rig.target.target(), 0, false), 0);
    EXPECT_EQ(rig.inhibitor.acquires.load(), 1);
    EXPECT_EQ(rig.inhibitor.releases.load(), 0);
    ASSERT_EQ(rig.ui.shown.size(), 1U);
    EXPECT_EQ(rig.ui.shown[0].alert.messageText, loc("MESSAGE_COMPLETE"));
}

// The program's command: the request's kind of sheet, its texts, the volume before the disk; a
// request without a target or with a type it does not know shows nothing.
TEST(StorageFormatSheetTest, SheetsRunTheRequestedKind) {
    apptest::ensureApplication();
    apptest::ShippedResources resources;
    ModalScopeDispatcher dispatcher;
    apptest::FakeUiPort ui(&dispatcher);
    CountingInhibitor inhibitor;
    std::vector<StorageFormatSheet::Kind> made;
    EventLoopView* lastView = nullptr;
    StorageFormatSheets sheets(ui, dispatcher, inhibitor, [&](StorageFormatSheet& sheet) {
        made.push_back(sheet.kind());
        auto view = std::make_unique<EventLoopView>();
        lastView = view.get();
        return view;
    });
    AppWindows::StorageFormatRequest request;
    EXPECT_FALSE(sheets.runStorageFormat(request));
    formattest::FormatLab lab;
    lab.addDisk("sdx", 64ull << 20);
    request.disk = lab.disk("sdx");
    auto runner = std::make_shared<formattest::RunnerDouble>();
    runner->script({1});  // the partition step fails: the format ends with 10
    request.disk->setFormatRunner(runner);
    request.formatType = 3;
    EXPECT_FALSE(sheets.runStorageFormat(request));
    EXPECT_TRUE(made.empty());
    EXPECT_TRUE(ui.shown.empty());

    QString texts;
    sheets.onSheet = [&](StorageFormatSheet& sheet) {
        texts = lastView->message + QLatin1Char('|') + lastView->title;
        EXPECT_EQ(lastView->percentText, sheet.kind() == StorageFormatSheet::Kind::Indicator ? QStringLiteral("0%") : QString());
    };
    ui.alertAnswers = {kAlertFirstButtonReturn, kAlertFirstButtonReturn};
    for (const bool spinner : {true, false}) {
        request.formatType = 2;
        request.spinner = spinner;
        runner->script({1});
        EXPECT_FALSE(sheets.runStorageFormat(request));
        EXPECT_EQ(made.back(), spinner ? StorageFormatSheet::Kind::Circle : StorageFormatSheet::Kind::Indicator);
        EXPECT_EQ(texts, loc("MESSAGE_NOW_FORMAT") + QLatin1Char('|') + loc("TITLE_FORMAT"));
        EXPECT_EQ(ui.shown.back().code, QStringLiteral("6010"));
    }
    EXPECT_EQ(made.size(), 2U);
    EXPECT_EQ(inhibitor.acquires.load(), 2);
    EXPECT_EQ(inhibitor.releases.load(), 2);
}

}  // namespace
