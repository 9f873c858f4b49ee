/*
 * Wraps the SQLite C calls so that a failure becomes a SqliteError and handles are released by
 * destructors. A statement is compiled on construction, bound, stepped while it yields rows, and
 * reset before it is run with new values; columns are read between steps. The statement borrows
 * the connection, so it must be destroyed before the database object.
 */
#include "store/SqliteDatabase.h"

#include <sqlite3.h>

namespace {

[[noreturn]] void fail(sqlite3* db, int rc, const std::string& what) {
    // The connection holds the more detailed code and message of its latest failure, so it must be
    // asked before another call is made on it.
    const int code = db ? sqlite3_extended_errcode(db) : rc;
    const char* text = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    throw SqliteError(code, what + ": " + (text ? text : "unknown error"));
}

} // namespace

SqliteStatement::SqliteStatement(sqlite3* db, const std::string& sql) : m_db(db) {
    // When compiling fails, SQLite sets the statement to null, so nothing is left to finalize
    // although the destructor does not run after the throw.
    const int rc = sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &m_statement, nullptr);
    if (rc != SQLITE_OK) fail(db, rc, "cannot compile \"" + sql + "\"");
}

SqliteStatement::~SqliteStatement() { sqlite3_finalize(m_statement); }

void SqliteStatement::bind(int index, const StoreValue& value) {
    int rc = SQLITE_OK;
    // A value that is neither integer, double nor text is bound as NULL. SQLITE_TRANSIENT makes
    // SQLite copy the text, so the caller's value may be gone before `step`.
    if (const auto* i = std::get_if<std::int64_t>(&value))
        rc = sqlite3_bind_int64(m_statement, index, *i);
    else if (const auto* d = std::get_if<double>(&value))
        rc = sqlite3_bind_double(m_statement, index, *d);
    else if (const auto* s = std::get_if<std::string>(&value))
        rc = sqlite3_bind_text(m_statement, index, s->data(), static_cast<int>(s->size()), SQLITE_TRANSIENT);
    else
        rc = sqlite3_bind_null(m_statement, index);
    if (rc != SQLITE_OK) fail(m_db, rc, "cannot bind a value");
}

bool SqliteStatement::step() {
    const int rc = sqlite3_step(m_statement);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // Errors such as a broken constraint arrive here, so false from `step` means only that the
    // statement has finished.
    fail(m_db, rc, std::string("cannot run \"") + sqlite3_sql(m_statement) + "\"");
}

void SqliteStatement::reset() {
    // Resetting keeps the bound values; without the clearing, a parameter not bound again would
    // carry over the value of the previous run.
    sqlite3_reset(m_statement);
    sqlite3_clear_bindings(m_statement);
}

int SqliteStatement::columnCount() const { return sqlite3_column_count(m_statement); }

bool SqliteStatement::isNull(int column) const {
    return sqlite3_column_type(m_statement, column) == SQLITE_NULL;
}

std::int64_t SqliteStatement::integer(int column) const { return sqlite3_column_int64(m_statement, column); }

double SqliteStatement::real(int column) const { return sqlite3_column_double(m_statement, column); }

std::string SqliteStatement::text(int column) const {
    // The text is requested before its size because that call may convert the column, and the size
    // must be that of the converted bytes. NULL gives "", so `isNull` is needed to tell the two
    // apart.
    const auto* bytes = sqlite3_column_text(m_statement, column);
    const int size = sqlite3_column_bytes(m_statement, column);
    return bytes ? std::string(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(size)) : std::string();
}

SqliteDatabase::SqliteDatabase(const std::filesystem::path& file) {
    const int rc = sqlite3_open_v2(file.c_str(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc != SQLITE_OK) {
        // A failed open usually still yields a handle. It is closed here because the destructor
        // does not run after a throwing constructor, and the message and code are taken first
        // because they belong to it.
        std::string message = "cannot open " + file.string() + ": " +
                              (m_db ? sqlite3_errmsg(m_db) : sqlite3_errstr(rc));
        const int code = m_db ? sqlite3_extended_errcode(m_db) : rc;
        sqlite3_close(m_db);
        m_db = nullptr;
        throw SqliteError(code, message);
    }
    sqlite3_extended_result_codes(m_db, 1);
}

SqliteDatabase::~SqliteDatabase() { sqlite3_close(m_db); }

void SqliteDatabase::exec(const std::string& sql) {
    char* error = nullptr;
    const int rc = sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, &error);
    if (rc != SQLITE_OK) {
        // The text is copied into the message before SQLite's buffer is freed.
        std::string message = "cannot run \"" + sql + "\": " + (error ? error : sqlite3_errstr(rc));
        sqlite3_free(error);
        throw SqliteError(sqlite3_extended_errcode(m_db), message);
    }
}

std::string SqliteDatabase::scalarText(const std::string& sql) {
    SqliteStatement s(m_db, sql);
    return s.step() ? s.text(0) : std::string();
}

// Counts the rows of the latest INSERT, UPDATE or DELETE; an UPDATE whose condition matches no row
// gives 0.
int SqliteDatabase::changes() const { return sqlite3_changes(m_db); }
