/*
 * Splits one flat fuzz input into the replies of a card, decodes them together under the transport
 * table that the first byte picks, and aborts when the decoded record breaks a rule. The seed
 * function lays out a full-length input by the same offsets, so the splitting and the seed must
 * change together. The order of the table list matters as well, because the seed picks its table
 * by index.
 */
#include "fuzz/CardSystemInformationFuzz.h"

#include "model/cards/CardCommandMedia.h"
#include "model/cards/CardCommandTable.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace {

const CardTransportTable* const kTables[] = {&kPciControllerCommands, &kDriverExtensionCommands,
                                             &kReaderKR41Commands, &kReaderKR42Commands};

// With 8 header, 101 page and twice 2048 information bytes, the parts start at 1, 9, 110 and 2158,
// and a full input has 4206 bytes.
constexpr std::size_t kHeaderAt = 1;
constexpr std::size_t kPageAt = kHeaderAt + CardCommandMedia::kModeHeaderBytes;
constexpr std::size_t kInfoAt = kPageAt + CardCommandMedia::kPageBytes;
constexpr std::size_t kExtraAt = kInfoAt + CardCommandMedia::kInfoBytes;
constexpr std::size_t kInputBytes = kExtraAt + CardCommandMedia::kInfoBytes;

template <typename Array>
void fill(Array& out, const std::uint8_t* data, std::size_t size, std::size_t at) {
    out.fill(0);
    // The test against size comes first because size - at would wrap around for a part that starts
    // past the end; such a part stays all zeros.
    if (at < size) std::memcpy(out.data(), data + at, std::min(out.size(), size - at));
}

} // namespace

int fuzzCardSystemInformation(const std::uint8_t* data, std::size_t size) {
    if (!data || size == 0) return 0;
    // The remainder makes every byte value a valid choice: 3 and 7 both pick the last table.
    const CardTransportTable& table = *kTables[data[0] % std::size(kTables)];
    CardCommandMedia::ModeHeader header;
    CardCommandMedia::PageBytes page;
    CardCommandMedia::InfoBytes info;
    CardCommandMedia::InfoBytes extra;
    fill(header, data, size, kHeaderAt);
    fill(page, data, size, kPageAt);
    fill(info, data, size, kInfoAt);
    fill(extra, data, size, kExtraAt);
    const auto d = CardCommandMedia::decodeSystemInformation(table, header, page, info, extra);

    // The identifier is 8 two-digit hexadecimal bytes joined by colons, then "-" and the date.
    if (d.serialNumber.size() < 24 + 15 || d.serialNumber.at(23) != QLatin1Char('-')) std::abort();
    if (d.sectorSize == 1) std::abort();
    if (d.lifeTimeStatus < 0 || d.lifeTimeStatus > 0xFFFF) std::abort();
    if (d.deviceName.size() > 16) std::abort();
    // A card of no known generation has no names.
    const std::uint32_t v = d.mediaFormatVersion;
    // This aborts only if all three generation tests fail and at least one of the three names is
    // filled.
    if (!WqMedia::isOrbe(v) && !WqMedia::isWaxen(v) && !WqMedia::isGelm5(v) &&
        !(d.modelName.isEmpty() && d.seriesName.isEmpty() && d.capacity.isEmpty()))
        std::abort();
    return 0;
}

std::vector<std::uint8_t> cardSystemInformationSeed() {
    std::vector<std::uint8_t> s(kInputBytes, 0);
    s[0] = 3;  // the later readers' layout
    // Values go in low byte first: 4096 becomes 0x00, 0x10.
    const auto put16 = [&s](std::size_t at, std::uint16_t v) {
        s[at] = static_cast<std::uint8_t>(v);
        s[at + 1] = static_cast<std::uint8_t>(v >> 8);
    };
    // The terminating zero is not copied; the buffer is already zero after the text.
    const auto text = [&s](std::size_t at, const char* t) { std::memcpy(s.data() + at, t, std::strlen(t)); };
    put16(kPageAt + 34, 1);  // sector size code 1
    put16(kPageAt + 36, 64);
    put16(kPageAt + 38, 4096);
    put16(kPageAt + 42, 512);
    put16(kPageAt + 20, 2019);
    s[kPageAt + 22] = 6;
    s[kPageAt + 23] = 21;
    text(kPageAt + 66, "Kiv");
    text(kPageAt + 82, "  64GB");
    // The eight bytes run 0x11, 0x22 up to 0x88, all different, so a swapped order would show in
    // the identifier.
    for (std::size_t i = 0; i < 8; ++i) s[kInfoAt + 8 + i] = static_cast<std::uint8_t>(0x11 * (i + 1));
    put16(kInfoAt + 28, 7);
    s[kInfoAt + 127] = 3;
    put16(kExtraAt + 6, 64);
    text(kExtraAt + 2012, "Kiv-1");
    text(kExtraAt + 2028, "ABC");
    s[kExtraAt + 2044] = 16;  // Waxen
    return s;
}
