/*
 * Turns a property list into a tree of QVariants by recursive descent over one forward-only XML
 * reader. read and parse differ only in where the bytes come from; both pass the reader to
 * readDocument, which asks readValue for the single top value, and readValue and readContainer
 * call each other for nested ones. The reader's position is the state they share: after a success
 * it stands on the end element of what was consumed. A nullopt from a nested value ends the whole
 * read, so no partial tree is returned.
 */
#include "model/base/PropertyList.h"

#include <QByteArray>
#include <QFile>
#include <QVariantList>
#include <QVariantMap>
#include <QXmlStreamReader>

namespace PropertyList {

namespace {

// Deeper nesting than any resource has is refused rather than followed.
constexpr int kMaxDepth = 32;

std::optional<QVariant> readValue(QXmlStreamReader& xml, int depth);

// Reads the elements of a <dict> or <array> up to its end element.
std::optional<QVariant> readContainer(QXmlStreamReader& xml, bool isDict, int depth) {
    QVariantMap map;
    QVariantList list;
    QString key;
    bool haveKey = false;
    // False comes both at the container's end element and on malformed XML; the hasError test
    // after the loop tells them apart.
    while (xml.readNextStartElement()) {
        if (isDict && xml.name() == QLatin1String("key")) {
            // Keys and values must alternate: two keys in a row, a value without a key, and a last
            // key without a value all refuse the document.
            if (haveKey) return std::nullopt;
            key = xml.readElementText();
            haveKey = true;
            continue;
        }
        if (isDict && !haveKey) return std::nullopt;
        auto value = readValue(xml, depth + 1);
        if (!value) return std::nullopt;
        if (isDict) {
            // A repeated key replaces the earlier value.
            map.insert(key, *value);
            haveKey = false;
        } else {
            list.push_back(*value);
        }
    }
    if (xml.hasError() || haveKey) return std::nullopt;
    return isDict ? QVariant(map) : QVariant(list);
}

// The value whose start element the reader stands on; the reader ends on its end element.
std::optional<QVariant> readValue(QXmlStreamReader& xml, int depth) {
    // The top value has depth 0, so a value at depth 32 is still read and one at 33 refuses the
    // document.
    if (depth > kMaxDepth) return std::nullopt;
    const auto name = xml.name();
    if (name == QLatin1String("dict")) return readContainer(xml, true, depth);
    if (name == QLatin1String("array")) return readContainer(xml, false, depth);
    if (name == QLatin1String("true") || name == QLatin1String("false")) {
        const bool value = name == QLatin1String("true");
        xml.skipCurrentElement();
        return QVariant(value);
    }
    // The kind is settled before readElementText moves the reader off the element that name was
    // taken from.
    const bool isString = name == QLatin1String("string") || name == QLatin1String("date");
    const bool isInteger = name == QLatin1String("integer");
    const bool isReal = name == QLatin1String("real");
    const bool isData = name == QLatin1String("data");
    if (!isString && !isInteger && !isReal && !isData) return std::nullopt;
    const QString text = xml.readElementText();
    // A child element inside a text value is an error to readElementText and is caught here.
    if (xml.hasError()) return std::nullopt;
    if (isString) return QVariant(text);
    // fromBase64 skips characters outside its alphabet by default, so line breaks and indentation
    // in the data do no harm.
    if (isData) return QVariant(QByteArray::fromBase64(text.toLatin1()));
    bool ok = false;
    // An empty, non-decimal or out-of-range number leaves ok false, which refuses the document
    // instead of yielding 0.
    const QVariant number = isInteger ? QVariant(text.trimmed().toLongLong(&ok)) : QVariant(text.trimmed().toDouble(&ok));
    if (!ok) return std::nullopt;
    return number;
}

// The whole document: <plist> around one value.
std::optional<QVariant> readDocument(QXmlStreamReader& xml) {
    if (!xml.readNextStartElement() || xml.name() != QLatin1String("plist")) return std::nullopt;
    if (!xml.readNextStartElement()) return std::nullopt;
    auto value = readValue(xml, 0);
    if (!value) return std::nullopt;
    // Nothing but the end of <plist> may follow the top value.
    if (xml.readNextStartElement() || xml.hasError()) return std::nullopt;
    return value;
}

} // namespace

std::optional<QVariant> read(const QString& path) {
    if (path.isEmpty()) return std::nullopt;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    QXmlStreamReader xml(&file);
    return readDocument(xml);
}

std::optional<QVariant> parse(const QByteArray& bytes) {
    QXmlStreamReader xml(bytes);
    return readDocument(xml);
}

} // namespace PropertyList
