/*
 * Builds file paths below one process-wide folder: the override when it is not empty, otherwise
 * the installed folder, which is worked out once on first need and then kept. path refuses
 * unsuitable names before it looks at the disk.
 */
#include "model/base/Resources.h"

#include "platform/InstallLayout.h"

#include <QFileInfo>

namespace {

// Returned by reference, so setDirectory writes the same text that directory reads.
QString& overrideFolder() {
    static QString folder;
    return folder;
}

} // namespace

QString Resources::directory() {
    const QString& folder = overrideFolder();
    if (!folder.isEmpty()) return folder;
    static const QString installed = QString::fromStdString(platform::installedPath(ORLUNE_RESOURCE_INSTALL_DIR));
    return installed;
}

void Resources::setDirectory(const QString& folder) { overrideFolder() = folder; }

QString Resources::path(const QString& name, const QString& type) {
    if (name.isEmpty() || name.contains(QLatin1String("..")) || name.startsWith(QLatin1Char('/')))
        return {};
    const QString file = directory() + QLatin1Char('/') + name +
                         (type.isEmpty() ? QString() : QLatin1Char('.') + type);
    return QFileInfo(file).isFile() ? file : QString();
}
