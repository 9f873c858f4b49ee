// The managers over a temporary store: registry, fetches, units of work, failures.
#include "store/CoreDataManager.h"
#include "store/CustomizeSettings.h"
#include "store/KivInformation.h"
#include "store/StorageInformation.h"
#include "store/StoreContainer.h"

#include "support/StoreTestSupport.h"

#include <gmock/gmock.h>

#include <fstream>
#include <set>
#include <thread>

namespace {

using storetest::rawQuery;
using storetest::TempStore;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// value() throws when the fetch failed, so a failed select cannot pass for an empty result. A NULL
// name becomes <null>, which keeps it apart from an empty text.
std::vector<std::string> names(const std::optional<CoreDataManager::Records>& records) {
    std::vector<std::string> out;
    for (const auto& r : records.value()) out.push_back(r->text("MediaName").value_or("<null>"));
    return out;
}

class ManagerTest : public TempStore {
protected:
    // Saves at once, so the card has its row when this returns. The save covers the whole
    // KivInformation manager, so other changes pending there are written with it.
    std::shared_ptr<KivInformation> addCard(const std::string& serial, std::optional<std::string> name) {
        auto& m = manager("KivInformation");
        auto card = m.newRecord<KivInformation>();
        card->setText("SerialNumber", serial);
        card->setText("MediaName", std::move(name));
        // save() returns the error if there was one, so false means success here and in the tests
        // below.
        EXPECT_FALSE(m.save());
        return card;
    }
    // Makes the reading in the manager that also holds the card and leaves it pending; the caller
    // has to save.
    void addReading(const std::shared_ptr<KivInformation>& card, std::int64_t life, double checkDate) {
        auto& m = manager("KivInformation");
        auto reading = m.newRecord("RewritingLifes");
        reading->setInteger("RewritingLife", life);
        reading->setValue("CheckDate", checkDate);
        reading->setRelated("Kiv", card);
    }
    // Reads the file through a separate connection, so pending records do not count. The number
    // comes back as text, which is why callers compare it with a string.
    std::string count(const std::string& table) { return raw("SELECT count(*) FROM " + table).at(0); }
};

TEST_F(ManagerTest, RegistryHandsOutOneManagerPerEntityOnOneFile) {
    auto& cards = manager("KivInformation");
    EXPECT_EQ(&cards, &manager("KivInformation"));
    auto& drives = manager("StorageInformation");
    EXPECT_NE(&cards, &drives);
    EXPECT_EQ(cards.storePath(), drives.storePath());
    EXPECT_EQ(cards.storePath(), m_root / "Orlune Utility/kivdata/kivdata");
    // Naming the default file explicitly leads to the same manager as leaving it out.
    EXPECT_EQ(&cards, &m_container->getInstance("KivInformation", kLibraryStoreFile));
    // The file name is fixed when the manager is made.
    EXPECT_THROW(m_container->getInstance("KivInformation", "Other/file"), std::logic_error);
    // Maintenance has not been asked for yet in this test, so it can still be given another file,
    // which KivInformation no longer can.
    EXPECT_EQ(m_container->getInstance("Maintenance", "Other/kivdata/other").storePath(),
              m_root / "Other/kivdata/other");
    EXPECT_THROW(manager("NoSuchEntity"), std::invalid_argument);

    // Many threads asking at once get one manager.
    std::vector<std::thread> threads;
    // Each thread writes its own slot and the slots are read after the joins, so no lock is
    // needed. The set of the eight pointers has size 1 only if they are equal.
    std::vector<CoreDataManager*> seen(8);
    // The index is captured by value because the loop goes on changing it while the threads run.
    for (std::size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&, i] { seen[i] = &manager("RewritingLifeWarning"); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(std::set<CoreDataManager*>(seen.begin(), seen.end()).size(), 1u);
}

// The five cards stand for a plain name, a lower-case variant, NULL, a name with both kinds of
// quote and an empty text. Each case lists the names it expects in the order the cards were added.
TEST_F(ManagerTest, EveryPredicateFormSelectsWithBoundValues) {
    addCard("S1", "Alpha");
    addCard("S2", "alpha two");
    addCard("S3", std::nullopt);
    addCard("S4", "O'Brien's \"card\"");
    addCard("S'5", "");
    using P = StorePredicate;
    struct Case { const char* what; StorePredicate where; std::vector<std::string> expected; };
    // NULL does not follow plain SQL here, where a comparison with NULL is neither true nor false.
    // The card without a name counts as different from Alpha and as not containing "a", so both
    // negative forms select it. For the negated contains, "a" occurs in Alpha, alpha two and the
    // name ending in "card", which leaves the NULL and the empty name. The default predicate
    // matches every card, so its negation selects none.
    const std::vector<Case> cases = {
        {"all", P(), {"Alpha", "alpha two", "<null>", "O'Brien's \"card\"", ""}},
        {"equal is exact", P::equal("MediaName", "alpha"), {}},
        {"equal", P::equal("MediaName", "Alpha"), {"Alpha"}},
        {"equal '' is not NULL", P::equal("MediaName", ""), {""}},
        {"equal NULL", P::equal("MediaName", StoreValue()), {"<null>"}},
        {"quote in a value", P::equal("MediaName", "O'Brien's \"card\""), {"O'Brien's \"card\""}},
        {"quote in a serial", P::equal("SerialNumber", "S'5"), {""}},
        {"not equal keeps NULL", P::notEqual("MediaName", "Alpha"), {"alpha two", "<null>", "O'Brien's \"card\"", ""}},
        {"contains is case-sensitive", P::contains("MediaName", "lpha"), {"Alpha", "alpha two"}},
        {"contains A", P::contains("MediaName", "A"), {"Alpha"}},
        {"contains a quote", P::contains("MediaName", "'"), {"O'Brien's \"card\""}},
        {"contains % is literal", P::contains("MediaName", "%"), {}},
        {"not contains keeps NULL", !P::contains("MediaName", "a"), {"<null>", ""}},
        {"and", P::notEqual("SerialNumber", "S1") && P::equal("MediaName", "Alpha"), {}},
        {"and 2", P::notEqual("SerialNumber", "S9") && P::equal("MediaName", "Alpha"), {"Alpha"}},
        {"or", P::equal("SerialNumber", "S2") || P::equal("MediaName", ""), {"alpha two", ""}},
        {"not of everything", !P(), {}},
    };
    auto& m = manager("KivInformation");
    for (const auto& c : cases) EXPECT_EQ(names(m.select("KivInformation", c.where)), c.expected) << c.what;

    EXPECT_THAT(names(m.select("KivInformation", P(), 1)), ElementsAre("Alpha"));
    EXPECT_EQ(names(m.select("KivInformation", P(), 0)).size(), 5u);  // 0: no limit
    // Two names contain "lpha". The false asks for descending order, which puts S2 before S1, and
    // the limit of 1 applies after that; limiting before sorting would give Alpha.
    EXPECT_THAT(names(m.select("KivInformation", P::contains("MediaName", "lpha"), 1,
                               StoreSortOrder{"SerialNumber", false})),
                ElementsAre("alpha two"));
    // An unknown column, an integer compared with a text column and a substring search in an
    // integer column are errors of the caller. They throw, whereas a store that cannot be read
    // gives an empty optional.
    EXPECT_THROW(m.select("KivInformation", P::equal("NoSuchColumn", "x")), std::invalid_argument);
    EXPECT_THROW(m.select("KivInformation", P::equal("MediaName", std::int64_t{1})), std::invalid_argument);
    EXPECT_THROW(m.select("KivInformation", P::contains("BakuUpDirectoryUse1", "1")), std::invalid_argument);
    // SQL text writes a quote inside a literal twice, so this looks for the serial S'5. Finding it
    // shows that the value was stored as given, without escapes added.
    EXPECT_THAT(raw("SELECT ZMEDIANAME FROM ZKIVINFORMATION WHERE ZSERIALNUMBER = 'S''5'"), ElementsAre(""));
}

TEST_F(ManagerTest, NewRecordsHoldEmptyTextsWhereRegistrationWritesThemAndNullElsewhere) {
    addCard("S1", std::string());
    auto& m = manager("StorageInformation");
    auto drive = m.newRecord<StorageInformation>();
    drive->addSerial("D1");
    ASSERT_FALSE(m.save());
    // quote() turns an empty text into two quote characters and NULL into the word NULL, so one
    // string can tell them apart. Five empty texts give ten quotes, and the capacity, the backup
    // date and the model name give the three NULLs.
    EXPECT_THAT(raw("SELECT quote(ZMEDIANAME) || quote(ZCOMMENT) || quote(ZFREECOLUMN1) || quote(ZFREECOLUMN2) || "
                    "quote(ZFREECOLUMN3) || quote(ZCAPACITY) || quote(ZLATESTBACKUPDATE) || quote(ZMODELNAME) "
                    "FROM ZKIVINFORMATION"),
                ElementsAre("''''''''''NULLNULLNULL"));
    // Three empty texts give six quotes, and the SMART values, which nobody has set, give the
    // NULL.
    EXPECT_THAT(raw("SELECT quote(ZMEDIANAME) || quote(ZCOMMENT) || quote(ZFREECOLUMN3) || quote(ZSMARTRAWVALUES) "
                    "FROM ZSTORAGEINFORMATION"),
                ElementsAre("''''''NULL"));
    // This record is not saved, so the 0 and the empty title are what a fresh settings object
    // reports by itself.
    auto settings = manager("CustomizeSettings").newRecord<CustomizeSettings>();
    EXPECT_EQ(settings->displayFlag("IsDisplayComment"), 0);
    EXPECT_EQ(settings->title("FreeColumn2Title"), "");
}

TEST_F(ManagerTest, StorageLookupsMatchWholeSerialsOnly) {
    auto& m = manager("StorageInformation");
    // A serialNumber text can hold several serials joined by a bar: the first record has A1234 and
    // B9. Since 123 is also a part of A1234, a plain substring search would wrongly find that
    // record.
    for (auto [serials, name] : {std::pair{"A1234|B9", "one"}, std::pair{"123", "two"},
                                 std::pair{"C'7|123", "two"}, std::pair{"X", "one"}}) {
        auto r = m.newRecord<StorageInformation>();
        r->setText("serialNumber", serials);
        r->setText("mediaName", name);
    }
    ASSERT_FALSE(m.save());
    auto serialsOf = [](const auto& found) {
        std::vector<std::string> out;
        for (const auto& r : found.value()) out.push_back(*r->text("serialNumber"));
        return out;
    };
    EXPECT_THAT(serialsOf(m.selectStorageInformationBySerialNumbers({"123"})), ElementsAre("123", "C'7|123"));
    EXPECT_THAT(serialsOf(m.selectStorageInformationBySerialNumbers({"B9", "C'7"})), ElementsAre("A1234|B9", "C'7|123"));
    // The bar is a separator, so the joined text equals no single element and finds nothing, even
    // though it is exactly what the column holds.
    EXPECT_THAT(serialsOf(m.selectStorageInformationBySerialNumbers({"A1234|B9"})), IsEmpty());
    // An empty list of serials means no filter, so the four records come back.
    EXPECT_EQ(serialsOf(m.selectStorageInformationBySerialNumbers({})).size(), 4u);
    // Here the serials exclude: a record is returned if it has the name and none of its serials is
    // in the list. Both records named "two" hold 123, so nothing is left. The text 12 is no whole
    // serial and excludes neither. For "one", B9 removes the first record and leaves X.
    EXPECT_THAT(serialsOf(m.selectStorageInformationByMediaName("two", {"123"})), IsEmpty());
    EXPECT_THAT(serialsOf(m.selectStorageInformationByMediaName("two", {"12"})), ElementsAre("123", "C'7|123"));
    EXPECT_THAT(serialsOf(m.selectStorageInformationByMediaName("one", {"B9", "Y"})), ElementsAre("X"));
}

TEST_F(ManagerTest, ReadingsFollowTheirCardAndGoWithIt) {
    auto& m = manager("KivInformation");
    auto card = m.newRecord<KivInformation>();  // card and readings in one unit of work
    card->setText("SerialNumber", "S1");
    addReading(card, 90, 100.0);
    addReading(card, 70, 300.0);
    addReading(card, 80, 200.0);
    // addCard saves the shared manager, so S1 and its three readings are written here already. The
    // save below adds the reading of S2.
    auto other = addCard("S2", "keep");
    addReading(other, 50, 100.0);
    ASSERT_FALSE(m.save());

    auto history = card->RewritingLife();
    ASSERT_TRUE(history);
    std::vector<std::int64_t> lives;
    for (const auto& r : *history) lives.push_back(*r->RewritingLife());
    EXPECT_THAT(lives, ElementsAre(90, 70, 80));  // insertion order
    // Newest goes by CheckDate and not by insertion: the reading dated 300.0 has the life 70,
    // although 80 was added last.
    auto newest = card->newestRewritingLife();
    ASSERT_TRUE(newest && newest->size() == 1);
    EXPECT_EQ(newest->front()->RewritingLife(), 70);
    // The relation leads back to the very card object the test holds, not to a second object for
    // the same row.
    EXPECT_EQ(newest->front()->Kiv(), card);

    // The delete stays pending until the save. The count of 4 is made of three readings of S1 and
    // one of S2; the save then removes the card together with its three, which leaves the 50.
    m.deleteRecord(card);
    EXPECT_EQ(count("ZREWRITINGLIFES"), "4");  // nothing written before the save
    ASSERT_FALSE(m.save());
    EXPECT_EQ(card->state(), ManagedObject::State::Detached);
    EXPECT_THAT(raw("SELECT ZREWRITINGLIFE FROM ZREWRITINGLIFES"), ElementsAre("50"));
    EXPECT_THAT(raw("SELECT ZSERIALNUMBER FROM ZKIVINFORMATION"), ElementsAre("S2"));
}

TEST_F(ManagerTest, AFailedSaveRollsBackTheWholeUnitOfWork) {
    auto kept = addCard("S1", "before");
    auto& m = manager("KivInformation");
    // Another writer makes every new reading fail, after the card's row was written.
    raw("CREATE TRIGGER refuse BEFORE INSERT ON ZREWRITINGLIFES BEGIN SELECT RAISE(ABORT, 'refused'); END");
    // Taken before the first change, so the later check compares with what the card really held
    // and assumes no default.
    const auto keptComment = kept->text("Comment");
    kept->setText("MediaName", "after");
    kept->setText("Comment", "changed twice");
    // MediaName is assigned twice on purpose: undoing just the last assignment would bring back
    // "after" instead of "before".
    kept->setText("MediaName", "after again");
    auto card = m.newRecord<KivInformation>();
    card->setText("SerialNumber", "S2");
    addReading(card, 90, 1.0);
    const auto error = m.save();
    ASSERT_TRUE(error);
    EXPECT_THAT(error->message, HasSubstr("refused"));
    // A failed save discards the pending changes rather than keeping them for another try. The new
    // card becomes detached and refuses writes, while the stored one returns to its old values and
    // stays usable.
    EXPECT_FALSE(m.hasChanges());
    EXPECT_EQ(card->state(), ManagedObject::State::Detached);
    EXPECT_EQ(kept->text("MediaName"), "before");  // the values as stored before the first change
    EXPECT_EQ(kept->text("Comment"), keptComment);
    EXPECT_FALSE(kept->hasChanges());
    EXPECT_THAT(m_log, testing::Contains(HasSubstr("refused")));
    EXPECT_THROW(card->setText("MediaName", "x"), std::logic_error);

    raw("DROP TRIGGER refuse");
    kept->setText("Comment", "later");
    ASSERT_FALSE(m.save());  // the next save writes nothing of the failed one
    // One row, with the serial S1, the name "before" and the comment "later", shows that neither
    // the new card nor the name changes of the failed save came through.
    EXPECT_THAT(raw("SELECT ZSERIALNUMBER || ZMEDIANAME || ZCOMMENT FROM ZKIVINFORMATION"), ElementsAre("S1beforelater"));
    EXPECT_EQ(count("ZREWRITINGLIFES"), "0");
    // The key counter is part of the same transaction: with S2 rolled back, the highest key is
    // still 1.
    EXPECT_THAT(raw("SELECT Z_MAX FROM Z_PRIMARYKEY WHERE Z_NAME = 'KivInformation'"), ElementsAre("1"));
}

TEST_F(ManagerTest, ARowChangedThroughAnotherManagerIsNotOverwritten) {
    addCard("S1", "first");
    auto a = manager("KivInformation").select<KivInformation>().value().at(0);
    // The Maintenance manager loads the same row into an object of its own, so a and b can hold
    // different pending changes. Within one manager a repeated fetch returns the object it already
    // has.
    auto b = manager("Maintenance").select<KivInformation>().value().at(0);
    EXPECT_NE(a, b);
    EXPECT_EQ(a, manager("KivInformation").select<KivInformation>().value().at(0));  // one object per row
    a->setText("MediaName", "by a");
    b->setText("Comment", "by b");
    ASSERT_FALSE(manager("KivInformation").save());
    // The conflict is found per row and not per column: a changed the name and b the comment, and
    // still the second save is refused because the row has changed since b was fetched.
    const auto error = manager("Maintenance").save();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, kStoreErrorConflict);
    // The parts are the name from a, an empty comment because the text from b was not written, and
    // a Z_OPT of 2 after the insert and one update.
    EXPECT_THAT(raw("SELECT ZMEDIANAME || '/' || ZCOMMENT || '/' || Z_OPT FROM ZKIVINFORMATION"), ElementsAre("by a//2"));
    // A fresh fetch sees the stored row and may change it.
    auto again = manager("Maintenance").select<KivInformation>().value().at(0);
    EXPECT_EQ(again->text("MediaName"), "by a");
    again->setText("Comment", "by b");
    EXPECT_FALSE(manager("Maintenance").save());
}

TEST_F(ManagerTest, KeysAreNeverReusedAndDeleteFromTakesTheFirst) {
    addCard("S1", "a");
    addCard("S2", "b");
    auto& m = manager("KivInformation");
    // The result tells whether there was a record to delete. It is true here, where S1 is taken as
    // the first card, and false in the last line, where the entity has no records.
    EXPECT_TRUE(m.deleteFrom("KivInformation"));
    ASSERT_FALSE(m.save());
    auto third = addCard("S3", "c");
    // S1 and S2 took the keys 1 and 2. A key made from the number of rows left would be 2 and
    // collide with S2.
    EXPECT_EQ(third->objectID(), 3);
    EXPECT_THAT(raw("SELECT ZSERIALNUMBER FROM ZKIVINFORMATION ORDER BY Z_PK"), ElementsAre("S2", "S3"));
    EXPECT_FALSE(manager("RewritingLifeWarning").deleteFrom("RewritingLifeWarning"));
}

TEST_F(ManagerTest, DatesCountFromTheReferenceDateAndFlagsGateTheBackupFolders) {
    auto& m = manager("KivInformation");
    auto card = m.newRecord<KivInformation>();
    // The Unix time 978307200 is 2001-01-01 00:00:00 UTC, from which the store counts. The date
    // set here is ten seconds later, so the column holds 10.
    card->setDate("RegisteredDate", StoreClock::time_point(std::chrono::seconds(978307210)));
    card->setText("BakuUpDirectory1", "/a");
    card->setText("BakuUpDirectory2", "/b");
    card->setInteger("BakuUpDirectoryUse1", 1);
    card->setInteger("BakuUpDirectoryUse2", 0);
    ASSERT_FALSE(m.save());
    EXPECT_THAT(raw("SELECT ZREGISTEREDDATE FROM ZKIVINFORMATION"), ElementsAre("10"));  // NUMERIC affinity keeps whole seconds as integers
    // Goes through another manager so that the date is converted back from the stored number; the
    // KivInformation manager would return the card it already holds.
    auto fetched = manager("Maintenance").select<KivInformation>().value().at(0);
    EXPECT_EQ(fetched->date("RegisteredDate"), StoreClock::time_point(std::chrono::seconds(978307210)));
    // A folder is given out only while its flag is set. Flag 1 yields /a, flag 0 withholds /b
    // although the path is filled in, and the third folder has had neither a path nor a flag set.
    EXPECT_EQ(card->BakuUpResultDirectory1(), "/a");
    EXPECT_FALSE(card->BakuUpResultDirectory2());
    EXPECT_FALSE(card->BakuUpResultDirectory3());
}

// One way to make a store impossible to open: a name for the case, a function that prepares the
// folder, and a part of the expected message. The function is a plain pointer, so the lambdas
// given for it cannot capture anything.
struct Unopenable {
    const char* what;
    void (*prepare)(const std::filesystem::path& root);
    const char* says;
};

class UnopenableStore : public TempStore, public ::testing::WithParamInterface<Unopenable> {};

TEST_P(UnopenableStore, IsLoggedAndReportedByEveryOperation) {
    // Has to run before open(), which is where the prepared file or folder is met. The container
    // made in SetUp already exists by then.
    GetParam().prepare(m_root);
    auto& m = manager("KivInformation");
    const auto error = m.open();
    ASSERT_TRUE(error);
    EXPECT_THAT(error->message, HasSubstr(GetParam().says));
    ASSERT_FALSE(m_log.empty());
    EXPECT_THAT(m_log.front(), testing::StartsWith("Unresolved error "));
    // The failure appears as an empty optional from select and as an error from save. A record can
    // still be made, but the failed save discards it, so nothing stays pending.
    EXPECT_FALSE(m.select("KivInformation"));
    m.newRecord("KivInformation");
    EXPECT_TRUE(m.save());
    EXPECT_FALSE(m.hasChanges());
}

void write(const std::filesystem::path& file, const std::string& text) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnopenableStore,
    ::testing::Values(
        Unopenable{"folder is a file", [](const auto& root) { write(root / "Orlune Utility", "x"); },
                   "cannot make the store folder"},
        Unopenable{"not a database", [](const auto& root) {
                       // SQLite expects its own header text at the start of a database file, and a
                       // file of x characters does not have it.
                       write(root / kLibraryStoreFile, std::string(4096, 'x'));
                   }, "not a database"},
        Unopenable{"newer version", [](const auto& root) {
                       // Version 99 lies above the 1 that this schema writes, so the store is
                       // refused instead of being changed to fit.
                       rawQuery(root / "Orlune Utility/kivdata/kivdata",
                                "CREATE TABLE Z_METADATA (Z_SCHEMA, Z_VERSION);"
                                "INSERT INTO Z_METADATA VALUES ('OrluneUtilityLibrary', 99)");
                   }, "newer version"},
        Unopenable{"another store", [](const auto& root) {
                       // The version here is 1, the same as in a library store, so only the schema
                       // name can tell that the file belongs to another store.
                       rawQuery(root / "Orlune Utility/kivdata/kivdata",
                                "CREATE TABLE Z_METADATA (Z_SCHEMA, Z_VERSION);"
                                "INSERT INTO Z_METADATA VALUES ('KivReaderWriterDisplay', 1)");
                   }, "holds the store \"KivReaderWriterDisplay\""}),
    [](const auto& testInfo) {
        // A test name may not contain spaces, so "not a database" becomes not_a_database.
        std::string n = testInfo.param.what;
        for (char& c : n) if (c == ' ') c = '_';
        return n;
    });

