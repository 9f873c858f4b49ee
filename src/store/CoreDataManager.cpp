/*
 * Keeps in-memory records in step with rows of an SQLite store. Fetches build SQL from the
 * entity's schema and hand out one shared object per row while that object is alive, found through
 * a registry of weak references. New, changed and deleted records wait in three lists until save
 * writes them in one transaction. The objects take on their saved state only after the commit, and
 * on failure rollback returns them to their state before the edits. Unknown entities and
 * attributes throw, whereas store errors are logged or returned.
 */
#include "store/CoreDataManager.h"

#include "store/CustomizeSettings.h"
#include "store/KivInformation.h"
#include "store/Maintenance.h"
#include "store/RewritingLifeWarning.h"
#include "store/RewritingLifes.h"
#include "store/StorageInformation.h"
#include "store/StoreContainer.h"
#include "store/StoreFile.h"

#include <algorithm>
#include <stdexcept>

namespace {

// Each name has a comma in front, because the list follows fixed columns such as Z_PK and Z_OPT.
// Its order is that of entity.attributes, and the code that reads or binds values by position
// depends on it.
std::string columnList(const EntitySpec& entity) {
    std::string out;
    for (const auto& a : entity.attributes) out += ", " + storeColumnName(a.name);
    return out;
}

// NULL is tested first, since SQLite would otherwise convert it to 0 or an empty text and the
// difference would be lost. Dates are stored as reals; booleans and to-one references, which hold
// the target's key, as integers.
StoreValue readColumn(const SqliteStatement& s, int column, AttributeType type) {
    if (s.isNull(column)) return StoreValue();
    switch (type) {
    case AttributeType::Text: return s.text(column);
    case AttributeType::Date: return s.real(column);
    case AttributeType::Integer:
    case AttributeType::Boolean:
    case AttributeType::ToOne: return s.integer(column);
    }
    return StoreValue();
}

} // namespace

CoreDataManager& CoreDataManager::getInstance(const std::string& entity) {
    return StoreContainer::shared().getInstance(entity);
}

CoreDataManager& CoreDataManager::getInstance(const std::string& entity, const std::string& fileName) {
    return StoreContainer::shared().getInstance(entity, fileName);
}

CoreDataManager::CoreDataManager(StoreContainer& container, std::string model, std::string fileName)
    : m_container(container), m_model(std::move(model)), m_fileName(std::move(fileName)) {}

CoreDataManager::~CoreDataManager() = default;

std::filesystem::path CoreDataManager::storePath() const { return m_container.storePath(m_fileName); }

StoreFile* CoreDataManager::file(StoreError* error) { return m_container.file(m_fileName, error); }

// Returns nothing on success, and the error if the store file can't be had.
std::optional<StoreError> CoreDataManager::open() {
    StoreError error;
    if (file(&error)) return std::nullopt;
    return error;
}

// An unknown name is a programming error and throws, so callers can use the reference without a
// test.
const EntitySpec& CoreDataManager::entityOf(const std::string& entity) const {
    const EntitySpec* e = m_container.schema().entity(entity);
    if (!e) throw std::invalid_argument("the store " + m_container.schema().name + " has no entity " + entity);
    return *e;
}

// Picks the record class by entity name. An entity without a class of its own still works, as a
// plain ManagedObject. The result is neither registered nor in a pending list; the caller sees to
// that.
std::shared_ptr<ManagedObject> CoreDataManager::make(const EntitySpec& entity) {
    const ManagedObject::Token token(*this, entity);
    const std::string& n = entity.name;
    if (n == KivInformation::kEntity) return std::make_shared<KivInformation>(token);
    if (n == StorageInformation::kEntity) return std::make_shared<StorageInformation>(token);
    if (n == RewritingLifes::kEntity) return std::make_shared<RewritingLifes>(token);
    if (n == Maintenance::kEntity) return std::make_shared<Maintenance>(token);
    if (n == RewritingLifeWarning::kEntity) return std::make_shared<RewritingLifeWarning>(token);
    if (n == CustomizeSettings::kEntity) return std::make_shared<CustomizeSettings>(token);
    return std::make_shared<ManagedObject>(token);
}

std::optional<CoreDataManager::Records> CoreDataManager::select(const std::string& entityName,
                                                                const StorePredicate& where,
                                                                std::optional<std::size_t> limit,
                                                                const std::optional<StoreSortOrder>& order) {
    const EntitySpec& entity = entityOf(entityName);
    // A wrong attribute is the caller's fault, not the store's: it throws.
    return fetchRows(entity, where.compile(entity), limit, order);
}

