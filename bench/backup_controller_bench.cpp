// backup_controller_bench: one backup of SRC into the destination folders D1..D3 through the
// program's backup controller, headless (every question answered OK, the progress window a
// counter), by the queue path or the new path; prints one line of key=value:
//   path=new verify=1 ok=1 wall=S increments=N updates=N bytes=B peak_kib=K message="..."
// wall: seconds from the start of the run to its result (checks, copy, verification);
// increments: progress reports the engines sent to the main thread; updates: the window updates
// they were coalesced into; bytes: the regular files' bytes below SRC; peak_kib: the process's
// largest resident set.
//
// The checks count the source's own bytes as the bytes to copy (the program counts the used
// space of the source's volume, which is the card's when the source is a card's mount point).
//
//   backup_controller_bench --path queue|new [--no-verify] SRC D1 [D2 [D3]]
#include "app/core/BackupController.h"
#include "app/core/UiPort.h"
#include "app/support/NoWindows.h"

#include <QCoreApplication>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFileInfo>

#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

class AnswerOk final : public UiPort {
public:
    QString last;
    int alert(const UiAlert& a) override {
        last = a.messageText;
        return kAlertFirstButtonReturn;
    }
    int errorPanel(const QString& code, const QString& message, const QString&) override {
        last = code + QStringLiteral(" ") + message;
        return kAlertFirstButtonReturn;
    }
    QString chooseDirectory(const QString&, const QString&) override { return {}; }
    QString chooseSaveFile(const QString&, const QString&, const QString&) override { return {}; }
    int runDialog(UiDialog&) override { return kDialogNotStored; }
};

std::uint64_t treeBytes(const QString& root) {
    std::uint64_t sum = 0;
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System | QDir::NoSymLinks, QDirIterator::Subdirectories);
    while (it.hasNext()) sum += static_cast<std::uint64_t>(QFileInfo(it.next()).size());
    return sum;
}

class SourceSizedVolumes final : public BackupVolumes {
public:
    explicit SourceSizedVolumes(std::uint64_t bytes) : m_bytes(bytes) {}
    std::optional<std::uint64_t> usedBytes(const QString&, QString&) override { return m_bytes; }
    std::optional<Volume> volumeOf(const QString& path) override { return m_system->volumeOf(path); }
    QString fileSystemKind(const QString& path) override { return m_system->fileSystemKind(path); }

private:
    std::uint64_t m_bytes;
    std::unique_ptr<BackupVolumes> m_system = systemBackupVolumes();
};

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    bool newPath = true;
    bool verify = true;
    QStringList paths;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--path" && i + 1 < argc) {
            newPath = std::strcmp(argv[++i], "queue") != 0;
        } else if (a == "--no-verify") {
            verify = false;
        } else {
            paths << QString::fromLocal8Bit(argv[i]);
        }
    }
    if (paths.size() < 2 || paths.size() > 4) {
        std::fprintf(stderr, "usage: backup_controller_bench --path queue|new [--no-verify] SRC D1 [D2 [D3]]\n");
        return 2;
    }
    const std::uint64_t bytes = treeBytes(paths[0]);
    ModalScopeDispatcher dispatcher;
    AnswerOk port;
    BackupController controller(
        port, dispatcher, [](const QString&, std::function<void()>) { return std::make_unique<apptest::NoBackupProgress>(); },
        std::make_unique<SourceSizedVolumes>(bytes));
    controller.setSourceDirectory(paths[0]);
    for (int i = 1; i < paths.size(); ++i) controller.addDestinationDirectory(paths[i], true);
    controller.setDestName(QStringLiteral("backup"));
    controller.setCompareMode(verify);
    QElapsedTimer timer;
    timer.start();
    const bool ok = newPath ? controller.runBackupNewFunc() : controller.runBackup();
    const double wall = static_cast<double>(timer.nsecsElapsed()) / 1e9;
    // The engine's thread ends right after its result.
    for (const auto engine = controller.lastEngine(); !engine.expired();) QCoreApplication::processEvents();
    rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    std::printf("path=%s verify=%d ok=%d wall=%.3f increments=%d updates=%d bytes=%llu peak_kib=%ld message=\"%s\"\n",
                newPath ? "new" : "queue", verify ? 1 : 0, ok ? 1 : 0, wall, controller.incrementsReceived(),
                controller.progressEvents(), static_cast<unsigned long long>(bytes), usage.ru_maxrss,
                port.last.replace(QLatin1Char('\n'), QLatin1Char(' ')).toLocal8Bit().constData());
    return ok ? 0 : 1;
}
