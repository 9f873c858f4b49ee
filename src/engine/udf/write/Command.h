#pragma once
// The UDF volume command object of one Kiv card: between the card format flow and the device.
// Over a drive controller and a computed layout it reads the anchors already on the card, runs
// the card's physical format when asked, and writes the whole Kiv UDF volume: every area of the
// layout, built by its builder and written through the sector map (whole, aligned page groups)
// in one fixed order, with the integrity descriptor written open first and closed last.
//
// Lifecycle: made after the layout is computed (FormatData::init, then initDescData before
// doPart2Format), used for readData, doPart1Format and doPart2Format in that order, destroyed
// before the volume is remounted. A Command whose doPart2Format failed is only destroyed.
//
// Concurrency: none of its own. The metadata body cache of the builders and the format progress
// relay are process-wide, so one format runs at a time.
#include "engine/udf/layout/DescriptorEnum.h"
#include "engine/udf/write/SectorMap.h"

#include <cstdint>

namespace kivutill {

class DescriptorDataBase;
class DriveCtrl;
class FormatData;

// The answer of the anchor check: the tag serial number of the chosen anchor and its index
// (0, 1, 2 for the anchors at 256, N - 256 and N).
struct ResultCheck {
    std::uint16_t usSerialNo = 0;
    std::uint32_t ulSelected = 0;
};

// The answer of readData. The defaults are the "nothing found" state the format flow starts
// with.
struct ReasultRead {
    bool bValid = false;
    std::uint16_t usSerialNo = 0;
    std::uint32_t ulSelected = 0xFFFFFFFF;
};

class Command {
public:
    // drive, layout: not owned, outlive the command; the layout's page-group size is not 0.
    Command(DriveCtrl* drive, FormatData* layout);
    // Destroys the sector map, which frees its buffers and writes nothing.
    virtual ~Command();
    Command(const Command&) = delete;
    Command& operator=(const Command&) = delete;

    // Empties the sector map.
    void clearMap();

    // Reads the three anchors (quietly: an unreadable one is only invalid), tests them with the
    // anchor builders and chooses one: the first valid one when one or two are valid; with three,
    // anchor 0 when anchors 0 and 1 record the same sequence locations or the same serial
    // number, else anchor 1 when anchors 1 and 2 have the same serial number, else anchor 0.
    // False (result untouched) when none is valid.
    bool checkAVDP(ResultCheck& result);
    // checkAVDP into result: valid, serial number and selected anchor when an anchor was found;
    // the record is left as it was otherwise.
    void readData(ReasultRead& result);

    // The card's physical format through the drive controller (raises 0x8000000000000003
    // without a command set).
    void doPart1Format();
    // Writes the volume. physical: the physical format ran just before in the same format (then
    // the old anchors and the zero sector are not written and no progress is reported). read:
    // the anchors found before; a quick format zeroes the old anchors first, the selected one
    // last. Device write failures end the operation at once and propagate: what was written
    // stays (after a quick format's first writes the former volume's anchors are gone, and the
    // integrity descriptor may be left open). Reserving one sector twice raises
    // 0x8000000000000006.
    void doPart2Format(bool physical, const ReasultRead& read);

    // The area of kind, as its builder places it, in the sector map: reserve; map (answers the
    // zeroed buffer, of the area's data sectors); write buffer's current bytes and keep the area
    // mapped; build the area into buffer (mapped now when null; a streamed area, the space
    // bitmaps, is built and written a page group's part at a time instead) and write and release
    // it. A kind without a builder is a programming error.
    void reserveData(DescriptorEnum kind);
    std::uint8_t* mapData(DescriptorEnum kind);
    void writeData(DescriptorEnum kind, std::uint8_t* buffer);
    void unmapData(DescriptorEnum kind, std::uint8_t* buffer = nullptr);

    // Writes the integrity sequence open (true: mapped now and kept mapped) or closed (false:
    // into the buffer of the earlier open call, then released), recording the layout's next
    // unique identifier, marked as written by a format. Closing without an earlier open on the
    // same object is a programming error.
    void SetLVID(bool open);

protected:
    // The builder of kind (a programming error when there is none).
    DescriptorDataBase& descriptorData(DescriptorEnum kind) const;

    DriveCtrl* m_pDriveCtrl;
    SectorMap m_sectorMap;
    FormatData* m_pFormatData;
    // The integrity area's buffer between SetLVID(true) and SetLVID(false).
    std::uint8_t* m_pLVIDBuffer = nullptr;
};

} // namespace kivutill
