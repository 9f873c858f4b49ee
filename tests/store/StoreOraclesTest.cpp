// What others see of a store the code wrote: the sqlite3 command-line tool, the display
// program's own query, a copy of the folder, Python's idea of the reference date.
#include "store/KivInformation.h"

#include "support/ShellCommand.h"
#include "support/StoreTestSupport.h"

#include <gmock/gmock.h>

namespace {

using storetest::TempStore;
using testsupport::runShell;
using testsupport::shellQuote;

class StoreOracles : public TempStore {
protected:
    // Saves two cards with one reading each. The tests then look at the finished file from
    // outside.
    void SetUp() override {
        // Must come first, as it makes the folder and the container that manager() uses.
        TempStore::SetUp();
        auto& m = manager("KivInformation");
        for (auto [serial, name] : {std::pair{"KIV-0001", "Studio A"}, std::pair{"KIV-0002", "Field 'B'"}}) {
            auto card = m.newRecord<KivInformation>();
            card->setText("SerialNumber", serial);
            card->setText("MediaName", name);
            // 2024-01-31 00:00:00 UTC
            card->setDate("RegisteredDate", StoreClock::time_point(std::chrono::seconds(1706659200)));
            auto reading = m.newRecord("RewritingLifes");
            reading->setInteger("RewritingLife", 97);
            reading->setRelated("Kiv", card);
        }
        ASSERT_FALSE(m.save());
    }
    std::string cli(const std::filesystem::path& file, const std::string& sql) {
        // The path and the SQL are quoted for the shell because the folder name has a space and
        // the SQL has quotes. Error output is merged in, so a failed command shows its reason in
        // the test message. The tool ends each row with a newline, which the expected texts
        // include.
        const auto r = runShell("sqlite3 " + shellQuote(file.string()) + " " + shellQuote(sql) + " 2>&1");
        EXPECT_EQ(r.status, 0) << r.output;
        return r.output;
    }
};

TEST_F(StoreOracles, TheCommandLineToolReadsTheStoreAndTheDisplayQueryFindsTheName) {
    // In this mode SQLite deletes its rollback journal when a transaction ends, so the main file
    // alone holds the whole store between saves.
    EXPECT_EQ(cli(storeFile(), "PRAGMA journal_mode;"), "delete\n");
    EXPECT_EQ(cli(storeFile(), "PRAGMA integrity_check;"), "ok\n");
    // The display program's query, with the key written in.
    EXPECT_EQ(cli(storeFile(), "SELECT ZMEDIANAME FROM ZKIVINFORMATION WHERE ZSERIALNUMBER='KIV-0001'"), "Studio A\n");
    // A join drops readings whose ZKIV matches no card, so 2 means that both point to stored rows.
    EXPECT_EQ(cli(storeFile(), "SELECT count(*) FROM ZREWRITINGLIFES r JOIN ZKIVINFORMATION k ON r.ZKIV = k.Z_PK"),
              "2\n");
    // No journal is left beside the file between transactions.
    EXPECT_FALSE(std::filesystem::exists(storeFile().string() + "-journal"));
    EXPECT_FALSE(std::filesystem::exists(storeFile().string() + "-wal"));
}

TEST_F(StoreOracles, DatesAgreeWithPythonsReferenceDate) {
    // Both dates are in UTC, so the local time zone has no effect. The difference is 1706659200 -
    // 978307200 = 728352000 seconds.
    const auto python = runShell(
        "python3 -c 'import datetime as d; u=d.timezone.utc; "
        "print(int((d.datetime(2024,1,31,tzinfo=u)-d.datetime(2001,1,1,tzinfo=u)).total_seconds()))'");
    ASSERT_EQ(python.status, 0);
    // Both cards have the same date, and DISTINCT reduces them to the one line that Python prints.
    EXPECT_EQ(cli(storeFile(), "SELECT DISTINCT ZREGISTEREDDATE FROM ZKIVINFORMATION"), python.output);
}

TEST_F(StoreOracles, ACopyOfTheFolderMadeWhileIdleReadsTheSame) {
    const auto copy = storetest::makeTempDir();
    const auto folder = storeFile().parent_path();
    // The original container is still open during the copy. The save in SetUp has ended, so no
    // journal has to be copied along.
    ASSERT_EQ(runShell("cp -r " + shellQuote(folder.string()) + " " + shellQuote((copy / "kivdata").string())).status, 0);
    const auto copiedFile = copy / "kivdata" / "kivdata";
    EXPECT_EQ(cli(copiedFile, "PRAGMA integrity_check;"), "ok\n");
    EXPECT_EQ(cli(copiedFile, "SELECT ZMEDIANAME FROM ZKIVINFORMATION WHERE ZSERIALNUMBER='KIV-0002'"), "Field 'B'\n");
    {
        // The copy lies directly under the new root, so the relative path is given instead of the
        // default one. The block closes this container before the folder is removed.
        StoreContainer copied(copy, StoreSchema::library(), "kivdata/kivdata");
        auto cards = copied.getInstance("KivInformation").select<KivInformation>();
        ASSERT_TRUE(cards && cards->size() == 2);
        EXPECT_EQ(cards->at(1)->text("MediaName"), "Field 'B'");
        auto newest = cards->at(1)->newestRewritingLife();
        ASSERT_TRUE(newest && newest->size() == 1);
        EXPECT_EQ(newest->front()->RewritingLife(), 97);
    }
    std::filesystem::remove_all(copy);
}

} // namespace
