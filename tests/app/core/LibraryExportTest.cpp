// The export of both libraries to CSV, over a store in a temporary folder and the scripted port:
// golden files in a fixed time zone, read back by Python's csv module; the silent ends (chooser
// cancelled, no settings row); an empty library; and the failures, which answer "3001" and leave
// no partial file and the earlier file as it was.
#include "app/core/LibraryController.h"
#include "app/support/AppTestSupport.h"
#include "app/support/NoWindows.h"
#include "model/support/CsvOracle.h"

#include "model/base/NotificationCenter.h"
#include "model/base/Strings.h"
#include "store/CoreDataManager.h"
#include "store/StoreContainer.h"
#include "support/ShellCommand.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/resource.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace {

// Expected texts go through the same string lookup as the program, so they follow the loaded
// translations instead of repeating wording here.
QString L(const char* key) { return Strings::localized(QString::fromLatin1(key)); }

StoreClock::time_point at(long long unixSeconds) { return StoreClock::time_point(std::chrono::seconds(unixSeconds)); }

// A file that cannot be opened gives an empty array, the same as an empty file. Tests that care
// about absence therefore look at folderEntries instead.
QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The time zone of the process, fixed for the fixture's life.
class FixedTimeZone {
public:
    explicit FixedTimeZone(const char* zone) {
        // The old value is copied into a string before setenv, because the pointer from getenv may
        // not outlive a change to that variable. An unset TZ stays nullopt, which the destructor
        // tells apart from a TZ set to empty text.
        if (const char* tz = std::getenv("TZ")) m_saved = tz;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~FixedTimeZone() {
        if (m_saved)
            ::setenv("TZ", m_saved->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

private:
    std::optional<std::string> m_saved;
};

// TEST_F builds a new fixture for each test, so each one starts with an empty store, an empty
// output folder and a port that has shown nothing.
class LibraryExportTest : public ::testing::Test {
protected:
    // Members are built in the order they are declared, not in the order of this list: storeDir
    // must come before container and settings, which take their paths from it, and context last,
    // since it is made from the others.
    LibraryExportTest()
        : container(std::filesystem::path(storeDir.path().toStdString())),
          settings(storeDir.filePath(QStringLiteral("settings.ini")), QSettings::IniFormat),
          context{ui, dispatcher, center, [] { return static_cast<DeviceWatcher*>(nullptr); }, settings, windows} {
        apptest::ensureApplication();
    }

    CoreDataManager& m(const char* entity) { return container.getInstance(entity); }
    // Adds a new row on each call and does not save it. The caller fills in the titles, then saves
    // through the manager of the same settings entity.
    std::shared_ptr<ManagedObject> settingsRow(LibraryKind kind) {
        auto row = m(librarySettingsEntity(kind)).newRecord(librarySettingsEntity(kind));
        return row;
    }
    // Exports kind to path (the chooser's answer); what the port showed after the chooser.
    QStringList exportTo(LibraryKind kind, const QString& path) {
        // Drops what an earlier export in the same test showed, so the returned list covers this
        // run only.
        ui.shown.clear();
        // The single scripted answer of the file chooser; an empty string plays the part of a
        // cancelled chooser.
        ui.paths = {path};
        ui.alertAnswers = {kAlertFirstButtonReturn};
        LibraryController(kind, context, m(libraryEntity(kind)), m(librarySettingsEntity(kind))).exportLibrary();
        // Runs that end silently never use the scripted button, so it is removed here rather than
        // left for a later alert.
        ui.alertAnswers.clear();
        QStringList seen;
        // Each shown item becomes one line, in the order it appeared, so a single list comparison
        // checks the texts, their order and that nothing else was shown.
        for (const auto& s : ui.shown) {
            switch (s.kind) {
            case apptest::FakeUiPort::Kind::SaveFile: seen << "save " + s.detail; break;
            case apptest::FakeUiPort::Kind::ErrorPanel:
                seen << "error " + s.code + " " + s.messageKey + " " + s.alert.informativeText;
                break;
            default: seen << "alert " + s.alert.messageText; break;
            }
        }
        return seen;
    }
    // Hidden entries are listed too, so a leftover temporary file with a leading dot would be
    // noticed. Sorting by name keeps comparisons stable.
    QStringList folderEntries(const QString& folder) const {
        return QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name);
    }
    QString complete() const { return "alert " + L("MESSAGE_COMPLETE"); }
    // Must keep the layout that exportTo builds for an error panel: code, message key, then the
    // informative text.
    QString failed() const { return "error 3001 MESSAGE_ERROR_EXPORT " + L("ERROR_3001"); }

    // Returns void because the ASSERT macros need that. The records mix quotes, commas, line
    // breaks, non-ASCII text, nulls and empty strings, so that each quoting and blank-field case
    // reaches the file.
    void fillCardLibrary() {
        CoreDataManager& cards = m("KivInformation");
        auto row = settingsRow(LibraryKind::Card);
        row->setText("FreeColumn1Title", "Owner");
        row->setInteger("IsDisplayFreeColumn1", 1);  // hidden in the table, exported all the same
        // An empty title takes the whole column out of the export: the expected header goes from
        // "Owner" straight to the third title, and the text "not exported" in C1 appears nowhere.
        row->setText("FreeColumn2Title", "");
        row->setText("FreeColumn3Title", "Site, \"B\"");
        // save() gives a true value on failure, hence ASSERT_FALSE.
        ASSERT_FALSE(m("CustomizeSettings").save());
        auto a = cards.newRecord("KivInformation");
        a->setText("SerialNumber", "C1");
        a->setText("MediaName", "Say \"cheese\"");
        a->setText("ModelName", "KIV-M");
        a->setText("Series", "Kiv-1");
        a->setText("NewRewritingLife", "Good");
        a->setDate("LatestMediaInfo", at(1700000000));
        // 05:00 UTC on 14 November 2023, which is midnight in New York at five hours behind: the
        // edge where a 12-hour clock must write 12:00 AM.
        a->setDate("LatestBackupDate", at(1699938000));
        a->setText("BakuUpDirectory1", "/media/backup one");
        a->setText("FreeColumn1", "Ann");
        a->setText("FreeColumn2", "not exported");
        a->setText("FreeColumn3", "Studio, 2");
        // The inner line break survives the export and the trailing one does not, so this reads
        // back as "line one\nline two".
        a->setText("Comment", "line one\nline two\n");
        auto b = cards.newRecord("KivInformation");
        b->setText("SerialNumber", "C2");
        b->setText("MediaName", "");
        b->setText("Series", "Kiv PRO");
        b->setText("NewRewritingLife", "-");
        // A null here and the empty string in FreeColumn3 below both come out as an empty field,
        // so the row keeps its twelve columns.
        b->setText("FreeColumn1", std::nullopt);
        b->setText("FreeColumn3", "");
        b->setText("Comment", std::nullopt);
        b->setInteger("BakuUpDirectoryUse1", 1);  // a number is never exported
        auto c = cards.newRecord("KivInformation");
        c->setText("SerialNumber", "C3");
        c->setText("MediaName", "=SUM(A1)");
        c->setText("ModelName", "KIV-X");
        c->setText("Series", "Kiv AR");
        c->setText("NewRewritingLife", "Bad");
        c->setDate("LatestMediaInfo", at(1699950000));
        c->setText("FreeColumn1", std::nullopt);
        c->setText("FreeColumn3", std::nullopt);
        // A line break at the start is dropped as well, leaving the field to begin with "Caf".
        c->setText("Comment", "\r\nCaf\u00e9 \u2713 \"ok\"");
        ASSERT_FALSE(cards.save());
    }
    void fillStorageLibrary() {
        CoreDataManager& drives = m("StorageInformation");
        auto row = settingsRow(LibraryKind::Storage);
        row->setText("freeColumn1Title", "Rack");
        // The second title is never set and the third is empty; neither column is exported, which
        // leaves "Rack" as the only free column among the eight.
        row->setText("freeColumn3Title", "");
        ASSERT_FALSE(m("CustomizeSettingsStorage").save());
        auto a = drives.newRecord("StorageInformation");
        a->setText("serialNumber", "S1|S2");
        a->setText("mediaName", "Pair");
        a->setText("modelName", "QTR-R2 4TB");
        a->setText("series", "QTR");
        a->setText("raidMode", "RAID1");
        a->setText("newRewritingLife", "Warning");
        a->setDate("latestMediaInfo", at(1700000000));
        a->setText("freeColumn1", "R1");
        a->setText("comment", "two \"disks\"\r\n");
        auto b = drives.newRecord("StorageInformation");
        b->setText("serialNumber", "S3");
        b->setText("mediaName", "Single");
        b->setText("raidMode", "-");
        b->setText("newRewritingLife", "-");
        b->setText("freeColumn1", std::nullopt);
        b->setText("comment", std::nullopt);
        ASSERT_FALSE(drives.save());
    }

    apptest::ShippedResources resources;
    FixedTimeZone zone{"America/New_York"};
    QTemporaryDir storeDir;
    QTemporaryDir out;
    StoreContainer container;
    ModalScopeDispatcher dispatcher;
    apptest::FakeUiPort ui{&dispatcher};
    NotificationCenter center;
    QSettings settings;
    apptest::NoWindows windows;
    AppContext context;
};

TEST_F(LibraryExportTest, CardLibraryMatchesItsGoldenFile) {
    fillCardLibrary();
    const QString path = out.filePath(QStringLiteral("cards.csv"));
    EXPECT_EQ(exportTo(LibraryKind::Card, path), (QStringList{"save csv", complete()}));
    const QByteArray bytes = readAll(path);
    EXPECT_EQ(bytes, readAll(QStringLiteral(ORLUNE_SOURCE_DIR "/tests/app/core/golden/card-library.csv")));
    // The file is UTF-8 without a byte order mark.
    EXPECT_FALSE(bytes.startsWith("\xEF\xBB\xBF"));
    // These bytes would appear if rows ended in CRLF after a closing quote, or if C3's leading
    // line break were kept after its opening quote.
    EXPECT_FALSE(bytes.contains("\"\r\n"));
    // Reading back through a separate CSV parser shows that the quoting can be undone, which the
    // byte comparison alone does not. For the dates, 1700000000 is 22:13:20 UTC, so 05:13 PM in
    // New York with the seconds dropped.
    const std::vector<QStringList> expected{
        {L("TITLE_MEDIA_NAME"), L("TITLE_MODEL"), L("TITLE_SERIES"), L("TITLE_REWRITINGLIFE"), L("TITLE_LASTDATE"),
         L("TITLE_LATEST_BACKUP_DATE"), L("TITLE_BACKUP_DIR1"), L("TITLE_BACKUP_DIR2"), L("TITLE_BACKUP_DIR3"), "Owner",
         "Site, \"B\"", L("TITLE_COMMENT")},
        {"Say \"cheese\"", "KIV-M", "Kiv-1", "Good", "11/14/2023 05:13 PM", "11/14/2023 12:00 AM", "/media/backup one", "",
         "", "Ann", "Studio, 2", "line one\nline two"},
        {"", "", "Kiv PRO", "-", "", "", "", "", "", "", "", ""},
        {"=SUM(A1)", "KIV-X", "Kiv AR", "Bad", "11/14/2023 03:20 AM", "", "", "", "", "", "", "Caf\u00e9 \u2713 \"ok\""},
    };
    EXPECT_EQ(modeltest::pythonCsvRows(path.toStdString()), expected);
    // The dates as the C library writes them in that zone.
    const auto r = testsupport::runShell(
        "TZ=America/New_York python3 -c 'import time; print(time.strftime(\"%m/%d/%Y %I:%M %p\", "
        "time.localtime(1699938000)))'");
    EXPECT_EQ(r.output, "11/14/2023 12:00 AM\n");
}

TEST_F(LibraryExportTest, StorageLibraryMatchesItsGoldenFile) {
    fillStorageLibrary();
    const QString path = out.filePath(QStringLiteral("drives.csv"));
    // An earlier file of that name is replaced.
    QFile earlier(path);
    ASSERT_TRUE(earlier.open(QIODevice::WriteOnly));
    earlier.write("an earlier export that is longer than the new one\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n");
    earlier.close();
    EXPECT_EQ(exportTo(LibraryKind::Storage, path), (QStringList{"save csv", complete()}));
    EXPECT_EQ(readAll(path), readAll(QStringLiteral(ORLUNE_SOURCE_DIR "/tests/app/core/golden/storage-library.csv")));
    const std::vector<QStringList> expected{
        {L("TITLE_DISK_NAME"), L("TITLE_MODEL"), L("TITLE_SERIES"), L("ST1-45"), L("TITLE_REWRITINGLIFE_DISK"),
         L("TITLE_LASTDATE"), "Rack", L("TITLE_COMMENT")},
        {"Pair", "QTR-R2 4TB", "QTR", "RAID1", "Warning", "11/14/2023 05:13 PM", "R1", "two \"disks\""},
        {"Single", "", "", "-", "-", "", "", ""},
    };
    EXPECT_EQ(modeltest::pythonCsvRows(path.toStdString()), expected);
    // Besides the replaced file nothing may remain, such as a temporary file from the write.
    EXPECT_EQ(folderEntries(out.path()), QStringList{"drives.csv"});
}

TEST_F(LibraryExportTest, SilentEndsAndAnEmptyLibrary) {
    const QString path = out.filePath(QStringLiteral("empty.csv"));
    // No settings row: nothing written, nothing said.
    EXPECT_EQ(exportTo(LibraryKind::Card, path), QStringList{"save csv"});
    // The chooser cancelled.
    settingsRow(LibraryKind::Card);
    ASSERT_FALSE(m("CustomizeSettings").save());
    EXPECT_EQ(exportTo(LibraryKind::Card, QString()), QStringList{"save csv"});
    // Covers both runs above: neither created a file.
    EXPECT_TRUE(folderEntries(out.path()).isEmpty());
    // No records: the title line only.
    EXPECT_EQ(exportTo(LibraryKind::Card, path), (QStringList{"save csv", complete()}));
    EXPECT_EQ(modeltest::pythonCsvRows(path.toStdString()).size(), 1u);
    // Checked on the raw bytes because the CSV reader removes the quotes: even a plain title is
    // written quoted.
    EXPECT_TRUE(readAll(path).startsWith("\"" + L("TITLE_MEDIA_NAME").toUtf8() + "\","));
}

TEST_F(LibraryExportTest, AnUnwritablePathAnswers3001AndLeavesNoFile) {
    fillStorageLibrary();
    QDir(out.path()).mkdir(QStringLiteral("folder"));
    // Three ways to fail: a parent folder that does not exist, a path that is itself a folder, and
    // a file system that does not let ordinary files be created.
    for (const QString& path : {out.filePath(QStringLiteral("missing/drives.csv")), out.filePath(QStringLiteral("folder")),
                                QStringLiteral("/proc/orlune-export.csv")}) {
        SCOPED_TRACE(path.toStdString());
        EXPECT_EQ(exportTo(LibraryKind::Storage, path), (QStringList{"save csv", failed()}));
    }
    // Also shows that the export did not create the "missing" folder.
    EXPECT_EQ(folderEntries(out.path()), QStringList{"folder"});
    EXPECT_TRUE(folderEntries(out.filePath(QStringLiteral("folder"))).isEmpty());
}

TEST_F(LibraryExportTest, AWriteFailureMidFileAnswers3001AndKeepsTheEarlierFile) {
    fillCardLibrary();
    CoreDataManager& cards = m("KivInformation");
    // 3000 comments of 200 characters make at least 600,000 bytes, well past both the 65,536-byte
    // limit and the 256 KiB file system used below, so each export fails after writing has begun.
    for (int i = 0; i < 3000; ++i) {
        auto r = cards.newRecord("KivInformation");
        r->setText("SerialNumber", "X" + std::to_string(i));
        r->setText("MediaName", "A card with a fairly long name " + std::to_string(i));
        r->setText("Comment", std::string(200, 'c'));
    }
    // Saved before the limit is lowered, since the limit applies to every file this process
    // writes, the store's included.
    ASSERT_FALSE(cards.save());
    const QString path = out.filePath(QStringLiteral("cards.csv"));
    QFile earlier(path);
    ASSERT_TRUE(earlier.open(QIODevice::WriteOnly));
    earlier.write("the earlier export\n");
    earlier.close();

    // The file-size limit stops the file after 64 KiB.
    {
        // By default SIGXFSZ ends the process. When it is ignored, the write past the limit fails
        // with an error instead, which the export can report.
        const auto previous = std::signal(SIGXFSZ, SIG_IGN);
        rlimit saved{};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
        rlimit small = saved;
        // Only the soft limit is lowered. The hard limit stays as it was, so the old value can be
        // put back without special rights.
        small.rlim_cur = 65536;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
        // The result is kept and checked only after the limit and the signal handler are restored,
        // so the checks run under normal conditions.
        const QStringList shown = exportTo(LibraryKind::Card, path);
        ::setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, previous);
        EXPECT_EQ(shown, (QStringList{"save csv", failed()}));
        EXPECT_EQ(readAll(path), "the earlier export\n");
        EXPECT_EQ(folderEntries(out.path()), QStringList{"cards.csv"});
    }

    // A full file system (a small tmpfs; needs the right to mount).
    QTemporaryDir small;
    if (::mount("tmpfs", small.path().toUtf8().constData(), "tmpfs", 0, "size=256k") != 0) {
        // The expectations of the first part have already run by now, and a failure among them
        // still counts despite the skip.
        GTEST_SKIP() << "no tmpfs can be mounted here: the full file system is not tried";
    }
    const QString full = small.filePath(QStringLiteral("cards.csv"));
    // Created after the mount, so that it lies on the small file system and not in the folder
    // hidden beneath it.
    QFile before(full);
    ASSERT_TRUE(before.open(QIODevice::WriteOnly));
    before.write("the earlier export\n");
    before.close();
    const QStringList shown = exportTo(LibraryKind::Card, full);
    // The file and the folder listing are read before unmounting, which discards the contents of a
    // tmpfs. The checks wait until after it, when the temporary folder can be removed again.
    const QByteArray after = readAll(full);
    const QStringList left = folderEntries(small.path());
    ::umount(small.path().toUtf8().constData());
    EXPECT_EQ(shown, (QStringList{"save csv", failed()}));
    EXPECT_EQ(after, "the earlier export\n");
    EXPECT_EQ(left, QStringList{"cards.csv"});
}

} // namespace
