/*
 * Judges a field's text by its length and, for volume labels, by its characters; lower-case
 * letters pass, since objectValue does the upper-casing separately.
 */
#include "app/core/TextFieldRules.h"

bool KivCharacterLimitRule::isPartialStringValid(const QString& proposed) const {
    return maxLength == 0 || static_cast<std::uint64_t>(proposed.size()) <= maxLength;
}

bool MSVolumeLabelRule::isAllowedCharacter(QChar c) {
    const char16_t u = c.unicode();
    if ((u >= u'0' && u <= u'9') || (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z')) return true;
    static constexpr char16_t kMarks[] = u" !#$%&'()~@`{}_";
    // The loop also meets the array's closing zero; skipping it keeps a U+0000 in the text from
    // passing as a mark.
    for (const char16_t m : kMarks)
        if (m != 0 && m == u) return true;
    return false;
}

bool MSVolumeLabelRule::isPartialStringValid(const QString& proposed) {
    if (static_cast<std::uint64_t>(proposed.size()) > kMaxLength) return false;
    for (const QChar c : proposed)
        if (!isAllowedCharacter(c)) return false;
    return true;
}

QString MSVolumeLabelRule::objectValue(const QString& text) { return text.toUpper(); }
