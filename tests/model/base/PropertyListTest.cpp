// The resource property-list reader: every value type, nesting, and files it must refuse.
#include "model/base/PropertyList.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QFile>
#include <QTemporaryDir>
#include <QVariantList>
#include <QVariantMap>

#include <optional>
#include <string>

namespace {

// Stores body behind an XML declaration in a temporary file and reads it back by path, so body
// must start at the root element. The directory and file are removed on return.
std::optional<QVariant> readText(const std::string& body) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("list.plist"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return std::nullopt;
    file.write(QByteArray::fromStdString("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + body));
    // Closing flushes the buffered text; the reader opens the path separately and could otherwise
    // find the file short or empty.
    file.close();
    return PropertyList::read(path);
}

TEST(PropertyListTest, ReadsEveryValueTypeInOrder) {
    const auto list = readText(R"(<plist version="1.0"><dict>
        <key>count</key><integer> -42 </integer>
        <key>ratio</key><real>2.5e12</real>
        <key>name</key><string>QTR &amp; co</string>
        <key>on</key><true/>
        <key>off</key><false/>
        <key>blob</key><data>AAEC</data>
        <key>sizes</key><array>
          <dict><key>maxByteSize</key><integer>2000000000000</integer><key>modelName</key><string>A</string></dict>
          <dict><key>maxByteSize</key><integer>1000</integer><key>modelName</key><string>B</string></dict>
          <array/>
        </array>
      </dict></plist>)");
    ASSERT_TRUE(list.has_value());
    const QVariantMap top = list->toMap();
    EXPECT_EQ(top.value(QStringLiteral("count")).toLongLong(), -42);
    // toLongLong would also convert a number held as text, so the stored type is checked on its
    // own. The blanks around -42 in the list are accepted.
    EXPECT_EQ(top.value(QStringLiteral("count")).typeId(), QMetaType::LongLong);
    EXPECT_DOUBLE_EQ(top.value(QStringLiteral("ratio")).toDouble(), 2.5e12);
    EXPECT_EQ(top.value(QStringLiteral("name")).toString(), QStringLiteral("QTR & co"));
    EXPECT_EQ(top.value(QStringLiteral("on")), QVariant(true));
    EXPECT_EQ(top.value(QStringLiteral("off")), QVariant(false));
    // The base64 text AAEC holds the sextets 0, 0, 4, 2, which regroup into the bytes 0, 1, 2. The
    // length is passed because the first byte is zero and would otherwise end the literal at once.
    EXPECT_EQ(top.value(QStringLiteral("blob")).toByteArray(), QByteArray("\x00\x01\x02", 3));
    const QVariantList sizes = top.value(QStringLiteral("sizes")).toList();
    // Stops the test here on a wrong size, since the lines below index the list. Array items keep
    // their document order.
    ASSERT_EQ(sizes.size(), 3);
    EXPECT_EQ(sizes[0].toMap().value(QStringLiteral("modelName")).toString(), QStringLiteral("A"));
    EXPECT_EQ(sizes[1].toMap().value(QStringLiteral("maxByteSize")).toLongLong(), 1000);
    EXPECT_TRUE(sizes[2].toList().isEmpty());
}

TEST(PropertyListTest, RefusesWhatIsNoPropertyList) {
    // Forty nested arrays exceed the reader's limit: PropertyListFuzzTest shows 33 accepted and 34
    // refused.
    std::string deep;
    for (int i = 0; i < 40; ++i) deep += "<array>";
    for (int i = 0; i < 40; ++i) deep += "</array>";
    const struct {
        const char* name;
        std::string body;
    } cases[] = {
        {"another root", "<dict><key>a</key><integer>1</integer></dict>"},
        {"empty plist", "<plist version=\"1.0\"></plist>"},
        {"key without value", "<plist><dict><key>a</key></dict></plist>"},
        {"two keys in a row", "<plist><dict><key>a</key><key>b</key><integer>1</integer></dict></plist>"},
        {"value without key", "<plist><dict><integer>1</integer></dict></plist>"},
        {"unknown element", "<plist><dict><key>a</key><number>1</number></dict></plist>"},
        {"not a number", "<plist><dict><key>a</key><integer>12x</integer></dict></plist>"},
        {"second top value", "<plist><dict/><dict/></plist>"},
        {"cut short", "<plist><dict><key>a</key><integer>1</integer>"},
        {"nested too deep", "<plist>" + deep + "</plist>"},
    };
    // Refusal is all or nothing: "second top value" and "cut short" both begin with readable
    // content, yet no partial value comes back.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(readText(c.body).has_value());
    }
    // These go straight to the reader, because readText always creates a file. A missing file and
    // a null path both give an empty result.
    EXPECT_FALSE(PropertyList::read(QStringLiteral("/nonexistent/list.plist")).has_value());
    EXPECT_FALSE(PropertyList::read(QString()).has_value());
}

} // namespace
