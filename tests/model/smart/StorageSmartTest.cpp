// A storage disk's SMART decoding and health evaluation: hand-computed tables of the rules and
// their edges, the commands a bridge is sent, and the pass-through reading over a recording
// command channel.
#include "model/smart/StorageSmart.h"

#include "model/support/ModelTestSupport.h"
#include "model/support/SmartSectorSupport.h"

#include <gtest/gtest.h>

#include <deque>

namespace {

using namespace StorageSmart;
using smarttest::Attr;
using smarttest::Thr;

// Limits: "QTR-X1" is the longest prefix of the model "QTR-X100"; "QTR-X" would judge id 5
// much more strictly; "Others" has no limits at all.
ThresholdTable limitsTable(bool withOthers = true) {
    // A limit is id, bad, warning. The first list judges normalised values, where low is bad, and
    // the second raw values, where high is bad. Raw 0xC5 with {10, 5} warns from 5 and is bad from
    // 11. The 0xC6 and 0x1C7 entries are there for the edge cases of a negative limit and an id
    // wider than a byte.
    ThresholdTable t;
    t[QStringLiteral("QTR-X")] = ThresholdLists{{{0x05, 99, 99}}, {}};
    t[QStringLiteral("QTR-X1")] = ThresholdLists{{{0x05, 10, 50}, {0x09, 10, 50}},
                                                  {{0xC5, 10, 5}, {0xC6, -1, 0}, {0x1C7, 10, 5}}};
    // Judges models that match no prefix. Without it such a model has no limits and its evaluation
    // gives -1.
    if (withOthers) t[QStringLiteral("Others")] = ThresholdLists{{{0x05, 30, 40}}, {}};
    return t;
}

// The expected result is -1 for no data, 0 for bad, 5 for a warning and 100 for good, except where
// attribute 231 supplies the number itself. The defaults at the end let most rows leave out the
// flag and the model.
struct EvalCase {
    const char* name;
    std::vector<Attr> attrs;
    std::vector<Thr> thrs;
    std::int64_t expected;
    bool thunderbolt = false;
    const char* model = "QTR-X100";
};

// The normalised score is (worst - threshold) * 100 / (100 - threshold), judged bad below the
// first limit and a warning below the second. With worst 49 and no threshold entry it is 49, just
// under 50, so 5. A threshold of 100 would divide by zero, so -1.0 stands in and counts as bad.
TEST(StorageSmartTest, EvaluationTable) {
    // Several rows are built so that a likely mistake changes the result. Raw 0x010000000000 would
    // look good if cut to 32 bits. Limit 0x1C7 cut to a byte would match 0xC7 and, with raw 11
    // above 10, give 0 instead of -1. Worst 90 is good under "QTR-X1" (10, 50) but bad under
    // "QTR-X" (99, 99), which shows which prefix was taken.
    const EvalCase cases[] = {
        {"no attributes", {}, {}, -1},
        {"no attribute has limits", {{1, 100}, {194, 30}}, {{1, 6}}, -1},
        {"normalised 100 is good", {{5, 100}}, {{5, 10}}, 100},
        // (10 - 0) * 100 / 100 = 10: not below bad 10, below warning 50.
        {"normalised equal to bad is a warning", {{5, 10}}, {{5, 0}}, 5},
        {"normalised below bad", {{5, 9}}, {{5, 0}}, 0},
        // (55 - 10) * 100 / 90 = 50: neither bad nor warning.
        {"normalised equal to warning is good", {{5, 55}}, {{5, 10}}, 100},
        {"the worst value is judged, not the current one", {{5, 9, 0, 100}}, {{5, 0}}, 0},
        {"no threshold entry counts as 0", {{5, 49}}, {{9, 90}}, 5},
        {"threshold 100 gives -1.0", {{5, 253}}, {{5, 100}}, 0},
        // The formula would give (200 - 140) * 100 / -40 = -150: bad. Above 100: good.
        {"threshold above 100, worst above it", {{5, 200}}, {{5, 140}}, 100},
        {"threshold above 100, worst equal", {{5, 140}}, {{5, 140}}, 0},
        {"threshold above 100, worst below", {{5, 120}}, {{5, 140}}, 0},
        {"threshold 101, worst 102", {{5, 102}}, {{5, 101}}, 100},
        {"raw below warning", {{0xC5, 100, 4}}, {}, 100},
        {"raw equal to warning", {{0xC5, 100, 5}}, {}, 5},
        {"raw equal to bad is not bad", {{0xC5, 100, 10}}, {}, 5},
        {"raw above bad", {{0xC5, 100, 11}}, {}, 0},
        {"all 48 raw bits count", {{0xC5, 100, 0x010000000000ull}}, {}, 0},
        {"a negative raw limit is 0", {{0xC6, 100, 1}}, {}, 0},
        {"a limit id beyond 8 bits matches no attribute", {{0xC7, 100, 11}}, {}, -1},
        {"a warning stays after a good attribute", {{5, 40}, {9, 100}}, {{5, 0}, {9, 0}}, 5},
        {"a good attribute does not clear a warning", {{9, 100}, {5, 40}}, {{5, 0}, {9, 0}}, 5},
        {"bad ends the walk", {{5, 0}, {0xE7, 0, 0x64}}, {}, 0, true},
        {"the table ends at id 0", {{5, 100}, {0, 0}, {5, 0}}, {}, 100},
        {"thunderbolt: 231 after a warning gives its raw low 32 bits",
         {{5, 40}, {0xE7, 0, 0xBC9A78563412ull}}, {}, 0x78563412, true},
        {"without the flag 231 is an ordinary attribute", {{5, 40}, {0xE7, 0, 0x64}}, {}, 5},
        {"thunderbolt: 231 first", {{0xE7, 0, 0x64}, {5, 0}}, {}, 100, true},
        {"longest prefix wins over a shorter one", {{5, 90}}, {}, 100},
        {"shorter prefix for its own models", {{5, 90}}, {}, 0, false, "QTR-X200"},
        {"others for an unknown model", {{5, 35}}, {}, 5, false, "Maker Z"},
    };
    const ThresholdTable table = limitsTable();
    // Order matters inside a row's attribute list: an earlier bad attribute hides a later 231,
    // while a 231 met first under the flag returns at once and hides a later bad one.
    for (const EvalCase& c : cases) {
        const Sector data = smarttest::dataSector(c.attrs);
        const Sector thr = smarttest::thresholdSector(c.thrs);
        EXPECT_EQ(HDDSMARTValueCheck(smartTable(data), smartTable(thr), c.thunderbolt, QString::fromLatin1(c.model),
                                     &table),
                  c.expected)
            << c.name;
    }
}

TEST(StorageSmartTest, WithoutLimitsTheValueIsNoData) {
    // Worst 0 would be bad under any of the limits for id 5, so a result of -1 can only mean that
    // nothing was judged.
    const Sector data = smarttest::dataSector({{5, 0}});
    const Sector thr = smarttest::thresholdSector({{5, 0}});
    const ThresholdTable noOthers = limitsTable(false);
    // An unknown model without "Others" and a null table both end in -1, so callers may pass
    // nullptr when no table could be loaded.
    EXPECT_EQ(HDDSMARTValueCheck(smartTable(data), smartTable(thr), false, QStringLiteral("Maker Z"), &noOthers), -1);
    EXPECT_EQ(HDDSMARTValueCheck(smartTable(data), smartTable(thr), false, QStringLiteral("QTR-X100"), nullptr), -1);
    // A table shorter than one entry has no attributes.
    EXPECT_EQ(HDDSMARTValueCheck(smartTable(data).first(11), smartTable(thr), false, QStringLiteral("QTR-X100"),
                                 &noOthers),
              -1);
}

TEST(StorageSmartTest, DecodesTablesUpToTheEndingIdAndWithinTheBytes) {
    // An entry takes 12 bytes, and the two attributes differ in each field, so a mixed-up offset
    // or a swap of current and worst shows up in the comparisons below.
    const Sector data = smarttest::dataSector({{1, 99, 0x060504030201ull, 100, 0x000F}, {9, 97, 0x10, 98, 0x0032}});
    const auto attrs = decodeSmartAttributes(smartTable(data));
    ASSERT_EQ(attrs.size(), 2u);
    EXPECT_EQ(attrs[0], (SmartAttribute{1, 0x000F, 100, 99, {1, 2, 3, 4, 5, 6}}));
    // The raw bytes are little-endian: the stored 1, 2, 3, 4, 5, 6 read as 0x060504030201.
    EXPECT_EQ(attrs[0].rawValue(), 0x060504030201ull);
    // The table cut to 23 bytes after this holds one whole entry and 11 bytes of the second, one
    // too few.
    EXPECT_EQ(attrs[1], (SmartAttribute{9, 0x0032, 98, 97, {0x10, 0, 0, 0, 0, 0}}));
    // An entry cut short by the end of the bytes is not read.
    EXPECT_EQ(decodeSmartAttributes(smartTable(data).first(23)).size(), 1u);
    // The table begins at byte 2 of the sector, so a one-byte sector must give an empty table and
    // not a range that starts past its end.
    EXPECT_TRUE(decodeSmartAttributes(smartTable(std::span<const std::uint8_t>(data).first(1))).empty());

    // Thirty entries at most, even with no ending id.
    Sector full{};
    for (std::size_t i = 0; i < 30; ++i) full[2 + 12 * i] = static_cast<std::uint8_t>(i + 1);
    // A nonzero id here would be read as a thirty-first attribute if the decoder relied on an
    // ending id alone.
    full[2 + 12 * 30] = 77;  // byte 362 lies past the table
    EXPECT_EQ(decodeSmartAttributes(smartTable(full)).size(), 30u);

    // The entry with id 0 ends the threshold table as well, so id 5 behind it must not appear.
    const Sector thr = smarttest::thresholdSector({{1, 6}, {9, 0}, {0, 0}, {5, 36}});
    EXPECT_EQ(decodeSmartThresholds(smartTable(thr)), (std::vector<SmartThreshold>{{1, 6}, {9, 0}}));
}

TEST(StorageSmartTest, DecodesIdentifyTexts) {
    // The leading spaces of the serial number must be trimmed, and the firmware text is longer
    // than the four characters that are kept.
    const Sector id = smarttest::identifySector("  WD-123456", "81.00A81", "QTR-X100 Model");
    const auto texts = decodeIdentify(id);
    ASSERT_TRUE(texts);
    EXPECT_EQ(texts->serialNumber, QStringLiteral("WD-123456"));
    EXPECT_EQ(texts->firmwareName, QStringLiteral("81.0"));
    EXPECT_EQ(texts->modelName, QStringLiteral("QTR-X100 Model"));
    // One byte less than a full sector is refused outright, even though the three texts lie well
    // before its end.
    EXPECT_FALSE(decodeIdentify(std::span<const std::uint8_t>(id).first(511)));
    // A field reaching past the bytes ends with the last whole word.
    EXPECT_EQ(ataString(std::span<const std::uint8_t>(id).first(57), 54, 40), QStringLiteral("QT"));
}

TEST(StorageSmartTest, CommandsOfEachTransport) {
    // The two transports treat the identify request differently. The 12-byte pass-through leaves
    // the bytes zero where its SMART commands carry 0xD0, 0x4F and 0xC2, while the bridge form
    // keeps them and differs from its SMART data command only in the last byte. For both, data and
    // thresholds differ in a single byte, 0xD0 against 0xD1.
    const struct {
        SmartTransport transport;
        AtaRequest request;
        Cdb expected;
    } rows[] = {
        {SmartTransport::AtaPassThrough12, AtaRequest::IdentifyDevice,
         {0xA1, 0x08, 0x0E, 0x00, 0x01, 0x00, 0x00, 0x00, 0xA0, 0xEC, 0x00, 0x00}},
        {SmartTransport::AtaPassThrough12, AtaRequest::SmartReadData,
         {0xA1, 0x08, 0x0E, 0xD0, 0x01, 0x01, 0x4F, 0xC2, 0x00, 0xB0, 0x00, 0x00}},
        {SmartTransport::AtaPassThrough12, AtaRequest::SmartReadThresholds,
         {0xA1, 0x08, 0x0E, 0xD1, 0x01, 0x01, 0x4F, 0xC2, 0x00, 0xB0, 0x00, 0x00}},
        {SmartTransport::BridgeVendor, AtaRequest::IdentifyDevice,
         {0xDF, 0x10, 0x00, 0x02, 0x00, 0xD0, 0x01, 0x01, 0x4F, 0xC2, 0x00, 0xEC}},
        {SmartTransport::BridgeVendor, AtaRequest::SmartReadData,
         {0xDF, 0x10, 0x00, 0x02, 0x00, 0xD0, 0x01, 0x01, 0x4F, 0xC2, 0x00, 0xB0}},
        {SmartTransport::BridgeVendor, AtaRequest::SmartReadThresholds,
         {0xDF, 0x10, 0x00, 0x02, 0x00, 0xD1, 0x01, 0x01, 0x4F, 0xC2, 0x00, 0xB0}},
    };
    for (const auto& row : rows) EXPECT_EQ(commandFor(row.transport, row.request), row.expected);
}

TEST(StorageSmartTest, WarningKeysRawValuesAndSolidStateProducts) {
    EXPECT_EQ(getSmartWarningMessageKey(191), QStringLiteral("ST1-44"));
    EXPECT_EQ(getSmartWarningMessageKey(192), QStringLiteral("ST1-43"));
    // An id without a message gives a null string, which is stricter than an empty one; this is
    // the form to keep for callers that test isNull().
    EXPECT_TRUE(getSmartWarningMessageKey(190).isNull());
    EXPECT_TRUE(getSmartWarningMessageKey(0).isNull());

    // Starts with an entry that must vanish: the dictionary is rebuilt and not merged. Id 5 is
    // also present in the new data, but it has no warning message, so it is not stored again.
    SmartRawValueDictionary raw{{QByteArray(1, char(5)), QByteArray("stale!")}};
    // The second 191 lies behind the ending id 0, so its raw value 9 must not replace the first
    // one.
    const Sector data = smarttest::dataSector({{191, 1, 0x0605040302A1ull}, {5, 1}, {192, 1, 7}, {0, 0}, {191, 1, 9}});
    setSMARTRawValues(smartTable(data), raw);
    // The explicit length of 6 is needed because the bytes contain zeros; without it QByteArray
    // would stop at the first of them and hold one byte for 192.
    EXPECT_EQ(raw, (SmartRawValueDictionary{{QByteArray(1, char(191)), QByteArray("\xA1\x02\x03\x04\x05\x06", 6)},
                                            {QByteArray(1, char(192)), QByteArray("\x07\0\0\0\0\0", 6)}}));

    // The product name has to start with the solid-state prefix; having it further inside, as in
    // the last of these names, is not enough.
    EXPECT_TRUE(IsSSD(QStringLiteral("QTR-S500")));
    EXPECT_FALSE(IsSSD(QStringLiteral("QTR-RA")));
    EXPECT_FALSE(IsSSD(QStringLiteral("XQTR-S")));
}

// A member without data is stored as 0, whether it comes first or later. If it left the result at
// -1, the next member would be taken for the first one, and {-1, 100} would fold to a healthy 100.
TEST(StorageSmartTest, MembersFoldToTheLowestAndNoDataCountsAsBad) {
    const struct {
        std::vector<std::int64_t> members;
        std::int64_t expected;
    } rows[] = {{{}, -1}, {{100}, 100}, {{5, 100}, 5}, {{100, 5}, 5}, {{-1, 100}, 0}, {{100, -1}, 0}, {{0, 100}, 0}};
    for (const auto& row : rows) {
        // Starts from -1, which stands for "no member seen yet" and is what an empty list keeps.
        std::int64_t result = -1;
        for (const std::int64_t v : row.members) result = foldMemberSmartValue(result, v);
        EXPECT_EQ(result, row.expected);
    }
}

// Records every call; answers with queued codes and sectors (success and zeros when none).
class RecordingChannel final : public SmartCommandChannel {
public:
    std::uint32_t open() override {
        // Logged before the code is returned, so a refused open still shows in the order of calls.
        log.push_back("open");
        return openCode;
    }
    std::uint32_t sendCommand(const Cdb& cdb, Sector& sector) override {
        sent.push_back(cdb);
        log.push_back("send");
        // The reply is handed over even when this call is about to fail, so a test can check that
        // data from a failed read is not used. With no reply queued the sector is left as the
        // caller passed it.
        if (!replies.empty()) {
            sector = replies.front();
            replies.pop_front();
        }
        // Codes are used up one per call, apart from the replies. {0, code} lets the data read
        // succeed and fails the threshold read.
        if (failures.empty()) return 0;
        const std::uint32_t code = failures.front();
        failures.pop_front();
        return code;
    }
    void close() override { log.push_back("close"); }

