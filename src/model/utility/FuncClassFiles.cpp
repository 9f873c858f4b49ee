// Func_Class: directory walks and sizes, clip dates, folder creation, path shortening.
#include "model/utility/Func_Class.h"

#include "drive/MSDirectorySize.h"
#include "model/utility/FuncClassGuard.h"
#include "model/base/ModelLog.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <string>

namespace {

using funcclass::guarded;

// The class name that createDirectorysAtPath gives the log with a failure it finds itself;
// exceptions are logged by guarded under the same name.
constexpr char kClassName[] = "Func_Class";

std::string toLocal(const QString& path) { return path.toUtf8().toStdString(); }

// The creation time of name in folder fd: its birth time where the file system keeps one,
// else its modification time; invalid when neither can be read.
QDateTime creationDate(int fd, const char* name) {
    // AT_SYMLINK_NOFOLLOW makes a symbolic link answer with its own dates, not those of its
    // target.
    struct statx sx {};
    if (::statx(fd, name, AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_MTIME, &sx) != 0) return {};
    // statx can succeed without a birth time, so stx_mask has to be asked which fields were really
    // filled in.
    const statx_timestamp& t = (sx.stx_mask & STATX_BTIME) ? sx.stx_btime : sx.stx_mtime;
    // Seconds and nanoseconds are joined into milliseconds: 10 s and 250000000 ns give 10250.
    return QDateTime::fromMSecsSinceEpoch(t.tv_sec * 1000 + t.tv_nsec / 1000000, Qt::UTC);
}

// The length in UTF-16 units of UTF-8 text (invalid sequences as QString decodes them).
qsizetype utf16Length(const std::string& utf8) {
    // Pure ASCII has one UTF-16 unit per byte, so only text with a byte of 0x80 or more pays for
    // decoding. An accented letter of two bytes then counts as one unit.
    for (const char c : utf8)
        if (static_cast<unsigned char>(c) >= 0x80) return QString::fromUtf8(utf8).size();
    return static_cast<qsizetype>(utf8.size());
}

// Gives a new folder the accounts named "owner" and "group" where they exist; never fails.
void setPlaceholderOwnership(int parentFd, const char* name) {
    const passwd* owner = ::getpwnam("owner");
    const group* grp = ::getgrnam("group");
    if (!owner && !grp) return;
    // An id of -1 tells fchownat to leave that id as it is, so one account can be applied without
    // the other. The result is dropped because the folder is usable without the change.
    const uid_t uid = owner ? owner->pw_uid : static_cast<uid_t>(-1);
    const gid_t gid = grp ? grp->gr_gid : static_cast<gid_t>(-1);
    (void)::fchownat(parentFd, name, uid, gid, AT_SYMLINK_NOFOLLOW);
}

} // namespace

double Func_Class::getDirectorySize(const QString& path) {
    // A null path answers -1, which keeps it apart from the 0 given for an unknown size or an
    // exception.
    if (path.isNull()) return -1;
    return guarded(0.0, [&] {
        const std::string local = toLocal(path);
        return static_cast<double>(HXB::DirectorySize(local.c_str()).value_or(0));
    });
}

// Adds up the sizes of regular files only; folders, links and devices add nothing. A null path
// gives -1, an exception 0.
double Func_Class::getDirectorySizeForBackup(const QString& path) {
    if (path.isNull()) return -1;
    return guarded(0.0, [&] {
        double total = 0;
        HXB::DirectoryWalk::walk(toLocal(path), [&](const HXB::DirectoryWalk::Entry& e) {
            // rfind with position 0 is a prefix test on the path relative to the root. It
            // therefore skips names at the top level only: "._.x" is left out, while "a/._.x" is
            // counted.
            if (S_ISREG(e.status.st_mode) && e.relativePath.rfind(".Trashes", 0) != 0 &&
                e.relativePath.rfind("._.", 0) != 0)
                total += static_cast<double>(e.status.st_size);
            return true;
        });
        return total;
    });
}

// Finds the longest full path under the folder, in UTF-16 units to match QString::size. The search
// starts with the length of the path itself, so a folder without entries answers that length.
std::int32_t Func_Class::getDirectoryPathLength(const QString& path) {
    if (path.isNull()) return 0;
    return guarded(std::int32_t{0}, [&] {
        const std::string root = toLocal(path);
        // The separator is added only where it is missing, or it would be counted twice. "/a" and
        // the entry "b/cd" give "/a/b/cd", 7 units.
        const std::string joint = (!root.empty() && root.back() == '/') ? root : root + '/';
        qsizetype longest = path.size();
        HXB::DirectoryWalk::walk(root, [&](const HXB::DirectoryWalk::Entry& e) {
            longest = std::max(longest, utf16Length(joint + e.relativePath));
            return true;
        });
        return static_cast<std::int32_t>(std::min<qsizetype>(longest, INT32_MAX));
    });
}

