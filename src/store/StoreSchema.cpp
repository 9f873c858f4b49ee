#include "store/StoreSchema.h"

#include <cctype>
#include <string>

namespace {

std::string upper(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

AttributeSpec text(std::string name) { return {std::move(name), AttributeType::Text, {}, {}, false}; }
// A text that a new record holds as '' (never NULL): names, free columns and comments, so that
// a comparison with '' finds them and an export writes "" for them.
AttributeSpec emptyText(std::string name) {
    return {std::move(name), AttributeType::Text, {}, std::string(), false};
}
AttributeSpec key(std::string name) { return {std::move(name), AttributeType::Text, {}, {}, true}; }
AttributeSpec integer(std::string name) { return {std::move(name), AttributeType::Integer, {}, {}, false}; }
AttributeSpec boolean(std::string name) { return {std::move(name), AttributeType::Boolean, {}, {}, false}; }
AttributeSpec date(std::string name) { return {std::move(name), AttributeType::Date, {}, {}, false}; }
AttributeSpec toOne(std::string name, std::string target) {
    return {std::move(name), AttributeType::ToOne, std::move(target), {}, true};
}

std::vector<AttributeSpec> numbered(AttributeSpec (*make)(std::string), const std::string& prefix,
                                    const std::string& suffix = "") {
    std::vector<AttributeSpec> out;
    for (int i = 1; i <= 3; ++i) out.push_back(make(prefix + std::to_string(i) + suffix));
    return out;
}

EntitySpec entity(std::string name, std::vector<std::vector<AttributeSpec>> groups,
                  std::vector<ToManySpec> toMany = {}) {
    EntitySpec e{std::move(name), {}, std::move(toMany)};
    for (auto& g : groups)
        for (auto& a : g) e.attributes.push_back(std::move(a));
    return e;
}

StoreSchema makeLibrary() {
    StoreSchema s{"OrluneUtilityLibrary", 1, {}};
    s.entities.push_back(entity(
        "KivInformation",
        {{key("SerialNumber"), emptyText("MediaName"), text("ModelName"), text("Series"),
          text("Capacity"), emptyText("Comment")},
         numbered(emptyText, "FreeColumn"),
         {text("NewRewritingLife"), date("LatestMediaInfo"), date("RegisteredDate"),
          date("LatestBackupDate")},
         numbered(text, "BakuUpDirectory"),
         numbered(integer, "BakuUpDirectoryUse")},
        {{"RewritingLife", "RewritingLifes", "Kiv", true}}));
    s.entities.push_back(entity(
        "RewritingLifes",
        {{integer("RewritingLife"), date("CheckDate"), toOne("Kiv", "KivInformation")}}));
    s.entities.push_back(entity(
        "StorageInformation",
        {{key("serialNumber"), emptyText("mediaName"), text("modelName"), text("series"),
          text("raidMode"), text("newRewritingLife"), text("smartRawValues"), emptyText("comment")},
         numbered(emptyText, "freeColumn"),
         {date("latestMediaInfo"), date("registeredDate")}}));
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

StoreSchema makeReaderNames() {
    StoreSchema s{"KivReaderWriterDisplay", 1, {}};
    s.entities.push_back(entity("AdapterInformation", {{text("adapterName"), key("identificationId")}}));
    return s;
}

} // namespace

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

int StoreSchema::entityNumber(std::string_view entityName) const {
    for (std::size_t i = 0; i < entities.size(); ++i)
        if (entities[i].name == entityName) return static_cast<int>(i + 1);
    return 0;
}

const StoreSchema& StoreSchema::library() {
    static const StoreSchema schema = makeLibrary();
    return schema;
}

const StoreSchema& StoreSchema::readerNames() {
    static const StoreSchema schema = makeReaderNames();
    return schema;
}
