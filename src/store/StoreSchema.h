#pragma once
// The store's model: entities with their attributes and relationships, laid out in SQLite by
// one naming rule that the display program relies on: entity Foo is table ZFOO, attribute Bar
// is column ZBAR (ASCII capitals), and every table begins with Z_PK, Z_ENT and Z_OPT.
#include "store/StoreTypes.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

enum class AttributeType {
    Text,     // TEXT
    Integer,  // INTEGER
    Boolean,  // INTEGER 0 or 1
    Date,     // REAL seconds since 2001-01-01 UTC
    ToOne,    // INTEGER: Z_PK of the target entity's row
};

struct AttributeSpec {
    std::string name;
    AttributeType type = AttributeType::Text;
    std::string target;                     // ToOne: the target entity
    std::optional<std::string> defaultText; // Text: what a new record holds before any write
};

// A to-many relationship: the rows of `target` whose to-one attribute `inverse` names this row.
// It has no column of its own. With `cascade`, deleting a row deletes those rows too.
struct ToManySpec {
    std::string name;
    std::string target;
    std::string inverse;
    bool cascade = true;
};

struct EntitySpec {
    std::string name;
    std::vector<AttributeSpec> attributes;
    std::vector<ToManySpec> toMany;
    std::vector<std::vector<std::string>> indexes;  // attribute names of each index, in order

    const AttributeSpec* attribute(std::string_view attributeName) const;
    std::size_t attributeIndex(std::string_view attributeName) const;  // npos when none
    std::string table() const;
};

struct StoreSchema {
    std::string name;  // kept in the file's metadata: a file holds one schema
    int version = 1;   // raised with every change of the model; older files are migrated
    std::vector<EntitySpec> entities;

    const EntitySpec* entity(std::string_view entityName) const;
    int entityNumber(std::string_view entityName) const;  // Z_ENT, from 1; 0 when none
    // Throws std::invalid_argument when two names give one table or column, or an index or a
    // relationship names what the schema does not have.
    void validate() const;

    // The main program's store: cards with their readings, storage drives, settings.
    static const StoreSchema& library();
    // The display program's own store: the names of readers.
    static const StoreSchema& readerNames();
};

// Whether a value may be held by an attribute of the type (NULL fits every type; a date also
// takes whole seconds).
bool storeValueFits(AttributeType type, const StoreValue& value);

std::string storeTableName(std::string_view entity);
std::string storeColumnName(std::string_view attribute);

// Store files relative to the store folder.
inline constexpr const char* kLibraryStoreFile = "Orlune Utility/kivdata/kivdata";
inline constexpr const char* kReaderNamesStoreFile =
    "KivReaderWriterDisplay/kivdata/KivReaderWriterDisplay";
