/*
 * Builds complete UDF volumes in image files from a described Tree. formatImage runs the engine's
 * own format on a simulated disk; layTree then reads the geometry and file set descriptor back,
 * has buildMetadataImage lay out the metadata partition in memory, and writes the file data, both
 * metadata copies, their file entries, the bitmaps and the integrity descriptor. The format must
 * come first, because layTree patches entries it wrote. Layer does the layout in a recursive walk
 * with two cursors, one for metadata blocks and one for file data blocks, and both end up in the
 * MetadataImage that the later steps read.
 */
#include "engine/support/UdfTreeFixture.h"
#include "platform/ByteOrder.h"

#include "engine/drive/DriveCtrl.h"
#include "engine/udf/build/KivBuilderFactory.h"
#include "engine/udf/build/LVIDDescriptorData.h"
#include "engine/udf/layout/FormatData.h"
#include "engine/udf/ondisk/UdfRecordCodec.h"
#include "engine/udf/write/Command.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>

namespace udftree {

namespace k = kivutill;
using platform::le16;
using platform::le32;
using platform::putLe16;
using platform::putLe32;
using platform::putLe64;

namespace {

// Size of an extended file entry's fixed part; extended attributes, if present, and then the
// allocation descriptors or embedded data follow it.
constexpr std::uint32_t kEfeHeader = 216;
// Fixed part of an allocation extent descriptor: the 16-byte tag, the previous extent's location
// at 16 and the length of its descriptors at 20.
constexpr std::uint32_t kAedHeader = 24;
// The longest extent an allocation descriptor records (30-bit length), in whole blocks.
constexpr std::uint32_t kMaxExtentBytes = (0x3FFFFFFFu / kBlock) * kBlock;
constexpr std::uint16_t kTagEFE = 266;
constexpr std::uint16_t kTagFID = 257;
constexpr std::uint16_t kTagAED = 258;


// Rounds up to whole blocks: with 2048-byte blocks, 0 gives 0, 1 gives 1 and 2049 gives 2.
std::uint32_t ceilBlocks(std::uint64_t bytes) { return static_cast<std::uint32_t>((bytes + kBlock - 1) / kBlock); }

// Seals the tag of the descriptor at data (size bytes available) with tag identifier id.
void seal(std::uint8_t* data, std::size_t size, std::uint16_t id, std::uint16_t serial, std::uint32_t location) {
    const std::span<std::uint8_t> d(data, size);
    putLe16(data, id);  // the CRC-length rule reads the kind's fields, not the tag
    // The CRC covers the body, so every field must be in place before sealing; a later change
    // needs a new seal.
    const std::optional<std::uint16_t> crcLength = k::udfCrcLengthRule(id, d);
    if (!crcLength || !k::writeUdfTag(d, id, serial, location, *crcLength))
        throw std::logic_error("cannot seal descriptor " + std::to_string(id));
}

std::unique_ptr<k::FormatData> makeLayout(const Geometry& g) {
    // The layout comes back without init(); each caller runs it, after setting the serial number
    // where it needs one.
    return std::make_unique<k::FormatData>(static_cast<std::uint16_t>(kBlock), g.eraseBlock, g.pageGroup, g.lastLBA,
                                           "Kiv-PRO", 0x11, false, k::makeKivBuilderFactory());
}

// The tree walk that lays entries into the image.
class Layer {
public:
    Layer(MetadataImage& out, const Geometry& g, const k::FormatData& layout)
        : m_out(out), m_areas(areasOf(g)), m_time(layout.getRecordingTime()),
          m_implementationId(k::FormatData::FI_IMPLEMENTATION_ID) {
        // File data starts behind the mirror metadata body, counted in blocks from the partition
        // start.
        m_physical = m_areas.fileExtentArea;
    }

    // Lays the root and everything below it, then the system stream directory. The two blocks for
    // the file set descriptor must already be allocated, or the root does not land on block 2.
    void layRoot(const Tree& tree) {
        EntryPlace root;
        root.kind = EntryPlace::Kind::Directory;
        root.path = "/";
        root.icb = allocate(1);  // block 2, after the file set descriptor and its terminator
        root.uniqueId = 0;
        root.node = &tree.root;
        m_out.entries.push_back(root);
        layDirectory(0, tree.root.children, tree.root, 4);
        if (tree.systemStreamDirectory || !tree.systemStreams.empty()) {
            // The parent is left unset, so layDirectory names this directory as its own parent.
            // With the path ":", a stream "sys" gets the path ":sys".
            EntryPlace s;
            s.kind = EntryPlace::Kind::StreamDirectory;
            s.path = ":";
            s.icb = allocate(1);
            s.uniqueId = m_nextUid++;
            m_out.entries.push_back(s);
            const std::int64_t index = static_cast<std::int64_t>(m_out.entries.size() - 1);
            m_out.systemStreamDirectory = index;
            // Default options: no forced short ADs and no streams, so the directory is embedded
            // whenever its identifiers fit.
            Node options;
            layDirectory(static_cast<std::size_t>(index), tree.systemStreams, options, 13);
        }
    }

    std::uint32_t physicalCursor() const { return m_physical; }
    std::uint64_t nextUniqueId() const { return m_nextUid; }

    // Hands out the next blocks in order, zero-filled: with 3 in use, allocate(2) returns 3 and
    // leaves 5. Growth can move the buffer, so a pointer from block() must not be kept across a
    // call.
    std::uint32_t allocate(std::uint32_t blocks) {
        const std::uint32_t first = m_out.usedBlocks;
        m_out.usedBlocks += blocks;
        const std::size_t need = std::size_t{m_out.usedBlocks} * kBlock;
        if (m_out.bytes.size() < need) {
            if (m_out.bytes.capacity() < need) m_out.bytes.reserve(std::max(need, m_out.bytes.capacity() * 2));
            m_out.bytes.resize(need);
        }
        return first;
    }

private:
    // A new entry for child (named in the directory at parent) with its own entry block.
    std::size_t addEntry(const Node& child, std::size_t parent, const std::string& path, EntryPlace::Kind kind) {
        // The recorded name has one more byte in front for its compression ID, and its length must
        // fit in a byte: 254 + 1 = 255.
        if (child.name.empty() || child.name.size() > 254)
            throw std::invalid_argument("bad name \"" + child.name + "\" in " + m_out.entries[parent].path);
        EntryPlace e;
        e.kind = kind;
        e.path = path;
        e.icb = allocate(1);
        e.uniqueId = m_nextUid++;
        e.parent = static_cast<std::int64_t>(parent);
        e.node = &child;
        // This can move the entries in memory. Callers therefore keep indices, and look an entry
        // up again after laying anything that may add one.
        m_out.entries.push_back(std::move(e));
        return m_out.entries.size() - 1;
    }

