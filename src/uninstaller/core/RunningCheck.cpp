#include "uninstaller/core/RunningCheck.h"

#include "model/base/ModelLog.h"

#include <QDBusConnectionInterface>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>

namespace {

// The kernel's command name: the executable's file name cut to 15 bytes.
constexpr qsizetype kCommandNameBytes = 15;

QByteArray readSmall(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    return file.read(4096);
}

QByteArray fileNameOf(const QByteArray& path) {
    const qsizetype slash = path.lastIndexOf('/');
    return slash < 0 ? path : path.mid(slash + 1);
}

} // namespace

bool sessionNameHasOwner(const QDBusConnection& bus, const QString& name) {
    if (!bus.isConnected() || !bus.interface()) return false;
    const auto reply = bus.interface()->isServiceRegistered(name);
    return reply.isValid() && reply.value();
}

QList<int> processesRunning(const QString& procRoot, const QString& program) {
    const QByteArray programPath = QFile::encodeName(program);
    const QByteArray name = fileNameOf(programPath);
    QList<int> found;
    if (name.isEmpty()) return found;
    const QStringList entries = QDir(procRoot).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& entry : entries) {
        bool number = false;
        const int pid = entry.toInt(&number);
        if (!number || pid <= 0) continue;
        const QString folder = procRoot + QLatin1Char('/') + entry;
        const QString exe = QFileInfo(folder + QStringLiteral("/exe")).symLinkTarget();
        const QByteArray commandLine = readSmall(folder + QStringLiteral("/cmdline"));
        const QByteArray firstArgument = commandLine.left(commandLine.indexOf('\0'));
        const QByteArray command = readSmall(folder + QStringLiteral("/comm")).trimmed();
        if ((!exe.isEmpty() && QFile::encodeName(exe) == programPath) ||
            (!firstArgument.isEmpty() && fileNameOf(firstArgument) == name) ||
            (!command.isEmpty() && command == name.left(kCommandNameBytes)))
            found.append(pid);
    }
    std::sort(found.begin(), found.end());
    return found;
}

SystemRunningProbe::SystemRunningProbe(QDBusConnection bus, QString procRoot, QString program)
    : m_bus(std::move(bus)), m_procRoot(std::move(procRoot)), m_program(std::move(program)) {}

bool SystemRunningProbe::mainProgramRunning() {
    if (sessionNameHasOwner(m_bus)) return true;
    const QList<int> processes = processesRunning(m_procRoot, m_program);
    if (processes.isEmpty()) return false;
    ModelLog::write(QStringLiteral("uninstall: %1 runs as process %2").arg(m_program).arg(processes.first()));
    return true;
}
