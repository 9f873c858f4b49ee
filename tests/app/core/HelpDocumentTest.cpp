// The help document of the Help menu: the build writes it into the build tree's resource folder,
// where the shell's Help command finds it and hands it to the desktop's opener; it is judged by
// poppler's pdfinfo and pdftotext (a PDF of several A4 pages holding the manual's sections); the
// generator gives the same bytes for the same text and refuses a missing or empty text without
// leaving a file behind.
#include "app/core/MainFormController.h"
#include "app/core/ProgramWindows.h"

#include "app/support/AppTestSupport.h"
#include "app/support/ShellFakes.h"

#include "model/base/NotificationCenter.h"
#include "model/base/Resources.h"
#include "model/watcher/DeviceWatcher.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace {

const QString kBuildResources = QStringLiteral(ORLUNE_BUILD_RESOURCE_DIR);
const QString kDocument = kBuildResources + QStringLiteral("/ZAR_Help.pdf");

// Runs a program to its end; its standard output, or nullopt when it did not end with status 0.
std::optional<QString> run(const QString& program, const QStringList& arguments) {
    QProcess p;
    p.start(program, arguments);
    if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) return std::nullopt;
    return QString::fromUtf8(p.readAllStandardOutput());
}

// Runs the generator on the offscreen platform; its exit status (-1 when it did not end).
int makeHelp(const QString& source, const QString& output) {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0"));
    p.setProcessEnvironment(env);
    p.start(QStringLiteral(ORLUNE_MAKEHELP), {source, output});
    if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit) return -1;
    return p.exitCode();
}

QByteArray bytesOf(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The shell over the fakes, with the Help command's opener recording what it is given.
class HelpCommand : public ::testing::Test {
protected:
    void SetUp() override { apptest::ensureApplication(); }
    void TearDown() override { Resources::setDirectory(QString()); }

    MainFormController& make(bool openerSucceeds) {
        ShellHooks hooks;
        hooks.thresholdTableFails = [] { return false; };
        hooks.exit = [](int) {};
        hooks.storeFixups = [] { return std::optional<StoreError>(); };
        hooks.storeMends = [] {};
        hooks.openFile = [this, openerSucceeds](const QString& file) {
            opened << file;
            return openerSucceeds;
        };
        controller = std::make_unique<MainFormController>(context, tabs, watches, std::move(hooks));
        return *controller;
    }

    // The log lines written while f runs.
    template <typename F> QStringList logOf(F f) {
        static QStringList* sink = nullptr;
        QStringList log;
        sink = &log;
        const auto previous =
            qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& m) { *sink << m; });
        f();
        qInstallMessageHandler(previous);
        return log;
    }

    ModalScopeDispatcher dispatcher;
    apptest::FakeUiPort port{&dispatcher};
    NotificationCenter center;
    apptest::FlagSettings flags;
    ProgramWindows windows;
    AppContext context{port, dispatcher, center, [] { return static_cast<DeviceWatcher*>(nullptr); }, flags.settings,
                       windows};
    apptest::ListTabView tabs;
    QStringList calls;
    apptest::RecordingWatches watches{calls};
    std::unique_ptr<MainFormController> controller;
    QStringList opened;
};

TEST_F(HelpCommand, OpensTheBuiltDocumentFromTheResourceFolder) {
    Resources::setDirectory(kBuildResources);
    MainFormController& shell = make(true);
    const QStringList log = logOf([&] { shell.menuAction(MenuAction::showPDFHelp); });
    ASSERT_EQ(opened, QStringList{kDocument});
    EXPECT_TRUE(bytesOf(opened.front()).startsWith("%PDF-"));
    EXPECT_EQ(log, QStringList{QStringLiteral("showPDFHelp [%1] [ZAR_Help.pdf] [%2]").arg(kBuildResources, kDocument)});
    EXPECT_TRUE(port.shown.empty());
}

// Logged, and told with the path (the texts themselves: MainFormControllerTest).
TEST_F(HelpCommand, AMissingDocumentOrAFailedOpenerIsLoggedAndTold) {
    const QTemporaryDir empty;
    ASSERT_TRUE(empty.isValid());
    Resources::setDirectory(empty.path());
    port.alertAnswers = {kAlertFirstButtonReturn, kAlertFirstButtonReturn};
    MainFormController& shell = make(true);
    QStringList log = logOf([&] { shell.menuAction(MenuAction::showPDFHelp); });
    EXPECT_TRUE(opened.isEmpty());
    EXPECT_EQ(log.value(log.size() - 1), QStringLiteral("showPDFHelp: the help document cannot be opened")) << log.join('\n').toStdString();

    Resources::setDirectory(kBuildResources);
    MainFormController& failing = make(false);
    log = logOf([&] { failing.menuAction(MenuAction::showPDFHelp); });
    EXPECT_EQ(opened, QStringList{kDocument});
    EXPECT_EQ(log.value(log.size() - 1), QStringLiteral("showPDFHelp: the help document cannot be opened")) << log.join('\n').toStdString();
    ASSERT_EQ(port.shown.size(), 2U);
    EXPECT_TRUE(port.shown[1].alert.informativeText.contains(kDocument));
}