TEST_F(ManagerTest, AnOlderStoreGetsTheMissingColumnsAndKeepsItsRows) {
    // The file has to exist before the manager first opens it. It has version 0 and just two of
    // the card's own columns; opening it adds the others, such as FreeColumn3, and raises the
    // version to 1. The old row gets NULL there, unlike a new card, which starts with an empty
    // text.
    rawQuery(storeFile(), "CREATE TABLE Z_METADATA (Z_SCHEMA VARCHAR NOT NULL, Z_VERSION INTEGER NOT NULL);"
                          "INSERT INTO Z_METADATA VALUES ('OrluneUtilityLibrary', 0);"
                          "CREATE TABLE ZKIVINFORMATION (Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, Z_OPT INTEGER,"
                          " ZSERIALNUMBER VARCHAR, ZMEDIANAME VARCHAR);"
                          "INSERT INTO ZKIVINFORMATION VALUES (1, 1, 1, 'OLD', 'kept')");
    auto cards = manager("KivInformation").select<KivInformation>();
    ASSERT_TRUE(cards);
    ASSERT_EQ(cards->size(), 1u);
    EXPECT_EQ(cards->front()->text("MediaName"), "kept");
    EXPECT_FALSE(cards->front()->text("FreeColumn3"));  // a column the old store lacked: NULL
    EXPECT_THAT(raw("SELECT Z_VERSION FROM Z_METADATA"), ElementsAre("1"));
}

