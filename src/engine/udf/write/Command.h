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
#include "engine/udf/layout/Location.h"
#include "engine/udf/ondisk/UdfTypes.h"
#include "engine/udf/write/RepairReport.h"
#include "engine/udf/write/SectorMap.h"
#include "platform/Records.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kivutill {

class DescriptorDataBase;
class DriveCtrl;
class FormatData;
class MetadataReader;
struct FID_SAD;
struct FIDPtr;
struct Files;
struct TreeWalk;

// The answer of the anchor check: the tag serial number of the chosen anchor and its index
// (0, 1, 2 for the anchors at 256, N - 256 and N).
struct ResultCheck {
    std::uint16_t usSerialNo = 0;
    std::uint32_t ulSelected = 0;
};

// What the repair takes from the master volume descriptor sequence (the chosen logical volume
// descriptor, and the primary volume descriptor when the geometry comes from the volume).
struct ResultVDS {
    std::uint16_t usPG_sect = 0;           // page-group sectors (from the PVD only)
    std::uint32_t ulEB_sect = 0;           // erase-block sectors (from the PVD only)
    UdfLongAd fsd{};                       // the file set descriptor's place (LVD contents use)
    std::uint32_t ulMetadataLocation = 0;  // metadata file entry block (LVD byte 486)
    std::uint32_t ulMirrorLocation = 0;    // metadata mirror file entry block (LVD byte 490)
    std::uint32_t ulIntegrityLength = 0;   // integrity sequence extent: bytes (LVD byte 432)
    std::uint32_t ulIntegrityLocation = 0; // and first sector (LVD byte 436)
    std::uint16_t usSerialNo = 0;          // tag serial number of the chosen LVD
    // The partition the sequence's partition descriptor records (sectors; 0 and 0 without a
    // valid one).
    std::uint32_t ulPartitionStart = 0;
    std::uint32_t ulPartitionLength = 0;
};

// The extents of one metadata file as its entry records them: {length in bytes, block of the
// physical partition}.
using ResultMFE = std::vector<UDF_EXTENT_ADR>;

// The directory tree as a check walked it (Command::checkRepair), handed to the repair that
// follows on the same volume after the unmount: the repair takes it instead of walking the tree
// again when the metadata it reads is the same as the check read (digest).
struct WalkedTree {
    bool valid = false;
    std::uint64_t digest = 0;          // of the metadata as read, before the walk mended it
    std::vector<std::uint8_t> image;   // the metadata partition as the walk left it
    Location p0;                       // blocks in use found by the walk
    Location p1;
    std::uint32_t files = 0;
    std::uint32_t directories = 0;
    std::uint64_t uniqueId = 0;
    bool dirty = false;                // the walk changed the image
    bool secondaryUsed = false;        // the walk took blocks from the secondary metadata file
    RepairReport report;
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

    // ---- Check and repair of a Kiv UDF volume -----------------------------------------------
    // The repair reads the volume's structures, takes the good copy of each doubled one, walks
    // the directory tree in an in-memory image of the metadata partition, gives the metadata
    // files room and rewrites the metadata side of the volume: the integrity descriptor is
    // written open first and closed last; nothing is written before the rewrite starts; user
    // data blocks are never moved or written. Every length, offset and count read from the card
    // is checked before use; a damaged structure is a result code or a KivUtilityException,
    // never undefined behaviour.

    // The used blocks, counts and sizes of one checked subtree.
    struct ResultEFE {
        // The root's result: empty sets sized to the physical partition and to metadataBlocks
        // (the image's size), progress reported from startPercent to endPercent.
        ResultEFE(bool& dirty, FormatData& layout, std::uint32_t metadataBlocks, std::uint32_t startPercent,
                  std::uint32_t endPercent);
        // A child's result: empty sets of the same sizes, progress fields of parent.
        ResultEFE(bool& dirty, FormatData& layout, const ResultEFE& parent);
        ResultEFE(const ResultEFE&) = delete;
        ResultEFE& operator=(const ResultEFE&) = delete;
        ResultEFE(ResultEFE&&) = default;

