/*
 * Lays out a directory tree as the bytes of a metadata partition. Callers add nodes, which name
 * one another by index, and then build() gives them blocks and writes their descriptors. The
 * places list records what was written, except identifiers that cross an extent boundary and those
 * in stream directories. After build() the other methods find bytes in the image and make tags
 * valid again once a test has changed something.
 */
#include "fuzz/UdfTreeImage.h"

#include "engine/udf/build/KivBuilderFactory.h"
#include "engine/udf/ondisk/UdfRecordCodec.h"
#include "engine/udf/ondisk/UdfRecords.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <stdexcept>
#include <utility>

namespace kivutill::treeimage {

namespace {

// Descriptors or embedded data start right behind the header, which holds because the entries made
// here carry no extended attributes.
constexpr std::uint32_t kEfeData = sizeof(UdfEXFEHeader);
constexpr std::uint32_t kStreamFileBytes = 100;

// With 2048-byte blocks 0 bytes give 0 and 5000 bytes give 3. The sum is 64 bits wide, so adding
// the rounding cannot overflow for 32-bit sizes.
std::uint32_t ceilBlocks(std::uint64_t bytes) { return static_cast<std::uint32_t>((bytes + kBlock - 1) / kBlock); }

// Put together byte by byte, so neither the host's byte order nor the pointer's alignment matters.
std::uint32_t get32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

void put32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

UdfLongAd icbOf(std::uint32_t block, std::uint64_t uniqueId) {
    UdfLongAd icb;
    icb.extentLength = kBlock;
    icb.extentLocation.logicalBlockNumber = block;
    icb.extentLocation.partitionReferenceNumber = 1;
    const auto low = static_cast<std::uint32_t>(uniqueId);
    // The address has room for the low 32 bits of the unique id, at bytes 2 to 5 of the
    // implementation use.
    put32(icb.implementationUse + 2, low);
    return icb;
}

} // namespace

std::unique_ptr<FormatData> makeRepairLayout(std::uint32_t metadataBlocks) {
    auto layout = std::make_unique<FormatData>(2048, 1024, 16, 1572863, "Kiv-PRO", 0x12, false,
                                               makeKivBuilderFactory());
    layout->init();
    layout->initDescDataRepair(metadataBlocks);
    layout->inputLocation(0, 2, 1);
    return layout;
}

std::uint32_t fileExtentArea(const FormatData& layout) {
    // Subtracting the partition's start turns a volume address into a partition block: a mirror at
    // 5000, an erase block of 1024 and a start of 1000 give 5024.
    return layout.getSizeData().getDefaultLocationMFBMirror() + layout.getEBSize() - layout.getPartitionPos().ulStart;
}

// The root exists from the start as node 0, so it can be named as a parent at once. An extent gets
// one block, so extentBytes must be above 0 and at most kBlock, or its data would run into the
// next block.
TreeImage::TreeImage(const FormatData& l, std::uint32_t blocks, std::uint32_t extent)
    : layout(l), extentBytes(extent), image(std::size_t{blocks} * kBlock, 0), m_nextData(fileExtentArea(l)) {
    Node root;
    root.directory = true;
    nodes.push_back(root);
}

int TreeImage::add(Node n) {
    nodes.push_back(std::move(n));
    const int id = static_cast<int>(nodes.size() - 1);
    // The parent is read from the stored node, since n has been moved from. It must be the index
    // of an existing node. Adding may move the vector, so keep indexes, not references, across
    // calls.
    nodes[static_cast<std::size_t>(nodes.back().parent)].children.push_back(id);
    return id;
}

int TreeImage::addDir(int parent, const std::string& name, DirForm form) {
    Node n;
    n.name = name;
    n.directory = true;
    n.parent = parent;
    n.form = form;
    return add(std::move(n));
}

int TreeImage::addFile(int parent, const std::string& name, std::uint32_t bytes, bool stream) {
    Node n;
    n.name = name;
    n.parent = parent;
    n.dataBytes = bytes;
    // A stream costs two more metadata blocks and one data block, which build() sets aside.
    n.stream = stream;
    return add(std::move(n));
}

// Ask after build(), which sets the root's block.
UdfLongAd TreeImage::rootIcb() const { return icbOf(nodes[0].block, 0); }

// Blocks and unique ids are given out in full before anything is written, because a directory
// names children whose entries come later. Call it once, after the last node is added: a second
// call would go on allocating behind the first.
void TreeImage::build() {
    const auto allocate = [&] {
        // In an image of 8 blocks, block 7 is still given out and a request for block 8 throws.
        if (std::uint64_t{m_nextBlock + 1} * kBlock > image.size())
            throw std::runtime_error("tree image too small");
        return m_nextBlock++;
    };
    // Blocks 0 and 1 hold the file set descriptor and its terminator. The root does not go through
    // allocate, so m_nextBlock has to start above 2.
    nodes[0].block = 2;
    for (std::size_t i = 1; i < nodes.size(); ++i) {
        Node& n = nodes[i];
        n.block = allocate();
        n.uniqueId = m_nextUniqueId++;
        if (!n.directory) {
            // Data blocks are numbers for the descriptors; no file content is written to the
            // image.
            n.dataBlock = m_nextData;
            m_nextData += ceilBlocks(n.dataBytes);
            if (n.stream) {
                n.streamDirBlock = allocate();
                n.streamFileBlock = allocate();
                n.streamFileData = m_nextData++;
            }
        }
    }
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        Node& n = nodes[i];
        if (!n.directory || n.form == DirForm::Embedded)
            continue;
        // 40 bytes for the parent identifier, which has no name: 38 fixed bytes rounded up to a
        // multiple of 4. The total must equal the length of makeStream's result.
        std::uint32_t size = 40;
        // The extra byte is the compression identifier in front of the name. "B1.MXF" counts 7,
        // and 38 + 7 = 45 is rounded up to 48.
        for (const int c : n.children)
            size += udfFidLength(static_cast<std::uint32_t>(nodes[static_cast<std::size_t>(c)].name.size() + 1));
        // Three such names make 40 + 3 * 48 = 184 bytes, which is 2 extents when extentBytes is
        // 100.
        const std::uint32_t count = (size + extentBytes - 1) / extentBytes;
        for (std::uint32_t e = 0; e < count; ++e)
            n.extentBlocks.push_back(allocate());
        // Taken even when a single extent holds the directory; the allocation extent descriptor
        // then lists nothing.
        if (n.form == DirForm::ShortWithAed)
            n.aedBlock = allocate();
    }

