// The backup controller on real folders below /tmp: its checks, both engines, verification,
// faults put between copy and verify, cancels, and the FAT32 limit on a simulated FAT mount.
#include "app/core/BackupController.h"
#include "app/core/BackupOperations.h"

#include "app/support/AppTestSupport.h"

#include "drive/MSFileOps.h"
#include "model/base/Strings.h"
#include "platform/Machine.h"
#include "platform/DiskSession.h"
#include "platform/sim/Lab.h"
#include "platform/sim/SimMachine.h"
#include "model/utility/Func_Class.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <map>

namespace {

using apptest::FakeUiPort;

QString loc(const char* key) { return Strings::localized(QString::fromUtf8(key)); }

// The progress window as a recorder; cancelWhen (if set) presses Cancel once it answers true.
class FakeProgress final : public BackupProgress {
public:
    struct Record {
        double max = 0;
        double value = 0;
        bool shown = false;
        bool hidden = false;
        QString information;
        int increments = 0;
        double valueAtCancel = -1;
    };
    FakeProgress(std::shared_ptr<Record> r, std::function<void()> cancel, std::function<bool(const Record&)> when,
                 bool cancelOnShow = false)
        : m_r(std::move(r)), m_cancel(std::move(cancel)), m_when(std::move(when)), m_cancelOnShow(cancelOnShow) {}
    void setMinValue(double) override {}
    void setMaxValue(double v) override { m_r->max = v; }
    void setDoubleValue(double v) override { m_r->value = v; }
    void incrementBy(double d) override {
        m_r->value += d;
        ++m_r->increments;
        if (m_when && !m_cancelled && m_when(*m_r)) {
            m_cancelled = true;
            m_r->valueAtCancel = m_r->value;
            m_cancel();
        }
    }
    void setInformation(const QString& t) override { m_r->information = t; }
    void startAnimation() override {}
    void makeKeyAndOrderFront() override {
        m_r->shown = true;
        if (m_cancelOnShow) m_cancel();  // before anything is listed or copied
    }
    void orderOut() override { m_r->hidden = true; }

private:
    std::shared_ptr<Record> m_r;
    std::function<void()> m_cancel;
    std::function<bool(const Record&)> m_when;
    bool m_cancelled = false;
    bool m_cancelOnShow;
};

// Volumes as a test sets them: the source's used bytes, each location's free bytes (by the
// location's device, as the system's would), and the system's kind.
class FakeVolumes final : public BackupVolumes {
public:
    std::uint64_t used = 1000;
    std::uint64_t freeBytes = 1ULL << 40;
    bool attributesFail = false;
    std::optional<std::uint64_t> usedBytes(const QString&, QString& error) override {
        if (attributesFail) {
            error = QStringLiteral("the source's file system cannot be read");
            return std::nullopt;
        }
        return used;
    }
    std::optional<Volume> volumeOf(const QString& path) override {
        struct stat st {};
        if (::stat(QFile::encodeName(path).constData(), &st) != 0) return std::nullopt;
        return Volume{static_cast<std::uint64_t>(st.st_dev), freeBytes};
    }
    QString fileSystemKind(const QString& path) override { return m_system->fileSystemKind(path); }

private:
    std::unique_ptr<BackupVolumes> m_system = systemBackupVolumes();
};

void writeFile(const QString& path, qint64 size, char seed) {
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << path.toStdString();
    QByteArray block(65536, 0);
    for (int i = 0; i < block.size(); ++i) block[i] = static_cast<char>(seed + i * 7 + i / 251);
    for (qint64 left = size; left > 0; left -= block.size()) f.write(block.constData(), std::min<qint64>(left, block.size()));
}

// A card-like tree with what a backup must carry: hidden files and folders, empty folders,
// names with spaces, quotes and a newline, and a larger clip.
void makeTree(const QString& root, qint64 clipBytes = 3 << 20) {
    writeFile(root + "/CLIP/C0001.MP4", clipBytes, 1);
    writeFile(root + "/CLIP/C0002.MP4", 200000, 2);
    writeFile(root + "/.hidden top", 1234, 3);
    writeFile(root + "/CLIP/.meta/inside hidden.xml", 777, 4);
    writeFile(root + "/name with spaces/it's \"quoted\".txt", 4321, 5);
    writeFile(root + QStringLiteral("/line\nbreak/file\nwith newline"), 99, 6);
    writeFile(root + "/empty file", 0, 7);
    QDir().mkpath(root + "/EMPTY/deeper empty");
    QDir().mkpath(root + "/.hidden empty");
}

std::string shellQuote(const QString& s) {
    std::string out = "'";
    for (const char c : s.toStdString()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// diff -r's verdict: 0 equal.
int diffTrees(const QString& a, const QString& b) {
    const std::string cmd = "diff -r --no-dereference " + shellQuote(a) + " " + shellQuote(b) + " >/dev/null 2>&1";
    const int status = std::system(cmd.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

enum class Path { Queue, New };
const char* name(Path p) { return p == Path::Queue ? "queue path" : "new path"; }

// One controller over a source and three locations in a temporary folder.
struct Fixture {
    Fixture() {
        apptest::ensureApplication();
        root = dir.path();
        source = root + "/card";
        for (int i = 1; i <= 3; ++i) {
            locations << root + QStringLiteral("/loc%1").arg(i);
            QDir().mkpath(locations.back());
        }
        QDir().mkpath(source);
    }
    std::unique_ptr<BackupController> make(const QList<bool>& enabled = {true, true, true},
                                           std::function<bool(const FakeProgress::Record&)> cancelWhen = {}) {
        auto volumes = std::make_unique<FakeVolumes>();
        volumes->used = used;
        volumes->freeBytes = freeBytes;
        volumes->attributesFail = attributesFail;
        record = std::make_shared<FakeProgress::Record>();
        auto factory = [this, cancelWhen](const QString&, std::function<void()> cancel) {
            return std::make_unique<FakeProgress>(record, std::move(cancel), cancelWhen, cancelOnShow);
        };
        auto c = std::make_unique<BackupController>(port, dispatcher, factory, std::move(volumes));
        c->setSourceDirectory(source);
        for (int i = 0; i < 3; ++i) c->addDestinationDirectory(locations[i], enabled.value(i));
        c->setDestName(QStringLiteral("20261213_0001"));
        c->setCompareMode(true);
        return c;
    }
    bool run(BackupController& c, Path p) { return p == Path::Queue ? c.runBackup() : c.runBackupNewFunc(); }
    QString copyOf(int n) const { return locations[n - 1] + "/20261213_0001"; }
    bool anyCopyMade() const {
        for (int n = 1; n <= 3; ++n)
            if (QFileInfo::exists(copyOf(n))) return true;
        return false;
    }
    // The error panel's code of the last message, or "" for an alert.
    QString lastCode() const { return port.shown.empty() ? QString() : port.shown.back().code; }

    apptest::ShippedResources resources;
    QTemporaryDir dir;
    QString root;
    QString source;
    QStringList locations;
    ModalScopeDispatcher dispatcher;
    FakeUiPort port{&dispatcher};
    bool cancelOnShow = false;
    // What the volumes of the next controller answer.
    std::uint64_t used = 1000;
    std::uint64_t freeBytes = 1ULL << 40;
    bool attributesFail = false;
    std::shared_ptr<FakeProgress::Record> record;
};

// Waits (events running) until a cancelled engine has cleaned up.
void waitForEngine(const BackupController& c) {
    const auto engine = c.lastEngine();
    QElapsedTimer t;
    t.start();
    while (!engine.expired() && t.elapsed() < 20000) {
        QCoreApplication::processEvents();
        QThread::msleep(5);
    }
}

TEST(BackupControllerTest, PathIdentityBySpellingCanonicalPathAndInode) {
    QTemporaryDir dir;
    const QString root = dir.path();
    QDir().mkpath(root + "/src/sub");
    QDir().mkpath(root + "/other");
    ASSERT_EQ(::symlink(QFile::encodeName(root + "/src/sub").constData(), QFile::encodeName(root + "/link").constData()), 0);
    const struct {
        QString path, ancestor;
        bool stringInside, inside;
    } cases[] = {
        {root + "/src", root + "/src", true, true},
        {root + "/src/sub", root + "/src", true, true},
        {root + "/link", root + "/src", false, true},  // a link into the source
        {root + "/other", root + "/src", false, false},
        {root, root + "/src", false, false},            // holds the source: allowed
        {root + "/srcx", root + "/src", false, false},  // a longer name is no component
        {"/anything", "", true, true},                  // no components: an ancestor of all
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.toStdString() + " in " + c.ancestor.toStdString());
        EXPECT_EQ(BackupController::isSubDirectory(c.path, c.ancestor), c.stringInside);
        EXPECT_EQ(BackupController::liesInside(c.path, c.ancestor), c.inside);
    }
    EXPECT_TRUE(BackupController::isSameFolder(root + "/link", root + "/src/sub"));
    EXPECT_TRUE(BackupController::isSameFolder(root + "/other", root + "/other"));
    EXPECT_FALSE(BackupController::isSameFolder(root + "/other", root + "/src"));
}

// Every refusal of the checks, each with nothing written anywhere.
TEST(BackupControllerTest, PreflightRefusalsShowTheirCodeAndWriteNothing) {
    struct Case {
        const char* what;
        std::function<void(Fixture&)> arrange;
        QList<bool> enabled;
        QString code;      // "" for a plain alert, "-" for no message at all
        QString message;
    };
    const QString n2 = QStringLiteral("2");
    const std::vector<Case> cases = {
        {"no location enabled", [](Fixture&) {}, {false, false, false}, "", loc("No backup location is specified.")},
        {"no source (the card pulled): told", [](Fixture& f) { QDir(f.source).removeRecursively(); }, {true, true, true}, "",
         QStringLiteral("MESSAGE_BACKUP_SOURCE_UNEXAMINABLE")},
        {"source volume unreadable", [](Fixture& f) { f.attributesFail = true; }, {true, true, true}, "",
         QStringLiteral("the source's file system cannot be read")},
        {"location 2 missing", [](Fixture& f) { QDir(f.locations[1]).removeRecursively(); }, {true, true, true}, "1007",
         loc("\"Backup location %@\" is an invalid path as a backup location.").replace("%@", n2)},
        {"location 2 empty", [](Fixture& f) { f.locations[1].clear(); }, {true, true, true}, "1007",
         loc("\"Backup location %@\" is an invalid path as a backup location.").replace("%@", n2)},
        {"location 2 a file", [](Fixture& f) {
             QDir(f.locations[1]).removeRecursively();
             writeFile(f.locations[1], 10, 1);
         }, {true, true, true}, "1007",
         loc("\"Backup location %@\" is an invalid path as a backup location.").replace("%@", n2)},
        {"location is the source", [](Fixture& f) { f.locations[1] = f.source; }, {true, true, true}, "1006",
         loc("Data cannot be backed up to the same media that you are going to back up.")},
        {"location inside the source", [](Fixture& f) {
             f.locations[1] = f.source + "/CLIP";
         }, {true, true, true}, "1006", loc("Data cannot be backed up to the same media that you are going to back up.")},
        {"location a link into the source", [](Fixture& f) {
             QDir(f.locations[1]).removeRecursively();
             ::symlink(QFile::encodeName(f.source + "/CLIP").constData(), QFile::encodeName(f.locations[1]).constData());
         }, {true, true, true}, "1006", loc("Data cannot be backed up to the same media that you are going to back up.")},
        {"too little space", [](Fixture& f) { f.freeBytes = f.used; }, {true, false, false},
         "1002", loc("Media capacity exceeds storage capacity in \"backup location %@\".").replace("%@", "1")},
        {"three on one volume need three times", [](Fixture& f) { f.freeBytes = 3 * f.used; },
         {true, true, true}, "1002",
         loc("Media capacity exceeds storage capacity in \"backup location %@\".").replace("%@", "3")},
        {"the same path twice", [](Fixture& f) { f.locations[2] = f.locations[0]; }, {true, true, true}, "1005",
         loc("The same path is unable to be selected many times as a backup location.")},
        {"one folder spelt two ways", [](Fixture& f) {
             QDir(f.locations[2]).removeRecursively();
             ::symlink(QFile::encodeName(f.locations[0]).constData(), QFile::encodeName(f.locations[2]).constData());
         }, {true, true, true}, "1005", loc("The same path is unable to be selected many times as a backup location.")},
    };
    for (const Case& c : cases) {
        for (const Path p : {Path::Queue, Path::New}) {
            SCOPED_TRACE(std::string(c.what) + ", " + name(p));
            Fixture f;
            makeTree(f.source, 4096);
            c.arrange(f);
            auto controller = f.make(c.enabled);
            f.port.alertAnswers = {kAlertFirstButtonReturn};
            EXPECT_FALSE(f.run(*controller, p));
            if (c.code == "-") {
                EXPECT_TRUE(f.port.shown.empty());
            } else {
                ASSERT_EQ(f.port.shown.size(), 1u);
                EXPECT_EQ(f.port.shown[0].code, c.code);
                EXPECT_EQ(f.port.shown[0].alert.messageText, Strings::localized(c.message));  // a key or the text
            }
            EXPECT_FALSE(f.record->shown);
            EXPECT_FALSE(f.anyCopyMade());
            EXPECT_FALSE(QFileInfo::exists(f.source + "/CLIP/20261213_0001"));
        }
    }
}

// Paths of exactly 1024 bytes pass, 1025 fail (built of nested folders below NAME_MAX).
TEST(BackupControllerTest, LongestPathOf1024BytesPassesAnd1025Fails) {
    for (const int extra : {0, 1}) {
        SCOPED_TRACE(extra);
        Fixture f;
        const QString prefix = f.locations[0] + "/20261213_0001/";
        const int target = BackupController::kMaxPathBytes + extra;
        const int prefixBytes = static_cast<int>(QFile::encodeName(prefix).size());
        QString rel;
        for (;;) {
            const int left = target - prefixBytes - static_cast<int>(rel.size()) - (rel.isEmpty() ? 0 : 1);
            const QString sep = rel.isEmpty() ? QString() : QStringLiteral("/");
            if (left <= 200) {
                rel += sep + QString(left, QLatin1Char('d'));
                break;
            }
            rel += sep + QString(100, QLatin1Char('d'));
        }
        ASSERT_EQ(QFile::encodeName(prefix + rel).size(), BackupController::kMaxPathBytes + extra);
        ASSERT_TRUE(QDir().mkpath(f.source + "/" + rel));
        auto c = f.make({true, false, false});
        f.port.alertAnswers = {1001};  // the confirmation declined: the checks alone are judged
        EXPECT_FALSE(c->runBackupNewFunc());
        ASSERT_EQ(f.port.shown.size(), 1u);
        EXPECT_EQ(f.port.shown[0].code, extra ? QStringLiteral("1001") : QString());
    }
}

// A location that holds the source is allowed; the confirmation lists the enabled locations
// and its Cancel ends the run with nothing written.
TEST(BackupControllerTest, ConfirmationListsTheLocationsAndItsCancelStopsEverything) {
    Fixture f;
    makeTree(f.source, 4096);
    auto c = f.make({true, false, true});
    c->removeAllDestinationDirectories();
    c->addDestinationDirectory(f.locations[0], true);
    c->addDestinationDirectory(QString(), false);
    c->addDestinationDirectory(f.root, true);  // holds the source
    f.port.alertAnswers = {1001};
    EXPECT_FALSE(c->runBackupNewFunc());
    ASSERT_EQ(f.port.shown.size(), 1u);
    // Each location by its number and its folder.
    EXPECT_EQ(f.port.shown[0].alert.messageText,
              loc("%@\nConfirm location?")
                  .replace("%@", QStringLiteral("Backup location 1: ") + f.locations[0] + QStringLiteral("\nBackup location 3: ") +
                                     f.root + QStringLiteral("\n")));
    EXPECT_FALSE(f.anyCopyMade());
    EXPECT_FALSE(QFileInfo::exists(f.root + "/20261213_0001"));
}

TEST(BackupControllerTest, ProgressMaximumByPathLocationsAndVerification) {
    const struct {
        int n;
        bool compare, newPath;
        double max;
    } cases[] = {
        {1, false, false, 100}, {2, false, false, 200}, {3, false, false, 300},
        {1, true, false, 300},  {2, true, false, 500},  {3, true, false, 700},
        {1, false, true, 100},  {3, false, true, 100},  {1, true, true, 200}, {3, true, true, 200},
    };
    for (const auto& c : cases)
        EXPECT_EQ(BackupController::progressMaximum(c.n, c.compare, c.newPath), c.max)
            << c.n << c.compare << c.newPath;
}

// Both engines copy the whole tree (hidden entries, empty folders, odd names) to three
// locations, verify, say so, and fill the bar exactly.
TEST(BackupControllerTest, BothPathsCopyAndVerifyTheWholeTree) {
    for (const Path p : {Path::Queue, Path::New}) {
        for (const bool compare : {true, false}) {
            SCOPED_TRACE(std::string(name(p)) + (compare ? ", verified" : ", not verified"));
            Fixture f;
            makeTree(f.source);
            auto c = f.make();
            c->setCompareMode(compare);
            f.port.alertAnswers = {kAlertFirstButtonReturn, kAlertFirstButtonReturn};
            EXPECT_TRUE(f.run(*c, p));
            ASSERT_EQ(f.port.shown.size(), 2u);
            EXPECT_EQ(f.port.shown[1].kind, FakeUiPort::Kind::Alert);
            EXPECT_EQ(f.port.shown[1].alert.messageText,
                      compare ? loc("Backup process is complete.") + "\n" + loc("File comparison completed.")
                              : loc("Backup process is complete."));
            for (int n = 1; n <= 3; ++n) EXPECT_EQ(diffTrees(f.source, f.copyOf(n)), 0) << n;
            EXPECT_TRUE(f.record->shown && f.record->hidden);
            EXPECT_EQ(f.record->information, loc("MESSAGE_BACKING_UP"));
            EXPECT_EQ(f.record->max, BackupController::progressMaximum(3, compare, p == Path::New));
            EXPECT_NEAR(f.record->value, f.record->max, 1e-6);
            EXPECT_LE(c->progressEvents(), c->incrementsReceived());
        }
    }
}

// A byte flipped in location 2's copy after it is written: that location fails, it alone is
// named, and the user never reads "File comparison completed.". A hidden file inside a folder
// is the user's data and is compared on both paths.
TEST(BackupControllerTest, AByteFlippedInOneCopyFailsThatLocationOnly) {
    for (const char* flipped : {"CLIP/C0002.MP4", "CLIP/.meta/inside hidden.xml"})
    for (const Path p : {Path::Queue, Path::New}) {
        SCOPED_TRACE(name(p) + std::string(" ") + flipped);
        Fixture f;
        makeTree(f.source);
        HXB::MSFaultyFileOps ops;
        HXB::MSFileFault flip;
        flip.op = HXB::MSFileOp::Close;
        flip.pathContains = (f.locations[1] + "/20261213_0001/" + flipped).toStdString();
        flip.times = 1;
        flip.before = [](const std::string& path) {
            const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
            char byte = 0;
            if (fd < 0 || ::pread(fd, &byte, 1, 500) != 1) return;
            byte = static_cast<char>(byte ^ 0x20);
            (void)::pwrite(fd, &byte, 1, 500);
            ::close(fd);
        };
        ops.AddFault(flip);
        auto c = f.make();
        c->setFileOps(&ops);
        f.port.alertAnswers = {kAlertFirstButtonReturn, kAlertFirstButtonReturn};
        EXPECT_FALSE(f.run(*c, p));
        ASSERT_EQ(ops.Applied(0), 1);
        ASSERT_EQ(f.port.shown.size(), 2u);
        EXPECT_EQ(f.port.shown[1].code, QStringLiteral("1004"));
        EXPECT_EQ(f.port.shown[1].alert.messageText,
                  loc("Backup to\n%@ failed.").replace("%@", QStringLiteral("Backup location 2: ") + f.locations[1] + QStringLiteral("\n")));
        EXPECT_EQ(c->failures(), (QList<bool>{false, true, false}));
        EXPECT_EQ(c->backupStatus(), BackupController::kSomeFailed);
        if (p == Path::New) {
            EXPECT_EQ(diffTrees(f.source, f.copyOf(1)), 0);
            EXPECT_EQ(diffTrees(f.source, f.copyOf(3)), 0);
        }
    }
}

// Location 2's disk full while copying: that location fails and alone is named; on the queue
// path its failure cancels the other copies.
TEST(BackupControllerTest, AFullLocationFailsItsCopyAndIsNamed) {
    for (const Path p : {Path::Queue, Path::New}) {
        SCOPED_TRACE(name(p));
        Fixture f;
        makeTree(f.source);
        HXB::MSFaultyFileOps ops;
        HXB::MSFileFault full;
        full.op = HXB::MSFileOp::Write;
        full.pathContains = (f.locations[1] + "/").toStdString();
        full.budget = 100000;
        ops.AddFault(full);
        auto c = f.make();
        c->setFileOps(&ops);
        f.port.alertAnswers = {kAlertFirstButtonReturn, kAlertFirstButtonReturn};
        EXPECT_FALSE(f.run(*c, p));
        ASSERT_EQ(f.port.shown.size(), 2u);
        EXPECT_EQ(f.port.shown[1].code, QStringLiteral("1004"));
        EXPECT_EQ(f.port.shown[1].alert.messageText,
                  loc("Backup to\n%@ failed.").replace("%@", QStringLiteral("Backup location 2: ") + f.locations[1] + QStringLiteral("\n")));
        EXPECT_EQ(c->failures(), (QList<bool>{false, true, false}));
        waitForEngine(*c);
    }
}

// A source file that cannot be read fails the backup on both paths, with every location named.
TEST(BackupControllerTest, AnUnreadableSourceFileFailsTheBackup) {
    for (const Path p : {Path::Queue, Path::New}) {
        SCOPED_TRACE(name(p));
        Fixture f;
        makeTree(f.source);
        HXB::MSFaultyFileOps ops;
        HXB::MSFileFault denied;
        denied.op = HXB::MSFileOp::Open;
        denied.pathContains = (f.source + "/CLIP/C0002.MP4").toStdString();
        denied.error = EACCES;
        ops.AddFault(denied);
        HXB::MSFileFault deniedRead = denied;
        deniedRead.op = HXB::MSFileOp::Read;
        deniedRead.error = EIO;
        ops.AddFault(deniedRead);
        auto c = f.make({true, false, true});
        c->setFileOps(&ops);
        f.port.alertAnswers = {kAlertFirstButtonReturn, kAlertFirstButtonReturn};
        EXPECT_FALSE(f.run(*c, p));
        ASSERT_EQ(f.port.shown.size(), 2u);
        EXPECT_EQ(f.port.shown[1].code, QStringLiteral("1004"));
        EXPECT_FALSE(f.port.shown[1].alert.messageText.contains(loc("File comparison completed.")));
        EXPECT_FALSE(c->backupSucceeded());
        waitForEngine(*c);
    }
}

// A source that cannot be examined (the card pulled, a path that is not valid UTF-8, a file where
// a folder should be): nothing is copied, and the user is told why with the path.
TEST(BackupControllerTest, ASourceThatCannotBeExaminedIsTold) {
    struct Row {
        const char* what;
        std::function<QString(const QString& root)> make;  // answers the source path
    };
    const Row rows[] = {
        {"pulled", [](const QString& root) { return root + QStringLiteral("/gone"); }},
        {"not valid UTF-8",
         [](const QString& root) {
             const QByteArray raw = QFile::encodeName(root) + "/card\xff";
             EXPECT_EQ(::mkdir(raw.constData(), 0700), 0);
             return QFile::decodeName(raw);
         }},
        {"a file", [](const QString& root) {
             writeFile(root + QStringLiteral("/card.bin"), 10, 1);
             return root + QStringLiteral("/card.bin");
         }},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        Fixture f;
        auto c = f.make();
        const QString source = r.make(f.root);
        c->setSourceDirectory(source);
        f.port.alertAnswers = {kAlertFirstButtonReturn};
        EXPECT_FALSE(c->runBackupNewFunc());
        ASSERT_EQ(f.port.shown.size(), 1U);
        EXPECT_EQ(f.port.shown[0].alert.messageText, loc("MESSAGE_BACKUP_SOURCE_UNEXAMINABLE"));
        EXPECT_TRUE(f.port.shown[0].alert.informativeText.startsWith(c->sourceDirectory() + QStringLiteral(": ")))
            << f.port.shown[0].alert.informativeText.toStdString();
        EXPECT_FALSE(f.anyCopyMade());
    }
}

// A FIFO (or any entry that is no file, folder or link) in the source fails the backup on the
// card's side: the message names that entry and the cause, not the locations; the folders the
// failed run made are removed, and the user is told so.
TEST(BackupControllerTest, ASourceSideFailureNamesTheFileAndItsPartialCopiesGo) {
    Fixture f;
    makeTree(f.source);
    const QString pipe = f.source + QStringLiteral("/CLIP/ZZ pipe");
    ASSERT_EQ(::mkfifo(QFile::encodeName(pipe).constData(), 0600), 0);
    auto c = f.make();
    f.port.alertAnswers = {kAlertFirstButtonReturn, kAlertFirstButtonReturn};
    EXPECT_FALSE(c->runBackupNewFunc());
    ASSERT_EQ(f.port.shown.size(), 2U);
    const auto& failure = f.port.shown[1];
    EXPECT_EQ(failure.code, QStringLiteral("1004"));
    EXPECT_EQ(failure.alert.messageText, loc("MESSAGE_BACKUP_SOURCE_FAILED"));
    EXPECT_TRUE(failure.alert.informativeText.startsWith(pipe + QStringLiteral(": "))) << failure.alert.informativeText.toStdString();
    EXPECT_FALSE(failure.alert.informativeText.contains(loc("ERROR_1004")));
    EXPECT_TRUE(failure.alert.informativeText.contains(f.copyOf(1)));
    EXPECT_FALSE(f.anyCopyMade());
    waitForEngine(*c);
}

// A location that fails while copying: its partial folder goes (the others' complete copies
// stay), and the message says so; a folder that was there before the run is never removed.
TEST(BackupControllerTest, AFailedLocationsPartialCopyIsRemovedAndSaid) {
    for (const bool existedBefore : {false, true}) {
        SCOPED_TRACE(existedBefore ? "the folder was there before" : "a new folder");
        Fixture f;
        makeTree(f.source);
        if (existedBefore) writeFile(f.copyOf(2) + QStringLiteral("/kept.txt"), 10, 1);
        HXB::MSFaultyFileOps ops;
        HXB::MSFileFault full;
        full.op = HXB::MSFileOp::Write;
        full.pathContains = (f.locations[1] + "/").toStdString();
        full.budget = 100000;
        ops.AddFault(full);
        auto c = f.make();
        c->setFileOps(&ops);
        f.port.alertAnswers = {kAlertFirstButtonReturn, kAlertFirstButtonReturn};
        EXPECT_FALSE(c->runBackupNewFunc());
        ASSERT_EQ(f.port.shown.size(), 2U);
        const QString informative = f.port.shown[1].alert.informativeText;
        EXPECT_EQ(QFileInfo::exists(f.copyOf(2)), existedBefore);
        EXPECT_EQ(informative.contains(f.copyOf(2)), !existedBefore) << informative.toStdString();
        if (existedBefore) {
            EXPECT_TRUE(QFileInfo::exists(f.copyOf(2) + QStringLiteral("/kept.txt")));
        }
        EXPECT_EQ(diffTrees(f.source, f.copyOf(1)), 0);
        EXPECT_EQ(diffTrees(f.source, f.copyOf(3)), 0);
        waitForEngine(*c);
    }
}

// The hashes: folders "0" on both sides; a listed entry that is missing, or that is no file that
// can be read (a dangling link, a named pipe), fails the hash instead of verifying as "0".
TEST(BackupControllerTest, HashesFailOnWhatCannotBeReadAndFoldersHashZero) {
    QTemporaryDir dir;
    const QString t = dir.path();
    writeFile(t + "/a.bin", 3 << 20, 9);
    QDir().mkpath(t + "/folder");
    ::symlink("nowhere", QFile::encodeName(t + "/dangling").constData());
    ::mkfifo(QFile::encodeName(t + "/pipe").constData(), 0600);
    const struct {
        const char* entry;
        int status;
    } cases[] = {{"a.bin", BaseOperation::kRunning}, {"folder", BaseOperation::kRunning},
                 {"missing", BaseOperation::kFailed}, {"dangling", BaseOperation::kFailed},
                 {"pipe", BaseOperation::kFailed}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry);
        HashOperation hash(t, t, {QString::fromLatin1(c.entry)}, 1);
        hash.start();
        EXPECT_EQ(hash.status(), c.status);
        EXPECT_EQ(hash.hashDictionary().has_value(), c.status == BaseOperation::kRunning);
    }
    HashOperation both(t, t, {QStringLiteral("folder"), QStringLiteral("a.bin")}, 1);
    both.start();
    ASSERT_TRUE(both.hashDictionary());
    EXPECT_EQ(both.hashDictionary()->at(QStringLiteral("folder")), QStringLiteral("0"));
    // md5sum's digest, in upper case.
    FILE* md5 = ::popen(("md5sum " + shellQuote(t + "/a.bin")).c_str(), "r");
    char line[64] = {};
    ASSERT_TRUE(md5 && std::fgets(line, sizeof line, md5));
    ::pclose(md5);
    EXPECT_EQ(both.hashDictionary()->at(QStringLiteral("a.bin")), QString::fromLatin1(line, 32).toUpper());

    // A cancel before the start: no work, status 0; verification of unequal or missing entries.
    HashOperation early(t, t, {QStringLiteral("a.bin")}, 1);
    early.cancel();
    early.start();
    EXPECT_TRUE(early.isFinished());
    EXPECT_EQ(early.status(), BaseOperation::kCancelled);
    EXPECT_FALSE(early.hashDictionary());
    const BaseOperation::Hashes source{{"x", "0"}, {"y", "AB"}};
    const struct {
        BaseOperation::Hashes destination;
        int status;
    } verifies[] = {{{{"x", "0"}, {"y", "AB"}}, BaseOperation::kRunning},
                    {{{"x", "0"}, {"y", "AC"}}, BaseOperation::kFailed},
                    {{{"x", "0"}}, BaseOperation::kFailed}};
    for (const auto& v : verifies) {
        VerifyOperation verify(source, v.destination, 2);
        verify.start();
        EXPECT_EQ(verify.status(), v.status);
    }
    VerifyOperation empty({}, {}, 1);
    empty.start();
    EXPECT_EQ(empty.status(), BaseOperation::kRunning);
}

// A FAT location and a hidden file over 4 GiB - 1 in the source: refused before anything is
// copied, naming the first FAT location; the limit itself passes.
TEST(BackupControllerTest, Fat32LocationRefusesAHiddenFileOverTheLimit) {
    Fixture f;
    platform::sim::SimMachine machine;
    platform::ScopedMachine scope(machine);
    machine.addMount({"/dev/sdz1", f.locations[1].toStdString(), "vfat", "", false});
    writeFile(f.source + "/CLIP/C0001.MP4", 1000, 1);
    QDir().mkpath(f.source + "/.cache");
    const auto sparse = [](const QString& path, off_t size) {
        const int fd = ::open(QFile::encodeName(path).constData(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, size), 0);
        ::close(fd);
    };
    sparse(f.source + "/.cache/big", static_cast<off_t>(BackupController::kFat32MaxFileBytes));
    EXPECT_FALSE(BackupController::isFat32FileSizeOver(f.source));
    sparse(f.source + "/.cache/big", static_cast<off_t>(5ULL << 30));
    EXPECT_TRUE(BackupController::isFat32FileSizeOver(f.source));

    for (const Path p : {Path::Queue, Path::New}) {
        SCOPED_TRACE(name(p));
        f.port.shown.clear();
        auto c = f.make();
        QDir().mkpath(f.locations[1] + "/sub");
        EXPECT_TRUE(c->isFat32Format(f.locations[1]));
        EXPECT_TRUE(c->isFat32Format(f.locations[1] + "/sub"));
        EXPECT_FALSE(c->isFat32Format(f.locations[0]));
        f.port.alertAnswers = {kAlertFirstButtonReturn, kAlertFirstButtonReturn};
        EXPECT_FALSE(f.run(*c, p));
        ASSERT_EQ(f.port.shown.size(), 2u);
        EXPECT_EQ(f.port.shown[1].code, QStringLiteral("1004"));
        EXPECT_EQ(f.port.shown[1].alert.messageText,
                  loc("Backup to \"backup location %d\" failed.").replace("%d", "2"));
        EXPECT_FALSE(f.record->shown);
        EXPECT_FALSE(f.anyCopyMade());
    }
}

// Cancel as soon as the window shows (the file list being made): "1003", nothing started.
TEST(BackupControllerTest, CancelBeforeTheCopiesStartsNothing) {
    for (const Path p : {Path::Queue, Path::New}) {
        SCOPED_TRACE(name(p));
        Fixture f;
        makeTree(f.source);
        f.cancelOnShow = true;
        auto c = f.make();
        f.port.alertAnswers = {kAlertFirstButtonReturn, kAlertFirstButtonReturn};
        EXPECT_FALSE(f.run(*c, p));
        ASSERT_EQ(f.port.shown.size(), 2u);
        EXPECT_EQ(f.port.shown[1].code, QStringLiteral("1003"));
        EXPECT_EQ(f.record->value, 0);
        EXPECT_TRUE(c->lastEngine().expired());
        EXPECT_FALSE(f.anyCopyMade());
    }
}

// Cancel while copying and while verifying: "1003", nothing counted as verified; the new
// engine removes what it made, and a controller gone meanwhile is never called.
TEST(BackupControllerTest, CancelDuringCopyAndDuringVerify) {
    for (const Path p : {Path::Queue, Path::New}) {
        for (const bool duringVerify : {false, true}) {
            SCOPED_TRACE(std::string(name(p)) + (duringVerify ? ", verifying" : ", copying"));
            Fixture f;
            makeTree(f.source, 48 << 20);
            // Each write (and each read back) takes a little longer, so that the cancel meets the work.
            HXB::MSFaultyFileOps ops;
            HXB::MSFileFault slow;
            slow.op = duringVerify ? HXB::MSFileOp::Read : HXB::MSFileOp::Write;
            slow.pathContains = duringVerify ? f.root.toStdString() + "/loc" : std::string();
            slow.before = [](const std::string&) { QThread::msleep(3); };
            ops.AddFault(slow);
            const double copyEnd = p == Path::New ? 100 : 300;
            auto when = [duringVerify, copyEnd](const FakeProgress::Record& r) {
                return duringVerify ? r.value > copyEnd + 1 : r.value > 5;
            };
            auto c = f.make({true, true, true}, when);
            c->setFileOps(&ops);
            f.port.alertAnswers = {kAlertFirstButtonReturn, kAlertFirstButtonReturn};
            EXPECT_FALSE(f.run(*c, p));
            ASSERT_EQ(f.port.shown.size(), 2u);
            EXPECT_EQ(f.port.shown[1].code, QStringLiteral("1003"));
            EXPECT_EQ(c->backupStatus(), BackupController::kCancelled);
            EXPECT_LT(f.record->value, f.record->max);
            // The cancel came in the phase meant.
            if (duringVerify)
                EXPECT_GT(f.record->valueAtCancel, copyEnd);
            else
                EXPECT_LT(f.record->valueAtCancel, copyEnd);
            if (p == Path::New) {
                const auto engine = c->lastEngine();
                c.reset();  // while the engine may still clean up: it reaches nobody
                QElapsedTimer t;
                t.start();
                while (!engine.expired() && t.elapsed() < 20000) {
                    QCoreApplication::processEvents();
                    QThread::msleep(5);
                }
                ASSERT_TRUE(engine.expired());
                EXPECT_FALSE(f.anyCopyMade());
            }
        }
    }
}


// The system's volumes ask the machine: a card volume of the lab answers for the card (its
// partition's size, the clusters its files take), not for the host's disk under the lab's
// folder; the backup's capacity check and the card's free space read these figures.
TEST(SystemBackupVolumesTest, ACardVolumeOfTheLabAnswersForTheCard) {
    QTemporaryDir dir;
    ASSERT_TRUE(QFile::copy(QStringLiteral(ORLUNE_SOURCE_DIR "/resources/lab/lab.json"), dir.filePath("lab.json")));
    auto lab = platform::sim::Lab::load(dir.path().toStdString());
    platform::ScopedMachine scoped(lab->machine());
    const auto place = lab->placeOf("card-b");
    ASSERT_TRUE(place);
    const auto parts = platform::topology().partitions(place->node);
    ASSERT_EQ(parts.size(), 1U);
    const auto extent = platform::topology().partitionExtent(parts[0]);
    ASSERT_TRUE(extent);
    platform::DiskSession session;
    const auto disk = session.diskFromBsdName(parts[0].substr(5));
    ASSERT_TRUE(disk);
    const auto description = session.copyDescription(*disk);
    ASSERT_TRUE(description && description->volumePath);
    const QString mount = QString::fromStdString(*description->volumePath);
    QFile clip(mount + QStringLiteral("/clip.bin"));
    ASSERT_TRUE(clip.open(QIODevice::WriteOnly));
    clip.write(QByteArray(100000, 'x'));
    clip.close();

    const auto volumes = systemBackupVolumes();
    QString error;
    EXPECT_EQ(volumes->usedBytes(mount, error), std::optional<std::uint64_t>(102400)) << error.toStdString();
    const auto volume = volumes->volumeOf(mount);
    ASSERT_TRUE(volume);
    EXPECT_EQ(volume->freeBytes, extent->lengthBytes - 102400);
    EXPECT_EQ(Func_Class::freeSizeWithVolumeName(mount), extent->lengthBytes - 102400);
}

} // namespace
