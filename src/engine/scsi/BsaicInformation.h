#pragma once
// What the engine tells about a device: its kind, the medium, the card's page-0x20 values and,
// for the maker's storage drive, its identity and geometry.
#include <cstdint>
#include <string>

namespace kivutill {

struct BsaicInformation {
    std::uint32_t kind = 0;                 // Kind
    bool mediaExist = false;
    std::string driverVersion;              // card driver version (PCIe kind)
    bool isKiv = false;                     // the medium is a Kiv card
    std::uint64_t vendorValue = 0;          // serial-number bytes of page 0x20
    std::int64_t capacity = 0;              // bytes
    bool writeProtect = false;
    std::uint16_t vendorByte = 0;           // page-0x20 vendor byte, widened
    std::uint32_t vendorWord = 0;           // page-0x20 vendor word, widened (PCIe kind)
    std::uint32_t fileSystem = 0;           // FileSystem of the mounted volume
    // Storage-drive kind only.
    std::string vendor;
    std::string product;
    std::string revision;
    std::uint64_t blockLength = 0;
    std::uint64_t lastLBA = 0;
    std::uint32_t partitionSystem = 0;
    std::uint32_t reserved = 0;             // all ones for the storage-drive kind
    std::uint64_t volumeInfo[2] = {0, 0};
};

} // namespace kivutill
