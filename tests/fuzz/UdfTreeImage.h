#pragma once
// A small Kiv UDF directory tree written into an in-memory image of a metadata partition, with
// the engine's own record encoders: the file set descriptor and its terminator at blocks 0-1,
// the root directory at block 2, then every entry one block each in creation order, file data
// in the physical partition from the file extent area on. Used by the directory-tree check's
// tests and its fuzzing entry.
#include "engine/udf/layout/FormatData.h"
#include "engine/udf/ondisk/UdfTypes.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kivutill::treeimage {

inline constexpr std::uint32_t kBlock = 2048;

// The layout of the smallest card the layout accepts (P 2048, G 16, E 1024, 3 GiB), prepared as
// the repair prepares it before the walk: a metadata partition of metadataBlocks blocks with
// the file set descriptor and its terminator (blocks 0-1) registered.
std::unique_ptr<FormatData> makeRepairLayout(std::uint32_t metadataBlocks);
// First block of the file extent area of that layout (relative to the partition).
std::uint32_t fileExtentArea(const FormatData& layout);

// How a directory records its identifiers: embedded in its entry, in short-descriptor extents
// (extentBytes each), or with the extents after the first listed in an allocation extent
// descriptor.
enum class DirForm { Embedded, Short, ShortWithAed };

struct Node {
    std::string name;
    bool directory = false;
    int parent = -1;
    std::vector<int> children;
    DirForm form = DirForm::Embedded;
    std::uint32_t dataBytes = 0;  // a file's length (> 0)
    bool stream = false;          // a file with a stream directory holding one stream file
    // Assigned by build().
    std::uint32_t block = 0;
    std::uint64_t uniqueId = 0;
    std::uint32_t dataBlock = 0;                // a file's data (physical partition)
    std::vector<std::uint32_t> extentBlocks;    // a short-descriptor directory's extents
    std::uint32_t aedBlock = 0;
    std::uint32_t streamDirBlock = 0;
    std::uint32_t streamFileBlock = 0;
    std::uint32_t streamFileData = 0;
    std::uint32_t fidOffset = 0;  // this entry's identifier in its parent's stream
};

// A recorded descriptor of the image: byte offset, byte length, tag identifier, tag location.
struct Place {
    std::uint64_t offset = 0;
    std::uint32_t length = 0;
    std::uint16_t tagId = 0;
    std::uint32_t location = 0;
};

class TreeImage {
public:
    TreeImage(const FormatData& layout, std::uint32_t blocks, std::uint32_t extentBytes = 512);

    int addDir(int parent, const std::string& name, DirForm form = DirForm::Embedded);
    int addFile(int parent, const std::string& name, std::uint32_t bytes, bool stream = false);
    // Writes the whole tree (and the file set descriptor) into the image.
    void build();

    UdfLongAd rootIcb() const;
    std::uint8_t* entry(int node) { return image.data() + std::uint64_t{nodes[static_cast<std::size_t>(node)].block} * kBlock; }
    // The directory's identifier stream as recorded (gathered from its extents).
    std::vector<std::uint8_t> stream(int directory) const;
    // The identifier of node in its parent's stream, in the image (the stream position found
    // through the parent's extents).
    std::uint8_t* fid(int node);
    // Recomputes the tag of the entry of node, of the identifier of node in its parent, of an
    // allocation extent descriptor at block.
    void resealEntry(int node);
    void resealFid(int node);
    void resealAed(std::uint32_t block);
    void resealPlace(const Place& place);

    const FormatData& layout;
    std::uint32_t extentBytes;
    std::vector<std::uint8_t> image;
    std::vector<Node> nodes;  // 0: the root
    std::vector<Place> places;

private:
    int add(Node n);
    std::uint8_t* streamByte(int directory, std::uint32_t pos);
    void writeDirectory(int node);
    void writeFile(std::uint32_t block, std::uint64_t uniqueId, std::uint32_t dataBlock, std::uint32_t bytes,
                   std::uint32_t streamDirBlock, std::uint64_t streamSize);
    void writeEntry(std::uint32_t block, std::uint8_t fileType, std::uint16_t adType, std::uint16_t linkCount,
                    std::uint64_t infoLength, std::uint64_t objectSize, std::uint64_t blocksRecorded,
                    std::uint64_t uniqueId, const std::vector<std::uint8_t>& descriptors,
                    const UdfLongAd* streamIcb);
    std::vector<std::uint8_t> makeStream(int node);

    std::uint32_t m_nextBlock = 3;
    std::uint32_t m_nextData = 0;
    std::uint64_t m_nextUniqueId = 16;
};

} // namespace kivutill::treeimage
