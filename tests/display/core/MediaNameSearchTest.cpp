// The card-name lookup in the main program's store: which store is found, what a lookup answers
// for each state of the store, the private snapshot (0700, gone with the object), a write between
// two lookups, and a lookup while the main program holds a write open.
#include "display/core/MediaNameSearch.h"

#include "display/support/DisplayTestSupport.h"

#include "store/CoreDataManager.h"
#include "store/StoreContainer.h"
#include "store/StoreSchema.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <optional>

using namespace displaytest;
namespace fs = std::filesystem;

namespace {

constexpr char kKey[] = "11:22:33:44:55:66:77:88-20221103:140510";

// The main program's store in a folder of its own, written by the store layer.
class MainStore {
public:
    MainStore() : m_container(m_dir.path(), StoreSchema::library(), kLibraryStoreFile) {}
    fs::path file() const { return m_dir.path() / kLibraryStoreFile; }
    void add(const std::string& serial, std::optional<std::string> name) {
        auto& m = m_container.getInstance("KivInformation", kLibraryStoreFile);
        auto r = m.newRecord("KivInformation");
        r->setText("SerialNumber", serial);
        r->setText("MediaName", std::move(name));
        ASSERT_FALSE(m.save());
    }
    void exec(const std::string& sql) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(file().c_str(), &db), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
        sqlite3_close(db);
    }
    void open() { ASSERT_FALSE(m_container.getInstance("KivInformation", kLibraryStoreFile).open()); }

private:
    TempDir m_dir;
    StoreContainer m_container;
};

TEST(MediaNameSearch, AnswersByTheStateOfTheStore) {
    const struct {
        const char* what;
        std::function<void(MainStore&)> prepare;
        bool storeExists;
        std::optional<QString> name;
        const char* logLine;
    } cases[] = {
        {"no store", [](MainStore&) {}, false, std::nullopt, "Failed to get media name:"},
        {"one row", [](MainStore& s) { s.add(kKey, "Cart A"); }, true, QStringLiteral("Cart A"), nullptr},
        {"no row", [](MainStore& s) { s.add("other", "B"); }, true, std::nullopt, "Serial number does not exist:"},
        {"two rows", [](MainStore& s) { s.add(kKey, "A"); s.add(kKey, "B"); }, true, std::nullopt,
         "Same serial number exists more than one:"},
        {"a NULL name", [](MainStore& s) { s.add(kKey, std::nullopt); }, true, QString(""), nullptr},
        {"a corrupt file",
         [](MainStore& s) {
             fs::create_directories(s.file().parent_path());
             std::ofstream(s.file()) << std::string(8192, 'x');
         },
         true, std::nullopt, "Failed to get media name:"},
        {"no card table",
         [](MainStore& s) {
             s.open();
             s.exec("DROP TABLE ZKIVINFORMATION");
         },
         true, std::nullopt, "Failed to get media name:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MainStore store;
        c.prepare(store);
        LogCapture log;
        TempDir runtime;
        MediaNameSearch search({store.file()}, runtime.path());
        EXPECT_EQ(search.dbFilePathOriginIndex(), c.storeExists ? 0 : -1);
        search.synchronizeDB();
        const auto name = search.getNameWithSerialNumber(QString::fromLatin1(kKey));
        EXPECT_EQ(name, c.name);
        if (c.logLine) {
            EXPECT_TRUE(log.has(QString::fromLatin1(c.logLine) + QString::fromLatin1(kKey)))
                << log.lines.join(QLatin1Char('\n')).toStdString();
        }
    }
}

TEST(MediaNameSearch, TheFirstStoreThatExistsWinsAndAQuoteInTheKeyIsJustText) {
    MainStore first, second;
    first.add("it's", "first");
    second.add("it's", "second");
    TempDir runtime;
    const fs::path missing = runtime.path() / "missing" / "kivdata";
    MediaNameSearch search({missing, first.file(), second.file()}, runtime.path());
    EXPECT_EQ(search.dbFilePathOriginIndex(), 1);
    ASSERT_TRUE(search.synchronizeDB());
    EXPECT_EQ(search.getNameWithSerialNumber(QStringLiteral("it's")), QStringLiteral("first"));
    EXPECT_EQ(search.getNameWithSerialNumber(QStringLiteral("x' OR '1'='1")), std::nullopt);
}

TEST(MediaNameSearch, TheSnapshotIsPrivateAndGoesWithTheObject) {
    MainStore store;
    store.add(kKey, "A");
    TempDir runtime;
    fs::path folder;
    {
        MediaNameSearch search({store.file()}, runtime.path());
        folder = search.snapshotFolder();
        ASSERT_FALSE(folder.empty());
        EXPECT_EQ(folder.parent_path(), runtime.path());
        struct stat st {};
        ASSERT_EQ(::stat(folder.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700U);
        EXPECT_TRUE(fs::is_regular_file(search.snapshotFile()));
        EXPECT_EQ(search.getNameWithSerialNumber(QString::fromLatin1(kKey)), QStringLiteral("A"));
    }
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_TRUE(fs::is_empty(runtime.path()));
}

TEST(MediaNameSearch, AWriteBetweenTwoLookupsIsSeenByTheSecond) {
    MainStore store;
    store.add(kKey, "Before");
    TempDir runtime;
    MediaNameSearch search({store.file()}, runtime.path());
    ASSERT_TRUE(search.synchronizeDB());
    EXPECT_EQ(search.getNameWithSerialNumber(QString::fromLatin1(kKey)), QStringLiteral("Before"));
    store.exec("UPDATE ZKIVINFORMATION SET ZMEDIANAME = 'After'");
    ASSERT_TRUE(search.synchronizeDB());
    EXPECT_EQ(search.getNameWithSerialNumber(QString::fromLatin1(kKey)), QStringLiteral("After"));
}

TEST(MediaNameSearch, ALookupWhileTheMainProgramWritesSeesOneCommittedState) {
    MainStore store;
    store.add(kKey, "Committed");
    // The main program is in the middle of a transaction: a changed name and a thousand new
    // cards written, nothing committed yet.
    sqlite3* writer = nullptr;
    ASSERT_EQ(sqlite3_open(store.file().c_str(), &writer), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(writer,
                           "BEGIN IMMEDIATE;"
                           "UPDATE ZKIVINFORMATION SET ZMEDIANAME = 'Half';"
                           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) "
                           "INSERT INTO ZKIVINFORMATION (Z_PK, Z_ENT, Z_OPT, ZSERIALNUMBER, ZMEDIANAME) "
                           "SELECT 1000 + i, 1, 1, 'k' || i, 'n' || i FROM n;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    TempDir runtime;
    {
        MediaNameSearch search({store.file()}, runtime.path());
        ASSERT_TRUE(search.synchronizeDB());
        EXPECT_EQ(search.getNameWithSerialNumber(QString::fromLatin1(kKey)), QStringLiteral("Committed"));
        EXPECT_EQ(search.getNameWithSerialNumber(QStringLiteral("k1")), std::nullopt);
    }
    ASSERT_EQ(sqlite3_exec(writer, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(writer);
    MediaNameSearch after({store.file()}, runtime.path());
    EXPECT_EQ(after.getNameWithSerialNumber(QString::fromLatin1(kKey)), QStringLiteral("Half"));
    EXPECT_EQ(after.getNameWithSerialNumber(QStringLiteral("k1000")), QStringLiteral("n1000"));
}

} // namespace
