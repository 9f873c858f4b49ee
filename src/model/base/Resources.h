#pragma once
// The program's resource folder: the shipped files looked up by name and type (the threshold
// table "zar_1" of type "json", the strings table). The installed folder by default; programs
// run from a build tree and tests point it elsewhere with setDirectory.
#include <QString>

class Resources {
public:
    // The folder resources are looked up in.
    static QString directory();
    // Uses folder from now on (an empty text restores the installed folder). Set it before
    // anything looks a resource up; it is not guarded against concurrent lookups.
    static void setDirectory(const QString& folder);
    // "<folder>/<name>.<type>" (no "." for an empty type) when a regular file is there; a null
    // text otherwise, also for an empty name or one that leaves the folder ("..", leading "/").
    static QString path(const QString& name, const QString& type);
};