        // Merges child's sets (the smaller into the larger: child's sets may be taken over),
        // adds its counts, keeps the greater unique identifier and takes its last reported
        // percent. False (and nothing merged) when child's blocks overlap blocks already counted
        // here.
        bool append(ResultEFE& child);

        Location p0;                    // used blocks of the physical partition
        Location p1;                    // used blocks of the metadata partition
        bool& dirty;                    // the repair's dirty flag
        std::uint32_t files = 0;
        std::uint32_t directories = 0;
        std::uint64_t uniqueId = 0;     // highest unique identifier seen
        std::uint64_t size = 0;         // file: information length; directory: its files' sizes
        std::uint32_t metadataBlocks = 0;
        std::uint32_t startPercent = 0;
        std::uint32_t endPercent = 0;
        std::uint32_t lastPercent = 0;
        // The walk this result belongs to (shared by all its results): every block counted so
        // far, so that an entry leading back into its own path (a cycle) or into a subtree
        // counted elsewhere is refused at the entry.
        std::shared_ptr<TreeWalk> walk;
    };

    // The repair (the device is open for writing, the layout built and not yet initialised).
    // info: the mount information read before the unmount; geometryFromDevice: the card
    // answered its geometry (mode page 0x20), else the page-group and erase-block sizes come
    // from the primary volume descriptor.
    // Answers every file and folder the repair removed, re-sealed, shortened or mended.
    // walked: what a check of the same volume found (checkRepair), taken instead of a second
    // walk when the metadata reads the same; it is consumed.
    RepairReport doRepair(const platform::mountinfo_t& info, bool geometryFromDevice, WalkedTree* walked = nullptr);
    // What doRepair has decided so far: after a failure during its writes, the entries it was
    // removing, re-sealing or mending when it stopped (the walk ends before the first write).
    const RepairReport& decidedReport() const { return m_report; }
    // The same reading, choosing, tree walk and reallocation as doRepair, in memory only and
    // with nothing written (the device may be open read-only): the damage the repair would
    // mend, one text each; empty when the volume is sound as deep as the repair looks (the
    // directory tree, both metadata files and both space bitmaps included). Damage the repair
    // cannot mend raises doRepair's failure. Reports no progress.
    // walked: where the walk is kept for the repair that follows, when damage was found.
    std::vector<std::string> checkRepair(const platform::mountinfo_t& info, bool geometryFromDevice,
                                         WalkedTree* walked = nullptr);
    // Reads the master sequence (location: sector, length: bytes) one sector at a time.
    void checkVDS(std::uint32_t location, std::uint32_t length, bool usePVD, ResultVDS& result);
    // Raises 0x400010 when the device is smaller than the volume on it (its recorded partition,
    // or its last anchor as the first anchor's reserve sequence places it), or than the
    // partition the layout would make of it: a repair would rebuild the volume smaller, over
    // the end of its partition.
    void refuseSmallerDevice(const ResultVDS& vds);
    // The metadata file entry at block (physical partition) into list and entry (one block).
    bool checkMetadataFE(std::uint32_t block, ResultMFE& list, std::uint8_t* entry, std::uint32_t blockSize);
    void checkMetadataFEExtent(const ResultMFE& list, std::uint32_t expectedFirst, std::uint32_t& size);
    // imageBlocks: the image's size in blocks (a place beyond it is a bad descriptor).
    bool checkFSD(const UdfLongAd& fsd, const std::uint8_t* image, std::uint32_t imageBlocks);

    // The directory-tree check over the image (imageBlocks blocks of the layout's block size).
    // Answers 0 good, 1 descriptor error (the secondary copy may help), 2 structural error.
    int checkEFE(const UdfLongAd& icb, std::uint8_t* image, MetadataReader* reader, ResultEFE& parent,
                 Location& loc);
    // An extended attribute or stream directory ICB: true when absent or good; a bad one is
    // zeroed in the image (icb points into it) and answers false. present: the ICB names an
    // entry that passed.
    bool checkICB(UdfLongAd& icb, std::uint8_t* image, MetadataReader* reader, ResultEFE& parent, bool& present);