    std::uint32_t openCode = 0;
    std::deque<Sector> replies;
    std::deque<std::uint32_t> failures;
    std::vector<Cdb> sent;
    std::vector<std::string> log;
};

// Checks the whole conversation with the disk: which commands go out, that a successful open is
// paired with one close even when a read fails, and that a failed open is followed by neither a
// send nor a close. A failure gives -1 and exactly one log line.
TEST(StorageSmartTest, PassThroughReading) {
    const ThresholdTable table = limitsTable();
    // Taken from commandFor, whose bytes have their own test, so these rows are about which
    // command is sent and when.
    const Cdb usbData = commandFor(SmartTransport::AtaPassThrough12, AtaRequest::SmartReadData);
    const Cdb usbThr = commandFor(SmartTransport::AtaPassThrough12, AtaRequest::SmartReadThresholds);
    const Cdb dfData = commandFor(SmartTransport::BridgeVendor, AtaRequest::SmartReadData);
    const Cdb dfThr = commandFor(SmartTransport::BridgeVendor, AtaRequest::SmartReadThresholds);
    // The direct value is the raw 0x64 of attribute 231, so 100 is expected. The attribute is
    // placed second so that the reading has to search for it.
    const Sector withDirect = smarttest::dataSector({{9, 100}, {0xE7, 0, 0x64}});
    // Attribute 5 with worst 0 would be judged bad. When the threshold read fails the result must
    // still be -1, not the 0 that the data alone would give.
    const Sector badWithRaw = smarttest::dataSector({{191, 0, 3}, {5, 0}, {192, 0, 4}});
    const Sector zeros{};

    // Disks with a direct attribute send one command and never ask for thresholds. A solid-state
    // product without one gives 0, and an empty model text gives -1, both without opening the
    // channel, which is why their call logs are empty.
    const struct {
        const char* name;
        SmartDiskFacts disk;
        std::vector<Sector> replies;
        std::vector<std::uint32_t> failures;
        std::uint32_t openCode;
        std::int64_t expected;
        std::vector<Cdb> sent;
        std::vector<std::string> log;
        QString logLine;
    } rows[] = {
        {"direct attribute", {"Phison S11", "QTR-S1", SmartTransport::AtaPassThrough12}, {withDirect}, {}, 0, 100,
         {usbData}, {"open", "send", "close"}, {}},
        {"direct attribute through a bridge", {"TAVO 1", "QTR-S1", SmartTransport::BridgeVendor}, {withDirect}, {}, 0,
         100, {dfData}, {"open", "send", "close"}, {}},
        {"direct attribute absent", {"Phison S11", "QTR-S1", SmartTransport::AtaPassThrough12},
         {smarttest::dataSector({{9, 100}})}, {}, 0, -1, {usbData}, {"open", "send", "close"}, {}},
        {"direct attribute, empty table", {"Phison S11", "QTR-S1", SmartTransport::AtaPassThrough12}, {zeros}, {}, 0,
         -1, {usbData}, {"open", "send", "close"}, {}},
        {"solid-state model without a direct attribute", {"QTR-X100", "QTR-S2", SmartTransport::AtaPassThrough12}, {},
         {}, 0, 0, {}, {}, {}},
        {"no model text", {"", "QTR-H1", SmartTransport::AtaPassThrough12}, {}, {}, 0, -1, {}, {}, {}},
        {"full evaluation", {"QTR-X100", "QTR-H1", SmartTransport::AtaPassThrough12},
         {smarttest::dataSector({{5, 40}}), smarttest::thresholdSector({{5, 0}})}, {}, 0, 5, {usbData, usbThr},
         {"open", "send", "send", "close"}, {}},
        {"full evaluation through a bridge", {"QTR-X100", "QTR-H1", SmartTransport::BridgeVendor},
         {smarttest::dataSector({{5, 100}}), smarttest::thresholdSector({{5, 0}})}, {}, 0, 100, {dfData, dfThr},
         {"open", "send", "send", "close"}, {}},
        {"open fails", {"QTR-X100", "QTR-H1", SmartTransport::AtaPassThrough12}, {}, {}, 0xE00002C0, -1, {},
         {"open"}, "IOServiceOpen() error = 0xe00002c0\n"},
        {"data read fails", {"QTR-X100", "QTR-H1", SmartTransport::AtaPassThrough12}, {}, {0xE00002BC}, 0, -1,
         {usbData}, {"open", "send", "close"}, "IOConnectCallStructMethod(READ SMART Command) error = 0xe00002bc\n"},
        {"threshold read fails", {"QTR-X100", "QTR-H1", SmartTransport::AtaPassThrough12}, {badWithRaw},
         {0, 0xE00002D8}, 0, -1, {usbData, usbThr}, {"open", "send", "send", "close"},
         "IOConnectCallStructMethod(READ SMART Command) error = 0xe00002d8\n"},
    };
    for (const auto& row : rows) {
        // A new channel for each row, so that neither the recorded calls nor any unused replies
        // carry over.
        RecordingChannel channel;
        channel.openCode = row.openCode;
        channel.replies.assign(row.replies.begin(), row.replies.end());
        channel.failures.assign(row.failures.begin(), row.failures.end());
        SmartRawValueDictionary raw;
        // Has to exist before the reading starts, and lives for one row only, so each row sees
        // just its own lines.
        modeltest::LogCapture log;
        EXPECT_EQ(UsbSMARTValue(row.disk, channel, &table, raw), row.expected) << row.name;
        EXPECT_EQ(channel.sent, row.sent) << row.name;
        EXPECT_EQ(channel.log, row.log) << row.name;
        // An empty logLine means that nothing at all may be logged, not that one empty line is
        // expected.
        EXPECT_EQ(log.lines, row.logLine.isEmpty() ? QStringList{} : QStringList{row.logLine}) << row.name;
    }
}

TEST(StorageSmartTest, RawValuesAreKeptWhenTheEvaluationEndsEarly) {
    const ThresholdTable table = limitsTable();
    RecordingChannel channel;
    // Replies are taken from the front, so the data sector must come before the thresholds, in the
    // order they are read.
    channel.replies = {smarttest::dataSector({{191, 0, 3}, {5, 0}, {192, 0, 4}}), smarttest::thresholdSector({{5, 0}})};
    SmartRawValueDictionary raw;
    // Attribute 5 scores 0, below its limit of 10, and ends the walk before 192 is reached.
    EXPECT_EQ(UsbSMARTValue({"QTR-X100", "QTR-H1", SmartTransport::AtaPassThrough12}, channel, &table, raw), 0);
    // Both 191 and 192 are there, so the raw values come from the whole table and do not depend on
    // how far the evaluation got.
    EXPECT_EQ(raw.size(), 2);
    EXPECT_EQ(raw.value(QByteArray(1, char(192))), QByteArray("\x04\0\0\0\0\0", 6));
}

} // namespace
