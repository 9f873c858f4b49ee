/*
 * Decodes the attribute area into typed records and finds the vendor block in it. ATRBInformation
 * copies the area first; FindVendorSpecification1 then reads the header from that copy, and the
 * header's entry count bounds its walk. An index becomes an entry, and an entry with the wanted
 * identifier becomes a pointer into the copy. Positions taken from the data are checked against
 * the area before use. The records copy what they keep, so a returned VendorSpecification1 does
 * not depend on the area.
 */
#include "drive/HxbAttributes.h"

#include "drive/HxbSectors.h"
#include "drive/MSStringFormatter.h"
#include "platform/ByteOrder.h"

#include <cstring>
#include <stdexcept>

namespace HXB {

namespace {

constexpr std::size_t kFirstEntryOffset = 16;

// Null is reported before a short size. A buffer longer than needed is accepted and its surplus
// ignored.
const std::uint8_t* CheckedRaw(const void* raw, std::size_t size, std::size_t needed) {
    if (!raw) throw std::invalid_argument("Invalid raw");
    if (size < needed) throw std::invalid_argument("Invalid size");
    return static_cast<const std::uint8_t*>(raw);
}

[[noreturn]] void OutOfRange() { throw std::out_of_range("index is out of range"); }

}  // namespace

DeviceInformationEntry::DeviceInformationEntry(const void* raw, std::size_t size) {
    const std::uint8_t* p = CheckedRaw(raw, size, kSize);
    m_address = platform::be32(p);
    m_size = platform::be32(p + 4);
    m_id = p[8];
}

std::string DeviceInformationEntry::Description() const {
    return MSStringFormatter("Address = 0x%08x\n", m_address) + MSStringFormatter("Size = 0x%08x\n", m_size) +
           MSStringFormatter("DeviceInformationID = 0x%02x\n", m_id);
}

// m_size keeps the size passed in, which may exceed the 8192 bytes copied, so the bounds checks
// below use kAttributeAreaSize instead.
ATRBInformation::ATRBInformation(const void* raw, std::size_t size) : m_size(size) {
    const std::uint8_t* p = CheckedRaw(raw, size, kAttributeAreaSize);
    m_area.assign(p, p + kAttributeAreaSize);
}

DeviceInformationEntry ATRBInformation::GetDeviceInformationEntry(int index) const {
    if (index < 0) OutOfRange();
    // Index 680 starts at 16 + 680 * 12 = 8176 and ends at 8188, so it fits; index 681 would end
    // at 8200 and is refused.
    const std::uint64_t at = kFirstEntryOffset + std::uint64_t{static_cast<unsigned>(index)} * DeviceInformationEntry::kSize;
    if (at + DeviceInformationEntry::kSize > kAttributeAreaSize) OutOfRange();
    return DeviceInformationEntry(m_area.data() + at, DeviceInformationEntry::kSize);
}

const std::uint8_t* ATRBInformation::GetDeviceInformationPtr(const DeviceInformationEntry& entry) const {
    // The sum needs 64 bits: address 0xFFFFFFFF with size 2 would wrap to 1 in 32 bits and pass. A
    // block ending exactly at 8192 is allowed.
    if (std::uint64_t{entry.GetAddress()} + entry.GetSize() > kAttributeAreaSize) OutOfRange();
    return m_area.data() + entry.GetAddress();
}

ATRBInfoAreaConfirmation::ATRBInfoAreaConfirmation(const void* raw, std::size_t size) {
    const std::uint8_t* p = CheckedRaw(raw, size, kSize);
    m_signatureCode = platform::le16(p);
    m_version = platform::le16(p + 2);
    m_entryCount = p[4];
}

std::string ATRBInfoAreaConfirmation::Description() const {
    return MSStringFormatter("SignatureCode = 0x%04x\n", m_signatureCode) +
           MSStringFormatter("Version = 0x%04x\n", m_version) + MSStringFormatter("EntryCount = 0x%02x\n", m_entryCount);
}

VendorSpecification1::VendorSpecification1(const void* raw, std::size_t size) {
    std::memcpy(m_block.data(), CheckedRaw(raw, size, kSize), kSize);
}

std::string VendorSpecification1::Description() const {
    return MSStringFormatter("ReliabilityMode = 0x%08x\n", GetReliabilityMode()) +
           MSStringFormatter("AccessLockMode = 0x%08x\n", GetAccessLockMode()) +
           MSStringFormatter("AccessLockState = 0x%08x\n", GetAccessLockState()) +
           MSStringFormatter("PasswordExpiration = 0x%08x\n", GetPasswordExpiration()) +
           MSStringFormatter("LifeStatus = 0x%08x\n", GetLifeStatus()) +
           MSStringFormatter("MediaActivityRatio = 0x%08x\n", GetMediaActivityRatio());
}

bool VendorSpecification1::IsValidSignature() const {
    return std::memcmp(m_block.data(), kMediaSignature, kSectorSignatureSize) == 0;
}

// The state words are not contiguous: bytes 20 to 31, 44 to 47 and 56 to 63 of the block are not
// read.
std::uint32_t VendorSpecification1::GetReliabilityMode() const { return platform::le32(m_block.data() + 16); }
std::uint32_t VendorSpecification1::GetAccessLockMode() const { return platform::le32(m_block.data() + 32); }
std::uint32_t VendorSpecification1::GetAccessLockState() const { return platform::le32(m_block.data() + 36); }
std::uint32_t VendorSpecification1::GetPasswordExpiration() const { return platform::le32(m_block.data() + 40); }
std::uint32_t VendorSpecification1::GetLifeStatus() const { return platform::le32(m_block.data() + 48); }
std::uint32_t VendorSpecification1::GetMediaActivityRatio() const { return platform::le32(m_block.data() + 52); }

std::optional<VendorSpecification1> FindVendorSpecification1(const ATRBInformation& area,
                                                              const std::function<bool()>& cancelled) {
    const ATRBInfoAreaConfirmation header(area.GetData(), ATRBInfoAreaConfirmation::kSize);
    // The count is one byte, so the last possible entry ends at 16 + 255 * 12 = 3076 and the index
    // check cannot raise from this loop.
    for (int i = 0; i < header.GetEntryCount(); ++i) {
        // The caller cannot tell this nullopt from the one for a block that was not found.
        if (cancelled()) return std::nullopt;
        const DeviceInformationEntry entry = area.GetDeviceInformationEntry(i);
        if (entry.GetDeviceInformationId() != kVendorSpecification1Id) continue;
        // A block under 64 bytes raises here and ends the walk, even if a later entry would match.
        VendorSpecification1 vendor(area.GetDeviceInformationPtr(entry), entry.GetSize());
        if (vendor.IsValidSignature()) return vendor;
    }
    return std::nullopt;
}

}  // namespace HXB
