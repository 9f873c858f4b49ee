#include "uninstaller/core/RunningCheck.h"

#include "model/base/ModelLog.h"

#include <QDBusConnectionInterface>
#include <QDir>
#include <QFile>

#include <algorithm>
#include <optional>
#include <utility>

#include <sys/stat.h>

namespace {

// The file an entry names, links followed; nullopt when it cannot be reached.
std::optional<std::pair<dev_t, ino_t>> fileIdentity(const QString& path) {
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) return std::nullopt;
    return std::make_pair(st.st_dev, st.st_ino);
}

} // namespace

bool sessionNameHasOwner(const QDBusConnection& bus, const QString& name) {
    if (!bus.isConnected() || !bus.interface()) return false;
    const auto reply = bus.interface()->isServiceRegistered(name);
    return reply.isValid() && reply.value();
}

QList<int> processesRunning(const QString& procRoot, const QString& program) {
    QList<int> found;
    const auto installed = fileIdentity(program);
    if (!installed) return found;
    const QStringList entries = QDir(procRoot).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& entry : entries) {
        bool number = false;
        const int pid = entry.toInt(&number);
        if (!number || pid <= 0) continue;
        // The kernel's link to the running executable's file (the file itself, not its name,
        // is compared: a path can be made to look alike from another mount namespace).
        if (fileIdentity(procRoot + QLatin1Char('/') + entry + QStringLiteral("/exe")) == installed)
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
