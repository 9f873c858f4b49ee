/*
 * Opens one SQLite file and brings its tables, columns and indexes up to the given schema before
 * the constructor returns. The set-up runs in a single transaction that either commits whole or is
 * rolled back with the error passed on. Afterwards statement() serves compiled SQL from a cache
 * keyed by its text, and allocatePrimaryKey() draws keys from the counters the set-up created. The
 * schema is held by reference and has to outlive the object.
 */
#include "store/StoreFile.h"

#include <set>
#include <system_error>

namespace {

// Booleans and to-one references share INTEGER with plain integers, so a column's declared type
// alone does not tell them apart.
const char* columnType(AttributeType type) {
    switch (type) {
    case AttributeType::Text: return "VARCHAR";
    case AttributeType::Date: return "TIMESTAMP";
    case AttributeType::Integer:
    case AttributeType::Boolean:
    case AttributeType::ToOne: return "INTEGER";
    }
    return "";
}

} // namespace

StoreFile::StoreFile(std::filesystem::path file, const StoreSchema& schema)
    : m_path(std::move(file)), m_schema(schema) {
    // The error_code form reports failure without a filesystem_error, so it can be rethrown as the
    // SqliteError that StoreContainer::file catches. A folder that already exists is no error.
    std::error_code ec;
    std::filesystem::create_directories(m_path.parent_path(), ec);
    if (ec)
        throw SqliteError(kStoreErrorLocation,
                          "cannot make the store folder " + m_path.parent_path().string() + ": " + ec.message());
    m_db = std::make_unique<SqliteDatabase>(m_path);
    // Another process (a copy of the folder, a second program) may hold the file for a moment.
    m_db->exec("PRAGMA busy_timeout = 2000");
    // One self-contained file between transactions: a copy of the folder is a whole store.
    const std::string mode = m_db->scalarText("PRAGMA journal_mode = DELETE");
    if (mode != "delete")
        throw SqliteError(kStoreErrorSchema, "cannot set journal mode DELETE on " + m_path.string() +
                                                 " (the file answers \"" + mode + "\")");
    setUpSchema();
}

