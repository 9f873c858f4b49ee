/*
 * Builds immutable expression trees and turns them into one SQL condition plus the values for its
 * placeholders. The factories make leaves, and the operators put new nodes above existing ones, so
 * predicates can share subtrees. Building checks nothing: compile() walks the tree against one
 * entity, and unknown attributes or unsuitable values throw there. A predicate without a node
 * means "everything"; the operators and compile() deal with it themselves, so the walk meets no
 * null operand.
 */
#include "store/StorePredicate.h"

#include <stdexcept>

// Leaves use attribute and value, Not uses left alone, And and Or use both sides, and Nothing uses
// no field.
struct StorePredicate::Node {
    enum class Kind { Equal, NotEqual, Contains, ListElement, Not, And, Or, Nothing } kind;
    std::string attribute;
    StoreValue value;
    std::shared_ptr<const Node> left, right;
};

namespace {

using Node = StorePredicate::Node;

// Column names are built from the attribute found here, so the caller's text serves just for the
// lookup.
const AttributeSpec& attributeOf(const EntitySpec& entity, const std::string& name) {
    const AttributeSpec* a = entity.attribute(name);
    if (!a) throw std::invalid_argument("entity " + entity.name + " has no attribute " + name);
    return *a;
}

// Appends SQL and values in the same left-to-right order; a branch that writes a "?" must push
// exactly one value, or later bindings shift. equal("Series", "X") && !contains("Comment", "a")
// gives "(ZSERIES IS ?) AND (NOT (coalesce(instr(ZCOMMENT, ?), 0) > 0))" with the values "X" and
// "a".
void compileNode(const EntitySpec& entity, const Node& n, StorePredicate::Compiled& out) {
    switch (n.kind) {
    case Node::Kind::Equal:
    case Node::Kind::NotEqual: {
        const auto& a = attributeOf(entity, n.attribute);
        if (!storeValueFits(a.type, n.value))
            throw std::invalid_argument("a value of another type compared with " + entity.name +
                                        "." + a.name);
        // IS / IS NOT compare NULL like any value, so that != is the complement of ==.
        out.sql += storeColumnName(a.name) + (n.kind == Node::Kind::Equal ? " IS ?" : " IS NOT ?");
        out.values.push_back(n.value);
        return;
    }
    case Node::Kind::Contains:
    case Node::Kind::ListElement: {
        const auto& a = attributeOf(entity, n.attribute);
        if (a.type != AttributeType::Text)
            throw std::invalid_argument("a substring test of the non-text attribute " +
                                        entity.name + "." + a.name);
        const std::string column = storeColumnName(a.name);
        // instr is case-sensitive (LIKE is not); coalesce keeps NULL out of the logic.
        if (n.kind == Node::Kind::Contains) {
            out.sql += "coalesce(instr(" + column + ", ?), 0) > 0";
            out.values.push_back(n.value);
        } else if (std::get<std::string>(n.value).find('|') != std::string::npos) {
            // Without this case "A1|B9" would be found in "|A1|B9|" as if it were one element.
            out.sql += "0";  // an element never holds the separator
        } else {
            // Wrapping both sides in separators makes the first and last elements match like the
            // middle ones. In "|A1234|B9|" the text "|B9|" is found at 7 and "|A12|" not at all.
            out.sql += "coalesce(instr('|' || " + column + " || '|', ?), 0) > 0";
            out.values.push_back("|" + std::get<std::string>(n.value) + "|");
        }
        return;
    }
    case Node::Kind::Nothing:
        out.sql += "0";
        return;
    case Node::Kind::Not:
        out.sql += "NOT (";
        compileNode(entity, *n.left, out);
        out.sql += ")";
        return;
    case Node::Kind::And:
    case Node::Kind::Or:
        // Both operands are bracketed but the whole is not: the result has the form "(a) OR (b)".
        // A caller that adds further conditions needs its own brackets around it.
        out.sql += "(";
        compileNode(entity, *n.left, out);
        out.sql += n.kind == Node::Kind::And ? ") AND (" : ") OR (";
        compileNode(entity, *n.right, out);
        out.sql += ")";
        return;
    }
}

std::shared_ptr<const Node> leaf(Node::Kind kind, std::string attribute, StoreValue value) {
    return std::make_shared<const Node>(Node{kind, std::move(attribute), std::move(value), {}, {}});
}

std::shared_ptr<const Node> inner(Node::Kind kind, std::shared_ptr<const Node> left,
                                  std::shared_ptr<const Node> right = {}) {
    return std::make_shared<const Node>(Node{kind, {}, {}, std::move(left), std::move(right)});
}

} // namespace

StorePredicate StorePredicate::equal(std::string attribute, StoreValue value) {
    return StorePredicate(leaf(Node::Kind::Equal, std::move(attribute), std::move(value)));
}

StorePredicate StorePredicate::notEqual(std::string attribute, StoreValue value) {
    return StorePredicate(leaf(Node::Kind::NotEqual, std::move(attribute), std::move(value)));
}

StorePredicate StorePredicate::contains(std::string attribute, std::string text) {
    return StorePredicate(leaf(Node::Kind::Contains, std::move(attribute), std::move(text)));
}

// The element is stored as a std::string, which compileNode relies on when it calls
// std::get<std::string>.
StorePredicate StorePredicate::hasListElement(std::string attribute, std::string element) {
    return StorePredicate(leaf(Node::Kind::ListElement, std::move(attribute), std::move(element)));
}

// The empty predicate selects everything: its negation selects nothing, it is neutral in a
// conjunction and absorbs a disjunction.
StorePredicate operator!(const StorePredicate& p) {
    // A null node already means "everything", so its opposite needs a node of its own. Negating
    // that again compiles to NOT (0), which selects everything although selectsEverything() is
    // false.
    if (!p.m_node) return StorePredicate(inner(Node::Kind::Nothing, {}));
    return StorePredicate(inner(Node::Kind::Not, p.m_node));
}

StorePredicate operator&&(const StorePredicate& a, const StorePredicate& b) {
    if (!a.m_node) return b;
    if (!b.m_node) return a;
    return StorePredicate(inner(Node::Kind::And, a.m_node, b.m_node));
}

StorePredicate operator||(const StorePredicate& a, const StorePredicate& b) {
    // The other operand is dropped unchecked, so an unknown attribute in it no longer makes
    // compile() throw.
    if (!a.m_node || !b.m_node) return StorePredicate();
    return StorePredicate(inner(Node::Kind::Or, a.m_node, b.m_node));
}

StorePredicate::Compiled StorePredicate::compile(const EntitySpec& entity) const {
    Compiled out;
    if (!m_node) {
        // A constant true condition, so the result is a valid expression even without a predicate.
        out.sql = "1";
        return out;
    }
    compileNode(entity, *m_node, out);
    return out;
}
