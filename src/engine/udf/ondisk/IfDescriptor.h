#pragma once
// The owner of one descriptor being made or tested: the builder that writes its body and
// supplies its tag serial number and (through IfCommon) its tag location.
#include "engine/udf/ondisk/IfCommon.h"

#include <cstdint>

namespace kivutill {

class IfDescriptor : public virtual IfCommon {
public:
    ~IfDescriptor() override = default;
    // Writes the body of the descriptor (everything after its 16-byte tag) into buffer, which
    // holds at least the area's length and was zeroed by the caller.
    virtual bool make(std::uint8_t* buffer) = 0;
    // Tests a descriptor read from the medium once its tag and CRC passed; accepts by default.
    virtual bool check(const std::uint8_t* buffer) {
        static_cast<void>(buffer);
        return true;
    }
    // The tag serial number of the volume being written.
    virtual std::uint16_t getSerialNo() const = 0;
};

} // namespace kivutill
