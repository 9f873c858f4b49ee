// The card and drive library lookups, backup folder naming, health texts and the warnings for
// worn media, on the process's store pointed at a temporary folder.
#include "model/utility/Func_Class.h"
#include "model/base/Strings.h"

#include "model/support/ModelTestSupport.h"

#include "store/CoreDataManager.h"
#include "store/KivInformation.h"
#include "store/Maintenance.h"
#include "store/RewritingLifeWarning.h"
#include "store/StorageInformation.h"
#include "store/StoreContainer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <limits>
#include <mutex>
#include <optional>
#include <string>

namespace {

using modeltest::RecordingPresenter;
using namespace std::chrono_literals;

// RewritingLifes has no entry here, as deleting a card takes its readings along. A new entity used
// by these tests needs an entry, or its records stay behind for the next test.
const char* const kEntities[] = {"KivInformation", "StorageInformation", "Maintenance", "RewritingLifeWarning"};

// The process's store lives in one temporary folder for the whole test program (it can be
// chosen only once); every test starts with the library emptied.
class CardLibraryTest : public ::testing::Test {
protected:
    // The folder is a static local, so it outlives the suite and stays in place while the
    // process's store points at it. The once_flag keeps a repeated run of the suite in the same
    // process from configuring the store a second time.
    static void SetUpTestSuite() {
        static platformtest::TempDir root;
        static std::once_flag once;
        std::call_once(once, [] {
            StoreContainer::configureShared(root.path(), StoreSchema::library(), kLibraryStoreFile);
        });
    }
    // Points the string lookup at the shipped resources, because the alert checks compare against
    // the real text table. TearDown resets the directory.
    void SetUp() override {
        Resources::setDirectory(QStringLiteral(ORLUNE_SOURCE_DIR "/resources"));
        clearLibrary();
    }
    void TearDown() override { Resources::setDirectory(QString()); }

    // Empties the entities one by one through their managers. save() gives something that tests
    // true on failure, hence ASSERT_FALSE here and after the other saves.
    static void clearLibrary() {
        for (const char* entity : kEntities) {
            auto& m = CoreDataManager::getInstance(entity);
            // Drops unsaved changes that a test stopped halfway may have left in the shared
            // manager. Without it, the save below would write them.
            m.rollback();
            const auto records = m.select(entity);
            ASSERT_TRUE(records);
            for (const auto& r : *records) m.deleteRecord(r);  // a card's readings go with it
            ASSERT_FALSE(m.save());
        }
    }

    static CoreDataManager& cards() { return CoreDataManager::getInstance(KivInformation::kEntity); }

    // Leaves the card unsaved so that a test can add readings to it first. The caller must save
    // cards() before it looks the card up.
    static std::shared_ptr<KivInformation> addCard(const std::string& serial, const std::string& name) {
        auto card = cards().newRecord<KivInformation>();
        card->setText("SerialNumber", serial);
        card->setText("MediaName", name);
        return card;
    }
    // The reading is made by the same manager as its card, so one cards().save() stores both and
    // the relation between them. Nothing is saved here.
    static void addReading(const std::shared_ptr<KivInformation>& card, std::int64_t life,
                           StoreClock::time_point checked) {
        auto reading = cards().newRecord(RewritingLifes::kEntity);
        reading->setInteger("RewritingLife", life);
        reading->setDate("CheckDate", checked);
        reading->setRelated("Kiv", card);
    }
    // Saves at once, unlike addCard. One record can stand for several drives: serials may hold
    // more than one serial with '|' between them, and health is a text such as "Warning" where a
    // card has a number.
    static void addDrive(const std::string& serials, const std::string& health) {
        auto& m = CoreDataManager::getInstance(StorageInformation::kEntity);
        auto drive = m.newRecord<StorageInformation>();
        drive->setText("serialNumber", serials);
        drive->setText("newRewritingLife", health);
        ASSERT_FALSE(m.save());
    }
    // Adds a record and doesn't look for an existing one, so the library must be emptied before
    // each call to keep a single maintenance record.
    static void setMaintenance(std::int64_t number, StoreClock::time_point date) {
        auto& m = CoreDataManager::getInstance(Maintenance::kEntity);
        auto record = m.newRecord<Maintenance>();
        record->setInteger("BackUpNumber", number);
        record->setDate("BackUpDate", date);
        ASSERT_FALSE(m.save());
    }