    // File set descriptor and its terminator.
    UdfFSDFields fsd;
    fsd.recordingTime = layout.getRecordingTime();
    fsd.fileSetIdentifier = FormatData::FI_FILE_SET_ID;
    fsd.rootLength = kBlock;
    fsd.rootBlock = nodes[0].block;
    fsd.domainId = FormatData::FI_DOMAIN_ID;
    encodeFSD(fsd, std::span<std::uint8_t>(image.data(), kBlock));
    places.push_back(Place{0, kBlock, kUdfTagFSD, 0});
    places.push_back(Place{kBlock, kBlock, kUdfTagTD, 1});
    // The rest of the terminator's block stays zero, so this reseal is what makes it a descriptor.
    resealPlace(places[0]);
    resealPlace(places[1]);

    for (std::size_t i = 0; i < nodes.size(); ++i) {
        const Node& n = nodes[i];
        if (n.directory) {
            writeDirectory(static_cast<int>(i));
            continue;
        }
        writeFile(n.block, n.uniqueId, n.dataBlock, n.dataBytes, n.stream ? n.streamDirBlock : 0,
                  n.stream ? kStreamFileBytes : 0);
        if (!n.stream)
            continue;
        // The stream directory: its parent identifier names the owning file, one stream file.
        const std::uint64_t streamFileId = m_nextUniqueId++;
        // The name "s" counts 2 with its compression byte, so both identifiers take 40 bytes, 80
        // in all.
        std::vector<std::uint8_t> s(40 + udfFidLength(2), 0);
        UdfFIDFields parent;
        parent.parent = true;
        parent.icbLength = kBlock;
        parent.icbBlock = n.block;
        parent.uniqueId = n.uniqueId;
        const std::uint32_t first = encodeFID(parent, s);
        UdfFIDFields file;
        file.icbLength = kBlock;
        file.icbBlock = n.streamFileBlock;
        file.uniqueId = streamFileId;
        file.name = "s";
        encodeFID(file, std::span<std::uint8_t>(s).subspan(first));
        // Tags come after both identifiers are encoded, because the CRC covers their contents.
        // Byte 19 is the length of the file identifier, from which the step to the next one
        // follows.
        for (std::uint32_t at = 0; at < s.size();) {
            const std::span<std::uint8_t> one = std::span<std::uint8_t>(s).subspan(at);
            const std::uint32_t len = udfFidLength(one[19]);
            writeUdfTag(one.first(len), kUdfTagFID, layout.getSerialNo(), n.streamDirBlock,
                        *udfCrcLengthRule(kUdfTagFID, one.first(len)));
            at += len;
        }
        // Type 13 is a stream directory in ECMA-167. The identifiers are embedded, so their tags
        // carried this same block.
        writeEntry(n.streamDirBlock, 13, kUdfAdEmbedded, 0, s.size(), s.size(), 0, m_nextUniqueId++, s, nullptr);
        writeFile(n.streamFileBlock, streamFileId, n.streamFileData, kStreamFileBytes, 0, 0);
    }
}

