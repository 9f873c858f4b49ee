#pragma once
// A key-value front for the localised texts: labels bound to a key of this object show the
// strings table's text of that key (the key itself when the table has none).
#include <QString>

class MSLocalizeController {
public:
    QString valueForKey(const QString& key) const;
};
