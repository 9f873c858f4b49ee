#pragma once
// The access object of one entity: one manager per entity name (per container), each with its
// own unit of work over the container's store file. Records belong to the manager that fetched
// or created them; `newRecord` and `deleteRecord` change nothing in the file until `save`, which
// writes the manager's pending inserts, updates and deletes in one transaction.
//
// A fetch reads the file: it does not see this manager's unsaved inserts, and a record that is
// already in memory with unsaved changes is returned as it is (one object per row and manager).
// Fetches without an order return rows in insertion order.
//
// The registry may be asked from any thread; a manager and its records are used on one thread
// at a time (the programs' main thread).
#include "store/ManagedObject.h"
#include "store/StorePredicate.h"
#include "store/StoreTypes.h"

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class StorageInformation;
class StoreContainer;
class StoreFile;

class CoreDataManager {
public:
    // The manager of the entity in the process's container (StoreContainer::shared()); its file
    // is the container's default file. Throws std::invalid_argument for an unknown entity.
    static CoreDataManager& getInstance(const std::string& entity);
    // The same with the store file given relative to the store folder. The file name is fixed
    // when the manager is made: asking for a manager that exists with another file throws
    // std::logic_error.
    static CoreDataManager& getInstance(const std::string& entity, const std::string& fileName);

    CoreDataManager(const CoreDataManager&) = delete;
    CoreDataManager& operator=(const CoreDataManager&) = delete;
    ~CoreDataManager();

    const std::string& model() const { return m_model; }  // the entity this manager serves
    const std::string& coreDataFileName() const { return m_fileName; }
    std::filesystem::path storePath() const;

    // Opens the store file now (every operation does so on first use). nullopt when it is open;
    // otherwise the error, which has also been logged: the store is unusable, and a program
    // tells the user and ends with a non-zero status.
    std::optional<StoreError> open();

    using Records = std::vector<std::shared_ptr<ManagedObject>>;
    // The records of `entity` (any entity of the schema, not only the manager's own) that the
    // predicate selects, at most `limit` of them (0 or none: no limit), in the order given, else
    // in insertion order. nullopt when the fetch fails (logged); empty when nothing matches.
    std::optional<Records> select(const std::string& entity, const StorePredicate& where = {},
                                  std::optional<std::size_t> limit = std::nullopt,
                                  const std::optional<StoreSortOrder>& order = std::nullopt);
    template <class Record>
    std::optional<std::vector<std::shared_ptr<Record>>> select(const StorePredicate& where = {},
                                                               std::optional<std::size_t> limit = std::nullopt,
                                                               const std::optional<StoreSortOrder>& order = std::nullopt);

    // A new record of the entity in this manager's unit of work; attributes with a default hold
    // it, the others NULL. Nothing is saved.
    std::shared_ptr<ManagedObject> newRecord(const std::string& entity);
    template <class Record> std::shared_ptr<Record> newRecord();

    // Marks a record of this manager for deletion at the next save (an unsaved record is simply
    // dropped). Readings of a deleted card go with it. Throws std::invalid_argument for a record
    // of another manager.
    void deleteRecord(const std::shared_ptr<ManagedObject>& record);
    // Deletes the first record of the entity (insertion order): true when there was one.
    bool deleteFrom(const std::string& entity);

    // Writes the unit of work. nullopt on success; on failure the error (logged), and the unit
    // of work is rolled back: unsaved records are detached, changed ones get their stored values
    // back, deletions are undone, and nothing of it is written by a later save.
    std::optional<StoreError> save();
    // Discards the unit of work (what a failed save does).
    void rollback();
    bool hasChanges() const;

    // Storage records whose serial list has any of the serials as a whole element (every
    // record for an empty list).
    std::optional<std::vector<std::shared_ptr<StorageInformation>>>
    selectStorageInformationBySerialNumbers(const std::vector<std::string>& serials);
    // Storage records named `name` whose serial list has none of the serials as an element.
    std::optional<std::vector<std::shared_ptr<StorageInformation>>>
    selectStorageInformationByMediaName(const std::string& name, const std::vector<std::string>& notContainsSerials);

    // The record of an entity with that primary key, or null when there is none or the fetch fails.
    std::shared_ptr<ManagedObject> objectWithID(const std::string& entity, std::int64_t key);

private:
    friend class StoreContainer;
    friend class ManagedObject;
    CoreDataManager(StoreContainer& container, std::string model, std::string fileName);

    StoreFile* file(StoreError* error);
    std::optional<Records> fetchRows(const EntitySpec& entity, const StorePredicate::Compiled& where,
                                     std::optional<std::size_t> limit, const std::optional<StoreSortOrder>& order);
    void sweepRegistry();
    const EntitySpec& entityOf(const std::string& entity) const;
    std::shared_ptr<ManagedObject> make(const EntitySpec& entity);
    void noteChange(ManagedObject& record);
    std::vector<StoreValue> resolvedValues(const ManagedObject& record,
                                           const std::map<const ManagedObject*, std::int64_t>& newKeys) const;
    void insertRow(StoreFile& f, ManagedObject& record, std::map<const ManagedObject*, std::int64_t>& newKeys);
    void updateRow(StoreFile& f, ManagedObject& record, const std::map<const ManagedObject*, std::int64_t>& newKeys);
    void deleteRow(StoreFile& f, const EntitySpec& entity, std::int64_t key);

    StoreContainer& m_container;
    const std::string m_model;
    const std::string m_fileName;
    std::vector<std::shared_ptr<ManagedObject>> m_inserted;
    std::vector<std::shared_ptr<ManagedObject>> m_updated;
    std::vector<std::shared_ptr<ManagedObject>> m_deleted;
    // One object per row: (entity number, Z_PK) to the record in memory.
    std::map<std::pair<int, std::int64_t>, std::weak_ptr<ManagedObject>> m_registered;
    std::size_t m_sweepAt = 1024;
};

template <class Record>
std::optional<std::vector<std::shared_ptr<Record>>>
CoreDataManager::select(const StorePredicate& where, std::optional<std::size_t> limit,
                        const std::optional<StoreSortOrder>& order) {
    auto records = select(Record::kEntity, where, limit, order);
    if (!records) return std::nullopt;
    std::vector<std::shared_ptr<Record>> out;
    out.reserve(records->size());
    for (auto& r : *records) out.push_back(std::static_pointer_cast<Record>(r));
    return out;
}

template <class Record> std::shared_ptr<Record> CoreDataManager::newRecord() {
    return std::static_pointer_cast<Record>(newRecord(Record::kEntity));
}
