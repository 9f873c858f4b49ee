#include "display/core/MediaNameSearch.h"

#include "model/base/ModelLog.h"
#include "store/StoreContainer.h"
#include "store/StoreSchema.h"

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>

namespace fs = std::filesystem;

namespace {

constexpr char kSnapshotName[] = "kivdata";
// A writer of the main program holds its lock for the length of one commit; the copy (on the
// reload's worker) waits for it this long in all before it gives up.
constexpr int kBusyTimeoutMs = 2000;
constexpr int kBusyRetries = 20;

struct Connection {
    sqlite3* db = nullptr;
    ~Connection() { sqlite3_close_v2(db); }
};

struct Statement {
    sqlite3_stmt* stmt = nullptr;
    ~Statement() { sqlite3_finalize(stmt); }
};

constexpr std::size_t kCopyChunk = 1 << 20;

struct FileDescriptor {
    int fd = -1;
    ~FileDescriptor() {
        if (fd >= 0) ::close(fd);
    }
};

// SQLite's lock bytes (its file format's lock-byte page): PENDING, RESERVED, then the range a
// reader's SHARED lock covers and a writer's EXCLUSIVE lock takes whole.
constexpr off_t kPendingByte = 0x40000000;
constexpr off_t kReservedByte = kPendingByte + 1;
constexpr off_t kSharedFirst = kPendingByte + 2;
constexpr off_t kSharedSize = 510;

// Open-file-description locks: they meet the POSIX locks SQLite takes (in this process too) and
// go with this descriptor alone.
bool ofdLock(int fd, short type, off_t start, off_t length) {
    struct flock l {};
    l.l_type = type;
    l.l_whence = SEEK_SET;
    l.l_start = start;
    l.l_len = length;
    return ::fcntl(fd, F_OFD_SETLK, &l) == 0;
}

// SQLite's way to a SHARED lock: through PENDING (no writer waiting for readers to leave), then
// the shared range. A writer holding the file is waited for up to kBusyTimeoutMs in all.
bool takeSharedLock(int fd) {
    for (int attempt = 0;; ++attempt) {
        if (ofdLock(fd, F_RDLCK, kPendingByte, 1)) {
            const bool shared = ofdLock(fd, F_RDLCK, kSharedFirst, kSharedSize);
            ofdLock(fd, F_UNLCK, kPendingByte, 1);
            if (shared) return true;
        }
        if (attempt >= kBusyRetries) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(kBusyTimeoutMs / kBusyRetries));
    }
}

// A journal with content while nobody holds RESERVED: a write that did not finish.
bool hotJournal(const std::string& store, int fd) {
    struct stat st {};
    if (::lstat((store + "-journal").c_str(), &st) != 0 || st.st_size == 0) return false;
    struct flock l {};
    l.l_type = F_WRLCK;
    l.l_whence = SEEK_SET;
    l.l_start = kReservedByte;
    l.l_len = 1;
    if (::fcntl(fd, F_OFD_GETLK, &l) != 0) return true;
    return l.l_type == F_UNLCK;
}

} // namespace

std::vector<fs::path> MediaNameSearch::defaultCandidates() {
    std::vector<fs::path> out;
    out.push_back(StoreContainer::defaultRoot() / kLibraryStoreFile);
    const char* dirs = std::getenv("XDG_DATA_DIRS");
    const std::string list = dirs && *dirs ? dirs : "/usr/local/share:/usr/share";
    std::size_t start = 0;
    while (start <= list.size()) {
        const std::size_t end = list.find(':', start);
        const std::string dir = list.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!dir.empty() && dir.front() == '/') out.push_back(fs::path(dir) / "Tavo" / "Orlune Utility" / kLibraryStoreFile);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return out;
}

fs::path MediaNameSearch::defaultRuntimeFolder() {
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] == '/') {
        std::error_code ec;
        if (fs::is_directory(runtime, ec)) return runtime;
    }
    std::error_code ec;
    const fs::path tmp = fs::temp_directory_path(ec);
    return ec ? fs::path("/tmp") : tmp;
}

MediaNameSearch::MediaNameSearch(std::vector<fs::path> candidates, fs::path runtimeFolder)
    : m_candidates(std::move(candidates)) {
    for (std::size_t i = 0; i < m_candidates.size(); ++i) {
        std::error_code ec;
        if (fs::is_regular_file(m_candidates[i], ec)) {
            m_index = static_cast<int>(i);
            // Links are followed here, once; the copy opens what they led to.
            const fs::path resolved = fs::canonical(m_candidates[i], ec);
            m_source = ec ? m_candidates[i] : resolved;
            break;
        }
    }
    std::string pattern = (runtimeFolder / "kivdisplay-XXXXXX").string();
    if (::mkdtemp(pattern.data())) {
        m_folder = pattern;
    } else {
        ModelLog::write(QStringLiteral("Failed to make a private folder below %1")
                            .arg(QString::fromStdString(runtimeFolder.string())));
    }
    copyDBFile();
}

