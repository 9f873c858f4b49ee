// The cascade marks of a KW500 chain as a pure function of the box, the chain's length and the
// reader's place; the card key with and without the identifier fallback.
#include "display/core/CascadeGeometry.h"
#include "display/core/ReaderKind.h"

#include <gtest/gtest.h>

namespace {

TEST(CascadeMarks, LineAndBarByPlaceInTheChain) {
    const QRectF box(20, 10, 300, 60);  // x 20, y 10, height 60: middle at 40
    const struct {
        int count, number;
        QLineF line;
        std::optional<QRectF> bar;
    } cases[] = {
        {0, 0, QLineF(-5, 39.5, 27, 39.5), std::nullopt},            // not in a chain
        {1, 1, QLineF(-5, 39.5, 27, 39.5), std::nullopt},            // a reader alone
        {2, 1, QLineF(-5, 39.5, 27, 39.5), QRectF(10, 40, 1, 35)},   // first: down past the item
        {2, 2, QLineF(10, 39.5, 22, 39.5), QRectF(10, -6, 1, 41)},   // last: from above to the middle
        {3, 2, QLineF(10, 39.5, 22, 39.5), QRectF(10, -6, 1, 72)},   // between: across the item
        {3, 3, QLineF(10, 39.5, 22, 39.5), QRectF(10, -6, 1, 41)},
    };
    for (const auto& c : cases) {
        const CascadeMarks m = cascadeMarks(box, c.count, c.number);
        EXPECT_EQ(m.line, c.line) << c.count << "/" << c.number;
        EXPECT_EQ(m.bar, c.bar) << c.count << "/" << c.number;
    }
}

TEST(CardKey, IdentifierFromTheMediaInformationElseFromThePageWhereTheReaderHasAFallback) {
    CardCommandMedia::ModeHeader header{};
    CardCommandMedia::PageBytes page{};
    CardCommandMedia::InfoBytes info{};
    CardCommandMedia::InfoBytes extra{};
    for (std::size_t i = 0; i < 8; ++i) page[10 + i] = static_cast<std::uint8_t>(0xA0 + i);  // V[10..17]
    // KR42 layout: year @20 (LE), month..second @22..26. KR41: year @18, month 25, day 24,
    // hour 23, minute 22, second 29. Q88: year @22, month..second @24..28.
    const auto date = [&page](std::size_t year, std::size_t mo, std::size_t d, std::size_t h, std::size_t mi,
                              std::size_t s) {
        page[year] = 0xE6;
        page[year + 1] = 0x07;  // 2022
        page[mo] = 11;
        page[d] = 3;
        page[h] = 14;
        page[mi] = 5;
        page[s] = 10;
    };
    date(20, 22, 23, 24, 25, 26);
    EXPECT_EQ(cardKey(ReaderKind::KR42, header, page, info, extra),
              QStringLiteral("a4:a5:a6:a7:a0:a1:a2:a3-20221103:140510"))
        << "a zero identifier: V[14..17] then V[10..13]";
    for (std::size_t i = 0; i < 8; ++i) info[8 + i] = static_cast<std::uint8_t>(0x11 * (i + 1));
    EXPECT_EQ(cardKey(ReaderKind::KW500, header, page, info, extra),
              QStringLiteral("11:22:33:44:55:66:77:88-20221103:140510"));

    CardCommandMedia::PageBytes kr41{};
    kr41[18] = 0xE6;
    kr41[19] = 0x07;
    kr41[25] = 11;
    kr41[24] = 3;
    kr41[23] = 14;
    kr41[22] = 5;
    kr41[29] = 10;
    EXPECT_EQ(cardKey(ReaderKind::KR41, header, kr41, info, extra),
              QStringLiteral("11:22:33:44:55:66:77:88-20221103:140510"));

    // The PCIe card's identifier has no fallback in the main program: a zero one stays zero.
    CardCommandMedia::PageBytes q88 = page;
    q88[22] = 0xE6;
    q88[23] = 0x07;
    q88[24] = 11;
    q88[25] = 3;
    q88[26] = 14;
    q88[27] = 5;
    q88[28] = 10;
    CardCommandMedia::InfoBytes zero{};
    EXPECT_EQ(cardKey(ReaderKind::Q88, header, q88, zero, extra),
              QStringLiteral("00:00:00:00:00:00:00:00-20221103:140510"));
}

} // namespace
