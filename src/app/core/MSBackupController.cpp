/*
 * Keeps the choices for three backup locations in the settings and starts a backup from them. The
 * getters and setters go straight to QSettings, so a value set by one method is what the next one
 * reads. backupButtonClicked ties the rest together: it cleans the stored paths, asks each used
 * location for its next free dated folder number, and hands one common folder name to a
 * BackupController.
 */
#include "app/core/MSBackupController.h"

#include "app/core/UiPort.h"

#include "model/base/Strings.h"
#include "model/utility/Func_Class.h"

#include <QCalendar>
#include <QDir>
#include <QFile>
#include <QSettings>

#include <dirent.h>

#include <algorithm>

namespace {

QString loc(const char* key) { return Strings::localized(QString::fromUtf8(key)); }

QString standardized(const QString& path) {
    if (path.isEmpty()) return path;
    QString p = path;
    // Only the user's own home is expanded: with home "/home/u", "~/b" loses its first character
    // and becomes "/home/u/b", while "~name" stays as it is.
    if (p == QLatin1String("~") || p.startsWith(QLatin1String("~/"))) p = QDir::homePath() + p.mid(1);
    return QDir::cleanPath(p);
}

// The integer at the start of text, as a number reader takes it: leading blanks, an optional
// sign, then digits ("12ab" reads 12); nullopt when no digit comes.
std::optional<int> leadingInteger(const QString& text) {
    qsizetype i = 0;
    while (i < text.size() && text[i].isSpace()) ++i;
    bool negative = false;
    // The index moves past either sign, but only a minus sets negative. A sign with no digit after
    // it still ends in nullopt.
    if (i < text.size() && (text[i] == QLatin1Char('+') || text[i] == QLatin1Char('-'))) negative = text[i++] == QLatin1Char('-');
    int value = 0;
    bool any = false;
    for (; i < text.size() && text[i] >= QLatin1Char('0') && text[i] <= QLatin1Char('9'); ++i) {
        // The digits must fit an int; the caller here passes at most kSequenceDigits characters.
        value = value * 10 + (text[i].unicode() - u'0');
        any = true;
    }
    if (!any) return std::nullopt;
    return negative ? -value : value;
}

} // namespace

const char* const MSBackupController::kVerifyContentsKey = "HXB.BackupView.VerifyContents";

// Locations are numbered from 1, so the second one reads "HXB.BackupView.Location2.Radio".
// Changing the pattern would leave choices already stored under the old key unread.
QString MSBackupController::radioKey(int location) {
    return QStringLiteral("HXB.BackupView.Location%1.Radio").arg(location);
}

QString MSBackupController::destPathKey(int location) {
    return QStringLiteral("HXB.BackupView.Location%1.DestPath").arg(location);
}

MSBackupController::MSBackupController(UiPort& ui, ModalScopeDispatcher& dispatcher, QSettings& settings,
                                       BackupProgressFactory progress)
    : m_ui(ui), m_dispatcher(dispatcher), m_settings(settings), m_progress(std::move(progress)) {}

bool MSBackupController::locationUsed(int location) const { return m_settings.value(radioKey(location), false).toBool(); }
QString MSBackupController::locationPath(int location) const {
    return m_settings.value(destPathKey(location), QString()).toString();
}
bool MSBackupController::verifyContents() const {
    return m_settings.value(QLatin1String(kVerifyContentsKey), false).toBool();
}
void MSBackupController::setLocationUsed(int location, bool used) { m_settings.setValue(radioKey(location), used); }
void MSBackupController::setLocationPath(int location, const QString& path) {
    m_settings.setValue(destPathKey(location), path);
}
void MSBackupController::setVerifyContents(bool verify) { m_settings.setValue(QLatin1String(kVerifyContentsKey), verify); }

void MSBackupController::referButtonClicked(int tag) {
    const QString chosen = m_ui.chooseDirectory(loc("Backup location"), loc("OK"));
    // A null path or a tag outside 1 to 3 leaves the stored path unchanged.
    if (chosen.isNull() || tag < 1 || tag > 3) return;
    // The folder the user chose (not the folder the chooser happened to show).
    setLocationPath(tag, chosen);
}

