#pragma once
// The card tab's decision tables, as plain functions: what a card's series decides (life value,
// recording-time estimate, file systems offered), the file-system name map, the recording modes
// of each file system and their estimate, the backup size text, the format request made of the
// Format view's choice, and the rewriting-life display (shared with the card library's detail
// view). QtCore only; no device I/O.
#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>

// Life-value codes shown in place of a reading.
inline constexpr int kLifeNoReading = -1;       // no reading stored
inline constexpr int kLifeDriverUpdate = -2;    // the driver (or the series) gives no reading
inline constexpr int kLifeNotSupported = -3;    // the series keeps no life counter
inline constexpr int kLifeLibraryDash = -8;     // the library's detail view: "-"

// What a card's series decides.
struct CardSeriesRule {
    // The code shown instead of the latest stored reading; nullopt: show the latest reading.
    std::optional<int> lifeCode;
    bool showEstimate = true;       // the recording-time estimate and its mode pop-up
    QStringList fileSystemsOffered;  // the Format view's pop-up, in order
    bool operator==(const CardSeriesRule&) const = default;
};
// series: the card object's series name; lacksExpireBit: the card is exactly a PCIe controller
// card whose driver cannot read the expire bit.
CardSeriesRule cardSeriesRule(const QString& series, bool lacksExpireBit);

// Whether cards of the series keep readings of their rewriting life (the insert handler stores
// one per insertion).
bool seriesKeepsRewritingLife(const QString& series);

// The recording-time estimate's file-system code.
enum class RecFileSystem : int { None = -1, Fat32 = 0, Udf = 1, ExFat = 3 };

struct CardFileSystemName {
    QString displayName;  // "FAT32", "UDF", "exFAT" or "Unknown"
    RecFileSystem code = RecFileSystem::None;
    bool operator==(const CardFileSystemName&) const = default;
};
// The volume kind of a card ("msdos", "udf", "kivudf", "exfat", ...) as the tab shows it. Any
// other kind shows "Unknown" with the code None, so that no earlier card's code lives on.
CardFileSystemName cardFileSystemName(const QString& volumeKind);

// The recording modes offered for a file-system display name, in estimate-index order; none for
// a null or unknown name.
QStringList recordingModes(const QString& displayName);

// The input of the estimate, filled on every selection (all 0 without a card).
struct STRecInfo {
    RecFileSystem filesystem = RecFileSystem::None;
    QString serial;
    std::uint64_t pageBytes = 0;      // sector (page) size in bytes
    std::uint64_t pgPageNum = 0;      // page-group size in pages
    std::uint64_t ebPageBum = 0;      // erase-block size in pages
    std::uint64_t totalCapacity = 0;  // total capacity in erase blocks
    std::uint64_t userAreaBytes = 0;  // free bytes
};
// The recording-time text of mode index: "%d min" of the file system's estimate; "-" for the
// code None.
QString recordingTimeText(const STRecInfo& info, int index);

// The backup size text: bytes / 1000 / 1000 rounded down, with one "," before the last three
// digits when there are four or more ("1234,567 MB"); "-" for a negative size.
QString backupSizeText(double bytes);

// The card format request of the Format view: file-system title and the format group's row.
struct CardFormatChoice {
    int type = 0;  // 0 FAT32, 1 exFAT, 2 UDF
    int mode = 0;  // 0 full, 1 quick
    bool operator==(const CardFormatChoice&) const = default;
};
CardFormatChoice cardFormatChoice(const QString& fileSystemTitle, int formatRow);

// The rewriting-life group: which controls show and what they read.
struct RewritingLifeView {
    bool titleShown = false;
    bool imageShown = false;
    bool statusShown = false;
    bool messageShown = false;
    bool noRewritingShown = false;
    QString image;               // resource name (png); empty: none
    QString status;              // "Good", "Warning", "Bad"
    QString message;             // localised
    QString noRewritingMessage;  // localised (or "-")
    bool operator==(const RewritingLifeView&) const = default;
};
// All hidden and empty (initRewriting).
RewritingLifeView hiddenRewritingLife();
// A value (a reading 0..100 or a code) as shown; libraryView: the library's detail view, where
// the code -8 shows "-".
RewritingLifeView rewritingLifeView(int value, bool libraryView);

// The life value of a card's readings: the newest reading's value, -1 without readings.
struct RewritingReading {
    int value = 0;
    QDateTime checkDate;
};
int kivRewritingLifeValue(const QList<RewritingReading>& readings);
