// The property-list reader over mutated lists and hostile documents: a crash, a sanitizer
// report, an exhausted stack or a broken contract is a fault; refusing the text is not.
#include "fuzz/PropertyListFuzz.h"

#include "model/base/PropertyList.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

int fuzz(const std::string& text) {
    return fuzzPropertyList(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

TEST(PropertyListFuzzTest, ReaderSurvivesMutatedLists) {
    const std::string seed = propertyListSeed();
    ASSERT_TRUE(PropertyList::parse(QByteArray::fromStdString(seed)).has_value());
    const std::string tokens[] = {"<", ">", "/", "<dict>", "</dict>", "<array>", "</array>", "<key>", "</key>",
                                  "&amp;", "&#0;", "&x;", "\"", "=", "\xFF", std::string(1, '\0'), "9e999", "-"};
    std::mt19937 random(20261213);
    for (int round = 0; round < 3000; ++round) {
        std::string input = seed;
        const int changes = 1 + static_cast<int>(random() % 6);
        for (int i = 0; i < changes; ++i) {
            const std::size_t at = random() % (input.size() + 1);
            const std::string& token = tokens[random() % std::size(tokens)];
            switch (random() % 3) {
            case 0: input.replace(at, token.size(), token); break;
            case 1: input.insert(at, token); break;
            default: input.erase(at, random() % 16); break;
            }
        }
        ASSERT_EQ(fuzz(input), 0);
    }
}

TEST(PropertyListFuzzTest, HostileDocumentsAreRefusedOrBounded) {
    const auto nested = [](int depth) {
        std::string text = "<plist>";
        for (int i = 0; i < depth; ++i) text += "<array>";
        for (int i = 0; i < depth; ++i) text += "</array>";
        return text + "</plist>";
    };
    // The deepest nesting the reader takes, one more, and far more than any stack would hold
    // if it were followed.
    EXPECT_TRUE(PropertyList::parse(QByteArray::fromStdString(nested(33))).has_value());
    EXPECT_FALSE(PropertyList::parse(QByteArray::fromStdString(nested(34))).has_value());
    EXPECT_FALSE(PropertyList::parse(QByteArray::fromStdString(nested(100000))).has_value());
    // Entities that expand ten-fold at each of nine levels.
    std::string laughs = "<?xml version=\"1.0\"?><!DOCTYPE plist [<!ENTITY a0 \"lol\">";
    for (int i = 1; i < 10; ++i) {
        laughs += "<!ENTITY a" + std::to_string(i) + " \"";
        for (int j = 0; j < 10; ++j) laughs += "&a" + std::to_string(i - 1) + ";";
        laughs += "\">";
    }
    laughs += "]><plist><string>&a9;</string></plist>";
    EXPECT_FALSE(PropertyList::parse(QByteArray::fromStdString(laughs)).has_value());
    for (const std::string& text : {nested(33), nested(100000), laughs}) EXPECT_EQ(fuzz(text), 0);
}

} // namespace
