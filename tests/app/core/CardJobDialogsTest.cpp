// The multi-card format dialog's and the firmware-update dialog's logic headless: the rows they
// build, the refusals that keep the dialog as it was, and the jobs they hand to the panel.
#include "app/core/KR41FirmwareUpdate.h"
#include "app/core/MultiFormat.h"
#include "app/core/Panel_Progress.h"

#include "app/support/AppTestSupport.h"
#include "app/support/CardTabTestSupport.h"
#include "app/support/ProgressFakes.h"

#include "model/base/Strings.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <vector>

namespace {

using apptest::FakeUiPort;
using progresstest::ScriptedCard;
using progresstest::ScriptedReader;

QString loc(const char* key) { return Strings::localized(QString::fromLatin1(key)); }

std::shared_ptr<ScriptedCard> card(const QString& serial, const QString& ownSeries = QString()) {
    auto c = std::make_shared<ScriptedCard>(serial, progresstest::Script{});
    c->setSeries(ownSeries);
    c->setFreeSize(31900000000ULL);
    return c;
}

struct MultiRig {
    MultiRig() : dialog(port, [this](const QString& fs) {
        checks << fs;
        return checkAnswer;
    }) {
        apptest::ensureApplication();
        cardtabtest::useTemporaryStore();
        cardtabtest::clearLibrary();
    }
    ~MultiRig() { cardtabtest::clearLibrary(); }
    apptest::ShippedResources resources;
    FakeUiPort port;
    QStringList checks;
    bool checkAnswer = true;
    MultiFormat dialog;
};

TEST(MultiFormatTest, RowsForEveryCardWithTheLifeTextBySeries) {
    MultiRig rig;
    struct Row {
        const char* serial;
        const char* series;  // registered series; null: no record
        const char* life;    // the record's NewRewritingLife; null: none
        const char* shown;
    };
    const Row rows[] = {
        {"U", nullptr, nullptr, "-"},         {"K1", "Kiv-1", "Good", "Good"},     {"KPP", "Kiv PRO+", "Warn", "Warn"},
        {"KPX", "Kiv PRO X", "Good", "Good"}, {"DM", "DERAVO Media", "Poor", "Poor"}, {"DN", "DERAVO Media", nullptr, "-"},
        {"KP", "Kiv PRO", "Good", "-"},       {"KAR", "Kiv AR", "Good", "-"},
    };
    std::vector<std::shared_ptr<WqMedia>> cards;
    for (const Row& r : rows) {
        cards.push_back(card(QLatin1String(r.serial)));
        if (!r.series) continue;
        auto record = cardtabtest::registerCard(QLatin1String(r.serial), QStringLiteral("N-") + QLatin1String(r.serial),
                                                QLatin1String(r.series));
        record->setText("ModelName", "KIV-S64");
        record->setText("Comment", "note");
        if (r.life) record->setText("NewRewritingLife", r.life);
    }
    cards.insert(cards.begin() + 1, nullptr);  // skipped
    ASSERT_FALSE(cardtabtest::cards().save());
    rig.dialog.setDeviceList(cards);
    ASSERT_EQ(rig.dialog.rows().size(), static_cast<qsizetype>(std::size(rows)));
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const MultiFormatRow& row = rig.dialog.rows()[static_cast<qsizetype>(i)];
        SCOPED_TRACE(rows[i].serial);
        EXPECT_FALSE(row.check);
        EXPECT_EQ(row.card->serialNumber(), QLatin1String(rows[i].serial));
        EXPECT_EQ(row.rewritingLife, QLatin1String(rows[i].shown));
        EXPECT_EQ(row.capacity, QStringLiteral("31.9 GB"));
        if (!rows[i].series) {
            for (const QString& t : {row.mediaName, row.series, row.modelName, row.lastMediaInfo, row.registeredDate,
                                     row.comment})
                EXPECT_TRUE(t.isEmpty()) << t.toStdString();
        } else {
            EXPECT_EQ(row.mediaName, QStringLiteral("N-") + QLatin1String(rows[i].serial));
            EXPECT_EQ(row.series, QLatin1String(rows[i].series));
            EXPECT_EQ(row.comment, QStringLiteral("note"));
            EXPECT_FALSE(row.registeredDate.isEmpty());
            EXPECT_TRUE(row.lastMediaInfo.isEmpty());
        }
    }
    // A new list replaces the rows and their ticks.
    rig.dialog.setChecked(0, true);
    rig.dialog.setDeviceList({cards[0]});
    ASSERT_EQ(rig.dialog.rows().size(), 1);
    EXPECT_FALSE(rig.dialog.rows()[0].check);
}