// Reads rows from the store file, so records not yet saved are missing from the result, and ones
// waiting for deletion are still in it. Returns nothing on a store error and an empty list when no
// row matches.
std::optional<CoreDataManager::Records> CoreDataManager::fetchRows(const EntitySpec& entity,
                                                                   const StorePredicate::Compiled& where,
                                                                   std::optional<std::size_t> limit,
                                                                   const std::optional<StoreSortOrder>& order) {
    const int entityNumber = m_container.schema().entityNumber(entity.name);
    std::string sql = "SELECT Z_PK, Z_OPT" + columnList(entity) + " FROM " + entity.table() + " WHERE " +
                      where.sql + " ORDER BY ";
    // The key always ends the ordering, which makes the result order definite. Sorting descending
    // by an attribute gives "<column> DESC, Z_PK DESC", so among equal values the newest key comes
    // first.
    std::string keyOrder = "Z_PK";
    if (order) {
        const AttributeSpec* a = entity.attribute(order->attribute);
        if (!a) throw std::invalid_argument("entity " + entity.name + " has no attribute " + order->attribute);
        const char* direction = order->ascending ? " ASC" : " DESC";
        sql += storeColumnName(a->name) + direction + ", ";
        keyOrder += direction;  // ties: insertion order in the same direction
    }
    sql += keyOrder;
    // A limit of 0 means no limit, the same as none given.
    const bool limited = limit && *limit > 0;
    if (limited) sql += " LIMIT ?";

    StoreError error;
    StoreFile* f = file(&error);
    if (!f) return std::nullopt;
    std::lock_guard lock(f->mutex());
    try {
        auto s = f->statement(sql);
        // SQLite parameters count from 1. With two values in the condition they take 1 and 2, and
        // the limit takes 3.
        int index = 1;
        for (const auto& v : where.values) s->bind(index++, v);
        if (limited) s->bind(index, static_cast<std::int64_t>(*limit));
        Records out;
        while (s->step()) {
            const auto key = s->integer(0);
            // Adds an empty entry if the key is new. An entry whose record has died locks to null
            // as well, so both cases build a new object and fill the slot.
            auto& slot = m_registered[{entityNumber, key}];
            auto record = slot.lock();
            const bool fresh = !record;
            if (fresh) {
                record = make(entity);
                record->m_state = ManagedObject::State::Saved;
                record->m_pk = key;
                slot = record;
            }
            // A record in memory with unsaved changes keeps them; an unchanged one is refreshed.
            if (fresh || (!record->m_changed && record->m_state == ManagedObject::State::Saved)) {
                record->m_opt = s->integer(1);
                // Columns 0 and 1 are Z_PK and Z_OPT, so attribute i is read from column i + 2.
                for (std::size_t i = 0; i < entity.attributes.size(); ++i)
                    record->m_values[i] = readColumn(*s, static_cast<int>(i + 2), entity.attributes[i].type);
                record->m_saved.clear();
            }
            out.push_back(std::move(record));
        }
        sweepRegistry();
        return out;
    } catch (const SqliteError& e) {
        storeLog("fetch of " + entity.name + " failed: " + e.what());
        return std::nullopt;
    }
}

// Drops entries whose records are gone, but only once the registry has reached the threshold, so
// the full pass is rare. The next threshold is twice what is left and at least 1024: 3000 live
// entries give 6000, 100 give 1024.
void CoreDataManager::sweepRegistry() {
    if (m_registered.size() < m_sweepAt) return;
    for (auto i = m_registered.begin(); i != m_registered.end();)
        i = i->second.expired() ? m_registered.erase(i) : std::next(i);
    m_sweepAt = std::max<std::size_t>(1024, 2 * m_registered.size());
}

// A record still in memory is returned as it is, without a look at the store, so it may carry
// unsaved changes or be waiting for deletion. Null stands both for a missing row and for a failed
// fetch.
std::shared_ptr<ManagedObject> CoreDataManager::objectWithID(const std::string& entityName, std::int64_t key) {
    const EntitySpec& entity = entityOf(entityName);
    const auto known = m_registered.find({m_container.schema().entityNumber(entityName), key});
    if (known != m_registered.end())
        if (auto record = known->second.lock()) return record;
    auto found = fetchRows(entity, StorePredicate::Compiled{"Z_PK = ?", {StoreValue(key)}}, std::nullopt, std::nullopt);
    return found && !found->empty() ? found->front() : nullptr;
}

