// The HXB pane's backup tab: its settings, the chooser, the day's folder numbers and a backup
// run through it on real folders.
#include "app/core/MSBackupController.h"

#include "app/support/AppTestSupport.h"
#include "app/support/NoWindows.h"

#include "model/base/Strings.h"

#include <QDir>
#include <QFile>
#include <QLocale>
#include <QSettings>
#include <QTemporaryDir>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdio>

namespace {

using apptest::FakeUiPort;

// Expected texts are looked up by key instead of spelled out, so a change of wording in the string
// table does not break a test. The tests call it only while a Pane exists.
QString loc(const char* key) { return Strings::localized(QString::fromUtf8(key)); }

using apptest::RoomyVolumes;

// The controller over a fake port, a fixed day and a settings file of its own. The order of the
// members matters: settings needs the path of dir, and controller comes last because it is built
// from port, dispatcher and settings and has to be destroyed before them.
struct Pane {
    Pane() : settings(dir.filePath("settings.ini"), QSettings::IniFormat) {
        apptest::ensureApplication();
        // With the day fixed, names such as 20261213_0004 can be written out as expected values.
        controller.today = [] { return QDate(2026, 12, 13); };
        controller.volumes = [] { return std::make_unique<RoomyVolumes>(); };
        controller.useNewEngine = [] { return true; };
    }
    // Entries are made as folders. mkpath also makes missing parents and accepts a folder that is
    // already there, so an empty list still leaves an existing, empty folder.
    void makeEntries(const QString& folder, const QStringList& names) {
        QDir().mkpath(folder);
        for (const QString& n : names) QDir().mkpath(folder + "/" + n);
    }
    apptest::ShippedResources resources;
    QTemporaryDir dir;
    QSettings settings;
    ModalScopeDispatcher dispatcher;
    FakeUiPort port{&dispatcher};
    // The last argument makes the progress object of a run. The function it receives is dropped,
    // so nothing here calls it back.
    MSBackupController controller{port, dispatcher, settings,
                                  [](const QString&, std::function<void()>) { return std::make_unique<apptest::NoBackupProgress>(); }};
};

// Covers the name's two parts, the day's prefix and the four-digit number, then the search for the
// next number in one folder.
TEST(MSBackupControllerTest, FolderNamesAndTheNextNumberOfTheDay) {
    Pane p;
    EXPECT_EQ(p.controller.dateDirectoryPrefix(), QStringLiteral("20261213_"));
    EXPECT_EQ(p.controller.dateDirectoryWithSequence(7), QStringLiteral("20261213_0007"));
    EXPECT_EQ(p.controller.dateDirectoryWithSequence(0), QStringLiteral("20261213_0000"));
    // Gregorian years and ASCII digits whatever the user's locale and calendar.
    const QLocale before;
    // The default locale holds for the whole process, so it is saved before and put back after.
    // Thailand's calendar would write 2026 as 2569, and Persian has its own digits.
    QLocale::setDefault(QLocale(QLocale::Persian, QLocale::Iran));
    EXPECT_EQ(p.controller.dateDirectoryPrefix(), QStringLiteral("20261213_"));
    QLocale::setDefault(QLocale(QLocale::Thai, QLocale::Thailand));
    EXPECT_EQ(p.controller.dateDirectoryPrefix(), QStringLiteral("20261213_"));
    QLocale::setDefault(before);
    // Today by default, as date(1) writes it.
    MSBackupController plain(p.port, p.dispatcher, p.settings, {});
    // An independent source for the expected day. date ends its line with a newline, which
    // trimmed() takes off below before the underscore is added.
    FILE* date = ::popen("date +%Y%m%d", "r");
    char line[32] = {};
    ASSERT_TRUE(date && std::fgets(line, sizeof line, date));
    ::pclose(date);
    EXPECT_EQ(plain.dateDirectoryPrefix(), QString::fromLatin1(line).trimmed() + QLatin1Char('_'));
    // next is the number a new folder would get: the highest one present plus one, so 0000, 0001
    // and 0003 give 4 and the gap at 2 stays. A name has to be the prefix and exactly four more
    // characters; the dotted 0005 beside 0002 therefore leaves 3, not 6. Of the four, leading
    // digits are read: 12ab gives 13. After 9999 no number is left, which is -1 even if lower ones
    // are free.
    const struct {
        const char* what;
        QStringList entries;
        int next;
    } cases[] = {
        {"empty folder", {}, 0},
        {"up to 0003", {"20261213_0000", "20261213_0003", "20261213_0001"}, 4},
        {"hidden entries count", {".20261213_0005", "20261213_0002"}, 3},
        {"another length or date ignored", {"20261213_00099", "20261213_009", "20261212_0042", "x20261213_0042"}, 0},
        {"a suffix that does not parse", {"20261213_abcd"}, 0},
        {"leading digits read", {"20261213_12ab"}, 13},
        {"a file counts as an entry", {}, 0},
        {"the day full", {"20261213_9999"}, -1},
        {"9998 is the last", {"20261213_9998"}, 9999},
    };
    // k names the folders by row, so the seventh row, the one about a file, gets case6, which is
    // used again below. A row put in above it shifts that name.
    int k = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const QString folder = p.dir.filePath(QStringLiteral("case%1").arg(k++));
        p.makeEntries(folder, c.entries);
        EXPECT_EQ(p.controller.latestDateDirectorySequenceForPath(folder), c.next);
    }
    // The loop got 0 for this folder while it was empty. A plain file with number 0041 makes it
    // 42, so files use up numbers just as folders do.
    QFile file(p.dir.filePath("case6/20261213_0041"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    EXPECT_EQ(p.controller.latestDateDirectorySequenceForPath(p.dir.filePath("case6")), 42);
    // Folders that cannot be listed.
    EXPECT_EQ(p.controller.latestDateDirectorySequenceForPath(QString()), -1);
    // The same -1 as for a full day, and apart from the 0 of an empty folder, so one check covers
    // both reasons not to use a location.
    EXPECT_EQ(p.controller.latestDateDirectorySequenceForPath(p.dir.filePath("missing")), -1);
    EXPECT_EQ(p.controller.latestDateDirectorySequenceForPath(p.dir.filePath("case6/20261213_0041")), -1);
}

// The settings' keys and initial values; the chooser stores the folder chosen, by tag.
TEST(MSBackupControllerTest, SettingsKeysAndTheChooserStoresTheChosenFolder) {
    Pane p;
    // Locations are numbered from 1, as in their keys. Nothing is stored yet, so these are the
    // values of absent keys.
    for (int n = 1; n <= 3; ++n) {
        EXPECT_FALSE(p.controller.locationUsed(n));
        EXPECT_EQ(p.controller.locationPath(n), QString());
    }
    EXPECT_FALSE(p.controller.verifyContents());
    // One answer for each chooser, in order. Tag 4 uses up "other": the chooser opens for it too,
    // hence the three panels counted below, but its path is not stored.
    p.port.paths = {p.dir.filePath("chosen/inner"), p.dir.filePath("other"), QString()};
    p.controller.referButtonClicked(2);
    p.controller.referButtonClicked(4);  // no such location: nothing stored
    p.controller.referButtonClicked(1);  // cancelled
    EXPECT_EQ(p.settings.value("HXB.BackupView.Location2.DestPath").toString(), p.dir.filePath("chosen/inner"));
    // A cancelled chooser leaves the key absent; it does not store an empty path.
    EXPECT_FALSE(p.settings.contains("HXB.BackupView.Location1.DestPath"));
    ASSERT_EQ(p.port.shown.size(), 3u);
    EXPECT_EQ(p.port.shown[0].title, loc("Backup location"));
    p.controller.setLocationUsed(3, true);
    p.controller.setVerifyContents(true);
    // Set through the controller but read by key, which pins the key names: a renamed key would
    // lose what users have stored.
    EXPECT_TRUE(p.settings.value("HXB.BackupView.Location3.Radio").toBool());
    EXPECT_TRUE(p.settings.value("HXB.BackupView.VerifyContents").toBool());
}

// Two used locations, one holding the day's folders up to 0003 and one empty: both get 0004;
// the paths are written back standardized.
TEST(MSBackupControllerTest, BackupNumbersTheFolderOverAllUsedLocations) {
    Pane p;
    const QString source = p.dir.filePath("folder");
    QDir().mkpath(source + "/.hidden");
    QFile f(source + "/a file.txt");
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("contents");
    f.close();
    // By its own entries "one" would go on with 4 and "two" with 0. The higher number is taken for
    // both, so a run has the same folder name in each used location.
    p.makeEntries(p.dir.filePath("one"), {"20261213_0000", "20261213_0003"});
    p.makeEntries(p.dir.filePath("two"), {});
    p.controller.setLocationUsed(1, true);
    // The added "/./" has to be gone from the stored path, which is compared with the plain one
    // after the run.
    p.controller.setLocationPath(1, p.dir.filePath("one") + "/./");
    p.controller.setLocationUsed(2, false);
    p.controller.setLocationPath(2, p.dir.filePath("missing"));  // not used: not looked at
    p.controller.setLocationUsed(3, true);
    p.controller.setLocationPath(3, p.dir.filePath("two"));
    p.controller.setVerifyContents(true);
    // The slash at the end must not change the result: the file is expected directly in the
    // numbered folder, without a level named "folder".
    p.controller.setSourcePath(source + "/");
    // The run shows two panels and both get their first button; the second is the closing message
    // checked at the end.
    p.port.alertAnswers = {kAlertFirstButtonReturn, kAlertFirstButtonReturn};
    EXPECT_TRUE(p.controller.backupButtonClicked());
    EXPECT_EQ(p.controller.destName(), QStringLiteral("20261213_0004"));
    for (const char* where : {"one", "two"})
        EXPECT_TRUE(QFile::exists(p.dir.filePath(QString::fromLatin1(where) + "/20261213_0004/a file.txt"))) << where;
    EXPECT_FALSE(QFile::exists(p.dir.filePath("missing")));
    EXPECT_EQ(p.settings.value("HXB.BackupView.Location1.DestPath").toString(), p.dir.filePath("one"));
    ASSERT_EQ(p.port.shown.size(), 2u);
    EXPECT_EQ(p.port.shown[1].alert.messageText,
              loc("Backup process is complete.") + "\n" + loc("File comparison completed."));
}

// A used location that is empty, missing or full of today's folders: "1007" naming it, nothing run.
TEST(MSBackupControllerTest, AnInvalidOrFullLocationStopsBeforeAnything) {
    // Each row spoils location 2 while location 1 stays usable, so one bad location is shown to
    // stop the whole run.
    const struct {
        const char* what;
        QString path;  // relative to the pane's folder; "" for an empty path
        QStringList entries;
    } cases[] = {{"empty path", "", {}}, {"missing", "missing", {}}, {"day full", "full", {"20261213_9999"}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Pane p;
        QDir().mkpath(p.dir.filePath("src"));
        p.makeEntries(p.dir.filePath("ok"), {});
        // Only the row with entries gets its folder made; "missing" has to stay absent.
        if (!c.entries.isEmpty()) p.makeEntries(p.dir.filePath(c.path), c.entries);
        p.controller.setSourcePath(p.dir.filePath("src"));
        p.controller.setLocationUsed(1, true);
        p.controller.setLocationPath(1, p.dir.filePath("ok"));
        p.controller.setLocationUsed(2, true);
        // filePath("") would give the temporary folder itself, which exists, so the empty path is
        // passed as an empty string.
        p.controller.setLocationPath(2, c.path.isEmpty() ? QString() : p.dir.filePath(c.path));
        p.port.alertAnswers = {kAlertFirstButtonReturn};
        EXPECT_FALSE(p.controller.backupButtonClicked());
        ASSERT_EQ(p.port.shown.size(), 1u);
        EXPECT_EQ(p.port.shown[0].code, QStringLiteral("1007"));
        EXPECT_EQ(p.port.shown[0].alert.messageText,
                  loc("\"Backup location %@\" is an invalid path as a backup location.").replace("%@", "2"));
        // The usable location stays untouched too: the used locations are checked before the first
        // folder is made.
        EXPECT_TRUE(QDir(p.dir.filePath("ok")).isEmpty());
    }
}

} // namespace
