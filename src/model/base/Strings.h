#pragma once
// User-visible texts: localisation keys ("TITLE_OK", "ERROR_3001", ...) looked up in the English
// strings table, the resource "strings/en" of type "json" (one object, key -> text). A key the
// table does not hold (or a table that cannot be read) shows the key itself.
#include <QString>

class Strings {
public:
    // The text of key. The table is read on first use and again when the resource folder changes.
    static QString localized(const QString& key);
};
