/*
 * Looks a text up in a table read from a JSON resource on first use and kept for later calls, and
 * falls back to the shared strings.
 */
#include "display/core/DisplayStrings.h"

#include "model/base/Resources.h"
#include "model/base/Strings.h"

#include <QFile>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>

#include <mutex>

QString DisplayStrings::localized(const QString& key) {
    static std::mutex mutex;
    static QString folder;
    static bool loaded = false;
    static QHash<QString, QString> texts;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // A changed resource folder also forces a reload. The flag is set before the file is
        // opened, so a missing file is not tried again on each lookup.
        if (!loaded || folder != Resources::directory()) {
            folder = Resources::directory();
            loaded = true;
            texts.clear();
            QFile file(Resources::path(QStringLiteral("strings/display-en"), QStringLiteral("json")));
            if (file.open(QIODevice::ReadOnly)) {
                const QJsonObject object = QJsonDocument::fromJson(file.readAll()).object();
                for (auto it = object.begin(); it != object.end(); ++it)
                    if (it.value().isString()) texts.insert(it.key(), it.value().toString());
            }
        }
        const auto it = texts.constFind(key);
        if (it != texts.constEnd()) return *it;
    }
    // Outside the block, so the mutex is already released during the shared lookup.
    return Strings::localized(key);
}