TEST(ReaderNamesStore, KeepsItsOwnEntityInItsOwnFile) {
    const auto root = storetest::makeTempDir();
    {
        // The inner block ends the container's life before the file is read from outside and the
        // folder is removed.
        StoreContainer container(root, StoreSchema::readerNames(), kReaderNamesStoreFile);
        auto& m = container.getInstance("AdapterInformation", kReaderNamesStoreFile);
        auto r = m.newRecord("AdapterInformation");
        r->setText("identificationId", "0x1234'5");
        r->setText("adapterName", "Desk reader");
        ASSERT_FALSE(m.save());
        auto found = m.select("AdapterInformation", StorePredicate::equal("identificationId", "0x1234'5"));
        ASSERT_TRUE(found && found->size() == 1);
        EXPECT_EQ(found->front()->text("adapterName"), "Desk reader");
        // A container knows the entities of its own schema, and the card belongs to the library
        // schema, so asking for it throws.
        EXPECT_THROW(container.getInstance("KivInformation"), std::invalid_argument);
    }
    EXPECT_THAT(rawQuery(root / kReaderNamesStoreFile, "SELECT ZADAPTERNAME FROM ZADAPTERINFORMATION"),
                ElementsAre("Desk reader"));
    std::filesystem::remove_all(root);
}

