#pragma once
// The card and storage libraries' tables as plain data and functions: the columns of each table
// (the record attribute each shows, its header, its visibility flag in the settings row), the
// visibility and headers a settings row gives them, the status of the detail panel, the health
// of a row, the export's keys and titles, the rules of the free-column titles, and a record's
// values as the CSV writer takes them. QtCore only; no store access beyond the records given.
#include "app/core/CardTabRules.h"
#include "app/core/StorageTabRules.h"

#include <QHash>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <array>
#include <optional>
#include <vector>

class ManagedObject;

enum class LibraryKind { Card, Storage };

// One column of a library table, in table order (the export's order too).
struct LibraryColumn {
    const char* outlet;     // the column's name, e.g. "tableColumn_MediaName"
    const char* attribute;  // the record attribute shown (and the export's key)
    const char* titleKey;   // the header's localisation key; null for a free column
    const char* flag;       // the settings row's visibility attribute (0 shows)
    int freeColumn = 0;     // 1..3 for the free columns (titled from the settings row), else 0
    bool date = false;      // a date attribute
};
const std::vector<LibraryColumn>& libraryColumns(LibraryKind kind);
// "KivInformation" / "StorageInformation"; "CustomizeSettings" / "CustomizeSettingsStorage".
const char* libraryEntity(LibraryKind kind);
const char* librarySettingsEntity(LibraryKind kind);
// The serial attribute: "SerialNumber" / "serialNumber" (a drive's member serials joined by "|").
const char* librarySerialAttribute(LibraryKind kind);
// The rewriting-life (health) text: "NewRewritingLife" / "newRewritingLife".
const char* libraryHealthAttribute(LibraryKind kind);
// The free-column title attribute of the settings row: "FreeColumn<n>Title" / "freeColumn<n>Title".
QString freeColumnTitleAttribute(LibraryKind kind, int freeColumn);

// What a column shows: its header and whether it is hidden.
struct LibraryColumnState {
    QString title;
    bool hidden = false;
    bool operator==(const LibraryColumnState&) const = default;
};
// The columns as the settings row sets them (null row: the localised headers, free columns
// untitled, nothing hidden but the untitled free columns). A free column is hidden while its
// title is missing or empty, whatever its flag; otherwise it is titled with it and hidden when
// its flag is not 0. A fixed column is hidden when its flag is not 0.
std::vector<LibraryColumnState> libraryColumnStates(LibraryKind kind, const ManagedObject* settings);

// The export's header: every column's attribute in table order, but a free column only when
// its title is a non-empty text; titles are the headers (hidden columns included).
struct LibraryExportHeader {
    QStringList keys;
    QHash<QString, QString> titles;
};
LibraryExportHeader libraryExportHeader(LibraryKind kind, const ManagedObject& settings);

// A record's values for the writer: texts as QString, dates as QDateTime (local time), a NULL
// value left out (an empty field).
QVariantMap libraryCsvValues(const ManagedObject& record, const QStringList& keys);

// The card panel's status by the record's series and its rewriting-life text: "Kiv PRO" -3; a
// series that keeps readings -8 when the text is missing or "-\n", -2 for "-", else
// kLibraryStatusFromReadings (the newest reading decides); any other series -2; none -2 without
// the image.
inline constexpr int kLibraryStatusFromReadings = 0;
struct CardLibraryStatus {
    bool imageShown = false;
    int status = kLifeDriverUpdate;
    bool operator==(const CardLibraryStatus&) const = default;
};
CardLibraryStatus cardLibraryStatus(const std::optional<QString>& series, const std::optional<QString>& rewritingLife);

// A row's health by its record's rewriting-life text: 0 Good, 1 Warning, 2 Bad, 3 anything else.
int libraryRowHealth(const std::optional<QString>& rewritingLife);

// ---- Free-column titles of the customisation dialogs ----------------------------------------------

// The system's white space without the line ends (blanks of every kind: no-break, ideographic,
// ...; tabs) removed at both ends; line ends stay. The record editors trim with the same set.
QString trimBlanksAndTabs(const QString& text);
// Blanks and tabs removed at both ends (line ends stay), as trimBlanksAndTabs.
QString trimFreeColumnTitle(const QString& title);
inline constexpr int kFreeColumnTitleLimit = 16;  // UTF-16 units, after trimming
// The first title (index 0..2) that is too long once trimmed; nullopt when all fit.
std::optional<int> firstTooLongFreeColumnTitle(const std::array<QString, 3>& titles);
// The title as stored: as typed, except that one of blanks only is stored empty (so that the
// column counts as untitled).
QString storedFreeColumnTitle(const QString& title);
