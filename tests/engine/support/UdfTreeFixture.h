#pragma once
// Kiv UDF volumes holding a tree of directories and files, for the check and repair tests, the
// fuzz targets and the benchmarks.
//
// A tree (Tree, Node) is laid into a metadata partition with the engine's own record encoders
// and builders: one extended file entry a block for every file, directory and stream
// directory; file identifiers embedded in the directory's entry while they fit it, else in
// short-AD extents of the metadata partition (with allocation extent descriptors when the
// descriptors do not fit the entry, or when the node asks for them); file data as long-AD
// extents of the physical partition, from the file extent area on. The result is an in-memory
// form (MetadataImage: the metadata partition's bytes and where each entry went), usable
// without any device, and the same form written into a formatted volume: both metadata file
// bodies (main and mirror, with extra extents in the file extent area when the metadata
// outgrows one erase block), both metadata file entries, the metadata bitmap and its entry,
// the unallocated space bitmap and a closed integrity descriptor with the tree's counts, the
// next unique ID and the free space.
//
// Counts follow the card's tree walk: every file entry is a file (named streams included),
// every directory is a directory (the root included); stream directories count as neither.
//
// Sizes: all blocks are 2048 bytes. Memory is about the metadata partition's size (one block
// an entry) plus one record per entry; time is linear in the number of entries.
#include "engine/udf/ondisk/UdfTypes.h"
#include "platform/Machine.h"
#include "platform/sim/SimMachine.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kivutill {
class FormatData;
}

namespace udftree {

inline constexpr std::uint32_t kBlock = 2048;

// One node of a tree. A file has contents (given bytes, or `size` bytes of the deterministic
// pattern of `seed`); a directory has children. Either may carry named streams (files) in a
// stream directory of its own.
struct Node {
    enum class Kind { File, Directory };
    Kind kind = Kind::File;
    std::string name;  // 8-bit characters, 1 to 254 bytes, unique among the siblings

    // File.
    std::optional<std::vector<std::uint8_t>> contents;
    std::uint64_t size = 0;
    std::uint32_t seed = 0;

    // Directory.
    std::vector<Node> children;
    // File identifiers in short-AD extents even when they would fit the entry.
    bool shortAds = false;
    // Short-AD form: blocks per data extent (0: one extent as long as an extent may be).
    std::uint32_t extentBlocks = 0;
    // Short-AD form: data extents recorded in the entry before an allocation extent descriptor
    // takes the rest (0: as many as fit the entry).
    std::uint32_t adsInEntry = 0;

    // Named streams (files) of a stream directory attached to this entry; with streamDirectory
    // also an empty one.
    std::vector<Node> streams;
    bool streamDirectory = false;

