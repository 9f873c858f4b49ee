/*
 * Keeps the texts in a static table that is refilled when the resource folder changes, and looks
 * keys up there.
 */
#include "uninstaller/core/UninstallerStrings.h"

#include "model/base/Resources.h"

#include <QFile>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>

QString UninstallerStrings::localized(const QString& key) {
    // Main thread only. Read at the window's start: the uninstall removes the file later.
    static QString folder;
    static bool loaded = false;
    static QHash<QString, QString> texts;
    // The flag is needed beside the folder: an empty folder name would equal the initial one and
    // nothing would be read. A file that cannot be opened also counts as loaded and is not tried
    // again until the folder changes.
    if (!loaded || folder != Resources::directory()) {
        folder = Resources::directory();
        loaded = true;
        texts.clear();
        QFile file(Resources::path(QStringLiteral("strings/uninstaller-en"), QStringLiteral("json")));
        if (file.open(QIODevice::ReadOnly)) {
            const QJsonObject object = QJsonDocument::fromJson(file.readAll()).object();
            for (auto it = object.begin(); it != object.end(); ++it)
                if (it.value().isString()) texts.insert(it.key(), it.value().toString());
        }
    }
    return texts.value(key, key);
}
