#pragma once
// One open store file: its SQLite connection (one per file per process, shared by every manager
// on that file), its schema set up or migrated on opening, and its compiled statements. Every
// use holds `mutex()`.
#include "store/SqliteDatabase.h"
#include "store/StoreSchema.h"

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

class StoreFile {
public:
    // Makes the folders of `file` when missing, opens the file in journal mode DELETE and sets
    // up or migrates the schema. Throws SqliteError (the store's own codes for a folder that
    // cannot be made, another schema, or a newer version).
    StoreFile(std::filesystem::path file, const StoreSchema& schema);

    const std::filesystem::path& path() const { return m_path; }
    const StoreSchema& schema() const { return m_schema; }
    SqliteDatabase& database() { return *m_db; }
    std::mutex& mutex() { return m_mutex; }

    // A compiled statement kept for the file's lifetime, reset when the lease ends.
    class Lease {
    public:
        explicit Lease(SqliteStatement& s) : m_statement(s) {}
        ~Lease() { m_statement.reset(); }
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        SqliteStatement* operator->() { return &m_statement; }
        SqliteStatement& operator*() { return m_statement; }

    private:
        SqliteStatement& m_statement;
    };
    Lease statement(const std::string& sql);

    // The next primary key of an entity (Z_PRIMARYKEY.Z_MAX + 1, kept): keys are never reused,
    // so a stale reference never names a newer row. Call inside a transaction.
    std::int64_t allocatePrimaryKey(int entityNumber);

private:
    void setUpSchema();

    std::filesystem::path m_path;
    const StoreSchema& m_schema;
    std::unique_ptr<SqliteDatabase> m_db;
    std::mutex m_mutex;
    std::map<std::string, std::unique_ptr<SqliteStatement>> m_statements;
};