    bool isDir() const { return kind == Kind::Directory; }
    bool hasStreams() const { return streamDirectory || !streams.empty(); }
    std::uint64_t byteSize() const { return contents ? contents->size() : size; }
};

struct Tree {
    Node root;  // a directory; its name is not recorded
    // A system stream directory named by the file set descriptor, with these named streams.
    std::vector<Node> systemStreams;
    bool systemStreamDirectory = false;
};

// ---- making trees -------------------------------------------------------------------------

Node file(std::string name, std::uint64_t size, std::uint32_t seed = 0);
Node file(std::string name, std::vector<std::uint8_t> contents);
Node dir(std::string name, std::vector<Node> children = {});
// A directory whose identifiers lie in one-block short-AD extents, the first two in the entry
// and the rest in an allocation extent descriptor.
Node longDir(std::string name, std::vector<Node> children);
// prefix and i with at least width digits ("f", 7, 6: "f000007").
std::string numbered(const char* prefix, std::uint32_t i, std::size_t width);
// count files "f000001".. of fileSize bytes in directory "wide".
Tree wideTree(std::uint32_t count, std::uint64_t fileSize);
// levels nested directories "d0001"/"d0002"/..., each with one file of fileSize bytes.
Tree deepTree(std::uint32_t levels, std::uint64_t fileSize);
// A bit of everything: nested directories, files with given contents and with patterns (one
// over several blocks, an empty one), a directory of 300 files (short ADs), a long directory
// in one-block short-AD extents, named streams on a file and on a directory, a system stream
// directory. allocationExtent: the long directory's extents after the second one lie in an
// allocation extent descriptor (7zz cannot read such a directory and refuses the volume).
Tree sampleTree(bool allocationExtent = false);

// The bytes of a file node.
std::vector<std::uint8_t> contentsOf(const Node& file);
// 64-bit FNV-1a of bytes.
std::uint64_t hashBytes(const std::uint8_t* data, std::size_t size, std::uint64_t h = 14695981039346656037ULL);
std::uint64_t contentHash(const Node& file);

// The tree's counts as the card's tree walk makes them.
struct Counts {
    std::uint32_t files = 0;
    std::uint32_t directories = 0;
};
Counts countTree(const Tree& tree);

// ---- the volume's geometry and areas ----------------------------------------------------------

// A card geometry in 2048-byte sectors. The default is the smallest the layout accepts
// (3 GiB, 2 MiB erase blocks, 32 KiB page groups).
struct Geometry {
    std::uint16_t pageGroup = 16;
    std::uint32_t eraseBlock = 1024;
    std::uint32_t lastLBA = 1572863;
};

// Where the volume's areas lie (absolute sectors unless said otherwise).
struct Areas {
    std::uint32_t partitionStart = 0;   // E
    std::uint32_t partitionLength = 0;  // sectors
    std::uint32_t fileExtentArea = 0;   // first block (partition-relative) for data
    std::uint32_t mvds = 0, rvds = 0, vdsSectors = 0;
    std::uint32_t lvid = 0, lvidSectors = 0;
    std::uint32_t anchors[3] = {};
    std::uint32_t vrs = 0;
    std::uint32_t usb = 0, usbSectors = 0;
    std::uint32_t mffe = 0, mbfe = 0, mbb = 0, mirrorFE = 0;  // sectors
    std::uint32_t body = 0, mirrorBody = 0;                   // sectors
    std::uint32_t eraseBlock = 0;
};
Areas areasOf(const Geometry& g);

// The layout of a volume of geometry g as the repair prepares it before its tree walk: a
// metadata partition of metadataBlocks blocks, with the file set descriptor and its terminator
// (blocks 0-1) in use.
std::unique_ptr<kivutill::FormatData> repairLayout(std::uint32_t metadataBlocks, const Geometry& g = {});

// ---- the in-memory form ---------------------------------------------------------------------

// One extent: {length in bytes, first block} in the partition its list belongs to.
struct Extent {
    std::uint32_t length = 0;
    std::uint32_t block = 0;
};

// Where one entry of the tree went.
struct EntryPlace {
    enum class Kind { File, Directory, StreamDirectory };
    Kind kind = Kind::File;
    std::string path;           // "/" for the root, "/a/b"; a stream: "/a/b:s"; a stream directory "/a/b:"
    std::uint32_t icb = 0;      // block of its entry (metadata partition)
    std::uint64_t uniqueId = 0;
    std::uint64_t size = 0;     // file: bytes; directory: bytes of its identifiers
    std::int64_t parent = -1;   // index of the directory (or stream owner) it is recorded in
    // Its identifier in the parent's stream: byte offset in the metadata partition, length.
    std::uint64_t fidOffset = 0;
    std::uint32_t fidLength = 0;
    // Directory: where its own parent identifier lies, same form.
    std::uint64_t parentFidOffset = 0;
    bool embedded = true;            // directory: identifiers inside the entry
    std::vector<Extent> data;        // file: data extents (physical partition)
    std::vector<Extent> stream;      // short-AD directory: identifier extents (metadata partition)
    std::vector<std::uint32_t> aeds; // short-AD directory: allocation extent descriptor blocks
    std::int64_t streamDirectory = -1;  // index of its stream directory
    const Node* node = nullptr;      // the tree's node (files and directories)
};

struct MetadataImage {
    std::uint32_t blockSize = kBlock;
    std::vector<std::uint8_t> bytes;  // blocks() blocks: the metadata partition
    std::uint32_t usedBlocks = 0;     // blocks 0 .. usedBlocks - 1 are in use
    std::uint16_t serial = 1;         // tag serial number of every descriptor made
    std::vector<EntryPlace> entries;  // entries[0] is the root
    std::int64_t systemStreamDirectory = -1;
    Counts counts;
    std::uint64_t nextUniqueId = 16;
    // Physical partition (blocks relative to its start): the file data in use (runs of adjacent
    // files' blocks), and the metadata
    // file's and the mirror's extents (the first of each is the default body).
    std::vector<Extent> fileData;
    std::vector<Extent> mainExtents;
    std::vector<Extent> mirrorExtents;