// Needs the blocks from build(). Besides returning the bytes, it notes each child's fidOffset, on
// which fid() and resealFid() depend.
std::vector<std::uint8_t> TreeImage::makeStream(int node) {
    Node& n = nodes[static_cast<std::size_t>(node)];
    std::vector<std::uint8_t> s;
    const auto append = [&](const UdfFIDFields& f) -> std::uint32_t {
        const auto at = static_cast<std::uint32_t>(s.size());
        const std::uint32_t length = udfFidLength(f.parent ? 0 : static_cast<std::uint32_t>(f.name.size() + 1));
        s.resize(s.size() + length, 0);
        encodeFID(f, std::span<std::uint8_t>(s).subspan(at));
        // The location is the block holding the identifier's first byte: with extentBytes 100,
        // offset 88 lies in extent 0 and offset 136 in extent 1.
        const std::uint32_t location =
            n.form == DirForm::Embedded ? n.block : n.extentBlocks[at / extentBytes];
        writeUdfTag(std::span<std::uint8_t>(s).subspan(at, length), kUdfTagFID, layout.getSerialNo(), location,
                    *udfCrcLengthRule(kUdfTagFID, std::span<const std::uint8_t>(s).subspan(at, length)));
        // A place is one unbroken range. An identifier of 48 bytes at offset 88 would cross byte
        // 100 and is therefore not recorded.
        if (n.form == DirForm::Embedded)
            places.push_back(Place{std::uint64_t{n.block} * kBlock + kEfeData + at, length, kUdfTagFID, location});
        else if (at % extentBytes + length <= extentBytes)
            places.push_back(Place{std::uint64_t{location} * kBlock + at % extentBytes, length, kUdfTagFID, location});
        return at;
    };
    UdfFIDFields parent;
    parent.parent = true;
    parent.icbLength = kBlock;
    // The root is its own parent.
    const Node& up = n.parent < 0 ? n : nodes[static_cast<std::size_t>(n.parent)];
    parent.icbBlock = up.block;
    parent.uniqueId = up.uniqueId;
    append(parent);
    for (const int c : n.children) {
        Node& child = nodes[static_cast<std::size_t>(c)];
        UdfFIDFields f;
        f.directory = child.directory;
        f.icbLength = kBlock;
        f.icbBlock = child.block;
        f.uniqueId = child.uniqueId;
        f.name = child.name;
        child.fidOffset = append(f);
    }
    return s;
}

