#pragma once
// The write plan of a Kiv UDF volume on a flash card. Cards are written in page groups: runs of
// G sectors (the layout's page-group size) that start at multiples of G. The volume writer
// produces its areas one by one, in any order and of any length; the sector map keeps, per page
// group, which sectors belong to areas still to come, collects finished sectors into an image of
// the page group and puts the whole image on the card each time an area in it is finished. Every
// transfer that reaches the card is therefore one whole, aligned page group (cut at the medium's
// end): a write, or, when every byte of the group is zero, a zero range (DriveCtrl::zeroSectors).
//
// Use: reserve every area of a run first, then map, fill and unMap (or write) each area, or
// stream it. A page group's image is held only while some sector in it is reserved or mapped
// and some byte of it is not zero; the last transfer of a page group carries all of its areas.
// Any other page group is made in one page-group buffer used over and over, or is not made at
// all when it is all zero. An area that was not reserved and shares no page group with an
// awaited one is written once and dropped at once. Besides a state word a sector of the page
// groups awaited, memory holds only the mapped areas' buffers (of their data sectors), the held
// images and the one buffer, however large the medium and its areas are.
//
// Sector numbers are absolute sectors of the volume (u32). Not thread-safe: one format or
// repair owns its map.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>

namespace kivutill {

class DriveCtrl;
class FormatData;

class SectorMap {
public:
    // States of a sector.
    enum : std::uint32_t {
        SECTOR_FREE = 0,      // neither reserved nor mapped
        SECTOR_RESERVED = 1,  // awaited: an area of the run will cover it
        SECTOR_MAPPED = 2,    // a mapped area covers it and has not been released
        SECTOR_WRITTEN = 3,   // its area was written and released
    };

    // One page group: a state per sector and, while it is held, the image of its G sectors
    // (absent while every byte of the group is zero).
    struct pageGroup {
        std::unique_ptr<std::uint32_t[]> states;
        std::unique_ptr<std::uint8_t[]> image;
        std::uint8_t* data = nullptr;  // image.get()
    };

    // One mapped area: the buffer handed to the caller (its first dataCount sectors,
    // zero-filled; every later sector of the area is zero), its first sector and its sector count.
    struct mapArea {
        std::unique_ptr<std::uint8_t[]> buffer;
        std::uint32_t start = 0;
        std::uint32_t count = 0;
        std::uint32_t dataCount = 0;
    };

    // Makes sectors [first, first + count) of a streamed area (relative to its first sector) into
    // out, count sectors zeroed beforehand.
    using SectorSource = std::function<void(std::uint8_t* out, std::uint32_t first, std::uint32_t count)>;

    // drive, layout: not owned, outlive the map. The layout gives the sector size and the
    // page-group size (not 0: programming error).
    SectorMap(DriveCtrl* drive, const FormatData* layout);
    // Frees every buffer; writes nothing.
    virtual ~SectorMap();
    SectorMap(const SectorMap&) = delete;
    SectorMap& operator=(const SectorMap&) = delete;

    // Marks count sectors from start as awaited. Nothing happens when start + count (32-bit)
    // does not exceed start (count 0 among others). A sector that is already reserved, mapped or
    // written raises 0x8000000000000006; the sectors of this call before it stay reserved.
    void reserve(std::uint32_t start, std::uint32_t count);
    // Maps count sectors from start (their state becomes mapped, whatever it was) and answers a
    // zeroed buffer of count sectors, owned by the map, for the caller to fill. Overlapping areas
    // are allowed; the one written later wins in the image. The range must not pass sector
    // 2^32 - 1 (programming error).
    std::uint8_t* map(std::uint32_t start, std::uint32_t count);
    // The same with a buffer of only the first dataCount sectors (at most count): the rest of
    // the area is zero.
    std::uint8_t* map(std::uint32_t start, std::uint32_t count, std::uint32_t dataCount);
    // Writes the area of buffer (its page groups, with the buffer's current bytes) and keeps it
    // mapped, so its page groups stay in memory and a later write rewrites them. A buffer the
    // map did not hand out: nothing happens.
    void write(const std::uint8_t* buffer);
    // Writes the area of buffer, marks its sectors written and frees the buffer. A buffer the
    // map did not hand out: nothing happens.
    //
    // Device write failures are the drive controller's exceptions and pass through: the sector
    // states of the whole area are already updated, a held image of the failing page group
    // stays, page groups after it are not written, and the area stays mapped with its buffer.
    void unMap(const std::uint8_t* buffer);
    // Writes count sectors from start as map, filling and unMap would, without a buffer for the
    // area: each page group's part of it is made by source straight into the page group's image
    // when that group is written. A device write failure passes through as with unMap.
    void stream(std::uint32_t start, std::uint32_t count, const SectorSource& source);
    // Frees every area buffer, every page group and the page-group buffer; writes nothing.
    void clear();

    std::uint32_t sector2pg(std::uint32_t sector) const { return sector / m_ulPGSects; }
    std::uint32_t sector2num(std::uint32_t sector) const { return sector % m_ulPGSects; }

    // Inspection: the state of sector (SECTOR_FREE when its page group is not held), the number
    // of page groups held and the number of mapped areas.
    std::uint32_t getState(std::uint32_t sector) const;
    std::size_t getPageGroupCount() const { return m_pageGroups.size(); }
    std::size_t getAreaCount() const { return m_areas.size(); }

private:
    // What is written of one area: a mapped area's buffer, or a streamed area's source.
    struct Content {
        std::uint32_t start = 0;
        std::uint32_t count = 0;
        const std::uint8_t* buffer = nullptr;  // mapped: its first dataCount sectors
        std::uint32_t dataCount = 0;
        const SectorSource* source = nullptr;  // streamed
    };

    // The page group of number, made when missing, with its state array.
    pageGroup& findPageGroup(std::uint32_t number);
    std::list<mapArea>::iterator findArea(const std::uint8_t* buffer);
    // Writes area page group by page group (keep: leave its sectors mapped); a page group in
    // which no sector is awaited any more is dropped after its transfer.
    void writeArea(const Content& area, bool keep);
    // Whether area may put a non-zero byte into its sectors [first, end).
    bool holdsData(const Content& area, std::uint64_t first, std::uint64_t end) const;
    // Puts area's sectors [first, end) into out, which is zeroed.
    void putArea(const Content& area, std::uint8_t* out, std::uint64_t first, std::uint64_t end) const;
    // The page-group buffer, made on first use.
    std::uint8_t* groupBuffer();
    bool isAwaited(const pageGroup& group) const;

    std::map<std::uint32_t, pageGroup> m_pageGroups;
    std::list<mapArea> m_areas;
    std::unique_ptr<std::uint8_t[]> m_groupBuffer;
    DriveCtrl* m_pDriveCtrl;
    const FormatData* m_pFormatData;
    std::uint32_t m_ulSectorSize;
    std::uint32_t m_ulPGSects;
};

} // namespace kivutill
