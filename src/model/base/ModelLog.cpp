#include "model/base/ModelLog.h"

#include <QDebug>

void ModelLog::write(const QString& line) { qWarning().noquote() << line; }

void ModelLog::exception(const char* className, const QString& name, const QString& reason) {
    write(QString::fromLatin1(className) + QLatin1Char(':') + name + reason);
}
