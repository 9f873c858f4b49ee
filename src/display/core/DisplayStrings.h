#pragma once
// The display program's texts: its own table, the resource "strings/display-en" of type "json"
// (key -> text), then the shared strings table; a key neither holds shows the key itself.
#include <QString>

class DisplayStrings {
public:
    static QString localized(const QString& key);
};
