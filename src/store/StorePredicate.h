#pragma once
// Which records a fetch selects, as a small typed expression compiled to SQL. Values are always
// bound parameters (a quote in a name is just a character), and attributes are checked against
// the entity, so no text from outside ever becomes SQL.
//
// Semantics (two-valued: NOT is the exact complement):
//   equal(a, v)          a holds exactly v (case-sensitive); equal(a, NULL) matches NULL only,
//                        and equal(a, "") never matches NULL
//   notEqual(a, v)       the complement of equal(a, v): a NULL attribute is "not equal" to "x"
//   contains(a, t)       t is a substring of the text a (case-sensitive); NULL contains nothing
//   hasListElement(a, e) e is one whole element of the "|"-joined list a ("A1234|B9" has
//                        the elements "A1234" and "B9", not "123")
//   !p, p && q, p || q
// The default predicate selects every record.
#include "store/StoreSchema.h"
#include "store/StoreTypes.h"

#include <memory>
#include <string>
#include <vector>

class StorePredicate {
public:
    StorePredicate() = default;

    static StorePredicate equal(std::string attribute, StoreValue value);
    static StorePredicate notEqual(std::string attribute, StoreValue value);
    static StorePredicate contains(std::string attribute, std::string text);
    static StorePredicate hasListElement(std::string attribute, std::string element);

    friend StorePredicate operator!(const StorePredicate& p);
    friend StorePredicate operator&&(const StorePredicate& a, const StorePredicate& b);
    friend StorePredicate operator||(const StorePredicate& a, const StorePredicate& b);

    bool selectsEverything() const { return !m_node; }

    struct Compiled {
        std::string sql;                 // a boolean SQL expression with ? placeholders
        std::vector<StoreValue> values;  // bound to the placeholders in order
    };
    // Throws std::invalid_argument for an attribute the entity does not have, or a value or
    // test that does not fit the attribute's type.
    Compiled compile(const EntitySpec& entity) const;

    struct Node;

private:
    explicit StorePredicate(std::shared_ptr<const Node> node) : m_node(std::move(node)) {}
    std::shared_ptr<const Node> m_node;
};

// The ordering of a fetch; ties, and fetches without an order, go by insertion order.
struct StoreSortOrder {
    std::string attribute;
    bool ascending = true;
};
