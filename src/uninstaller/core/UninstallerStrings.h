#pragma once
// The uninstaller's texts: the resource "strings/uninstaller-en" of type "json" (key -> text),
// read once per resource folder; a key it does not hold shows the key itself.
#include <QString>

class UninstallerStrings {
public:
    static QString localized(const QString& key);
};