// Takes the newest date over three fixed clip folders, each with its own file types, through the
// overload below. The result is invalid when no folder holds a dated clip.
QDateTime Func_Class::getLatestCreationDate(const QString& mountPath) {
    if (mountPath.isNull()) return {};
    struct Search {
        const char* folder;
        // Must be upper case, because the overload upper-cases a file's extension before it looks
        // it up here.
        QStringList extensions;
    };
    const Search searches[] = {
        {"/RVXM/CLPR/", {QStringLiteral("AVI"), QStringLiteral("MP4")}},
        {"/ClIP/", {QStringLiteral("MXF")}},
        {"/QLROOT/CLIP/", {QStringLiteral("MXF"), QStringLiteral("MOV")}},
    };
    QDateTime latest;
    for (const Search& s : searches) {
        const QDateTime found = getLatestCreationDate(mountPath, QString::fromLatin1(s.folder), s.extensions);
        if (found.isValid() && (!latest.isValid() || found > latest)) latest = found;
    }
    return latest;
}

QDateTime Func_Class::getLatestCreationDate(const QString& mountPath, const QString& directory,
                                            const QStringList& extensions) {
    return guarded(QDateTime(), [&] {
        // The folder constants bring their own slashes, so the result can hold doubled ones, as in
        // "/mnt//RVXM/CLPR/"; path lookup treats these as one.
        const std::string folder = toLocal(mountPath) + '/' + toLocal(directory);
        QDateTime latest;
        HXB::DirectoryWalk::walk(folder, [&](const HXB::DirectoryWalk::Entry& e) {
            const std::string name = e.name;
            const auto dot = name.rfind('.');
            // Skips names without an extension: no dot at all, a leading dot only (".MP4"), or
            // nothing after the last dot ("clip.").
            if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return true;
            const QString extension = QString::fromUtf8(name.substr(dot + 1)).toUpper();
            if (!extensions.contains(extension)) return true;
            const QDateTime created = creationDate(e.parentFd, e.name);
            // The first valid date is taken as it is; after that only a later one replaces it.
            if (created.isValid() && (!latest.isValid() || created > latest)) latest = created;
            return true;
        });
        return latest;
    });
}

// A selectFlag of 0 lists directories, any other value lists everything that is not a directory.
// The paths are relative to the given folder.
QStringList Func_Class::getAllFileOrDirectory(const QString& path, int selectFlag) {
    return guarded(QStringList(), [&] {
        QStringList out;
        HXB::DirectoryWalk::walk(toLocal(path), [&](const HXB::DirectoryWalk::Entry& e) {
            if (S_ISDIR(e.status.st_mode) == (selectFlag == 0)) out.append(QString::fromUtf8(e.relativePath));
            return true;
        });
        return out;
    });
}

// Walks down from the root one component at a time, creating what is missing. The path is read
// from "/" even without a leading slash, so "a/b" means "/a/b", and repeated slashes are ignored.
// Folders made before a failure stay in place.
bool Func_Class::createDirectorysAtPath(const QString& path) {
    if (path.isNull()) return false;
    return guarded(false, [&] {
        int current = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        bool ok = current >= 0;
        for (const QString& component : path.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
            if (!ok) break;
            const std::string name = toLocal(component);
            struct stat st {};
            // With flags 0 a symbolic link is followed, so a link to a folder serves as a
            // component. A plain file passes this test too, but then fails to open below because
            // of O_DIRECTORY.
            if (::fstatat(current, name.c_str(), &st, 0) != 0) {
                // Only a missing entry is created; any other error, such as denied access, ends
                // the walk. The process umask still reduces the 0777.
                if (errno != ENOENT || ::mkdirat(current, name.c_str(), 0777) != 0) {
                    ok = false;
                    break;
                }
                setPlaceholderOwnership(current, name.c_str());
            }
            // The child is opened relative to its parent, so the parent's descriptor may be closed
            // only afterwards.
            const int next = ::openat(current, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            ::close(current);
            current = next;
            ok = next >= 0;
        }
        // One descriptor is left here: the last folder's after success, or the parent's when a
        // component could not be created. It is -1 when an open failed.
        if (current >= 0) ::close(current);
        if (!ok)
            ModelLog::exception(kClassName, QStringLiteral("File Error Exception"),
                                QStringLiteral("Directory Creation Failed"));
        return ok;
    });
}

// Shortens a path for display to its first and last 27 characters around three dots. A path of 61
// characters becomes 57, while one of 60 is returned whole.
QString Func_Class::changeShortDirectoryPath(const QString& path) {
    constexpr qsizetype kLongest = 60;
    constexpr qsizetype kKept = 27;
    if (path.size() <= kLongest) return path;
    return path.left(kKept) + QLatin1String("...") + path.right(kKept);
}
