// The card-name lookup in the main program's store: which store is found, what a lookup answers
// for each state of the store, the private snapshot (0700, gone with the object), a write between
// two lookups, a lookup while the main program holds a write open, and a store file replaced by
// a FIFO or a link after it was found.
#include "display/core/MediaNameSearch.h"

#include "display/support/DisplayTestSupport.h"

#include "store/CoreDataManager.h"
#include "store/StoreContainer.h"
#include "store/StoreSchema.h"

#include <QProcess>

#include <sqlite3.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <optional>

using namespace displaytest;
namespace fs = std::filesystem;

namespace {

// Checks the name lookup against SQLite files that the store layer writes into temporary folders.
// A test fills a MainStore, passes its path to a MediaNameSearch together with a separate runtime
// folder, and asks for a name by card key. The search answers from a copy of the store kept in the
// runtime folder, so tests call synchronizeDB() again after a write before they expect to see it.
// A lookup that fails yields no value, and the log tells why.
constexpr char kKey[] = "11:22:33:44:55:66:77:88-20221103:140510";

// The main program's store in a folder of its own, written by the store layer.
class MainStore {
public:
    // Creates no store file yet: the "no store" case passes an untouched MainStore and expects no
    // store to be found. The file appears with the first add() or open().
    MainStore() : m_container(m_dir.path(), StoreSchema::library(), kLibraryStoreFile) {}
    fs::path file() const { return m_dir.path() / kLibraryStoreFile; }
    // Inserts a new record on each call and does not look for an existing serial, so calling it
    // twice with one key makes a duplicate. A name of nullopt is stored as NULL. save() returns
    // something false on success.
    void add(const std::string& serial, std::optional<std::string> name) {
        auto& m = m_container.getInstance("KivInformation", kLibraryStoreFile);
        auto r = m.newRecord("KivInformation");
        r->setText("SerialNumber", serial);
        r->setText("MediaName", std::move(name));
        ASSERT_FALSE(m.save());
    }
    // Works on the file through a connection of its own, past the store layer. The statement
    // commits by itself, so the change is in the store when the function returns. sqlite3_open
    // would create a missing file, hence a case that needs the tables calls open() first.
    void exec(const std::string& sql) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(file().c_str(), &db), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
        sqlite3_close(db);
    }
    // Creates the store with its tables but no record, which gives the DROP TABLE case a table to
    // drop.
    void open() { ASSERT_FALSE(m_container.getInstance("KivInformation", kLibraryStoreFile).open()); }

private:
    // Declared before the container, which is built from its path; in the reverse order of
    // destruction the container goes before the folder under its file.
    TempDir m_dir;
    StoreContainer m_container;
};