    // The one alert shown: critical, the table's text of messageKey, one OK button.
    void expectRewritingAlert(const char* messageKey) const {
        // An ASSERT, because the lines below index shown[0]. The size of exactly 1 also means
        // callers must clear presenter.shown between cases.
        ASSERT_EQ(presenter.shown.size(), 1u);
        const QString key = QString::fromLatin1(messageKey);
        EXPECT_EQ(presenter.shown[0].style, AlertStyle::Critical);
        EXPECT_EQ(presenter.shown[0].messageText, Strings::localized(key));
        EXPECT_NE(presenter.shown[0].messageText, key);  // the table has a text for it
        EXPECT_EQ(presenter.shown[0].buttons, QStringList{Strings::localized(QStringLiteral("TITLE_OK"))});
    }

    // Declared before scoped, which is built on it: members are destroyed in reverse order, so the
    // presenter outlives its registration.
    RecordingPresenter presenter;
    ScopedAlertPresenter scoped{presenter};
};

TEST_F(CardLibraryTest, CardLookupsByExactSerialWithQuotes) {
    // Three days back, so that even the newest reading, at t0 + 48h, lies in the past.
    const auto t0 = StoreClock::now() - 72h;
    // The apostrophe in the serial would break a query that pasted it unescaped between single
    // quotes.
    auto worn = addCard("S'01", "Bob's card");
    // Inserted out of date order: the newest reading is the one of the greatest check date.
    addReading(worn, 80, t0 + 1h);
    // The reading of 3 is neither the first nor the last inserted, nor the greatest value, so only
    // a choice by check date returns it.
    addReading(worn, 3, t0 + 48h);
    addReading(worn, 50, t0);
    addCard("S'011", "other");  // shares a prefix, has no reading
    ASSERT_FALSE(cards().save());

    // Both lookups must tell "no card" from a near match: a missing card gives -1 and an empty
    // name, while a card without readings gives -1 but keeps its name.
    const struct {
        const char* serial;
        std::int32_t life;
        const char* name;
    } cases[] = {
        {"S'01", 3, "Bob's card"},
        {"S'011", -1, "other"},  // a card without readings
        {"S'0", -1, ""},         // no card: part of a serial is no serial
        {"s'01", -1, ""},        // case matters
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.serial);
        EXPECT_EQ(Func_Class::getNowRewriting(QString::fromUtf8(c.serial)), c.life);
        EXPECT_EQ(Func_Class::getMediaName(QString::fromUtf8(c.serial)), QString::fromUtf8(c.name));
    }
}

TEST_F(CardLibraryTest, SettingsRecords) {
    EXPECT_EQ(Func_Class::GetReWritingLifeWarningValue(), 0);
    auto& warnings = CoreDataManager::getInstance(RewritingLifeWarning::kEntity);
    // The returned pointer is dropped at once, yet the save below still writes the record, as the
    // 20 read back shows.
    warnings.newRecord<RewritingLifeWarning>()->setInteger("WarningNumber", 20);
    ASSERT_FALSE(warnings.save());
    EXPECT_EQ(Func_Class::GetReWritingLifeWarningValue(), 20);

    // The flag is made on the first set and changed in place after: one record, saved.
    auto& maintenance = CoreDataManager::getInstance(Maintenance::kEntity);
    EXPECT_FALSE(Func_Class::noShowFutureDataShow());
    // The first pass has to create the record, the second and third have to change it. Going back
    // to true shows that the flag can be set again after it was cleared.
    for (const bool value : {true, false, true}) {
        Func_Class::noShowFutureDataSet(value);
        EXPECT_EQ(Func_Class::noShowFutureDataShow(), value);
        // No pending changes means that the setter saved by itself; callers needn't save after it.
        EXPECT_FALSE(maintenance.hasChanges());
        EXPECT_EQ(maintenance.select(Maintenance::kEntity).value().size(), 1u);
    }
}

