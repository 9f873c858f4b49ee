#pragma once
// The storage tab's decisions as plain functions over plain inputs: what to do with a drive
// that was connected, the texts of the details and of the two pop-ups, the health group, the
// SMART counter comparison, the volume-label rules and the choice of the format's sheet. The
// controller (StorageTabController) feeds them from the watcher's objects and the store.
#include "store/StorageInformation.h"

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

// ---- A drive was connected ---------------------------------------------------------------------

enum class StorageConnectDecision {
    Known,  // the library has a record: it takes the disk's data
    Hold,   // one disk of a two-disk JBOD: set aside until its partner comes, nothing asked
    Drop,   // the RAID drive without its second member's serial: cannot be registered
    Ask,    // ask whether to register it
};

// registered: a record holds one of the drive's serials (exact element). diskRaidMode: the
// connected disk's RAID mode; diskCount: the disks its drive holds now; vandrel: the drive is the
// RAID drive; hasSerial2: the connected disk read its second member's serial.
StorageConnectDecision storageConnectDecision(bool registered, const QString& diskRaidMode, int diskCount,
                                              bool vandrel, bool hasSerial2);

// What the registration editor's answer leads to: 1 registered (health alert, rebuild), 0
// cancelled (drop the drive), anything else (an aborted run: rebuild only).
enum class StorageRegistrationOutcome { Registered, Dropped, Rebuild };
StorageRegistrationOutcome storageRegistrationOutcome(int editorResult);

// ---- Details -----------------------------------------------------------------------------------

// The drive's image resource by the record's model name: "icon_tbox" for "QTR-R...",
// "icon_qtr_blk" for "QTR-SC..." and "QTR-HC...", "icon_qtr" otherwise.
QString storageDeviceImageName(const QString& modelName);

// The file-system text of a disk: "-" unless it has exactly one volume; then "msdos" "FAT32",
// "hfs" "HFS+", "exfat" "exFAT", anything else "Unknown".
QString storageFileSystemText(const QString& diskFileSystem, std::size_t volumeCount);

// One disk's text as it stands, or each numbered "(1) a / (2) b" when there are several.
QString storagePerDiskText(const QStringList& perDisk);

// The health group of a status number (0 good, 1 warning, 2 bad, anything else: no reading).
struct StorageHealthGroup {
    bool visible = false;        // the title shows (false only before any drive is shown)
    bool showReading = false;    // image, status and message show
    QString imageName;           // "icon_ok", "icon_warning", "icon_error36" (type "png")
    QString statusText;          // "Good", "Warning", "Bad" (never localised)
    QString messageKey;          // the message field's key
    QString noReadingKey;        // the no-reading field's key when there is no reading
    bool operator==(const StorageHealthGroup&) const = default;
};
StorageHealthGroup storageHealthGroup(int status);

// ---- SMART counter warnings --------------------------------------------------------------------

// A raw SMART counter as an unsigned little-endian number of its low 6 bytes (a shorter value is
// zero-extended; bytes beyond the sixth are not part of the counter and are ignored).
std::uint64_t smartRawCounter(const QByteArray& raw);
std::uint64_t smartRawCounter(const StoreBytes& raw);

// The warning keys of one member disk: for each live attribute (id byte -> raw bytes) in id
// order that has a warning key and a stored value, its key when the live counter has grown past
// the stored one (each key once, in first-seen order). No stored block: none. onWarn (if set)
// is told each warning: key, live and stored counters and their bytes as hex.
using SmartLiveValues = QMap<QByteArray, QByteArray>;
struct SmartWarningSeen {
    QString key;
    std::uint64_t live = 0;
    std::uint64_t stored = 0;
    QString liveHex;
    QString storedHex;
};
QStringList storageSmartWarnings(const SmartLiveValues& live, const std::optional<SmartRawValues>& stored,
                                 const std::function<void(const SmartWarningSeen&)>& onWarn = {});
// Joins per-member key lists keeping first occurrences.
void appendWarningKeys(QStringList& into, const QStringList& keys);

// ---- Pop-ups -------------------------------------------------------------------------------------

// One entry of the disk-and-volume list: a disk or one of its volumes (its display name).
struct StorageTargetEntry {
    bool isDisk = true;
    QString volumeName;
};
// The titles of the disk-and-volume pop-up: a disk is the media name, or "<name>-<n>" (n from 1)
// when the drive has two or more disks; a volume is three blanks and its name. A title already
// listed gets "\n" appended until it is unique.
QStringList storageTargetTitles(const QString& mediaName, int diskCount, const std::vector<StorageTargetEntry>& entries);

// The file-system pop-up: "FAT32", "HFS+", "exFAT"; no "FAT32" for the RAID drive.
QStringList storageFileSystemTitles(bool vandrel);
// The format type (0 FAT32, 1 HFS+, 2 exFAT) of the pop-up's selected index: the index, plus 1
// for the RAID drive. nullopt for an index outside the pop-up's items (no selection included):
// no format may start with a type the pop-up did not offer.
std::optional<int> storageFormatType(int selectedIndex, bool vandrel);

// ---- Volume labels ------------------------------------------------------------------------------

// The label's blanks and tabs removed at both ends (line ends stay).
QString trimVolumeLabel(const QString& label);

enum class VolumeLabelCheck { Valid, TooLong, BadCharacter };
// The rules per format type: FAT32 at most 11 UTF-8 bytes, exFAT at most 11 UTF-16 units, both
// with every UTF-8 byte from "a-zA-Z0-9!#$%&'()~{}@`_-^ " (so nothing beyond ASCII); any other
// type (HFS+) at most 255 UTF-8 bytes, not beginning with "." and without "/" or ":". The length
// is judged first. The empty label is valid.
VolumeLabelCheck checkVolumeLabel(const QString& label, int formatType);
// The message key of a refused label: "ERROR_EX_6002" too long, "ERROR_EX_6001" a bad character.
QString volumeLabelErrorKey(VolumeLabelCheck check);

// ---- The format ----------------------------------------------------------------------------------

// The confirmation's key: DISK for a whole disk, DRIVE for a volume; QUICK or FULL.
QString storageFormatConfirmationKey(bool wholeDisk, bool quick);
// The confirmation's question and informative text (that every file goes) for the whole disk
// or one volume.
const char* storageFormatQuestionKey(bool wholeDisk);
const char* storageFormatCautionKey(bool wholeDisk);
// Whether the format runs on the spinner sheet (true) or the progress bar (false): HFS+ always,
// exFAT on the RAID drive; FAT32 and an ordinary drive's exFAT show the bar.
bool storageFormatUsesSpinner(int formatType, bool vandrel);

// What the sheet shows for a format's result code (cancel makes it -1 first).
struct StorageFormatResultMessage {
    bool errorPanel = false;  // else an alert
    bool critical = false;    // the alert's style (error panels are critical)
    QString code;             // the panel's four-digit code
    QString messageKey;
    QString informativeKey;   // localised, then "FAT32" -> "exFAT" when replaceFat32
    bool replaceFat32 = false;
    bool operator==(const StorageFormatResultMessage&) const = default;
};
StorageFormatResultMessage storageFormatResultMessage(int code, int formatType);
