/*
 * Formats one small HFS Plus volume in memory and runs the reader's check on it again and again,
 * each time with the changes that a fuzz input describes. The volume is kept as the list of runs
 * the formatter wrote, and a read is put together from those runs with the input's patches laid on
 * top. Neither step alters the stored runs, so inputs do not affect one another. An input is a
 * two-byte cut in sectors, then patches of a four-byte offset, a two-byte length and the bytes,
 * numbers high byte first.
 */
#include "fuzz/HfsPlusCheckFuzz.h"

#include "engine/hfsplus/HfsPlusData.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace kivutill {

namespace {

constexpr std::uint32_t kSector = 512;
// 2026-12-13 00:00:00 UTC: a fixed volume, so that a failure repeats.
constexpr std::int64_t kCreated = 1797120000;

std::uint32_t be32At(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// Copies the part of [from, from + count) that overlaps [offset, offset + len) into out (out
// stands for offset); null bytes: zeros.
void overlay(std::uint64_t from, const std::uint8_t* bytes, std::size_t count, std::uint64_t offset, std::size_t len,
             std::uint8_t* out) {
    // For bytes from 1000 to 1100 and a read of 512 at 1050, the overlap is 1050 to 1100: 50 bytes
    // go from bytes + 50 to the start of out.
    const std::uint64_t start = std::max(from, offset);
    const std::uint64_t end = std::min(from + count, offset + len);
    if (start >= end) return;
    if (bytes)
        std::memcpy(out + (start - offset), bytes + (start - from), static_cast<std::size_t>(end - start));
    else
        std::memset(out + (start - offset), 0, static_cast<std::size_t>(end - start));
}

}  // namespace

HfsPlusPatchBench::HfsPlusPatchBench() {
    HfsPlusData image(kSector, kVolumeBytes, u"Fuzz", kCreated, 0, 0x0123456789ABCDEFull);
    if (!image.initData()) throw std::runtime_error("cannot build the HFS Plus volume");
    AreaSink sink;
    // The buffer is copied into the run, so the bench does not depend on it after the call.
    sink.data = [this](std::uint64_t start, std::uint32_t count, const std::uint8_t* buffer) {
        const std::size_t bytes = std::size_t{count} * kSector;
        m_runs.push_back({start * kSector, bytes, std::vector<std::uint8_t>(buffer, buffer + bytes)});
    };
    // A zero range is a run of its own, laid over what came before.
    sink.zeros = [this](std::uint64_t start, std::uint32_t count) {
        m_runs.push_back({start * kSector, std::uint64_t{count} * kSector, {}});
    };
    image.Format(sink);

    const std::uint32_t b = image.blockSize();
    m_nodeSize = image.nodeSize();
    m_catalog = std::uint64_t{image.catalogFile().startBlock} * b;
    m_journalInfo = std::uint64_t{image.journalInfoBlock()} * b;
    const std::uint64_t extents = std::uint64_t{image.extentsFile().startBlock} * b;
    const std::uint64_t journal = std::uint64_t{image.journal().startBlock} * b;

    m_seed = {0, 0};  // no cut
    // Each seed patch writes back what the volume already holds, so the seed leaves it unchanged
    // while giving the fuzzer real structures to alter.
    auto again = [this](std::uint64_t offset, std::size_t length) {
        appendPatch(m_seed, static_cast<std::uint32_t>(offset), bytesAt(offset, length));
    };
    again(HfsPlusData::kVolumeHeaderOffset, 512);
    again(extents, 256);
    again(m_catalog, 256);
    again(m_catalog + m_nodeSize, 256);        // the root leaf's records
    // An HFS Plus B-tree node keeps its two-byte record offsets at its very end, so the last 8
    // bytes of the second node hold four of them.
    again(m_catalog + 2 * m_nodeSize - 8, 8);  // and its record offsets
    again(m_journalInfo, 180);
    again(journal, 48);
}

// The length goes into two bytes, so a patch must stay under 65536 bytes.
void HfsPlusPatchBench::appendPatch(std::vector<std::uint8_t>& input, std::uint32_t offset,
                                    const std::vector<std::uint8_t>& bytes) {
    for (int shift = 24; shift >= 0; shift -= 8) input.push_back(static_cast<std::uint8_t>(offset >> shift));
    input.push_back(static_cast<std::uint8_t>(bytes.size() >> 8));
    input.push_back(static_cast<std::uint8_t>(bytes.size()));
    input.insert(input.end(), bytes.begin(), bytes.end());
}

std::vector<std::uint8_t> HfsPlusPatchBench::bytesAt(std::uint64_t offset, std::size_t length) const {
    std::vector<std::uint8_t> out(length, 0);
    // Runs are laid down in the order they were written, so a later one wins where two overlap.
    // Bytes that no run covers read as zeros.
    for (const Run& r : m_runs)
        overlay(r.offset, r.bytes.empty() ? nullptr : r.bytes.data(), static_cast<std::size_t>(r.length), offset,
                length, out.data());
    return out;
}

HfsPlusReader::Report HfsPlusPatchBench::check(const std::uint8_t* data, std::size_t size) const {
    if (!data) size = 0;
    std::uint64_t cut = 0;
    if (size >= 2) cut = std::uint64_t{static_cast<std::uint32_t>(data[0] << 8 | data[1])} * kSector;
    // The cut shortens only the size that the reader is told, and at least 2048 bytes are left:
    // the bytes 0, 2 take off 1024, and an oversized cut stops at that floor.
    const std::uint64_t told = kVolumeBytes - std::min(cut, kVolumeBytes - 2048);

    struct Patch {
        std::uint64_t offset;
        const std::uint8_t* bytes;
        std::size_t length;
    };
    std::vector<Patch> patches;
    // A tail too short for the six-byte patch header is ignored, and an input under two bytes has
    // neither cut nor patches.
    for (std::size_t at = 2; at + 6 <= size;) {
        // The remainder brings any offset inside the volume, so no patch is wasted.
        const std::uint64_t offset = be32At(data + at) % kVolumeBytes;
        std::size_t length = static_cast<std::size_t>(data[at + 4] << 8 | data[at + 5]);
        at += 6;
        // The length is trimmed to the input that is left and to the end of the volume, so a false
        // length can neither read past data nor write past the volume.
        length = std::min({length, size - at, static_cast<std::size_t>(kVolumeBytes - offset)});
        // Patches point into data without copying it, which is enough because they are used only
        // during this call.
        patches.push_back({offset, data + at, length});
        at += length;
    }

    // The length is compared with told - offset, not added to offset, so a huge value cannot wrap
    // around and pass.
    const auto read = [&](std::uint64_t offset, std::size_t len, std::uint8_t* out) {
        // The reader bounds what it asks for by the volume it was told of.
        if (offset > told || len > told - offset) std::abort();
        const std::vector<std::uint8_t> base = bytesAt(offset, len);
        std::memcpy(out, base.data(), len);
        // Patches apply in input order, so the last one wins where they overlap.
        for (const Patch& p : patches) overlay(p.offset, p.bytes, p.length, offset, len, out);
        return true;
    };
    return HfsPlusReader::check(read, told);
}

namespace {
// Formatting is done once, at the first call, and the bench then serves the whole process. If the
// constructor throws, the next call tries again.
const HfsPlusPatchBench& processBench() {
    static const HfsPlusPatchBench bench;
    return bench;
}
}  // namespace

// The report is dropped because any verdict on a damaged volume will do; only a crash, an
// exception or an abort counts.
int fuzzHfsPlusCheck(const std::uint8_t* data, std::size_t size) {
    (void)processBench().check(data, size);
    return 0;
}

std::vector<std::uint8_t> hfsPlusFuzzSeed() {
    return processBench().seed();
}

}  // namespace kivutill