TEST_F(CardLibraryTest, BackupFolderNaming) {
    // Its flag is false in the list below, so the numbers taken in it must not count.
    platformtest::TempDir unused;
    const QDate today(2024, 1, 31);
    // Noon leaves room on both sides: 24 hours earlier is still the previous calendar day, even if
    // the clocks shifted by an hour.
    const auto todayNoon = StoreClock::from_time_t(QDateTime(today, QTime(12, 0)).toSecsSinceEpoch());
    const auto yesterday = todayNoon - 24h;
    // Flags pair with destinations by position: the first folder is in use, the second is not.
    const QList<bool> flags{true, false};
    const auto makeFolder = [](const platformtest::TempDir& d, const char* name) {
        std::filesystem::create_directory(d.file(name));
    };
    // Folders in the unused destination never block a number.
    for (const char* name : {"20240131_0000", "20240131_0005", "20240131_9999"}) makeFolder(unused, name);

    // The search starts one above today's saved number, or at 0 if there is no record or it is
    // from another day, and passes over names already taken. With 9998 saved and 9999 taken it
    // runs on to 10000, which no longer fits four digits: the name is null and sequence reports
    // 10000.
    const struct {
        const char* what;
        std::optional<std::int64_t> number;  // the maintenance record's BackUpNumber, none: no record
        bool recordIsToday;
        const char* taken;  // folders in the used destination
        const char* name;   // nullptr: nil
        std::int32_t sequence;
    } cases[] = {
        {"no record", std::nullopt, true, nullptr, "20240131_0000", 0},
        {"today's 4", 4, true, nullptr, "20240131_0005", 5},
        {"yesterday's 4", 4, false, nullptr, "20240131_0000", 0},
        {"taken numbers are skipped", std::nullopt, true, "20240131_0000,20240131_0001", "20240131_0002", 2},
        {"today's 9998", 9998, true, nullptr, "20240131_9999", 9999},
        {"today's 9998, 9999 taken", 9998, true, "20240131_9999", nullptr, 10000},
        {"today's 9999", 9999, true, nullptr, nullptr, 10000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case needs a library with no maintenance record of the case before, since
        // setMaintenance only adds.
        clearLibrary();
        platformtest::TempDir used;
        const QStringList dests{QString::fromStdString(used.path()), QString::fromStdString(unused.path())};
        if (c.taken)
            for (const QString& name : QString::fromLatin1(c.taken).split(QLatin1Char(',')))
                makeFolder(used, name.toLatin1().constData());
        if (c.number) setMaintenance(*c.number, c.recordIsToday ? todayNoon : yesterday);

        // A value that no case expects, so a call that left the output untouched would fail.
        std::int32_t sequence = -7;
        const QString name = Func_Class::backUpDirectoryName(dests, flags, sequence, today);
        EXPECT_EQ(name, c.name ? QString::fromLatin1(c.name) : QString());
        // Checked apart from the text because Qt compares a null and an empty QString as equal,
        // and callers can tell "no name left" only by isNull().
        EXPECT_EQ(name.isNull(), c.name == nullptr);
        EXPECT_EQ(sequence, c.sequence);
    }

    std::int32_t sequence = 0;
    const QStringList two{QString::fromStdString(unused.path()), QString::fromStdString(unused.path())};
    {
        modeltest::LogCapture log;
        EXPECT_TRUE(Func_Class::backUpDirectoryName(two, {true}, sequence, today).isNull());  // a flag missing
        // Lists of different lengths give -1, which keeps this misuse apart from the 10000 of
        // used-up numbers.
        EXPECT_EQ(sequence, -1);
        EXPECT_EQ(log.lines, QStringList{QStringLiteral("Func_Class:backUpDirectoryName destinations and flags differ in number")});
    }
    // Today is the local date of now.
    const QString now = Func_Class::backUpDirectoryName({}, {}, sequence);
    // Only the eight date characters are compared; the number after them isn't the point here.
    EXPECT_EQ(now.left(8), QDate::currentDate().toString(QStringLiteral("yyyyMMdd")));
}

TEST_F(CardLibraryTest, HealthTextsAndStatuses) {
    // Rows sit on both sides of each limit: 6 and 5, 1 and 0, 0 and -1. The extremes catch a cut
    // to 32 bits: the 64-bit maximum would become -1 and read "-", the minimum would become 0 and
    // read "Bad".
    const struct {
        std::int64_t value;
        const char* text;
        std::int32_t status;
    } cases[] = {
        {std::numeric_limits<std::int64_t>::max(), "Good", 0},
        {6, "Good", 0},
        {5, "Warning", 1},
        {1, "Warning", 1},
        {0, "Bad", 2},
        {-1, "-", 3},
        {std::numeric_limits<std::int64_t>::min(), "-", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(Func_Class::getKivRewritingLifeString(c.value), QString::fromLatin1(c.text));
        EXPECT_EQ(Func_Class::getStorageRewritingLifeString(c.value), QString::fromLatin1(c.text));
        EXPECT_EQ(Func_Class::getKivRewritingLifeStatus(c.value), c.status);
        EXPECT_EQ(Func_Class::getStorageRewritingLifeStatus(c.value), c.status);
    }
    // The status goes by the exact text. A different case, a trailing space or line break, and an
    // empty or null string all fall to 3, the status of "-".
    const struct {
        QString text;
        std::int32_t status;
    } texts[] = {
        {QStringLiteral("Good"), 0}, {QStringLiteral("Warning"), 1}, {QStringLiteral("Bad"), 2},
        {QStringLiteral("-"), 3},    {QStringLiteral("-\n"), 3},     {QStringLiteral("good"), 3},
        {QStringLiteral("Good "), 3}, {QStringLiteral(""), 3},        {QString(), 3},
    };
    for (const auto& t : texts) EXPECT_EQ(Func_Class::getRewritingLifeStatus(t.text), t.status) << t.text.toStdString();

    // The series follows from the first three characters, with case respected: "CVR" alone is
    // enough, "CV" is too short, and "XCVR" shows that the match must be at the start.
    const struct {
        QString model;
        const char* series;
    } models[] = {
        {QStringLiteral("CVR-64G"), "Kiv-1"}, {QStringLiteral("CVN128"), "Kiv PRO"}, {QStringLiteral("CVR"), "Kiv-1"},
        {QStringLiteral("CV"), "-"},          {QStringLiteral("cvr-64G"), "-"},      {QStringLiteral("XCVR"), "-"},
        {QString(), "-"},
    };
    for (const auto& m : models) EXPECT_EQ(Func_Class::getModelToSeries(m.model), QString::fromLatin1(m.series));
}

TEST_F(CardLibraryTest, CardWarningsFollowTheNewestReading) {
    const auto now = StoreClock::now();
    const struct {
        const char* serial;
        std::optional<std::int64_t> life;  // none: no card
        const char* message;               // nullptr: no alert
    } cases[] = {
        {"K6", 6, nullptr},
        {"K5", 5, "MESSAGE_CAUTION_REWRITING"},
        {"K1", 1, "MESSAGE_CAUTION_REWRITING"},
        {"K0", 0, "MESSAGE_ERROR_REWRITING"},
        {"K'unknown", std::nullopt, nullptr},
    };
    for (const auto& c : cases) {
        // The case without a card adds nothing to the library but is still checked in the second
        // loop.
        if (!c.life) continue;
        auto card = addCard(c.serial, "");
        // The older reading of 100 would raise no alert, so a check that picked it instead of the
        // newest would fail for K5, K1 and K0.
        addReading(card, 100, now - 1h);
        addReading(card, *c.life, now);
    }
    ASSERT_FALSE(cards().save());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.serial);
        // The presenter is shared by all cases of the test and keeps what it was shown, so it is
        // emptied before each check.
        presenter.shown.clear();
        Func_Class::checkMemoryRewritingLife(QString::fromLatin1(c.serial));
        if (!c.message) {
            EXPECT_TRUE(presenter.shown.empty());
            continue;
        }
        expectRewritingAlert(c.message);
    }
}

