// The text encodings of a storage record: serial list, SMART blocks, hex.
#include "store/StorageInformation.h"

#include "support/StoreTestSupport.h"

namespace {

using storetest::TempStore;

class StorageEncoding : public TempStore {
protected:
    // The record is not saved, as these tests work on the texts it holds in memory. An argument
    // left out is stored as NULL, which the methods treat differently from an empty text.
    std::shared_ptr<StorageInformation> record(std::optional<std::string> serials,
                                               std::optional<std::string> smart = std::nullopt) {
        auto r = manager("StorageInformation").newRecord<StorageInformation>();
        r->setText("serialNumber", serials);
        r->setText("smartRawValues", smart);
        return r;
    }
};

TEST_F(StorageEncoding, SerialListAddsSplitsAndTestsWholeElements) {
    auto r = record(std::nullopt);
    // A NULL column gives no list at all. The first serial added to it is stored alone, without a
    // bar before it.
    EXPECT_FALSE(r->serials());
    r->addSerial("S1");
    EXPECT_EQ(r->text("serialNumber"), "S1");
    r->addSerial("S2");
    r->addSerial("S1");  // already present: unchanged
    EXPECT_EQ(r->text("serialNumber"), "S1|S2");
    EXPECT_EQ(r->serials(), (std::vector<std::string>{"S1", "S2"}));

    struct Case { std::vector<std::string> asked; bool expected; };
    // One asked serial has to equal a whole element. S is just the beginning of one, S1|S2 is two
    // joined, and an empty request matches nothing.
    for (const Case& c : {Case{{"S"}, false}, Case{{"S2"}, true}, Case{{"X", "S1"}, true},
                          Case{{}, false}, Case{{"S1|S2"}, false}})
        EXPECT_EQ(r->hasSerial(c.asked), c.expected) << ::testing::PrintToString(c.asked);
    EXPECT_FALSE(record(std::nullopt)->hasSerial({"S1"}));
}

TEST_F(StorageEncoding, HexTextReadsPairsOfEitherCase) {
    struct Case { std::string text; std::optional<StoreBytes> bytes; };
    // Two digits make one byte and a single digit left at the end is dropped, so "abc" gives ab
    // and "0" gives no bytes. One wrong digit within a pair makes the whole text invalid, so "0g"
    // gives no value at all.
    for (const Case& c : {Case{"", StoreBytes{}}, Case{"0", StoreBytes{}}, Case{"abc", StoreBytes{0xab}},
                          Case{"0A", StoreBytes{0x0a}}, Case{"00ff7F", StoreBytes{0x00, 0xff, 0x7f}},
                          Case{"zz", std::nullopt}, Case{"0g", std::nullopt}})
        EXPECT_EQ(StorageInformation::dataFromString(c.text), c.bytes) << c.text;
    EXPECT_EQ(StorageInformation::stringFromData({0x00, 0x0a, 0xbf, 0xff}), "000abfff");
    EXPECT_EQ(StorageInformation::stringFromData({}), "");
}

TEST_F(StorageEncoding, SmartBlockRoundTripsInAnyPairOrder) {
    const SmartRawValues values{{{0xbf}, {0, 0, 0, 0, 0, 3}}, {{0xc0}, {0, 0, 0, 0, 0, 0}}};
    const std::string block = StorageInformation::encodeSmartRawValues(values);
    // A pair is key=value in lower-case hex, two digits for each byte. Either order is accepted,
    // because the encoder promises none.
    EXPECT_TRUE(block == "bf=000000000003,c0=000000000000" || block == "c0=000000000000,bf=000000000003");
    EXPECT_EQ(StorageInformation::decodeSmartRawValues("c0=000000000000,bf=000000000003"), values);
    EXPECT_EQ(StorageInformation::decodeSmartRawValues(block), values);
    EXPECT_EQ(StorageInformation::encodeSmartRawValues({{{0x05}, {0, 0, 0, 0, 0, 0x0a}}}), "05=00000000000a");
    EXPECT_EQ(StorageInformation::encodeSmartRawValues({}), "");
    EXPECT_TRUE(StorageInformation::decodeSmartRawValues("").empty());
    // A later equal key replaces an earlier one; empty pieces are skipped.
    EXPECT_EQ(StorageInformation::decodeSmartRawValues("05=01,,05=02"), (SmartRawValues{{{0x05}, {0x02}}}));
}

TEST_F(StorageEncoding, MalformedSmartPairsAreSkipped) {
    const SmartRawValues good{{{0x05}, {0x0a}}};
    // The bad pairs have no equals sign, a key or a value that is not hex, or a second equals
    // sign. The last text puts the bad pair first to show that decoding goes on after it.
    for (const char* text : {"05=0a,c2", "05=0a,zz=01", "05=0a,c2=0q", "05=0a,c2=01=02", "c2,05=0a"})
        EXPECT_EQ(StorageInformation::decodeSmartRawValues(text), good) << text;
}

TEST_F(StorageEncoding, SmartListPadsAndStopsAtTheEnd) {
    const SmartRawValues s2{{{0xbf}, {0, 0, 0, 0, 0, 3}}};
    auto r = record("S1|S2");
    // Blocks are matched to serials by position and joined by a bar. S2 is the second serial, so
    // its block needs a place for S1 in front of it.
    r->setEncodedSmartRawValues(s2, "S2");
    EXPECT_EQ(r->text("smartRawValues"), "|bf=000000000003");  // an empty block for S1
    EXPECT_EQ(r->decodeSmartRawValuesAtSerial("S2"), s2);
    // An empty block decodes to an empty map, while a serial that is not in the list gives no
    // value.
    EXPECT_EQ(r->decodeSmartRawValuesAtSerial("S1"), SmartRawValues());
    EXPECT_FALSE(r->decodeSmartRawValuesAtSerial("S3"));

    r->setEncodedSmartRawValues(s2, "S3");  // not a member: nothing changes
    EXPECT_EQ(r->text("smartRawValues"), "|bf=000000000003");

    auto one = record("S1|S2", "05=00000000000a");
    EXPECT_FALSE(one->decodeSmartRawValuesAtSerial("S2"));  // past the last block
    // An empty map clears the only block and adds no bar for S2.
    one->setEncodedSmartRawValues({}, "S1");
    EXPECT_EQ(one->text("smartRawValues"), "");

    auto disk = record(std::nullopt);
    // The serials A and B become the list, and their two maps become two blocks in the same order,
    // so each block stands at the position of its serial.
    StorageDiskData data{"QTR-1", "Series", "RAID1", "A", std::string("B"), "Good", s2, {{{0x05}, {0x01}}}};
    disk->setDiskData(data);
    disk->setEncodedSmartRawValues(data);
    EXPECT_EQ(disk->text("serialNumber"), "A|B");
    EXPECT_EQ(disk->text("smartRawValues"), "bf=000000000003|05=01");
    EXPECT_EQ(disk->text("newRewritingLife"), "Good");
    // The data holds no date, so the calls above must have filled this in themselves.
    EXPECT_TRUE(disk->date("latestMediaInfo"));
}

} // namespace