    static std::string childPath(const std::string& parentPath, const std::string& name, bool stream) {
        // For example "/a.txt:" and "icon" give "/a.txt:icon", while the directory "/A" and "B"
        // give "/A/B".
        if (stream) return parentPath + name;  // parentPath ends in ':'
        return parentPath == "/" ? "/" + name : parentPath + "/" + name;
    }

    // Lays the directory (file type 4) or stream directory (13) at index with children; options
    // carry the short-AD choices. The parent identifier names the directory's parent, a stream
    // directory's owner, or (system stream directory) itself.
    void layDirectory(std::size_t index, const std::vector<Node>& children, const Node& options, std::uint8_t fileType) {
        const bool stream = fileType == 13;
        const std::string dirPath = m_out.entries[index].path;
        std::vector<std::size_t> kids;
        kids.reserve(children.size());
        // Starts with the parent identifier, which has no name. Children get their entry blocks in
        // this loop, before any identifier is written, because an identifier records its child's
        // block and unique ID.
        std::uint64_t total = k::udfFidLength(0);
        for (const Node& c : children) {
            if (stream && c.isDir()) throw std::invalid_argument("a stream is a file: " + dirPath + c.name);
            const auto kind = c.isDir() ? EntryPlace::Kind::Directory : EntryPlace::Kind::File;
            kids.push_back(addEntry(c, index, childPath(dirPath, c.name, stream), kind));
            total += k::udfFidLength(static_cast<std::uint32_t>(c.name.size()) + 1);
        }
        // Identifiers go inside the entry if they fit behind its header, 1832 bytes with 2048-byte
        // blocks, unless the options force short ADs.
        const bool embedded = !options.shortAds && total <= kBlock - kEfeHeader;
        std::uint32_t streamFirst = 0;
        // Taken after all the children's entry blocks and before anything below them, as one
        // adjacent run.
        if (!embedded) streamFirst = allocate(ceilBlocks(total));

        // The identifiers, each sealed for the block it starts in.
        std::vector<std::uint8_t> fids(static_cast<std::size_t>(total));
        const EntryPlace& self = m_out.entries[index];
        // A directory without a parent, such as the root, names itself.
        std::uint32_t parentIcb = self.icb;
        std::uint64_t parentUid = self.uniqueId;
        if (self.parent >= 0) {
            parentIcb = m_out.entries[static_cast<std::size_t>(self.parent)].icb;
            parentUid = m_out.entries[static_cast<std::size_t>(self.parent)].uniqueId;
        }
        const std::uint32_t selfIcb = self.icb;
        // Byte offset of the first identifier in the metadata image, from which tests can find
        // each one. Embedded in block 5 of 2048 bytes it is 5 * 2048 + 216 = 10456.
        const std::uint64_t base = embedded ? std::uint64_t{selfIcb} * kBlock + kEfeHeader : std::uint64_t{streamFirst} * kBlock;
        std::uint32_t pos = 0;
        // Encodes one identifier at pos, seals it and moves pos on. With the stream starting at
        // block 10, an identifier at byte 4100 is sealed for block 10 + 4100 / 2048 = 12, even if
        // it runs over into the next block.
        auto put = [&](const k::UdfFIDFields& f) {
            const std::uint32_t len = k::encodeFID(f, std::span<std::uint8_t>(fids.data() + pos, fids.size() - pos));
            if (len == 0) throw std::invalid_argument("cannot record an identifier in " + dirPath);
            seal(fids.data() + pos, len, kTagFID, m_out.serial, embedded ? selfIcb : streamFirst + pos / kBlock);
            const std::uint32_t at = pos;
            pos += len;
            return std::pair<std::uint32_t, std::uint32_t>{at, len};
        };
        k::UdfFIDFields parentFid;
        parentFid.parent = true;
        parentFid.directory = true;
        parentFid.icbLength = kBlock;
        parentFid.icbBlock = parentIcb;
        parentFid.uniqueId = parentUid;
        m_out.entries[index].parentFidOffset = base + put(parentFid).first;
        // One link for the directory itself, plus one for each subdirectory, whose parent
        // identifier points back here. A stream directory adds one more when the entry is written.
        std::uint16_t links = 1;
        for (std::size_t i = 0; i < kids.size(); ++i) {
            EntryPlace& e = m_out.entries[kids[i]];
            k::UdfFIDFields f;
            f.directory = e.kind == EntryPlace::Kind::Directory;
            f.icbLength = kBlock;
            f.icbBlock = e.icb;
            f.uniqueId = e.uniqueId;
            f.name = children[i].name;
            const auto [at, len] = put(f);
            e.fidOffset = base + at;
            e.fidLength = len;
            if (f.directory) ++links;
        }

        // The children's subtrees.
        for (std::size_t i = 0; i < kids.size(); ++i) {
            if (children[i].isDir())
                layDirectory(kids[i], children[i].children, children[i], 4);
            else
                layFile(kids[i], children[i]);
        }

        // The entry: identifiers embedded, or short ADs (and allocation extent descriptors).
        std::vector<std::uint8_t> ads;
        // Looked up afresh, since laying the subtrees has added entries.
        EntryPlace& me = m_out.entries[index];
        me.size = total;
        me.embedded = embedded;
        if (embedded) {
            ads = std::move(fids);
        } else {
            // The last block's rest stays zero from allocate.
            std::memcpy(m_out.block(streamFirst), fids.data(), fids.size());
            // The blocks are adjacent either way; a small extentBlocks only cuts them into more
            // descriptors. With 2048-byte blocks and extentBlocks 1, 5000 bytes become extents of
            // 2048, 2048 and 904.
            const std::uint32_t perExtent = options.extentBlocks ? options.extentBlocks * kBlock : kMaxExtentBytes;
            std::vector<Extent> extents;
            for (std::uint64_t at = 0; at < total; at += perExtent) {
                const auto len = static_cast<std::uint32_t>(std::min<std::uint64_t>(perExtent, total - at));
                extents.push_back({len, streamFirst + static_cast<std::uint32_t>(at / kBlock)});
            }
            m_out.entries[index].stream = extents;
            ads = shortAdList(index, extents, options.adsInEntry);
        }
        // Must come before writeEntry, which records the stream directory's block in this entry.
        // It adds entries too, so the reference me is not used after it.
        const StreamInfo si = layStreamsOf(index, options);
        const EntryPlace& done = m_out.entries[index];
        k::UdfEXFEFields f;
        f.fileType = fileType;
        f.adType = embedded ? k::kUdfAdEmbedded : k::kUdfAdShort;
        f.permissions = 0x7FFF;
        f.linkCount = static_cast<std::uint16_t>(links + (si.present ? 1 : 0));
        f.informationLength = total;
        // Embedded identifiers take no blocks of their own, so none are recorded.
        f.logicalBlocksRecorded = embedded ? 0 : ceilBlocks(total);
        f.uniqueId = done.uniqueId;
        writeEntry(done.icb, f, ads, si, total + si.size);
    }

