#pragma once
// Whether a script may be run as root: nobody but root can have written it or can replace it
// between the check and the run. The script is a regular file owned by root, executable, and
// writable by neither its group nor others; every folder on its real path (links resolved) is
// owned by root and writable by neither group nor others, so that no one else can rename or
// swap an entry on the way to it.
#include <QString>

struct ScriptTrust {
    bool trusted = false;
    QString path;    // the script's real path (what is run) when trusted
    QString reason;  // why not, for the log
};

// Checks the folders from the script's up to and including top (tests stop below a shared,
// world-writable temporary folder; the program checks up to "/").
ScriptTrust checkScriptTrust(const QString& script, const QString& top = QStringLiteral("/"));