// poppler's reading of the document the build wrote.
TEST(HelpDocument, IsAnA4PdfOfSeveralPagesHoldingTheManualsSections) {
    const std::optional<QString> info = run(QStringLiteral("pdfinfo"), {kDocument});
    ASSERT_TRUE(info) << "pdfinfo cannot read " << kDocument.toStdString();
    const QRegularExpressionMatch pages = QRegularExpression(QStringLiteral("^Pages:\\s+(\\d+)$"),
                                                             QRegularExpression::MultilineOption).match(*info);
    ASSERT_TRUE(pages.hasMatch()) << info->toStdString();
    EXPECT_GE(pages.captured(1).toInt(), 4);
    EXPECT_TRUE(info->contains(QRegularExpression(QStringLiteral("Page size:\\s+595(\\.\\d+)? x 84[12](\\.\\d+)? pts \\(A4\\)"))))
        << info->toStdString();
    EXPECT_TRUE(info->contains(QRegularExpression(QStringLiteral("^Title:\\s+Orlune Utility Help$"),
                                                  QRegularExpression::MultilineOption)));

    const std::optional<QString> raw = run(QStringLiteral("pdftotext"), {kDocument, QStringLiteral("-")});
    ASSERT_TRUE(raw);
    // As a reader searches it: ligatures ("fi") as their letters, a line wrapped in a table cell
    // as one blank.
    QString words = raw->normalized(QString::NormalizationForm_KC);
    words.replace(QRegularExpression(QStringLiteral("\\s+")), QStringLiteral(" "));
    const std::optional<QString> text = words;
    // Section titles, the screen's names and the codes a user meets, as the reader sees them.
    for (const char* expected :
         {"Orlune Utility Help", "Starting the program", "Cards: the Kiv tab", "Formatting a card",
          "Formatting several cards", "Backing up a card", "The card library: the Kiv Library tab",
          "Exporting the library", "Storage drives: the Storage tab", "Drive health", "Formatting a disk or a volume",
          "Reader/writer firmware update", "Kiv Reader/Writer Display", "Rewriting-life alert", "Feature settings",
          "Uninstalling", "Error codes", "Verify the copies after the backup", "Update MOLA-KW500 Firmware...",
          "Feature Settings...", "Export Card Library...", "9999", "6080", "1007", "4008"})
        EXPECT_TRUE(text->contains(QString::fromUtf8(expected))) << "missing: " << expected;
    // Every page carries its number at its foot.
    const QStringList pageTexts = raw->split(QLatin1Char('\f'), Qt::SkipEmptyParts);
    for (int i = 0; i < pageTexts.size(); ++i) {
        const QString last = pageTexts[i].trimmed().split(QLatin1Char('\n')).last().trimmed();
        EXPECT_EQ(last, QString::number(i + 1)) << "page " << i + 1;
    }
}

TEST(HelpDocument, TheSameTextGivesTheSameBytesAndBadTextLeavesNoFile) {
    const QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString source = dir.filePath(QStringLiteral("help.md"));
    {
        QFile f(source);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("# Title\n\nSome text.\n\n## Section\n\n| a | b |\n|---|---|\n| 1 | 2 |\n");
    }
    const QString first = dir.filePath(QStringLiteral("first.pdf"));
    const QString second = dir.filePath(QStringLiteral("second.pdf"));
    ASSERT_EQ(makeHelp(source, first), 0);
    ASSERT_EQ(makeHelp(source, second), 0);
    const QByteArray a = bytesOf(first);
    EXPECT_TRUE(a.startsWith("%PDF-"));
    EXPECT_EQ(a, bytesOf(second));
    EXPECT_TRUE(run(QStringLiteral("pdfinfo"), {first}));

    const struct {
        const char* name;
        QByteArray content;  // empty name: the source is not there at all
    } bad[] = {{"missing.md", {}}, {"empty.md", QByteArray("\n  \n")}};
    for (const auto& c : bad) {
        const QString path = dir.filePath(QString::fromLatin1(c.name));
        if (!c.content.isEmpty()) {
            QFile f(path);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(c.content);
        }
        const QString out = dir.filePath(QString::fromLatin1(c.name) + QStringLiteral(".pdf"));
        EXPECT_EQ(makeHelp(path, out), 1) << c.name;
        EXPECT_FALSE(QFile::exists(out)) << c.name;
    }
}

} // namespace
