/*
 * Holds a record's values in a vector indexed like the entity's attribute list, and checks names
 * and types before touching it. The typed getters read that vector directly, while every setter
 * ends in `change`, which keeps the stored values for a rollback and reports the record to its
 * manager. A to-one relationship is held as the target's key or, while the target has none, as a
 * pointer beside the values.
 */
#include "store/ManagedObject.h"

#include "store/CoreDataManager.h"

#include <stdexcept>

ManagedObject::ManagedObject(const Token& token)
    : m_manager(token.manager), m_entity(token.entity),
      m_values(token.entity->attributes.size()) {}

std::size_t ManagedObject::indexOf(std::string_view attribute) const {
    const auto i = m_entity->attributeIndex(attribute);
    if (i == std::string::npos)
        throw std::invalid_argument("entity " + m_entity->name + " has no attribute " + std::string(attribute));
    return i;
}

// Accepts the attribute when its type is any one of those listed, so a getter can serve several
// types that share one representation.
std::size_t ManagedObject::indexOf(std::string_view attribute,
                                   std::initializer_list<AttributeType> types) const {
    const auto i = indexOf(attribute);
    for (auto t : types)
        if (m_entity->attributes[i].type == t) return i;
    throw std::invalid_argument(m_entity->name + "." + std::string(attribute) + " is not of the type asked for");
}

// The detached check comes first, so a refused change leaves the record as it was.
void ManagedObject::change(std::size_t index, StoreValue value) {
    if (m_state == State::Detached)
        throw std::logic_error("a " + m_entity->name + " record that is no longer in the store was changed");
    // The copy must come before the assignment, or a rollback would bring back the new value. It
    // is skipped once the record counts as changed, so a second change does not replace the stored
    // values with edited ones. An inserted record has no stored values to keep.
    if (!m_changed && m_state != State::Inserted) m_saved = m_values;
    m_values[index] = std::move(value);
    // A new value replaces a pending target too; otherwise `related`, which looks there first,
    // would go on returning the old one.
    if (index < m_unsavedTargets.size()) m_unsavedTargets[index].reset();
    m_manager->noteChange(*this);
}

const StoreValue& ManagedObject::value(std::string_view attribute) const { return m_values[indexOf(attribute)]; }

void ManagedObject::setValue(std::string_view attribute, StoreValue value) {
    const auto i = indexOf(attribute);
    const auto type = m_entity->attributes[i].type;
    // Relationships are refused here because only `setRelated` checks the target's entity and
    // state.
    if (type == AttributeType::ToOne || !storeValueFits(type, value))
        throw std::invalid_argument("a value of another type for " + m_entity->name + "." + std::string(attribute));
    // `date` reads only doubles, so whole seconds are converted: an integer 60 is held as 60.0,
    // where the integer would read back as nullopt.
    if (type == AttributeType::Date)
        if (const auto* seconds = std::get_if<std::int64_t>(&value)) value = static_cast<double>(*seconds);
    change(i, std::move(value));
}

std::optional<std::string> ManagedObject::text(std::string_view attribute) const {
    const auto& v = m_values[indexOf(attribute, {AttributeType::Text})];
    if (const auto* s = std::get_if<std::string>(&v)) return *s;
    return std::nullopt;
}

void ManagedObject::setText(std::string_view attribute, std::optional<std::string> v) {
    change(indexOf(attribute, {AttributeType::Text}), v ? StoreValue(std::move(*v)) : StoreValue());
}

std::optional<std::int64_t> ManagedObject::integer(std::string_view attribute) const {
    // Booleans are held as integers, so `boolean` can build on this getter.
    const auto& v = m_values[indexOf(attribute, {AttributeType::Integer, AttributeType::Boolean})];
    if (const auto* i = std::get_if<std::int64_t>(&v)) return *i;
    return std::nullopt;
}

void ManagedObject::setInteger(std::string_view attribute, std::optional<std::int64_t> v) {
    change(indexOf(attribute, {AttributeType::Integer, AttributeType::Boolean}), v ? StoreValue(*v) : StoreValue());
}

std::optional<bool> ManagedObject::boolean(std::string_view attribute) const {
    const auto i = integer(attribute);
    if (!i) return std::nullopt;
    return *i != 0;
}

void ManagedObject::setBoolean(std::string_view attribute, std::optional<bool> v) {
    setInteger(attribute, v ? std::optional<std::int64_t>(*v ? 1 : 0) : std::nullopt);
}

std::optional<StoreClock::time_point> ManagedObject::date(std::string_view attribute) const {
    const auto& v = m_values[indexOf(attribute, {AttributeType::Date})];
    if (const auto* d = std::get_if<double>(&v)) return timeFromStoreSeconds(*d);
    return std::nullopt;
}

void ManagedObject::setDate(std::string_view attribute, std::optional<StoreClock::time_point> v) {
    change(indexOf(attribute, {AttributeType::Date}), v ? StoreValue(storeSecondsFromTime(*v)) : StoreValue());
}

std::shared_ptr<ManagedObject> ManagedObject::related(std::string_view attribute) const {
    const auto i = indexOf(attribute, {AttributeType::ToOne});
    // An unsaved target leaves NULL in the value, so the pointer has to be tried before the key.
    if (i < m_unsavedTargets.size() && m_unsavedTargets[i]) return m_unsavedTargets[i];
    const auto* key = std::get_if<std::int64_t>(&m_values[i]);
    if (!key) return nullptr;
    return m_manager->objectWithID(m_entity->attributes[i].target, *key);
}

void ManagedObject::setRelated(std::string_view attribute, const std::shared_ptr<ManagedObject>& target) {
    const auto i = indexOf(attribute, {AttributeType::ToOne});
    if (!target) {
        change(i, StoreValue());
        return;
    }
    if (target->entityName() != m_entity->attributes[i].target)
        throw std::invalid_argument(m_entity->name + "." + std::string(attribute) + " takes a " +
                                    m_entity->attributes[i].target + " record, not a " + target->entityName());
    if (target->state() == State::Detached)
        throw std::invalid_argument("a relationship to a record that is no longer in the store");
    // A saved target is kept by key alone, which is why it may come from another manager:
    // `related` later fetches the row through this record's manager.
    if (target->objectID() != 0) {
        change(i, StoreValue(target->objectID()));
        return;
    }
    // An unsaved target has no key yet, and only the manager that holds it can insert it in the
    // same save.
    if (&target->manager() != m_manager)
        throw std::invalid_argument("a relationship to an unsaved record of another manager");
    // `change` clears the pending target of this attribute, so the pointer has to be stored after
    // it. It also throws for a detached record before any pointer is kept.
    change(i, StoreValue());
    if (m_unsavedTargets.empty()) m_unsavedTargets.resize(m_entity->attributes.size());
    m_unsavedTargets[i] = target;
}
