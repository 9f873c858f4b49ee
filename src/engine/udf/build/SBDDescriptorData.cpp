/*
 * Builds a space bitmap area either whole or in runs of sectors. Both ways go through makePiece,
 * which maps a range of area bytes onto the header and the bitmap behind it. The subclass sizes
 * the bitmap, the layout clears the used bits, and the count of cleared bits carries over until
 * the piece that ends the bitmap reports the free space. Pieces must therefore start at sector 0
 * and follow without gaps or repeats.
 */
#include "engine/udf/build/SBDDescriptorData.h"

#include "engine/base/KivAssert.h"
#include "engine/udf/ondisk/UdfRecordCodec.h"

#include <algorithm>
#include <cstring>

namespace kivutill {

SBDDescriptorData::SBDDescriptorData(FormatData* layout, std::uint32_t location, std::uint32_t length,
                                     std::uint16_t reference, std::uint16_t selector)
    : DescriptorData(layout, location, length, reference), m_usSelector(selector) {}

bool SBDDescriptorData::make(std::uint8_t* buffer) {
    KIV_ASSERT(buffer != nullptr);
    // DescriptorData::makeData seals the tag afterwards.
    return makePiece(buffer, 0, m_ulLength, false);
}

bool SBDDescriptorData::makeSectors(std::uint8_t* buffer, std::uint32_t first, std::uint32_t count) {
    KIV_ASSERT(buffer != nullptr);
    const std::uint64_t sector = m_pFormatData->getPageSize();
    return makePiece(buffer, first * sector, count * sector, true);
}

bool SBDDescriptorData::makePiece(std::uint8_t* piece, std::uint64_t from, std::uint64_t length, bool seal) {
    sizeBitmap();
    KIV_ASSERT(m_ulBytes >= (std::uint64_t{m_ulBits} + 7) / 8);
    KIV_ASSERT(sizeof(UdfSBDHeader) + std::uint64_t{m_ulBytes} <= m_ulLength);
    constexpr std::uint64_t header = sizeof(UdfSBDHeader);
    if (from == 0) {
        // A sector always holds the whole header.
        KIV_ASSERT(length >= header);
        const std::span<std::uint8_t> bytes(piece, header);
        const bool encoded = encodeSBDHeader(m_ulBits, m_ulBytes, bytes);
        KIV_ASSERT(encoded);
        if (seal) {
            SBDDescriptor descriptor(this, m_ulLength);
            if (!descriptor.MakeDescriptor(bytes))
                return false;
        }
        // A new making starts its count here; without the reset a second pass would subtract the
        // first pass's used blocks too.
        m_ulCleared = 0;
    }
    // The bitmap's bytes in this piece: every block free, then the used ones cleared.
    const std::uint64_t bitmapEnd = header + m_ulBytes;
    // With a 24-byte header and 2048-byte sectors, sector 0 takes bitmap bytes 0 to 2023 at piece
    // + 24, and sector 1 starts with bitmap byte 2024 at piece + 0.
    const std::uint64_t first = std::max(from, header);
    const std::uint64_t end = std::min(from + length, bitmapEnd);
    if (first < end) {
        std::uint8_t* window = piece + (first - from);
        std::memset(window, 0xFF, end - first);
        m_ulCleared += MakeBitMap(window, first - header, end - first);
    }
    // True for one piece of a making: with bitmapEnd at 4024, the piece from 2048 to 4096 reports
    // the free space and one from 4096 on does not.
    if (from < bitmapEnd && from + length >= bitmapEnd) {
        KIV_ASSERT(m_ulCleared <= m_ulBits);
        m_pFormatData->setFreeSpace(m_usSelector, m_ulBits - m_ulCleared);
    }
    return true;
}

std::uint32_t SBDDescriptorData::MakeBitMap(std::uint8_t* window, std::uint64_t firstByte, std::uint64_t byteCount) {
    KIV_ASSERT(m_usSelector == kPhysicalPartition || m_usSelector == kMetadataPartition);
    return m_pFormatData->makeBitmap(window, m_ulBits, m_usSelector, firstByte, byteCount);
}

} // namespace kivutill
