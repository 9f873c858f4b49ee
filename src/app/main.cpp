// Orlune Utility: the program's entry point. It chooses the machine the program runs on (this
// one, or a lab's simulated machine for development), names its log in the system log, and runs
// the main program (MainProgram.h) until it ends.
//
// Usage: OrluneUtility [--backend=linux|sim] [--lab=FOLDER]
//   --backend=linux  this machine's devices (the default)
//   --backend=sim    the simulated machine of a lab (kivlab changes it while the program runs)
//   --lab=FOLDER     the lab (sim; default: the user's copy of the default lab)
// ORLUNE_RESOURCE_DIR names another resource folder (the build tree's, for a build-tree run).
#include "UserLab.h"

#include "app/widgets/MainProgram.h"

#include "backend/Backend.h"
#include "model/base/Resources.h"
#include "platform/Machine.h"
#include "platform/sim/Lab.h"
#include "smartdriver/GLDSMARTDriver.h"

#include <QApplication>
#include <QFile>
#include <QPalette>
#include <QStyle>
#include <QStyleFactory>

#include <syslog.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string>

namespace {

const char* const kUsage =
    "usage: OrluneUtility [--backend=linux|sim] [--lab=FOLDER]\n"
    "  --backend=linux  this machine's cards, readers and drives (the default)\n"
    "  --backend=sim    the simulated machine of a lab\n"
    "  --lab=FOLDER     the lab (default: $XDG_DATA_HOME/orlune/lab or ~/.local/share/orlune/lab,\n"
    "                   copied from the default lab on first use)\n";

struct Options {
    std::string backend = "linux";
    std::optional<std::string> lab;
};

// The options, or nothing (after the usage on standard error) when they are wrong.
std::optional<Options> readOptions(const QStringList& args) {
    Options o;
    for (int i = 1; i < args.size(); ++i) {
        const QString& a = args[i];
        auto value = [&](const char* name, std::string& out) {
            const QString prefix = QLatin1String(name) + QLatin1Char('=');
            if (a.startsWith(prefix)) {
                out = a.mid(prefix.size()).toStdString();
                return true;
            }
            if (a == QLatin1String(name) && i + 1 < args.size()) {
                out = args[++i].toStdString();
                return true;
            }
            return false;
        };
        std::string v;
        if (value("--backend", v)) {
            if (v != "sim" && v != "linux") return std::nullopt;
            o.backend = v;
        } else if (value("--lab", v)) {
            o.lab = v;
        } else {
            return std::nullopt;
        }
    }
    if (o.lab && o.backend != "sim") return std::nullopt;
    return o;
}

// The log goes to the system log as "Orlune Utility" and to standard error.
void logLine(QtMsgType type, const QMessageLogContext&, const QString& message) {
    const QByteArray text = message.toLocal8Bit();
    syslog(type == QtDebugMsg || type == QtInfoMsg ? LOG_INFO : LOG_WARNING, "%s", text.constData());
    std::fprintf(stderr, "%s\n", text.constData());
}

} // namespace

int main(int argc, char** argv) {
    openlog("Orlune Utility", LOG_PID | LOG_NDELAY, LOG_USER);
    qInstallMessageHandler(&logLine);
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Orlune Utility"));
    QApplication::setOrganizationName(QStringLiteral("Tavo"));
    QApplication::setApplicationVersion(QStringLiteral(ORLUNE_VERSION));
    // Always the light appearance, whatever the desktop's theme.
    if (QStyle* fusion = QStyleFactory::create(QStringLiteral("Fusion"))) {
        QApplication::setStyle(fusion);
        QApplication::setPalette(fusion->standardPalette());
    }
    if (const QByteArray folder = qgetenv("ORLUNE_RESOURCE_DIR"); !folder.isEmpty())
        Resources::setDirectory(QString::fromLocal8Bit(folder));

    const std::optional<Options> options = readOptions(QApplication::arguments());
    if (!options) {
        std::fputs(kUsage, stderr);
        return 2;
    }

    // The machine outlives the program; the SMART pass-through driver attaches above the disks
    // it matches (registered before a machine lists them).
    std::unique_ptr<platform::sim::Lab> lab;
    std::unique_ptr<platform::Machine> machine;
    try {
        if (options->backend == "sim") {
            std::string folder;
            if (options->lab) {
                folder = *options->lab;
            } else if (const auto user = toollab::userLab(ORLUNE_DEFAULT_LAB)) {
                folder = *user;
            } else {
                std::fputs("OrluneUtility: neither XDG_DATA_HOME nor HOME is set: name a lab with --lab\n", stderr);
                return 2;
            }
            registerGLDSMARTDriver();
            lab = platform::sim::Lab::load(folder);
        } else {
            machine = backend::makeMachine("linux");
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "OrluneUtility: %s\n", e.what());
        return 1;
    }
    platform::ScopedMachine installed(lab ? static_cast<platform::Machine&>(lab->machine()) : *machine);
    if (lab) lab->watchEvents();
    // The display program this program starts watches the same machine (it reads the backend
    // and the lab from its environment; left to itself it would choose the simulated lab).
    qputenv("ORLUNE_BACKEND", QByteArray::fromStdString(options->backend));
    if (lab) qputenv("ORLUNE_LAB", QFile::encodeName(QString::fromStdString(lab->folder())));

    int status = 0;
    {
        MainProgram program;
        if (const std::optional<int> end = program.start()) {
            status = *end;
        } else {
            status = QApplication::exec();
        }
    }
    closelog();
    return status;
}
