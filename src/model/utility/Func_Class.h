#pragma once
// Operations shared by the management application and the device model: system checks,
// interface colours and images, date texts, directory walks and sizes, volume queries through
// the disk-arbitration service, the card driver checks made before a UDF format, path
// shortening and the CSV export of the libraries.
//
// All operations are static and keep no state. None throws: an operation that meets an
// exception logs "Func_Class:<name><reason>" and answers its failure value. Nil is a null
// QString (QString()) or an invalid QDateTime where a text or date may be missing.
//
// The directory walks and the folder creation go by descriptor (openat below the root's own
// descriptor) and never change the process's working directory, so they may run on any thread
// at once, beside relative-path file operations.
#include <QDate>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <QTimeZone>
#include <QUrl>
#include <QVariantMap>

#include <cstdint>
#include <functional>
#include <optional>

// A colour of the interface's table: red, green and blue in 0..255, opaque.
struct RgbColor {
    int red = 0;
    int green = 0;
    int blue = 0;
    bool operator==(const RgbColor&) const = default;
};

class Func_Class {
public:
    // ---- System and interface ----
    static bool isLeopard();
    // True: every system the product runs on has what the later interface needs.
    static bool isAboveMojave();
    // The path of the image resource name.type; a null text when there is none. The programs
    // load the image from it.
    static QString setImage(const QString& name, const QString& type);
    // The interface colour of index (0..9); nullopt above 9.
    static std::optional<RgbColor> setColor(std::uint32_t index);

    // ---- Dates ----
    // "MM/dd/yyyy hh:mm a" (12-hour, "AM"/"PM", fixed English names) in local time; "" for nil.
    static QString changeDateToString(const QDateTime& date);
    // "MM/dd/yyyy" in the current locale, local time; a null text for nil.
    static QString changeDateToStringRewriting(const QDateTime& date);
    // Midnight at the start of date's day in zone; invalid for nil.
    static QDateTime adjustZeroClock(const QDateTime& date, const QTimeZone& zone);
    // Signed count of days from first to second, both taken at their local day; 0 for nil.
    static qint64 daysBetween(const QDateTime& first, const QDateTime& second);

    // ---- Directories and files ----
    // Sum of the stat sizes of the regular files below path (path itself not counted; symbolic
    // links are not followed and count nothing); 0 when path is no folder; -1 for nil.
    static double getDirectorySize(const QString& path);
    // The same sum, skipping every file whose path relative to path begins with ".Trashes" or
    // "._."; -1 for nil.
    static double getDirectorySizeForBackup(const QString& path);
    // The greatest length (UTF-16 units) of the full path of any entry of the walk: path itself,
    // folders and files below it. 0 for nil.
    static std::int32_t getDirectoryPathLength(const QString& path);
    // The latest creation date of the clip files on the card mounted at mountPath: the latest of
    // the searches of "/RVXM/CLPR/" (AVI, MP4), "/ClIP/" (MXF) and "/QLROOT/CLIP/" (MXF, MOV);
    // invalid for nil or when none is found.
    static QDateTime getLatestCreationDate(const QString& mountPath);
    // The latest creation date of the entries below mountPath + directory whose upper-cased
    // extension is one of extensions; invalid when the folder does not exist or holds none.
    // The creation date is the file's birth time where the file system records it, else its
    // modification time.
    static QDateTime getLatestCreationDate(const QString& mountPath, const QString& directory,
                                           const QStringList& extensions);
    // The relative paths of the entries below path, parents before their contents: the folders
    // when selectFlag is 0, every other entry otherwise. A symbolic link is no folder.
    static QStringList getAllFileOrDirectory(const QString& path, int selectFlag);
    // Creates every missing folder of path, one component after the other from "/" (a relative
    // path is taken from "/" as well). False, with the log line
    // "Func_Class:File Error ExceptionDirectory Creation Failed", when a component cannot be
    // created or is no folder. New folders get the owner "owner" and the group "group" when
    // such accounts exist; that step never fails the creation.
    static bool createDirectorysAtPath(const QString& path);
    // path when at most 60 characters; else its first 27, "..." and its last 27.
    static QString changeShortDirectoryPath(const QString& path);