TEST(SharedStore, IsConfiguredBeforeItsFirstUseOnly) {
    const auto root = storetest::makeTempDir();
    // The shared container serves the whole process, so it has to be configured before the first
    // getInstance below. Once it is in use, a second call throws even with the same arguments.
    StoreContainer::configureShared(root, StoreSchema::library(), kLibraryStoreFile);
    auto& m = CoreDataManager::getInstance("Maintenance");
    EXPECT_EQ(&m, &CoreDataManager::getInstance("Maintenance", kLibraryStoreFile));
    EXPECT_EQ(m.storePath(), root / kLibraryStoreFile);
    EXPECT_FALSE(m.open());
    EXPECT_THROW(StoreContainer::configureShared(root, StoreSchema::library(), kLibraryStoreFile), std::logic_error);
    EXPECT_EQ(StoreContainer::defaultRoot().filename(), "Orlune Utility");
    std::filesystem::remove_all(root);
}

} // namespace

namespace {

TEST(StoreSchemaTest, RefusesNamesThatCollideOrPointNowhere) {
    // Applies a change to a fresh copy of the library schema, so each bad schema has exactly one
    // defect.
    auto with = [](auto change) {
        StoreSchema s = StoreSchema::library();
        change(s);
        return s;
    };
    // validate() throws on a bad schema, so simply returning is the check that both real schemas
    // pass.
    StoreSchema::library().validate();
    StoreSchema::readerNames().validate();
    // The first two add an attribute and an entity that differ from existing ones only in case,
    // which SQLite treats as the same name. The others name an index column that does not exist,
    // an inverse that is a plain value and not a relation, and a target entity that does not
    // exist.
    const std::vector<StoreSchema> bad = {
        with([](StoreSchema& s) { s.entities[0].attributes.push_back({"serialnumber", AttributeType::Text, {}, {}}); }),
        with([](StoreSchema& s) { s.entities.push_back({"kivinformation", {}, {}, {}}); }),
        with([](StoreSchema& s) { s.entities[0].indexes.push_back({"Nothing"}); }),
        with([](StoreSchema& s) { s.entities[0].toMany[0].inverse = "CheckDate"; }),
        with([](StoreSchema& s) { s.entities[1].attributes[2].target = "Nowhere"; }),
    };
    // The constructor itself has to throw, so a bad schema is caught before a manager is asked
    // for.
    for (const auto& s : bad) EXPECT_THROW(StoreContainer("/nonexistent", s), std::invalid_argument);
}

} // namespace
