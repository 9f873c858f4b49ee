#include "model/base/ModelSettings.h"

std::unique_ptr<QSettings> ModelSettings::open() {
    return std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope,
                                       QString::fromLatin1(kOrganization),
                                       QString::fromLatin1(kApplication));
}

QString ModelSettings::text(const char* key) {
    return open()->value(QString::fromLatin1(key)).toString();
}