TEST_F(CardLibraryTest, DriveWarningsByWholeMemberSerial) {
    // One record with two serials: looking up either "AB12" or "CD34" must find its health.
    addDrive("AB12|CD34", "Warning");
    addDrive("EF'56", "Bad");
    addDrive("GH78", "Good");
    addDrive("JK90", "-");
    // The result is false exactly where an alert is shown, for "Warning" and "Bad". "Good", "-"
    // and a serial that isn't in the library give true and stay silent, so true doesn't mean that
    // the drive was found.
    const struct {
        const char* serial;
        bool result;
        const char* message;  // nullptr: no alert
    } cases[] = {
        {"CD34", false, "MESSAGE_CAUTION_REWRITING_STORAGE"},
        {"AB12", false, "MESSAGE_CAUTION_REWRITING_STORAGE"},
        {"B12", true, nullptr},  // part of another drive's serial
        {"EF'56", false, "MESSAGE_ERROR_REWRITING_STORAGE"},
        {"GH78", true, nullptr},
        {"JK90", true, nullptr},
        {"ZZ00", true, nullptr},  // not in the library
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.serial);
        presenter.shown.clear();
        EXPECT_EQ(Func_Class::checkStorageRewritingLife(QString::fromLatin1(c.serial)), c.result);
        if (!c.message) {
            EXPECT_TRUE(presenter.shown.empty());
            continue;
        }
        expectRewritingAlert(c.message);
    }
}

} // namespace