    // The data extents' short ADs, the first ones in the entry and the rest in a chain of
    // allocation extent descriptors; answers the entry's part.
    std::vector<std::uint8_t> shortAdList(std::size_t index, const std::vector<Extent>& extents, std::uint32_t adsInEntry) {
        // With 2048-byte blocks an entry has room for 229 short ADs and an allocation extent
        // descriptor for 253.
        constexpr std::uint32_t entryRoom = (kBlock - kEfeHeader) / 8;
        constexpr std::uint32_t aedRoom = (kBlock - kAedHeader) / 8;
        const auto n = static_cast<std::uint32_t>(extents.size());
        // When the list does not fit, the last slot is kept for the pointer to the next
        // descriptor: 300 extents put 228 in the entry and 72 in one allocation extent descriptor.
        std::uint32_t inEntry = n <= entryRoom ? n : entryRoom - 1;
        // Can only lower the number. With 300 extents and adsInEntry 2, the entry holds 2, the
        // first descriptor 252 and the second 46.
        if (adsInEntry > 0 && adsInEntry < n) inEntry = std::min(inEntry, adsInEntry);
        auto encode = [&](std::vector<std::uint8_t>& out, std::uint32_t from, std::uint32_t to) {
            for (std::uint32_t i = from; i < to; ++i) {
                std::uint8_t ad[8];
                k::writeShortAd(ad, extents[i].length, extents[i].block);
                out.insert(out.end(), ad, ad + 8);
            }
        };
        std::vector<std::uint8_t> entryAds;
        encode(entryAds, 0, inEntry);
        // The list that the next pointer is appended to: the entry's first, then that of the
        // latest descriptor.
        std::vector<std::uint8_t>* tail = &entryAds;
        // A deque, because emplace_back leaves its elements where they are; in a vector, growth
        // would leave tail dangling.
        std::deque<std::vector<std::uint8_t>> aeds;
        std::uint32_t next = inEntry;
        // The first descriptor in the chain names the entry's block as its predecessor.
        std::uint32_t previous = m_out.entries[index].icb;
        std::vector<std::uint32_t> blocks;
        while (next < n) {
            const std::uint32_t left = n - next;
            const std::uint32_t here = left <= aedRoom ? left : aedRoom - 1;
            const std::uint32_t aedBlock = allocate(1);
            blocks.push_back(aedBlock);
            aeds.emplace_back();
            encode(aeds.back(), next, next + here);
            next += here;
            // The pointer to this descriptor ends the list before it.
            std::uint8_t ad[8];
            const auto lad = static_cast<std::uint32_t>(aeds.back().size());
            // The top two bits hold extent type 3, which marks a continuation of the allocation
            // descriptors; the lower 30 bits hold the length.
            k::writeShortAd(ad, (kAedHeader + lad) | (3u << 30), aedBlock);
            tail->insert(tail->end(), ad, ad + 8);
            std::uint8_t* p = m_out.block(aedBlock);
            putLe32(p + 16, previous);
            previous = aedBlock;
            tail = &aeds.back();
        }
        // Sealing waits for this second pass because a descriptor gets the pointer to its
        // successor only after its own list was filled, and both the recorded length and the CRC
        // cover that pointer.
        for (std::size_t i = 0; i < aeds.size(); ++i) {
            std::uint8_t* p = m_out.block(blocks[i]);
            putLe32(p + 20, static_cast<std::uint32_t>(aeds[i].size()));
            std::memcpy(p + kAedHeader, aeds[i].data(), aeds[i].size());
            seal(p, kBlock, kTagAED, m_out.serial, blocks[i]);
        }
        m_out.entries[index].aeds = blocks;
        return entryAds;
    }

    // Reserves blocks for the file's data and writes its entry. The data itself is not written
    // here; layTree does that from the recorded extents. An empty file gets an entry with no
    // descriptors.
    void layFile(std::size_t index, const Node& node) {
        const std::uint64_t size = node.byteSize();
        const std::uint32_t blocks = ceilBlocks(size);
        if (std::uint64_t{m_physical} + blocks > m_areas.partitionLength)
            throw std::invalid_argument("no room for " + m_out.entries[index].path);
        std::vector<std::uint8_t> ads;
        std::vector<Extent> data;
        std::uint32_t block = m_physical;
        for (std::uint64_t at = 0; at < size; at += kMaxExtentBytes) {
            const auto len = static_cast<std::uint32_t>(std::min<std::uint64_t>(kMaxExtentBytes, size - at));
            std::uint8_t ad[16];
            // Partition reference 0 is the physical partition, where file data lies; the
            // references to stream directories use 1, the metadata partition.
            k::writeLongAd(ad, len, block, 0);
            ads.insert(ads.end(), ad, ad + 16);
            data.push_back({len, block});
            block += ceilBlocks(len);
        }
        // File data in use, in runs of adjacent blocks (registered as such, not file by file).
        if (blocks && !m_out.fileData.empty() && m_out.fileData.back().block + m_out.fileData.back().length / kBlock == m_physical &&
            std::uint64_t{m_out.fileData.back().length} + std::uint64_t{blocks} * kBlock <= kMaxExtentBytes)
            m_out.fileData.back().length += blocks * kBlock;
        else if (blocks)
            m_out.fileData.push_back({blocks * kBlock, m_physical});
        // Files follow one another without gaps, each from a block of its own, which lets layTree
        // gather them into large writes.
        m_physical += blocks;
        m_out.entries[index].data = data;
        m_out.entries[index].size = size;
        StreamInfo si = layStreamsOf(index, node);
        k::UdfEXFEFields f;
        f.fileType = 5;
        f.adType = k::kUdfAdLong;
        f.permissions = 0x7BDE;
        // The second link is the stream directory's parent identifier, which points back at the
        // file.
        f.linkCount = static_cast<std::uint16_t>(si.present ? 2 : 1);
        f.informationLength = size;
        f.logicalBlocksRecorded = blocks;
        f.uniqueId = m_out.entries[index].uniqueId;
        writeEntry(m_out.entries[index].icb, f, ads, si, size + si.size);
    }

    struct StreamInfo {
        bool present = false;
        std::uint32_t icb = 0;
        std::uint64_t uniqueId = 0;
        std::uint64_t size = 0;  // the named streams' bytes
    };

