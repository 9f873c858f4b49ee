/*
 * Writes and tests descriptor tags, leaving the tag format itself to the codec functions and the
 * CRC length to the virtual getCRCLength. Both operations first remember the buffer in m_buffer,
 * then work on it. The optional owner supplies serial number and location when writing, and is
 * asked last when testing.
 */
#include "engine/udf/ondisk/DescriptorBase.h"

#include "engine/udf/ondisk/UdfCrc.h"
#include "engine/udf/ondisk/UdfRecordCodec.h"
#include "engine/base/UtilityLog.h"

#include <cstring>

namespace kivutill {

bool DescriptorBase::MakeDescriptor(std::span<std::uint8_t> buffer) {
    // Must come before getCRCLength, which the kinds compute from m_buffer. The span does not own
    // the bytes, so it is valid only as long as the caller's buffer.
    m_buffer = buffer;
    const std::optional<std::uint16_t> crcLength = getCRCLength();
    if (!crcLength) {
        logOut().error(1, "CRC Length error(TagID=%u) over Descriptor size(%zu)", unsigned{getTAGID()}, buffer.size());
        return false;
    }
    const std::uint16_t serial = m_owner ? m_owner->getSerialNo() : 0;
    const std::uint32_t location = m_owner ? m_owner->getLocation() : 0;
    return writeUdfTag(buffer, getTAGID(), serial, location, *crcLength);
}

// A null buffer answers false without a log line; otherwise m_size bytes must be accessible.
bool DescriptorBase::MakeDescriptor(std::uint8_t* buffer) {
    return buffer && MakeDescriptor(std::span<std::uint8_t>(buffer, m_size));
}

bool DescriptorBase::CheckDescriptor(std::span<const std::uint8_t> buffer) {
    m_buffer = buffer;
    const unsigned tagId = getTAGID();
    const UdfTagStatus status = inspectUdfTag(buffer, getTAGID(), m_size);
    switch (status.error) {
    case UdfTagError::None:
        break;
    case UdfTagError::TagId:
        logOut().error(1, "Tag ID error %u expected:%u", status.stored, status.expected);
        return false;
    case UdfTagError::Checksum:
        logOut().error(1, "Check Sum error(TagID=%u) %u expected:%u", tagId, status.stored, status.expected);
        return false;
    case UdfTagError::Truncated:
    // Both cases share one message: a truncated buffer reports the tag size against the stored
    // value, a bad CRC length reports the stored value against the expected one.
    case UdfTagError::CrcLength:
        logOut().error(1, "CRC Length error(TagID=%u) %u over Descriptor size(%u)", tagId,
                       status.error == UdfTagError::Truncated ? unsigned{sizeof(UDF_DESC_TAG)} : status.stored,
                       status.error == UdfTagError::Truncated ? status.stored : status.expected);
        return false;
    case UdfTagError::Crc:
        logOut().error(1, "CRC error(TagID=%u) %u expected:%u", tagId, status.stored, status.expected);
        return false;
    }
    return m_owner ? m_owner->check(buffer.data()) : true;
}

bool DescriptorBase::CheckDescriptor(const std::uint8_t* buffer) {
    if (!buffer) {
        logOut().error(1, "CRC Length error(TagID=%u) %u over Descriptor size(%u)", unsigned{getTAGID()},
                       unsigned{sizeof(UDF_DESC_TAG)}, 0u);
        return false;
    }
    return CheckDescriptor(std::span<const std::uint8_t>(buffer, m_size));
}

std::uint16_t DescriptorBase::CalcCRC(const UDF_DESC_TAG* tag, std::size_t descriptorBytes) {
    // The size test comes first, so the length field is read only from a whole tag and the
    // subtraction cannot wrap. With 512 bytes, a CRC length of 496 passes and 497 gives 0xFFFF.
    if (!tag || descriptorBytes < sizeof(UDF_DESC_TAG) ||
        descriptorBytes - sizeof(UDF_DESC_TAG) < std::size_t{tag->descriptorCRCLength})
        return 0xFFFF;
    const auto* body = reinterpret_cast<const std::uint8_t*>(tag) + sizeof(UDF_DESC_TAG);
    return udfCrc(std::span<const std::uint8_t>(body, tag->descriptorCRCLength));
}

std::uint8_t DescriptorBase::CalcChecksum(const UDF_DESC_TAG* tag) { return tag ? udfTagChecksum(*tag) : 0; }

} // namespace kivutill
