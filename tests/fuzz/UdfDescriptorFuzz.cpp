/*
 * Runs one byte buffer through the tag tests of a list of descriptor kinds and then through the
 * record decoders. The answers themselves do not matter, but where a decoder hands back strings,
 * views or lists, the code goes on to read them, so that a wrong length shows as a bad read.
 * Nothing is kept between calls.
 */
#include "fuzz/UdfDescriptorFuzz.h"

#include "engine/udf/ondisk/DescriptorKinds.h"
#include "engine/udf/ondisk/UdfRecordCodec.h"
#include "engine/udf/ondisk/UdfStrings.h"

#include <span>

namespace kivutill {

namespace {

// Touches every byte of a view so that the sanitizer sees any read past the input.
unsigned touch(std::span<const std::uint8_t> bytes) {
    // Unsigned, so that a long input wraps round instead of overflowing. An empty view gives 0.
    unsigned sum = 0;
    for (const std::uint8_t b : bytes)
        sum += b;
    return sum;
}

// The kind is built without data, so CheckDescriptor has to work from the span alone. The CRC
// length rule runs even when CheckDescriptor refuses the input.
template <typename Kind>
void checkKind(std::span<const std::uint8_t> input) {
    Kind kind(nullptr, static_cast<std::uint32_t>(input.size()));
    static_cast<void>(kind.CheckDescriptor(input));
    static_cast<void>(udfCrcLengthRule(Kind::kTagId, input));
}

} // namespace

int fuzzUdfDescriptor(const std::uint8_t* data, std::size_t size) {
    // A null pointer passes only with size 0, which makes an empty span.
    if (!data && size != 0)
        return 0;
    const std::span<const std::uint8_t> input(data, size);
    // Volatile, so that the optimiser must keep the stores and with them the reads that feed the
    // sums.
    volatile unsigned sink = 0;

    checkKind<PVDDescriptor>(input);
    checkKind<AVDPDescriptor>(input);
    checkKind<IUVDDescriptor>(input);
    checkKind<PDDescriptor>(input);
    checkKind<LVDDescriptor>(input);
    checkKind<USDDescriptor>(input);
    checkKind<TDDescriptor>(input);
    checkKind<LVIDDescriptor>(input);
    checkKind<FSDDescriptor>(input);
    checkKind<FIDDescriptor>(input);
    checkKind<AEDDescriptor>(input);
    checkKind<SBDDescriptor>(input);
    checkKind<EXFEDescriptor>(input);

    static_cast<void>(decodeAVDP(input));
    static_cast<void>(decodeTD(input));
    if (const auto pvd = decodePVD(input)) {
        sink = sink + static_cast<unsigned>(decodeDstring(pvd->volumeIdentifier).has_value());
        sink = sink + static_cast<unsigned>(decodeDstring(pvd->volumeSetIdentifier).has_value());
    }
    if (const auto iuvd = decodeIUVD(input))
        sink = sink + static_cast<unsigned>(decodeDstring(iuvd->logicalVolumeIdentifier).has_value());
    static_cast<void>(decodePD(input));
    if (const auto fsd = decodeFSD(input))
        sink = sink + static_cast<unsigned>(decodeDstring(fsd->fileSetIdentifier).has_value());
    if (const auto lvd = decodeLVD(input))
        sink = sink + static_cast<unsigned>(lvd->maps.size());
    if (const auto usd = decodeUSD(input))
        sink = sink + static_cast<unsigned>(usd->extents.size());
    if (const auto lvid = decodeLVID(input))
        sink = sink + touch(lvid->implementationUse);
    // The same allocation descriptor bytes are read as short, as long and as embedded data,
    // whichever form the entry declares.
    if (const auto efe = decodeEXFE(input)) {
        sink = sink + touch(efe->extendedAttributes) + touch(efe->allocationDescriptors);
        static_cast<void>(decodeShortAds(efe->allocationDescriptors));
        static_cast<void>(decodeLongAds(efe->allocationDescriptors));
        // Embedded directory data: walk its identifier descriptors.
        std::span<const std::uint8_t> rest = efe->allocationDescriptors;
        while (const auto fid = decodeFID(rest)) {
            sink = sink + static_cast<unsigned>(ostaUncompress(fid->fileIdentifier).has_value());
            // The walk ends when decodeFID finds no further identifier. It relies on a length from
            // 1 to rest.size(): zero would loop for ever, and more would break subspan's
            // precondition.
            rest = rest.subspan(fid->length);
        }
    }
    // The input as directory data.
    for (std::span<const std::uint8_t> rest = input; const auto fid = decodeFID(rest);) {
        // Starting at byte 0 reaches decodeFID without a valid file entry in front.
        sink = sink + touch(fid->implementationUse) + touch(fid->fileIdentifier);
        rest = rest.subspan(fid->length);
    }
    if (const auto sbd = decodeSBD(input))
        sink = sink + touch(sbd->bitmap);
    if (const auto aed = decodeAED(input)) {
        static_cast<void>(decodeShortAds(aed->allocationDescriptors));
        static_cast<void>(decodeLongAds(aed->allocationDescriptors));
    }
    static_cast<void>(decodeVolumeStructure(input));
    static_cast<void>(decodeDstring(input));
    static_cast<void>(ostaUncompress(input));
    static_cast<void>(sink);
    return 0;
}

} // namespace kivutill
