/*
 * Answers what the card and storage tables look like and how a record's values are read, without
 * keeping any state of its own. Two constant column tables drive it: libraryColumnStates and
 * libraryExportHeader walk the same table for a kind, so the screen and the export share one
 * order. The export's keys are record attribute names, and libraryCsvValues takes such keys back
 * to read the values. The remaining functions turn a stored text into a panel status, a row health
 * or a trimmed title.
 */
#include "app/core/LibraryRules.h"

#include "model/base/Strings.h"
#include "model/utility/Func_Class.h"

#include "store/ManagedObject.h"

#include <QDateTime>

#include <chrono>

namespace {

// The position of an entry is its position in the column states and in the export, so reordering
// here moves both. The attribute strings are looked up in the record's entity exactly as spelt,
// "BakuUpDirectory1" included; libraryCsvValues skips a name the entity does not know, so a
// respelt one would export as an empty column without any error. A null title key must go with a
// freeColumn above 0, because that number is what keeps the null from being used as a localisation
// key.
const std::vector<LibraryColumn> kCardColumns = {
    {"tableColumn_MediaName", "MediaName", "TITLE_MEDIA_NAME", "IsDisplayMediaName"},
    {"tableColumn_ModelName", "ModelName", "TITLE_MODEL", "IsDisplayModelName"},
    {"tableColumn_Series", "Series", "TITLE_SERIES", "IsDisplaySeries"},
    {"tableColumn_RewritingLife", "NewRewritingLife", "TITLE_REWRITINGLIFE", "IsDisplayReWritingLife"},
    {"tableColumn_LastUpDate", "LatestMediaInfo", "TITLE_LASTDATE", "IsDisplayLastUpdate", 0, true},
    {"tableColumn_LastBackupDate", "LatestBackupDate", "TITLE_LATEST_BACKUP_DATE", "IsDisplayLatestBackupDate", 0,
     true},
    {"tableColumn_BackupDir1", "BakuUpDirectory1", "TITLE_BACKUP_DIR1", "IsDisplayBackupDir1"},
    {"tableColumn_BackupDir2", "BakuUpDirectory2", "TITLE_BACKUP_DIR2", "IsDisplayBackupDir2"},
    {"tableColumn_BackupDir3", "BakuUpDirectory3", "TITLE_BACKUP_DIR3", "IsDisplayBackupDir3"},
    {"tableColumn_FreeColumn1", "FreeColumn1", nullptr, "IsDisplayFreeColumn1", 1},
    {"tableColumn_FreeColumn2", "FreeColumn2", nullptr, "IsDisplayFreeColumn2", 2},
    {"tableColumn_FreeColumn3", "FreeColumn3", nullptr, "IsDisplayFreeColumn3", 3},
    {"tableColumn_Comment", "Comment", "TITLE_COMMENT", "IsDisplayComment"},
};

// The attribute and flag names here begin in lower case, unlike the card table's, so names cannot
// be shared between the two kinds.
const std::vector<LibraryColumn> kStorageColumns = {
    {"tableColumn_MediaName_Storage", "mediaName", "TITLE_DISK_NAME", "isDisplayDiskName"},
    {"tableColumn_ModelName_Storage", "modelName", "TITLE_MODEL", "isDisplayModelName"},
    {"tableColumn_Series_Storage", "series", "TITLE_SERIES", "isDisplaySeries"},
    {"tableColumn_RAIDMode_Storage", "raidMode", "ST1-45", "isDisplayRAIDMode"},
    {"tableColumn_RewritingLife_Storage", "newRewritingLife", "TITLE_REWRITINGLIFE_DISK", "isDisplayReWritingLife"},
    {"tableColumn_LastUpDate_Storage", "latestMediaInfo", "TITLE_LASTDATE", "isDisplayLastUpdate", 0, true},
    {"tableColumn_FreeColumn1_Storage", "freeColumn1", nullptr, "isDisplayFreeColumn1", 1},
    {"tableColumn_FreeColumn2_Storage", "freeColumn2", nullptr, "isDisplayFreeColumn2", 2},
    {"tableColumn_FreeColumn3_Storage", "freeColumn3", nullptr, "isDisplayFreeColumn3", 3},
    {"tableColumn_Comment_Storage", "comment", "TITLE_COMMENT", "isDisplayComment"},
};

// The series whose cards keep rewriting-life readings.
bool keepsReadings(const QString& series) {
    // Whole, case-sensitive matches: "Kiv PRO+" is in the set while plain "Kiv PRO" is not, and
    // cardLibraryStatus deals with that one before asking here.
    return series == QLatin1String("Kiv-1") || series == QLatin1String("Kiv PRO+") ||
           series == QLatin1String("Kiv PRO X") || series == QLatin1String("Kiv AR") ||
           series == QLatin1String("DERAVO Media");
}

bool isBlankOrTab(QChar c) {
    // The system's white space without the line ends: blanks (of every kind) and tabs.
    const char16_t u = c.unicode();
    // QChar::isSpace also accepts these line ends, so they have to be turned down first. A line
    // end therefore stops the trimming: " \n A " becomes "\n A", with the blank behind the line
    // end kept.
    if (u == 0x000A || u == 0x000B || u == 0x000C || u == 0x000D || u == 0x0085 || u == 0x2028 || u == 0x2029)
        return false;
    return c.isSpace();
}

// A null row and a missing text both give nullopt, while a text stored empty comes back as an
// empty string. The title lookups treat all three alike through value_or.
std::optional<QString> textOf(const ManagedObject* row, const QString& attribute) {
    if (!row) return std::nullopt;
    const auto t = row->text(attribute.toStdString());
    if (!t) return std::nullopt;
    return QString::fromStdString(*t);
}

} // namespace

