#pragma once
// One descriptor being made or tested, around one buffer: writes its tag once the body is
// complete (MakeDescriptor) and tests the tag and CRC of a descriptor read from the medium
// (CheckDescriptor). Each descriptor kind (DescriptorKinds.h) supplies the tag identifier and
// the rule of its CRC length. Short-lived: made on the stack around one operation.
#include "engine/udf/ondisk/IfDescriptor.h"
#include "engine/udf/ondisk/UdfTypes.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace kivutill {

class DescriptorBase {
public:
    // owner: supplies serial number and location, and has the last word in CheckDescriptor; not
    // owned. Without an owner the serial number and location are 0 and the check ends with the
    // tag tests. size: byte length of the area that holds the descriptor; the bound of the
    // check and the extent of the buffers passed as pointers.
    DescriptorBase(IfDescriptor* owner, std::uint32_t size) : m_owner(owner), m_size(size) {}

    // The kind's tag identifier.
    virtual std::uint16_t getTAGID() const = 0;
    // The kind's CRC length, from the fields of the body in the current buffer; none when the
    // buffer cannot hold the fields it reads or the length (over 65535, or past the buffer).
    virtual std::optional<std::uint16_t> getCRCLength() const = 0;
    virtual ~DescriptorBase() = default;

    DescriptorBase(const DescriptorBase&) = delete;
    DescriptorBase& operator=(const DescriptorBase&) = delete;

    // Fills the 16-byte tag of the descriptor whose body is already in buffer: identifier,
    // version 3, the owner's serial number, the CRC length of the finished body, the owner's
    // location, the CRC, and last the checksum. False (logged, nothing written) only when the
    // CRC length cannot be computed within the buffer. The pointer form spans size bytes.
    bool MakeDescriptor(std::span<std::uint8_t> buffer);
    bool MakeDescriptor(std::uint8_t* buffer);

    // Tests a descriptor read from the medium: identifier, checksum, 16 + recorded CRC length
    // within the descriptor size (and the buffer), CRC over the recorded length, then the
    // owner's check. The first failing test logs one line at error level and answers false.
    // The pointer form spans size bytes.
    bool CheckDescriptor(std::span<const std::uint8_t> buffer);
    bool CheckDescriptor(const std::uint8_t* buffer);

    // CRC over the recorded CRC length of the descriptor that begins with tag, of which
    // descriptorBytes bytes are readable; 0xFFFF for a null tag or a CRC length past them.
    static std::uint16_t CalcCRC(const UDF_DESC_TAG* tag, std::size_t descriptorBytes);
    // Tag checksum; 0 for a null tag.
    static std::uint8_t CalcChecksum(const UDF_DESC_TAG* tag);

protected:
    std::span<const std::uint8_t> m_buffer;  // the descriptor being made or tested
    IfDescriptor* m_owner;
    std::uint32_t m_size;
};

} // namespace kivutill
