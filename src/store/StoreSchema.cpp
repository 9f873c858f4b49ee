/*
 * Describes two stores as data: entities with typed attributes, indexes and relations, from which
 * StoreFile makes its tables and StorePredicate checks and names its columns. Small helpers build
 * the parts, makeLibrary and makeReaderNames assemble them, and each schema is built once on first
 * use. Order matters: an entity's number is its place in the list plus one and is written into
 * files, so new entities go at the end. Lookups are case-sensitive while SQL names are upper-case,
 * and validate() rejects names that become equal that way.
 */
#include "store/StoreSchema.h"

#include <cctype>
#include <set>
#include <stdexcept>
#include <string>

namespace {

// The cast to unsigned char is required: toupper is undefined for the negative values a plain char
// can have.
std::string upper(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// The third field is the target of a to-one reference and the fourth the initial value, unset
// here, unlike in emptyText.
AttributeSpec text(std::string name) { return {std::move(name), AttributeType::Text, {}, {}}; }
// A text that a new record holds as '' (never NULL): names, free columns and comments, so that
// a comparison with '' finds them and an export writes "" for them.
AttributeSpec emptyText(std::string name) {
    return {std::move(name), AttributeType::Text, {}, std::string()};
}
AttributeSpec integer(std::string name) { return {std::move(name), AttributeType::Integer, {}, {}}; }
AttributeSpec boolean(std::string name) { return {std::move(name), AttributeType::Boolean, {}, {}}; }
AttributeSpec date(std::string name) { return {std::move(name), AttributeType::Date, {}, {}}; }
AttributeSpec toOne(std::string name, std::string target) {
    return {std::move(name), AttributeType::ToOne, std::move(target), {}};
}

// Calls the given helper for the numbers 1 to 3: numbered(text, "FreeColumn", "Title") gives
// FreeColumn1Title, FreeColumn2Title and FreeColumn3Title.
std::vector<AttributeSpec> numbered(AttributeSpec (*make)(std::string), const std::string& prefix,
                                    const std::string& suffix = "") {
    std::vector<AttributeSpec> out;
    for (int i = 1; i <= 3; ++i) out.push_back(make(prefix + std::to_string(i) + suffix));
    return out;
}

// Flattens the groups in the order given, which becomes the column order of a newly created table.
EntitySpec entity(std::string name, std::vector<std::vector<AttributeSpec>> groups,
                  std::vector<std::vector<std::string>> indexes = {}, std::vector<ToManySpec> toMany = {}) {
    EntitySpec e{std::move(name), {}, std::move(toMany), std::move(indexes)};
    for (auto& g : groups)
        for (auto& a : g) e.attributes.push_back(std::move(a));
    return e;
}

// The attribute names are part of the file format. After a change of spelling StoreFile would add
// a new, empty column and leave the stored values in the old one.
StoreSchema makeLibrary() {
    // The number is the version StoreFile writes to the file; once it is raised, programs that
    // know a lower one refuse that file.
    StoreSchema s{"OrluneUtilityLibrary", 1, {}};
    // The to-many relation RewritingLife gets no column here. Its rows are the RewritingLifes
    // records whose Kiv refers back to this entity.
    s.entities.push_back(entity(
        "KivInformation",
        {{text("SerialNumber"), emptyText("MediaName"), text("ModelName"), text("Series"),
          text("Capacity"), emptyText("Comment")},
         numbered(emptyText, "FreeColumn"),
         {text("NewRewritingLife"), date("LatestMediaInfo"), date("RegisteredDate"),
          date("LatestBackupDate")},
         numbered(text, "BakuUpDirectory"),
         numbered(integer, "BakuUpDirectoryUse")},
        {{"SerialNumber"}},
        {{"RewritingLife", "RewritingLifes", "Kiv", true}}));
    s.entities.push_back(entity(
        "RewritingLifes",
        {{integer("RewritingLife"), date("CheckDate"), toOne("Kiv", "KivInformation")}},
        // A card's readings, and its newest reading straight from the index.
        {{"Kiv", "CheckDate"}}));
    // Attributes start in lower case here, unlike in KivInformation. Both serial attributes become
    // ZSERIALNUMBER, but a lookup needs the exact spelling.
    s.entities.push_back(entity(
        "StorageInformation",
        {{text("serialNumber"), emptyText("mediaName"), text("modelName"), text("series"),
          text("raidMode"), text("newRewritingLife"), text("smartRawValues"), emptyText("comment")},
         numbered(emptyText, "freeColumn"),
         {date("latestMediaInfo"), date("registeredDate")}},
        // Equality only: the serial-list lookups test elements and scan the table.
        {{"serialNumber"}}));
    // The display flags are declared as integers, not booleans; both types use INTEGER columns and
    // accept the same values.
    s.entities.push_back(entity(
        "CustomizeSettings",
        {{integer("IsDisplayMediaName"), integer("IsDisplayModelName"), integer("IsDisplaySeries"),
          integer("IsDisplayReWritingLife"), integer("IsDisplayLastUpdate"),
          integer("IsDisplayLatestBackupDate")},
         numbered(integer, "IsDisplayBackupDir"),
         numbered(integer, "IsDisplayFreeColumn"),
         {integer("IsDisplayComment")},
         numbered(text, "FreeColumn", "Title")}));
    s.entities.push_back(entity(
        "CustomizeSettingsStorage",
        {{integer("isDisplayDiskName"), integer("isDisplayModelName"), integer("isDisplaySeries"),
          integer("isDisplayRAIDMode"), integer("isDisplayReWritingLife"),
          integer("isDisplayLastUpdate")},
         numbered(integer, "isDisplayFreeColumn"),
         {integer("isDisplayComment")},
         numbered(text, "freeColumn", "Title")}));
    s.entities.push_back(entity(
        "Maintenance", {{integer("BackUpNumber"), date("BackUpDate"), boolean("NoShowFuture")}}));
    s.entities.push_back(entity("RewritingLifeWarning", {{integer("WarningNumber")}}));
    return s;
}

// A separate schema name keeps the stores apart: StoreFile refuses a file that holds the other
// one. Entity numbers start at 1 again here.
StoreSchema makeReaderNames() {
    StoreSchema s{"KivReaderWriterDisplay", 1, {}};
    s.entities.push_back(
        entity("AdapterInformation", {{text("adapterName"), text("identificationId")}}, {{"identificationId"}}));
    return s;
}

} // namespace

// NULL fits any type. Dates also accept integers because SQLite gives a TIMESTAMP column numeric
// affinity and stores a whole number such as 5.0 as the integer 5.
bool storeValueFits(AttributeType type, const StoreValue& value) {
    if (std::holds_alternative<std::monostate>(value)) return true;
    switch (type) {
    case AttributeType::Text: return std::holds_alternative<std::string>(value);
    case AttributeType::Integer:
    case AttributeType::Boolean:
    case AttributeType::ToOne: return std::holds_alternative<std::int64_t>(value);
    case AttributeType::Date:
        return std::holds_alternative<double>(value) || std::holds_alternative<std::int64_t>(value);
    }
    return false;
}

std::string storeTableName(std::string_view entityName) { return "Z" + upper(entityName); }
std::string storeColumnName(std::string_view attribute) { return "Z" + upper(attribute); }

// The pointer leads into the attributes vector, so it is valid just as long as that vector is
// unchanged.
const AttributeSpec* EntitySpec::attribute(std::string_view attributeName) const {
    const auto i = attributeIndex(attributeName);
    return i == std::string::npos ? nullptr : &attributes[i];
}

std::size_t EntitySpec::attributeIndex(std::string_view attributeName) const {
    for (std::size_t i = 0; i < attributes.size(); ++i)
        if (attributes[i].name == attributeName) return i;
    return std::string::npos;
}

std::string EntitySpec::table() const { return storeTableName(name); }

const EntitySpec* StoreSchema::entity(std::string_view entityName) const {
    for (const auto& e : entities)
        if (e.name == entityName) return &e;
    return nullptr;
}

// Numbers start at 1, matching the Z_ENT values written by StoreFile::setUpSchema, which leaves 0
// for an unknown name.
int StoreSchema::entityNumber(std::string_view entityName) const {
    for (std::size_t i = 0; i < entities.size(); ++i)
        if (entities[i].name == entityName) return static_cast<int>(i + 1);
    return 0;
}

// The static is initialised once, even with several threads calling, and the reference stays valid
// until the program ends.
const StoreSchema& StoreSchema::library() {
    static const StoreSchema schema = makeLibrary();
    return schema;
}

const StoreSchema& StoreSchema::readerNames() {
    static const StoreSchema schema = makeReaderNames();
    return schema;
}

// Throws at the first problem found. StoreContainer calls it on construction, before any file is
// opened with the schema.
void StoreSchema::validate() const {
    auto fail = [this](const std::string& what) { throw std::invalid_argument("schema " + name + ": " + what); };
    std::set<std::string> tables;
    for (const auto& e : entities) {
        // Compares the SQL names: entities "Abc" and "ABC" would both give ZABC, and CREATE TABLE
        // IF NOT EXISTS would quietly put them in one table.
        if (!tables.insert(e.table()).second) fail("two entities give the table " + e.table());
        // Starts with the columns StoreFile adds to each table itself, so an attribute named
        // "_pk", which becomes Z_PK, is rejected too.
        std::set<std::string> columns{"Z_PK", "Z_ENT", "Z_OPT"};
        for (const auto& a : e.attributes) {
            if (!columns.insert(storeColumnName(a.name)).second)
                fail(e.name + " has two attributes in the column " + storeColumnName(a.name));
            // Searches the complete list, so a reference may point to a later entity or to its
            // own.
            if (a.type == AttributeType::ToOne && !entity(a.target))
                fail(e.name + "." + a.name + " refers to the unknown entity " + a.target);
        }
        for (const auto& index : e.indexes)
            for (const auto& attribute : index)
                if (!e.attribute(attribute)) fail("an index of " + e.name + " names the unknown " + attribute);
        for (const auto& r : e.toMany) {
            // A to-many relation is valid when its target has a to-one attribute leading back. For
            // KivInformation.RewritingLife that is RewritingLifes.Kiv, whose target is
            // KivInformation. An unknown target leaves inverse null and fails the same test.
            const EntitySpec* target = entity(r.target);
            const AttributeSpec* inverse = target ? target->attribute(r.inverse) : nullptr;
            if (!inverse || inverse->type != AttributeType::ToOne || inverse->target != e.name)
                fail(e.name + "." + r.name + " has no to-one inverse " + r.target + "." + r.inverse);
        }
    }
}