TEST(MultiFormatTest, FileSystemAndQuickGiveTypeAndMode) {
    struct Row {
        const char* fs;
        bool quick;
        int type, mode;
    };
    for (const Row& r : {Row{"UDF", true, 2, 1}, Row{"exFAT", false, 1, 0}, Row{"FAT32", true, 0, 1},
                         Row{"", false, 0, 0}, Row{"udf", false, 0, 0}})
        EXPECT_EQ(MultiFormat::typeAndMode(QLatin1String(r.fs), r.quick), std::make_pair(r.type, r.mode)) << r.fs;
}

// Every refusal keeps the ticks and choices; the DERAVO rule holds for a registered DERAVO card
// and for an unregistered card whose own series is DERAVO; a confirmed OK hands the ticked cards
// in the rows' order.
TEST(MultiFormatTest, RefusalsKeepTheDialogAndOkHandsTheTickedCardsInOrder) {
    MultiRig rig;
    cardtabtest::registerCard("D", "Dee", "DERAVO Media");
    std::vector<std::shared_ptr<WqMedia>> cards{card("A"), card("D"), card("U", "DERAVO Media"), card("B")};
    rig.dialog.setDeviceList(cards);
    const auto ticks = [&] {
        std::vector<bool> t;
        for (const auto& row : rig.dialog.rows()) t.push_back(row.check);
        return t;
    };

    // Nothing ticked: "2004".
    rig.port.alertAnswers = {kAlertFirstButtonReturn};
    EXPECT_FALSE(rig.dialog.okButtonClicked());
    ASSERT_EQ(rig.port.shown.size(), 1u);
    EXPECT_EQ(rig.port.shown[0].code, QStringLiteral("2004"));
    EXPECT_EQ(rig.port.shown[0].messageKey, QStringLiteral("MESSAGE_ERROR_NO_SELECT"));

    // DERAVO cards with another file system than exFAT: refused, registered or not.
    for (int row : {1, 2}) {
        SCOPED_TRACE(row);
        rig.port.shown.clear();
        rig.dialog.setChecked(0, true);
        rig.dialog.setChecked(row, true);
        rig.dialog.setFileSystem(QStringLiteral("UDF"));
        rig.port.alertAnswers = {kAlertFirstButtonReturn};
        EXPECT_FALSE(rig.dialog.okButtonClicked());
        ASSERT_EQ(rig.port.shown.size(), 1u);
        EXPECT_EQ(rig.port.shown[0].alert.messageText, loc("MESSAGE_ERROR_DERAVO_NOT_EXFAT"));
        EXPECT_TRUE(rig.checks.isEmpty());
        rig.dialog.setChecked(row, false);
    }

    // The precondition refuses: its own alert only (none here), nothing confirmed.
    rig.port.shown.clear();
    rig.dialog.setChecked(3, true);
    rig.checkAnswer = false;
    EXPECT_FALSE(rig.dialog.okButtonClicked());
    EXPECT_EQ(rig.checks, QStringList{QStringLiteral("UDF")});
    EXPECT_TRUE(rig.port.shown.empty());

    // Return in the confirmation cancels.
    rig.checkAnswer = true;
    rig.dialog.setQuick(true);
    rig.port.alertAnswers = {apptest::kPressReturn};
    EXPECT_FALSE(rig.dialog.okButtonClicked());
    ASSERT_EQ(rig.port.shown.size(), 1u);
    const UiAlert& confirm = rig.port.shown[0].alert;
    EXPECT_EQ(confirm.style, AlertStyle::Critical);
    // The question, then the ticked cards it erases, one line each in row order.
    const QString question = loc("MESSAGE_SELECT_MEDIA_QUICK").replace(QStringLiteral("%@"), QStringLiteral("UDF")) +
                             QLatin1Char('\n') + loc("MESSAGE_QUESTION_FORMAT") + QStringLiteral("\n\n") +
                             loc("MESSAGE_FORMAT_TARGET_CARDS");
    ASSERT_TRUE(confirm.messageText.startsWith(question)) << confirm.messageText.toStdString();
    const QStringList listed = confirm.messageText.mid(question.size()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_EQ(listed.size(), 2);
    EXPECT_TRUE(listed[0].contains(cards[0]->serialNumber())) << listed[0].toStdString();
    EXPECT_TRUE(listed[1].contains(cards[3]->serialNumber())) << listed[1].toStdString();
    EXPECT_EQ(confirm.informativeText, loc("MESSAGE_CAUTION_USE"));
    EXPECT_EQ(ticks(), (std::vector<bool>{true, false, false, true}));

    // Confirmed: the ticked cards in row order, the choice's type and mode.
    rig.port.alertAnswers = {kAlertFirstButtonReturn};
    const auto job = rig.dialog.okButtonClicked();
    ASSERT_TRUE(job);
    EXPECT_EQ(job->type, 2);
    EXPECT_EQ(job->mode, 1);
    ASSERT_EQ(job->cards.size(), 2u);
    EXPECT_EQ(job->cards[0], cards[0]);
    EXPECT_EQ(job->cards[1], cards[3]);

    // DERAVO cards with exFAT pass the rule.
    rig.dialog.setChecked(2, true);
    rig.dialog.setFileSystem(QStringLiteral("exFAT"));
    rig.dialog.setQuick(false);
    rig.port.alertAnswers = {kAlertFirstButtonReturn};
    const auto deravo = rig.dialog.okButtonClicked();
    ASSERT_TRUE(deravo);
    EXPECT_EQ(deravo->type, 1);
    EXPECT_EQ(deravo->mode, 0);
    EXPECT_EQ(deravo->cards.size(), 3u);
}

// ---- Firmware update ----

// Readers of the four kinds with the facts the test sets.
class FakeFacts final : public FirmwareReaderFacts {
public:
    struct Info {
        int mode = -1;
        bool old = false;
        std::uint64_t service = 0, pair = 0;
        QString pairText;
        bool media = true;
    };
    std::map<const WqAdaptor*, Info> info;
    mutable std::vector<std::shared_ptr<WqAdaptor>> made;  // readers made for a missing half
    bool canMake = true;

    int exactMode(const WqAdaptor& r) const override { return at(r).mode; }
    bool needsUpdate(const WqAdaptor& r, int) const override { return at(r).old; }
    std::uint64_t serviceId(const WqAdaptor& r) const override { return at(r).service; }
    std::uint64_t pairServiceId(const WqAdaptor& r) const override { return at(r).pair; }
    QString pairText(const WqAdaptor& r) const override { return at(r).pairText; }
    bool mediaCheck(const WqAdaptor& r) const override { return at(r).media; }
    std::shared_ptr<WqAdaptor> makePair(const WqAdaptor& r) const override {
        if (!canMake) return nullptr;
        made.push_back(std::make_shared<ScriptedReader>(QStringLiteral("made-") + r.serialNumber(), progresstest::Script{}));
        return made.back();
    }

private:
    const Info& at(const WqAdaptor& r) const {
        static const Info none;
        const auto it = info.find(&r);
        return it == info.end() ? none : it->second;
    }
};

struct FirmwareRig {
    FirmwareRig() : facts(std::make_shared<FakeFacts>()), dialog(port, facts) { apptest::ensureApplication(); }
    std::shared_ptr<WqAdaptor> add(const QString& serial, FakeFacts::Info i) {
        auto r = std::make_shared<ScriptedReader>(serial, progresstest::Script{});
        facts->info[r.get()] = i;
        list.push_back(r);
        return r;
    }
    apptest::ShippedResources resources;
    FakeUiPort port;
    std::shared_ptr<FakeFacts> facts;
    KR41FirmwareUpdate dialog;
    std::vector<std::shared_ptr<WqAdaptor>> list;
};

TEST(FirmwareUpdateDialogTest, ExactKindRowsTextsAndDisabledBoxes) {
    FirmwareRig rig;
    rig.add("41a", {0, true});
    rig.add("42a", {1, true});
    rig.add("42b", {1, false});
    rig.add("43a", {2, true});
    rig.add("w1", {3, true, 11, 12, "w1, w2"});
    rig.add("other", {-1, true});
    const auto names = [&] {
        QStringList n;
        for (const auto& row : rig.dialog.rows()) n << row.adaptorName + (row.needUpdate ? "+" : "-");
        return n;
    };
    struct Row {
        int mode;
        const char* title;
        const char* explanation;
        QStringList rows;
    };
    const Row rows[] = {
        {0, "TITLE_FIRMWARE_UPDATE", "MESSAGE_FIRMWARE_UPDATE", {"41a+"}},
        {1, "TITLE_FIRMWARE_UPDATE_MOLA_KR42", "MESSAGE_FIRMWARE_UPDATE_MOLA_KR42", {"42a+", "42b-"}},
        {2, "TITLE_FIRMWARE_UPDATE_MOLA_KR43", "MESSAGE_FIRMWARE_UPDATE_MOLA_KR43", {"43a+"}},
        {3, "TITLE_FIRMWARE_UPDATE_MOLA_KW500", "MESSAGE_FIRMWARE_UPDATE_MOLA_KW500", {"w1, w2+"}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.mode);
        rig.dialog.setMode(r.mode);
        rig.dialog.SetAdaptorList(rig.list);
        EXPECT_EQ(rig.dialog.windowTitle(), loc(r.title));
        EXPECT_EQ(rig.dialog.explanation(), loc(r.explanation));
        EXPECT_EQ(names(), r.rows);
    }
    // A current firmware: the box cannot be ticked.
    rig.dialog.setMode(1);
    rig.dialog.SetAdaptorList(rig.list);
    EXPECT_TRUE(rig.dialog.setChecked(0, true));
    EXPECT_FALSE(rig.dialog.setChecked(1, true));
    EXPECT_FALSE(rig.dialog.rows()[1].check);
    // A mode outside 0..3: texts and rows as they were.
    rig.dialog.setMode(7);
    rig.dialog.SetAdaptorList({});
    EXPECT_EQ(rig.dialog.windowTitle(), loc("TITLE_FIRMWARE_UPDATE_MOLA_KR42"));
    EXPECT_EQ(names(), (QStringList{"42a+", "42b-"}));
    // The order is a contract: the list is built by the mode stored before it.
    KR41FirmwareUpdate fresh(rig.port, rig.facts);
    fresh.SetAdaptorList(rig.list);
    ASSERT_EQ(fresh.rows().size(), 1);
    EXPECT_EQ(fresh.rows()[0].adaptorName, QStringLiteral("41a"));
}

// Both halves of a unit give one row that needs an update when either half does; ticking it
// hands both halves (the ticked one first, the other from the list or made for the job).
TEST(FirmwareUpdateDialogTest, MergedUnitRowHandsBothHalvesAndNamesAreJoined) {
    FirmwareRig rig;
    const auto a1 = rig.add("a1", {3, false, 1, 2, "a1, a2"});
    const auto b1 = rig.add("b1", {3, false, 3, 4, "b1, b2"});
    const auto a2 = rig.add("a2", {3, true, 2, 1, "a1, a2"});
    const auto c1 = rig.add("c1", {3, true, 5, 6, "c1, c2"});  // its other half is not listed
    rig.dialog.setMode(3);
    rig.dialog.SetAdaptorList(rig.list);
    ASSERT_EQ(rig.dialog.rows().size(), 3);
    EXPECT_EQ(rig.dialog.rows()[0].object, a1);
    EXPECT_TRUE(rig.dialog.rows()[0].needUpdate);  // from its second half
    EXPECT_FALSE(rig.dialog.rows()[1].needUpdate);
    EXPECT_TRUE(rig.dialog.setChecked(0, true));
    EXPECT_TRUE(rig.dialog.setChecked(2, true));
    rig.port.alertAnswers = {kAlertFirstButtonReturn};
    const auto job = rig.dialog.okButtonClicked();
    ASSERT_TRUE(job);
    ASSERT_EQ(rig.port.shown.size(), 1u);
    EXPECT_EQ(rig.port.shown[0].alert.messageText,
              loc("MESSAGE_QUESTION_UPDATE_DRIVE").replace(QStringLiteral("%@"), QStringLiteral("a1, a2, c1, c2")));
    EXPECT_TRUE(rig.port.shown[0].alert.returnCancels);
    ASSERT_EQ(job->readers.size(), 4u);
    EXPECT_EQ(job->readers[0], a1);
    EXPECT_EQ(job->readers[1], a2);
    EXPECT_EQ(job->readers[2], c1);
    ASSERT_EQ(rig.facts->made.size(), 1u);
    EXPECT_EQ(job->readers[3], rig.facts->made[0]);  // the job holds it
    EXPECT_EQ(job->mode, 3);
    EXPECT_EQ(job->title, loc("TITLE_FIRMWARE_UPDATE_MOLA_KW500"));
    (void)b1;
}

// A unit needs an update when either half does, whichever half the list names first: the
// second half never takes back what the first one found.
TEST(FirmwareUpdateDialogTest, UnitNeedsAnUpdateWhenEitherHalfDoesInEitherOrder) {
    struct Case {
        bool firstOld, secondOld, need;
    };
    const Case cases[] = {{false, false, false}, {true, false, true}, {false, true, true}, {true, true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "first half old " << c.firstOld << ", second half old " << c.secondOld);
        FirmwareRig rig;
        rig.add("u1", {3, c.firstOld, 1, 2, "u1, u2"});
        rig.add("u2", {3, c.secondOld, 2, 1, "u1, u2"});
        rig.dialog.setMode(3);
        rig.dialog.SetAdaptorList(rig.list);
        ASSERT_EQ(rig.dialog.rows().size(), 1);
        EXPECT_EQ(rig.dialog.rows()[0].needUpdate, c.need);
        EXPECT_EQ(rig.dialog.setChecked(0, true), c.need);
    }
}

TEST(FirmwareUpdateDialogTest, RefusalsStartNothing) {
    FirmwareRig rig;
    rig.add("42a", {1, true});
    rig.add("42b", {1, true});
    const auto w = rig.add("w1", {3, true, 1, 2, "w1, w2", false});
    // Nothing ticked (or nothing listed): NO_DRIVE.
    rig.dialog.setMode(1);
    rig.dialog.SetAdaptorList(rig.list);
    rig.port.alertAnswers = {kAlertFirstButtonReturn};
    EXPECT_FALSE(rig.dialog.okButtonClicked());
    ASSERT_EQ(rig.port.shown.size(), 1u);
    EXPECT_EQ(rig.port.shown[0].alert.messageText, loc("MESSAGE_ERROR_NO_DRIVE"));
    // Two ticked, Return in the confirmation: "A, B" asked, nothing started, ticks kept.
    rig.dialog.setChecked(0, true);
    rig.dialog.setChecked(1, true);
    rig.port.alertAnswers = {apptest::kPressReturn};
    EXPECT_FALSE(rig.dialog.okButtonClicked());
    EXPECT_EQ(rig.port.shown.back().alert.messageText,
              loc("MESSAGE_QUESTION_UPDATE_DRIVE").replace(QStringLiteral("%@"), QStringLiteral("42a, 42b")));
    EXPECT_TRUE(rig.dialog.rows()[0].check && rig.dialog.rows()[1].check);
    // A unit whose halves do not both hold a card, or whose other half cannot be made.
    rig.dialog.setMode(3);
    rig.dialog.SetAdaptorList(rig.list);
    ASSERT_TRUE(rig.dialog.setChecked(0, true));
    rig.port.alertAnswers = {kAlertFirstButtonReturn};
    EXPECT_FALSE(rig.dialog.okButtonClicked());
    EXPECT_EQ(rig.port.shown.back().alert.messageText, loc("MESSAGE_ERROR_NO_MEDIA_KW500"));
    rig.facts->info[w.get()].media = true;
    rig.facts->canMake = false;
    rig.port.alertAnswers = {kAlertFirstButtonReturn};
    EXPECT_FALSE(rig.dialog.okButtonClicked());
    EXPECT_EQ(rig.port.shown.back().alert.messageText, loc("MESSAGE_ERROR_NO_MEDIA_KW500"));
    EXPECT_EQ(rig.port.shown.size(), 4u);
}

} // namespace
