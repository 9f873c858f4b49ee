#include "display/core/MediaNameSearch.h"

#include "model/base/ModelLog.h"
#include "store/StoreContainer.h"
#include "store/StoreSchema.h"

#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>

namespace fs = std::filesystem;

namespace {

constexpr char kSnapshotName[] = "kivdata";
// A writer of the main program holds its lock for the length of one commit; the copy waits for
// it this long in all before it gives up.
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

QString sqliteMessage(sqlite3* db, int rc) {
    return QString::fromUtf8(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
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
    const std::string source = m_candidates[static_cast<std::size_t>(m_index)].string();
    const auto fail = [&](const QString& reason) {
        ModelLog::write(QStringLiteral("Failed to copy the store:%1 (%2)").arg(QString::fromStdString(source), reason));
        deleteTempFile();
        return false;
    };
    Connection from;
    int rc = sqlite3_open_v2(source.c_str(), &from.db, SQLITE_OPEN_READONLY, nullptr);
    if (rc != SQLITE_OK) return fail(sqliteMessage(from.db, rc));
    sqlite3_busy_timeout(from.db, kBusyTimeoutMs);
    Connection to;
    rc = sqlite3_open_v2(snapshotFile().c_str(), &to.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc != SQLITE_OK) return fail(sqliteMessage(to.db, rc));
    sqlite3_backup* backup = sqlite3_backup_init(to.db, "main", from.db, "main");
    if (!backup) return fail(sqliteMessage(to.db, sqlite3_errcode(to.db)));
    // The whole copy in one step: it reads the source under one read lock, so the snapshot is
    // one committed state of the store, never a mix of two.
    for (int attempt = 0;; ++attempt) {
        rc = sqlite3_backup_step(backup, -1);
        if ((rc != SQLITE_BUSY && rc != SQLITE_LOCKED) || attempt >= kBusyRetries) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(kBusyTimeoutMs / kBusyRetries));
    }
    const int finish = sqlite3_backup_finish(backup);
    if (rc != SQLITE_DONE) return fail(QString::fromUtf8(sqlite3_errstr(rc)));
    if (finish != SQLITE_OK) return fail(sqliteMessage(to.db, finish));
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
