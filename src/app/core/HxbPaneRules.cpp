/*
 * Answers the pane's questions by exact comparison with fixed names, codes and ranges, keeping no
 * changing state; a code from newPasswordError goes through passwordError to become the error
 * shown.
 */
#include "app/core/HxbPaneRules.h"

namespace hxbpane {

bool isKivDrive(const QString& driveName) {
    // Built once, on the first call; the match is exact and case-sensitive.
    static const QString kReaders[] = {QStringLiteral("Tavo MOLA-KR41"), QStringLiteral("Tavo MOLA-KR42"),
                                       QStringLiteral("Tavo MOLA-KR43"), QStringLiteral("Tavo MOLA-KW500")};
    for (const QString& r : kReaders)
        if (driveName == r) return true;
    return false;
}

bool isValidPassword(const QString& password) {
    for (const QChar c : password) {
        // Works on UTF-16 units: both halves of a surrogate pair fall outside the ranges, so such
        // a character is refused.
        const char16_t u = c.unicode();
        const bool ok = (u >= u'0' && u <= u'9') || (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z');
        if (!ok) return false;
    }
    return true;
}

QString newPasswordError(const QString& password1, const QString& password2) {
    if (password1 != password2) return QStringLiteral("5103");
    // Length is checked before characters: 17 characters including a '#' give 5105, not 5104.
    if (password1.size() > kMaxPasswordLength) return QStringLiteral("5105");
    // Two empty entries pass all three checks and count as settable.
    if (!isValidPassword(password1)) return QStringLiteral("5104");
    return {};
}

const PaneError& passwordError(const QString& code) {
    if (code == QLatin1String("5105")) return errors::kPasswordTooLong;
    if (code == QLatin1String("5104")) return errors::kPasswordCharacters;
    // Any other code lands here, even the empty text meaning success, so call this only after a
    // failure.
    return errors::kPasswordsDiffer;
}

QString mediaIconName(const QString& modelName) {
    if (modelName == QLatin1String("Quondel 16GB") || modelName == QLatin1String("Quondel 32GB"))
        return QStringLiteral("icon_MS");
    if (modelName == QLatin1String("Quondel 64GB")) return QStringLiteral("icon_MS_TARNQ");
    return {};
}

QString operatingModeMessageKey(std::uint32_t mode) {
    switch (mode) {
    case kStandardMode:
        return QStringLiteral("Operating mode is being changed to Standard mode. Do you want to proceed?");
    case kMirroringMode:
        return QStringLiteral("Operating mode is being changed to Mirroring mode. Do you want to proceed?");
    case kHighSpeedMode:
        return QStringLiteral("Operating mode is being changed to High Speed Writing mode. Do you want to proceed?");
    default:
        return {};
    }
}

bool operatingModeAsksTwice(std::uint32_t mode, std::uint64_t density, const QString& unit) {
    // The unit matters as well as the number: 64 in "MB" does not ask again.
    return mode == kStandardMode && density == 64 && unit == QLatin1String("GB");
}

}  // namespace hxbpane