// The record has no key until save, so it is not in the registry yet; m_inserted keeps it alive
// until then. Attributes without a default text keep the value the constructor gave them.
std::shared_ptr<ManagedObject> CoreDataManager::newRecord(const std::string& entityName) {
    const EntitySpec& entity = entityOf(entityName);
    auto record = make(entity);
    for (std::size_t i = 0; i < entity.attributes.size(); ++i)
        if (entity.attributes[i].defaultText) record->m_values[i] = *entity.attributes[i].defaultText;
    record->m_changed = true;
    m_inserted.push_back(record);
    return record;
}

// A record that was never saved is simply forgotten, while a saved one is queued and its row stays
// until save. Null and already deleted or detached records are ignored, so a repeated call does
// not queue the row twice.
void CoreDataManager::deleteRecord(const std::shared_ptr<ManagedObject>& record) {
    if (!record) return;
    if (record->m_manager != this)
        throw std::invalid_argument("a " + record->entityName() + " record of the manager of " +
                                    record->m_manager->model() + " deleted through the manager of " + m_model);
    switch (record->m_state) {
    case ManagedObject::State::Inserted:
        m_inserted.erase(std::remove(m_inserted.begin(), m_inserted.end(), record), m_inserted.end());
        record->m_state = ManagedObject::State::Detached;
        return;
    case ManagedObject::State::Saved:
        record->m_state = ManagedObject::State::Deleted;
        m_deleted.push_back(record);
        return;
    case ManagedObject::State::Deleted:
    case ManagedObject::State::Detached: return;
    }
}

// Marks the record with the lowest key for deletion. False means that the entity has no rows or
// that the fetch failed.
bool CoreDataManager::deleteFrom(const std::string& entity) {
    auto first = select(entity, StorePredicate(), 1);
    if (!first || first->size() != 1) return false;
    deleteRecord(first->front());
    return true;
}

// Puts a record in m_updated on its first change only. Three edits of a saved record give one
// entry, and an inserted record gets none, because its INSERT will write the current values
// anyway.
void CoreDataManager::noteChange(ManagedObject& record) {
    if (record.m_state == ManagedObject::State::Inserted || record.m_changed) {
        record.m_changed = true;
        return;
    }
    record.m_changed = true;
    m_updated.push_back(record.shared_from_this());
}

bool CoreDataManager::hasChanges() const { return !m_inserted.empty() || !m_updated.empty() || !m_deleted.empty(); }

// Undoes all pending work in memory without touching the store. New records become detached, and
// deleted ones count as saved again.
void CoreDataManager::rollback() {
    for (auto& r : m_inserted) r->m_state = ManagedObject::State::Detached;
    // A record can be in both lists, if it was edited and then deleted. The first visit restores
    // it and clears m_changed, so the second leaves the restored values alone.
    for (auto* list : {&m_updated, &m_deleted})
        for (auto& r : *list) {
            if (r->m_state == ManagedObject::State::Deleted) r->m_state = ManagedObject::State::Saved;
            if (r->m_changed) {
                // The earlier values are put back only if the snapshot covers all attributes; a
                // partial or empty one would leave the record with missing values.
                if (r->m_saved.size() == r->m_values.size()) r->m_values = std::move(r->m_saved);
                r->m_saved.clear();
                r->m_unsavedTargets.clear();
                r->m_changed = false;
            }
        }
    m_inserted.clear();
    m_updated.clear();
    m_deleted.clear();
}

// Returns the record's values with each reference to an unsaved target replaced by that target's
// key. The key comes from the target itself if it has one, else from newKeys, which holds the keys
// given out in the current save. The record is not changed, so a save that fails later leaves it
// intact.
std::vector<StoreValue> CoreDataManager::resolvedValues(const ManagedObject& record,
                                                        const std::map<const ManagedObject*, std::int64_t>& newKeys) const {
    auto values = record.m_values;
    for (std::size_t i = 0; i < record.m_unsavedTargets.size(); ++i) {
        const auto& target = record.m_unsavedTargets[i];
        if (!target) continue;
        // Key 0 marks a record that has not been saved.
        if (target->m_pk != 0) {
            values[i] = target->m_pk;
        } else {
            const auto key = newKeys.find(target.get());
            // The target is not part of this save, for example because it was detached or belongs
            // to another manager. Throwing here makes save roll back instead of storing a
            // reference to nothing.
            if (key == newKeys.end())
                throw SqliteError(kStoreErrorConflict, "a " + record.entityName() + " record refers to a " +
                                                           target->entityName() + " record that is not saved");
            values[i] = key->second;
        }
    }
    return values;
}