    // Lays the named streams of owner as a stream directory of their own and answers what the
    // owner's entry must record about it. Without streams nothing is allocated and present stays
    // false.
    StreamInfo layStreamsOf(std::size_t owner, const Node& node) {
        StreamInfo si;
        if (!node.hasStreams()) return si;
        EntryPlace s;
        s.kind = EntryPlace::Kind::StreamDirectory;
        s.path = m_out.entries[owner].path + ":";
        s.icb = allocate(1);
        s.uniqueId = m_nextUid++;
        s.parent = static_cast<std::int64_t>(owner);
        // The owner's entry may move here, so it is addressed by index below.
        m_out.entries.push_back(s);
        const std::size_t index = m_out.entries.size() - 1;
        m_out.entries[owner].streamDirectory = static_cast<std::int64_t>(index);
        Node options;
        layDirectory(index, node.streams, options, 13);
        si.present = true;
        si.icb = m_out.entries[index].icb;
        si.uniqueId = m_out.entries[index].uniqueId;
        // Counts only the streams' contents, not the stream directory's identifiers; the owner
        // adds it to its own length to get the object size.
        for (const Node& f : node.streams) si.size += f.byteSize();
        return si;
    }

    // Writes one complete entry block. The stream directory reference and the object size are set
    // after encodeEXFE and before the seal, so that the CRC covers them.
    void writeEntry(std::uint32_t icb, k::UdfEXFEFields f, const std::vector<std::uint8_t>& ads, const StreamInfo& si,
                    std::uint64_t objectSize) {
        if (ads.size() > kBlock - kEfeHeader) throw std::logic_error("allocation descriptors beyond the entry");
        std::uint8_t* p = m_out.block(icb);
        std::memset(p, 0, kBlock);
        if (!ads.empty()) std::memcpy(p + kEfeHeader, ads.data(), ads.size());
        f.time = m_time;
        f.implementationId = m_implementationId;
        f.lengthOfAllocationDescriptors = static_cast<std::uint32_t>(ads.size());
        if (!k::encodeEXFE(f, std::span<std::uint8_t>(p, kBlock))) throw std::logic_error("cannot encode an entry");
        if (si.present) {
            // The stream directory ICB, a 16-byte long AD at offset 152 in metadata partition
            // reference 1. Its last four bytes take the low 32 bits of the unique ID.
            k::writeLongAd(std::span<std::uint8_t>(p + 152, 16), kBlock, si.icb, 1);
            putLe32(p + 152 + 12, static_cast<std::uint32_t>(si.uniqueId));
        }
        // Object size: the contents plus all the named streams.
        putLe64(p + 64, objectSize);
        seal(p, kBlock, kTagEFE, m_out.serial, icb);
    }