    // Reallocation and rewriting of the metadata files.
    bool alocateMetadata(ResultMFE& list, std::uint32_t available, std::uint32_t& newSize, std::uint32_t defaultBody,
                         const char* name);
    void writeMFFEData(const std::uint8_t* entry, bool isMain, const ResultMFE& list);
    void writeMFBodyData(const std::uint8_t* image, const ResultMFE& list);
    // Builds area kind into a zeroed buffer of its sector length and writes it.
    void writeData(DescriptorEnum kind);

protected:
    // ---- tree check internals (directory walk) ----
    // A file's long allocation descriptors (length bytes at descriptors): data extents in the
    // physical partition, allocation extent descriptors in the metadata partition followed.
    // infoLength grows by the data extents' lengths. 0, 1 (descriptor error), 2 (overlap).
    int checkLongAD(ResultEFE& result, MetadataReader* reader, std::uint8_t* image, const std::uint8_t* descriptors,
                    std::uint32_t length, std::uint64_t& infoLength);
    // A directory's short allocation descriptors: its extents into list (in stream order) and
    // loc, their byte total into size. False on any bad or overlapping extent.
    bool checkShortAD(ResultEFE& result, Location& loc, MetadataReader* reader, std::vector<FID_SAD>& list,
                      std::uint8_t* image, std::uint8_t* descriptors, std::uint32_t length, std::uint32_t& size);
    // Walks the identifiers of a directory's stream (size bytes at stream), checks each and
    // removes the bad ones (compacting the stream: newSize). True when the stream changed.
    bool setFIDVec(bool& changed, Files& files, std::vector<FIDPtr>& fids, ResultEFE& result, Location& loc,
                   MetadataReader* reader, std::uint8_t* image, std::uint8_t* stream, std::uint32_t size,
                   std::uint32_t& newSize, const std::vector<FID_SAD>& list);
    // One identifier: 0 good, 2 bad entry, 3 bad descriptor.
    int checkFID(Files& files, ResultEFE& result, Location& loc, std::uint8_t* image, MetadataReader* reader,
                 FIDPtr& fid);
    // Compacts the stream over the deleted identifiers (moved ones re-sealed for their new
    // place); answers the bytes kept.
    std::uint32_t delFID(std::uint8_t* stream, std::vector<FIDPtr>& fids, const std::vector<FID_SAD>& list);
    // Writes the compacted stream back into the extents of list; extents no longer needed are
    // emptied. count: descriptors of list kept. True when list is not empty.
    bool delFIDinSAD(std::vector<FID_SAD>& list, const std::uint8_t* stream, std::uint32_t newSize,
                     std::uint32_t& consumed, std::uint32_t& count);
    // setFIDVec's out-of-line parts (the walk recurses through it once per level: their locals
    // stay out of its frame). resealFID: an identifier whose tag's checksum or CRC alone is
    // wrong, checked again and re-sealed when the entry it names checks; true when kept.
    // dropFID: names a removed identifier and sets its length to the bytes dropped (after a
    // length that cannot be trusted, up to the next sound identifier); true when it ends the
    // stream (then the end marker).
    [[gnu::noinline]] bool resealFID(Files& files, ResultEFE& result, Location& loc, std::uint8_t* image,
                                     MetadataReader* reader, FIDPtr& fid, const std::vector<FID_SAD>& list);
    [[gnu::noinline]] bool dropFID(const std::uint8_t* stream, std::uint32_t size, FIDPtr& fid, int rc, TreeWalk& walk,
                                   const std::vector<FID_SAD>& list);
    // Marks the blocks of the directory's extents (as now recorded) in result's metadata set.
    void allocSAD(const std::vector<FID_SAD>& list, ResultEFE& result);
    // Concatenates the data of the extents of list into dest; answers the bytes copied.
    std::uint32_t copyFIDinSAD(std::uint8_t* dest, const std::vector<FID_SAD>& list);

