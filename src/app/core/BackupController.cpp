/*
 * Copies a source folder into a named folder in each enabled destination, verifies the copies when
 * asked and tells the user the outcome. A run goes through preflight, confirmation, progress
 * window, work and result. The work is either a chain of copy, hash and verify operations, each on
 * its own thread, or one engine that serves all destinations. Worker threads queue their reports
 * onto m_context, while the main thread handles events in waitWhile until the work is over.
 * m_backupStatus carries the outcome, and a cancel, between the threads. Source, destinations,
 * folder name and compare mode must be set before the run.
 */
#include "app/core/BackupController.h"

#include "app/core/BackupOperations.h"
#include "app/core/UiPort.h"

#include "drive/MSBackupManagerNew.h"
#include "drive/MSFileOps.h"
#include "model/base/ModelLog.h"
#include "model/base/Strings.h"
#include "model/utility/Func_Class.h"
#include "platform/Dispatcher.h"
#include "platform/Machine.h"
#include "platform/VolumeSpace.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QMetaObject>
#include <QTimer>

#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>
#include <stdexcept>

namespace {

QString loc(const char* key) { return Strings::localized(QString::fromUtf8(key)); }
// Puts the number in for both placeholders, since the texts use either one: "backup location %d"
// with 2 reads "backup location 2".
QString filled(const char* key, int number) {
    return loc(key).replace(QStringLiteral("%@"), QString::number(number)).replace(QStringLiteral("%d"),
                                                                                  QString::number(number));
}

// Works on the text alone: "~/a//b/../c" becomes the home folder plus "/a/c", and links aren't
// resolved. mid(1) keeps the slash after the tilde. A "~name" form isn't expanded.
QString standardized(const QString& path) {
    if (path.isEmpty()) return path;
    QString p = path;
    if (p == QLatin1String("~") || p.startsWith(QLatin1String("~/"))) p = QDir::homePath() + p.mid(1);
    return QDir::cleanPath(p);
}

// Empty parts are dropped, so "/a//b/" and "/a/b" give the same two components.
QStringList components(const QString& path) { return path.split(QLatin1Char('/'), Qt::SkipEmptyParts); }

// realpath needs the whole path to exist; otherwise there is no answer. Called with a null buffer
// it allocates the result, which is freed here.
std::optional<QString> canonical(const QString& path) {
    char* resolved = ::realpath(QFile::encodeName(path).constData(), nullptr);
    if (!resolved) return std::nullopt;
    QString out = QFile::decodeName(resolved);
    std::free(resolved);
    return out;
}

// Inode numbers are unique only within one device, so both must match.
bool sameInode(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether the folder at path (links followed) is the folder `ancestor` or lies below it, by
// walking ".." from path up to the root and comparing (device, inode) on the way.
bool insideByInode(const QString& path, const struct stat& ancestor) {
    // O_PATH asks for a handle to the folder, not for leave to read it, so a folder that can't be
    // listed can still be climbed from.
    int fd = ::open(QFile::encodeName(path).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    for (int depth = 0; fd >= 0 && depth < 4096; ++depth) {
        struct stat here {};
        if (::fstat(fd, &here) != 0) break;
        if (sameInode(here, ancestor)) {
            ::close(fd);
            return true;
        }
        const int up = ::openat(fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
        struct stat parent {};
        // At the root ".." leads back to the same folder, which ends the climb. A parent that
        // can't be opened or examined ends it as well, and the answer is then false.
        if (up < 0 || ::fstat(up, &parent) != 0 || sameInode(parent, here)) {
            if (up >= 0) ::close(up);
            break;  // the root
        }
        ::close(fd);
        fd = up;
    }
    if (fd >= 0) ::close(fd);
    return false;
}

// Walks every entry below root (links not followed, each folder before its contents), calling
// visit(relative path, lstat) for each; visit answers false to stop. Answers false when the
// root cannot be opened or when stop() turned true.
template <typename Visit>
bool walk(const QByteArray& root, const QByteArray& relative, Visit& visit, const std::function<bool()>& stop,
          int depth = 0) {
    // Entries are reported relative to the root, so "a/b" below "/card" opens "/card/a/b" but
    // reaches visit as "a/b".
    const QByteArray folder = relative.isEmpty() ? root : root + '/' + relative;
    DIR* dir = ::opendir(folder.constData());
    if (!dir) return depth > 0;  // an unreadable folder below the root is passed over
    bool ok = true;
    while (ok) {
        if (stop && stop()) {
            ok = false;
            break;
        }
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (!entry) break;
        const QByteArray name(entry->d_name);
        if (name == "." || name == "..") continue;
        const QByteArray rel = relative.isEmpty() ? name : relative + '/' + name;
        struct stat st {};
        // An entry that vanished since readdir is passed over. As links aren't followed, a link to
        // a folder isn't a directory here, so the walk can't be led out of the root or round in a
        // circle.
        if (::fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        // The verdict has three meanings: negative ends the whole walk, 0 stays out of this
        // folder, positive goes down into it.
        const int verdict = visit(rel, st);
        if (verdict < 0) {
            ok = false;
            break;
        }
        // The result of the inner walk becomes this level's, so a stop deep down ends the levels
        // above it too.
        if (verdict > 0 && S_ISDIR(st.st_mode) && depth < 4096) ok = walk(root, rel, visit, stop, depth + 1);
    }
    ::closedir(dir);
    return ok;
}

// The system's volumes: sizes and the kind as the installed machine tells them (a simulated
// card's volume answers for its medium), the host's statvfs when no machine is installed.
class SystemBackupVolumes final : public BackupVolumes {
    static std::optional<platform::VolumeSpace> spaceOf(const QString& path) {
        const std::string native = QFile::encodeName(path).toStdString();
        try {
            return platform::volumeSpace(native);
        } catch (const std::logic_error&) {
            return platform::hostVolumeSpace(native);
        }
    }

public:
    std::optional<std::uint64_t> usedBytes(const QString& path, QString& error) override {
        const auto space = spaceOf(path);
        if (!space) {
            error = QStringLiteral("%1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
            return std::nullopt;
        }
        // The min keeps the unsigned subtraction from wrapping: a volume that reports 100 bytes in
        // total and 120 free counts as 0 used.
        return space->totalBytes - std::min(space->totalBytes, space->freeBytes);
    }
    std::optional<Volume> volumeOf(const QString& path) override {
        const QByteArray native = QFile::encodeName(path);
        struct stat st {};
        const auto space = spaceOf(path);
        if (!space || ::stat(native.constData(), &st) != 0) return std::nullopt;
        // The device number is the volume's id, so two folders on one volume answer the same id
        // and preflight can charge both against the same space.
        return Volume{static_cast<std::uint64_t>(st.st_dev), space->availableBytes};
    }
    QString fileSystemKind(const QString& path) override {
        // The mount that really holds the path, as the machine sees it (a FUSE-served volume
        // answers its probed kind); the kernel's answer when no machine is installed.
        try {
            // The probed kind goes before the mount's type, which is used where no kind is known.
            // A path without a mount answers an empty string and doesn't fall through to statfs.
            if (auto mount = platform::topology().mountOf(QFile::encodeName(path).toStdString()))
                return QString::fromStdString(mount->volumeKind.empty() ? mount->fsType : mount->volumeKind);
            return QString();
        } catch (const std::logic_error&) {
        }
        struct statfs fs {};
        if (::statfs(QFile::encodeName(path).constData(), &fs) != 0) return QString();
        constexpr long kMsdosMagic = 0x4d44;
        // Without a machine this tells just FAT from everything else, which is enough for
        // isFat32Format.
        return fs.f_type == kMsdosMagic ? QStringLiteral("msdos") : QString();
    }
};

} // namespace

std::unique_ptr<BackupVolumes> systemBackupVolumes() { return std::make_unique<SystemBackupVolumes>(); }

// ---- The engine's delegate and dispatcher ----

// The multi-destination engine owns this relay (as its delegate) until its thread ends, and
// posts through it. The controller detaches it when its run ends: later reports are dropped,
// so a cancelled engine that is still cleaning up never reaches a controller that is gone.
class BackupEngineRelay final : public HXB::MSBackupManagerNewDelegate, public platform::Dispatcher {
public:
    // There is one mark per enabled path, in the order of the paths. runBackupNewFunc reads the
    // marks back by that order.
    BackupEngineRelay(BackupController* controller, QObject* context, QStringList enabledPaths)
        : m_controller(controller), m_context(context), m_paths(std::move(enabledPaths)),
          m_failed(static_cast<std::size_t>(m_paths.size()), false) {}

    // Ends both ways to the controller at once. A report queued before this still runs afterwards,
    // but finds attached() null and does nothing.
    void detach() {
        std::lock_guard lock(m_mutex);
        m_controller = nullptr;
        m_context = nullptr;
    }
    QList<bool> failedMarks() const {
        std::lock_guard lock(m_mutex);
        return QList<bool>(m_failed.begin(), m_failed.end());
    }

    // Any thread: queued to the main thread while attached.
    void post(std::function<void()> fn) override {
        // The lock is held through the call, so detach() can't finish between the test and the use
        // of m_context. The controller detaches before it deletes that object.
        std::lock_guard lock(m_mutex);
        if (!m_context) return;
        QMetaObject::invokeMethod(m_context, [fn = std::move(fn)] { fn(); }, Qt::QueuedConnection);
    }

    // Main thread (posted).
    void backupMgrIncrementBy(HXB::MSBackupManagerNew&, double increment) override {
        if (BackupController* c = attached()) c->engineIncrement(increment);
    }
    void backupMgrBackupResult(HXB::MSBackupManagerNew&, long result) override {
        if (BackupController* c = attached()) c->engineResult(result);
    }
    void backupMgrFailureReason(HXB::MSBackupManagerNew&, const std::string& targetPath, const std::string& reason) override {
        ModelLog::write(QStringLiteral("Backup: %1").arg(QString::fromStdString(reason)));
        // No target: the source side failed the backup ("path: cause"); the first is told.
        std::lock_guard lock(m_mutex);
        if (targetPath.empty() && m_sourceFailure.isEmpty()) m_sourceFailure = QString::fromStdString(reason);
    }
    QString sourceFailure() const {
        std::lock_guard lock(m_mutex);
        return m_sourceFailure;
    }
    // A destination queue's thread, under the engine's lock: answers from the marks alone.
    bool backupMgrBackupFailed(HXB::MSBackupManagerNew&, const std::string& targetPath) override {
        // The engine names the backup folder, while the marks go by the location that holds it:
        // "/mnt/a/b1" is cut to "/mnt/a" and compared with the paths.
        const QString location = QFile::decodeName(QByteArray::fromStdString(targetPath)).section(
            QLatin1Char('/'), 0, -2, QString::SectionIncludeLeadingSep);
        std::lock_guard lock(m_mutex);
        // True once no enabled location is left without a failure: with two locations the first
        // failure answers false, the second true. A repeated report for one location changes
        // nothing.
        bool all = true;
        for (qsizetype i = 0; i < m_paths.size(); ++i) {
            if (m_paths[i] == location) m_failed[static_cast<std::size_t>(i)] = true;
            all = all && m_failed[static_cast<std::size_t>(i)];
        }
        return all;
    }

private:
    // The caller uses the pointer after the lock is gone. That works because the reports that ask
    // for it and detach() both run on the main thread; a callback on another thread must not use
    // it.
    BackupController* attached() const {
        std::lock_guard lock(m_mutex);
        return m_controller;
    }

    // Guards the pointers, the marks and the source's failure, which the engine's threads and the
    // main thread both reach. m_paths never changes after construction.
    mutable std::mutex m_mutex;
    BackupController* m_controller;
    QObject* m_context;
    const QStringList m_paths;
    std::vector<bool> m_failed;
    QString m_sourceFailure;
};

// ---- Configuration ----

BackupController::BackupController(UiPort& ui, ModalScopeDispatcher& dispatcher, BackupProgressFactory progress,
                                   std::unique_ptr<BackupVolumes> volumes)
    : m_ui(ui), m_dispatcher(dispatcher), m_progressFactory(std::move(progress)),
      m_volumes(volumes ? std::move(volumes) : systemBackupVolumes()), m_context(new QObject) {}

// The order matters: the engine is cut off from m_context first, then the operation threads, which
// also post to it, are joined, and then it is deleted. Deleting it drops the calls still queued on
// it, which would otherwise run with a controller that is gone.
BackupController::~BackupController() {
    if (m_relay) m_relay->detach();
    for (std::thread& t : m_threads)
        if (t.joinable()) t.join();
    delete m_context;
}

void BackupController::setSourceDirectory(const QString& path) { m_sourceDirectory = standardized(path); }

// Answers the index from 0; the number shown to the user is one higher. A null path is kept as an
// empty entry so that the later locations keep their numbers, and preflight refuses it if it is
// enabled.
int BackupController::addDestinationDirectory(const QString& path, bool enabled) {
    m_destinationDirectories.push_back({path.isNull() ? QString(QLatin1String("")) : standardized(path), enabled, false});
    return static_cast<int>(m_destinationDirectories.size()) - 1;
}

// An index out of range is ignored. The locations after the removed one move up, so their numbers
// change.
void BackupController::removeDestinationDirectoryAtIndex(int index) {
    if (index >= 0 && index < static_cast<int>(m_destinationDirectories.size()))
        m_destinationDirectories.erase(m_destinationDirectories.begin() + index);
}

void BackupController::removeAllDestinationDirectories() { m_destinationDirectories.clear(); }

QList<bool> BackupController::failures() const {
    QList<bool> out;
    for (const Location& l : m_destinationDirectories) out << l.failure;
    return out;
}

int BackupController::enabledCount() const {
    int n = 0;
    for (const Location& l : m_destinationDirectories) n += l.enabled ? 1 : 0;
    return n;
}

// The engine's scale doesn't depend on the number of locations: 100, or 200 with verification. The
// operations count 100 per location, and with verification 200 per location plus 100 once, as the
// source is hashed a single time: three verified locations make 700.
double BackupController::progressMaximum(int enabled, bool compare, bool newPath) {
    if (newPath) return compare ? 200 : 100;
    return compare ? 100.0 + enabled * 200.0 : enabled * 100.0;
}

// ---- Paths ----

bool BackupController::isSubDirectory(const QString& path, const QString& ancestor) {
    // Whole components are compared, so "/a/bc" isn't inside "/a/b", while a path is inside
    // itself. An ancestor without components, "/" or empty, contains any path.
    const QStringList p = components(path);
    const QStringList a = components(ancestor);
    if (a.size() > p.size()) return false;
    for (qsizetype i = 0; i < a.size(); ++i)
        if (a[i] != p[i]) return false;
    return true;
}

// Goes from the cheapest test to the most thorough: the spelling, then the paths with links
// resolved, then the inodes up to the root. The last finds a folder reached under another name
// that realpath keeps, such as a bind mount.
bool BackupController::liesInside(const QString& path, const QString& ancestor) {
    if (isSubDirectory(path, ancestor)) return true;
    const auto p = canonical(path);
    const auto a = canonical(ancestor);
    if (p && a && isSubDirectory(*p, *a)) return true;
    struct stat st {};
    if (::stat(QFile::encodeName(ancestor).constData(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    return insideByInode(path, st);
}

// Takes the same three steps as liesInside, but for equality. Two different spellings of which one
// doesn't exist are never the same folder.
bool BackupController::isSameFolder(const QString& first, const QString& second) {
    if (first == second) return true;
    const auto a = canonical(first);
    const auto b = canonical(second);
    if (a && b && *a == *b) return true;
    struct stat sa {}, sb {};
    return ::stat(QFile::encodeName(first).constData(), &sa) == 0 &&
           ::stat(QFile::encodeName(second).constData(), &sb) == 0 && sameInode(sa, sb);
}

// ---- Checks ----

bool BackupController::preflight() {
    // 1. The enabled locations.
    std::vector<int> enabled;
    // Holds the numbers shown to the user, counted from 1, so the list below is indexed with n -
    // 1. Disabled locations keep their number: with the second one off, this is 1 and 3.
    for (std::size_t i = 0; i < m_destinationDirectories.size(); ++i)
        if (m_destinationDirectories[i].enabled) enabled.push_back(static_cast<int>(i) + 1);
    if (enabled.empty()) {
        UiAlert alert;
        alert.style = AlertStyle::Critical;
        alert.messageText = loc("No backup location is specified.");
        alert.buttons = {loc("OK")};
        m_ui.alert(alert);
        return false;
    }
    // 2. The source.
    const QByteArray source = QFile::encodeName(m_sourceDirectory);
    struct stat sourceStat {};
    const bool examined = !m_sourceDirectory.isEmpty() && ::stat(source.constData(), &sourceStat) == 0;
    // errno is saved first in this branch, before the calls that build the alert can change it. An
    // empty path never reaches stat, so ENOENT stands in for its cause.
    if (!examined || !S_ISDIR(sourceStat.st_mode)) {
        // The card pulled, or a path this program cannot spell back (not valid UTF-8): the user
        // reads why nothing happens.
        const int error = errno;
        UiAlert alert;
        alert.style = AlertStyle::Critical;
        alert.messageText = loc("MESSAGE_BACKUP_SOURCE_UNEXAMINABLE");
        alert.informativeText =
            QStringLiteral("%1: %2").arg(m_sourceDirectory.isEmpty() ? QStringLiteral("-") : m_sourceDirectory,
                                         !examined ? QString::fromLocal8Bit(std::strerror(m_sourceDirectory.isEmpty() ? ENOENT : error))
                                                   : loc("MESSAGE_BACKUP_SOURCE_NOT_FOLDER"));
        alert.buttons = {loc("OK")};
        m_ui.alert(alert);
        return false;
    }
    // 3. The longest relative path below the source (hidden entries included).
    QByteArray longest;
    // Lengths are compared in bytes of the encoded name, the unit of the path limit: a letter that
    // takes two bytes in UTF-8 counts twice. The verdict 1 enters every folder.
    auto measure = [&longest](const QByteArray& rel, const struct stat&) {
        if (rel.size() > longest.size()) longest = rel;
        return 1;
    };
    (void)walk(source, QByteArray(), measure, {});
    // 4. The bytes to copy: the used space of the source's volume.
    QString error;
    // This is the use of the whole volume, so a source that is one folder of a larger volume asks
    // for more room than its own files take.
    const auto used = m_volumes->usedBytes(m_sourceDirectory, error);
    if (!used) {
        UiAlert alert;
        alert.style = AlertStyle::Critical;
        alert.messageText = error;
        alert.buttons = {loc("OK")};
        m_ui.alert(alert);
        return false;
    }
    // 5. and 6. Each location, its volume's free bytes shared by the locations on it.
    std::map<std::uint64_t, std::uint64_t> freeBytes;
    // The locations are checked in the user's order and the first refusal ends the run, so the
    // user reads about one location at a time.
    for (const int n : enabled) {
        const QString& path = m_destinationDirectories[static_cast<std::size_t>(n - 1)].path;
        struct stat st {};
        if (path.isEmpty() || ::stat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            showError(QStringLiteral("1007"), filled("\"Backup location %@\" is an invalid path as a backup location.", n), n);
            return false;
        }
        // A backup inside its own source would become part of what is being copied.
        if (liesInside(path, m_sourceDirectory)) {
            showError(QStringLiteral("1006"),
                      loc("Data cannot be backed up to the same media that you are going to back up."));
            return false;
        }
        // The longest path the copy will create: location, backup folder and the longest entry. A
        // location of 6 bytes, a folder name of 13 and an entry of 30 make 51 with the two
        // slashes.
        const QByteArray target = QFile::encodeName(path) + '/' + QFile::encodeName(m_destName) +
                                  (longest.isEmpty() ? QByteArray() : '/' + longest);
        if (target.size() > kMaxPathBytes) {
            showError(QStringLiteral("1001"), filled("The path is too long for backup location %@.", n), n);
            return false;
        }
        const auto volume = m_volumes->volumeOf(path);
        std::uint64_t available = 0;
        if (volume) {
            // A second location on a volume sees what the first one left. With 40 bytes to copy
            // and 100 free, the first leaves 60, the second 20, and a third is refused. An exact
            // fit is refused too, and so is a volume that can't be examined, since it counts as 0
            // free.
            const auto it = freeBytes.find(volume->id);
            available = it == freeBytes.end() ? volume->freeBytes : it->second;
        }
        if (available <= *used) {
            showError(QStringLiteral("1002"),
                      filled("Media capacity exceeds storage capacity in \"backup location %@\".", n), n);
            return false;
        }
        if (volume) freeBytes[volume->id] = available - *used;
    }
    // 7. No folder twice, however spelt.
    for (std::size_t i = 0; i < enabled.size(); ++i)
        for (std::size_t k = i + 1; k < enabled.size(); ++k)
            if (isSameFolder(m_destinationDirectories[static_cast<std::size_t>(enabled[i] - 1)].path,
                             m_destinationDirectories[static_cast<std::size_t>(enabled[k] - 1)].path)) {
                showError(QStringLiteral("1005"),
                          loc("The same path is unable to be selected many times as a backup location."));
                return false;
            }
    return true;
}

// The kind may come from a probe, a mount's type or the statfs fallback, so several names for FAT
// are accepted. The names are compared whole, so "exfat" doesn't match.
bool BackupController::isFat32Format(const QString& path) {
    if (path.isEmpty()) return false;
    const QString kind = m_volumes->fileSystemKind(path);
    return kind == QLatin1String("msdos") || kind == QLatin1String("vfat") || kind == QLatin1String("fat");
}

// The first file above the limit ends the walk; a file of exactly kFat32MaxFileBytes still passes.
// Links aren't regular files here, so the size of what they point to doesn't count.
bool BackupController::isFat32FileSizeOver(const QString& path) {
    if (path.isEmpty()) return false;
    bool over = false;
    auto check = [&over](const QByteArray&, const struct stat& st) {
        if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > kFat32MaxFileBytes) {
            over = true;
            return -1;
        }
        return 1;
    };
    (void)walk(QFile::encodeName(path), QByteArray(), check, {});
    return over;
}

std::optional<QStringList> BackupController::listFiles(const QString& source,
                                                       const std::atomic<std::int64_t>* status) {
    QStringList out;
    // The same entries the multi-destination engine verifies: everything but what lies in a
    // hidden entry directly in the source (the system's bookkeeping on a mounted volume, which
    // may change while it is copied). A hidden file deeper down is the user's data and is
    // compared like any other.
    auto add = [&out](const QByteArray& rel, const struct stat& st) {
        // The test is on the path relative to the source, so it meets just the top level: ".x" is
        // left out with all it holds, while "a/.x" is listed.
        if (rel.startsWith('.')) return 0;
        if (S_ISDIR(st.st_mode)) {
            out << QFile::decodeName(rel);
            return 1;
        }
        if (S_ISREG(st.st_mode)) out << QFile::decodeName(rel);
        return 0;
    };
    // Asked before each entry, so a cancel ends a long listing early. Without a status the walk
    // can't be stopped.
    const std::function<bool()> stop = [status] { return status && status->load() == BackupController::kCancelled; };
    if (!walk(QFile::encodeName(source), QByteArray(), add, stop)) {
        // A cancelled listing answers what it has so far, so the caller doesn't take the cancel
        // for a source that can't be read.
        if (status && status->load() == BackupController::kCancelled) return out;
        return std::nullopt;
    }
    return out;
}

std::optional<QString> BackupController::fileMD5(const QString& path, const std::atomic<int>* status) {
    // O_NOFOLLOW refuses a link as the last component, and O_NONBLOCK keeps the open from hanging
    // on a pipe without a writer. The fstat below then turns away whatever isn't a regular file.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    QCryptographicHash md5(QCryptographicHash::Md5);
    constexpr std::size_t kChunk = 1048576;
    std::unique_ptr<char[]> buffer(new char[kChunk]);
    for (;;) {
        const ssize_t got = ::read(fd, buffer.get(), kChunk);
        if (got < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return std::nullopt;
        }
        if (got == 0) break;
        md5.addData(QByteArrayView(buffer.get(), got));
        // Looked at after each chunk of at most 1 MiB, so a cancel doesn't wait for a large file
        // to end. The caller gets the same empty answer as for a read error and must look at the
        // status to tell them apart.
        if (status && status->load() == BaseOperation::kCancelled) {
            ::close(fd);
            return std::nullopt;
        }
    }
    ::close(fd);
    return QString::fromLatin1(md5.result().toHex().toUpper());
}

// ---- Messages ----

QString BackupController::locationLine(int number) const {
    // The location by its number (as the card tab's rows are labelled) and its folder: the user
    // confirms, or reads the failure of, folders, not numbers.
    const auto index = static_cast<std::size_t>(number - 1);
    // A number of 0 wraps to the largest index, fails the bound and gives an empty folder.
    const QString folder = index < m_destinationDirectories.size() ? m_destinationDirectories[index].path : QString();
    // The folder goes in last, so a "%1" in its name is left as it is.
    return loc("MESSAGE_BACKUP_LOCATION_FOLDER")
               .replace(QStringLiteral("%1"), QString::number(number))
               .replace(QStringLiteral("%2"), folder) +
           QLatin1Char('\n');
}

void BackupController::showError(const QString& code, const QString& message, int number, const QString& more) {
    // The code's own text from the table is the second paragraph of the panel. A key that comes
    // back unchanged has no text, and a text equal to the message is dropped so that it isn't read
    // twice.
    QString informative = Strings::localized(QStringLiteral("ERROR_") + code);
    if (informative == QStringLiteral("ERROR_") + code) informative.clear();
    // The location's number where the table's text has a place for it.
    informative.replace(QStringLiteral("%@"), QString::number(number));
    if (informative == message) informative.clear();
    if (!more.isEmpty()) informative += (informative.isEmpty() ? QString() : QStringLiteral("\n\n")) + more;
    m_ui.errorPanel(code, message, informative);
}

// Has to run before any copying: removeFailedCopies deletes just the folders that weren't there at
// this moment. lstat also counts a dangling link as already there.
void BackupController::noteNewFolders() {
    for (Location& l : m_destinationDirectories) {
        struct stat st {};
        l.folderExisted = ::lstat(QFile::encodeName(l.path + QLatin1Char('/') + m_destName).constData(), &st) == 0;
    }
}

QString BackupController::removeFailedCopies() {
    // A failed run's folder looks like a backup: what this run made in a failed location (the
    // whole backup's, when it failed as a whole) goes, as a cancel's does. Only a folder the run
    // made itself, and never through a link.
    const bool all = m_backupStatus.load() == kAllFailed;
    QStringList removed;
    QStringList left;
    for (const Location& l : m_destinationDirectories) {
        // When the backup failed as a whole, the locations needn't be marked one by one, so each
        // enabled one is taken.
        if (!l.enabled || l.folderExisted || !(l.failure || all)) continue;
        const QString folder = l.path + QLatin1Char('/') + m_destName;
        struct stat st {};
        if (::lstat(QFile::encodeName(folder).constData(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        // False when something in the folder couldn't be deleted; the user is then told that the
        // folder is still there.
        if (QDir(folder).removeRecursively())
            removed << folder;
        else
            left << folder;
    }
    QStringList notes;
    if (!removed.isEmpty())
        notes << loc("MESSAGE_BACKUP_FAILED_COPY_REMOVED").replace(QStringLiteral("%@"), removed.join(QLatin1Char('\n')));
    if (!left.isEmpty())
        notes << loc("MESSAGE_BACKUP_FAILED_COPY_LEFT").replace(QStringLiteral("%@"), left.join(QLatin1Char('\n')));
    return notes.join(QStringLiteral("\n\n"));
}

// False covers both the user's refusal and a file too large for FAT; in the second case the error
// has been shown already. Neither has touched a destination yet.
bool BackupController::confirmAndCheckFat() {
    QString list;
    int fatLocation = 0;
    for (std::size_t i = 0; i < m_destinationDirectories.size(); ++i) {
        const Location& l = m_destinationDirectories[i];
        if (!l.enabled) continue;
        const int n = static_cast<int>(i) + 1;
        list += locationLine(n);
        // The first FAT location is enough, because the same source goes to all of them. The
        // source is searched for large files after the user agreed, and not at all when no
        // location is FAT.
        if (fatLocation == 0 && isFat32Format(l.path)) fatLocation = n;
    }
    UiAlert confirm;
    confirm.style = AlertStyle::Informational;
    confirm.messageText = loc("%@\nConfirm location?").replace(QStringLiteral("%@"), list);
    confirm.buttons = {loc("OK"), loc("Cancel")};
    if (m_ui.alert(confirm) != kAlertFirstButtonReturn) return false;
    if (fatLocation != 0 && isFat32FileSizeOver(m_sourceDirectory)) {
        m_errorLocation = fatLocation;
        showError(QStringLiteral("1004"), filled("Backup to \"backup location %d\" failed.", fatLocation), fatLocation);
        m_backupSucceeded = false;
        return false;
    }
    return true;
}

// An empty call queued to the main thread. Its arrival makes waitWhile return from its wait and
// test the condition again, so the flag must be set before this is called.
void BackupController::wake() {
    QMetaObject::invokeMethod(m_context, [] {}, Qt::QueuedConnection);
}

// Handles events while it waits, which keeps the window and its Cancel button alive. The condition
// is tested again only after an event, so whatever changes it must also queue one, or the wait may
// not notice.
void BackupController::waitWhile(const std::function<bool()>& condition) {
    QEventLoop loop;
    while (condition()) loop.processEvents(QEventLoop::WaitForMoreEvents);
}

// Answers false when there is no window to show; the run then ends with no work done and no result
// message.
bool BackupController::beginProgress(bool newPath) {
    m_progressEvents = 0;
    m_incrementsReceived = 0;
    m_pendingIncrement = 0;
    m_progressWindow = m_progressFactory ? m_progressFactory(loc("Backup"), [this] { userCancel(); }) : nullptr;
    if (!m_progressWindow) return false;
    m_progressWindow->setMinValue(0);
    m_progressWindow->setMaxValue(progressMaximum(enabledCount(), m_compareMode, newPath));
    m_progressWindow->setDoubleValue(0);
    m_progressWindow->startAnimation();
    m_progressWindow->makeKeyAndOrderFront();
    m_errorLocation = -1;
    m_progressWindow->setInformation(loc("MESSAGE_BACKING_UP"));
    // The window can be cancelled from this hook already, which is why both runs look at
    // m_backupStatus again before they start copying.
    if (onProgressShown) onProgressShown(*m_progressWindow);
    return true;
}

void BackupController::endProgress() {
    // The last summed increments are shown before the window goes. The window is hidden before the
    // result message, but destroyed after it.
    flushProgress();
    if (m_progressWindow) m_progressWindow->orderOut();
    showBackupResult();
    m_progressWindow.reset();
}

void BackupController::increment(double delta) {
    // Increments come per copied chunk and hashed file: they are summed and shown at most
    // every kProgressCoalesceMs, so that the window is never flooded; the sum is kept exactly.
    ++m_incrementsReceived;
    m_pendingIncrement += delta;
    // One timer serves all the increments that come before it fires: three of 0.5 reach the window
    // as a single 1.5.
    if (m_flushScheduled) return;
    m_flushScheduled = true;
    QTimer::singleShot(kProgressCoalesceMs, m_context, [this] { flushProgress(); });
}

// Runs from the timer and once more from endProgress. A timer that fires after the run finds
// nothing left to show or no window; beginProgress clears what such a late increment left behind.
void BackupController::flushProgress() {
    m_flushScheduled = false;
    if (m_pendingIncrement == 0) return;
    ++m_progressEvents;
    if (m_progressWindow) m_progressWindow->incrementBy(m_pendingIncrement);
    m_pendingIncrement = 0;
}

void BackupController::showBackupResult() {
    const std::int64_t status = m_backupStatus.load();
    if (status == kSomeFailed || status == kAllFailed) {
        // The folders are removed first, because the message tells the user which ones went and
        // which stayed.
        const QString removal = removeFailedCopies();
        if (!m_sourceFailure.isEmpty()) {
            // The card's side failed: its file and the cause, not advice about the locations.
            m_ui.errorPanel(QStringLiteral("1004"), loc("MESSAGE_BACKUP_SOURCE_FAILED"),
                            m_sourceFailure + (removal.isEmpty() ? QString() : QStringLiteral("\n\n") + removal));
            m_backupSucceeded = false;
            return;
        }
        QString list;
        for (std::size_t i = 0; i < m_destinationDirectories.size(); ++i) {
            const Location& l = m_destinationDirectories[i];
            // The failed locations are named, or each enabled one when the whole backup failed.
            if (l.enabled && (l.failure || status == kAllFailed)) list += locationLine(static_cast<int>(i) + 1);
        }
        showError(QStringLiteral("1004"), loc("Backup to\n%@ failed.").replace(QStringLiteral("%@"), list), 0, removal);
        m_backupSucceeded = false;
    } else if (status == kCancelled) {
        showError(QStringLiteral("1003"), loc("Backup process was cancelled."));
        m_backupSucceeded = false;
    } else {
        // Any other status is a success. The operations leave kRunning in place when nothing went
        // wrong, so that value arrives here as well.
        UiAlert done;
        done.style = AlertStyle::Informational;
        done.messageText = m_compareMode ? QStringLiteral("%1\n%2").arg(loc("Backup process is complete."),
                                                                        loc("File comparison completed."))
                                         : loc("Backup process is complete.");
        done.buttons = {loc("OK")};
        m_ui.alert(done);
        m_backupSucceeded = true;
    }
}

void BackupController::userCancel() {
    // Stored before anything is stopped: the file listing looks at it, and didFinishOperation
    // starts no follow-up once it is no longer kRunning.
    m_backupStatus.store(kCancelled);
    if (m_isDoingBackup.load()) {
        // The engine removes what it made and reports 0 later, to nobody: the run ends now.
        if (m_backupMgr) m_backupMgr->cancel();
        // Ends the wait in runBackupNewFunc at once, and engineResult ignores the engine's later
        // answer, so the run stays cancelled. Operations differ: they are asked to stop, and
        // runBackup still waits until the last one has reported.
        m_isDoingBackup.store(false);
    } else {
        cancelAllOperations();
    }
    wake();
}

// ---- Queue path ----

bool BackupController::runBackup() {
    m_backupSucceeded = false;
    m_backupStatus.store(kRunning);
    for (Location& l : m_destinationDirectories) l.failure = false;
    m_sourceFailure.clear();
    // Lives until the function returns, so the checks, the progress window and the result message
    // are all inside one modal scope.
    ModalScope scope(m_dispatcher);
    if (!preflight() || !confirmAndCheckFat()) return false;
    noteNewFolders();
    if (!beginProgress(false)) return false;

    // 1. The file list, on a worker, when the copies are to be verified.
    m_filePaths.clear();
    if (m_compareMode) {
        m_backgroundTaskFinished.store(false);
        std::optional<QStringList> listed;
        // The thread writes to a local of this function, so it is joined before that is read or
        // goes out of scope. The flag is set after the result and before the wake.
        std::thread lister([this, &listed] {
            listed = listFiles(m_sourceDirectory, &m_backupStatus);
            m_backgroundTaskFinished.store(true);
            wake();
        });
        waitWhile([this] { return !m_backgroundTaskFinished.load(); });
        lister.join();
        if (!listed) {
            ModelLog::exception("BackupController", QStringLiteral("setFilePaths"),
                                QStringLiteral("the source could not be listed"));
            std::int64_t running = kRunning;
            // Changes the status just if it is still kRunning, so a cancel that came in the
            // meantime isn't turned into a failure.
            if (m_backupStatus.compare_exchange_strong(running, kSomeFailed)) {
                m_errorLocation = firstLocation();
                if (m_errorLocation > 0)
                    m_destinationDirectories[static_cast<std::size_t>(m_errorLocation - 1)].failure = true;
            }
        } else {
            m_filePaths = *listed;
        }
    }
    // 2. One copy per enabled location, followed by their hashes and verifications.
    if (m_backupStatus.load() == kRunning) {
        m_fileHashDictonary.reset();
        m_destHashDictonary.clear();
        for (std::size_t i = 0; i < m_destinationDirectories.size(); ++i) {
            const Location& l = m_destinationDirectories[i];
            if (!l.enabled) continue;
            addOperation(std::make_shared<CopyOperation>(m_sourceDirectory, l.path, m_destName,
                                                         static_cast<int>(i) + 1, m_fileOps));
        }
        // Finished operations leave the list on the main thread, after their follow-ups have
        // joined it. An empty list therefore means that the copies, hashes and verifications are
        // all over.
        waitWhile([this] { return !m_workOperations.empty(); });
        // Threads stay in the vector until here, even those long finished. They have already
        // queued their completion, so the joins are short.
        for (std::thread& t : m_threads) t.join();
        m_threads.clear();
        m_fileHashDictonary.reset();
        m_destHashDictonary.clear();
    }
    // 3. The result.
    m_filePaths.clear();
    endProgress();
    return m_backupSucceeded;
}

// To be called on the main thread, as the list and the threads aren't locked. The operation is
// shared by the list, its thread and the queued completion, so it lives until the last of them
// lets go.
void BackupController::addOperation(std::shared_ptr<BaseOperation> operation) {
    // Set before the thread starts, because the operation calls it from there; the call is passed
    // on to the main thread.
    operation->incrementBy = [this](double delta) {
        QMetaObject::invokeMethod(m_context, [this, delta] { increment(delta); }, Qt::QueuedConnection);
    };
    m_workOperations.push_back(operation);
    m_threads.emplace_back([this, operation] {
        operation->start();
        // Completion reaches the main thread in the order the operations finish.
        QMetaObject::invokeMethod(m_context, [this, operation] { didFinishOperation(operation); },
                                  Qt::QueuedConnection);
    });
}

void BackupController::cancelAllOperations() {
    // A cancelled operation stays in the list until its completion arrives, so the wait in
    // runBackup still covers it.
    for (const auto& op : m_workOperations) op->cancel();
}

void BackupController::didFinishOperation(const std::shared_ptr<BaseOperation>& operation) {
    const int status = operation->status();
    // An operation that ends without failure or cancel still has the status kRunning, so here it
    // means done.
    if (status == BaseOperation::kRunning) {
        // Follow-ups only while the backup goes on: after a cancel or a failure nothing starts.
        if (m_backupStatus.load() == kRunning) {
            if (dynamic_cast<CopyOperation*>(operation.get())) {
                if (m_compareMode) addHashOperationAfter(*operation);
            } else if (dynamic_cast<HashOperation*>(operation.get())) {
                addVerifyOperationAfter(*operation);
            }
        }
    } else if (status == BaseOperation::kFailed) {
        if (m_backupStatus.load() != kAllFailed) m_backupStatus.store(kSomeFailed);
        m_errorLocation = operation->location();
        if (m_errorLocation > 0 && m_errorLocation <= static_cast<std::int64_t>(m_destinationDirectories.size()))
            m_destinationDirectories[static_cast<std::size_t>(m_errorLocation - 1)].failure = true;
        // One failed location stops the others too, so the run ends as soon as they have reported.
        cancelAllOperations();
    }
    // Must come after the follow-ups were added. Were it done first, the list could be empty for a
    // moment, and addHashOperationAfter expects the finished copy to be in it still.
    std::erase(m_workOperations, operation);
}

void BackupController::addHashOperationAfter(const BaseOperation& copy) {
    const auto& c = static_cast<const CopyOperation&>(copy);
    // The location's path serves as the key under which the hashes are kept; the folder that is
    // really hashed is the backup folder inside it.
    addOperation(std::make_shared<HashOperation>(c.destination(), c.destination() + QLatin1Char('/') + m_destName,
                                                 m_filePaths, c.location()));
    if (m_fileHashDictonary) return;
    // Another copy still in the list means this wasn't the last one. With three copies, the first
    // two to finish add their own hash, and the third adds its own and the source's.
    for (const auto& op : m_workOperations)
        if (dynamic_cast<CopyOperation*>(op.get()) && op.get() != &copy) return;
    // The source is hashed once, after the last copy.
    addOperation(std::make_shared<HashOperation>(c.source(), c.source(), m_filePaths, c.location()));
}

// The source's hashes and a location's may arrive in either order. If A's come first, then the
// source's, then B's, A is verified when the source's arrive and B on its own arrival, so each
// location is verified once.
void BackupController::addVerifyOperationAfter(const BaseOperation& hash) {
    const auto& h = static_cast<const HashOperation&>(hash);
    if (!h.hashDictionary()) return;
    // The source is known by its path, which can't be a location's, since preflight refused a
    // location inside the source.
    if (h.target() == m_sourceDirectory && !m_fileHashDictonary) {
        m_fileHashDictonary = *h.hashDictionary();
        for (const auto& [path, hashes] : m_destHashDictonary)
            addOperation(std::make_shared<VerifyOperation>(*m_fileHashDictonary, hashes, locationFrom(path)));
        return;
    }
    m_destHashDictonary[h.target()] = *h.hashDictionary();
    if (m_fileHashDictonary)
        addOperation(std::make_shared<VerifyOperation>(*m_fileHashDictonary, *h.hashDictionary(), h.location()));
}

// The number counts from 1; 0 means that no location is enabled.
int BackupController::firstLocation() const {
    for (std::size_t i = 0; i < m_destinationDirectories.size(); ++i)
        if (m_destinationDirectories[i].enabled) return static_cast<int>(i) + 1;
    return 0;
}

// The enabled test matters because a disabled location may hold the same path; preflight rules out
// doubles among the enabled ones alone.
int BackupController::locationFrom(const QString& path) const {
    for (std::size_t i = 0; i < m_destinationDirectories.size(); ++i)
        if (m_destinationDirectories[i].enabled && m_destinationDirectories[i].path == path)
            return static_cast<int>(i) + 1;
    return 0;
}

// ---- New path ----

bool BackupController::runBackupNewFunc() {
    m_backupSucceeded = false;
    m_backupStatus.store(kRunning);
    for (Location& l : m_destinationDirectories) l.failure = false;
    m_sourceFailure.clear();
    ModalScope scope(m_dispatcher);
    if (!preflight() || !confirmAndCheckFat()) return false;
    noteNewFolders();
    if (!beginProgress(true)) return false;

    if (m_backupStatus.load() == kRunning) {
        std::vector<std::string> targets;
        QStringList enabledPaths;
        // Both lists are filled in the same pass, so the relay's marks, the engine's targets and
        // the enabled locations keep one order.
        for (const Location& l : m_destinationDirectories) {
            if (!l.enabled) continue;
            enabledPaths << l.path;
            targets.push_back(QFile::encodeName(l.path + QLatin1Char('/') + m_destName).toStdString());
        }
        m_relay = std::make_shared<BackupEngineRelay>(this, m_context, enabledPaths);
        m_backupMgr = HXB::MSBackupManagerNew::initWithSourceDirectory(
            QFile::encodeName(m_sourceDirectory).toStdString(), targets, m_compareMode,
            m_fileOps ? *m_fileOps : HXB::DefaultFileOps());
        m_lastEngine = m_backupMgr;
        // Set before the start, because engineResult drops whatever arrives while this is false,
        // and userCancel uses it to choose the engine over the operations.
        m_isDoingBackup.store(true);
        if (!m_backupMgr->backupWithDelegate(m_relay, *m_relay)) {
            // An engine that didn't start sends no result, so the flag is cleared here; otherwise
            // the wait below would not end.
            m_isDoingBackup.store(false);
            m_backupStatus.store(kAllFailed);
        }
        waitWhile([this] { return m_isDoingBackup.load(); });
        // Marks the failed locations, then lets the engine go on (or clean up) alone.
        const QList<bool> marks = m_relay->failedMarks();
        // Read before the detach along with the marks, so showBackupResult can tell a failure of
        // the source from one of the locations.
        m_sourceFailure = m_relay->sourceFailure();
        m_relay->detach();
        qsizetype k = 0;
        // k counts the enabled locations alone: with locations 1 and 3 on, they take marks 0 and
        // 1. The failures were cleared at the start of the run, so the short circuit doesn't skip
        // a step of k.
        for (Location& l : m_destinationDirectories)
            if (l.enabled) l.failure = l.failure || marks.value(k++);
        m_backupMgr.reset();
    }
    endProgress();
    return m_backupSucceeded;
}

void BackupController::engineIncrement(double delta) { increment(delta); }

void BackupController::engineResult(long code) {
    if (!m_isDoingBackup.load()) return;  // after a cancel: the run has ended as cancelled
    // The engine's code becomes the run's status unchanged, so it is read against the same
    // constants as the operations' outcome. The call arrives as a queued event, which also lets
    // waitWhile see the flag fall.
    m_backupStatus.store(code);
    m_isDoingBackup.store(false);
}

// Runs one backup from start to result message on a controller that lives just for this call.
// Disabled destinations are added too, so the numbers in the messages match the rows, and a
// destination without an entry in the enabled list counts as disabled.
bool runCardBackup(const AppWindows::BackupRequest& request, UiPort& ui, ModalScopeDispatcher& dispatcher,
                   BackupProgressFactory progress) {
    BackupController controller(ui, dispatcher, std::move(progress));
    controller.setSourceDirectory(request.sourceDirectory);
    for (qsizetype i = 0; i < request.destinations.size(); ++i)
        controller.addDestinationDirectory(request.destinations[i], request.enabled.value(i));
    controller.setDestName(request.folderName);
    controller.setCompareMode(request.verify);
    // Chooses between the single engine and the chain of operations. The setters above must come
    // first, as both paths read the folder name and the compare mode from their first checks on.
    return Func_Class::isAboveMojave() ? controller.runBackupNewFunc() : controller.runBackup();
}
