/*
 * Serves texts from one process-wide table that is filled from a JSON resource. localized holds
 * the table's mutex through the folder check, a possible reload and the lookup, so concurrent
 * callers neither read the file twice nor see a half-filled table.
 */
#include "model/base/Strings.h"

#include "model/base/ModelLog.h"
#include "model/base/Resources.h"

#include <QFile>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

#include <mutex>

namespace {

struct Table {
    std::mutex mutex;
    QString folder;  // the resource folder the texts were read from
    bool loaded = false;
    QHash<QString, QString> texts;
};

QHash<QString, QString> readTable() {
    QHash<QString, QString> texts;
    const QString path = Resources::path(QStringLiteral("strings/en"), QStringLiteral("json"));
    QFile file(path);
    if (path.isEmpty() || !file.open(QIODevice::ReadOnly)) {
        ModelLog::write(QStringLiteral("Strings: no strings table in %1").arg(Resources::directory()));
        return texts;
    }
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        ModelLog::write(QStringLiteral("Strings: %1 is no JSON object (%2)").arg(path, error.errorString()));
        return texts;
    }
    const QJsonObject object = document.object();
    // Values that are not strings are left out, so their keys are shown as themselves.
    for (auto it = object.begin(); it != object.end(); ++it)
        if (it.value().isString()) texts.insert(it.key(), it.value().toString());
    return texts;
}

} // namespace

QString Strings::localized(const QString& key) {
    static Table table;
    std::lock_guard<std::mutex> lock(table.mutex);
    const QString folder = Resources::directory();
    if (!table.loaded || table.folder != folder) {
        table.texts = readTable();
        // The folder is recorded even when readTable came back empty. A missing or malformed table
        // is therefore tried and logged once per folder change, not at each lookup.
        table.folder = folder;
        table.loaded = true;
    }
    const auto it = table.texts.constFind(key);
    return it == table.texts.constEnd() ? key : *it;
}