    std::uint32_t blocks() const { return static_cast<std::uint32_t>(bytes.size() / blockSize); }
    std::uint8_t* block(std::uint32_t n) { return bytes.data() + std::size_t{n} * blockSize; }
    const std::uint8_t* block(std::uint32_t n) const { return bytes.data() + std::size_t{n} * blockSize; }
    // The entry at path, or -1.
    std::int64_t find(const std::string& path) const;
};

// Lays tree into a metadata partition of a volume of geometry g. fsdAndTerminator: the file
// set descriptor and its terminator (two blocks) as the volume records them; absent, they are
// made by the engine's metadata body builder. The partition is at least one erase block and a
// whole number of erase blocks. Throws std::invalid_argument for a tree that cannot be
// recorded (bad name, too many streams for one entry, no room on the volume).
MetadataImage buildMetadataImage(const Tree& tree, const Geometry& g, std::uint16_t serial = 1,
                                 const std::uint8_t* fsdAndTerminator = nullptr);

// ---- volumes on images -----------------------------------------------------------------------

// Formats image (created sparse, or truncated to the geometry's size) with the card format's
// volume writer (the engine's layout and Command) on a simulated disk; label: the volume label.
void formatImage(const std::string& image, const Geometry& g = {}, const char* label = "KIVTREE");
// The geometry of the Kiv UDF volume on image (from its primary volume descriptor and size).
Geometry readGeometry(const std::string& image);
// Writes tree into the formatted, empty Kiv UDF volume on image (a plain image or a simulated
// card's image): metadata, file data, bitmaps, metadata entries and a closed integrity
// descriptor. Answers what it wrote. Throws std::runtime_error on an I/O failure.
MetadataImage layTree(const std::string& image, const Tree& tree);
// formatImage, then layTree.
MetadataImage makeVolumeImage(const std::string& image, const Tree& tree, const Geometry& g = {},
                              const char* label = "KIVTREE");

// A simulated machine with one disk, /dev/sdb, of 2048-byte blocks over image, installed as the
// process machine while it lives.
class ImageMachine {
public:
    explicit ImageMachine(const std::string& image);
    ImageMachine(const ImageMachine&) = delete;
    ImageMachine& operator=(const ImageMachine&) = delete;
    platform::sim::SimDevice& disk() { return *m_disk; }

private:
    platform::sim::SimMachine m_machine;
    platform::ScopedMachine m_scoped{m_machine};
    platform::sim::SimDevice* m_disk = nullptr;
};

// ---- image I/O --------------------------------------------------------------------------------

std::vector<std::uint8_t> readSectors(const std::string& image, std::uint64_t sector, std::uint64_t count);
void writeSectors(const std::string& image, std::uint64_t sector, const std::vector<std::uint8_t>& bytes);
void writeBytes(const std::string& image, std::uint64_t offset, const std::uint8_t* data, std::size_t size);

// Re-seals the tag of the descriptor at data (identifier, CRC length by the kind's rule over
// size bytes, CRC, checksum) keeping its serial number and location. False for an unknown kind.
bool resealTag(std::uint8_t* data, std::size_t size);

} // namespace udftree