    // checkEFE's checks of a directory or stream directory entry (kind: the file-type class)
    // after its tag: the identifier stream walked and compacted, its extents marked in child.
    // infoLength: the new stream size; rewrite: the entry must be rewritten. 0, or 2.
    int checkDirectory(std::uint8_t* entry, std::uint32_t block, int kind, std::uint8_t* image, MetadataReader* reader,
                       ResultEFE& parent, ResultEFE& child, std::uint64_t& infoLength, std::uint16_t& linkCount,
                       bool& rewrite);
    // checkEFE with a fresh child result of parent; on a descriptor error with a reader the
    // entry's extent is taken from the secondary once and checked again. child receives the
    // passing result.
    int checkEntry(const UdfLongAd& icb, std::uint8_t* image, MetadataReader* reader, ResultEFE& parent,
                   Location& loc, std::unique_ptr<ResultEFE>& child);
    // checkEntry after a descriptor error: the secondary's copy, then a re-seal of either copy
    // (out of line: the walk recurses through checkEntry once per level). named: the length of
    // the walk's names before the entry.
    [[gnu::noinline]] int checkEntryAgain(const UdfLongAd& icb, std::uint8_t* image, MetadataReader* reader,
                                          ResultEFE& parent, Location& loc, std::unique_ptr<ResultEFE>& child,
                                          std::size_t named);
    // The allocation extent descriptor named by an allocation descriptor (block, byte length):
    // inside the image, its tag sound (the secondary tried once with a reader) and its
    // descriptors within it. The checked descriptor in the image, or null.
    std::uint8_t* checkAED(std::uint8_t* image, std::uint32_t imageBlocks, MetadataReader* reader, bool& dirty,
                           std::uint32_t block, std::uint32_t length);
    // Whether [start, start + blocks) meets an area the layout reserves in partition reference.
    bool overlapsFixed(std::uint16_t reference, std::uint32_t start, std::uint32_t blocks);
    // The block of the metadata partition where the identifier that begins at byte pos of a
    // directory's stream lies. TreeWalk::kNoEntry when pos lies beyond the list.
    std::uint32_t fidBlock(std::uint32_t pos, const std::vector<FID_SAD>& list) const;
    // After an identifier at byte from whose length cannot be trusted: the next 4-byte position
    // where a sound identifier begins (tag identifier, checksum, CRC and tag location right),
    // or size when there is none.
    std::uint32_t resyncFIDs(const std::uint8_t* stream, std::uint32_t from, std::uint32_t size,
                             const std::vector<FID_SAD>& list);
    // Reports percent of the walk through the repair's relay, once per value.
    void reportTreeProgress(ResultEFE& result);
    // ---- end of tree check internals ----
    // ---- repair sequence internals (volume structures, reallocation, rewrite) ----
    // doRepair (findings null) or checkRepair (findings: where the damage found goes; nothing
    // is written).
    // walked: taken in (doRepair) or filled (checkRepair).
    void repairVolume(const platform::mountinfo_t& info, bool geometryFromDevice, std::vector<std::string>* findings,
                      WalkedTree* walked);
    // Whether the area of kind on the medium holds the bytes writeData would write there.
    bool areaOnMediumMatches(DescriptorEnum kind);
    // Whether the mirror (read through mirror, mirrorBlocks long) holds the primaryBlocks
    // blocks of image.
    bool mirrorMatches(MetadataReader& mirror, const std::uint8_t* image, std::uint32_t primaryBlocks,
                       std::uint32_t mirrorBlocks);
    // ---- end of repair sequence internals ----

    // The builder of kind (a programming error when there is none).
    DescriptorDataBase& descriptorData(DescriptorEnum kind) const;

    DriveCtrl* m_pDriveCtrl;
    SectorMap m_sectorMap;
    FormatData* m_pFormatData;
    // The integrity area's buffer between SetLVID(true) and SetLVID(false).
    std::uint8_t* m_pLVIDBuffer = nullptr;
    // The image's size in blocks while the repair walks the tree.
    std::uint32_t m_ulImageBlocks = 0;
    // What the last repair or check did to the tree, entry by entry.
    RepairReport m_report;
};

} // namespace kivutill