void StoreFile::setUpSchema() {
    SqliteDatabase& db = *m_db;
    // IMMEDIATE takes the write lock at once. Two programs opening the same new file therefore
    // cannot both find Z_METADATA empty and both insert a row; the second waits within the busy
    // timeout.
    db.exec("BEGIN IMMEDIATE");
    try {
        db.exec("CREATE TABLE IF NOT EXISTS Z_METADATA (Z_SCHEMA VARCHAR NOT NULL, Z_VERSION INTEGER NOT NULL)");
        bool found = false;
        {
            SqliteStatement s(db.handle(), "SELECT Z_SCHEMA, Z_VERSION FROM Z_METADATA LIMIT 1");
            if (s.step()) {
                found = true;
                const std::string name = s.text(0);
                const auto version = s.integer(1);
                if (name != m_schema.name)
                    throw SqliteError(kStoreErrorSchema, m_path.string() + " holds the store \"" + name +
                                                             "\", not \"" + m_schema.name + "\"");
                // An equal or lower version passes: the steps below add what is missing and the
                // number is updated at the end.
                if (version > m_schema.version)
                    throw SqliteError(kStoreErrorSchema,
                                      m_path.string() + " was written by a newer version (schema " +
                                          std::to_string(version) + ", this program knows " +
                                          std::to_string(m_schema.version) + ")");
            }
        }
        db.exec("CREATE TABLE IF NOT EXISTS Z_PRIMARYKEY (Z_ENT INTEGER PRIMARY KEY, Z_NAME VARCHAR, "
                "Z_SUPER INTEGER, Z_MAX INTEGER)");
        // Entities keep their number (Z_ENT) for ever: a newer schema only appends entities and
        // attributes, and migration adds what an older file lacks.
        for (std::size_t i = 0; i < m_schema.entities.size(); ++i) {
            const EntitySpec& e = m_schema.entities[i];
            const std::string table = e.table();
            // This creates the full table in a new file but does nothing when the table exists,
            // which is why the columns are then compared one by one.
            std::string create = "CREATE TABLE IF NOT EXISTS " + table +
                                 " (Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, Z_OPT INTEGER";
            for (const auto& a : e.attributes)
                create += ", " + storeColumnName(a.name) + " " + columnType(a.type);
            db.exec(create + ")");
            std::set<std::string> present;
            {
                SqliteStatement info(db.handle(), "PRAGMA table_info(" + table + ")");
                while (info.step()) present.insert(info.text(1));
            }
            for (const auto& a : e.attributes) {
                // Rows already in the table hold NULL in an added column, as the ALTER gives no
                // default.
                const std::string column = storeColumnName(a.name);
                if (!present.count(column))
                    db.exec("ALTER TABLE " + table + " ADD COLUMN " + column + " " + columnType(a.type));
            }
            for (const auto& index : e.indexes) {
                // Runs after the columns are added, since an index may name a new one. For
                // RewritingLifes it makes ZREWRITINGLIFES_ZKIV_ZCHECKDATE_INDEX on (ZKIV,
                // ZCHECKDATE).
                std::string name = table, columns;
                for (const auto& attribute : index) {
                    name += "_" + storeColumnName(attribute);
                    columns += (columns.empty() ? "" : ", ") + storeColumnName(attribute);
                }
                db.exec("CREATE INDEX IF NOT EXISTS " + name + "_INDEX ON " + table + " (" + columns + ")");
            }
            // OR IGNORE keeps the counter of an existing file; resetting Z_MAX to 0 would hand out
            // used keys again. The number i + 1 is the one StoreSchema::entityNumber returns.
            SqliteStatement key(db.handle(), "INSERT OR IGNORE INTO Z_PRIMARYKEY (Z_ENT, Z_NAME, Z_SUPER, Z_MAX) "
                                             "VALUES (?, ?, 0, 0)");
            key.bind(1, static_cast<std::int64_t>(i + 1));
            key.bind(2, e.name);
            key.step();
        }
        // Z_VERSION comes first in the INSERT so that it is parameter 1 in both forms.
        SqliteStatement meta(db.handle(), found ? "UPDATE Z_METADATA SET Z_VERSION = ?"
                                                : "INSERT INTO Z_METADATA (Z_VERSION, Z_SCHEMA) VALUES (?, ?)");
        meta.bind(1, static_cast<std::int64_t>(m_schema.version));
        if (!found) meta.bind(2, m_schema.name);
        meta.step();
        db.exec("COMMIT");
    } catch (...) {
        // The inner catch keeps a failed ROLLBACK from replacing the original error, which is
        // rethrown below.
        try {
            db.exec("ROLLBACK");
        } catch (const SqliteError&) {
            // The failed statement may already have ended the transaction.
        }
        throw;
    }
}

// Equal SQL text shares one compiled statement, so hold one lease per text at a time: a second
// would move the same cursor, and its end would reset the first. Pass varying values as
// parameters, or the cache grows with each new text.
StoreFile::Lease StoreFile::statement(const std::string& sql) {
    auto& slot = m_statements[sql];
    if (!slot) slot = std::make_unique<SqliteStatement>(m_db->handle(), sql);
    return Lease(*slot);
}

// Raises and reads the counter in one statement. Counters start at 0, so an entity's first key is
// 1.
std::int64_t StoreFile::allocatePrimaryKey(int entityNumber) {
    auto s = statement("UPDATE Z_PRIMARYKEY SET Z_MAX = Z_MAX + 1 WHERE Z_ENT = ? RETURNING Z_MAX");
    s->bind(1, static_cast<std::int64_t>(entityNumber));
    if (!s->step()) throw SqliteError(kStoreErrorSchema, "no key counter for entity " + std::to_string(entityNumber));
    const auto key = s->integer(0);
    // Steps on until the UPDATE has finished, before the lease resets it. The key is read earlier
    // because its row is gone after the next step.
    while (s->step()) {
    }
    return key;
}