const std::vector<LibraryColumn>& libraryColumns(LibraryKind kind) {
    return kind == LibraryKind::Card ? kCardColumns : kStorageColumns;
}
const char* libraryEntity(LibraryKind kind) {
    return kind == LibraryKind::Card ? "KivInformation" : "StorageInformation";
}
const char* librarySettingsEntity(LibraryKind kind) {
    return kind == LibraryKind::Card ? "CustomizeSettings" : "CustomizeSettingsStorage";
}
const char* librarySerialAttribute(LibraryKind kind) {
    return kind == LibraryKind::Card ? "SerialNumber" : "serialNumber";
}
const char* libraryHealthAttribute(LibraryKind kind) {
    return kind == LibraryKind::Card ? "NewRewritingLife" : "newRewritingLife";
}
QString freeColumnTitleAttribute(LibraryKind kind, int freeColumn) {
    return QStringLiteral("%1%2Title")
        .arg(kind == LibraryKind::Card ? QLatin1String("FreeColumn") : QLatin1String("freeColumn"))
        .arg(freeColumn);
}

std::vector<LibraryColumnState> libraryColumnStates(LibraryKind kind, const ManagedObject* settings) {
    std::vector<LibraryColumnState> out;
    for (const LibraryColumn& c : libraryColumns(kind)) {
        LibraryColumnState s;
        // A missing settings row or a flag without a value counts as 0, so a fixed column is shown
        // until a setting hides it.
        const std::int64_t flag = settings ? settings->integer(c.flag).value_or(0) : 0;
        if (c.freeColumn > 0) {
            const QString title = textOf(settings, freeColumnTitleAttribute(kind, c.freeColumn)).value_or(QString());
            s.title = title;
            s.hidden = title.isEmpty() || flag != 0;
        } else {
            s.title = Strings::localized(QLatin1String(c.titleKey));
            s.hidden = flag != 0;
        }
        out.push_back(s);
    }
    return out;
}

