/*
 * Cuts the input into a control byte and up to three sectors, then passes them through the
 * decoders one by one and finally through the whole pass-through reading, with InputChannel
 * playing the disk. The control byte picks the model, product and transport, and the limits come
 * from one fixed table. Each result is held against a bound or a set of allowed values, and a
 * breach aborts.
 */
#include "fuzz/StorageSmartFuzz.h"

#include "model/smart/StorageSmart.h"
#include "model/support/SmartSectorSupport.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <span>

namespace {

using namespace StorageSmart;

constexpr std::size_t kIdentifyAt = 1;
constexpr std::size_t kDataAt = kIdentifyAt + kSectorBytes;
constexpr std::size_t kThresholdsAt = kDataAt + kSectorBytes;

// The part of the input from at, at most one sector.
std::span<const std::uint8_t> sectorAt(const std::uint8_t* data, std::size_t size, std::size_t at) {
    // A 600-byte input gives a full IDENTIFY sector, 87 bytes of SMART data (600 - 513) and an
    // empty threshold span.
    if (at >= size) return {};
    return {data + at, std::min(kSectorBytes, size - at)};
}

// Limits for every rule: V1 with thresholds below, at and above 100, V2 at the range's ends.
const ThresholdTable& table() {
    // Limits such as 1e300 and 1e30 lie far outside the 64-bit integer range, where a direct
    // conversion to an integer would be undefined behaviour.
    static const ThresholdTable t = [] {
        ThresholdTable x;
        x[QStringLiteral("QTR-X")] = ThresholdLists{{{0x01, 10, 50}, {0x05, -5, 1e300}, {0x0A, 0, 0}},
                                                    {{0xC5, 0, 0}, {0xC6, 1e30, -1}, {0xBF, 3, 2}}};
        x[QStringLiteral("Others")] = ThresholdLists{{{0x01, 100, 100}}, {{0xC2, 60, 50}}};
        return x;
    }();
    return t;
}

// Answers each command with the next of the input's sectors; the last one fails.
class InputChannel final : public SmartCommandChannel {
public:
    InputChannel(std::span<const std::uint8_t> first, std::span<const std::uint8_t> second)
        : m_replies{first, second} {}
    std::uint32_t open() override {
        // The channel enforces the call order: opening twice, sending while closed or closing
        // while not open aborts. Closing does not reset m_next, so a reopened channel goes on with
        // the next reply.
        if (m_open) std::abort();
        m_open = true;
        return 0;
    }
    std::uint32_t sendCommand(const Cdb&, Sector& sector) override {
        if (!m_open) std::abort();
        // Both replies are used up; returning here also keeps m_next inside the two-element array.
        if (m_next == 2) return 0xE00002BC;
        const auto reply = m_replies[m_next++];
        // A short reply overwrites only the front of the caller's sector and still reports
        // success. It cannot overrun, since sectorAt caps each span at kSectorBytes.
        std::copy(reply.begin(), reply.end(), sector.begin());
        return 0;
    }
    void close() override {
        if (!m_open) std::abort();
        m_open = false;
    }
    bool open_() const { return m_open; }

private:
    std::span<const std::uint8_t> m_replies[2];
    std::size_t m_next = 0;
    bool m_open = false;
};

bool isHealth(std::int64_t v) { return v == -1 || v == 0 || v == 5 || v == 100; }
bool isRawLow32(std::int64_t v) { return v >= 0 && v <= 0xFFFFFFFFll; }

void checkText(const QString& text, qsizetype max) {
    if (text.size() > max || text != text.trimmed()) std::abort();
}

template <typename Entry>
void checkTable(const std::vector<Entry>& entries, std::span<const std::uint8_t> table) {
    // The entries must fit in the bytes actually given, so one cut off by the end of a short table
    // must not be counted.
    if (entries.size() > kMaxEntries || entries.size() * kEntryBytes > table.size()) std::abort();
    for (const Entry& e : entries)
        if (e.id == 0) std::abort();
}

} // namespace

int fuzzStorageSmart(const std::uint8_t* data, std::size_t size) {
    if (!data || size == 0) return 0;
    const std::uint8_t control = data[0];
    const auto identify = sectorAt(data, size, kIdentifyAt);
    const auto smartData = sectorAt(data, size, kDataAt);
    const auto thresholds = sectorAt(data, size, kThresholdsAt);

    const auto texts = decodeIdentify(identify);
    if (texts.has_value() != (identify.size() == kSectorBytes)) std::abort();
    if (texts) {
        checkText(texts->serialNumber, 20);
        checkText(texts->firmwareName, 4);
        checkText(texts->modelName, 40);
    }
    checkTable(decodeSmartAttributes(smartTable(smartData)), smartTable(smartData));
    checkTable(decodeSmartThresholds(smartTable(thresholds)), smartTable(thresholds));

    SmartRawValueDictionary raw;
    setSMARTRawValues(smartTable(smartData), raw);
    // Each kept value needs a one-byte id as key, six raw bytes, and a warning message known for
    // that id. The filled dictionary is handed on to UsbSMARTValue below.
    for (auto it = raw.cbegin(); it != raw.cend(); ++it)
        if (it.key().size() != 1 || it.value().size() != 6 || getSmartWarningMessageKey(std::uint8_t(it.key()[0])).isNull())
            std::abort();

    static const char* const kModels[] = {"QTR-X100", "Maker Z", "Phison S11", ""};
    // Bits 1-2 index the four models: control 6 gives (6 >> 1) & 3 = 3, the empty name.
    const QString model = QString::fromLatin1(kModels[(control >> 1) & 3]);
    const bool flag = control & 1;
    const std::int64_t value = HDDSMARTValueCheck(smartTable(smartData), smartTable(thresholds), flag, model, &table());
    // A raw 32-bit reading is allowed only with the flag set; otherwise just the four health
    // values pass.
    if (!isHealth(value) && !(flag && isRawLow32(value))) std::abort();

    InputChannel channel(smartData, thresholds);
    const SmartDiskFacts disk{model, QString::fromLatin1((control & 8) ? "QTR-S1" : "QTR-H1"),
                              (control & 16) ? SmartTransport::BridgeVendor : SmartTransport::AtaPassThrough12};
    const std::int64_t read = UsbSMARTValue(disk, channel, &table(), raw);
    // The reading must close the channel on whatever path it took, including after a failed
    // command.
    if (channel.open_()) std::abort();
    // Here the model decides instead of the flag: a raw reading is allowed only where
    // directAttributeFor names an attribute.
    if (!isHealth(read) && !(directAttributeFor(model) != 0 && isRawLow32(read))) std::abort();
    return 0;
}

std::vector<std::uint8_t> storageSmartSeed() {
    const Sector identify = smarttest::identifySector("WD-WCC4N1234567", "81.00A81", "QTR-X100 Model");
    const Sector smart = smarttest::dataSector(
        {{1, 99, 0x0201, 100, 0x000F}, {5, 100}, {191, 100, 7}, {0xC5, 100, 0}, {0xE7, 0, 0x64}});
    const Sector thr = smarttest::thresholdSector({{1, 6}, {5, 140}, {191, 0}});
    // Control byte 0 selects QTR-X100, whose name begins with the table's key QTR-X, with the flag
    // off.
    std::vector<std::uint8_t> s{0};
    for (const Sector* sector : {&identify, &smart, &thr}) s.insert(s.end(), sector->begin(), sector->end());
    return s;
}