    // ---- Volumes (each call opens its own disk-arbitration session) ----
    // Where the disk's volume is mounted, as the service gives it (decoded once, by the mount
    // table); a null text when it is not mounted or on failure.
    static QString volumeNameWithBSDPath(const QString& bsdName);
    // The volume's name, else the last component of its mount path, else a null text.
    static QString VolumeNameOfBSDPath(const QString& bsdName);
    // The volume kind ("msdos", "exfat", "kivudf", ...); "msdos" for a whole disk with an MBR or
    // GUID partition scheme and no volume; "-" otherwise or on failure.
    static QString filesystemWithBSDPath(const QString& bsdName);
    // The same for the volume mounted at (or holding) the file URL's path.
    static QString filesystemWithURL(const QUrl& volumeUrl);
    // 0 for an EFI system, Microsoft reserved or Apple partition map partition; 1 for any other
    // content; -1 without content or on failure.
    static std::int32_t isPartitionTableVolume(const QString& bsdName);
    // Waits for the disk's volume to be mounted: up to 12 looks, one second apart (the process
    // clock's sleep). False when it never was or on failure.
    static bool IsMountingVolumeAtPath(const QString& bsdName);
    // False always; unmounts nothing.
    static bool UnmountWithBSDPath(const QString& bsdName);
    // Bytes available to the user on the volume holding path; 0 when it cannot be read.
    static std::uint64_t freeSizeWithVolumeName(const QString& path);

    // ---- Card driver checks ----
    // Where the machine's own driver stands in for a bundle (platform::Drivers::systemDriverFor:
    // the kernel's USB storage driver and "udf" file system on Linux), the checks ask whether
    // that driver is available instead of comparing versions.
    // True when the card's logical-unit driver is at least major.minor.revision.
    static bool isValidUDFDriverVersion(std::uint8_t major, std::uint8_t minor, std::uint8_t revision);
    // True when the card file-system driver is at least major.minor.revision.
    static bool isValidKivUDFFSDriverVersion(std::uint8_t major, std::uint8_t minor, std::uint8_t revision);
    // The checks before a format: true at once for any format but "UDF"; for "UDF" false (after
    // a critical alert) when the card file-system driver is missing or older than 5.0.0, true
    // otherwise (after a warning alert when its file system is not registered with the kernel).
    static bool beforeFormatCheck(const QString& formatName);
    // The version test: versionText must be three "."-separated integers M.m.r at least
    // major.minor.revision.
    static bool versionAtLeast(const QString& versionText, int major, int minor, int revision);

    // ---- Export ----
    // Writes the CSV file: UTF-8 without byte-order mark, lines ended by "\n", an existing file
    // replaced. The header line holds, for each key that has a title, a "," (but before the
    // first key) and the title in double quotes; one line per record follows, one field per
    // key: a text in double quotes (quotes doubled, leading and trailing line breaks removed),
    // a date (QDateTime) as changeDateToString in double quotes, anything else (a missing key,
    // a number) an empty field. False for a null path, no keys, a file that cannot be replaced
    // or created, and after any failure once the file was opened. The file is written beside
    // the path under a temporary name and renamed over it only once complete: a failure leaves
    // whatever was at the path (or nothing) and no partial file.
    static bool writeCsvFile(const QString& path, const QStringList& keys, const QHash<QString, QString>& titles,
                             const QList<QVariantMap>& records);
    // The same with the records made one at a time (recordAt(i) for i in 0..count-1), so that
    // the values of a large library are never all held at once.
    static bool writeCsvFile(const QString& path, const QStringList& keys, const QHash<QString, QString>& titles,
                             qsizetype count, const std::function<QVariantMap(qsizetype)>& recordAt);

    // ---- Card and drive library (the process's store, through CoreDataManager) ----
    // The RewritingLife value of the newest reading (greatest CheckDate) of the first card
    // registered with serial; -1 when there is no such card, no reading, or the store fails.
    static std::int32_t getNowRewriting(const QString& serial);
    // The MediaName of the first card registered with serial; "" when none or on failure.
    static QString getMediaName(const QString& serial);
    // The WarningNumber of the warning-rate record; 0 when there is none.
    static std::int32_t GetReWritingLifeWarningValue();
    // The NoShowFuture flag of the maintenance record; false when there is none.
    static bool noShowFutureDataShow();
    // Sets NoShowFuture on the maintenance record (made when there is none) and saves the store.
    static void noShowFutureDataSet(bool value);

