#pragma once
// One-way value transformers for the interface's bound fields, as plain functions of a
// QVariant. A null QVariant (no value) gives a null QVariant. A value of the wrong kind is a
// programming error and throws ValueTransformerError, whose text names what the value lacks:
// numbers (bool, integers, floating point) serve every transformer that wants a number, a text
// serves the decimal-style one only, and lists and maps serve the emptiness tests.
#include <QString>
#include <QVariant>

#include <stdexcept>

class ValueTransformerError : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

namespace ValueTransformers {

using Function = QVariant (*)(const QVariant&);

// Byte-count text with the automatic unit ("1.23 MB").
QVariant byteCount(const QVariant& value);
// The number in decimal style with the current locale's separators ("1,234.5").
QVariant decimalStyle(const QVariant& value);
// true when the list or map holds nothing / holds something.
QVariant isEmpty(const QVariant& value);
QVariant isNotEmpty(const QVariant& value);
// 0 "Standard mode", 1 "Mirroring mode", 2 "High speed mode" (localised); otherwise "Unknown".
QVariant reliabilityMode(const QVariant& value);
// 0 "Off"; 1 and 2 "On" (localised); otherwise "Unknown".
QVariant accessLockMode(const QVariant& value);
// 1 "FAT32", 2 "ExFAT", 3 "UDF", 4 "Apple HFS"; otherwise "Unknown" (none localised).
QVariant filesystemType(const QVariant& value);
// false for the life state 2 (warning), true otherwise.
QVariant isNotWarningLifeState(const QVariant& value);
// The localised "Secure Access is %@." with the localised "HXB_SecureAccess_OFF" (0) or
// "HXB_SecureAccess_ON" (1, 2) in place of "%@"; otherwise an empty text.
QVariant secureAccessLabel(const QVariant& value);
// 0 "Turn on"; 1 and 2 "Turn off" (localised); otherwise an empty text.
QVariant secureAccessButton(const QVariant& value);

// The transformer registered under name ("MSByteCountTransformer", ...); null for another name.
Function byName(const QString& name);

} // namespace ValueTransformers
