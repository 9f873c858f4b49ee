#pragma once
// The program's resource property lists (XML form): a tree of dictionaries (QVariantMap),
// arrays (QVariantList, in order), strings, integers (qlonglong), reals (double), booleans and
// data (QByteArray, base64 in the file). Dates are read as their text.
#include <QByteArray>
#include <QString>
#include <QVariant>

#include <optional>

namespace PropertyList {

// The top value of the file at path; nullopt when it cannot be read or is not a well-formed
// property list.
std::optional<QVariant> read(const QString& path);
// The same for a property list held in memory (a file's bytes).
std::optional<QVariant> parse(const QByteArray& bytes);

} // namespace PropertyList