// Writes one new row and notes its key in newKeys, not in the record, because the transaction can
// still fail.
void CoreDataManager::insertRow(StoreFile& f, ManagedObject& record, std::map<const ManagedObject*, std::int64_t>& newKeys) {
    // A record may already have been written as the target of an earlier one; save then reaches it
    // again through m_inserted.
    if (newKeys.count(&record)) return;
    // Unsaved targets of this manager go first, so that the reference has its key.
    for (const auto& target : record.m_unsavedTargets)
        if (target && target->m_state == ManagedObject::State::Inserted && target->m_manager == this)
            insertRow(f, *target, newKeys);
    const EntitySpec& entity = record.entity();
    const int entityNumber = m_container.schema().entityNumber(entity.name);
    const auto values = resolvedValues(record, newKeys);
    // Z_OPT starts at 1, and save sets m_opt to the same number after the commit. The two must
    // agree, or the record's first update would find no row.
    std::string sql = "INSERT INTO " + entity.table() + " (Z_PK, Z_ENT, Z_OPT" + columnList(entity) + ") VALUES (?, ?, 1";
    for (std::size_t i = 0; i < values.size(); ++i) sql += ", ?";
    sql += ")";
    const auto key = f.allocatePrimaryKey(entityNumber);
    auto s = f.statement(sql);
    s->bind(1, key);
    s->bind(2, static_cast<std::int64_t>(entityNumber));
    // Parameters 1 and 2 are the key and the entity number, so value i goes to i + 3.
    for (std::size_t i = 0; i < values.size(); ++i) s->bind(static_cast<int>(i + 3), values[i]);
    s->step();
    newKeys[&record] = key;
}

// Writes all attributes, changed or not, and raises the row's version. A record fetched at version
// 3 looks for Z_OPT = 3 and leaves 4 in the row; save then raises m_opt to 4 as well.
void CoreDataManager::updateRow(StoreFile& f, ManagedObject& record,
                                const std::map<const ManagedObject*, std::int64_t>& newKeys) {
    const EntitySpec& entity = record.entity();
    const auto values = resolvedValues(record, newKeys);
    std::string sql = "UPDATE " + entity.table() + " SET Z_OPT = Z_OPT + 1";
    for (const auto& a : entity.attributes) sql += ", " + storeColumnName(a.name) + " = ?";
    sql += " WHERE Z_PK = ? AND Z_OPT = ?";
    auto s = f.statement(sql);
    int index = 1;
    for (const auto& v : values) s->bind(index++, v);
    s->bind(index++, record.m_pk);
    s->bind(index, record.m_opt);
    s->step();
    // Optimistic locking: another manager (or program) changed or removed the row since this
    // record was fetched; writing it would silently undo that change.
    if (f.database().changes() != 1)
        throw SqliteError(kStoreErrorConflict, "the " + entity.name + " record " + std::to_string(record.m_pk) +
                                                   " was changed or removed since it was fetched");
}

// Deletes a row after dealing with the rows that refer to it. Cascading relations delete the
// children through this same method, so their own relations are followed too; the others only have
// their reference set to NULL.
void CoreDataManager::deleteRow(StoreFile& f, const EntitySpec& entity, std::int64_t key) {
    const StoreSchema& schema = m_container.schema();
    for (const auto& relation : entity.toMany) {
        const EntitySpec& target = *schema.entity(relation.target);
        const std::string inverse = storeColumnName(relation.inverse);
        if (!relation.cascade) {
            auto s = f.statement("UPDATE " + target.table() + " SET " + inverse + " = NULL WHERE " + inverse + " = ?");
            s->bind(1, key);
            s->step();
            continue;
        }
        // The keys are collected first and the SELECT is finished before the recursion, which
        // deletes from the table it reads.
        std::vector<std::int64_t> children;
        {
            auto s = f.statement("SELECT Z_PK FROM " + target.table() + " WHERE " + inverse + " = ?");
            s->bind(1, key);
            while (s->step()) children.push_back(s->integer(0));
        }
        for (auto child : children) deleteRow(f, target, child);
    }
    auto s = f.statement("DELETE FROM " + entity.table() + " WHERE Z_PK = ?");
    s->bind(1, key);
    s->step();
}

