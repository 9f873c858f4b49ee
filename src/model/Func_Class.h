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
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <QTimeZone>
#include <QUrl>
#include <QVariantMap>

#include <cstdint>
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
    // or created, and after any failure once the file was opened.
    static bool writeCsvFile(const QString& path, const QStringList& keys, const QHash<QString, QString>& titles,
                             const QList<QVariantMap>& records);

    // (number + base - 1) / base * base in double precision (not rounded to a multiple).
    static double GetCeilRWithNumber(double number, double base);
    // The same expression in double precision, truncated to an unsigned 64-bit integer.
    static std::uint64_t GetCeilUI64WithNumber(std::uint64_t number, std::uint64_t base);
};