void TreeImage::writeDirectory(int node) {
    const std::vector<std::uint8_t> s = makeStream(node);
    const Node& n = nodes[static_cast<std::size_t>(node)];
    // One link for the directory itself and one for the parent identifier in each subdirectory:
    // two subdirectories and five files give 3.
    std::uint16_t links = 1;
    for (const int c : n.children)
        links = static_cast<std::uint16_t>(links + (nodes[static_cast<std::size_t>(c)].directory ? 1 : 0));
    if (n.form == DirForm::Embedded) {
        writeEntry(n.block, 4, kUdfAdEmbedded, links, s.size(), s.size(), 0, n.uniqueId, s, nullptr);
        return;
    }
    std::vector<std::uint8_t> ads;
    const auto shortAd = [](std::vector<std::uint8_t>& out, std::uint32_t length, std::uint32_t block) {
        const std::size_t at = out.size();
        out.resize(at + 8);
        writeShortAd(std::span<std::uint8_t>(out).subspan(at), length, block);
    };
    std::vector<std::uint8_t> aedAds;
    for (std::size_t e = 0; e < n.extentBlocks.size(); ++e) {
        const std::size_t from = e * extentBytes;
        // The last extent is shorter: 184 bytes split into 100 and 84. The subtraction relies on
        // build() having counted the same stream length.
        const auto length = static_cast<std::uint32_t>(std::min<std::size_t>(extentBytes, s.size() - from));
        std::memcpy(image.data() + std::uint64_t{n.extentBlocks[e]} * kBlock, s.data() + from, length);
        if (n.form == DirForm::ShortWithAed && e > 0)
            shortAd(aedAds, length, n.extentBlocks[e]);
        else
            shortAd(ads, length, n.extentBlocks[e]);
    }
    if (n.form == DirForm::ShortWithAed) {
        const auto aedLength = static_cast<std::uint32_t>(sizeof(UdfAEDHeader) + aedAds.size());
        // The top two bits of a short descriptor's length are its type, and 3 means that the list
        // goes on in another block. It therefore comes last. A length of 32 becomes 0xC0000020.
        shortAd(ads, aedLength | (3u << 30), n.aedBlock);
        std::uint8_t* aed = image.data() + std::uint64_t{n.aedBlock} * kBlock;
        // The byte length of the list sits at offset 20, where stream() reads it back.
        put32(aed + 20, static_cast<std::uint32_t>(aedAds.size()));
        std::memcpy(aed + sizeof(UdfAEDHeader), aedAds.data(), aedAds.size());
        places.push_back(Place{std::uint64_t{n.aedBlock} * kBlock, aedLength, kUdfTagAED, n.aedBlock});
        resealPlace(places.back());
    }
    // The information length is that of the identifiers, not of the descriptors. The block count
    // leaves out the allocation extent descriptor's block.
    writeEntry(n.block, 4, kUdfAdShort, links, s.size(), s.size(), n.extentBlocks.size(), n.uniqueId, ads, nullptr);
}

void TreeImage::writeFile(std::uint32_t block, std::uint64_t uniqueId, std::uint32_t dataBlock, std::uint32_t bytes,
                          std::uint32_t streamDirBlock, std::uint64_t streamSize) {
    std::vector<std::uint8_t> ad(16, 0);
    writeLongAd(ad, bytes, dataBlock, 0);
    // Stream block 0 means no stream, which is free for that use because block 0 holds the file
    // set descriptor. With a stream there are two links, since the stream directory's parent
    // identifier names the file too, and the object size includes the stream's bytes while the
    // information length does not.
    UdfLongAd streamIcb = icbOf(streamDirBlock, 0);
    writeEntry(block, 5, kUdfAdLong, streamDirBlock ? 2 : 1, bytes, bytes + streamSize, ceilBlocks(bytes), uniqueId,
               ad, streamDirBlock ? &streamIcb : nullptr);
}