    MetadataImage& m_out;
    Areas m_areas;
    k::UdfTimestamp m_time;
    k::UdfEntityId m_implementationId;
    // Next free block for file data, counted from the partition start.
    std::uint32_t m_physical = 0;
    // The root has 0, so the values 1 to 15 stay unused.
    std::uint64_t m_nextUid = 16;
};

// Owns one descriptor and closes it on leaving the scope, also when an exception passes through.
// It cannot be copied, so the descriptor is closed once.
struct Fd {
    int fd = -1;
    Fd(const std::string& path, int flags) : fd(::open(path.c_str(), flags | O_CLOEXEC, 0600)) {
        if (fd < 0) throw std::runtime_error("cannot open " + path);
    }
    ~Fd() { ::close(fd); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

void pwriteAll(int fd, const std::uint8_t* data, std::size_t size, std::uint64_t offset) {
    // One call may transfer fewer bytes than asked, so the loop goes on from where it stopped.
    while (size > 0) {
        const ssize_t n = ::pwrite(fd, data, size, static_cast<off_t>(offset));
        if (n <= 0) throw std::runtime_error("image write failed");
        data += n;
        size -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
}

void preadAll(int fd, std::uint8_t* data, std::size_t size, std::uint64_t offset) {
    while (size > 0) {
        const ssize_t n = ::pread(fd, data, size, static_cast<off_t>(offset));
        // The end of the image counts as a failure too, so a caller does not go on with a partly
        // filled buffer.
        if (n <= 0) throw std::runtime_error("image read failed");
        data += n;
        size -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
}

// Writes the image's bytes through an extent list (physical partition blocks).
void writeThrough(int fd, const Areas& a, const MetadataImage& mi, const std::vector<Extent>& extents) {
    // Runs on from extent to extent, so the extents take consecutive slices of the image. Together
    // they must cover no more than mi.bytes, which buildMetadataImage ensures by padding to whole
    // erase blocks.
    std::uint64_t at = 0;
    for (const Extent& e : extents) {
        const std::uint64_t bytes = std::uint64_t{ceilBlocks(e.length)} * kBlock;
        pwriteAll(fd, mi.bytes.data() + at, static_cast<std::size_t>(bytes), (std::uint64_t{a.partitionStart} + e.block) * kBlock);
        at += bytes;
    }
}

// Rewrites the metadata (mirror) file entry at sector with the extents and size of the image.
void patchMetadataEntry(int fd, std::uint32_t sector, std::uint32_t partitionStart, const std::vector<Extent>& extents,
                        std::uint32_t blocks) {
    std::vector<std::uint8_t> fe(kBlock);
    preadAll(fd, fe.data(), fe.size(), std::uint64_t{sector} * kBlock);
    // Length of the extended attributes, which lie between the fixed part and the allocation
    // descriptors and are kept as the format wrote them.
    const std::uint32_t lea = le32(fe.data() + 208);
    if (lea + kEfeHeader + 8 * extents.size() > kBlock) throw std::runtime_error("metadata extents beyond the entry");
    // Clears the old descriptors, so that a shorter new list leaves no remains behind it.
    std::memset(fe.data() + kEfeHeader + lea, 0, kBlock - kEfeHeader - lea);
    for (std::size_t i = 0; i < extents.size(); ++i)
        k::writeShortAd(std::span<std::uint8_t>(fe.data() + kEfeHeader + lea + 8 * i, 8), extents[i].length, extents[i].block);
    // The fields that depend on the size: length of the allocation descriptors at 212, information
    // length at 56, object size at 64 and blocks recorded at 72.
    putLe32(fe.data() + 212, static_cast<std::uint32_t>(8 * extents.size()));
    putLe64(fe.data() + 56, std::uint64_t{blocks} * kBlock);
    putLe64(fe.data() + 64, std::uint64_t{blocks} * kBlock);
    putLe64(fe.data() + 72, blocks);
    // Keeps the serial number of the entry on the image. The tag location counts from the
    // partition start, unlike the absolute sector used for the I/O.
    seal(fe.data(), kBlock, kTagEFE, le16(fe.data() + 6), sector - partitionStart);
    pwriteAll(fd, fe.data(), fe.size(), std::uint64_t{sector} * kBlock);
}

// Has the engine's builder for one area make its sectors and writes them where the layout puts
// that area. The layout must already know the blocks in use and the counts the builder records.
void buildArea(int fd, k::FormatData& layout, k::DescriptorEnum kind) {
    k::DescriptorDataBase* b = layout.getDescriptorData(kind);
    if (!b) throw std::logic_error("no builder");
    std::vector<std::uint8_t> buffer(std::size_t{b->getSectorLength()} * kBlock);
    if (!b->makeData(buffer.data())) throw std::logic_error("builder failed");
    pwriteAll(fd, buffer.data(), buffer.size(), std::uint64_t{b->getAbsoluteLocation()} * kBlock);
}

} // namespace

// ---- trees ------------------------------------------------------------------------------------

Node file(std::string name, std::uint64_t size, std::uint32_t seed) {
    // Contents stay unset, so contentsOf derives the bytes from seed and size.
    Node n;
    n.name = std::move(name);
    n.size = size;
    n.seed = seed;
    return n;
}

Node file(std::string name, std::vector<std::uint8_t> contents) {
    Node n;
    n.name = std::move(name);
    n.contents = std::move(contents);
    return n;
}

Node dir(std::string name, std::vector<Node> children) {
    Node n;
    n.kind = Node::Kind::Directory;
    n.name = std::move(name);
    n.children = std::move(children);
    return n;
}

// Puts each block of identifiers in an extent of its own and at most two descriptors in the entry,
// so a directory of more than two blocks needs an allocation extent descriptor.
Node longDir(std::string name, std::vector<Node> children) {
    Node n = dir(std::move(name), std::move(children));
    n.shortAds = true;
    n.extentBlocks = 1;
    n.adsInEntry = 2;
    return n;
}

std::string numbered(const char* prefix, std::uint32_t i, std::size_t width) {
    std::string digits = std::to_string(i);
    // Pads but does not cut: with width 4, 37 becomes "0037" and 12345 stays as it is.
    if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
    return prefix + digits;
}

Tree wideTree(std::uint32_t count, std::uint64_t fileSize) {
    Tree t;
    t.root = dir("");
    Node wide = dir("wide");
    wide.children.reserve(count);
    // The seed is the file's number, so files of the same size still differ in content.
    for (std::uint32_t i = 1; i <= count; ++i) wide.children.push_back(file(numbered("f", i, 6), fileSize, i));
    t.root.children.push_back(std::move(wide));
    return t;
}

Tree deepTree(std::uint32_t levels, std::uint64_t fileSize) {
    Tree t;
    t.root = dir("");
    // Built from the innermost level out, so no node is copied twice.
    Node inner;
    // With levels 2 this makes d0002 first, then d0001 holding a file and d0002. The loop ends
    // when i reaches 0, and with levels 0 the root stays empty.
    for (std::uint32_t i = levels; i >= 1; --i) {
        Node d = dir(numbered("d", i, 4));
        d.children.push_back(file("file", fileSize, i));
        // The innermost level has no directory to take in; afterwards inner is refilled, so the
        // moved-from node is not read.
        if (i < levels) d.children.push_back(std::move(inner));
        inner = std::move(d);
    }
    if (levels > 0) t.root.children.push_back(std::move(inner));
    return t;
}

// One tree with many forms at once: an empty file, an empty directory, nested directories, streams
// on a file, on a directory and on the volume, a directory of 300 files and one with forced short
// ADs.
Tree sampleTree(bool allocationExtent) {
    Tree t;
    t.root = dir("");
    const std::string hello = "Hello, card.\n";
    Node clip = file("CLIP0001.MXF", 3 * kBlock + 100, 1);
    clip.streams = {file("meta", std::vector<std::uint8_t>{'x', 'm', 'l'}), file("thumb", 5000, 2)};
    std::vector<Node> many;
    // Every seventh file is empty: number 7 has 0 bytes, number 8 has 8 * 37 = 296.
    for (std::uint32_t i = 1; i <= 300; ++i) many.push_back(file(numbered("clip_", i, 4) + ".bin", i % 7 == 0 ? 0 : i * 37, 100 + i));
    std::vector<Node> longItems;
    for (std::uint32_t i = 1; i <= 120; ++i) longItems.push_back(file(numbered("long_name_of_a_recorded_item_", i, 4), 64, 1000 + i));
    longItems.push_back(dir("inside", {file("deep.txt", std::vector<std::uint8_t>(hello.begin(), hello.end()))}));
    Node withStreams = dir("STREAMED", {file("a.txt", 10, 7)});
    withStreams.streams = {file("icon", 700, 8)};
    t.root.children.push_back(file("README.TXT", std::vector<std::uint8_t>(hello.begin(), hello.end())));
    t.root.children.push_back(file("empty.dat", 0));
    t.root.children.push_back(dir("CONTENTS", {dir("CLIP", {clip, file("CLIP0002.MXF", 70000, 3)}),
                                               dir("EMPTY"),
                                               dir("A", {dir("B", {dir("C", {file("leaf.bin", 4096, 4)})})})}));
    t.root.children.push_back(dir("MANY", std::move(many)));
    Node longOne = longDir("LONG", std::move(longItems));
    // With 0 the entry takes as many descriptors as fit, so the directory keeps one extent per
    // block but needs no allocation extent descriptor.
    if (!allocationExtent) longOne.adsInEntry = 0;
    t.root.children.push_back(std::move(longOne));
    t.root.children.push_back(std::move(withStreams));
    t.systemStreams = {file("sys", 100, 9)};
    return t;
}

std::vector<std::uint8_t> contentsOf(const Node& n) {
    if (n.contents) return *n.contents;
    std::vector<std::uint8_t> out(static_cast<std::size_t>(n.size));
    // An xorshift generator started from the seed: the same seed and size give the same bytes each
    // time, so expected hashes can be computed without storing contents. With equal seeds, a
    // shorter file is a prefix of a longer one.
    std::uint32_t x = n.seed * 2654435761u + 0x9E3779B9u;
    for (std::size_t i = 0; i < out.size(); ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out[i] = static_cast<std::uint8_t>(x);
    }
    return out;
}

// The 64-bit FNV-1a step. Passing the result back in as h continues the hash, so contents may be
// fed in pieces.
std::uint64_t hashBytes(const std::uint8_t* data, std::size_t size, std::uint64_t h) {
    for (std::size_t i = 0; i < size; ++i) {
        h ^= data[i];
        h *= 1099511628211ULL;
    }
    return h;
}

std::uint64_t contentHash(const Node& n) {
    const std::vector<std::uint8_t> bytes = contentsOf(n);
    return hashBytes(bytes.data(), bytes.size());
}

namespace {
void countInto(const std::vector<Node>& nodes, Counts& c) {
    for (const Node& n : nodes) {
        if (n.isDir()) {
            ++c.directories;
            countInto(n.children, c);
        } else {
            ++c.files;
        }
        // Each stream counts as a file, but the stream directory holding it is not counted, in
        // line with how buildMetadataImage counts its entries.
        c.files += static_cast<std::uint32_t>(n.streams.size());
    }
}
} // namespace

Counts countTree(const Tree& tree) {
    Counts c;
    // The root itself; countInto starts below it, which is also why the root's streams are added
    // separately.
    c.directories = 1;
    countInto(tree.root.children, c);
    c.files += static_cast<std::uint32_t>(tree.root.streams.size() + tree.systemStreams.size());
    return c;
}

// ---- areas -------------------------------------------------------------------------------------

Areas areasOf(const Geometry& g) {
    const k::FormatData::SizeDataKiv s(static_cast<std::uint16_t>(kBlock), g.eraseBlock, g.lastLBA);
    Areas a;
    a.eraseBlock = g.eraseBlock;
    // The partition begins at the second erase block, and the space bitmap is the first thing in
    // it.
    a.partitionStart = g.eraseBlock;
    a.partitionLength = s.getPTN_sects();
    // The body is one erase block E long and the partition starts at E, so the two cancel out:
    // with the mirror body at sector 9000 and E = 512, the area begins at partition block 9000 +
    // 512 - 512 = 9000.
    a.fileExtentArea = s.getDefaultLocationMFBMirror();  // the sector after the mirror body, less E
    a.mvds = 257;
    // Directly after the anchor at lastLBA - 256, as the main sequence directly follows the one at
    // 256.
    a.rvds = g.lastLBA - 255;
    a.vdsSectors = 65536 / kBlock;
    a.lvid = 384;
    a.lvidSectors = 4;
    a.anchors[0] = 256;
    a.anchors[1] = g.lastLBA - 256;
    a.anchors[2] = g.lastLBA;
    a.vrs = 16;
    a.usb = g.eraseBlock;
    a.usbSectors = s.getUSB_sects();
    a.mffe = s.getDefaultLocationMFFE();
    a.mbfe = s.getDefaultLocationMBFE();
    a.mbb = s.getDefaultLocationMBB();
    a.mirrorFE = s.getDefaultLocationMFFEMirror();
    a.body = s.getDefaultLocationMFB();
    a.mirrorBody = s.getDefaultLocationMFBMirror();
    return a;
}

std::unique_ptr<k::FormatData> repairLayout(std::uint32_t metadataBlocks, const Geometry& g) {
    std::unique_ptr<k::FormatData> layout = makeLayout(g);
    layout->init();
    layout->initDescDataRepair(metadataBlocks);
    // Registers the two blocks of the file set descriptor and its terminator. The last argument,
    // 1, stands for the metadata partition, and any result but 0 is a refusal.
    if (layout->inputLocation(0, 2, 1) != 0) throw std::logic_error("file set descriptor not registered");
    return layout;
}

// A linear search over full paths such as "/CONTENTS/CLIP"; -1 when nothing matches.
std::int64_t MetadataImage::find(const std::string& path) const {
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (entries[i].path == path) return static_cast<std::int64_t>(i);
    return -1;
}

// ---- the in-memory form --------------------------------------------------------------------

namespace {
// Blocks of a directory (or stream directory) with these children and its subtrees, at most.
std::uint64_t estimateDirectory(const std::vector<Node>& children);
std::uint64_t estimateStreams(const Node& n) { return n.hasStreams() ? estimateDirectory(n.streams) : 0; }
std::uint64_t estimateDirectory(const std::vector<Node>& children) {
    // Mirrors the sizes layDirectory computes: the parent identifier, then each name with its
    // compression byte.
    std::uint64_t fidBytes = k::udfFidLength(0);
    std::uint64_t blocks = 1;  // the entry
    for (const Node& c : children) {
        fidBytes += k::udfFidLength(static_cast<std::uint32_t>(c.name.size()) + 1);
        blocks += c.isDir() ? estimateDirectory(c.children) : 1;
        blocks += estimateStreams(c);
    }
    // The identifiers out of the entry, one extent a block and an allocation extent
    // descriptor for every 252 of them at most.
    const std::uint64_t streamBlocks = (fidBytes + kBlock - 1) / kBlock;
    // The added 1 covers a descriptor that is only partly used: 1000 blocks of identifiers count
    // 1000 + 3 + 1. The result only sizes a reserve, and allocate still grows the buffer if
    // needed.
    return blocks + streamBlocks + streamBlocks / 252 + 1;
}
std::uint64_t estimateBlocks(const Tree& t) {
    // The 2 is for the file set descriptor and its terminator. The system stream directory is
    // counted even if the tree has none, which keeps this an upper bound.
    return 2 + estimateDirectory(t.root.children) + estimateStreams(t.root) + estimateDirectory(t.systemStreams);
}
} // namespace

namespace {
// Runs work on a thread with a stack of 512 MiB (reserved, used as it grows) and rethrows what
// it throws.
void onLargeStack(const std::function<void()>& work) {
    // Lives on the caller's stack, which is sound because the thread is joined before this
    // function returns.
    struct Job {
        const std::function<void()>* work;
        std::exception_ptr error;
    } job{&work, nullptr};
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) throw std::runtime_error("no thread attributes");
    (void)pthread_attr_setstacksize(&attributes, std::size_t{512} << 20);
    pthread_t thread;
    const int started = pthread_create(
        &thread, &attributes,
        [](void* p) -> void* {
            auto* j = static_cast<Job*>(p);
            try {
                (*j->work)();
            } catch (...) {
                // An exception must not leave the thread's start function, so it is carried over
                // and thrown again after the join.
                j->error = std::current_exception();
            }
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attributes);
    if (started != 0) throw std::runtime_error("cannot start the layer's thread");
    pthread_join(thread, nullptr);
    if (job.error) std::rethrow_exception(job.error);
}
} // namespace

MetadataImage buildMetadataImage(const Tree& tree, const Geometry& g, std::uint16_t serial,
                                 const std::uint8_t* fsdAndTerminator) {
    if (!tree.root.isDir()) throw std::invalid_argument("the root must be a directory");
    std::unique_ptr<k::FormatData> layout = makeLayout(g);
    layout->setSerialNo(serial);
    layout->init();
    layout->initDescData();
    const Areas a = areasOf(g);

    MetadataImage out;
    out.serial = serial;
    // One allocation for the whole partition: an upper bound of the blocks the tree takes.
    const std::uint64_t estimate = estimateBlocks(tree);
    // Rounded up to whole erase blocks, as the final resize below does the same.
    out.bytes.reserve(static_cast<std::size_t>((estimate + g.eraseBlock - 1) / g.eraseBlock * g.eraseBlock) * kBlock);
    Layer layer(out, g, *layout);
    // Takes blocks 0 and 1, so the first block layRoot allocates is 2.
    layer.allocate(2);
    if (fsdAndTerminator) {
        // The two blocks of an already formatted volume are taken over unchanged, apart from the
        // system stream directory set below.
        std::memcpy(out.block(0), fsdAndTerminator, 2 * kBlock);
    } else {
        // The metadata body a format writes: file set descriptor, terminator, root directory.
        k::DescriptorDataBase* body = layout->getDescriptorData(k::DescriptorEnum::MFB);
        std::vector<std::uint8_t> buffer(std::size_t{body->getSectorLength()} * kBlock);
        if (!body->makeData(buffer.data())) throw std::logic_error("metadata body builder failed");
        std::memcpy(out.block(0), buffer.data(), 2 * kBlock);
    }
    // The layer recurses once per level of the tree: deep trees (10^3 levels and more, in
    // sanitizer builds too) are laid on a stack of their own.
    onLargeStack([&] { layer.layRoot(tree); });
    if (out.systemStreamDirectory >= 0) {
        const EntryPlace& s = out.entries[static_cast<std::size_t>(out.systemStreamDirectory)];
        std::uint8_t* fsd = out.block(0);
        // The system stream directory ICB in the file set descriptor. Changing it invalidates the
        // CRC, so the descriptor is sealed again with its own serial number.
        std::memset(fsd + 464, 0, 16);
        k::writeLongAd(std::span<std::uint8_t>(fsd + 464, 16), kBlock, s.icb, 1);
        putLe32(fsd + 464 + 12, static_cast<std::uint32_t>(s.uniqueId));
        seal(fsd, kBlock, 256, le16(fsd + 6), 0);
    }
    for (const EntryPlace& e : out.entries) {
        // Streams are entries of kind File and so count as files; stream directories count as
        // neither.
        if (e.kind == EntryPlace::Kind::File) ++out.counts.files;
        if (e.kind == EntryPlace::Kind::Directory) ++out.counts.directories;
    }
    out.nextUniqueId = layer.nextUniqueId();

    // The partition in whole erase blocks; what one erase block does not hold goes to extra
    // extents after the file data, the main file's first and then the mirror's.
    const std::uint32_t e = g.eraseBlock;
    // At least one erase block: with E = 512, 1000 used blocks become 1024, of which the fixed
    // body holds 512 and an extra extent the other 512.
    const std::uint32_t blocks = std::max(e, (out.usedBlocks + e - 1) / e * e);
    out.bytes.resize(std::size_t{blocks} * kBlock);
    out.mainExtents.push_back({e * kBlock, a.body - a.partitionStart});
    out.mirrorExtents.push_back({e * kBlock, a.mirrorBody - a.partitionStart});
    // Rounds up relative to the start of the file area: with E = 512, a start at 9000 and data up
    // to 9700, the extra extents begin at 9000 + 1024 = 10024.
    std::uint32_t cursor = (layer.physicalCursor() - a.fileExtentArea + e - 1) / e * e + a.fileExtentArea;
    // The most whole erase blocks one extent can record, and at least one. With E = 512 and
    // 2048-byte blocks that is 1023 * 512 = 523776 blocks.
    const std::uint32_t chunk = std::max<std::uint32_t>(1, kMaxExtentBytes / (e * kBlock)) * e;
    for (std::vector<Extent>* list : {&out.mainExtents, &out.mirrorExtents}) {
        for (std::uint32_t left = blocks - e; left > 0;) {
            const std::uint32_t n = std::min(left, chunk);
            list->push_back({n * kBlock, cursor});
            cursor += n;
            left -= n;
        }
    }
    // Checked only here because layFile checks file data alone, not the extra metadata extents
    // behind it.
    if (cursor > a.partitionLength) throw std::invalid_argument("the tree does not fit the volume");
    return out;
}

// ---- volumes on images ------------------------------------------------------------------------

void formatImage(const std::string& image, const Geometry& g, const char* label) {
    {
        Fd fd(image, O_RDWR | O_CREAT);
        // Cutting to 0 first discards any earlier contents; extending then gives a file that reads
        // as zeros, with lastLBA as its last sector.
        if (::ftruncate(fd.fd, 0) != 0 || ::ftruncate(fd.fd, static_cast<off_t>((std::uint64_t{g.lastLBA} + 1) * kBlock)) != 0)
            throw std::runtime_error("cannot size " + image);
    }
    ImageMachine machine(image);
    k::DriveCtrl drive("/dev/sdb", false, 0);
    drive.open(true);
    std::unique_ptr<k::FormatData> layout = makeLayout(g);
    k::FormatData::setVolumeLabel(label);
    layout->init();
    k::Command command(&drive, layout.get());
    k::ReasultRead found;
    command.readData(found);
    // Continues from the serial number of a volume found on the disk, or starts at 1. The layout
    // is then initialised again, now with this number set.
    layout->setSerialNo(found.bValid ? static_cast<std::uint16_t>(found.usSerialNo + 1) : 1);
    layout->init();
    layout->initDescData();
    command.doPart2Format(false, found);
    drive.close();
}

Geometry readGeometry(const std::string& image) {
    struct stat st {};
    // The reads below need sector 257, so an image under 512 blocks is turned away first.
    if (::stat(image.c_str(), &st) != 0 || st.st_size < static_cast<off_t>(kBlock) * 512)
        throw std::runtime_error("no volume image " + image);
    const std::vector<std::uint8_t> pvd = readSectors(image, 257, 1);
    if (le16(pvd.data()) != 1) throw std::runtime_error("no primary volume descriptor in " + image);
    Geometry g;
    g.pageGroup = le16(pvd.data() + 368);
    // The two fields lie in the suffix of the application identifier. The erase block is recorded
    // in page groups: 16 with a page group of 32 gives 512 sectors.
    g.eraseBlock = std::uint32_t{le16(pvd.data() + 370)} * g.pageGroup;
    g.lastLBA = static_cast<std::uint32_t>(static_cast<std::uint64_t>(st.st_size) / kBlock - 1);
    if (g.pageGroup == 0 || g.eraseBlock == 0) throw std::runtime_error("no geometry in " + image);
    return g;
}

MetadataImage layTree(const std::string& image, const Tree& tree) {
    const Geometry g = readGeometry(image);
    const Areas a = areasOf(g);
    // Read back so that the new metadata keeps the file set descriptor and serial number the
    // format gave the volume.
    const std::vector<std::uint8_t> fsd = readSectors(image, a.body, 2);
    MetadataImage mi = buildMetadataImage(tree, g, le16(fsd.data() + 6), fsd.data());
    Fd fd(image, O_RDWR);

    // File data, in block order, gathered into large writes.
    std::vector<const EntryPlace*> files;
    for (const EntryPlace& e : mi.entries)
        if (e.kind == EntryPlace::Kind::File && !e.data.empty()) files.push_back(&e);
    // Entries are listed with a directory's children together, but data blocks are given out depth
    // first, so the entry order is not the block order.
    std::sort(files.begin(), files.end(), [](const EntryPlace* x, const EntryPlace* y) { return x->data[0].block < y->data[0].block; });
    std::vector<std::uint8_t> pending;
    std::uint64_t pendingAt = 0;
    auto flush = [&] {
        if (!pending.empty()) pwriteAll(fd.fd, pending.data(), pending.size(), pendingAt);
        pending.clear();
    };
    for (const EntryPlace* e : files) {
        const std::uint64_t at = (std::uint64_t{a.partitionStart} + e->data[0].block) * kBlock;
        // Starts a new write when the next file does not follow on directly or more than 8 MiB are
        // waiting. For the first file the flush has nothing to write and only the position is set.
        if (pendingAt + pending.size() != at || pending.size() > (8u << 20)) {
            flush();
            pendingAt = at;
        }
        std::vector<std::uint8_t> bytes = contentsOf(*e->node);
        // Zero padding to a whole block keeps the next file's data at its place in the same write.
        bytes.resize(std::size_t{ceilBlocks(bytes.size())} * kBlock);
        pending.insert(pending.end(), bytes.begin(), bytes.end());
    }
    flush();

    writeThrough(fd.fd, a, mi, mi.mainExtents);
    writeThrough(fd.fd, a, mi, mi.mirrorExtents);
    // Both entries still describe the one-erase-block body of the format; each now gets its own
    // extent list, though the bytes behind the two are the same.
    patchMetadataEntry(fd.fd, a.mffe, a.partitionStart, mi.mainExtents, mi.blocks());
    patchMetadataEntry(fd.fd, a.mirrorFE, a.partitionStart, mi.mirrorExtents, mi.blocks());

    // Bitmaps, the metadata bitmap's entry and the integrity descriptor, by the engine's
    // builders over a layout that knows the blocks in use.
    std::unique_ptr<k::FormatData> layout = makeLayout(g);
    layout->setSerialNo(mi.serial);
    layout->init();
    layout->initDescDataRepair(mi.blocks());
    layout->setMetadataSectors(mi.blocks());
    layout->initMBBODY(mi.blocks());
    for (const std::vector<Extent>* list : {&mi.mainExtents, &mi.mirrorExtents, &mi.fileData})
        for (const Extent& e : *list)
            if (layout->inputLocation(e.block, ceilBlocks(e.length), 0) != 0) throw std::logic_error("extent registered twice");
    // Metadata blocks are registered in partition 1, numbered from the start of the image, and the
    // extents above in partition 0. All of it must be in before buildArea, since the bitmaps show
    // these blocks as used.
    if (layout->inputLocation(0, mi.usedBlocks, 1) != 0) throw std::logic_error("metadata registered twice");
    layout->setNumberOfFiles(mi.counts.files);
    layout->setNumberOfDirectories(mi.counts.directories);
    buildArea(fd.fd, *layout, k::DescriptorEnum::MBB);
    buildArea(fd.fd, *layout, k::DescriptorEnum::USB);
    buildArea(fd.fd, *layout, k::DescriptorEnum::MBFE);
    auto* lvid = dynamic_cast<k::LVIDDescriptorData*>(layout->getDescriptorData(k::DescriptorEnum::LVID));
    if (!lvid) throw std::logic_error("no integrity builder");
    std::vector<std::uint8_t> buffer(std::size_t{lvid->getSectorLength()} * kBlock);
    // The overload taking the next unique ID exists on the concrete type, hence the cast above.
    // The volume then records the first ID the layer has not given out.
    if (!lvid->makeData(buffer.data(), mi.nextUniqueId, false, true)) throw std::logic_error("integrity builder failed");
    pwriteAll(fd.fd, buffer.data(), buffer.size(), std::uint64_t{lvid->getAbsoluteLocation()} * kBlock);
    if (::fsync(fd.fd) != 0) throw std::runtime_error("cannot sync " + image);
    return mi;
}

MetadataImage makeVolumeImage(const std::string& image, const Tree& tree, const Geometry& g, const char* label) {
    // The order matters: layTree reads the geometry and descriptors that the format writes.
    formatImage(image, g, label);
    return layTree(image, tree);
}

ImageMachine::ImageMachine(const std::string& image) {
    platform::sim::DiskSpec spec;
    // Matches the "/dev/sdb" that the drives in these tests open.
    spec.name = "sdb";
    spec.image = image;
    spec.blockSize = kBlock;
    m_disk = &m_machine.addDisk(spec);
}

// ---- image I/O ---------------------------------------------------------------------------------

std::vector<std::uint8_t> readSectors(const std::string& image, std::uint64_t sector, std::uint64_t count) {
    // Throws when the range reaches past the end of the image, so the result always has the full
    // length asked for.
    Fd fd(image, O_RDONLY);
    std::vector<std::uint8_t> out(static_cast<std::size_t>(count * kBlock));
    preadAll(fd.fd, out.data(), out.size(), sector * kBlock);
    return out;
}

void writeSectors(const std::string& image, std::uint64_t sector, const std::vector<std::uint8_t>& bytes) {
    writeBytes(image, sector * kBlock, bytes.data(), bytes.size());
}

void writeBytes(const std::string& image, std::uint64_t offset, const std::uint8_t* data, std::size_t size) {
    // Opened without creating or truncating: the image must exist, and bytes outside the range
    // keep their values. No tag is resealed, so a test can leave a descriptor damaged on purpose.
    Fd fd(image, O_WRONLY);
    pwriteAll(fd.fd, data, size, offset);
}

// Recomputes the tag after a field was changed, keeping its identifier, serial number and
// location. Answers false when the identifier has no CRC-length rule or the tag cannot be written;
// data must hold at least the 16 bytes of the tag.
bool resealTag(std::uint8_t* data, std::size_t size) {
    const std::uint16_t id = le16(data);
    const std::optional<std::uint16_t> crcLength = k::udfCrcLengthRule(id, std::span<const std::uint8_t>(data, size));
    return crcLength && k::writeUdfTag(std::span<std::uint8_t>(data, size), id, le16(data + 6), le32(data + 12), *crcLength);
}

} // namespace udftree
