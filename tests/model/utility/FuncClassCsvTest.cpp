/*
 * Exports records to a CSV file in a temporary folder and checks the result twice over: as rows
 * read back by Python, and as raw bytes where a reader cannot tell two spellings apart. Keys fix
 * the column order, titles supply the header and records fill the rows. The time zone, the
 * file-size limit and a signal's handling belong to the whole process, so the tests that change
 * them put them back.
 */
#include "model/utility/Func_Class.h"

#include "model/support/CsvOracle.h"
#include "model/support/ModelTestSupport.h"
#include "support/ShellCommand.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include <sys/resource.h>

#include <csignal>
#include <filesystem>

namespace {

using modeltest::readFile;

class FuncClassCsvTest : public ::testing::Test {
protected:
    std::string path() const { return tmp.file("library.csv"); }
    QString qpath() const { return QString::fromStdString(path()); }
    platformtest::TempDir tmp;
};

TEST_F(FuncClassCsvTest, PythonReadsBackEveryField) {
    const char* savedTz = std::getenv("TZ");
    // Copied because setenv may invalidate the pointer getenv returned. Afterwards savedTz only
    // tells a variable that was unset from one that was empty.
    const std::string previousTz = savedTz ? savedTz : "";
    ::setenv("TZ", "Asia/Tokyo", 1);
    ::tzset();
    const QStringList keys{QStringLiteral("MediaName"), QStringLiteral("Capacity"), QStringLiteral("LatestMediaInfo"),
                           QStringLiteral("Comment"), QStringLiteral("FreeColumn1")};
    const QHash<QString, QString> titles{{QStringLiteral("MediaName"), QStringLiteral("Name")},
                                         {QStringLiteral("Capacity"), QStringLiteral("Size")},
                                         {QStringLiteral("LatestMediaInfo"), QStringLiteral("Last \"update\"")},
                                         {QStringLiteral("Comment"), QStringLiteral("Comment, remarks")},
                                         {QStringLiteral("FreeColumn1"), QStringLiteral("")}};
    // 1700000000 is 2023-11-14 22:13:20 UTC; nine hours on it is 07:13:20 on the 15th, so the
    // expected text shows both the conversion to local time and the changed day.
    const QDateTime date = QDateTime::fromSecsSinceEpoch(1700000000, Qt::UTC);  // 07:13 next day in Tokyo
    // The comment's line breaks at either end, U+2028 included, are dropped while the inner ones
    // stay. The last record has no values at all and still has to give a row.
    const QList<QVariantMap> records{
        {{QStringLiteral("MediaName"), QStringLiteral("Say \"cheese\"")},
         {QStringLiteral("Capacity"), 64},
         {QStringLiteral("LatestMediaInfo"), date},
         {QStringLiteral("Comment"), QStringLiteral("\r\n\nfirst line\r\nsecond, \"quoted\"\nthird\u2028\n")},
         {QStringLiteral("FreeColumn1"), QStringLiteral("")}},
        {{QStringLiteral("MediaName"), QStringLiteral("=SUM(A1)")},
         {QStringLiteral("Capacity"), 1.5},
         {QStringLiteral("Comment"), QString()}},
        {},
    };
    ASSERT_TRUE(Func_Class::writeCsvFile(qpath(), keys, titles, records));
    const std::vector<QStringList> expected{
        {QStringLiteral("Name"), QStringLiteral("Size"), QStringLiteral("Last \"update\""),
         QStringLiteral("Comment, remarks"), QStringLiteral("")},
        {QStringLiteral("Say \"cheese\""), QStringLiteral(""), QStringLiteral("11/15/2023 07:13 AM"),
         QStringLiteral("first line\r\nsecond, \"quoted\"\nthird"), QStringLiteral("")},
        {QStringLiteral("=SUM(A1)"), QStringLiteral(""), QStringLiteral(""), QStringLiteral(""), QStringLiteral("")},
        {QStringLiteral(""), QStringLiteral(""), QStringLiteral(""), QStringLiteral(""), QStringLiteral("")},
    };
    EXPECT_EQ(modeltest::pythonCsvRows(path()), expected);
    // UTF-8 without a byte-order mark, "\n" line ends; an empty text is "" but a missing value
    // or a number an empty field.
    const std::string bytes = readFile(path());
    EXPECT_EQ(bytes.substr(0, 7), "\"Name\",");
    // Five keys without values make four bare commas.
    EXPECT_EQ(bytes.substr(bytes.size() - 6), "\n,,,,\n");
    EXPECT_NE(bytes.find("\"Say \"\"cheese\"\"\",,\"11/15/2023 07:13 AM\",\"first line\r\nsecond"), std::string::npos);
    EXPECT_NE(bytes.find("third\",\"\"\n"), std::string::npos) << bytes;  // empty free column written as ""
    // The null Comment is present in the record, so it is written as "", while the number 1.5 and
    // the two absent values leave nothing between their commas.
    EXPECT_NE(bytes.find("\n\"=SUM(A1)\",,,\"\",\n"), std::string::npos);
    if (savedTz) ::setenv("TZ", previousTz.c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
}

// A key without a title adds nothing to the header, not even its comma; a titled key brings a
// comma before it unless it is the first key. With only k2 titled the header is ,"Two" and with k1
// and k3 it is "One","Three". The data row keeps a field for each of the three keys.
TEST_F(FuncClassCsvTest, HeaderOfUntitledKeys) {
    const QStringList keys{QStringLiteral("k1"), QStringLiteral("k2"), QStringLiteral("k3")};
    const struct {
        QHash<QString, QString> titles;
        const char* header;
    } cases[] = {
        {{{QStringLiteral("k2"), QStringLiteral("Two")}}, ",\"Two\"\n"},  // begins with a comma
        {{{QStringLiteral("k1"), QStringLiteral("One")}, {QStringLiteral("k3"), QStringLiteral("Three")}},
         "\"One\",\"Three\"\n"},
        {{}, "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        ASSERT_TRUE(Func_Class::writeCsvFile(qpath(), keys, c.titles, {{{QStringLiteral("k3"), QStringLiteral("x")}}}));
        EXPECT_EQ(readFile(path()), std::string(c.header) + ",,\"x\"\n");
    }
}

TEST_F(FuncClassCsvTest, RefusesBadArgumentsAndReportsFailedWrites) {
    const QStringList keys{QStringLiteral("k")};
    EXPECT_FALSE(Func_Class::writeCsvFile(QString(), keys, {}, {}));
    EXPECT_FALSE(Func_Class::writeCsvFile(qpath(), {}, {}, {}));
    // Neither refused call above may leave a file behind.
    EXPECT_FALSE(std::filesystem::exists(path()));
    EXPECT_FALSE(Func_Class::writeCsvFile(QString::fromStdString(tmp.file("none/library.csv")), keys, {}, {}));
    std::filesystem::create_directory(tmp.file("folder"));
    EXPECT_FALSE(Func_Class::writeCsvFile(QString::fromStdString(tmp.file("folder")), keys, {}, {}));

    // An existing file is replaced, not appended to.
    std::ofstream(path()) << "old contents that are longer than the new ones\n";
    // The old text is longer than the new, so a write that did not truncate would leave its tail.
    // One untitled key and no records give just the header's line end.
    ASSERT_TRUE(Func_Class::writeCsvFile(qpath(), keys, {}, {}));
    EXPECT_EQ(readFile(path()), "\n");

    // The file system refuses the rest of the file after the first kilobyte (the file-size limit):
    // the export answers false, not true, and the earlier file stays as it was, with no partial
    // file beside it.
    QList<QVariantMap> many;
    // Each row takes at least 26 bytes with its quotes and line end, so the whole is over 26,000
    // bytes, far past the limit of 1024.
    for (int i = 0; i < 1000; ++i) many.append({{QStringLiteral("k"), QStringLiteral("a fairly long comment %1").arg(i)}});
    // By default this signal ends the process when a write passes the limit; ignored, the write
    // fails with an error that the export can report.
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit small = saved;
    // Only the soft limit is lowered: an unprivileged process may raise it again up to the hard
    // limit, but could not restore a lowered hard one.
    small.rlim_cur = 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    modeltest::LogCapture log;
    // The result is kept and checked later, so that the limit is lifted before GoogleTest has
    // anything to write.
    const bool written = Func_Class::writeCsvFile(qpath(), keys, {}, many);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previousHandler);
    EXPECT_FALSE(written);
    EXPECT_EQ(readFile(path()), "\n");
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(path()).parent_path()))
        left.push_back(entry.path().filename().string());
    // Directory iteration has no defined order.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"folder", std::filesystem::path(path()).filename().string()}));
    // The capture began after the earlier refusals, so this counts the lines of the failed write
    // alone.
    ASSERT_EQ(log.lines.size(), 1);
    EXPECT_TRUE(log.lines[0].startsWith(QStringLiteral("Func_Class:File Write Exception"))) << log.lines[0].toStdString();
}

} // namespace