void TreeImage::writeEntry(std::uint32_t block, std::uint8_t fileType, std::uint16_t adType, std::uint16_t linkCount,
                           std::uint64_t infoLength, std::uint64_t objectSize, std::uint64_t blocksRecorded,
                           std::uint64_t uniqueId, const std::vector<std::uint8_t>& descriptors,
                           const UdfLongAd* streamIcb) {
    const std::span<std::uint8_t> e(image.data() + std::uint64_t{block} * kBlock, kBlock);
    std::fill(e.begin(), e.end(), std::uint8_t{0});
    // The bytes must fit into kBlock - kEfeData. A directory that is too long for this needs one
    // of the short forms.
    std::memcpy(e.data() + kEfeData, descriptors.data(), descriptors.size());
    UdfEXFEFields f;
    f.fileType = fileType;
    f.adType = adType;
    f.permissions = fileType == 5 ? 0x7BDE : 0x7FFF;
    f.linkCount = linkCount;
    f.informationLength = infoLength;
    f.logicalBlocksRecorded = blocksRecorded;
    f.time = layout.getRecordingTime();
    f.implementationId = FormatData::FI_IMPLEMENTATION_ID;
    f.uniqueId = uniqueId;
    f.lengthOfAllocationDescriptors = static_cast<std::uint32_t>(descriptors.size());
    encodeEXFE(f, e);
    // Written after encodeEXFE, so that the size including streams is the one that stands, in
    // little-endian order.
    for (int i = 0; i < 8; ++i)
        e[64 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(objectSize >> (8 * i));
    if (streamIcb)
        std::memcpy(e.data() + 152, streamIcb, sizeof *streamIcb);
    places.push_back(Place{std::uint64_t{block} * kBlock, kBlock, kUdfTagEXFE, block});
    // The tag comes last, because its CRC must cover the object size and the stream address set
    // above.
    resealPlace(places.back());
}

std::uint8_t* TreeImage::streamByte(int directory, std::uint32_t pos) {
    const Node& n = nodes[static_cast<std::size_t>(directory)];
    if (n.form == DirForm::Embedded)
        return entry(directory) + kEfeData + pos;
    // With extentBytes 100, position 150 is byte 50 of the second extent. The pointer is good up
    // to the end of that extent; the next one may lie elsewhere. The extents come from the node,
    // so changed descriptors in the image do not matter here.
    return image.data() + std::uint64_t{n.extentBlocks[pos / extentBytes]} * kBlock + pos % extentBytes;
}

std::vector<std::uint8_t> TreeImage::stream(int directory) const {
    const Node& n = nodes[static_cast<std::size_t>(directory)];
    const std::uint8_t* e = image.data() + std::uint64_t{n.block} * kBlock;
    std::vector<std::uint8_t> s;
    if (n.form == DirForm::Embedded) {
        const std::uint32_t lad = get32(e + 212);
        // Unlike streamByte, this follows what the image says now. The limit keeps a changed
        // length inside the entry's block.
        s.assign(e + kEfeData, e + kEfeData + std::min<std::uint32_t>(lad, kBlock - kEfeData));
        return s;
    }
    // Short descriptors, and those of an allocation extent descriptor.
    const auto walk = [&](const std::uint8_t* ads, std::uint32_t length, auto& self) -> void {
        // A rest of fewer than 8 bytes is no descriptor and is ignored.
        for (std::uint32_t at = 0; at + 8 <= length; at += 8) {
            const std::uint32_t raw = get32(ads + at);
            const std::uint32_t where = get32(ads + at + 4);
            const std::uint8_t* data = image.data() + std::uint64_t{where} * kBlock;
            // Type 3 leads to an allocation extent descriptor, whose list starts at byte 24, and
            // the lambda calls itself through self. Type 2 has no recorded data and is skipped;
            // for the others the low 30 bits are the byte length.
            if (raw >> 30 == 3) {
                const std::uint32_t lad = get32(data + 20);
                self(data + 24, lad, self);
            } else if (raw >> 30 != 2) {
                s.insert(s.end(), data, data + (raw & 0x3FFFFFFF));
            }
        }
    };
    walk(e + kEfeData, get32(e + 212), walk);
    return s;
}

std::uint8_t* TreeImage::fid(int node) {
    const Node& n = nodes[static_cast<std::size_t>(node)];
    // Not for the root, which has no parent directory to hold its identifier.
    return streamByte(n.parent, n.fidOffset);
}

void TreeImage::resealEntry(int node) {
    const std::uint32_t block = nodes[static_cast<std::size_t>(node)].block;
    resealPlace(Place{std::uint64_t{block} * kBlock, kBlock, kUdfTagEXFE, block});
}

void TreeImage::resealFid(int node) {
    const Node& n = nodes[static_cast<std::size_t>(node)];
    const Node& p = nodes[static_cast<std::size_t>(n.parent)];
    std::uint8_t* f = fid(node);
    // The length comes from the bytes as they are now: byte 19 for the name and the low 16 bits at
    // offset 36 for the implementation use. A test that changes either gets a tag over the new
    // length.
    const std::uint32_t length = udfFidLength(f[19], get32(f + 36) & 0xFFFFu);
    const std::uint32_t location =
        p.form == DirForm::Embedded ? p.block : p.extentBlocks[n.fidOffset / extentBytes];
    resealPlace(Place{static_cast<std::uint64_t>(f - image.data()), length, kUdfTagFID, location});
}

void TreeImage::resealAed(std::uint32_t block) {
    // Offers the whole block, while the place recorded by writeDirectory ends with the list.
    resealPlace(Place{std::uint64_t{block} * kBlock, kBlock, kUdfTagAED, block});
}

void TreeImage::resealPlace(const Place& place) {
    // A place beyond the image is ignored, and the tag stays as it was when the rule gives no CRC
    // length.
    if (place.offset + place.length > image.size())
        return;
    const std::span<std::uint8_t> d(image.data() + place.offset, place.length);
    if (const std::optional<std::uint16_t> crc = udfCrcLengthRule(place.tagId, d))
        writeUdfTag(d, place.tagId, layout.getSerialNo(), place.location, *crc);
}

} // namespace kivutill::treeimage
