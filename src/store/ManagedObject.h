#pragma once
// One record of the store: the values of its entity's attributes, held in memory by the manager
// that fetched or created it. Changes stay in that manager's unit of work until its `save`.
// Attribute access is by the model's attribute name; an unknown attribute or a value of another
// type throws std::invalid_argument. A record is used on one thread at a time (its manager's).
#include "store/StoreSchema.h"
#include "store/StoreTypes.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class CoreDataManager;

class ManagedObject : public std::enable_shared_from_this<ManagedObject> {
public:
    // Only a manager makes records.
    class Token {
        friend class CoreDataManager;
        Token(CoreDataManager& m, const EntitySpec& e) : manager(&m), entity(&e) {}
        CoreDataManager* manager;
        const EntitySpec* entity;
        friend class ManagedObject;
    };
    explicit ManagedObject(const Token& token);
    virtual ~ManagedObject() = default;
    ManagedObject(const ManagedObject&) = delete;
    ManagedObject& operator=(const ManagedObject&) = delete;

    enum class State {
        Inserted,  // made by newRecord, not saved yet
        Saved,     // a row of the store (possibly with unsaved changes)
        Deleted,   // deleteRecord'ed, not saved yet
        Detached,  // its deletion was saved, or its insertion rolled back: no longer in the store
    };

    const EntitySpec& entity() const { return *m_entity; }
    const std::string& entityName() const { return m_entity->name; }
    CoreDataManager& manager() const { return *m_manager; }
    State state() const { return m_state; }
    std::int64_t objectID() const { return m_pk; }  // Z_PK; 0 before the first save
    bool hasChanges() const { return m_changed; }

    const StoreValue& value(std::string_view attribute) const;
    // Throws std::logic_error on a detached record.
    void setValue(std::string_view attribute, StoreValue value);

    std::optional<std::string> text(std::string_view attribute) const;
    void setText(std::string_view attribute, std::optional<std::string> value);
    std::optional<std::int64_t> integer(std::string_view attribute) const;  // integers and booleans
    void setInteger(std::string_view attribute, std::optional<std::int64_t> value);
    std::optional<bool> boolean(std::string_view attribute) const;  // non-zero is true
    void setBoolean(std::string_view attribute, std::optional<bool> value);
    std::optional<StoreClock::time_point> date(std::string_view attribute) const;
    void setDate(std::string_view attribute, std::optional<StoreClock::time_point> value);

    // A to-one relationship: the target record (fetched through this record's manager), or null
    // when none is set or it cannot be fetched.
    std::shared_ptr<ManagedObject> related(std::string_view attribute) const;
    // The target may be unsaved when it belongs to the same manager: the save inserts it first.
    void setRelated(std::string_view attribute, const std::shared_ptr<ManagedObject>& target);

private:
    friend class CoreDataManager;
    std::size_t indexOf(std::string_view attribute) const;
    std::size_t indexOf(std::string_view attribute, std::initializer_list<AttributeType> types) const;
    void change(std::size_t index, StoreValue value);

    CoreDataManager* m_manager;
    const EntitySpec* m_entity;
    State m_state = State::Inserted;
    std::int64_t m_pk = 0;
    std::int64_t m_opt = 0;  // Z_OPT when fetched: a save checks that the row is unchanged
    bool m_changed = false;
    std::vector<StoreValue> m_values;
    // The values as stored, taken at the first change of a stored record and restored by a
    // rollback; empty while the record is unchanged (a fetch of many records copies nothing).
    std::vector<StoreValue> m_saved;
    // Per attribute: an unsaved to-one target; empty until a relationship to an unsaved record
    // is set.
    std::vector<std::shared_ptr<ManagedObject>> m_unsavedTargets;
};
