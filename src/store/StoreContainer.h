#pragma once
// The store of one program: the store folder, the schema (the model) and the registry of
// managers, one per entity name, over store files opened once each. CoreDataManager::getInstance
// uses the process's container; tests and tools make their own over a folder of their choice.
#include "store/StoreSchema.h"
#include "store/StoreTypes.h"

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

class CoreDataManager;
class StoreFile;

class StoreContainer {
public:
    // Throws std::invalid_argument for a schema that does not hold together (StoreSchema::validate).
    StoreContainer(std::filesystem::path root, StoreSchema schema = StoreSchema::library(),
                   std::string defaultFileName = kLibraryStoreFile);
    ~StoreContainer();
    StoreContainer(const StoreContainer&) = delete;
    StoreContainer& operator=(const StoreContainer&) = delete;

    // The store folder below the XDG data folder ($XDG_DATA_HOME, else ~/.local/share):
    // ".../Tavo/Orlune Utility"; the store file lies below it ("Orlune Utility/kivdata/kivdata").
    static std::filesystem::path defaultRoot();

    // The process's container: on first use, the default root with the library schema, unless
    // configureShared chose otherwise before. configureShared throws std::logic_error once a
    // manager of the process's container exists.
    static StoreContainer& shared();
    static void configureShared(std::filesystem::path root, StoreSchema schema, std::string defaultFileName);

    // The registry is locked for the whole call.
    CoreDataManager& getInstance(const std::string& entity);
    CoreDataManager& getInstance(const std::string& entity, const std::string& fileName);

    const std::filesystem::path& root() const { return m_root; }
    const StoreSchema& schema() const { return m_schema; }
    const std::string& defaultFileName() const { return m_defaultFileName; }
    std::filesystem::path storePath(const std::string& fileName) const { return m_root / fileName; }

    // The open store file (opened on first use; a failure is logged, and tried again next time).
    StoreFile* file(const std::string& fileName, StoreError* error);

private:
    CoreDataManager& instance(const std::string& entity, const std::string* fileName);

    const std::filesystem::path m_root;
    const StoreSchema m_schema;
    const std::string m_defaultFileName;
    std::mutex m_registryMutex;
    std::map<std::string, std::unique_ptr<CoreDataManager>> m_managers;
    std::mutex m_filesMutex;
    std::map<std::string, std::unique_ptr<StoreFile>> m_files;
};
