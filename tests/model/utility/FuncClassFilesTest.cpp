/*
 * Runs the path and folder helpers against small real trees built in a temporary folder, and
 * compares their answers with sums, lengths and lists worked out by hand. The fixture's put()
 * makes the files, and later checks in a test often build on files put there earlier, so their
 * order matters. Shortening a path is pure text work and needs no fixture. The last test also
 * watches the process's working directory from a second thread's point of view.
 */
#include "model/utility/Func_Class.h"

#include "model/support/ModelTestSupport.h"
#include "support/ShellCommand.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <thread>

namespace {

using modeltest::LogCapture;
namespace fs = std::filesystem;

class FuncClassFilesTest : public ::testing::Test {
protected:
    // Makes the parent folders as needed and writes exactly size bytes, so that folder sizes can
    // be foretold as plain sums.
    void put(const std::string& relative, std::size_t size) {
        const fs::path p = fs::path(tmp.path()) / relative;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << std::string(size, 'x');
    }
    QString root() const { return QString::fromStdString(tmp.path()); }
    platformtest::TempDir tmp;
};

TEST(FuncClassPaths, ShortensBeyondSixtyCharacters) {
    // "/Volumes/" has 9 characters, and 51 more make the longest path that is left alone.
    const QString sixty = QStringLiteral("/Volumes/") + QString(51, QLatin1Char('a'));
    ASSERT_EQ(sixty.size(), 60);
    EXPECT_EQ(Func_Class::changeShortDirectoryPath(sixty), sixty);
    const QString sixtyOne = sixty + QLatin1Char('b');
    const QString shortened = Func_Class::changeShortDirectoryPath(sixtyOne);
    // 27 characters from each end and three dots make 57, so the 61 characters lose their middle
    // 7.
    EXPECT_EQ(shortened.size(), 57);
    EXPECT_EQ(shortened, sixtyOne.left(27) + QStringLiteral("...") + sixtyOne.right(27));
    EXPECT_TRUE(shortened.endsWith(QStringLiteral("aab")));
    EXPECT_EQ(Func_Class::changeShortDirectoryPath(QString()), QString());
}

TEST_F(FuncClassFilesTest, BackupSizeSkipsTrashesAndDotUnderscoreDot) {
    // The card root of the backup dialogs: a 10-byte file in ".Trashes", a 20-byte clip.
    put(".Trashes/501/old.MXF", 10);
    put("CLIP/A001.MXF", 20);
    // The clip's 20 bytes alone; the full size below adds the 10 in the trash folder.
    EXPECT_EQ(Func_Class::getDirectorySizeForBackup(root()), 20.0);
    EXPECT_EQ(Func_Class::getDirectorySize(root()), 30.0);

    // Only relative paths beginning with either prefix are skipped.
    put("._.Trashes", 4);      // skipped
    put(".TrashesCopy", 100);  // skipped: begins with ".Trashes"
    put("._A001.MXF", 1000);   // counted: "._" without the second "."
    put("CLIP/._.x", 3000);    // counted: the prefix is not at the start
    // 20 + 1000 + 3000; the full size adds the skipped 10 + 4 + 100 to reach 4134.
    EXPECT_EQ(Func_Class::getDirectorySizeForBackup(root()), 4020.0);
    // A trailing slash must not shift where the relative paths begin, or the prefixes would no
    // longer match.
    EXPECT_EQ(Func_Class::getDirectorySizeForBackup(root() + QLatin1Char('/')), 4020.0);
    EXPECT_EQ(Func_Class::getDirectorySize(root()), 4134.0);

    // Links count nothing; a nil path -1; a missing folder 0.
    fs::create_directory_symlink(tmp.path() + "/CLIP", tmp.path() + "/link");
    fs::create_symlink(tmp.path() + "/CLIP/A001.MXF", tmp.path() + "/file-link");
    // Following the links would add 3020 bytes for the folder and 20 for the file.
    EXPECT_EQ(Func_Class::getDirectorySize(root()), 4134.0);
    EXPECT_EQ(Func_Class::getDirectorySizeForBackup(root()), 4020.0);
    // The negative answer keeps a missing argument apart from a folder that holds nothing.
    EXPECT_EQ(Func_Class::getDirectorySize(QString()), -1.0);
    EXPECT_EQ(Func_Class::getDirectorySizeForBackup(QString()), -1.0);
    EXPECT_EQ(Func_Class::getDirectorySize(root() + QStringLiteral("/none")), 0.0);
    EXPECT_EQ(Func_Class::getDirectorySizeForBackup(root() + QStringLiteral("/none")), 0.0);
}

TEST_F(FuncClassFilesTest, PathLengthCountsUtf16UnitsOfTheLongestFullPath) {
    EXPECT_EQ(Func_Class::getDirectoryPathLength(root()), root().size());  // only the root
    put("a/b/c.txt", 1);
    // "/a/b/c.txt" adds 10 to the root's length.
    EXPECT_EQ(Func_Class::getDirectoryPathLength(root()), root().size() + 10);
    // "é" is one unit, "😀" two (a surrogate pair), though four bytes in UTF-8.
    put("d/\xC3\xA9\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80/f", 1);
    // The slash, "d/", a name of 1 + 3 * 2 units and "/f" add 12, which beats the 10 before.
    // Counted in UTF-8 bytes the name alone would be 14.
    EXPECT_EQ(Func_Class::getDirectoryPathLength(root()), root().size() + 1 + 2 + 7 + 2);
    EXPECT_EQ(Func_Class::getDirectoryPathLength(root() + QLatin1Char('/')), root().size() + 1 + 2 + 7 + 2);
    EXPECT_EQ(Func_Class::getDirectoryPathLength(QString()), 0);
}

TEST_F(FuncClassFilesTest, ListsFoldersOrTheOtherEntries) {
    put("A/B/one.txt", 1);
    put("A/two.txt", 1);
    put("C/three.txt", 1);
    fs::create_directory_symlink(tmp.path() + "/A", tmp.path() + "/L");
    // 0 asks for folders, 1 for everything else. The link to a folder counts among the others and
    // is not entered: nothing below L is listed.
    EXPECT_EQ(Func_Class::getAllFileOrDirectory(root(), 0),
              (QStringList{QStringLiteral("A"), QStringLiteral("A/B"), QStringLiteral("C")}));
    EXPECT_EQ(Func_Class::getAllFileOrDirectory(root(), 1),
              (QStringList{QStringLiteral("A/B/one.txt"), QStringLiteral("A/two.txt"), QStringLiteral("C/three.txt"),
                           QStringLiteral("L")}));
    EXPECT_TRUE(Func_Class::getAllFileOrDirectory(root() + QStringLiteral("/none"), 0).isEmpty());
}

TEST_F(FuncClassFilesTest, LatestCreationDateOfTheClipFolders) {
    const QString card = root();
    EXPECT_FALSE(Func_Class::getLatestCreationDate(card).isValid());  // no clip folder
    EXPECT_FALSE(Func_Class::getLatestCreationDate(QString()).isValid());
    put("RVXM/CLPR/sub/c1.mp4", 1);
    put("QLROOT/CLIP/c2.Mov", 1);
    // Made after c2, like the text file below, so counting either could move the latest date past
    // c2's.
    put("ClIP/c3.avi", 1);          // AVI is not searched in this folder
    put("RVXM/CLPR/later.txt", 1);  // no clip extension
    // The birth time of c2 (the last clip made), as stat(1) gives it.
    const auto birth = testsupport::runShell("stat -c %W " + testsupport::shellQuote(tmp.path() + "/QLROOT/CLIP/c2.Mov"));
    ASSERT_EQ(birth.status, 0);
    const qint64 seconds = std::stoll(birth.output);
    // stat prints 0 when the birth time is unknown, which leaves nothing to compare with.
    if (seconds == 0) GTEST_SKIP() << "no birth times on this file system";
    const QDateTime latest = Func_Class::getLatestCreationDate(card);
    ASSERT_TRUE(latest.isValid());
    EXPECT_EQ(latest.toSecsSinceEpoch(), seconds);
    // The folder holds only c3.avi, so the answer depends on the extensions passed in; "AVI"
    // matches the lower-case name.
    EXPECT_FALSE(Func_Class::getLatestCreationDate(card, QStringLiteral("/ClIP/"), {QStringLiteral("MXF")}).isValid());
    EXPECT_TRUE(Func_Class::getLatestCreationDate(card, QStringLiteral("/ClIP/"), {QStringLiteral("AVI")}).isValid());
}

TEST_F(FuncClassFilesTest, CreatesFoldersWithoutMovingTheWorkingDirectory) {
    char before[4096];
    ASSERT_NE(::getcwd(before, sizeof before), nullptr);
    put("exists/file", 1);

    EXPECT_TRUE(Func_Class::createDirectorysAtPath(root() + QStringLiteral("/exists/new/deeper")));
    EXPECT_TRUE(fs::is_directory(tmp.path() + "/exists/new/deeper"));
    // The same folder spelled with a doubled slash, a "." and a slash at the end; that it already
    // exists is no failure.
    EXPECT_TRUE(Func_Class::createDirectorysAtPath(root() + QStringLiteral("/exists//new/./deeper/")));

    {
        LogCapture log;
        // A component that is a file, and one that cannot be made (a name too long).
        EXPECT_FALSE(Func_Class::createDirectorysAtPath(root() + QStringLiteral("/exists/file/below")));
        // 300 characters exceed the 255 bytes that common Linux file systems allow for a name.
        EXPECT_FALSE(Func_Class::createDirectorysAtPath(root() + QLatin1Char('/') + QString(300, QLatin1Char('n'))));
        // Each failure logs exactly one line.
        EXPECT_EQ(log.lines, (QStringList{QStringLiteral("Func_Class:File Error ExceptionDirectory Creation Failed"),
                                          QStringLiteral("Func_Class:File Error ExceptionDirectory Creation Failed")}));
    }
    EXPECT_FALSE(fs::exists(tmp.path() + "/exists/file/below"));
    EXPECT_FALSE(Func_Class::createDirectorysAtPath(QString()));

    // Relative file operations of another thread meanwhile find the same working directory.
    std::atomic<bool> stop{false};
    // The working directory belongs to the process, not to a thread, so a helper that changed it
    // even briefly could be caught by the loop below. Each pass uses a new number, so there are
    // always folders to make.
    std::thread creator([&] {
        for (int i = 0; i < 200 && !stop; ++i)
            Func_Class::createDirectorysAtPath(root() + QStringLiteral("/t/%1/x").arg(i));
    });
    for (int i = 0; i < 200; ++i) {
        char now[4096];
        ASSERT_NE(::getcwd(now, sizeof now), nullptr);
        ASSERT_STREQ(now, before);
    }
    // Lets the creator finish early once the checks are done; it uses stop and the temporary
    // folder, so it is joined before they go.
    stop = true;
    creator.join();
}

} // namespace
