#pragma once
// A file identifier descriptor inside a directory's entry: its tag location is the directory
// entry's block, its length the descriptor's padded length.
#include "engine/udf/build/DescriptorData.h"
#include "engine/udf/ondisk/DescriptorKinds.h"

#include <cstdint>
#include <string>

namespace kivutill {

class FIDDescriptorData : public DescriptorData<FIDDescriptor> {
public:
    // The parent entry (40 bytes, directory and parent characteristics, no name) naming the
    // entry of icbLength bytes at icbBlock of the metadata partition.
    FIDDescriptorData(FormatData* layout, std::uint32_t location, std::uint16_t reference, std::uint32_t icbBlock,
                      std::uint32_t icbLength, std::uint64_t uniqueId);
    // A named entry: name (8-bit d-characters, 1 to 254 bytes) recorded with L_FI = its length
    // + 1; the descriptor is (length + 42) rounded down to a multiple of 4 bytes long.
    FIDDescriptorData(FormatData* layout, std::uint32_t location, std::uint16_t reference, std::uint32_t icbBlock,
                      std::uint32_t icbLength, std::uint64_t uniqueId, bool directory, const std::string& name);

    // Writes the body at buffer (the descriptor's length bytes, zeroed). An empty name of a named
    // entry is a programming error.
    bool make(std::uint8_t* buffer) override;

    bool isDirectory() const { return m_ucDirectory != 0; }
    bool isParent() const { return m_ucParent != 0; }
    std::uint8_t getLengthOfFileIdentifier() const { return m_ucL_FI; }

private:
    std::uint8_t m_ucParent;
    std::uint8_t m_ucDirectory;
    std::uint32_t m_ulIcbBlock;
    std::uint32_t m_ulIcbLength;
    std::uint8_t m_ucL_FI;
    std::uint64_t m_ullUniqueID;
    std::string m_name;
};

} // namespace kivutill
