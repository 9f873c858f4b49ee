/*
 * Resolves the script to its real path, checks that file's type, owner and mode, then climbs
 * folder by folder with the same ownership test. The first problem ends the check with its reason;
 * only a complete climb returns the real path for the caller to run.
 */
#include "uninstaller/core/ScriptTrust.h"

#include <QDir>
#include <QFile>

#include <sys/stat.h>

namespace {

// Empty when the entry at path is owned by root and writable by root only; else why not.
QString ownershipProblem(const QString& path, const struct stat& st) {
    if (st.st_uid != 0) return QStringLiteral("%1 is not owned by root").arg(path);
    // Either write bit is enough: mode 0775 is refused, 0755 passes. A sticky bit makes no
    // exception, so 1777 is refused too.
    if (st.st_mode & (S_IWGRP | S_IWOTH)) return QStringLiteral("%1 is writable by others than root").arg(path);
    return {};
}

ScriptTrust refused(const QString& reason) { return {false, {}, reason}; }

} // namespace

ScriptTrust checkScriptTrust(const QString& script, const QString& top) {
    if (!QDir::isAbsolutePath(script)) return refused(QStringLiteral("%1 is not an absolute path").arg(script));
    char* resolved = ::realpath(QFile::encodeName(script).constData(), nullptr);
    if (!resolved) return refused(QStringLiteral("%1 cannot be found").arg(script));
    const QString real = QFile::decodeName(resolved);
    ::free(resolved);

    // Links are resolved: each entry of the real path is what it says.
    struct stat st {};
    if (::lstat(QFile::encodeName(real).constData(), &st) != 0 || !S_ISREG(st.st_mode))
        return refused(QStringLiteral("%1 is not a regular file").arg(real));
    if (QString problem = ownershipProblem(real, st); !problem.isEmpty()) return refused(problem);
    if (!(st.st_mode & S_IXUSR)) return refused(QStringLiteral("%1 is not executable").arg(real));

    // Cleaned so that a trailing slash does not defeat the comparison below. A top that is not
    // above the script lets the climb go on to the root.
    const QString last = QDir::cleanPath(top);
    QString folder = real;
    for (;;) {
        const qsizetype slash = folder.lastIndexOf(QLatin1Char('/'));
        // For /opt/x/run the climb visits /opt/x, /opt and /. A slash at index 0 would leave an
        // empty string, so the root is written out.
        folder = slash <= 0 ? QStringLiteral("/") : folder.left(slash);
        if (::lstat(QFile::encodeName(folder).constData(), &st) != 0 || !S_ISDIR(st.st_mode))
            return refused(QStringLiteral("%1 is not a folder").arg(folder));
        if (QString problem = ownershipProblem(folder, st); !problem.isEmpty()) return refused(problem);
        if (folder == last || folder == QLatin1String("/")) break;
    }
    return {true, real, {}};
}