LibraryExportHeader libraryExportHeader(LibraryKind kind, const ManagedObject& settings) {
    LibraryExportHeader h;
    for (const LibraryColumn& c : libraryColumns(kind)) {
        QString title;
        if (c.freeColumn > 0) {
            title = textOf(&settings, freeColumnTitleAttribute(kind, c.freeColumn)).value_or(QString());
            // Skipping before the key is added keeps keys and titles in step: each exported key
            // has its title. The visibility flag is not consulted here.
            if (title.isEmpty()) continue;
        } else {
            title = Strings::localized(QLatin1String(c.titleKey));
        }
        const QString key = QLatin1String(c.attribute);
        h.keys << key;
        h.titles.insert(key, title);
    }
    return h;
}

QVariantMap libraryCsvValues(const ManagedObject& record, const QStringList& keys) {
    QVariantMap values;
    for (const QString& key : keys) {
        const std::string attribute = key.toStdString();
        const AttributeSpec* spec = record.entity().attribute(attribute);
        // A key the record's entity does not have is passed over, leaving no entry in the map.
        if (!spec) continue;
        if (spec->type == AttributeType::Text) {
            if (const auto t = record.text(attribute)) values.insert(key, QString::fromStdString(*t));
        } else if (spec->type == AttributeType::Date) {
            if (const auto d = record.date(attribute)) {
                // The cast drops anything finer than a millisecond: 1.2345 s after the epoch
                // becomes 1234 ms.
                const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d->time_since_epoch()).count();
                // In UTC: the writer turns it into local time itself, and a local QDateTime would
                // look the zone up again for every date.
                values.insert(key, QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC));
            }
        }
        // Numbers and anything else: an empty field, as the writer writes them.
    }
    return values;
}

CardLibraryStatus cardLibraryStatus(const std::optional<QString>& series, const std::optional<QString>& rewritingLife) {
    if (!series) return {false, kLifeDriverUpdate};
    if (*series == QLatin1String("Kiv PRO")) return {true, kLifeNotSupported};
    if (keepsReadings(*series)) {
        // The dash with a line end and the bare dash are different answers. For "Kiv AR", "-\n"
        // gives kLifeLibraryDash and "-" gives kLifeDriverUpdate; any other text, even an empty
        // one, leaves the decision to the readings.
        if (!rewritingLife || *rewritingLife == QLatin1String("-\n")) return {true, kLifeLibraryDash};
        if (*rewritingLife == QLatin1String("-")) return {true, kLifeDriverUpdate};
        return {true, kLibraryStatusFromReadings};
    }
    return {true, kLifeDriverUpdate};
}

// Only a present text is handed to the status function; a missing one is 3 straight away.
int libraryRowHealth(const std::optional<QString>& rewritingLife) {
    return rewritingLife ? Func_Class::getRewritingLifeStatus(*rewritingLife) : 3;
}

QString trimFreeColumnTitle(const QString& title) { return trimBlanksAndTabs(title); }

QString trimBlanksAndTabs(const QString& title) {
    qsizetype begin = 0;
    qsizetype end = title.size();
    while (begin < end && isBlankOrTab(title.at(begin))) ++begin;
    while (end > begin && isBlankOrTab(title.at(end - 1))) --end;
    // end is one past the last character kept: "  a b " has size 6, begin stops at 2 and end at 5,
    // giving "a b". For a text of blanks only, begin reaches end, the second loop does not run and
    // the result is empty.
    return title.mid(begin, end - begin);
}

std::optional<int> firstTooLongFreeColumnTitle(const std::array<QString, 3>& titles) {
    // A trimmed title of 16 units passes and one of 17 is reported. A character outside the basic
    // plane takes two units, so nine such characters are already too long.
    for (int i = 0; i < 3; ++i)
        if (trimFreeColumnTitle(titles[static_cast<std::size_t>(i)]).size() > kFreeColumnTitleLimit) return i;
    return std::nullopt;
}

QString storedFreeColumnTitle(const QString& title) {
    // Trimming only decides whether the title is blank. Outer blanks are stored with it, so a
    // stored title can be longer than kFreeColumnTitleLimit although its trimmed form passed the
    // check.
    return trimFreeColumnTitle(title).isEmpty() ? QString(QLatin1String("")) : title;
}