// Two answers must be kept apart: nullopt means no single row could be read, while a row whose
// name is NULL gives an empty string, with no log line expected. Duplicate serials count as no
// answer, since neither name can be preferred.
TEST(MediaNameSearch, AnswersByTheStateOfTheStore) {
    const struct {
        const char* what;
        std::function<void(MainStore&)> prepare;
        // Says only that a file is there, not that it is usable: the corrupt file and the store
        // without its table are both found at index 0 and fail at the lookup.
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
             // Nothing has written the store in this case, so the folder is made first if needed.
             // The 8192 bytes of x lack the header SQLite expects of a database.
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
        // Starts after prepare() and before the search is built, so it catches lines from the
        // constructor onwards but none from filling the store.
        LogCapture log;
        TempDir runtime;
        MediaNameSearch search({store.file()}, runtime.path());
        EXPECT_EQ(search.dbFilePathOriginIndex(), c.storeExists ? 0 : -1);
        search.synchronizeDB();
        const auto name = search.getNameWithSerialNumber(QString::fromLatin1(kKey));
        EXPECT_EQ(name, c.name);
        if (c.logLine) {
            // The key is part of the expected line, directly after the colon, so a message about
            // another card would not pass.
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
    // Neither the folder nor the file exists. The path still takes index 0 of the list, so the
    // first usable store is reported as 1.
    const fs::path missing = runtime.path() / "missing" / "kivdata";
    MediaNameSearch search({missing, first.file(), second.file()}, runtime.path());
    EXPECT_EQ(search.dbFilePathOriginIndex(), 1);
    ASSERT_TRUE(search.synchronizeDB());
    EXPECT_EQ(search.getNameWithSerialNumber(QStringLiteral("it's")), QStringLiteral("first"));
    // Pasted into the SQL text, this key would close the string and make the condition true for
    // the one row there is. Bound as plain text it matches no serial.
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
        // The mask keeps the permission bits and drops the file type that st_mode also holds. 0700
        // leaves group and others no access.
        EXPECT_EQ(st.st_mode & 0777, 0700U);
        // No synchronizeDB() was called here, so the copy must already have been made by the
        // constructor.
        EXPECT_TRUE(fs::is_regular_file(search.snapshotFile()));
        EXPECT_EQ(search.getNameWithSerialNumber(QString::fromLatin1(kKey)), QStringLiteral("A"));
    }
    EXPECT_FALSE(fs::exists(folder));
    // Looks at the whole runtime folder, so a stray file left beside the snapshot folder would be
    // noticed too.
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
    // The first copy still holds "Before"; copying again is what brings the committed change into
    // the second lookup.
    ASSERT_TRUE(search.synchronizeDB());
    EXPECT_EQ(search.getNameWithSerialNumber(QString::fromLatin1(kKey)), QStringLiteral("After"));
}

TEST(MediaNameSearch, ALookupWhileTheMainProgramWritesSeesOneCommittedState) {
    MainStore store;
    store.add(kKey, "Committed");
    // The main program (another process: the sqlite3 tool) is in the middle of a transaction: a
    // changed name and a thousand new cards written, nothing committed yet.
    QProcess writer;
    writer.start(QStringLiteral("sqlite3"), {QString::fromStdString(store.file().string())});
    ASSERT_TRUE(writer.waitForStarted(5000));
    // BEGIN IMMEDIATE takes the write lock at once instead of at the first change. The new rows
    // get keys 1001 to 2000, clear of the one existing card. The final SELECT is a signal: once
    // its output is read, the statements before it have run and the transaction is open.
    writer.write("BEGIN IMMEDIATE;\n"
                 "UPDATE ZKIVINFORMATION SET ZMEDIANAME = 'Half';\n"
                 "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) "
                 "INSERT INTO ZKIVINFORMATION (Z_PK, Z_ENT, Z_OPT, ZSERIALNUMBER, ZMEDIANAME) "
                 "SELECT 1000 + i, 1, 1, 'k' || i, 'n' || i FROM n;\n"
                 "SELECT 'written';\n");
    ASSERT_TRUE(writer.waitForReadyRead(5000));
    ASSERT_EQ(writer.readAll().trimmed(), QByteArray("written"));
    TempDir runtime;
    {
        MediaNameSearch search({store.file()}, runtime.path());
        ASSERT_TRUE(search.synchronizeDB());
        EXPECT_EQ(search.getNameWithSerialNumber(QString::fromLatin1(kKey)), QStringLiteral("Committed"));
        // k1 is among the inserted but uncommitted rows. Finding it, or the name "Half", would
        // mean the copy mixed in data of the open transaction.
        EXPECT_EQ(search.getNameWithSerialNumber(QStringLiteral("k1")), std::nullopt);
    }
    writer.write("COMMIT;\n.quit\n");
    ASSERT_TRUE(writer.waitForFinished(5000));
    EXPECT_EQ(writer.exitCode(), 0) << writer.readAllStandardError().toStdString();
    MediaNameSearch after({store.file()}, runtime.path());
    EXPECT_EQ(after.getNameWithSerialNumber(QString::fromLatin1(kKey)), QStringLiteral("Half"));
    // The last row of the thousand, so the whole transaction has arrived in the new copy.
    EXPECT_EQ(after.getNameWithSerialNumber(QStringLiteral("k1000")), QStringLiteral("n1000"));
}

// A writer that stopped half-way (its journal left, nobody holding the store): no snapshot is
// made of a half-written file.
TEST(MediaNameSearch, AStoreWithAnUnfinishedWriteIsNotCopied) {
    MainStore store;
    store.add(kKey, "Committed");
    // The store file itself is left intact with its committed row. The journal beside it, not
    // empty and with no writer alive, is enough to refuse the copy, and the lookup then has no
    // name to give.
    std::ofstream(store.file().string() + "-journal") << std::string(512, '\x01');
    TempDir runtime;
    LogCapture log;
    MediaNameSearch search({store.file()}, runtime.path());
    EXPECT_EQ(search.getNameWithSerialNumber(QString::fromLatin1(kKey)), std::nullopt);
    EXPECT_TRUE(log.has(QStringLiteral("Failed to copy the store:") + QString::fromStdString(store.file().string()) +
                        QStringLiteral(" (an unfinished write is in the store's journal)")))
        << log.lines.join(QLatin1Char('\n')).toStdString();
}

// Opening a FIFO for reading blocks until a writer comes, so a copy that trusted the earlier check
// of the path could hang for good. The file is swapped after the constructor has found it,
// directly and through a link.
TEST(MediaNameSearch, AStoreFileReplacedByAFifoOrALinkAfterItWasFoundIsNotRead) {
    const struct {
        const char* what;
        std::function<void(const fs::path& store, const fs::path& fifo)> replace;
    } cases[] = {
        {"a FIFO", [](const fs::path& store, const fs::path&) { ASSERT_EQ(::mkfifo(store.c_str(), 0600), 0); }},
        {"a link to a FIFO",
         [](const fs::path& store, const fs::path& fifo) {
             ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
             fs::create_symlink(fifo, store);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MainStore store;
        store.add(kKey, "A");
        TempDir runtime;
        MediaNameSearch search({store.file()}, runtime.path());
        ASSERT_EQ(search.dbFilePathOriginIndex(), 0);
        // Must go first: mkfifo and create_symlink both fail when the path already exists.
        fs::remove(store.file());
        const fs::path fifo = runtime.path() / "fifo";
        c.replace(store.file(), fifo);
        LogCapture log;
        // Runs on another thread, so that a blocked copy shows as a timeout after 5 s and does not
        // stop the test itself.
        auto copied = std::async(std::launch::async, [&search] { return search.synchronizeDB(); });
        if (copied.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
            ADD_FAILURE() << "the copy blocks on the FIFO";
            // A writer lets the blocked reader go on, so that the test ends.
            const int w = ::open(store.file().c_str(), O_WRONLY);
            if (w >= 0) ::close(w);
        }
        EXPECT_FALSE(copied.get());
        // The constructor had the real store with "A" before the swap. After the failed copy the
        // lookup must not answer from that older state.
        EXPECT_EQ(search.getNameWithSerialNumber(QString::fromLatin1(kKey)), std::nullopt);
        bool logged = false;
        // Compares only the start of the line, up to the store's path, and leaves the reason that
        // may follow it open.
        for (const QString& line : log.lines)
            logged = logged || line.startsWith(QStringLiteral("Failed to copy the store:") +
                                               QString::fromStdString(store.file().string()));
        EXPECT_TRUE(logged) << log.lines.join(QLatin1Char('\n')).toStdString();
        // Removes the FIFO or the link itself; fs::remove does not follow a link, so the target in
        // the runtime folder is left to that folder's own cleanup.
        fs::remove(store.file());
    }
}

} // namespace