    // The name of the next backup folder of today, "yyyyMMdd_nnnn" (local date, four-digit
    // number). Numbering starts at 0, or after the maintenance record's BackUpNumber when its
    // BackUpDate is today. A number is free when no entry of that name exists in any destination
    // whose flag in useDirectory is set (unused destinations never block a number); sequence
    // receives the number of the name returned. A null text when nothing is free: the record's
    // number is above 9998 (sequence: that number + 1) or every number up to 9999 is taken
    // (sequence: 10000); also, with a log line, when the two lists differ in length (sequence: -1).
    static QString backUpDirectoryName(const QStringList& destinations, const QList<bool>& useDirectory,
                                       std::int32_t& sequence);
    // The same for the given local date as today.
    static QString backUpDirectoryName(const QStringList& destinations, const QList<bool>& useDirectory,
                                       std::int32_t& sequence, const QDate& today);

    // ---- Health texts and warnings ----
    // The health text of a card's rewriting-life value or a drive's SMART value: above 5
    // "Good", 1 to 5 "Warning", 0 "Bad", below 0 "-".
    static QString getKivRewritingLifeString(std::int64_t value);
    static QString getStorageRewritingLifeString(std::int64_t value);
    // The status number of a health text (exact comparison): "Good" 0, "Warning" 1, "Bad" 2,
    // anything else (a null or empty text too) 3.
    static std::int32_t getRewritingLifeStatus(const QString& text);
    static std::int32_t getKivRewritingLifeStatus(std::int64_t value);
    static std::int32_t getStorageRewritingLifeStatus(std::int64_t value);
    // Shows a critical alert (one "TITLE_OK" button) when the card's current rewriting life is
    // at warning ("MESSAGE_CAUTION_REWRITING") or bad ("MESSAGE_ERROR_REWRITING"); nothing else.
    static void checkMemoryRewritingLife(const QString& serial);
    // The same for the first registered drive that has serial as one of its members:
    // "MESSAGE_CAUTION_REWRITING_STORAGE" or "MESSAGE_ERROR_REWRITING_STORAGE", and false.
    // True without an alert otherwise (also for a drive not in the library or a store failure).
    static bool checkStorageRewritingLife(const QString& serial);
    // "Kiv-1" for a card model beginning with "CVR", "Kiv PRO" for "CVN", "-" otherwise.
    static QString getModelToSeries(const QString& model);

    // ---- Remaining recording time of a card, in whole minutes (0 when nothing fits) ----
    // Page size in bytes, pages per page group, pages per erase block, user-area bytes and the
    // recording-mode index of the main window's list for the card's file system.
    // FAT32 card (modes 0, 1, 2); totalCapacity is not used.
    static std::int32_t getRemainTimeMinutesSarvok(std::int32_t pageSize, std::int32_t pageGroup,
                                                   std::int32_t eraseBlock, std::int32_t totalCapacity,
                                                   std::uint64_t userAreaBytes, std::int32_t recIndex);
    // Card with the card UDF layout (modes 0 to 3; others as mode 0); totalCapacityEB is not used.
    static std::int32_t RecTimeUDFByPageSize(std::uint64_t pageSize, std::uint64_t pageGroupPageNum,
                                             std::uint64_t eraseBlockPageNum, std::uint64_t totalCapacityEB,
                                             std::uint64_t userAreaBytes, std::int32_t recModeIndex);
    // exFAT card (modes 0 to 4; any other mode gives 0); totalCapacityEB is not used.
    static std::int32_t RecTimeExFATByPageSize(std::uint64_t pageSize, std::uint64_t pageGroupPageNum,
                                               std::uint64_t eraseBlockPageNum, std::uint64_t totalCapacityEB,
                                               std::uint64_t userAreaBytes, std::int32_t recModeIndex);
    // Rounding away from zero (ROUND_UP) and towards zero (ROUND_DOWN) to a whole number;
    // saturated at the 64-bit limits, 0 for NaN.
    static std::int64_t ROUND_UP(double value);
    static std::int64_t ROUND_DOWN(double value);

    // (number + base - 1) / base * base in double precision (not rounded to a multiple).
    static double GetCeilRWithNumber(double number, double base);
    // The same expression in double precision, truncated to an unsigned 64-bit integer.
    static std::uint64_t GetCeilUI64WithNumber(std::uint64_t number, std::uint64_t base);
};