QString MSBackupController::dateDirectoryPrefix() const {
    // The calendar is named explicitly so that the year, month and day in the folder name are
    // Gregorian.
    return today().toString(QStringLiteral("yyyyMMdd"), QCalendar(QCalendar::System::Gregorian)) + QLatin1Char('_');
}

QString MSBackupController::dateDirectoryWithSequence(int sequence) const {
    // The width is a minimum: a number with more digits would lengthen the name, and the length
    // test in latestDateDirectorySequenceForPath would then pass over it.
    return dateDirectoryPrefix() + QStringLiteral("%1").arg(sequence, kSequenceDigits, 10, QLatin1Char('0'));
}

// Returns the next number to use, not the latest one found, and 0 when today has no folder yet. An
// empty path, a directory that cannot be opened and a used-up number range all give -1.
int MSBackupController::latestDateDirectorySequenceForPath(const QString& path) const {
    if (path.isEmpty()) return -1;
    DIR* dir = ::opendir(QFile::encodeName(path).constData());
    if (!dir) return -1;
    const QString prefix = dateDirectoryPrefix();
    const qsizetype length = dateDirectoryWithSequence(0).size();
    int next = 0;
    while (const dirent* entry = ::readdir(dir)) {
        const QString name = QFile::decodeName(entry->d_name);
        if (name == QLatin1String(".") || name == QLatin1String("..")) continue;
        // Only the name is compared, so a plain file with a matching name takes up its number too.
        if (name.size() != length || !name.startsWith(prefix)) continue;
        const auto value = leadingInteger(name.mid(prefix.size(), kSequenceDigits));
        // Gaps are not refilled: with numbers 3 and 7 present, in whichever order they are read,
        // the result is 8. A negative reading can never reach next, which starts at 0.
        if (value && *value >= next) next = *value + 1;
    }
    ::closedir(dir);
    return next >= kSequenceLimit ? -1 : next;
}

bool MSBackupController::backupButtonClicked() {
    // 1. and 2. The settings, each path standardized and written back.
    bool used[3];
    QString paths[3];
    // All three paths are written back, unused ones included, before anything is checked, so they
    // stay cleaned even when the backup is then refused.
    for (int n = 1; n <= 3; ++n) {
        used[n - 1] = locationUsed(n);
        paths[n - 1] = standardized(locationPath(n));
        setLocationPath(n, paths[n - 1]);
    }
    const bool verify = verifyContents();
    // 3. Today's next number, the highest over the used locations.
    int sequence = 0;
    for (int n = 1; n <= 3; ++n) {
        if (!used[n - 1]) continue;
        const int next = latestDateDirectorySequenceForPath(paths[n - 1]);
        // One used location that fails stops the whole backup, the other locations included.
        if (next < 0) {
            const QString message = loc("\"Backup location %@\" is an invalid path as a backup location.")
                                        .replace(QStringLiteral("%@"), QString::number(n));
            QString informative = loc("ERROR_1007").replace(QStringLiteral("%@"), QString::number(n));
            if (informative == message) informative.clear();
            m_ui.errorPanel(QStringLiteral("1007"), message, informative);
            return false;
        }
        // The highest number is free in every used location: if one answers 3 and another 5, both
        // get 5. With no location used it stays 0.
        sequence = std::max(sequence, next);
    }
    // 4. and 5. The backup.
    BackupController controller(m_ui, m_dispatcher, m_progress, volumes ? volumes() : nullptr);
    controller.setSourceDirectory(standardized(m_sourcePath));
    for (int n = 1; n <= 3; ++n) controller.addDestinationDirectory(paths[n - 1], used[n - 1]);
    // Set only once every used location has passed, so a refused backup leaves the previous name
    // in place.
    m_destName = dateDirectoryWithSequence(sequence);
    controller.setDestName(m_destName);
    controller.setCompareMode(verify);
    // A set useNewEngine decides alone; the system version is asked only without it.
    const bool newEngine = useNewEngine ? useNewEngine() : Func_Class::isAboveMojave();
    return newEngine ? controller.runBackupNewFunc() : controller.runBackup();
}
