/*
 * Reads the anchors already on a card and writes a new UDF volume area by area. A builder from the
 * layout gives each area its place and bytes, and the sector map turns them into page-group
 * writes. In a format an area is reserved first, then mapped to a buffer or streamed, then built,
 * written and released. The index chosen by the anchor check travels through ReasultRead into
 * doPart2Format, where it decides which old anchor a quick format clears last.
 */
#include "engine/udf/write/Command.h"

#include "engine/udf/layout/DescriptorDataBase.h"
#include "engine/udf/check/DescriptorRead.h"
#include "engine/drive/DriveCtrl.h"
#include "engine/udf/layout/FormatData.h"
#include "engine/base/KivAssert.h"
#include "engine/base/KivUtilityException.h"
#include "engine/udf/build/LVIDDescriptorData.h"
#include "engine/base/ProcessCallback.h"
#include "engine/base/UtilityLog.h"

#include <array>

namespace kivutill {

namespace {

using E = DescriptorEnum;

// Percent reported to the format relay halfway through a quick format's volume writing.
constexpr unsigned kQuickFormatMidPercent = 45;

// Fields of an anchor volume descriptor pointer (ECMA-167 3/10.2).
constexpr std::size_t kTagSerialOffset = 6;
// Each sequence extent is a 4-byte length followed by a 4-byte location: the main extent begins at
// byte 16, so its location is at 20; the reserve extent begins at 24, so its location is at 28.
constexpr std::size_t kMainSequenceLocationOffset = 20;
constexpr std::size_t kReserveSequenceLocationOffset = 28;

std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t le32(const std::uint8_t* p) {
    // Each byte is widened before its shift: as a promoted int, a top byte of 0x80 or more shifted
    // by 24 would reach the sign bit.
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

// The locations and the serial number mean something only while valid is true; a skipped anchor
// keeps its zeros.
struct AnchorRead {
    bool valid = false;
    std::uint32_t mainLocation = 0;
    std::uint32_t reserveLocation = 0;
    std::uint16_t serial = 0;
};

} // namespace

// The sector map is given the parameter, not m_pFormatData, because that member is declared after
// the map and is not yet set here. The map reads the page and page-group sizes at once, so the
// layout must already have them.
Command::Command(DriveCtrl* drive, FormatData* layout)
    : m_pDriveCtrl(drive), m_sectorMap(drive, layout), m_pFormatData(layout) {}

Command::~Command() = default;

void Command::clearMap() { m_sectorMap.clear(); }

DescriptorDataBase& Command::descriptorData(DescriptorEnum kind) const {
    DescriptorDataBase* builder = m_pFormatData->getDescriptorData(kind);
    KIV_ASSERT(builder != nullptr);
    return *builder;
}

bool Command::checkAVDP(ResultCheck& result) {
    KIV_ASSERT(m_pFormatData->getPGSize() != 0);
    static constexpr std::array<E, 3> kAnchors = {E::AVDP_256, E::AVDP_N_256, E::AVDP_N};
    std::array<AnchorRead, 3> anchors{};
    int validCount = 0;
    for (std::size_t i = 0; i < kAnchors.size(); ++i) {
        DescriptorDataBase& builder = descriptorData(kAnchors[i]);
        DescriptorRead run(m_pDriveCtrl, m_pFormatData->getPageSize(), m_pFormatData->getPGSize(),
                           builder.getAbsoluteLocation(), builder.getSectorLength());
        // The order matters: the builder looks at the buffer only after a successful read.
        if (!run.read(true) || !builder.checkData(run.getBuffer()))
            continue;
        AnchorRead& anchor = anchors[i];
        anchor.valid = true;
        anchor.mainLocation = le32(run.getBuffer() + kMainSequenceLocationOffset);
        anchor.reserveLocation = le32(run.getBuffer() + kReserveSequenceLocationOffset);
        anchor.serial = le16(run.getBuffer() + kTagSerialOffset);
        ++validCount;
        logOut().debug(1, "checkAVDP[%d] OK MVDSLocation=0x%X RVDSLocation=0x%X SerialNo=%u", static_cast<int>(i),
                       anchor.mainLocation, anchor.reserveLocation, unsigned{anchor.serial});
    }
    if (validCount == 0)
        return false;

    std::uint32_t selected = 0;
    if (validCount < 3) {
        // Ends within the array because at least one anchor is valid. With anchor 0 unreadable and
        // 1 and 2 valid, it stops at 1.
        while (!anchors[selected].valid)
            ++selected;
    } else if (anchors[0].mainLocation == anchors[1].mainLocation &&
               anchors[0].reserveLocation == anchors[1].reserveLocation) {
        selected = 0;
    } else if (anchors[0].serial == anchors[1].serial) {
        selected = 0;
    } else if (anchors[1].serial == anchors[2].serial) {
        // Example: serials 4, 5, 5, with anchors 0 and 1 naming different places, select anchor 1.
        selected = 1;
    } else {
        selected = 0;
    }
    result.ulSelected = selected;
    result.usSerialNo = anchors[selected].serial;
    logOut().debug(1, "AVDP[%d] selected", static_cast<int>(selected));
    return true;
}

void Command::readData(ReasultRead& result) {
    ResultCheck check;
    if (!checkAVDP(check))
        return;
    result.bValid = true;
    result.usSerialNo = check.usSerialNo;
    result.ulSelected = check.ulSelected;
}

void Command::doPart1Format() { m_pDriveCtrl->doPart1Format(); }

void Command::reserveData(DescriptorEnum kind) {
    const DescriptorDataBase& builder = descriptorData(kind);
    m_sectorMap.reserve(builder.getAbsoluteLocation(), builder.getSectorLength());
}

// The buffer covers only the data sectors, though the whole area is marked mapped. For an area of
// 16 sectors with 1 data sector, one sector is allocated and the other 15 are written as zeros.
std::uint8_t* Command::mapData(DescriptorEnum kind) {
    const DescriptorDataBase& builder = descriptorData(kind);
    return m_sectorMap.map(builder.getAbsoluteLocation(), builder.getSectorLength(), builder.getDataSectorLength());
}

void Command::writeData(DescriptorEnum kind, std::uint8_t* buffer) {
    (void)descriptorData(kind);
    // The map finds the area by its buffer pointer alone; a pointer it does not know writes
    // nothing.
    m_sectorMap.write(buffer);
}

void Command::unmapData(DescriptorEnum kind, std::uint8_t* buffer) {
    DescriptorDataBase& builder = descriptorData(kind);
    // A failed build writes whatever it made; the builders log their own failures.
    if (buffer == nullptr && builder.isStreamed()) {
        // No buffer is mapped here: the sectors go straight from reserved to written, and the
        // builder is called for each part while stream runs.
        m_sectorMap.stream(builder.getAbsoluteLocation(), builder.getSectorLength(),
                           [&builder](std::uint8_t* out, std::uint32_t first, std::uint32_t count) {
                               (void)builder.makeSectors(out, first, count);
                           });
        return;
    }
    if (buffer == nullptr)
        buffer = mapData(kind);
    (void)builder.makeData(buffer);
    // This frees the buffer, so the caller's pointer is dead afterwards.
    m_sectorMap.unMap(buffer);
}

void Command::SetLVID(bool open) {
    // The four-argument makeData is called on the integrity builder's own type, hence the cast; a
    // builder of another type gives null.
    auto* integrity = dynamic_cast<LVIDDescriptorData*>(&descriptorData(E::LVID));
    KIV_ASSERT(integrity != nullptr);
    if (open) {
        m_pLVIDBuffer = mapData(E::LVID);
    }
    KIV_ASSERT(m_pLVIDBuffer != nullptr);
    (void)integrity->makeData(m_pLVIDBuffer, m_pFormatData->getUniqueID(), open, true);
    if (open) {
        m_sectorMap.write(m_pLVIDBuffer);
    } else {
        m_sectorMap.unMap(m_pLVIDBuffer);
        // Cleared because unMap freed the buffer; a second close then meets the assertion above
        // instead of a stale pointer.
        m_pLVIDBuffer = nullptr;
    }
}

// Depends on reservations to keep neighbours intact. With page groups of 16 sectors and areas at
// 0-7 and 8-15, writing the first sends the group with zeros in 8-15; its image is held while 8-15
// is reserved, so writing the second sends both.
void Command::doPart2Format(bool physical, const ReasultRead& read) {
    // 1. Every area of the run is reserved before anything is written: a page group's image must
    // live until all of its areas are finished.
    reserveData(E::LSN0);
    // Must have the same condition as the area's unmapData below: a reserved area that is never
    // written keeps its page group awaited until the map is cleared.
    if (!physical)
        reserveData(E::NO_LVID);
    for (E kind : {E::LVID, E::MFFE, E::MBFE, E::MBB, E::MFB, E::USB, E::MFFE_MIRROR, E::MFB_MIRROR, E::VRS, E::MVDS,
                   E::RVDS, E::AVDP_256, E::AVDP_N_256, E::AVDP_N})
        reserveData(kind);

    // 2. The anchors' buffers, zeroed, kept until the anchors are written last.
    std::array<std::uint8_t*, 3> anchors{};
    // Same order as in checkAVDP, since read.ulSelected is an index into it.
    static constexpr std::array<E, 3> kAnchors = {E::AVDP_256, E::AVDP_N_256, E::AVDP_N};
    for (std::size_t i = 0; i < kAnchors.size(); ++i)
        anchors[i] = mapData(kAnchors[i]);

    // Reserving and mapping stay outside the try: they write nothing to the card, so the message
    // about an incomplete volume would not apply to their failures.
    try {
        // 3. A quick format first makes the volume being replaced unfindable: every anchor but
        // the selected one, then the selected one.
        if (!physical) {
            const std::uint32_t selected = read.ulSelected;
            for (std::uint32_t i = 0; i < 3; ++i)
                if (i != selected)
                    writeData(kAnchors[i], anchors[i]);
            // Without a found anchor the index is 0xFFFFFFFF: the loop has then cleared all three,
            // and this test keeps the index inside the arrays.
            if (selected < 3)
                writeData(kAnchors[selected], anchors[selected]);
        }

        // 4. System area; the sector kept for a foreign integrity descriptor.
        unmapData(E::LSN0);
        if (!physical)
            unmapData(E::NO_LVID);

        // 5. From here to step 10 the card carries an open integrity descriptor.
        SetLVID(true);

        // 6. Metadata entries and bodies (the body fills the cache the mirror copies and counts
        // the root directory; the bitmaps set the free space the closing integrity records).
        for (E kind : {E::MFFE, E::MBFE, E::MBB, E::MFB})
            unmapData(kind);

        // 7.
        if (!physical)
            (void)gProgressFormat.progress(kQuickFormatMidPercent);

        // 8.
        for (E kind : {E::USB, E::MFFE_MIRROR, E::MFB_MIRROR, E::VRS, E::MVDS, E::RVDS})
            unmapData(kind);

        // 9. The anchors make the new volume findable.
        for (std::size_t i = 0; i < kAnchors.size(); ++i)
            unmapData(kAnchors[i], anchors[i]);

        // 10.
        SetLVID(false);
    } catch (const KivUtilityException& e) {
        logOut().error(1, "doPart2Format stopped (code=0x%llX): the volume is incomplete and the anchors of the "
                          "former volume may already be cleared; the card must be formatted again",
                       static_cast<unsigned long long>(e.code()));
        // Rethrows the same exception, so the caller still sees its code. Buffers still mapped
        // stay with the sector map, which frees them without writing.
        throw;
    }
}

} // namespace kivutill
