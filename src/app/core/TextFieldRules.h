#pragma once
// The rules of the checked text fields, apart from the widgets that apply them (the validators
// of the widget layer). Lengths count UTF-16 code units.
#include <QString>

#include <cstdint>

// A text field with a length limit: a proposed text is accepted unless the limit is not 0 and
// the text is longer. The value is the text as typed.
struct KivCharacterLimitRule {
    std::uint64_t maxLength = 0;  // 0: no limit
    bool isPartialStringValid(const QString& proposed) const;
};

// A volume label: at most 11 characters, each from the label set (digits, Latin letters of
// either case, the blank and ! # $ % & ' ( ) ~ @ ` { } _); the empty text is valid. Lower-case
// letters may be typed; the label's value and display are upper case.
struct MSVolumeLabelRule {
    static constexpr std::uint64_t kMaxLength = 11;
    static bool isAllowedCharacter(QChar c);
    static bool isPartialStringValid(const QString& proposed);
    // The label's value (and display) of a text: its upper-case form.
    static QString objectValue(const QString& text);
};
