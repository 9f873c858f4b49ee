/*
 * Runs one input through the attribute-area parser twice: first at its delivered length, then cut
 * or zero-padded to kAttributeAreaSize. Each pass goes from the area to its header, entries and
 * vendor block, reading the bytes behind each entry so that a sanitizer sees a bad pointer or
 * length. The parser's two documented exceptions count as normal answers; other exceptions escape.
 */
#include "fuzz/HxbAttributeFuzz.h"

#include "drive/HxbAttributes.h"
#include "drive/HxbSectors.h"
#include "platform/ByteOrder.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace HXB {

namespace {

// Touches every byte of a block so that the sanitizer sees any read past the area.
unsigned touch(const std::uint8_t* p, std::size_t n) {
    unsigned sum = 0;
    for (std::size_t i = 0; i < n; ++i)
        sum += p[i];
    return sum;
}

void parse(const std::uint8_t* data, std::size_t size) {
    // The volatile sink keeps the compiler from dropping calls and reads whose results nothing
    // else uses.
    volatile unsigned sink = 0;
    try {
        const ATRBInformation area(data, size);
        const ATRBInfoAreaConfirmation header(area.GetData(), ATRBInfoAreaConfirmation::kSize);
        sink = sink + static_cast<unsigned>(header.Description().size());
        for (int i = 0; i < header.GetEntryCount(); ++i) {
            const DeviceInformationEntry entry = area.GetDeviceInformationEntry(i);
            sink = sink + static_cast<unsigned>(entry.Description().size());
            // Caught per entry, so that one range outside the area does not end the walk over the
            // later entries.
            try {
                sink = sink + touch(area.GetDeviceInformationPtr(entry), entry.GetSize());
            } catch (const std::out_of_range&) {
            }
        }
        if (const auto vendor = FindVendorSpecification1(area, [] { return false; }))
            sink = sink + static_cast<unsigned>(vendor->Description().size());
    } catch (const std::invalid_argument&) {
    } catch (const std::out_of_range&) {
    }
}

} // namespace

int fuzzHxbAttributes(const std::uint8_t* data, std::size_t size) {
    if (!data && size != 0)
        return 0;
    parse(data, size);
    std::vector<std::uint8_t> area(kAttributeAreaSize, 0);
    // An empty input may come with a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (size != 0)
        std::memcpy(area.data(), data, std::min(size, area.size()));
    parse(area.data(), area.size());
    return 0;
}

std::vector<std::uint8_t> hxbAttributeSeed() {
    std::vector<std::uint8_t> area(kAttributeAreaSize, 0);
    platform::putLe16(area.data(), 0x0001);
    platform::putLe16(area.data() + 2, 0x0100);
    area[4] = 3;
    const auto entry = [&](int i, std::uint32_t address, std::uint32_t size, std::uint8_t id) {
        // Entries of 12 bytes follow a 16-byte header, so entry 2 starts at byte 40. Their address
        // and size are big-endian, unlike the header's little-endian fields.
        std::uint8_t* e = area.data() + 16 + 12 * i;
        platform::putBe32(e, address);
        platform::putBe32(e + 4, size);
        e[8] = id;
    };
    entry(0, 0x100, 0x40, 0x05);
    entry(1, 0x200, 0x40, kVendorSpecification1Id);
    entry(2, 0x300, 0x40, kVendorSpecification1Id);
    std::memcpy(area.data() + 0x200, "HXB for DELVO 00", kSectorSignatureSize);
    std::uint8_t* vendor = area.data() + 0x300;
    std::memcpy(vendor, kMediaSignature, kSectorSignatureSize);
    platform::putLe32(vendor + 16, 1);
    platform::putLe32(vendor + 32, 1);
    platform::putLe32(vendor + 36, 1);
    platform::putLe32(vendor + 48, 2);
    platform::putLe32(vendor + 52, 40);
    return area;
}

} // namespace HXB
