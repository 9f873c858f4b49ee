#pragma once
// The attribute area of HXB media: the 8192 bytes (16 sectors) that the read-attribute command
// delivers. A header (signature code and version, u16 little-endian; entry count, u8) is
// followed from offset 16 by 12-byte entries (block address and size, u32 big-endian, inside the
// area; device information identifier, u8). The entry with identifier 17 describes the vendor
// block holding the medium's state words (u32 little-endian).
//
// The area comes from the medium: every constructor checks its input and raises
// std::invalid_argument ("Invalid raw" for a null buffer, "Invalid size" for too few bytes),
// and an entry or block that does not lie wholly inside the area raises std::out_of_range
// ("index is out of range").
#include "drive/MSObject.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace HXB {

inline constexpr std::size_t kAttributeAreaSize = 8192;
inline constexpr std::uint8_t kVendorSpecification1Id = 17;

class DeviceInformationEntry : public MSObject {
public:
    static constexpr std::size_t kSize = 12;
    // Takes the first 12 bytes of raw.
    DeviceInformationEntry(const void* raw, std::size_t size);
    // "Address = 0x%08x\n", "Size = 0x%08x\n", "DeviceInformationID = 0x%02x\n".
    std::string Description() const override;

    std::uint32_t GetAddress() const { return m_address; }
    std::uint32_t GetSize() const { return m_size; }
    std::uint8_t GetDeviceInformationId() const { return m_id; }

private:
    std::uint32_t m_address = 0;
    std::uint32_t m_size = 0;
    std::uint8_t m_id = 0;
};

class ATRBInformation : public MSObject {
public:
    // Keeps a private copy of the first 8192 bytes of raw.
    ATRBInformation(const void* raw, std::size_t size);

    const std::uint8_t* GetData() const { return m_area.data(); }
    std::size_t GetSize() const { return m_size; }  // the size it was given
    DeviceInformationEntry GetDeviceInformationEntry(int index) const;
    // The entry's block inside the copy (valid while this object lives).
    const std::uint8_t* GetDeviceInformationPtr(const DeviceInformationEntry& entry) const;

private:
    std::vector<std::uint8_t> m_area;
    std::size_t m_size;
};

class ATRBInfoAreaConfirmation : public MSObject {
public:
    static constexpr std::size_t kSize = 16;
    ATRBInfoAreaConfirmation(const void* raw, std::size_t size);
    // "SignatureCode = 0x%04x\n", "Version = 0x%04x\n", "EntryCount = 0x%02x\n".
    std::string Description() const override;

    std::uint16_t GetSignatureCode() const { return m_signatureCode; }
    std::uint16_t GetVersion() const { return m_version; }
    std::uint8_t GetEntryCount() const { return m_entryCount; }

private:
    std::uint16_t m_signatureCode = 0;
    std::uint16_t m_version = 0;
    std::uint8_t m_entryCount = 0;
};

// The identifier-17 block: the signature and the six state words.
class VendorSpecification1 : public MSObject {
public:
    static constexpr std::size_t kSize = 64;
    // Copies the first 64 bytes of raw.
    VendorSpecification1(const void* raw, std::size_t size);
    // One "<Word> = 0x%08x\n" line per state word, in record order.
    std::string Description() const override;
    // The first 16 bytes are "HXB for DELVO 01", byte for byte.
    bool IsValidSignature() const;

    std::uint32_t GetReliabilityMode() const;
    std::uint32_t GetAccessLockMode() const;
    std::uint32_t GetAccessLockState() const;
    std::uint32_t GetPasswordExpiration() const;
    std::uint32_t GetLifeStatus() const;
    std::uint32_t GetMediaActivityRatio() const;

private:
    std::array<std::uint8_t, kSize> m_block{};
};

// The walk over an area's entries, 0 to entry count - 1 in order: the first identifier-17 block
// with a valid signature. Other identifiers and blocks with a wrong signature are passed over;
// the walk gives up (nullopt) when cancelled() says so before an entry. Raises as the classes do
// for an identifier-17 entry whose block lies outside the area or is shorter than 64 bytes.
std::optional<VendorSpecification1> FindVendorSpecification1(const ATRBInformation& area,
                                                              const std::function<bool()>& cancelled);

}  // namespace HXB
