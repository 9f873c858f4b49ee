#pragma once
// A store in a temporary folder for one test, the log lines the store wrote meanwhile, and raw
// SQL on the store file through a connection of the test's own.
#include "store/CoreDataManager.h"
#include "store/StoreContainer.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace storetest {

inline std::filesystem::path makeTempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "store-test.XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    return pattern;
}

// Runs SQL on a file with a connection of its own; the rows of column 0 as texts ("NULL" for NULL).
inline std::vector<std::string> rawQuery(const std::filesystem::path& file, const std::string& sql) {
    sqlite3* db = nullptr;
    std::vector<std::string> rows;
    std::filesystem::create_directories(file.parent_path());
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        throw std::runtime_error("cannot open " + file.string());
    }
    char* error = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), [](void* out, int, char** values, char**) {
        static_cast<std::vector<std::string>*>(out)->push_back(values[0] ? values[0] : "NULL");
        return 0;
    }, &rows, &error);
    const std::string message = error ? error : "";
    sqlite3_free(error);
    sqlite3_close(db);
    if (rc != SQLITE_OK) throw std::runtime_error(sql + ": " + message);
    return rows;
}

class TempStore : public ::testing::Test {
protected:
    void SetUp() override {
        m_root = makeTempDir();
        setStoreLogSink([this](const std::string& line) { m_log.push_back(line); });
        m_container = std::make_unique<StoreContainer>(m_root);
    }
    void TearDown() override {
        m_container.reset();
        setStoreLogSink(nullptr);
        std::filesystem::remove_all(m_root);
    }
    CoreDataManager& manager(const std::string& entity) { return m_container->getInstance(entity); }
    std::filesystem::path storeFile() const { return m_container->storePath(kLibraryStoreFile); }
    std::vector<std::string> raw(const std::string& sql) const { return rawQuery(storeFile(), sql); }

    std::filesystem::path m_root;
    std::unique_ptr<StoreContainer> m_container;
    std::vector<std::string> m_log;
};

} // namespace storetest