MediaNameSearch::~MediaNameSearch() {
    if (m_folder.empty()) return;
    std::error_code ec;
    fs::remove_all(m_folder, ec);
    if (ec) ModelLog::write(QStringLiteral("Delete error %1").arg(QString::fromStdString(m_folder.string())));
}

fs::path MediaNameSearch::snapshotFile() const { return m_folder.empty() ? fs::path() : m_folder / kSnapshotName; }

void MediaNameSearch::deleteTempFile() {
    m_haveSnapshot = false;
    if (m_folder.empty()) return;
    std::error_code ec;
    // Only what the copy made: the folder itself stays, private, until the object goes.
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) fs::remove(snapshotFile().string() + suffix, ec);
}

bool MediaNameSearch::synchronizeDB() {
    deleteTempFile();
    return copyDBFile();
}

bool MediaNameSearch::copyDBFile() {
    if (m_index < 0 || m_folder.empty()) return false;
    const std::string source = m_source.string();
    const auto fail = [&](const QString& reason) {
        const std::string named = m_candidates[static_cast<std::size_t>(m_index)].string();
        ModelLog::write(QStringLiteral("Failed to copy the store:%1 (%2)").arg(QString::fromStdString(named), reason));
        deleteTempFile();
        return false;
    };
    const auto errnoText = [] { return QString::fromLocal8Bit(std::strerror(errno)); };
    // The name was checked when the object was made; what is there now is opened without
    // waiting (a FIFO put in its place would block a plain open) and without following a link,
    // and it is read only when it is still a regular file.
    FileDescriptor from{::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC)};
    if (from.fd < 0) return fail(errnoText());
    struct stat st {};
    if (::fstat(from.fd, &st) != 0) return fail(errnoText());
    if (!S_ISREG(st.st_mode)) return fail(QStringLiteral("not a regular file"));
    // The main program writes its store in SQLite's rollback-journal mode. A read lock on the
    // shared-lock range keeps any writer from changing the file while it is copied; an
    // unfinished write left by a writer that stopped (its journal there, nobody reserving the
    // file) would make the copy a mix, and is not copied.
    if (!takeSharedLock(from.fd)) return fail(QStringLiteral("the store is being written"));
    if (hotJournal(source, from.fd)) return fail(QStringLiteral("an unfinished write is in the store's journal"));
    FileDescriptor to{::open(snapshotFile().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
    if (to.fd < 0) return fail(errnoText());
    std::vector<char> buffer(kCopyChunk);
    for (off_t at = 0;;) {
        const ssize_t got = ::pread(from.fd, buffer.data(), buffer.size(), at);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return fail(errnoText());
        if (got == 0) break;
        for (ssize_t done = 0; done < got;) {
            const ssize_t put = ::write(to.fd, buffer.data() + done, static_cast<std::size_t>(got - done));
            if (put < 0 && errno == EINTR) continue;
            if (put <= 0) return fail(errnoText());
            done += put;
        }
        at += got;
    }
    if (::close(to.fd) != 0) {
        to.fd = -1;
        return fail(errnoText());
    }
    to.fd = -1;
    m_haveSnapshot = true;
    return true;
}

std::optional<QString> MediaNameSearch::getNameWithSerialNumber(const QString& key) {
    const auto failed = [&key]() -> std::optional<QString> {
        ModelLog::write(QStringLiteral("Failed to get media name:%1").arg(key));
        return std::nullopt;
    };
    if (!m_haveSnapshot) return failed();
    Connection db;
    if (sqlite3_open_v2(snapshotFile().c_str(), &db.db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return failed();
    Statement st;
    static constexpr char kSql[] = "SELECT ZMEDIANAME FROM ZKIVINFORMATION WHERE ZSERIALNUMBER = ?1";
    if (sqlite3_prepare_v2(db.db, kSql, -1, &st.stmt, nullptr) != SQLITE_OK) return failed();
    const QByteArray k = key.toUtf8();
    sqlite3_bind_text(st.stmt, 1, k.constData(), static_cast<int>(k.size()), SQLITE_TRANSIENT);
    std::vector<QString> names;
    int rc;
    while ((rc = sqlite3_step(st.stmt)) == SQLITE_ROW) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st.stmt, 0));
        names.push_back(text ? QString::fromUtf8(text, sqlite3_column_bytes(st.stmt, 0)) : QString(""));
    }
    if (rc != SQLITE_DONE) return failed();
    if (names.size() == 1) return names.front();
    if (names.empty())
        ModelLog::write(QStringLiteral("Serial number does not exist:%1").arg(key));
    else
        ModelLog::write(QStringLiteral("Same serial number exists more than one:%1").arg(key));
    return std::nullopt;
}
