/*
 * Parses the input as a property list and, when the reader accepts it, walks the resulting value
 * tree recursively, aborting on an unexpected type or excessive depth. A rejected list is a normal
 * outcome.
 */
#include "fuzz/PropertyListFuzz.h"

#include "model/base/PropertyList.h"

#include <QVariantList>
#include <QVariantMap>

#include <cstdlib>

namespace {

// The reader's own limit on nested dictionaries and arrays below the top value.
constexpr int kMaxDepth = 32;

// Walks a value the reader made: only its types, nested at most kMaxDepth + 1 deep.
void walk(const QVariant& value, int depth) {
    // The top value has depth 0, so a container at depth 32 may still hold items at 33; reaching
    // 34 aborts.
    if (depth > kMaxDepth + 1) std::abort();
    switch (value.typeId()) {
    case QMetaType::QVariantMap: {
        const QVariantMap map = value.toMap();
        for (auto it = map.cbegin(); it != map.cend(); ++it) walk(it.value(), depth + 1);
        break;
    }
    case QMetaType::QVariantList:
        for (const QVariant& item : value.toList()) walk(item, depth + 1);
        break;
    case QMetaType::QString:
    case QMetaType::LongLong:
    case QMetaType::Double:
    case QMetaType::Bool:
    case QMetaType::QByteArray:
        break;
    // An invalid QVariant lands here too, and so would a QDateTime made from the seed's date
    // element.
    default: std::abort();
    }
}

} // namespace

int fuzzPropertyList(const std::uint8_t* data, std::size_t size) {
    if (!data && size != 0) return 0;
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    if (const auto value = PropertyList::parse(bytes)) walk(*value, 0);
    return 0;
}

std::string propertyListSeed() {
    // The integer has spaces around it, and 2000000000000 does not fit 32 bits, so mutations start
    // near both cases.
    return R"(<?xml version="1.0" encoding="UTF-8"?>
<!-- reader retry counts -->
<plist version="1.0"><dict>
  <key>count</key><integer> -42 </integer>
  <key>ratio</key><real>2.5e12</real>
  <key>name</key><string>QTR &amp; co</string>
  <key>made</key><date>2026-12-13T10:00:00Z</date>
  <key>on</key><true/>
  <key>off</key><false/>
  <key>blob</key><data>AAEC</data>
  <key>sizes</key><array>
    <dict><key>maxByteSize</key><integer>2000000000000</integer><key>modelName</key><string>A</string></dict>
    <array><array><integer>1</integer></array></array>
  </array>
</dict></plist>
)";
}
