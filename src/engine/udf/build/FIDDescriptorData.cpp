/*
 * Builds one directory entry record, for the parent or for a name. The padded length is fixed in
 * the constructor, because the base class needs it before anything is encoded; make later hands
 * the stored fields to encodeFID and checks that it wrote exactly that length. A name that is too
 * long gets past the constructor and is stopped in make.
 */
#include "engine/udf/build/FIDDescriptorData.h"

#include "engine/udf/build/DescriptorBuilderUtil.h"
#include "engine/udf/ondisk/UdfRecordCodec.h"

namespace kivutill {

namespace {

constexpr std::uint32_t kParentLength = 40;
constexpr std::size_t kMaxNameBytes = 254;  // L_FI is one byte and counts the compression identifier

std::uint32_t namedLength(const std::string& name) {
    // A name too long for L_FI is refused by make; the length stays in range meanwhile.
    const std::size_t bytes = name.size() > kMaxNameBytes ? kMaxNameBytes : name.size();
    // 42 is the 38 fixed bytes, one for the compression identifier and 3 for rounding up to a
    // multiple of 4: a 5-byte name gives 47, cut to 44, and a 6-byte name gives 48.
    return static_cast<std::uint32_t>((bytes + 42) & ~std::size_t{3});
}

} // namespace

FIDDescriptorData::FIDDescriptorData(FormatData* layout, std::uint32_t location, std::uint16_t reference,
                                     std::uint32_t icbBlock, std::uint32_t icbLength, std::uint64_t uniqueId)
    : DescriptorData(layout, location, kParentLength, reference),
      m_ucParent(1),
      m_ucDirectory(1),
      m_ulIcbBlock(icbBlock),
      m_ulIcbLength(icbLength),
      m_ucL_FI(0),
      m_ullUniqueID(uniqueId) {}

// L_FI is the name's size plus 1, at most 255, so it fits its byte; an oversized name stores 0
// instead of a wrapped value.
FIDDescriptorData::FIDDescriptorData(FormatData* layout, std::uint32_t location, std::uint16_t reference,
                                     std::uint32_t icbBlock, std::uint32_t icbLength, std::uint64_t uniqueId,
                                     bool directory, const std::string& name)
    : DescriptorData(layout, location, namedLength(name), reference),
      m_ucParent(0),
      m_ucDirectory(directory ? 1 : 0),
      m_ulIcbBlock(icbBlock),
      m_ulIcbLength(icbLength),
      m_ucL_FI(static_cast<std::uint8_t>(name.size() > kMaxNameBytes ? 0 : name.size() + 1)),
      m_ullUniqueID(uniqueId),
      m_name(name) {}

bool FIDDescriptorData::make(std::uint8_t* buffer) {
    // A named entry needs a name that L_FI can count.
    KIV_ASSERT(m_ucParent || (!m_name.empty() && m_name.size() <= kMaxNameBytes));
    UdfFIDFields fields;
    fields.parent = m_ucParent != 0;
    fields.directory = m_ucDirectory != 0;
    fields.icbLength = m_ulIcbLength;
    fields.icbBlock = m_ulIcbBlock;
    fields.uniqueId = m_ullUniqueID;
    fields.name = m_name;
    const std::uint32_t written = encodeFID(fields, areaBytes(buffer, m_ulLength));
    KIV_ASSERT(written == m_ulLength);
    return true;
}

} // namespace kivutill