// Writes all pending work or none of it. Returns nothing on success or when there was nothing to
// save. After an error the pending changes are gone from memory too, so the caller has to make
// them again before another try.
std::optional<StoreError> CoreDataManager::save() {
    if (!hasChanges()) return std::nullopt;
    StoreError error;
    StoreFile* f = file(&error);
    if (!f) {
        rollback();
        return error;
    }
    std::map<const ManagedObject*, std::int64_t> newKeys;
    {
        std::lock_guard lock(f->mutex());
        try {
            // IMMEDIATE takes the write lock at the start, so a competing writer shows up here and
            // not halfway through the rows.
            f->database().exec("BEGIN IMMEDIATE");
            try {
                // Deletions go first, then insertions, then updates: a changed record may refer to
                // a new one, whose key is in newKeys only once its row is inserted.
                for (const auto& r : m_deleted) deleteRow(*f, r->entity(), r->m_pk);
                for (const auto& r : m_inserted) insertRow(*f, *r, newKeys);
                // A record that was edited and then deleted is in m_updated as well, but its state
                // is no longer Saved and its row is already gone.
                for (const auto& r : m_updated)
                    if (r->m_state == ManagedObject::State::Saved && r->m_changed) updateRow(*f, *r, newKeys);
                f->database().exec("COMMIT");
            } catch (const SqliteError&) {
                try {
                    f->database().exec("ROLLBACK");
                } catch (const SqliteError&) {
                    // The failing statement may have ended the transaction already.
                }
                // Passes the first error on to the outer handler, which logs it and keeps its
                // code, whether or not the ROLLBACK worked.
                throw;
            }
        } catch (const SqliteError& e) {
            storeLog("save of the " + m_model + " manager failed: " + e.what());
            error = StoreError{e.code(), e.what()};
            newKeys.clear();
        }
    }
    // A message is set only by the handler above, so an empty one means the commit went through.
    // The file's lock has been released by now.
    if (!error.message.empty()) {
        rollback();
        return error;
    }
    // The rows are committed, so from here the objects are brought in line with them.
    const StoreSchema& schema = m_container.schema();
    for (auto& r : m_deleted) {
        r->m_state = ManagedObject::State::Detached;
        // Removes the entry so that objectWithID can't hand out the detached record for this key.
        m_registered.erase({schema.entityNumber(r->entityName()), r->m_pk});
    }
    // Now the new records get their keys and enter the registry, so later fetches of these rows
    // return the same objects.
    for (auto& r : m_inserted) {
        r->m_values = resolvedValues(*r, newKeys);
        r->m_pk = newKeys.at(r.get());
        r->m_opt = 1;
        r->m_state = ManagedObject::State::Saved;
        m_registered[{schema.entityNumber(r->entityName()), r->m_pk}] = r;
    }
    for (auto& r : m_updated)
        if (r->m_state == ManagedObject::State::Saved && r->m_changed) {
            r->m_values = resolvedValues(*r, newKeys);
            // Follows the Z_OPT + 1 that updateRow wrote; without it the next save of this record
            // would be taken for a conflict.
            ++r->m_opt;
        }
    // Cleared only after both loops above, since resolvedValues needs m_unsavedTargets to turn
    // references into keys. Dropping them also releases the targets they kept alive.
    for (auto* list : {&m_inserted, &m_updated})
        for (auto& r : *list) {
            r->m_unsavedTargets.clear();
            r->m_saved.clear();
            r->m_changed = false;
        }
    m_inserted.clear();
    m_updated.clear();
    m_deleted.clear();
    return std::nullopt;
}

std::optional<std::vector<std::shared_ptr<StorageInformation>>>
CoreDataManager::selectStorageInformationBySerialNumbers(const std::vector<std::string>& serials) {
    // Joins one term per serial number with ||, so a record is found if its list holds at least
    // one of them. The first term replaces the default predicate, which deleteFrom uses as no
    // condition at all, instead of being joined to it. For serials A and B the result is A || B.
    StorePredicate where;
    for (std::size_t i = 0; i < serials.size(); ++i) {
        auto term = StorePredicate::hasListElement("serialNumber", serials[i]);
        where = i == 0 ? term : where || term;
    }
    return select<StorageInformation>(where);
}

std::optional<std::vector<std::shared_ptr<StorageInformation>>>
CoreDataManager::selectStorageInformationByMediaName(const std::string& name,
                                                     const std::vector<std::string>& notContainsSerials) {
    // Each excluded serial adds a negated term with &&, so one match is enough to rule a record
    // out. With no serials the media name alone decides.
    StorePredicate where;
    for (const auto& serial : notContainsSerials) where = where && !StorePredicate::hasListElement("serialNumber", serial);
    return select<StorageInformation>(where && StorePredicate::equal("mediaName", name));
}
